one_state <- function(O, G, model = 0L, kappa = 1) {
  native_fit(O, G, 1, matrix(1), model = model, kappa = kappa)$loglik
}

test_that("hand-computed emission scores come out exactly", {
  # One state with trans = 1: the log-likelihood is the sum of the two scores.
  ou_rows <- function(...) matrix(c(...), ncol = 4, byrow = TRUE)
  cases <- list(
    list("sqdist, distance 0 and 5", matrix(c(1, 0, 2, 0), 2), matrix(c(1, 2), 1), 0L, 0.5, -2.5),
    list("OU, kappa 0.5: 0.5 and -0.5", ou_rows(1, 0, 0, 0, 0, 0, 0, 0), matrix(c(1, 0), 1), 1L, 0.5, 0),
    list("OU, kappa 1: -4 and 0", ou_rows(0.5, 1, 2, 0.25, 0, 0, 0, 0), matrix(c(1, 2), 1), 1L, 1, -4),
    list("OU, a = b = 0 scores 0", ou_rows(3, -1, 2, 7, 1, 2, 3, 4), matrix(c(0, 0), 1), 1L, 3, 0),
    list("OU, kappa 0 leaves b / 2", ou_rows(3, -1, 2, 7, 1, 2, 3, 4), matrix(c(5, 3), 1), 1L, 0, 3),
    list("sqdist, kappa 0 scores 0", matrix(c(1, 9, 2, 7), 2), matrix(c(5, 5), 1), 0L, 0, 0)
  )
  for (case in cases) {
    expect_identical(one_state(case[[2]], case[[3]], case[[4]], case[[5]]), case[[6]],
                     info = case[[1]])
  }
  expect_identical(one_state(matrix(0, 2, 0), matrix(0, 1, 0), 0L, 1), 0)
})

test_that("emission scores with negative kappa favour distant states", {
  O <- matrix(c(0, 0.1, 5, 5.1))
  fit <- native_fit(O, matrix(c(0, 5)), c(0.5, 0.5), matrix(0.5, 2, 2), kappa = -1)
  expect_identical(fit$states, c(2L, 2L, 1L, 1L))
})

test_that("the log-likelihood agrees with a scaled linear-space forward pass", {
  set.seed(11)
  n <- 400
  O <- cbind(c(rnorm(200), rnorm(200, 2)), rnorm(n))
  G <- rbind(c(-0.5, 0), c(1, 0.2), c(2.5, -0.3))
  init <- c(0.2, 0.3, 0.5)
  trans <- matrix(c(0.8, 0.1, 0.2, 0.1, 0.7, 0.3, 0.1, 0.2, 0.5), 3)
  for (kappa in c(0.1, 1, 3)) {
    fit <- native_fit(O, G, init, trans, kappa = kappa)
    ref <- ref_forward_backward(init, trans, ref_emission(O, G, kappa))
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
    expect_equal(fit$posterior, ref$posterior, tolerance = 1e-9)
  }

  sim <- sim_ou_stats(300, a = c(0, 2), b = c(0.5, 2), trans = matrix(c(0.95, 0.05, 0.05, 0.95), 2),
                      kappa = 1)
  Gou <- rbind(c(0.1, 0.4), c(1.5, 1.5))
  for (kappa in c(0.5, 1, 2)) {
    fit <- native_fit(sim$O, Gou, c(0.5, 0.5), matrix(c(0.9, 0.1, 0.2, 0.8), 2),
                      model = 1L, kappa = kappa)
    ref <- ref_forward_backward(c(0.5, 0.5), matrix(c(0.9, 0.1, 0.2, 0.8), 2),
                                ref_emission(sim$O, Gou, kappa, model = 1L))
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
  }
})

test_that("the posterior sums to one at every observation (forward-backward identity)", {
  set.seed(3)
  O <- matrix(rnorm(500, sd = 3))
  fit <- native_fit(O, matrix(c(-2, 0, 2, 4)), rep(0.25, 4),
                    matrix(c(rep(c(0.7, 0.1, 0.1, 0.1, 0.1), 3), 0.7), 4), kappa = 0.5)
  expect_lt(max(abs(rowSums(fit$posterior) - 1)), 1e-10)
})

test_that("extreme scores neither overflow nor underflow", {
  O <- matrix(c(0, 0, 0))
  huge <- native_fit(O, matrix(c(1e3, 1e3)), c(0.5, 0.5), matrix(0.5, 2, 2), kappa = 1e3)
  expect_true(is.finite(huge$loglik))
  expect_equal(huge$loglik, 3 * -1e9, tolerance = 1e-12)
  expect_equal(huge$posterior, matrix(0.5, 3, 2))
})

