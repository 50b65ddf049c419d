# The normalised log-likelihood is the density a peer computes: depmixS4's
# forward recursion at the same parameters gives the same number, and its own
# EM reaches the same optimum. Runs where depmixS4 is installed.

test_that("log-likelihoods equal depmixS4's at the same parameters", {
  skip_if_not_installed("depmixS4")
  suppressPackageStartupMessages(requireNamespace("depmixS4"))
  set.seed(1)
  peer_at <- function(fit, sd) {
    mod <- depmixS4::depmix(waiting ~ 1, data = faithful, nstates = 2,
                            family = stats::gaussian())
    mod <- depmixS4::setpars(mod, c(fit$init, as.vector(t(fit$trans)),
                                    as.vector(rbind(fit$G[, 1], sd))))
    as.numeric(depmixS4::logLik(mod))
  }
  gauss <- thmm_fit(faithful$waiting, nstates = 2, model = "gaussian")
  expect_equal(as.numeric(logLik(gauss)), peer_at(gauss, sqrt(gauss$variances[, 1])),
               tolerance = 1e-10)
  common <- thmm_fit(faithful$waiting, nstates = 2)
  expect_equal(as.numeric(logLik(common)), peer_at(common, rep(sqrt(1 / (2 * common$kappa)), 2)),
               tolerance = 1e-10)
  set.seed(2)
  # its fit reports convergence on the console whatever `verbose` says
  utils::capture.output(
    peer <- depmixS4::fit(depmixS4::depmix(waiting ~ 1, data = faithful, nstates = 2,
                                           family = stats::gaussian()), verbose = FALSE))
  expect_equal(as.numeric(logLik(gauss)), as.numeric(depmixS4::logLik(peer)), tolerance = 1e-6)
})
