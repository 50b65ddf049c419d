# Restarts, state order, warnings, standard errors, residuals, filtered and
# forecast probabilities, simulate() and as.data.frame(), checked against
# plain-R computations written independently of the package.

# ---- plain-R references -------------------------------------------------------

# Forward recursion in linear space with Gaussian densities, one scale per
# row; a missing coordinate contributes a factor 1. Returns the
# log-likelihood (up to a constant in the parameters) and the filtered
# probabilities.
plain_forward <- function(O, lengths, mu, sd, init, trans) {
  O <- as.matrix(O)
  mu <- as.matrix(mu)
  S <- length(init)
  dens <- matrix(1, nrow(O), S)
  for (j in seq_len(S)) for (k in seq_len(ncol(O))) {
    d <- stats::dnorm(O[, k], mu[j, k], sd)
    dens[, j] <- dens[, j] * ifelse(is.na(d), 1, d)
  }
  filtered <- matrix(0, nrow(O), S)
  loglik <- 0
  row <- 0
  for (len in lengths) {
    prior <- init
    for (t in seq_len(len)) {
      row <- row + 1
      joint <- prior * dens[row, ]
      loglik <- loglik + log(sum(joint))
      filtered[row, ] <- joint / sum(joint)
      prior <- as.vector(filtered[row, ] %*% trans)
    }
  }
  list(loglik = loglik, filtered = filtered)
}

two_state_data <- function(lengths, mu = c(0, 3), stay = 0.9, kappa = 0.5) {
  trans <- matrix(c(stay, 1 - stay, 1 - stay, stay), 2, byrow = TRUE)
  thmm_simulate(lengths, G = matrix(mu, ncol = 1, dimnames = list(NULL, "y")),
                init = c(0.5, 0.5), trans = trans, kappa = kappa)
}

# ---- restarts and state order ----------------------------------------------------

test_that("the kept fit is the best of its starts, and the starts are recorded", {
  set.seed(11)
  fit <- thmm_fit(faithful$waiting, nstates = 3, kappa = 1 / 72, nstart = 10)
  expect_equal(nrow(fit$starts), 10L)
  expect_true(all(fit$starts$loglik <= logLik(fit) + 1e-9))
  expect_equal(fit$starts$loglik[fit$starts$best], as.numeric(logLik(fit)))
  expect_identical(sum(fit$starts$best), 1L)
  expect_output(print(summary(fit, se = FALSE)),
                "10 starts \\(each 40 iterations, the best \\d+ run on to the end\\) reached \\d+ distinct optim")
  # the short stage keeps three starts in ten, and the kept fit is the best
  # of those run to the end
  done <- fit$starts$completed
  expect_gte(sum(done), 3L)
  expect_true(all(fit$starts$iter[!done] == 40L & !fit$starts$converged[!done]))
  expect_equal(fit$starts$loglik[fit$starts$best], max(fit$starts$loglik[done]))
  expect_identical(Velmora:::count_optima(c(-10, -10 - 1e-9, -12, NA)), 2L)
  expect_error(thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72, nstart = 0), "'nstart'")
})

test_that("fits of emission families choose among their starts the same way", {
  set.seed(2)
  x <- data.frame(n = rpois(400, rep(c(2, 9, 4), c(150, 150, 100))), z = rnorm(400))
  fit <- thmm_fit(x, nstates = 3, model = list(n = "poisson", z = "gaussian"), nstart = 12)
  starts <- fit$starts
  expect_named(starts, c("start", "loglik", "iter", "converged", "completed", "best", "note"))
  expect_gte(sum(starts$completed), 4L)
  expect_true(all(starts$iter[!starts$completed] == 40L))
  expect_equal(as.numeric(logLik(fit)), max(starts$loglik[starts$completed]))
})

