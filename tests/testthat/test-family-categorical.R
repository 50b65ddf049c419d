# The categorical family: its log-likelihood against a forward recursion
# that indexes the probability of each observed level, the fitted
# probabilities as a fixed point an optimiser cannot improve, recovery of
# simulated truth, the forms a column of levels may take (factor, character,
# logical, whole numbers; data frames, lists of sequences, new data), a fit
# beside a gaussian column as the product of its parts, its data checks,
# and depmixS4's multinomial log-likelihood at the same parameters.

forward_loglik <- function(logE, lengths, init, trans) {
  ends <- cumsum(lengths)
  total <- 0
  for (s in seq_along(lengths)) {
    prior <- init
    for (t in (ends[s] - lengths[s] + 1):ends[s]) {
      shift <- max(logE[t, ])
      a <- prior * exp(logE[t, ] - shift)
      total <- total + log(sum(a)) + shift
      prior <- as.vector((a / sum(a)) %*% trans)
    }
  }
  total
}

# codes: n x K level codes from 0 (NA a gap); probs: per column an S x L matrix
categorical_logE <- function(codes, probs) {
  S <- nrow(probs[[1]])
  vapply(seq_len(S), function(j) {
    l <- vapply(seq_along(probs), function(k) {
      p <- probs[[k]][j, codes[, k] + 1]
      ifelse(is.na(codes[, k]), 0, log(p))
    }, numeric(nrow(codes)))
    rowSums(matrix(l, nrow(codes)))
  }, numeric(nrow(codes)))
}

simulate_levels <- function(lengths, probs, trans, seed) {
  set.seed(seed)
  states <- unlist(lapply(lengths, function(n) {
    s <- integer(n)
    s[1] <- sample.int(nrow(trans), 1)
    for (t in seq_len(n - 1)) s[t + 1] <- sample.int(nrow(trans), 1, prob = trans[s[t], ])
    s
  }))
  codes <- vapply(probs, function(p)
    vapply(states, function(j) sample.int(ncol(p), 1, prob = p[j, ]) - 1, 0),
    numeric(length(states)))
  list(codes = matrix(codes, length(states)), states = states)
}

sticky2 <- matrix(c(0.95, 0.05, 0.1, 0.9), 2, byrow = TRUE)
probs3 <- rbind(c(0.7, 0.2, 0.1), c(0.05, 0.35, 0.6))

test_that("the log-likelihood at given probabilities is the forward recursion", {
  lengths <- c(70, 1, 40)
  truth <- list(probs3, rbind(c(0.5, 0.5), c(0.9, 0.1)))
  sim <- simulate_levels(lengths, truth, sticky2, 1)
  y <- sim$codes
  y[sample(length(y), 15)] <- NA
  y[9, ] <- NA
  # a level with probability 0 in state 1 that state 1 never has to explain
  probs <- list(rbind(c(0.6, 0.4, 0), c(0.2, 0.3, 0.5)), rbind(c(0.3, 0.7), c(0.8, 0.2)))
  y[y[, 1] == 2 & !is.na(y[, 1]), 2] <- y[y[, 1] == 2 & !is.na(y[, 1]), 2]
  init <- c(0.4, 0.6)
  want <- forward_loglik(categorical_logE(y, probs), lengths, init, sticky2)
  for (arithmetic in 0:1) {
    got <- .Call(Velmora:::C_thmm_fit_sequences, y, NULL, as.integer(lengths),
                 do.call(cbind, probs), NULL, init, sticky2,
                 list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
                      arithmetic = arithmetic,
                      groups = list(list(family = "categorical", columns = 1:2,
                                         levels = c(3L, 2L)))))
    expect_equal(got$loglik, want, tolerance = 1e-12)
  }
})

test_that("fitted probabilities are a fixed point that an optimiser does not improve", {
  sim <- simulate_levels(c(300, 200), list(probs3), sticky2, 2)
  y <- factor(c("low", "mid", "high")[sim$codes[, 1] + 1], levels = c("low", "mid", "high"))
  fit <- thmm_fit(y, nstates = 2, model = "categorical", lengths = c(300, 200), tol = 1e-12)
  expect_true(fit$converged)
  expect_true(all(diff(fit$loglik) > -1e-9 * abs(fit$loglik[-1])))
  p <- fit$params$prob
  expect_identical(colnames(p), c("low", "mid", "high"))
  expect_equal(rowSums(p), c(state1 = 1, state2 = 1), tolerance = 1e-14)
  # the M-step's probability is the posterior share of the rows with the level
  shares <- t(vapply(1:3, function(l) colSums(fit$posterior * (fit$O[, 1] == l - 1)), numeric(2)))
  expect_equal(unname(p), unname(t(shares) / colSums(fit$posterior)), tolerance = 1e-6)
  at <- function(eta) {
    probs <- exp(cbind(0, matrix(eta, 2)))
    forward_loglik(categorical_logE(fit$O, list(probs / rowSums(probs))), fit$lengths,
                   fit$init, fit$trans)
  }
  start <- as.vector(log(p[, 2:3] / p[, 1]))
  best <- optim(start, at, control = list(fnscale = -1, reltol = 1e-14))
  expect_lte(best$value - as.numeric(logLik(fit)), 1e-7)
  expect_equal(as.numeric(logLik(fit)), at(start), tolerance = 1e-10)
})

