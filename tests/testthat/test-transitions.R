# Transition probabilities that depend on covariates: the engine's
# likelihood and gradient against plain R, the EM trace, recovery of a
# simulated effect, the reduction to the homogeneous model, structural zeros,
# bad input, and depmixS4 where it is installed.

# A three-state fixture over two sequences with a structural zero (1 -> 3)
# and given coefficients on an intercept and one covariate.
logit_fixture <- function() {
  set.seed(11)
  S <- 3L
  lengths <- c(60L, 90L)
  n <- sum(lengths)
  x <- stats::rnorm(n)
  Z <- cbind(1, x)
  role <- matrix(1L, S, S)
  diag(role) <- 2L
  role[1, 3] <- 0L
  coef <- array(0, c(S, S, 2L))
  for (i in 1:S) for (j in 1:S) if (role[i, j] == 1L) coef[i, j, ] <- c(-1.5, 0.7 * (i - j))
  O <- matrix(stats::rnorm(n, rep(c(-2, 0, 2), length.out = n)), n, 1)
  O[c(5, 70, 71), 1] <- NA
  list(S = S, lengths = lengths, Z = Z, role = role, coef = coef, O = O,
       G = matrix(c(-2, 0, 2), S, 1), init = c(0.5, 0.3, 0.2))
}

logit_control <- function(maxit = 0L, arithmetic = 1L, threads = 1L)
  list(model = 0L, kappa = 0.5, maxit = as.integer(maxit), minit = 0L, tol = 0,
       verbose = 0L, arithmetic = arithmetic, threads = threads)

native_logit <- function(f, coef = f$coef, ...)
  .Call(Velmora:::C_thmm_fit_sequences, f$O, NULL, f$lengths, f$G, NULL, f$init,
        list(coefficients = coef, role = f$role, design = f$Z), logit_control(...))

# The forward recursion in plain R with the matrix of each row built entry by
# entry, as the model reads.
plain_loglik <- function(f, coef = f$coef) {
  S <- f$S
  row_matrix <- function(t) {
    P <- matrix(0, S, S)
    for (i in 1:S) {
      eta <- vapply(1:S, function(j) switch(f$role[i, j] + 1L, -Inf, sum(coef[i, j, ] * f$Z[t, ]), 0),
                    0)
      P[i, ] <- exp(eta - max(eta)) / sum(exp(eta - max(eta)))
    }
    P
  }
  total <- 0
  ends <- cumsum(f$lengths)
  for (s in seq_along(f$lengths)) {
    rows <- (ends[s] - f$lengths[s] + 1L):ends[s]
    e <- sapply(1:S, function(j) {
      v <- exp(-0.5 * (f$O[rows, 1] - f$G[j, 1])^2)
      v[is.na(v)] <- 1
      v
    })
    a <- f$init * e[1, ]
    total <- total + log(sum(a))
    a <- a / sum(a)
    for (k in seq_along(rows)[-1]) {
      a <- drop(a %*% row_matrix(rows[k - 1L])) * e[k, ]
      total <- total + log(sum(a))
      a <- a / sum(a)
    }
  }
  total
}

test_that("the log-likelihood at given coefficients is the plain forward recursion with each row's matrix", {
  f <- logit_fixture()
  want <- plain_loglik(f)
  for (arithmetic in 0:1)
    expect_equal(native_logit(f, arithmetic = arithmetic)$loglik, want, tolerance = 1e-12,
                 info = arithmetic)
  # covariates far beyond any logit's range do not overflow
  f$Z[, 2] <- f$Z[, 2] * 1e4
  expect_equal(native_logit(f)$loglik, plain_loglik(f), tolerance = 1e-10)
})

test_that("the gathered gradient is the numerical derivative of the log-likelihood", {
  f <- logit_fixture()
  estep <- .Call(Velmora:::C_thmm_estep, f$O, NULL, f$lengths, f$G, NULL, f$init,
                 list(coefficients = f$coef, role = f$role, design = f$Z), logit_control())
  total <- rowSums(estep$statistics)
  size <- length(total)
  S <- f$S
  Q <- 2L
  grad <- array(total[size - S * S * Q - S * Q * Q + seq_len(S * S * Q)], c(S, S, Q))
  free <- which(f$role == 1L)
  for (q in 1:Q) for (k in free) {
    h <- 1e-5
    up <- down <- f$coef
    up[, , q][k] <- up[, , q][k] + h
    down[, , q][k] <- down[, , q][k] - h
    numeric_slope <- (native_logit(f, up)$loglik - native_logit(f, down)$loglik) / (2 * h)
    expect_equal(grad[, , q][k], numeric_slope, tolerance = 1e-6, info = paste(q, k))
  }
  # fixed entries gather nothing
  expect_true(all(grad[, , 1][f$role != 1L] == 0))
})

