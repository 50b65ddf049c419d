# The t family: its log-likelihood against a plain-R forward recursion with
# dt(), its ECM trace non-decreasing, the fitted parameters as a fixed point
# an optimiser cannot improve, recovery of simulated truth, a fit beside a
# poisson column as the product of its parts, and its scale floor.

forward_loglik <- function(logE, lengths, init, trans) {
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

# params: S x 3K, the locations, scales and degrees of freedom
t_logE <- function(y, params) {
  K <- ncol(y)
  vapply(seq_len(nrow(params)), function(j) {
    l <- vapply(seq_len(K), function(k) {
      scale <- params[j, K + k]
      dt((y[, k] - params[j, k]) / scale, params[j, 2 * K + k], log = TRUE) - log(scale)
    }, numeric(nrow(y)))
    rowSums(matrix(l, nrow(y)), na.rm = TRUE)
  }, numeric(nrow(y)))
}

simulate_t <- function(lengths, params, trans, seed) {
  set.seed(seed)
  states <- unlist(lapply(lengths, function(n) {
    s <- integer(n)
    s[1] <- sample.int(nrow(trans), 1)
    for (t in seq_len(n - 1)) s[t + 1] <- sample.int(nrow(trans), 1, prob = trans[s[t], ])
    s
  }))
  K <- ncol(params) / 3
  y <- vapply(seq_len(K), function(k)
    params[states, k] + params[states, K + k] * rt(length(states), params[states, 2 * K + k]),
    numeric(length(states)))
  list(y = matrix(y, length(states)), states = states)
}

sticky2 <- matrix(c(0.95, 0.05, 0.1, 0.9), 2, byrow = TRUE)
truth <- cbind(location = c(-2, 3), scale = c(1, 0.5), df = c(3, 8))

test_that("the log-likelihood at given parameters is the forward recursion with dt", {
  lengths <- c(60, 1, 50)
  sim <- simulate_t(lengths, cbind(truth[, 1], c(0, 1), truth[, 2], c(2, 1), truth[, 3],
                                   c(4, 30)), sticky2, 1)
  y <- sim$y
  y[sample(length(y), 12)] <- NA
  y[5, ] <- NA
  y[20, 1] <- 1e4
  params <- cbind(c(-1, 2), c(0.5, 1), c(1.5, 0.7), c(2, 1), c(2.5, 12), c(Inf, 60))
  init <- c(0.3, 0.7)
  logE <- t_logE(y, params)
  # the normal limit
  logE[, 1] <- logE[, 1] - ifelse(is.na(y[, 2]), 0, dt((y[, 2] - 0.5) / 2, Inf, log = TRUE) -
                                     log(2)) +
    ifelse(is.na(y[, 2]), 0, dnorm(y[, 2], 0.5, 2, log = TRUE))
  want <- forward_loglik(logE, lengths, init, sticky2)
  for (arithmetic in 0:1) {
    got <- .Call(Velmora:::C_thmm_fit_sequences, y, NULL, as.integer(lengths), params, NULL,
                 init, sticky2,
                 list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
                      arithmetic = arithmetic, variance_floor = c(1e-8, 1e-8),
                      groups = list(list(family = "t", columns = 1:2))))
    expect_equal(got$loglik, want, tolerance = 1e-12)
  }
})

test_that("the ECM trace does not fall and the fit is a fixed point an optimiser cannot improve", {
  sim <- simulate_t(c(300, 200), truth, sticky2, 2)
  fit <- thmm_fit(sim$y[, 1], nstates = 2, model = "t", lengths = c(300, 200), tol = 1e-12,
                  maxit = 2000)
  expect_true(fit$converged)
  expect_true(all(diff(fit$loglik) >= -1e-10 * abs(fit$loglik[-1])))
  p <- fit$params
  expect_identical(names(p), c("location", "scale", "df"))
  at <- function(theta) {
    params <- cbind(theta[1:2], exp(theta[3:4]), exp(theta[5:6]))
    forward_loglik(t_logE(fit$O, params), fit$lengths, fit$init, fit$trans)
  }
  start <- c(p$location[, 1], log(p$scale[, 1]), log(p$df[, 1]))
  expect_equal(as.numeric(logLik(fit)), at(start), tolerance = 1e-10)
  best <- optim(start, at, control = list(fnscale = -1, reltol = 1e-14, maxit = 5000))
  expect_lte(best$value - as.numeric(logLik(fit)), 1e-6)
  # the weighted location equation holds at the fixed point
  u <- vapply(1:2, function(j) {
    z <- (fit$O[, 1] - p$location[j, 1]) / p$scale[j, 1]
    (p$df[j, 1] + 1) / (p$df[j, 1] + z^2)
  }, numeric(500))
  w <- fit$posterior * u
  expect_equal(unname(p$location[, 1]), unname(colSums(w * fit$O[, 1]) / colSums(w)),
               tolerance = 1e-6)
})

