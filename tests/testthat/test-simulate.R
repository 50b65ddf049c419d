test_that("simulations are reproducible under set.seed", {
  G <- cbind(c(0, 3), c(1, 2))
  set.seed(41); a <- thmm_simulate(50, G, c(0.5, 0.5), iface_trans2, model = "ou",
                                   substeps = 10)
  set.seed(41); b <- thmm_simulate(50, G, c(0.5, 0.5), iface_trans2, model = "ou",
                                   substeps = 10)
  expect_identical(a, b)
})

test_that("the state path follows init and trans", {
  set.seed(42)
  sim <- thmm_simulate(20000, c(0, 1), init = c(0, 1), trans = iface_trans2)
  expect_identical(sim$states[1], 2L)
  counts <- table(factor(head(sim$states, -1), 1:2), factor(sim$states[-1], 1:2))
  expect_equal(matrix(prop.table(counts, 1), 2), iface_trans2, tolerance = 0.03)
  expect_identical(thmm_simulate(5, 1, 1, matrix(1))$states, rep(1L, 5))
})

test_that("squared-distance rows have variance 1 / (2 kappa) around their centre", {
  set.seed(43)
  G <- rbind(c(-3, 0, 1), c(3, 2, -1))
  sim <- thmm_simulate(8000, G, c(0.5, 0.5), iface_trans2, kappa = 2)
  residual <- sim$O - G[sim$states, ]
  expect_equal(unname(apply(residual, 2, var)), rep(1 / 4, 3), tolerance = 0.05)
  expect_equal(unname(colMeans(residual)), rep(0, 3), tolerance = 0.03)
})

test_that("OU paths have the drift's mean, stationary variance and diffusion", {
  set.seed(44)
  kappa <- 2; a <- 3; b <- 1.5     # mean 2, stationary variance (1/(2 kappa)) / (2 b)
  sim <- thmm_simulate(3000, cbind(a, b), 1, matrix(1), model = "ou", kappa = kappa,
                       substeps = 20)
  expect_length(sim$path, 3000 * 20 + 1)
  expect_identical(sim$O, ou_stats(sim$path, 20))
  expect_equal(mean(sim$path), a / b, tolerance = 0.02)
  expect_equal(var(sim$path), (1 / (2 * kappa)) / (2 * b), tolerance = 0.1)
  # quadratic variation per unit time estimates the diffusion variance
  expect_equal(sum(diff(sim$path)^2) / 3000, 1 / (2 * kappa), tolerance = 0.05)
  expect_identical(thmm_simulate(3, cbind(1, 0), 1, matrix(1), model = "ou",
                                 substeps = 4, x0 = 7)$path[1], 7)
})

test_that("thmm_simulate checks its arguments", {
  G <- matrix(c(0, 1), ncol = 1)
  expect_error(thmm_simulate(0, G, c(0.5, 0.5), iface_trans2), "'n' must be a single whole number")
  expect_error(thmm_simulate(5, G, c(0.5, 0.4), iface_trans2), "'init' must be non-negative")
  expect_error(thmm_simulate(5, G, c(0.5, 0.5), diag(0.5, 2)), "'trans' rows must be")
  expect_error(thmm_simulate(5, G, c(0.5, 0.5), iface_trans2, kappa = -1), "'kappa' must be")
  expect_error(thmm_simulate(5, G, c(0.5, 0.5), iface_trans2, model = "ou"),
               "'G' must be a numeric matrix with 2 rows and 2 columns")
  expect_error(thmm_simulate(5, cbind(0:1, 1), c(0.5, 0.5), iface_trans2, model = "ou",
                             substeps = 0), "'substeps' must be")
})
