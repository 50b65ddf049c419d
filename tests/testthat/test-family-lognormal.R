# The lognormal family, tested as the poisson family is (see its test file):
# the log-likelihood against dlnorm() through a plain-R forward recursion,
# a fixed point, recovery, a fit with another family as the product of its
# parts, its data checks and HiddenMarkov at the same parameters.

lnorm_forward <- function(logE, lengths, init, trans) {
  ends <- cumsum(lengths)
  total <- 0
  for (s in seq_along(lengths)) {
    prior <- init
    for (t in (ends[s] - lengths[s] + 1):ends[s]) {
      shift <- max(logE[t, ])
      a <- prior * exp(logE[t, ] - shift)
      total <- total + log(sum(a)) + shift
      prior <- as.vector((a / sum(a)) %*% trans)
    }
  }
  total
}

lnorm_logE <- function(y, meanlog, varlog) {
  vapply(seq_len(nrow(meanlog)), function(j) {
    l <- vapply(seq_len(ncol(y)), function(k)
      dlnorm(y[, k], meanlog[j, k], sqrt(varlog[j, k]), log = TRUE), numeric(nrow(y)))
    rowSums(matrix(l, nrow(y)), na.rm = TRUE)
  }, numeric(nrow(y)))
}

two_state <- matrix(c(0.95, 0.05, 0.04, 0.96), 2, byrow = TRUE)

simulate_lnorm <- function(n, meanlog, sdlog, seed) {
  set.seed(seed)
  s <- integer(n)
  s[1] <- 1L
  for (t in seq_len(n - 1)) s[t + 1] <- sample.int(2, 1, prob = two_state[s[t], ])
  list(y = rlnorm(n, meanlog[s], sdlog[s]), states = s)
}

test_that("the log-likelihood at given parameters is the forward recursion with dlnorm", {
  set.seed(1)
  y <- cbind(rlnorm(150, 0, 1), rlnorm(150, 2, 0.5))
  y[sample(length(y), 20)] <- NA
  meanlog <- cbind(c(-0.5, 0.5), c(1.5, 2.5))
  varlog <- cbind(c(0.8, 1.5), c(0.2, 0.4))
  G <- cbind(meanlog, varlog)
  init <- c(0.4, 0.6)
  want <- lnorm_forward(lnorm_logE(y, meanlog, varlog), c(100, 50), init, two_state)
  got <- .Call(Velmora:::C_thmm_fit_sequences, y, NULL, c(100L, 50L), G, NULL, init, two_state,
               list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L, arithmetic = 1L,
                    variance_floor = c(1e-3, 1e-3),
                    groups = list(list(family = "lognormal", columns = 1:2))))
  expect_equal(got$loglik, want, tolerance = 1e-12)
})

test_that("lognormal fits recover the truth, are a fixed point and simulate", {
  sim <- simulate_lnorm(2000, c(0, 2), c(0.5, 0.3), 2)
  fit <- thmm_fit(sim$y, nstates = 2, model = "lognormal", tol = 1e-12)
  expect_equal(unname(fit$params$meanlog[, 1]), c(0, 2), tolerance = 0.05)
  expect_equal(unname(sqrt(fit$params$varlog[, 1])), c(0.5, 0.3), tolerance = 0.08)
  expect_gt(mean(viterbi_path(fit) == sim$states), 0.95)
  ly <- log(fit$O[, 1])
  w <- colSums(fit$posterior)
  expect_equal(unname(fit$params$meanlog[, 1]), unname(colSums(fit$posterior * ly) / w),
               tolerance = 1e-6)
  expect_true(all(diff(fit$loglik) > -1e-9 * abs(fit$loglik[-1])))
  expect_equal(unname(fit$G[, 1]),
               unname(exp(fit$params$meanlog[, 1] + fit$params$varlog[, 1] / 2)))
  r <- residuals(fit)
  expect_lt(abs(mean(r)), 0.1)
  expect_true(all(simulate(fit, seed = 3)[[1]]$O > 0))
  expect_true(all(is.finite(confint(fit)[1:4, ])))
})

test_that("a fit of lognormal and poisson columns is the product of its parts", {
  sim <- simulate_lnorm(300, c(0, 1), c(0.6, 0.6), 4)
  O <- cbind(size = sim$y, count = rpois(300, c(1, 6)[sim$states]))
  one <- thmm_fit(O, nstates = 1, model = list(size = "lognormal", count = "poisson"))
  a <- thmm_fit(O[, "size"], nstates = 1, model = "lognormal")
  b <- thmm_fit(O[, "count"], nstates = 1, model = "poisson")
  expect_equal(as.numeric(logLik(one)), as.numeric(logLik(a)) + as.numeric(logLik(b)),
               tolerance = 1e-12)
  two <- thmm_fit(O, nstates = 2, model = list(size = "lognormal", count = "poisson"))
  p <- two$params
  logE <- lnorm_logE(O[, "size", drop = FALSE], p$meanlog, p$varlog) +
    vapply(1:2, function(j) dpois(O[, "count"], p$rate[j, 1], log = TRUE), numeric(300))
  expect_equal(as.numeric(logLik(two)), lnorm_forward(logE, 300, two$init, two$trans),
               tolerance = 1e-10)
})

test_that("zero or negative values are refused, naming the column", {
  O <- cbind(size = c(1, 2, 0, 3), other = c(1, 2, 3, 4))
  expect_error(thmm_fit(O, nstates = 1, model = "lognormal"),
               "column 'size' must be positive for the lognormal family")
  expect_error(thmm_fit(O, nstates = 1, model = c(other = "lognormal", size = "lognormal")),
               "column 'size' must be positive")
})

test_that("HiddenMarkov gives the same log-normal log-likelihood at the same parameters", {
  skip_if_not_installed("HiddenMarkov")
  sim <- simulate_lnorm(400, c(0, 1.5), c(0.5, 0.4), 5)
  fit <- thmm_fit(sim$y, nstates = 2, model = "lognormal")
  peer <- HiddenMarkov::dthmm(sim$y, unname(fit$trans), unname(fit$init), "lnorm",
                              list(meanlog = unname(fit$params$meanlog[, 1]),
                                   sdlog = unname(sqrt(fit$params$varlog[, 1]))))
  expect_equal(as.numeric(logLik(fit)), stats::logLik(peer), tolerance = 1e-10)
})