test_that("simulated parameters are recovered, with residuals, simulation and standard errors", {
  sim <- simulate_t(rep(1500, 2), truth, sticky2, 3)
  set.seed(3)
  fit <- thmm_fit(sim$y, nstates = 2, model = "t", lengths = rep(1500, 2))
  p <- fit$params
  expect_equal(unname(p$location[, 1]), truth[, 1], tolerance = 0.05)
  expect_equal(unname(p$scale[, 1]), truth[, 2], tolerance = 0.1)
  expect_equal(unname(p$df[, 1]), truth[, 3], tolerance = 0.35)
  expect_gt(mean(viterbi_path(fit) == sim$states), 0.95)
  expect_identical(attr(logLik(fit), "df"), as.integer(1 + 2 + 2 * 3))
  r <- residuals(fit)
  expect_lt(abs(mean(r)), 0.1)
  expect_lt(abs(sd(r) - 1), 0.1)
  again <- simulate(fit, seed = 1)[[1]]
  expect_identical(dim(again$O), dim(fit$O))
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(is.finite(se[grepl("^(location|scale|df)", names(se))])))
})

test_that("a fit of t and poisson columns is the product of its parts", {
  sim <- simulate_t(400, truth, sticky2, 4)
  O <- cbind(r = sim$y[, 1], n = rpois(400, c(2, 9)[sim$states]))
  O[sample(400, 15), "r"] <- NA
  kept <- O
  mixed <- thmm_fit(O, nstates = 2, model = list(r = "t", n = "poisson"))
  expect_identical(O, kept)
  p <- mixed$params
  logE <- t_logE(O[, "r", drop = FALSE], cbind(p$location, p$scale, p$df)) +
    vapply(1:2, function(j) dpois(O[, "n"], p$rate[j, ], log = TRUE), numeric(400))
  expect_equal(as.numeric(logLik(mixed)), forward_loglik(logE, 400, mixed$init, mixed$trans),
               tolerance = 1e-10)
  # one state: nothing mixes, so the fit is the two columns' own fits (on
  # one t sample, whose degrees of freedom are well determined)
  O[, "r"] <- 1 + 2 * rt(400, 4)
  one <- thmm_fit(O, nstates = 1, model = c(n = "poisson", r = "t"), tol = 1e-12,
                  maxit = 5000)
  alone <- thmm_fit(O[, "r"], nstates = 1, model = "t", tol = 1e-12, maxit = 5000)
  # the likelihood is flat along the degrees of freedom, so they agree less closely
  expect_equal(unname(one$params$df), unname(alone$params$df), tolerance = 1e-4)
  expect_equal(as.numeric(logLik(one)),
               as.numeric(logLik(alone)) + sum(dpois(O[, "n"], mean(O[, "n"]), log = TRUE)),
               tolerance = 1e-8)
})

test_that("restarts fit the t family, and its scale keeps the floor", {
  sim <- simulate_t(c(200, 200), truth, sticky2, 5)
  set.seed(5)
  fit <- thmm_fit(sim$y[, 1], nstates = 2, model = "t", lengths = c(200, 200), nstart = 3)
  set.seed(5)
  single <- thmm_fit(sim$y[, 1], nstates = 2, model = "t", lengths = c(200, 200))
  expect_gte(as.numeric(logLik(fit)), as.numeric(logLik(single)) - 1e-8)
  # a state sitting on a run of one repeated value stops at the floor
  y <- c(rep(5, 40), rt(200, 4))
  floored <- thmm_fit(y, nstates = 2, model = "t", variance_floor = 0.01, maxit = 5000,
                      tol = 1e-6)
  expect_true(all(floored$params$scale^2 >= 0.01 * (1 - 1e-12)))
  expect_true(all(diff(floored$loglik) >= -1e-8 * abs(floored$loglik[-1])))
})