test_that("EM never lowers the log-likelihood, keeps structural zeros, and gives the same bits on any thread count", {
  f <- logit_fixture()
  for (arithmetic in 0:1) {
    fit <- native_logit(f, maxit = 60L, arithmetic = arithmetic)
    expect_true(all(diff(fit$loglik) >= -1e-9 * abs(fit$loglik[-1])), info = arithmetic)
    expect_gt(fit$loglik[61], fit$loglik[1])
    expect_identical(fit$trans$coefficients[1, 3, ], c(0, 0))
    expect_identical(fit$trans$coefficients[cbind(1:3, 1:3, 1)], c(0, 0, 0))
  }
  one <- native_logit(f, maxit = 20L, threads = 1L)
  three <- native_logit(f, maxit = 20L, threads = 3L)
  expect_identical(one, three)
})

simulate_switching <- function(n, leave) {
  states <- integer(n)
  states[1] <- 1L
  for (t in 2:n)
    states[t] <- if (stats::runif(1) < leave[t - 1]) 3L - states[t - 1] else states[t - 1]
  states
}

test_that("a covariate that doubles the leaving rate is recovered", {
  set.seed(5)
  n <- 8000
  dose <- rep(c(0, 1), each = 200, length.out = n)
  states <- simulate_switching(n, ifelse(dose == 1, 0.1, 0.05))
  y <- stats::rnorm(n, c(0, 4)[states])
  fit <- thmm_fit(y, nstates = 2, model = "gaussian", transition = ~ dose,
                  covariates = data.frame(dose = dose))
  probs <- transition_probs(fit, data.frame(dose = c(0, 1)), level = NULL)
  leave <- probs$prob[probs$from != probs$to]
  ratio <- leave[3:4] / leave[1:2]
  expect_true(all(ratio > 1.5 & ratio < 2.7), info = paste(ratio, collapse = " "))
  expect_named(coef(fit), c("trans 1 -> 2: (Intercept)", "trans 1 -> 2: dose",
                            "trans 2 -> 1: (Intercept)", "trans 2 -> 1: dose"))
  expect_identical(attr(logLik(fit), "df"), 1L + 4L + 4L)
})

test_that("~ 1 reaches the optimum of the fit without covariates", {
  set.seed(7)
  y <- c(stats::rnorm(150, 0), stats::rnorm(100, 3), stats::rnorm(150, 0))
  tracks <- list(y[1:200], y[201:400])
  plain <- thmm_fit(tracks, nstates = 2, kappa = 0.5, tol = 1e-14, maxit = 20000)
  constant <- thmm_fit(tracks, nstates = 2, kappa = 0.5, tol = 1e-14, maxit = 20000,
                       transition = ~ 1)
  expect_lt(abs(as.numeric(logLik(constant)) - as.numeric(logLik(plain))), 1e-8)
  expect_equal(constant$trans, plain$trans, tolerance = 1e-5)
})

test_that("covariates come as one data frame or one per sequence, and their last rows may be NA", {
  set.seed(8)
  y <- list(a = stats::rnorm(80), b = stats::rnorm(60))
  covs <- list(data.frame(x = stats::rnorm(80), g = factor(sample(c("u", "v"), 80, TRUE))),
               data.frame(x = stats::rnorm(60), g = factor(sample(c("u", "v"), 60, TRUE))))
  # noise without switching to find: the fits stop at maxit, alike
  expect_warning(by_sequence <- thmm_fit(y, nstates = 2, kappa = 0.5, maxit = 25,
                                         transition = ~ x * g, covariates = covs),
                 "did not converge")
  stacked <- do.call(rbind, covs)
  stacked$x[c(80, 140)] <- NA
  expect_warning(together <- thmm_fit(y, nstates = 2, kappa = 0.5, maxit = 25,
                                      transition = ~ x * g, covariates = stacked),
                 "did not converge")
  expect_identical(coef(together), coef(by_sequence))
  expect_true(all(c("trans 1 -> 2: x:gv", "trans 2 -> 1: gv") %in% names(coef(together))))
})