test_that("simulated probabilities are recovered, with residuals, simulation and new data", {
  truth <- list(probs3, rbind(c(0.2, 0.8), c(0.6, 0.4)))
  sim <- simulate_levels(rep(800, 2), truth, sticky2, 3)
  O <- data.frame(kind = c("a", "b", "c")[sim$codes[, 1] + 1], flag = sim$codes[, 2] == 1,
                  stringsAsFactors = FALSE)
  set.seed(3)
  fit <- thmm_fit(O, nstates = 2, model = "categorical", lengths = rep(800, 2))
  p <- fit$params$prob
  expect_identical(colnames(p), c("kind:a", "kind:b", "kind:c", "flag:FALSE", "flag:TRUE"))
  expect_equal(unname(p), cbind(truth[[1]], truth[[2]]), tolerance = 0.08)
  expect_equal(unname(fit$trans), sticky2, tolerance = 0.05)
  expect_gt(mean(viterbi_path(fit) == sim$states), 0.85)
  expect_identical(fit$levels, list(kind = c("a", "b", "c"), flag = c("FALSE", "TRUE")))
  expect_identical(attr(logLik(fit), "df"), as.integer(1 + 2 + 2 * (2 + 1)))
  # the discrete distribution function on the level order: each residual
  # lies between the normal quantiles of the mixed lower and upper values
  r <- residuals(fit)
  expect_identical(dim(r), dim(fit$O))
  expect_true(all(is.finite(r)))
  again <- simulate(fit, seed = 1)[[1]]
  expect_true(all(again$O[, 1] %in% 0:2 & again$O[, 2] %in% 0:1))
  expect_equal(mean(again$O[, 1] == 2), mean(fit$O[, 1] == 2), tolerance = 0.1)
  # new data by label go through the fit's codes
  new <- O[1:50, ]
  expect_identical(predict(fit, new), predict(fit, data.frame(kind = factor(new$kind),
                                                               flag = new$flag)))
  expect_error(predict(fit, data.frame(kind = "z", flag = TRUE)),
               "column 'kind' has the value \"z\", which is none of the fitted levels")
  # standard errors: the level probabilities are one simplex per state
  expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
})

test_that("every form of a column of levels gives the same fit", {
  sim <- simulate_levels(c(150, 150), list(probs3), sticky2, 4)
  codes <- sim$codes[, 1]
  labels <- c("x", "y", "z")
  as_factor <- factor(labels[codes + 1], levels = c("x", "y", "z", "unused"))
  frame <- data.frame(id = rep(c("p", "q"), each = 150), obs = as_factor)
  fits <- list(
    factor = thmm_fit(as_factor, nstates = 2, model = "categorical", lengths = c(150, 150)),
    character = thmm_fit(labels[codes + 1], nstates = 2, model = "categorical",
                         lengths = c(150, 150)),
    whole = thmm_fit(codes + 5, nstates = 2, model = "categorical", lengths = c(150, 150)),
    data = thmm_fit(data = frame, id = "id", nstates = 2, model = "categorical"),
    list = thmm_fit(split(frame["obs"], frame$id), nstates = 2,
                    model = list(obs = "categorical")))
  ref <- unname(fits$character$params$prob)
  for (label in names(fits))
    expect_equal(unname(fits[[label]]$params$prob[, 1:3]), ref, tolerance = 1e-8, info = label)
  # an unused factor level is kept, in order, at probability 0
  expect_identical(colnames(fits$factor$params$prob), c("x", "y", "z", "unused"))
  expect_identical(unname(fits$factor$params$prob[, 4]), c(0, 0))
  expect_identical(colnames(fits$whole$params$prob), c("5", "6", "7"))
  expect_equal(as.numeric(logLik(fits$data)), as.numeric(logLik(fits$factor)), tolerance = 1e-10)
  # a logical column is the Bernoulli model
  flag <- codes == 2
  bern <- thmm_fit(flag, nstates = 2, model = "categorical", lengths = c(150, 150))
  expect_identical(colnames(bern$params$prob), c("FALSE", "TRUE"))
})