test_that("a run continued after the short stage is the run made at once", {
  set.seed(12)
  sim <- two_state_data(c(150, 120), mu = c(0, 1.2))
  control <- Velmora:::engine_control("sqdist", 0.5, maxit = 500L, minit = 0L, tol = 1e-10,
                                      verbose = FALSE, estimate_kappa = 1L, normalise = 1L)
  start <- list(G = matrix(c(-0.5, 2)), init = c(0.5, 0.5),
                trans = matrix(c(0.8, 0.2, 0.3, 0.7), 2, byrow = TRUE))
  run <- function(s, control)
    Velmora:::run_native_fit(sim$O, NULL, sim$lengths, s, control)
  whole <- run(start, control)
  short <- run(start, Velmora:::short_control(control, 20L))
  expect_false(Velmora:::stopped_by_rule(short, control))
  joined <- Velmora:::continue_run(short, run, control)
  expect_gt(whole$iter, 20L)
  for (part in c("G", "init", "trans", "loglik", "iter", "converged", "kappa", "posterior",
                 "states"))
    expect_identical(joined[[part]], whole[[part]], info = part)
})

test_that("a start whose state collapses onto the zeros of the data ranks after the sound ones", {
  set.seed(5)
  x <- round(c(rnorm(150, 0, 1), rnorm(150, 4, 2)), 1)
  x[sample(300, 40)] <- 0
  # the given start puts a tight state on the zeros, where it collapses
  collapse <- list(x, nstates = 2, model = "gaussian", G = c(0, 2), variances = c(1e-4, 4),
                   variance_floor = 1e-8)
  expect_warning(alone <- do.call(thmm_fit, collapse), "ended at its floor")
  set.seed(1)
  fit <- do.call(thmm_fit, c(collapse, nstart = 4))
  expect_identical(fit$notes, character())
  expect_match(fit$starts$note[1], "^variance at its floor in state 1$")
  expect_gt(fit$starts$loglik[1], as.numeric(logLik(fit)))
  expect_identical(fit$starts$note[fit$starts$best], "")
  expect_output(print(summary(fit, se = FALSE)),
                "1 start ended with a state at its variance floor or vanished and ranks after the sound ones, 1 of them above the kept log-likelihood")
  # unsound runs rank last whatever their log-likelihood; among equals the earlier
  fake <- function(loglik, variance, mass = c(10, 10))
    list(G = matrix(0, 2, 1), variances = matrix(variance, 2, 1), loglik = loglik,
         posterior = rbind(c(mass[1], 0), c(0, mass[2])))
  runs <- list(fake(-5, c(1, 1)), fake(-1, c(0.01, 1)), fake(-3, c(1, 1)), fake(-3, c(1, 1)),
               fake(-2, c(1, 1), mass = c(20, 0)))
  ctl <- list(variance_floor = 0.01)
  expect_identical(Velmora:::rank_starts(runs, 20, ctl), c(3L, 4L, 1L, 2L, 5L))
  expect_identical(Velmora:::start_trouble(runs[[5]], 20, ctl), "state 2 vanished")
})

test_that("the same seed gives the same fit, and well-separated states the same labels under any seed", {
  set.seed(3)
  sim <- thmm_simulate(300, G = matrix(c(0, 6, 12), ncol = 1), init = rep(1 / 3, 3),
                       trans = matrix(c(0.9, 0.05, 0.05, 0.05, 0.9, 0.05, 0.05, 0.05, 0.9), 3),
                       kappa = 0.5)
  fit_seed <- function(seed) {
    set.seed(seed)
    thmm_fit(sim$O, nstates = 3, kappa = 0.5, nstart = 4)
  }
  a <- fit_seed(1)
  a$call <- NULL
  again <- fit_seed(1)
  again$call <- NULL
  expect_identical(again, a)
  for (seed in c(2, 99)) {
    b <- fit_seed(seed)
    expect_identical(b$states, a$states)
    expect_equal(b$G, a$G, tolerance = 1e-6)
    expect_equal(b$trans, a$trans, tolerance = 1e-5)
  }
  expect_identical(order(a$G[, 1]), 1:3)
})