test_that("bad covariates are refused with messages that name the fault", {
  set.seed(9)
  y <- stats::rnorm(50)
  df <- data.frame(x = stats::rnorm(50), z = stats::rnorm(50))
  fit_with <- function(...) thmm_fit(y, nstates = 2, kappa = 0.5, maxit = 2, ...)
  gap <- df
  gap$x[17] <- NA
  cases <- list(
    list(list(transition = ~ x, covariates = gap), "'covariates' column 'x' is NA at row 17"),
    list(list(transition = ~ x, covariates = df[1:40, ]),
         "'covariates' must have one row per row of the observations (50), not 40"),
    list(list(transition = ~ x + w, covariates = df), "'transition' uses 'w', which is not a column"),
    list(list(transition = ~ x + I(2 * x), covariates = df), "'I(2 * x)' is a linear combination"),
    list(list(covariates = df), "'covariates' is used only with 'transition'"),
    list(list(transition = "x", covariates = df), "'transition' must be a one-sided formula"),
    list(list(transition = ~ x, covariates = list(df)),
         "'covariates' must hold one data frame per sequence (1), not 1"))
  cases[[7]] <- list(list(transition = ~ x, covariates = list(df, df)),
                     "'covariates' must hold one data frame per sequence (1), not 2")
  for (case in cases)
    expect_error(do.call(fit_with, case[[1]]), case[[2]], fixed = TRUE)
  expect_identical(sum(is.na(gap$x)), 1L)
})

test_that("the speed data reach depmixS4's maximum with transition = ~ Pacc", {
  skip_if_not_installed("depmixS4")
  suppressPackageStartupMessages(requireNamespace("depmixS4"))
  speed <- get(utils::data("speed", package = "depmixS4", envir = environment()))
  lengths <- c(168, 134, 137)
  set.seed(1)
  utils::capture.output(peer <- depmixS4::fit(
    depmixS4::depmix(rt ~ 1, data = speed, nstates = 2, family = stats::gaussian(),
                     transition = ~ Pacc, ntimes = lengths),
    verbose = FALSE, emcontrol = depmixS4::em.control(tol = 1e-10, maxit = 5000)))
  fit <- thmm_fit(speed$rt, lengths = lengths, nstates = 2, model = "gaussian",
                  transition = ~ Pacc, covariates = speed, tol = 1e-12, maxit = 20000)
  expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(depmixS4::logLik(peer))), 1e-6)
  # the peer's states in our order: by the mean response time
  at <- data.frame(Pacc = c(0, 0.3, 0.7, 1))
  ours <- attr(transition_probs(fit, at, level = NULL), "matrices")
  mean_rt <- vapply(1:2, function(j) peer@response[[j]][[1]]@parameters$coefficients, 0)
  ord <- order(mean_rt)
  theirs <- array(0, dim(ours))
  for (r in seq_len(nrow(at))) for (i in 1:2) {
    model <- peer@transition[[ord[i]]]
    eta <- drop(c(1, at$Pacc[r]) %*% model@parameters$coefficients)
    theirs[r, i, ] <- (exp(eta) / sum(exp(eta)))[ord]
  }
  expect_equal(unname(ours), theirs, tolerance = 1e-4)
})

test_that("the Viterbi path is the plain-R decoding with each row's matrix", {
  f <- logit_fixture()
  native <- native_logit(f, arithmetic = 1L)
  S <- f$S
  log_row <- function(t) {
    P <- matrix(-Inf, S, S)
    for (i in 1:S) {
      eta <- vapply(1:S, function(j) switch(f$role[i, j] + 1L, -Inf, sum(f$coef[i, j, ] * f$Z[t, ]), 0),
                    0)
      P[i, ] <- eta - max(eta) - log(sum(exp(eta - max(eta))))
    }
    P
  }
  ends <- cumsum(f$lengths)
  path <- integer(0)
  for (s in seq_along(f$lengths)) {
    rows <- (ends[s] - f$lengths[s] + 1L):ends[s]
    e <- sapply(1:S, function(j) ifelse(is.na(f$O[rows, 1]), 0, -0.5 * (f$O[rows, 1] - f$G[j, 1])^2))
    score <- log(f$init) + e[1, ]
    back <- matrix(0L, length(rows), S)
    for (k in seq_along(rows)[-1]) {
      cand <- score + log_row(rows[k - 1L])
      back[k, ] <- apply(cand, 2, which.max)
      score <- apply(cand, 2, max) + e[k, ]
    }
    best <- which.max(score)
    seq_path <- integer(length(rows))
    seq_path[length(rows)] <- best
    for (k in rev(seq_along(rows))[-1]) seq_path[k] <- back[k + 1L, seq_path[k + 1L]]
    path <- c(path, seq_path)
  }
  expect_identical(native$states, path)
})

