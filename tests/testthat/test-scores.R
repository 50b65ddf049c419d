# The analytic score (Fisher's identity: the gradient of the expected
# complete-data log-likelihood at the current parameters) and the standard
# errors built from it, against central differences of the log-likelihood
# itself and against the Hessian of the log-likelihood.

score_cases <- function() {
  set.seed(31)
  gaps <- list(c(rnorm(50), rnorm(50, 3)), c(rnorm(30, 3), NA, NA, rnorm(40)), rnorm(60, 3))
  ou <- thmm_simulate(300, G = cbind(c(-2, 4), c(1, 2)), init = c(0.5, 0.5),
                      trans = matrix(c(0.95, 0.05, 0.05, 0.95), 2), model = "ou",
                      kappa = 0.5, substeps = 20)
  timed <- thmm_simulate(G = cbind(c(-2, 4), c(1, 2)), init = c(0.5, 0.5),
                         trans = matrix(c(0.9, 0.1, 0.1, 0.9), 2), model = "ou", kappa = 0.5,
                         times = list(c(0, cumsum(rexp(400, 5))), c(0, cumsum(rexp(300, 5)))))
  timed_O <- lapply(1:2, function(i) ou_stats(timed$path[[i]], times = timed$times[[i]]))
  timed_O[[1]][5, 2] <- NA
  counts <- data.frame(n = rpois(300, rep(c(2, 9), each = 150)),
                       z = rnorm(300, rep(c(0, 1.5), each = 150)))
  two <- as.matrix(faithful)
  two[c(4, 40), 1] <- NA
  weather <- data.frame(
    sky = factor(c(sample(c("sun", "cloud", "rain"), 150, TRUE, c(0.7, 0.2, 0.1)),
                   sample(c("sun", "cloud", "rain"), 150, TRUE, c(0.1, 0.4, 0.5)))),
    z = rnorm(300, rep(c(0, 1.5), each = 150)))
  fits <- list(
    "sqdist, kappa estimated, gaps" = thmm_fit(gaps, nstates = 2),
    "sqdist, kappa given, two columns" = thmm_fit(scale(faithful), nstates = 2, kappa = 2),
    "gaussian, two columns with gaps" = thmm_fit(two, nstates = 2, model = "gaussian",
                                                arithmetic = "log"),
    "ou, unit stretches" = thmm_fit(ou$O, nstates = 2, model = "ou", kappa = 0.5),
    "ou, timed stretches in two tracks" = thmm_fit(timed_O, nstates = 2, model = "ou",
                                                   kappa = 0.5),
    "families: poisson counts beside a gaussian column" =
      thmm_fit(counts, nstates = 2, model = list(n = "poisson", z = "gaussian")),
    "families: Student's t" =
      thmm_fit(c(rt(150, 3) - 2, 0.5 * rt(150, 6) + 2), nstates = 2, model = "t",
               tol = 1e-12, maxit = 20000),
    "families: categorical levels beside a gaussian column" =
      thmm_fit(weather, nstates = 2, model = list(sky = "categorical", z = "gaussian")),
    "families: squared distance and gaussian" =
      thmm_fit(scale(faithful), nstates = 2, kappa = 2,
               model = list(eruptions = "sqdist", waiting = "gaussian")))
  fits
}

test_that("the score from one E-step is the gradient of the log-likelihood", {
  for (label in names(cases <- score_cases())) {
    fit <- cases[[label]]
    layout <- Velmora:::parameter_layout(fit)
    theta <- Velmora:::working_values(layout)
    # away from the maximum, where the gradient is far from zero
    set.seed(1)
    moved <- theta + stats::rnorm(length(theta), sd = 0.05) * pmax(layout$scale[layout$free], 1)
    loglik <- function(t) {
      value <- Velmora:::natural_values(t, layout)
      run <- Velmora:::evaluate_at(fit, Velmora:::natural_to_engine(value, layout, fit))
      run$loglik[length(run$loglik)]
    }
    h <- 1e-5 * pmax(abs(moved), 1)
    reference <- vapply(seq_along(moved), function(i) {
      up <- down <- moved
      up[i] <- up[i] + h[i]
      down[i] <- down[i] - h[i]
      (loglik(up) - loglik(down)) / (2 * h[i])
    }, 0)
    score <- Velmora:::working_score(fit, layout, Velmora:::natural_values(moved, layout),
                                     Velmora:::score_of(fit))
    expect_equal(unname(score), reference, tolerance = 1e-6, info = label)
    expect_gt(max(abs(score)), 1, label = label)
    # and vanishes at a converged fit
    at_fit <- Velmora:::working_score(fit, layout, layout$value,
                                      Velmora:::score_of(fit))
    expect_lt(max(abs(at_fit)), 1e-2, label = label)
  }
})

test_that("standard errors from the score agree with the Hessian of the log-likelihood", {
  for (label in names(cases <- score_cases())) {
    fit <- cases[[label]]
    fast <- Velmora:::fit_information(fit)
    slow <- Velmora:::fit_information(fit, "hessian")
    se <- sqrt(diag(fast$vcov))
    known <- !is.na(sqrt(diag(slow$vcov)))
    expect_identical(is.na(se), !known, info = label)
    # init of a few sequences is barely identified; the Hessian of the
    # likelihood itself is the less accurate of the two there
    sharp <- known & !grepl("^init", names(se))
    expect_equal(se[sharp], sqrt(diag(slow$vcov))[sharp], tolerance = 1e-4, info = label)
    expect_equal(sqrt(diag(fast$vcov_stationary)), sqrt(diag(slow$vcov_stationary)),
                 tolerance = 1e-4, info = label)
  }
  # a family without a score takes the Hessian of the log-likelihood
  for (fit in cases[c(1, 6)])
    expect_identical(Velmora:::fit_information(fit, scores = list()),
                     Velmora:::fit_information(fit, "hessian"))
  # a fit of one family over chosen columns lays out its parameters by
  # family, though it bears a model's name
  set.seed(1)
  family_fit <- thmm_fit(faithful, nstates = 2,
                         model = list(both = list("gaussian", columns = c("eruptions", "waiting"))))
  expect_identical(family_fit$model, "gaussian")
  expect_equal(sqrt(diag(Velmora:::fit_information(family_fit)$vcov)),
               sqrt(diag(Velmora:::fit_information(family_fit, "hessian")$vcov)),
               tolerance = 1e-4)
})

test_that("standard errors do not change when the data move far from zero", {
  set.seed(1)
  near <- thmm_fit(faithful$waiting, nstates = 2, model = "gaussian")
  set.seed(1)
  far <- thmm_fit(faithful$waiting + 1e6, G = near$G + 1e6, variances = near$variances,
                  trans = near$trans, init = near$init, model = "gaussian", maxit = 0)
  tab_near <- summary(near)$coefficients
  tab_far <- summary(far)$coefficients
  expect_equal(tab_far$std.error, tab_near$std.error, tolerance = 1e-5)
})

test_that("the progress bar shows only for work that lasts", {
  shown <- function(after, option) {
    withr_option <- options(Velmora.progress = option)
    on.exit(options(withr_option))
    capture.output(type = "message", {
      bar <- Velmora:::start_progress(3, "standard errors", after = after)
      for (i in 1:3) bar$tick()
      bar$done()
    })
  }
  expect_match(paste(shown(0, TRUE), collapse = ""), "100%")
  expect_identical(shown(60, TRUE), character())
  expect_identical(shown(0, FALSE), character())
})