test_that("one state reduces to a sum of scores added left to right", {
  set.seed(5)
  O <- matrix(rnorm(50), 25)
  G <- matrix(c(0.3, -0.2), 1)
  fit <- native_fit(O, G, 1, matrix(1), kappa = 0.7, maxit = 0L)
  e <- -0.7 * ((O[, 1] - 0.3)^2 + (O[, 2] + 0.2)^2)
  expect_equal(fit$loglik, sum(e), tolerance = 1e-13)
  expect_identical(fit$viterbi.loglik, fit$loglik)
  expect_equal(fit$posterior, matrix(1, 25, 1), tolerance = 1e-12)
  expect_identical(fit$states, rep(1L, 25))
})

test_that("one EM step matches a plain-R re-estimation for both models", {
  set.seed(21)
  O <- matrix(c(rnorm(150, -1), rnorm(150, 2)), ncol = 1)
  X <- cbind(O[, 1]^2, runif(300))
  init <- c(0.6, 0.4); trans <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
  fit <- native_fit(O, matrix(c(-0.5, 1)), init, trans, kappa = 0.5, maxit = 1L,
                    X = X, H = matrix(0, 2, 2))
  ref <- ref_em_step(O, matrix(c(-0.5, 1)), init, trans, kappa = 0.5)
  post <- ref_forward_backward(init, trans, ref_emission(O, matrix(c(-0.5, 1)), 0.5))$posterior
  expect_equal(fit$G, ref$G, tolerance = 1e-10)
  expect_equal(fit$H, unname(crossprod(post, X) / colSums(post)), tolerance = 1e-10)
  expect_equal(fit$init, ref$init, tolerance = 1e-10)
  expect_equal(fit$trans, ref$trans, tolerance = 1e-10)

  sim <- sim_ou_stats(400, a = c(0, 1.5), b = c(0.5, 1.5), trans = matrix(c(0.97, 0.03, 0.03, 0.97), 2),
                      kappa = 2)
  Gou <- rbind(c(0.2, 0.3), c(1, 1))
  for (kappa in c(0.5, 2)) {
    fit <- native_fit(sim$O, Gou, init, trans, model = 1L, kappa = kappa, maxit = 1L)
    ref <- ref_em_step(sim$O, Gou, init, trans, kappa = kappa, model = 1L)
    expect_equal(fit$G, ref$G, tolerance = 1e-9, info = paste("kappa", kappa))
    expect_equal(fit$trans, ref$trans, tolerance = 1e-10)
  }
})

test_that("zero probabilities stay zero and give exact zeros", {
  set.seed(8)
  O <- matrix(rnorm(200))
  trans <- matrix(c(0.9, 0, 0.1, 1), 2)   # state 2 never leaves
  fit <- native_fit(O, matrix(c(-1, 1)), c(0, 1), trans, maxit = 5L)
  expect_identical(fit$init[1], 0)
  expect_identical(fit$trans[2, 1], 0)
  expect_identical(fit$posterior[1, 1], 0)
  expect_true(all(fit$posterior[, 1] == 0))
  # State 1 is never reached, so it keeps its centre and its transition row.
  expect_identical(fit$G[1, 1], -1)
  expect_identical(fit$trans[1, ], c(0.9, 0.1))
})

test_that("impossible starting values fail at iteration 0 without a progress line", {
  O <- matrix(c(0, 1, 2))
  msg <- "the log-likelihood is not finite at iteration 0; check the starting values (zero initial or transition probabilities can make the data impossible)"
  out <- capture.output(
    expect_error(native_fit(O, matrix(c(0, 1)), c(0, 0), matrix(0.5, 2, 2), verbose = 1L),
                 msg, fixed = TRUE))
  expect_identical(out, character(0))
  expect_error(native_fit(O, matrix(c(0, 1)), c(1, 0), matrix(c(0, 0, 1, 0), 2)),
               "not finite at iteration 0", fixed = TRUE)
  expect_error(native_fit(O, matrix(c(NaN, 1)), c(0.5, 0.5), matrix(0.5, 2, 2)),
               "not finite at iteration 0", fixed = TRUE)
  expect_error(native_fit(O, matrix(c(0, 1)), c(0.5, 0.5), matrix(0.5, 2, 2), kappa = NaN),
               "not finite at iteration 0", fixed = TRUE)
  expect_error(native_fit(matrix(c(0, Inf, 2)), matrix(c(0, 1)), c(0.5, 0.5), matrix(0.5, 2, 2)),
               "not finite at iteration 0", fixed = TRUE)
})

test_that("unnormalised init is taken as it is", {
  O <- matrix(c(0, 1))
  a <- native_fit(O, matrix(0), 2, matrix(1))
  b <- native_fit(O, matrix(0), 1, matrix(1))
  expect_identical(a$loglik, b$loglik + log(2))
})
