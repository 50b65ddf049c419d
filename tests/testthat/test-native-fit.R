two_clusters <- function(n = 300, seed = 1) {
  set.seed(seed)
  matrix(c(rnorm(n / 2, 0, 0.7), rnorm(n / 2, 3, 0.7)), ncol = 1)
}
sticky <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)

test_that("the EM log-likelihood never decreases on well-conditioned data", {
  set.seed(2)
  O <- cbind(c(rnorm(400), rnorm(400, 3), rnorm(400, -2)), rnorm(1200))
  G <- rbind(c(-1, 0.5), c(1, 0), c(2, -0.5))
  fit <- native_fit(O, G, rep(1 / 3, 3), matrix(1 / 3, 3, 3), kappa = 1, maxit = 40L)
  expect_length(fit$loglik, 41)
  expect_true(all(diff(fit$loglik) >= -1e-9 * abs(fit$loglik[-1])))
})

test_that("the OU fit's log-likelihood never decreases, whatever kappa", {
  set.seed(7)
  for (kappa in c(0.25, 0.5, 2, 4)) {
    one <- sim_ou_stats(200, a = 1, b = 1.5, trans = matrix(1), kappa = kappa)
    fit1 <- native_fit(one$O, matrix(c(1, 1.5), 1), 1, matrix(1), model = 1L,
                       kappa = kappa, maxit = 10L)
    expect_true(all(diff(fit1$loglik) >= -1e-9 * abs(fit1$loglik[-1])),
                info = paste("one state, kappa", kappa))
    two <- sim_ou_stats(300, a = c(0, 3), b = c(0.5, 2), trans = sticky, kappa = kappa)
    fit2 <- native_fit(two$O, rbind(c(0.5, 1), c(2, 1)), c(0.5, 0.5), sticky,
                       model = 1L, kappa = kappa, maxit = 25L)
    expect_true(all(diff(fit2$loglik) >= -1e-9 * abs(fit2$loglik[-1])),
                info = paste("two states, kappa", kappa))
  }
})

test_that("known parameters are recovered under both models", {
  set.seed(10)
  n <- 3000
  truth <- rbind(c(-2, 1), c(2, -1))
  state <- rep(c(1L, 2L), each = 100, length.out = n)
  O <- truth[state, ] + matrix(rnorm(2 * n, sd = sqrt(1 / (2 * 0.5))), n)
  fit <- native_fit(O, rbind(c(-1, 0), c(1, 0)), c(0.5, 0.5), sticky, kappa = 0.5,
                    maxit = 200L, tol = 1e-10)
  expect_true(fit$converged)
  expect_equal(fit$G, truth, tolerance = 0.05)
  expect_equal(fit$trans, matrix(c(0.99, 0.01, 0.01, 0.99), 2), tolerance = 0.02)
  expect_gt(mean(fit$states == state), 0.98)

  ou <- sim_ou_stats(2500, a = c(0, 4), b = c(0.5, 2), trans = matrix(c(0.98, 0.02, 0.02, 0.98), 2),
                     kappa = 1)
  fit <- native_fit(ou$O, rbind(c(0.5, 1), c(2, 1)), c(0.5, 0.5), sticky, model = 1L,
                    kappa = 1, maxit = 300L, tol = 1e-10)
  expect_equal(fit$G, rbind(c(0, 0.5), c(4, 2)), tolerance = 0.25)
  expect_gt(mean(fit$states == ou$state), 0.95)
})

test_that("every result element belongs to the returned parameters", {
  O <- two_clusters()
  fit <- native_fit(O, matrix(c(-1, 4)), c(0.5, 0.5), sticky, maxit = 7L)
  again <- native_fit(O, fit$G, fit$init, fit$trans, maxit = 0L)
  expect_identical(again$loglik, fit$loglik[fit$iter + 1])
  expect_identical(again$posterior, fit$posterior)
  expect_identical(again$states, fit$states)
  expect_identical(again$viterbi.loglik, fit$viterbi.loglik)
})