test_that("a start with the states in another order ends with the same labels", {
  set.seed(4)
  sim <- two_state_data(c(150, 120))
  cases <- list(
    list(model = "sqdist", O = sim$O, lengths = sim$lengths, kappa = 0.5,
         G = c(0, 3), reversed = c(3, 0)),
    list(model = "ou", O = thmm_simulate(300, G = cbind(c(-2, 4), c(1, 2)),
                                         init = c(0.5, 0.5),
                                         trans = matrix(c(0.95, 0.05, 0.05, 0.95), 2),
                                         model = "ou", kappa = 0.5, substeps = 20)$O,
         lengths = NULL, kappa = 0.5, G = cbind(c(-2, 4), 1.5),
         reversed = cbind(c(4, -2), 1.5)))
  for (case in cases) {
    ordered <- thmm_fit(case$O, model = case$model, kappa = case$kappa, G = case$G,
                        lengths = case$lengths, trans = matrix(c(0.8, 0.2, 0.3, 0.7), 2, byrow = TRUE))
    flipped <- thmm_fit(case$O, model = case$model, kappa = case$kappa, G = case$reversed,
                        lengths = case$lengths, trans = matrix(c(0.7, 0.3, 0.2, 0.8), 2, byrow = TRUE))
    expect_identical(flipped$states, ordered$states, info = case$model)
    for (part in c("G", "init", "trans", "posterior"))
      expect_equal(flipped[[part]], ordered[[part]], tolerance = 1e-6,
                   info = paste(case$model, part))
  }
  # OU states sort by mean level a / b; a state with rate 0 by its level term
  expect_identical(Velmora:::state_order(cbind(c(3, 1, 2), c(1, 0, 0.5)), "ou"), c(2L, 1L, 3L))
})

# ---- honest endings ----------------------------------------------------------------

test_that("fits that stop early, lose a state or merge two states say so", {
  cases <- list(
    list(args = list(G = c(60, 60)), warn = "states 1 and 2 are identical.*nstart"),
    list(args = list(nstates = 2, maxit = 2), warn = "did not converge in 2 iterations"),
    list(args = list(G = c(55, 80, 500)), warn = "state 3 has vanished.*fewer states"))
  for (case in cases) {
    set.seed(1)
    expect_warning(do.call(thmm_fit, c(list(faithful$waiting, kappa = 1 / 72), case$args)),
                   case$warn)
  }
  quiet <- list(list(nstates = 2), list(G = c(55, 80), maxit = 0))
  for (args in quiet) {
    set.seed(1)
    expect_no_warning(do.call(thmm_fit, c(list(faithful$waiting, kappa = 1 / 72), args)))
  }
})

# ---- standard errors -----------------------------------------------------------------

test_that("standard errors match a plain-R Hessian of a plain-R forward recursion", {
  set.seed(21)
  sim <- two_state_data(c(80, 60, 70), mu = c(0, 2.5), stay = 0.85)
  fit <- thmm_fit(sim$O, lengths = sim$lengths, G = c(0, 2.5), kappa = 0.5, tol = 1e-12)
  # natural parameters directly (not the package's log-ratios): the
  # observed-information covariance at the maximum does not depend on the
  # parameterisation
  theta <- c(fit$G[, 1], fit$trans[1, 2], fit$trans[2, 1], fit$init[1])
  f <- function(p) {
    trans <- matrix(c(1 - p[3], p[3], p[4], 1 - p[4]), 2, byrow = TRUE)
    plain_forward(sim$O, sim$lengths, matrix(p[1:2]), 1, c(p[5], 1 - p[5]), trans)$loglik
  }
  h <- c(1e-3, 1e-3, 1e-4, 1e-4, 1e-4)
  H <- matrix(0, 5, 5)
  for (i in 1:5) for (j in 1:5) {
    e <- function(si, sj) { x <- theta; x[i] <- x[i] + si * h[i]; x[j] <- x[j] + sj * h[j]; f(x) }
    H[i, j] <- (e(1, 1) - e(1, -1) - e(-1, 1) + e(-1, -1)) / (4 * h[i] * h[j])
  }
  V <- solve(-H)
  reference <- sqrt(diag(V))
  tab <- summary(fit)$coefficients
  se <- stats::setNames(tab$std.error, tab$parameter)
  expect_equal(unname(se[c("G[state1, y]", "G[state2, y]", "trans[state1 -> state2]",
                           "trans[state2 -> state1]", "init[state1]")]),
               reference, tolerance = 2e-3)
  # a row's two entries move together, and vcov() carries the same errors
  expect_equal(se[["trans[state1 -> state1]"]], se[["trans[state1 -> state2]"]], tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(fit)))[names(se)[1:8]], se[1:8], tolerance = 1e-10)
  # stationary distribution pi1 = p21 / (p12 + p21), by the delta method by hand
  p12 <- theta[3]; p21 <- theta[4]
  grad <- c(-p21, p12) / (p12 + p21)^2
  expect_equal(se[["stationary[state1]"]], sqrt(drop(grad %*% V[3:4, 3:4] %*% grad)),
               tolerance = 2e-3)
  ci <- confint(fit, "G[state1, y]")
  expect_equal(unname(ci[1, ]), fit$G[1, 1] + c(-1, 1) * qnorm(0.975) * se[["G[state1, y]"]])
  expect_error(confint(fit, "G[state9, y]"), "'parm'")
})

