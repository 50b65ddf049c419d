fit_waiting <- function(S, ...) {
  set.seed(21)
  thmm_fit(faithful$waiting, nstates = S, kappa = 1 / 72, ...)
}

test_that("logLik, AIC and BIC use a hand count of the free parameters", {
  set.seed(22)
  sim <- thmm_simulate(200, cbind(c(-1, 2), c(1, 1)), c(0.5, 0.5), iface_trans2,
                       model = "ou", kappa = 1, substeps = 20)
  O2 <- scale(faithful)
  # S - 1 initial + S (S - 1) transitions + emission parameters
  cases <- list(
    list(fit = fit_waiting(1), df = 0 + 0 + 1),
    list(fit = fit_waiting(2), df = 1 + 2 + 2),
    list(fit = thmm_fit(O2, nstates = 3, kappa = 2), df = 2 + 6 + 6),
    list(fit = thmm_fit(O2, nstates = 2, kappa = 2, X = faithful), df = 1 + 2 + 4),
    list(fit = thmm_fit(sim$O, nstates = 2, model = "ou", kappa = 1), df = 1 + 2 + 4),
    list(fit = thmm_fit(sim$O, nstates = 3, model = "ou", kappa = 1), df = 2 + 6 + 6)
  )
  for (case in cases) {
    fit <- case$fit
    ll <- logLik(fit)
    n <- nrow(fit$O)
    expect_identical(attr(ll, "df"), as.integer(case$df))
    expect_identical(nobs(fit), n)
    expect_identical(as.numeric(ll), fit$loglik[fit$iter + 1])
    expect_equal(AIC(fit), -2 * fit$loglik[fit$iter + 1] + 2 * case$df)
    expect_equal(BIC(fit), -2 * fit$loglik[fit$iter + 1] + log(n) * case$df)
  }
  table <- AIC(fit_waiting(2), fit_waiting(3))
  expect_identical(table$df, c(5, 11))
})

test_that("stationary_distribution solves pi P = pi", {
  P <- matrix(c(0.9, 0.1, 0.3, 0.7), 2, byrow = TRUE)
  expect_equal(stationary_distribution(P), c(0.75, 0.25))   # b / (a + b), a / (a + b)
  P3 <- matrix(c(0.5, 0.25, 0.25, 0.1, 0.8, 0.1, 0.3, 0.3, 0.4), 3, byrow = TRUE)
  pi3 <- stationary_distribution(P3)
  expect_equal(sum(pi3), 1)
  expect_equal(as.vector(pi3 %*% P3), pi3)
  expect_equal(stationary_distribution(diag(1, 1)), 1)
  expect_error(stationary_distribution(matrix(1, 2, 3)), "'trans' must be a square")
})

test_that("summary collects the parameter table, chain and occupancy", {
  fit <- fit_waiting(2)
  s <- summary(fit)
  expect_s3_class(s, "summary.thmm")
  expect_equal(s$stationary, stationary_distribution(fit$trans))
  expect_equal(unname(s$occupancy[, "count"]), tabulate(fit$states, 2))
  expect_equal(sum(s$occupancy[, "proportion"]), 1)
  expect_equal(s$AIC, AIC(fit))
  expect_equal(s$BIC, BIC(fit))
  expect_identical(s$parameters, fit$G)
  out <- capture.output(print(s))
  expect_true(any(grepl("Stationary distribution", out)))
  expect_true(any(grepl("AIC", out)))

  set.seed(23)
  sim <- thmm_simulate(200, cbind(c(-1, 2), c(0.5, 1)), c(0.5, 0.5), iface_trans2,
                       model = "ou", kappa = 1, substeps = 20)
  ou <- summary(thmm_fit(sim$O, nstates = 2, model = "ou", kappa = 1))
  rate <- ou$parameters[, "rate"]
  expect_equal(ou$parameters[, "mean"], ifelse(rate > 0, ou$parameters[, "level"] / rate, NA))
  expect_equal(ou$parameters[, "half_life"], ifelse(rate > 0, log(2) / rate, NA))
})

test_that("print shows model, states, log-likelihood, iterations and convergence", {
  fit <- fit_waiting(2)
  out <- capture.output(res <- print(fit))
  expect_identical(res, fit)
  expect_match(out[1], "squared distance emissions, 2 states")
  expect_true(any(grepl(format(fit$loglik[fit$iter + 1], digits = 7), out, fixed = TRUE)))
  expect_true(any(grepl(sprintf("Converged after %d iterations", fit$iter), out)))
  expect_warning(short <- fit_waiting(2, maxit = 1), "did not converge in 1 iteration")
  expect_output(print(short), "Not converged after 1 iteration\n")
})

test_that("predict on the fitted data reproduces the fit's path and posterior", {
  fit <- fit_waiting(2)
  expect_identical(predict(fit), fit$states)
  expect_identical(viterbi_path(fit), fit$states)
  expect_identical(posterior_probs(fit), fit$posterior)
  expect_identical(predict(fit, newdata = faithful$waiting, init = "fitted"), fit$states)
  post <- predict(fit, newdata = faithful$waiting, type = "posterior", init = "fitted")
  expect_equal(unname(post), unname(fit$posterior), tolerance = 1e-12)
  expect_equal(rowSums(post), rep(1, nrow(post)))
  lo <- unname(which.min(fit$G[, 1])); hi <- unname(which.max(fit$G[, 1]))
  expect_identical(predict(fit, newdata = c(85, 50, 48, 90)), c(hi, lo, lo, hi))
  # fitted to one sequence that opens with a long wait, init is (0, 1): as the
  # start of new sequences it would force their first state, so by default a
  # one-sequence fit starts them uniformly
  expect_identical(unname(round(fit$init)), as.double(seq_len(2) == hi))
  expect_identical(predict(fit, newdata = c(50, 81), init = "stationary"), c(lo, hi))
  expect_identical(predict(fit, newdata = c(50, 81)), c(lo, hi))
  expect_identical(predict(fit, newdata = 50), lo)
  expect_identical(predict(fit, newdata = c(50, 81), init = "fitted")[1], hi)
  expect_error(predict(fit, newdata = cbind(1:3, 1:3)), "'newdata' must have 1 column")
  expect_error(viterbi_path(list()), "'object' must be a fit from thmm_fit")
})

test_that("coef and fitted return state parameters", {
  fit <- fit_waiting(2)
  expect_identical(coef(fit), fit$G)
  expect_identical(unname(fitted(fit)[, 1]), unname(fit$G[fit$states, 1]))
})

test_that("plot methods run on a null device", {
  fit <- fit_waiting(3)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  old <- graphics::par("mfrow")
  expect_identical(plot(fit), fit)
  expect_identical(graphics::par("mfrow"), old)
  for (w in 1:3) expect_silent(plot(fit, which = w))
  expect_silent(plot(fit_waiting(1)))
  expect_error(plot(fit, which = 4), "'which' must be a subset of 1:3")
  expect_error(plot(fit, col = "red"), "'col' must give at least 3 colours")
  expect_error(plot(fit, stat = 2), "'stat' must be a column number of the data, 1 to 1")
  set.seed(24)
  sim <- thmm_simulate(100, cbind(c(-1, 2), c(1, 1)), c(0.5, 0.5), iface_trans2,
                       model = "ou", kappa = 1, substeps = 10)
  ou <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = 1)
  expect_silent(plot(ou))
  expect_silent(plot(ou, which = 2, stat = 4))
})
