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