test_that("parameters on the boundary have NA errors with a note, not NaN", {
  set.seed(1)
  fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
  tab <- summary(fit)$coefficients
  init <- tab[grepl("^init", tab$parameter), ]
  expect_true(all(is.na(init$std.error)) && !any(is.nan(init$std.error)))
  expect_setequal(init$note, c("at boundary, fixed", "fixed by boundary"))
  expect_true(all(tab$std.error[!grepl("^init", tab$parameter)] > 0))
  probs <- grepl("^(trans|stationary)", tab$parameter)
  expect_true(all(tab$conf.low[probs] > 0 & tab$conf.high[probs] < 1))
})

test_that("95% intervals cover the true values about 95% of the time", {
  set.seed(2024)
  truth <- c("G[state1, y]" = 0, "G[state2, y]" = 3,
             "trans[state1 -> state2]" = 0.1, "trans[state2 -> state1]" = 0.1)
  hits <- replicate(30, {
    sim <- two_state_data(200)
    fit <- thmm_fit(sim$O, nstates = 2, kappa = 0.5)
    ci <- confint(fit, names(truth))
    ci[, 1] <= truth & truth <= ci[, 2]
  })
  expect_false(anyNA(hits))
  expect_gte(mean(hits), 0.8)
})

# ---- residuals, filtered and forecast probabilities ------------------------------------

test_that("filtered probabilities and pseudo-residuals match a plain-R forward recursion", {
  set.seed(8)
  sim <- two_state_data(c(50, 1, 40))
  O <- cbind(y = sim$O[, 1], z = sim$O[, 1] * 0.5 + rnorm(91))
  O[c(3, 60), 1] <- NA
  O[c(3, 70), 2] <- NA
  fit <- thmm_fit(O, lengths = sim$lengths, nstates = 2, kappa = 0.5)
  sd <- sqrt(1 / (2 * fit$kappa))
  ref <- plain_forward(O, sim$lengths, fit$G, sd, fit$init, fit$trans)
  filtered <- posterior_probs(fit, type = "filtered")
  expect_equal(unname(filtered), ref$filtered, tolerance = 1e-10)
  expect_equal(posterior_probs(fit, type = "filtered", by_sequence = TRUE)[[2]],
               filtered[51, , drop = FALSE])
  expect_identical(posterior_probs(fit), fit$posterior)
  # one step ahead: previous filtered row times trans, init at each first row
  first <- c(1, 51, 52)
  r <- residuals(fit)
  for (t in c(1, 2, 51, 52, 53, 91)) for (k in 1:2) {
    pred <- if (t %in% first) fit$init else ref$filtered[t - 1, ] %*% fit$trans
    want <- qnorm(sum(pred * pnorm(O[t, k], fit$G[, k], sd)))
    expect_equal(unname(r[t, k]), want, tolerance = 1e-8, info = sprintf("row %d, column %d", t, k))
  }
  expect_identical(which(is.na(r)), which(is.na(O)))
  expect_identical(colnames(r), c("y", "z"))
})

test_that("pseudo-residuals are standard normal under the model and not under a wrong kappa", {
  set.seed(5)
  fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
  sim <- simulate(fit, seed = 1)[[1]]
  sim_long <- simulate(fit, seed = 2)[[1]]
  O <- c(sim$O, sim_long$O, simulate(fit, seed = 3)[[1]]$O)
  at_fit <- function(kappa)
    thmm_fit(O, lengths = rep(272, 3), G = fit$G, init = fit$init, trans = fit$trans,
             kappa = kappa, maxit = 0)
  r <- residuals(at_fit(fit$kappa))[, 1]
  expect_gt(shapiro.test(r)$p.value, 0.01)
  expect_lt(abs(mean(r)), 0.12)
  expect_lt(abs(sd(r) - 1), 0.08)
  expect_gt(sd(residuals(at_fit(4 * fit$kappa))[, 1]), 1.5)
  # OU increments given the path integral
  set.seed(6)
  ou <- thmm_simulate(400, G = cbind(c(-2, 4), c(1, 2)), init = c(0.5, 0.5),
                      trans = matrix(c(0.95, 0.05, 0.05, 0.95), 2), model = "ou",
                      kappa = 0.5, substeps = 50)
  r_ou <- residuals(thmm_fit(ou$O, G = cbind(c(-2, 4), c(1, 2)), init = c(0.5, 0.5),
                             trans = matrix(c(0.95, 0.05, 0.05, 0.95), 2), model = "ou",
                             kappa = 0.5, maxit = 0))
  expect_identical(colnames(r_ou), "increment")
  expect_gt(shapiro.test(r_ou[, 1])$p.value, 0.01)
  expect_lt(abs(sd(r_ou[, 1]) - 1), 0.1)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit, which = "residuals"))
  expect_error(plot_residuals(fit, stat = 3), "'stat'")
})