test_that("the iteration limit and the tolerance stop the fit as documented", {
  O <- two_clusters()
  fit <- function(...) native_fit(O, matrix(c(-1, 4)), c(0.5, 0.5), sticky, ...)
  full <- fit(maxit = 30L, tol = 0)$loglik
  # The stop a given tolerance must produce, read off the full trace.
  first_stop <- function(tol, minit = 0L, maxit = 30L) {
    for (i in seq_len(maxit)) {
      if (i >= minit && abs(full[i + 1] - full[i]) <= tol * max(abs(full[i + 1]), 1))
        return(i)
    }
    maxit
  }
  cases <- list(
    list(maxit = 0L, minit = 0L, tol = 1, iter = 0L, conv = FALSE),
    list(maxit = 5L, minit = 5L, tol = Inf, iter = 5L, conv = FALSE),
    list(maxit = 5L, minit = 9L, tol = Inf, iter = 5L, conv = FALSE),
    list(maxit = 9L, minit = -3L, tol = Inf, iter = 1L, conv = TRUE),
    list(maxit = 9L, minit = NA_integer_, tol = Inf, iter = 1L, conv = TRUE),
    list(maxit = 9L, minit = 4L, tol = Inf, iter = 4L, conv = TRUE),
    list(maxit = 30L, minit = 0L, tol = 1e-4, iter = first_stop(1e-4), conv = TRUE),
    list(maxit = 30L, minit = 6L, tol = 1e-4, iter = first_stop(1e-4, 6L), conv = TRUE),
    list(maxit = 12L, minit = 0L, tol = 0, iter = 12L, conv = FALSE),
    list(maxit = 12L, minit = 0L, tol = -1, iter = 12L, conv = FALSE),
    list(maxit = 12L, minit = 0L, tol = NaN, iter = 12L, conv = FALSE),
    list(maxit = 12L, minit = 0L, tol = NA_real_, iter = 12L, conv = FALSE)
  )
  for (case in cases) {
    r <- fit(maxit = case$maxit, minit = case$minit, tol = case$tol)
    info <- paste(names(case), unlist(case), collapse = " ")
    expect_identical(r$iter, case$iter, info = info)
    expect_identical(r$converged, case$conv, info = info)
    expect_length(r$loglik, case$iter + 1)
    expect_identical(r$loglik, full[seq_len(case$iter + 1)], info = info)
  }
  # A change within tolerance exactly at maxit still reports no convergence.
  at <- first_stop(1e-4)
  limited <- fit(maxit = at, tol = 1e-4)
  expect_identical(limited$iter, at)
  expect_false(limited$converged)
})

test_that("small log-likelihoods are judged by an absolute bound", {
  # kappa tiny: |L| < 1 throughout, so the bound is tol itself, not tol * |L|.
  set.seed(4)
  O <- matrix(c(rnorm(20, -1), rnorm(20, 1)))
  fit <- function(...) native_fit(O, matrix(c(-0.5, 0.5)), c(0.5, 0.5), sticky,
                                  kappa = 1e-3, ...)
  full <- fit(maxit = 20L)$loglik
  expect_true(all(abs(full) < 1))
  change <- abs(diff(full))
  i <- which(change < 1e-6)[1]
  # Between the absolute and the relative reading of the bound at that step.
  tol <- change[i] / abs(full[i + 1]) * 0.99
  expect_gt(tol, change[i])
  stop_at <- which(change <= tol)[1]
  expect_identical(fit(maxit = 20L, tol = tol)$iter, as.integer(stop_at))
  expect_true(any(change[seq_len(stop_at)] > tol * abs(full[seq_len(stop_at) + 1]) &
                    change[seq_len(stop_at)] <= tol))
})

test_that("progress lines are printed in their exact format", {
  O <- two_clusters()
  quiet <- native_fit(O, matrix(c(-1, 4)), c(0.5, 0.5), sticky, maxit = 4L)
  out <- capture.output(loud <- native_fit(O, matrix(c(-1, 4)), c(0.5, 0.5), sticky,
                                           maxit = 4L, verbose = 1L))
  ll <- quiet$loglik
  expect_identical(out, c(sprintf("iter %5d  loglik %.6g", 0L, ll[1]),
                          sprintf("iter %5d  loglik %.6g  change %.3g", 1:4, ll[-1], diff(ll))))
  expect_identical(loud, quiet)
  out0 <- capture.output(invisible(native_fit(O, matrix(c(-1, 4)), c(0.5, 0.5), sticky,
                                             verbose = NA_integer_)))
  expect_identical(out0, sprintf("iter %5d  loglik %.6g", 0L, ll[1]))
})

test_that("maxit = 0 returns the starting values with their posterior and path", {
  O <- two_clusters(40)
  G <- matrix(c(-1, 4)); X <- matrix(O[, 1] * 2)
  fit <- native_fit(O, G, c(0.5, 0.5), sticky, maxit = 0L, X = X, H = matrix(c(1, 2)))
  expect_identical(fit$G, G)
  expect_identical(fit$H, matrix(c(1, 2)))
  expect_identical(fit$init, c(0.5, 0.5))
  expect_identical(fit$trans, sticky)
  expect_identical(fit$iter, 0L)
  expect_false(fit$converged)
  ref <- ref_forward_backward(c(0.5, 0.5), sticky, ref_emission(O, G, 1))
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-12)
  expect_equal(fit$posterior, ref$posterior, tolerance = 1e-10)
})

