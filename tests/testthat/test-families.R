# Every fit names its emission parameters by kind, the models of old too.

test_that("the models of old name their parameters as their families do", {
  set.seed(1)
  gauss <- thmm_fit(faithful$waiting, nstates = 2, model = "gaussian")
  expect_identical(names(gauss$params), c("mean", "variance"))
  expect_identical(unname(gauss$params$mean), unname(gauss$G))
  expect_identical(unname(gauss$params$variance), unname(gauss$variances))
  common <- thmm_fit(faithful$waiting, nstates = 2)
  expect_identical(common$params$centre, common$G)
  sim <- thmm_simulate(200, G = cbind(level = c(-2, 4), rate = c(1, 2)), init = c(0.5, 0.5),
                       trans = matrix(c(0.95, 0.05, 0.05, 0.95), 2), model = "ou", kappa = 0.5)
  ou <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = 0.5)
  expect_identical(unname(ou$params$level[, 1]), unname(ou$G[, "level"]))
  expect_identical(unname(ou$params$rate[, 1]), unname(ou$G[, "rate"]))
})

test_that("a fit of families predicts, decodes new data, plots and becomes a data frame", {
  set.seed(2)
  s <- rep(rep(1:2, each = 40), 5)
  O <- cbind(count = rpois(400, c(2, 9)[s]), z = rnorm(400, c(-1, 2)[s]))
  fit <- thmm_fit(O, nstates = 2, model = list(count = "poisson", z = "gaussian"))
  new <- O[1:30, ]
  expect_identical(predict(fit, newdata = new), predict(fit, newdata = new[, 2:1]))
  expect_equal(predict(fit, newdata = O, type = "posterior", init = "fitted"), fit$posterior,
               tolerance = 1e-8, ignore_attr = TRUE)
  frame <- as.data.frame(fit)
  expect_identical(frame$state, fit$states)
  expect_identical(dim(fitted(fit)), dim(O))
  forecast <- predict(fit, h = 2)
  expect_true(all(c("expected_count", "expected_z") %in% names(forecast)))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit))
  expect_error(thmm_fit(O, nstates = 2, model = c(count = "poisson", z = "gaussian"),
                        variances = c(1, 1)), "'variances' is for the gaussian model alone")
})