dose_fit <- function() {
  set.seed(5)
  n <- 3000
  dose <- rep(c(0, 1), each = 150, length.out = n)
  temp <- stats::rnorm(n)
  states <- simulate_switching(n, stats::plogis(-3 + 0.8 * dose + 0.5 * temp))
  y <- stats::rnorm(n, c(0, 3)[states])
  covs <- data.frame(dose = dose, temp = temp)
  list(y = y, covs = covs,
       fit = thmm_fit(y, nstates = 2, model = "gaussian", transition = ~ dose + temp,
                      covariates = covs))
}

test_that("coefficients have standard errors, and probabilities and stationary distributions intervals", {
  d <- dose_fit()
  fit <- d$fit
  V <- vcov(fit)
  expect_true(all(names(coef(fit)) %in% rownames(V)))
  se <- sqrt(diag(V)[names(coef(fit))])
  expect_true(all(is.finite(se) & se > 0 & se < 2))
  ci <- confint(fit, parm = "trans 1 -> 2: dose")
  expect_true(ci[1, 1] < coef(fit)[["trans 1 -> 2: dose"]] && coef(fit)[["trans 1 -> 2: dose"]] < ci[1, 2])
  at <- data.frame(dose = c(0, 1), temp = c(0, 1))
  tp <- transition_probs(fit, at)
  expect_true(all(tp$conf.low <= tp$prob & tp$prob <= tp$conf.high))
  mats <- attr(tp, "matrices")
  expect_equal(apply(mats, c(1, 2), sum), matrix(1, 2, 2), ignore_attr = TRUE)
  st <- stationary_distribution(fit, covariates = at)
  expect_equal(st$prob[st$row == 2], unname(stationary_distribution(mats[2, , ])))
  expect_true(all(st$conf.low < st$prob & st$prob < st$conf.high))
  s <- summary(fit)
  expect_true("trans 2 -> 1: temp" %in% s$coefficients$parameter)
  expect_output(print(s), "Transitions depend on ~dose \\+ temp")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit, which = "transitions", covariate = "temp", at = list(dose = 1)))
  expect_error(plot(fit, which = "transitions", covariate = "wind"), "'covariate' must name")
})

test_that("new sequences, forecasts and simulations read the covariates they need", {
  d <- dose_fit()
  fit <- d$fit
  expect_error(predict(fit, newdata = d$y[1:50]), "needs 'covariates'")
  again <- predict(fit, newdata = d$y, covariates = d$covs, type = "posterior", init = "fitted")
  expect_equal(unname(again), unname(fit$posterior), tolerance = 1e-12)
  expect_identical(predict(fit, newdata = d$y, covariates = d$covs, init = "fitted"), fit$states)
  expect_error(predict(fit, h = 3), "needs 'covariates'")
  future <- data.frame(dose = c(1, 1, 0), temp = c(2, 2, NA))
  ahead <- predict(fit, h = 3, covariates = future)
  probs <- as.matrix(ahead[, c("state1", "state2")])
  last <- nrow(d$covs)
  P1 <- attr(transition_probs(fit, d$covs[last, ], level = NULL), "matrices")[1, , ]
  P2 <- attr(transition_probs(fit, future[1, ], level = NULL), "matrices")[1, , ]
  filtered <- posterior_probs(fit, type = "filtered")[last, ]
  expect_equal(probs[1, ], drop(filtered %*% P1), ignore_attr = TRUE)
  expect_equal(probs[2, ], drop(filtered %*% P1 %*% P2), ignore_attr = TRUE)
  r <- residuals(fit)
  expect_lt(abs(stats::sd(r) - 1), 0.1)
  sims <- simulate(fit, nsim = 1, seed = 3)
  expect_identical(dim(sims[[1]]$O), dim(fit$O))
  # the simulated switching follows the covariate: more switches at dose 1
  switches <- diff(sims[[1]]$states) != 0
  dose <- d$covs$dose[-length(d$covs$dose)]
  expect_gt(mean(switches[dose == 1]), mean(switches[dose == 0]))
})

test_that("restarts of a fit with covariates keep the best start and its coefficients", {
  set.seed(12)
  n <- 1500
  x <- stats::rnorm(n)
  states <- simulate_switching(n, stats::plogis(-3 + x))
  y <- stats::rnorm(n, c(0, 2.5)[states])
  covs <- data.frame(x = x)
  set.seed(13)
  one <- thmm_fit(y, nstates = 2, model = "gaussian", transition = ~ x, covariates = covs)
  set.seed(13)
  several <- thmm_fit(y, nstates = 2, model = "gaussian", transition = ~ x, covariates = covs,
                      nstart = 4)
  expect_gte(as.numeric(logLik(several)), as.numeric(logLik(one)) - 1e-6)
  expect_true(all(diff(several$loglik) >= -1e-9 * abs(several$loglik[-1])))
  expect_identical(names(coef(several)), names(coef(one)))
  expect_gt(coef(several)[["trans 1 -> 2: x"]], 0.3)
})