test_that("the caller's parameters are never written and H follows the model", {
  O <- two_clusters()
  G <- matrix(c(-1, 4)); H <- matrix(c(7, 8)); init <- c(0.5, 0.5); trans <- sticky + 0
  keep <- list(G + 0, H + 0, init + 0, trans + 0)
  X <- matrix(O[, 1] + 1)
  fit <- native_fit(O, G, init, trans, maxit = 10L, X = X, H = H)
  expect_identical(list(G, H, init, trans), keep)
  expect_equal(fit$H, fit$G + 1, tolerance = 1e-12)

  no_X <- native_fit(O, G, init, trans, maxit = 10L)
  expect_identical(no_X$H, no_X$G)

  ou <- sim_ou_stats(100, a = 1, b = 1, trans = matrix(1), kappa = 1)
  fit_ou <- native_fit(ou$O, matrix(c(1, 1), 1), 1, matrix(1), model = 1L, maxit = 5L,
                       X = matrix(runif(100)), H = matrix(42))
  expect_identical(fit_ou$H, matrix(42))
  expect_false(identical(fit_ou$G, matrix(c(1, 1), 1)))
})

test_that("Viterbi picks the best path, breaks ties low and never beats the likelihood", {
  set.seed(12)
  O <- matrix(c(rnorm(60), rnorm(60, 1.5), rnorm(60)))
  G <- matrix(c(-0.3, 0.4, 1.6)); init <- c(0.5, 0.3, 0.2)
  trans <- matrix(c(0.8, 0.15, 0.1, 0.1, 0.7, 0.2, 0.1, 0.15, 0.7), 3)
  fit <- native_fit(O, G, init, trans, kappa = 0.5)
  logE <- ref_emission(O, G, 0.5)
  ref <- ref_viterbi(init, trans, logE)
  expect_identical(fit$states, ref$path)
  expect_equal(fit$viterbi.loglik, ref$score, tolerance = 1e-12)
  expect_equal(fit$viterbi.loglik, path_log_prob(fit$states, init, trans, logE),
               tolerance = 1e-12)
  expect_lte(fit$viterbi.loglik, fit$loglik)

  ties <- native_fit(matrix(c(0, 1, 2, 3)), matrix(c(1, 1)), c(0.5, 0.5), matrix(0.5, 2, 2))
  expect_identical(ties$states, rep(1L, 4))
  # Equal final scores: the lower state ends the path; n = 2 backtracks once.
  n2 <- native_fit(matrix(c(5, 0)), matrix(c(0, 0)), c(0.5, 0.5), matrix(c(1, 0, 0, 1), 2))
  expect_identical(n2$states, c(1L, 1L))
  # A single state: init plus every score plus n - 1 log transitions.
  one <- native_fit(matrix(c(0, 1, 3)), matrix(1), 0.5, matrix(0.25))
  expect_equal(one$viterbi.loglik, log(0.5) - (1 + 0 + 4) + 2 * log(0.25), tolerance = 1e-14)
})

test_that("a time limit stops a long fit at the interrupt check and leaves R usable", {
  set.seed(1)
  O <- matrix(rnorm(2e5))
  G <- matrix(c(-1, 0, 1, 2)); trans <- matrix(0.25, 4, 4)
  started <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  expect_error(native_fit(O, G, rep(0.25, 4), trans, maxit = 10000L, tol = 0),
               "time limit")
  setTimeLimit()
  expect_lt(proc.time()[["elapsed"]] - started, 30)
  small <- native_fit(matrix(c(0, 1, 2)), matrix(c(0, 2)), c(0.5, 0.5), sticky, maxit = 3L)
  expect_identical(small$iter, 3L)
})

test_that("degenerate counts and controls end cleanly", {
  O <- matrix(c(0, 1))
  # n = 2, one state: the centre settles after one step, and tol = 0 then
  # sees two equal log-likelihoods.
  settled <- native_fit(O, matrix(0), 1, matrix(1), maxit = 3L)
  expect_identical(settled$iter, 2L)
  expect_true(settled$converged)
  expect_identical(settled$G, matrix(0.5))
  for (kappa in c(0, -1, Inf)) {
    r <- tryCatch(native_fit(two_clusters(20), matrix(c(0, 3)), c(0.5, 0.5), sticky,
                             kappa = kappa, maxit = 5L),
                  error = function(e) conditionMessage(e))
    if (is.character(r)) expect_match(r, "not finite") else expect_length(r, 10)
  }
  ou <- matrix(c(1, 0, 0, 0, 0, 0, 0, 0), 2, byrow = TRUE)
  for (kappa in c(0, -1, Inf, NaN)) {
    r <- tryCatch(native_fit(ou, matrix(c(1, 0), 1), 1, matrix(1), model = 1L,
                             kappa = kappa, maxit = 5L),
                  error = function(e) conditionMessage(e))
    if (is.character(r)) expect_match(r, "not finite") else expect_length(r, 10)
  }
  # Zero rows in trans: such a row is kept, the rest of the fit goes on.
  zero_row <- native_fit(two_clusters(20), matrix(c(0, 3)), c(0.5, 0.5),
                         matrix(c(0.5, 0, 0.5, 0), 2), maxit = 3L)
  expect_identical(zero_row$trans[2, ], c(0, 0))
})
