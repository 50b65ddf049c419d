test_that("squared-distance fits recover simulated centres and transitions", {
  set.seed(11)
  G_true <- rbind(c(0, 0), c(2, 1))
  sim <- thmm_simulate(1500, G_true, init = c(0.5, 0.5), trans = iface_trans2,
                       kappa = 2)
  fit <- thmm_fit(sim$O, nstates = 2, kappa = 2)
  ord <- iface_state_order(fit)
  expect_true(fit$converged)
  expect_equal(unname(fit$G[ord, ]), G_true, tolerance = 0.05)
  expect_equal(unname(fit$trans[ord, ord]), iface_trans2, tolerance = 0.25)
  expect_gt(mean(match(fit$states, ord) == sim$states), 0.97)
})

test_that("OU fits recover simulated level terms and rates", {
  set.seed(12)
  G_true <- cbind(c(-2, 4), c(1, 2))
  # kappa away from 1/2, where a rate update with the wrong variance
  # constant would be far off
  for (kappa in c(0.5, 2)) {
    sim <- thmm_simulate(1500, G_true, init = c(0.5, 0.5), trans = iface_trans2,
                         model = "ou", kappa = kappa, substeps = 50)
    fit <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = kappa)
    ord <- iface_state_order(fit)
    expect_true(fit$converged)
    expect_equal(unname(fit$G[ord, ]), G_true, tolerance = 0.15,
                 label = sprintf("OU parameters at kappa = %g", kappa))
    expect_gt(mean(match(fit$states, ord) == sim$states), 0.95)
  }
})

test_that("a converged OU fit is a fixed point of the weighted least-squares update", {
  set.seed(15)
  kappa <- 2
  sim <- thmm_simulate(400, cbind(c(-2, 4), c(1, 2)), c(0.5, 0.5), iface_trans2,
                       model = "ou", kappa = kappa, substeps = 20)
  fit <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = kappa, tol = 1e-14,
                  maxit = 5000)
  for (j in 1:2) {
    w <- fit$posterior[, j]
    m <- colSums(w * fit$O) / sum(w)
    # maximise sum_t w_t * score_t over (a, b): normal equations in closed form
    b <- (m[1] * m[2] + 1 / (4 * kappa) - m[4]) / (m[3] - m[2]^2)
    a <- m[1] + b * m[2]
    expect_equal(unname(fit$G[j, ]), unname(c(a, b)), tolerance = 1e-6)
  }
})

test_that("EM never lowers the log-likelihood, for both models and any kappa", {
  set.seed(13)
  G_ou <- cbind(c(-1, 2), c(0.5, 1.5))
  for (kappa in c(0.25, 0.5, 2)) {
    sim <- thmm_simulate(300, G_ou, c(0.5, 0.5), iface_trans2, model = "ou",
                         kappa = kappa, substeps = 20)
    fit <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = kappa, tol = 1e-12)
    expect_true(all(diff(fit$loglik) >= -1e-8 * abs(fit$loglik[-1])),
                label = sprintf("OU trace non-decreasing at kappa = %g", kappa))
    sq <- thmm_fit(sim$O[, 1:2], nstates = 3, kappa = kappa, tol = 1e-12)
    expect_true(all(diff(sq$loglik) >= -1e-8 * abs(sq$loglik[-1])),
                label = sprintf("sqdist trace non-decreasing at kappa = %g", kappa))
  }
})

test_that("the reported log-likelihood is that of the returned parameters", {
  set.seed(14)
  fit <- thmm_fit(scale(faithful), nstates = 2, kappa = 2)
  logE <- ref_emission(fit$O, fit$G, fit$kappa)
  # the Gaussian constant of the squared-distance score, per observed value
  expect_equal(as.numeric(logLik(fit)),
               ref_forward_backward(fit$init, fit$trans, logE)$loglik +
                 length(fit$O) / 2 * log(2 / pi), tolerance = 1e-10)
  sim <- thmm_simulate(200, cbind(c(0, 3), c(1, 1)), c(0.5, 0.5), iface_trans2,
                       model = "ou", kappa = 1, substeps = 20)
  ou <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = 1)
  expect_equal(as.numeric(logLik(ou)),
               ref_forward_backward(ou$init, ou$trans,
                                    ref_emission(ou$O, ou$G, ou$kappa, model = 1L))$loglik,
               tolerance = 1e-10)
})