test_that("emission families take covariates on the transitions too", {
  set.seed(14)
  n <- 2000
  x <- stats::rnorm(n)
  states <- simulate_switching(n, stats::plogis(-3 + x))
  y <- stats::rpois(n, c(2, 9)[states])
  fit <- thmm_fit(y, nstates = 2, model = "poisson", transition = ~ x,
                  covariates = data.frame(x = x))
  expect_named(coef(fit), c("trans 1 -> 2: (Intercept)", "trans 1 -> 2: x",
                            "trans 2 -> 1: (Intercept)", "trans 2 -> 1: x"))
  expect_true(all(abs(coef(fit)[c(2, 4)] - 1) < 0.5))
  expect_true(all(diff(fit$loglik) >= -1e-9 * abs(fit$loglik[-1])))
  se <- sqrt(diag(vcov(fit))[names(coef(fit))])
  expect_true(all(is.finite(se) & se > 0))
  sims <- simulate(fit, nsim = 1, seed = 5)[[1]]
  expect_identical(dim(sims$O), dim(fit$O))
  expect_true(all(sims$O >= 0 & sims$O == round(sims$O)))
  # the simulated switching follows the covariate, as the fitted chain does
  switches <- diff(sims$states) != 0
  expect_gt(mean(switches[x[-n] > 1]), mean(switches[x[-n] < -1]))
})

test_that("covariates travel in the chunks, and a chunked fit is the in-memory fit bit for bit", {
  skip_if_not_installed("future.apply")
  set.seed(15)
  make <- function(n) {
    x <- stats::rnorm(n)
    states <- simulate_switching(n, stats::plogis(-2.5 + x))
    list(O = stats::rnorm(n, c(0, 3)[states]), covs = data.frame(x = x))
  }
  seqs <- lapply(c(150, 120, 200, 90), make)
  dir <- tempfile("chunks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  files <- file.path(dir, c("a.rds", "b.rds"))
  for (k in 1:2) {
    part <- seqs[2 * k - 1:0]
    saveRDS(list(O = lapply(part, `[[`, "O"), covariates = lapply(part, `[[`, "covs")),
            files[k])
  }
  G <- matrix(c(0.2, 2.5))
  trans <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  # tol = 0 runs all 40 iterations, as the chunked fit below does
  expect_warning(memory <- thmm_fit(lapply(seqs, `[[`, "O"), G = G, kappa = 0.5,
                                    init = c(0.5, 0.5), trans = trans, transition = ~ x,
                                    covariates = lapply(seqs, `[[`, "covs"), maxit = 40,
                                    tol = 0),
                 "did not converge")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_warning(
    chunked <- thmm_fit_chunked(thmm_chunks(files), G = G, kappa = 0.5, init = c(0.5, 0.5),
                                trans = trans, transition = ~ x, maxit = 40, tol = 0,
                                keep = TRUE),
    "did not converge")
  expect_identical(coef(chunked), coef(memory))
  expect_identical(chunked$loglik, memory$loglik)
  expect_identical(chunked$states, memory$states)
  expect_equal(unname(chunked$trans), unname(memory$trans), tolerance = 1e-12)
  saveRDS(list(O = lapply(seqs[1:2], `[[`, "O")), files[2])
  expect_error(thmm_fit_chunked(thmm_chunks(files), G = G, kappa = 0.5, transition = ~ x,
                                maxit = 2, keep = TRUE), "no 'covariates'")
})

test_that("a long data frame gives its own columns as the covariates, sorted with its rows", {
  set.seed(4)
  n <- 200
  d <- data.frame(id = rep(c("b", "a"), each = n / 2), time = c(sample(n / 2), sample(n / 2)),
                  y = stats::rnorm(n), x = stats::rnorm(n))
  G <- matrix(c(-0.5, 0.5))
  expect_warning(long <- thmm_fit(data = d, response = "y", id = "id", time = "time", G = G,
                                  kappa = 0.5, transition = ~ x, maxit = 5),
                 "did not converge")
  sorted <- d[order(d$id, d$time), ]
  parts <- split(sorted, sorted$id)
  expect_warning(by_list <- thmm_fit(lapply(parts, `[[`, "y"), G = G, kappa = 0.5,
                                     transition = ~ x,
                                     covariates = lapply(parts, function(p) p["x"]), maxit = 5),
                 "did not converge")
  expect_identical(coef(long), coef(by_list))
})