test_that("forecasts are the last filtered probabilities moved on by the transition matrix", {
  set.seed(9)
  sim <- two_state_data(c(60, 40))
  fit <- thmm_fit(sim$O, lengths = sim$lengths, nstates = 2, kappa = 0.5)
  fc <- predict(fit, h = 3)
  expect_identical(names(fc), c("sequence", "step", "state1", "state2", "expected_y"))
  expect_identical(as.character(fc$sequence), rep(c("1", "2"), each = 3))
  filtered <- posterior_probs(fit, type = "filtered")
  p <- filtered[100, ]
  for (k in 1:3) {
    p <- p %*% fit$trans
    expect_equal(unlist(fc[3 + k, c("state1", "state2")]), p[1, ], ignore_attr = TRUE)
    expect_equal(fc$expected_y[3 + k], sum(p * fit$G[, 1]))
  }
  new <- predict(fit, newdata = c(0.1, 3.2), h = 1, init = "stationary")
  ref <- plain_forward(c(0.1, 3.2), 2, fit$G, 1, stationary_distribution(fit$trans), fit$trans)
  expect_equal(unlist(new[1, c("state1", "state2")]),
               (ref$filtered[2, ] %*% fit$trans)[1, ], ignore_attr = TRUE)
  expect_identical(predict(fit, type = "posterior"), fit$posterior)
  expect_error(predict(fit, h = 0), "'h'")
})

# ---- simulate() and as.data.frame() ---------------------------------------------------

test_that("simulate() is reproducible with seed, leaves the RNG alone and keeps the data's shape", {
  set.seed(10)
  sim <- two_state_data(c(30, 20))
  O <- sim$O
  O[5, 1] <- NA
  fit <- thmm_fit(O, lengths = sim$lengths, nstates = 2, kappa = 0.5)
  set.seed(77)
  before <- .Random.seed
  a <- simulate(fit, nsim = 2, seed = 123)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(fit, nsim = 2, seed = 123), a)
  expect_false(identical(simulate(fit, nsim = 2, seed = 124), a))
  expect_identical(attr(a, "seed")[1], 123)
  expect_length(a, 2)
  expect_identical(unname(a[[1]]$lengths), c(30L, 20L))
  expect_identical(which(is.na(a[[1]]$O)), 5L)
  expect_false(identical(a[[1]]$O, a[[2]]$O))
  set.seed(1)
  big <- simulate(fit, seed = 4)[[1]]
  expect_identical(dim(big$O), dim(O))
  # the emission noise around each drawn state's centre has the fitted variance
  noise <- big$O[, 1] - fit$G[big$states, 1]
  expect_lt(abs(var(noise, na.rm = TRUE) - 1), 0.5)
})

test_that("as.data.frame() gives one row per observation with its sequence, time, state and probabilities", {
  set.seed(12)
  sim <- two_state_data(c(4, 3))
  fit <- thmm_fit(sim$O, lengths = c(a = 4, b = 3), nstates = 2, kappa = 0.5)
  df <- as.data.frame(fit)
  expect_identical(names(df), c("sequence", "time", "state", "state1", "state2"))
  expect_identical(as.character(df$sequence), rep(c("a", "b"), c(4, 3)))
  expect_identical(df$time, c(1:4, 1:3))
  expect_identical(df$state, viterbi_path(fit))
  expect_equal(as.matrix(df[, 4:5]), unname(fit$posterior), ignore_attr = TRUE)
})