test_that("set.seed makes fits reproducible; a given G needs no random numbers", {
  O <- scale(faithful)
  set.seed(5); a <- thmm_fit(O, nstates = 3, kappa = 2)
  set.seed(5); b <- thmm_fit(O, nstates = 3, kappa = 2)
  a$call <- b$call <- NULL
  expect_identical(a, b)

  G <- rbind(c(-1, -1), c(1, 1))
  set.seed(1); c1 <- thmm_fit(O, G = G, kappa = 2)
  set.seed(2); c2 <- thmm_fit(O, G = G, kappa = 2)
  expect_identical(c1$G, c2$G)
  expect_identical(c1$states, c2$states)
})

test_that("vector, matrix, data frame and integer input give the same fit", {
  w <- faithful$waiting                       # stored as double
  G <- c(50, 80)
  ref <- thmm_fit(w, G = G, kappa = 1 / 72)
  for (O in list(matrix(w), data.frame(waiting = w), as.integer(w),
                 data.frame(waiting = as.integer(w)))) {
    fit <- thmm_fit(O, G = G, kappa = 1 / 72)
    expect_equal(unname(fit$G), unname(ref$G))
    expect_identical(fit$states, ref$states)
  }
  expect_identical(colnames(thmm_fit(data.frame(waiting = w), G = G)$G), "waiting")
  expect_identical(colnames(ref$G), "V1")
  # unnamed columns are named alike however the sequences are given
  cut <- thmm_fit(w, lengths = c(100, 172), G = G, kappa = 1 / 72)
  expect_identical(coef(thmm_fit(list(w[1:100], w[101:272]), G = G, kappa = 1 / 72)),
                   coef(cut))
  expect_identical(colnames(thmm_fit(unname(cbind(w, w / 10)), G = cbind(G, G / 10))$G),
                   c("V1", "V2"))
  expect_identical(rownames(ref$G), c("state1", "state2"))
  expect_identical(dimnames(ref$trans), list(from = c("state1", "state2"),
                                             to = c("state1", "state2")))
  expect_identical(thmm_fit(c(TRUE, FALSE, TRUE, TRUE), G = c(0, 1))$O[, 1],
                   c(1, 0, 1, 1))
})

test_that("covariate means H are the posterior-weighted means of X", {
  set.seed(3)
  X <- cbind(eruptions = faithful$eruptions, noise = rnorm(nrow(faithful)))
  fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72, X = X, tol = 1e-14,
                  maxit = 2000)
  weighted <- crossprod(fit$posterior, X) / colSums(fit$posterior)
  expect_equal(unname(fit$H), unname(weighted), tolerance = 1e-6)
  expect_identical(colnames(fit$H), c("eruptions", "noise"))
  expect_gt(diff(fit$H[iface_state_order(fit), "eruptions"]), 1.5)  # long waits, long eruptions
  expect_null(thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)$H)
})

test_that("maxit = 0 evaluates the starting values without fitting", {
  G <- c(55, 80); trans <- matrix(c(0.8, 0.2, 0.3, 0.7), 2, byrow = TRUE)
  fit <- thmm_fit(faithful$waiting, G = G, init = c(0.4, 0.6), trans = trans,
                  kappa = 1 / 72, maxit = 0)
  expect_identical(fit$iter, 0L)
  expect_false(fit$converged)
  expect_length(fit$loglik, 1L)
  expect_equal(unname(fit$G[, 1]), G)
  expect_equal(unname(fit$trans), trans)
  expect_equal(unname(fit$init), c(0.4, 0.6))
})

test_that("default starts: uniform init, heavy diagonal, ordered k-means centres", {
  set.seed(4)
  fit <- thmm_fit(faithful$waiting, nstates = 3, kappa = 1 / 72, maxit = 0)
  expect_equal(fit$start$init, rep(1 / 3, 3))
  expect_equal(diag(fit$start$trans), rep(0.9, 3))
  expect_equal(rowSums(fit$start$trans), rep(1, 3))
  expect_false(is.unsorted(fit$start$G[, 1]))
  expect_equal(thmm_fit(1:10, nstates = 1, maxit = 0)$start$G[1, 1], 5.5)

  # OU start: one pooled rate, level terms ordered with the mean level
  sim <- thmm_simulate(300, cbind(c(-2, 4), c(1, 2)), c(0.5, 0.5), iface_trans2,
                       model = "ou", kappa = 0.5, substeps = 20)
  ou <- thmm_fit(sim$O, nstates = 3, model = "ou", kappa = 0.5, maxit = 0)
  expect_length(unique(ou$start$G[, 2]), 1L)
  expect_gt(ou$start$G[1, 2], 0)
  expect_false(is.unsorted(ou$start$G[, 1]))
})