test_that("a fit of levels and a gaussian column is the product of its parts", {
  sim <- simulate_levels(400, list(probs3), sticky2, 5)
  O <- data.frame(z = rnorm(400, c(-1, 2)[sim$states]),
                  sky = factor(c("sun", "cloud", "rain")[sim$codes[, 1] + 1]))
  O$sky[sample(400, 20)] <- NA
  kept <- O
  mixed <- thmm_fit(O, nstates = 2, model = list(sky = "categorical", z = "gaussian"))
  expect_identical(O, kept)
  p <- mixed$params
  logE <- categorical_logE(mixed$O[, "sky", drop = FALSE], list(p$prob)) +
    vapply(1:2, function(j) dnorm(O$z, p$mean[j, ], sqrt(p$variance[j, ]), log = TRUE),
           numeric(400))
  expect_equal(as.numeric(logLik(mixed)), forward_loglik(logE, 400, mixed$init, mixed$trans),
               tolerance = 1e-10)
  one <- thmm_fit(O, nstates = 1, model = c(z = "gaussian", sky = "categorical"))
  alone <- thmm_fit(O$sky, nstates = 1, model = "categorical")
  expect_equal(unname(one$params$prob), unname(alone$params$prob), tolerance = 1e-12)
  expect_equal(unname(alone$params$prob[1, ]),
               as.vector(table(O$sky) / sum(!is.na(O$sky))), tolerance = 1e-12)
})

test_that("restarts fit levels through the interface", {
  sim <- simulate_levels(c(200, 200), list(probs3), sticky2, 6)
  set.seed(6)
  fit <- thmm_fit(sim$codes[, 1], nstates = 2, model = "categorical", lengths = c(200, 200),
                  nstart = 4)
  set.seed(6)
  single <- thmm_fit(sim$codes[, 1], nstates = 2, model = "categorical", lengths = c(200, 200))
  expect_gte(as.numeric(logLik(fit)), as.numeric(logLik(single)) - 1e-8)
})

test_that("bad columns of levels are refused, naming the column", {
  O <- data.frame(kind = c("a", "b", "a", "b", "a", "b"), z = rnorm(6), one = "same",
                  stringsAsFactors = FALSE)
  kept <- O
  cases <- list(
    list(O, list(kind = "categorical", z = "gaussian", one = "categorical"),
         "column 'one' has one level \\(\"same\"\\); the categorical family needs at least 2"),
    list(O[c("kind", "z")], list(kind = "poisson", z = "gaussian"), "'kind' is not numeric"),
    list(O[c("kind", "z")], list(kind = "categorical", z = "categorical"),
         "column 'z' must hold levels"),
    list(O[c("kind", "z")], "gaussian", "'kind' is not numeric"))
  for (case in cases)
    expect_error(thmm_fit(case[[1]], nstates = 2, model = case[[2]]), case[[3]])
  expect_identical(O, kept)
  expect_error(thmm_fit(factor(rep("a", 5), levels = "a"), nstates = 2, model = "categorical"),
               "column 'V1' has one level")
  call <- function(group)
    .Call(Velmora:::C_thmm_fit_sequences, matrix(c(0, 1, 1, 0), 4), NULL, 4L,
          matrix(0.5, 2, 2), NULL, c(0.5, 0.5), sticky2,
          list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L, groups = list(group)))
  expect_error(call(list(family = "categorical", columns = 1L)), "needs 'levels'")
  expect_error(call(list(family = "categorical", columns = 1L, levels = 3L)),
               "wrong dimensions")
  expect_error(call(list(family = "categorical", columns = 1L, levels = 2)), "'levels' must be")
  # a code that is no level has probability 0 rather than a read out of bounds
  bad <- quote(.Call(Velmora:::C_thmm_fit_sequences, matrix(c(0, 7, 1, 0), 4), NULL, 4L,
               matrix(0.5, 2, 2), NULL, c(0.5, 0.5), sticky2,
               list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
                    groups = list(list(family = "categorical", columns = 1L, levels = 2L)))))
  expect_error(eval(bad), "not finite")
})

test_that("depmixS4 gives the same multinomial log-likelihood at the same probabilities", {
  skip_if_not_installed("depmixS4")
  suppressPackageStartupMessages(requireNamespace("depmixS4"))
  sim <- simulate_levels(500, list(probs3), sticky2, 7)
  y <- factor(c("a", "b", "c")[sim$codes[, 1] + 1])
  fit <- thmm_fit(y, nstates = 2, model = "categorical")
  mod <- depmixS4::depmix(y ~ 1, data = data.frame(y = y), nstates = 2,
                          family = depmixS4::multinomial("identity"))
  mod <- depmixS4::setpars(mod, c(fit$init, as.vector(t(fit$trans)),
                                  as.vector(t(fit$params$prob))))
  expect_equal(as.numeric(logLik(fit)), as.numeric(depmixS4::logLik(mod)), tolerance = 1e-10)
})