test_that("argument errors name the argument before the native call", {
  O <- matrix(rnorm(20), 10, 2)
  ok <- function(...) thmm_fit(O, nstates = 2, ...)
  cases <- list(
    list(quote(thmm_fit(c(NA, NaN, NA), nstates = 1)), "'O' has no observed row"),
    list(quote(thmm_fit(c(1, Inf, 3), nstates = 1)), "'O' must not contain infinite values"),
    list(quote(thmm_fit(letters, nstates = 1)), "'O' must be a numeric matrix"),
    list(quote(thmm_fit(data.frame(a = 1:3, b = letters[1:3]), nstates = 1)),
         "'O' must be a numeric matrix"),
    list(quote(thmm_fit(numeric(0), nstates = 1)), "'O' must have at least one row"),
    list(quote(ok(X = c(1, -Inf, rep(0, 8)))), "'X' must not contain infinite values"),
    list(quote(ok(X = 1:3)), "'X' must have as many rows as 'O'"),
    list(quote(thmm_fit(O, nstates = 2, model = "ou", kappa = 1)), "'O' must have 4 columns"),
    list(quote(thmm_fit(O)), "'nstates' is needed"),
    list(quote(thmm_fit(O, nstates = 1.5)), "'nstates' must be a single whole number"),
    list(quote(thmm_fit(O, nstates = 3, G = matrix(0, 2, 2))), "does not match the rows of 'G'"),
    list(quote(thmm_fit(O, G = matrix(0, 2, 3))), "'G' must be a numeric matrix with 2 rows and 2 columns"),
    list(quote(thmm_fit(cbind(O, abs(O)), model = "ou", kappa = 1, G = matrix(0, 2, 3))),
         "'G' must be a numeric matrix with 2 rows and 2 columns \\(level and rate\\)"),
    list(quote(ok(init = c(0.5, 0.6))), "'init' must be non-negative and sum to 1"),
    list(quote(ok(init = c(1.5, -0.5))), "'init' must be non-negative and sum to 1"),
    list(quote(ok(init = 1)), "'init' must be a numeric vector of length 2"),
    list(quote(ok(trans = matrix(c(0.5, 0.6, 0.6, 0.4), 2))), "'trans' rows must be non-negative and sum to 1"),
    list(quote(ok(trans = matrix(c(1.2, 0, -0.2, 1), 2))), "'trans' rows must be non-negative and sum to 1"),
    list(quote(ok(trans = diag(3))), "'trans' must be a 2 x 2 numeric matrix"),
    list(quote(ok(kappa = 0)), "'kappa' must be a single finite positive number"),
    list(quote(ok(kappa = c(1, 2))), "'kappa' must be a single finite positive number"),
    list(quote(ok(kappa = Inf)), "'kappa' must be a single finite positive number"),
    list(quote(ok(kappa = NA_real_)), "'kappa' must be a single finite positive number"),
    list(quote(ok(maxit = 2.5)), "'maxit' must be a single whole number"),
    list(quote(ok(maxit = -1)), "'maxit' must be a single whole number"),
    list(quote(ok(minit = NA)), "'minit' must be a single whole number"),
    list(quote(ok(tol = -1e-3)), "'tol' must be a single non-negative number"),
    list(quote(ok(tol = NA_real_)), "'tol' must be a single non-negative number"),
    list(quote(ok(verbose = "yes")), "'verbose' must be TRUE or FALSE"),
    list(quote(thmm_fit(rep(1, 5), nstates = 2)), "'O' has 1 distinct rows, fewer than the 2 states"),
    list(quote(ok(model = "normal")),
         "unknown family \"normal\"; the families are \"sqdist\", \"ou\", \"gaussian\"")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("verbose prints one line per E-step", {
  out <- capture.output(fit <- thmm_fit(faithful$waiting, G = c(55, 80), kappa = 1 / 72,
                                        verbose = TRUE))
  expect_length(out, fit$iter + 1L)
  expect_match(out[1], "^iter +0 +loglik")
})
