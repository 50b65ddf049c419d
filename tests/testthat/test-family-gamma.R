# The gamma family (mean and sd per state and column, optional zero mass),
# tested as the poisson family is (see its test file): the log-likelihood
# against dgamma() through a plain-R forward recursion, a fixed point an
# optimiser cannot improve, recovery, a fit with another family as the
# product of its parts, its data checks and HiddenMarkov at the same
# parameters.

gamma_forward <- function(logE, lengths, init, trans) {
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

# dgamma by shape and rate from mean and sd; a zero has log(zero mass), a
# positive value log(1 - zero mass) on top of its density.
gamma_logE <- function(y, mean, sd, zero = NULL) {
  vapply(seq_len(nrow(mean)), function(j) {
    l <- vapply(seq_len(ncol(y)), function(k) {
      d <- dgamma(y[, k], shape = (mean[j, k] / sd[j, k])^2, rate = mean[j, k] / sd[j, k]^2,
                  log = TRUE)
      if (is.null(zero)) return(d)
      ifelse(y[, k] == 0, log(zero[j, k]), log1p(-zero[j, k]) + d)
    }, numeric(nrow(y)))
    rowSums(matrix(l, nrow(y)), na.rm = TRUE)
  }, numeric(nrow(y)))
}

three_state <- matrix(c(0.9, 0.05, 0.05, 0.1, 0.85, 0.05, 0.05, 0.1, 0.85), 3, byrow = TRUE)

simulate_steps <- function(lengths, mean, sd, trans, seed, zero = NULL) {
  set.seed(seed)
  S <- nrow(mean)
  states <- unlist(lapply(lengths, function(n) {
    s <- integer(n)
    s[1] <- sample.int(S, 1)
    for (t in seq_len(n - 1)) s[t + 1] <- sample.int(S, 1, prob = trans[s[t], ])
    s
  }))
  m <- mean[states, , drop = FALSE]
  v <- sd[states, , drop = FALSE]
  y <- matrix(rgamma(length(m), (m / v)^2, m / v^2), length(states))
  if (!is.null(zero)) y[runif(length(y)) < zero[states, , drop = FALSE]] <- 0
  list(y = y, states = states)
}

native_loglik <- function(y, lengths, G, init, trans, family, arithmetic) {
  .Call(Velmora:::C_thmm_fit_sequences, y, NULL, as.integer(lengths), G, NULL, init, trans,
        list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L, arithmetic = arithmetic,
             groups = list(list(family = family, columns = seq_len(ncol(y))))))$loglik
}

test_that("the log-likelihood at given parameters is the forward recursion with dgamma", {
  lengths <- c(90, 1, 60)
  mean <- cbind(c(0.4, 2, 8), c(1, 1.5, 3))
  sd <- cbind(c(0.3, 1.5, 2), c(2, 0.5, 3))
  zero <- cbind(c(0.2, 0.01, 0.05), c(0.3, 0.1, 0.001))
  init <- c(0.2, 0.5, 0.3)
  plain <- simulate_steps(lengths, mean, sd, three_state, 1)$y
  plain[sample(length(plain), 20)] <- NA
  plain[5, ] <- NA
  plain[6, 1] <- 1e-12    # far into the tail of a shape below one
  zeros <- simulate_steps(lengths, mean, sd, three_state, 2, zero)$y
  zeros[sample(length(zeros), 15)] <- NA
  cases <- list(
    list(plain, "gamma", cbind(mean, sd), NULL),
    list(zeros, "gamma_zero_mass", cbind(mean, sd, zero), zero),
    # no zeros: the zero-mass variant adds log(1 - zero mass) to every value
    list(plain, "gamma_zero_mass", cbind(mean, sd, zero), zero))
  for (case in cases) {
    want <- gamma_forward(gamma_logE(case[[1]], mean, sd, case[[4]]), lengths, init,
                          three_state)
    for (arithmetic in 0:1)
      expect_equal(native_loglik(case[[1]], lengths, case[[3]], init, three_state, case[[2]],
                                 arithmetic), want, tolerance = 1e-12)
  }
  expect_identical(native_loglik(plain, lengths, cbind(mean, sd, 0 * zero), init, three_state,
                                 "gamma_zero_mass", 0),
                   native_loglik(plain, lengths, cbind(mean, sd), init, three_state, "gamma", 0))
})

test_that("fitted parameters are a fixed point that an optimiser does not improve", {
  two <- matrix(c(0.95, 0.05, 0.1, 0.9), 2, byrow = TRUE)
  zero <- cbind(c(0.1, 0.02))
  sim <- simulate_steps(c(300, 200), cbind(c(0.5, 3)), cbind(c(0.4, 1.5)), two, 3, zero)
  for (zero_mass in c(FALSE, TRUE)) {
    y <- if (zero_mass) sim$y else replace(sim$y, sim$y == 0, 0.01)
    fit <- thmm_fit(cbind(step = y[, 1]), nstates = 2, lengths = c(300, 200), tol = 1e-12,
                    model = list(step = list("gamma", zero_mass = zero_mass)))
    expect_true(fit$converged)
    expect_true(all(diff(fit$loglik) > -1e-9 * abs(fit$loglik[-1])))
    p <- fit$params
    # the M-step's mean is the weighted mean of the positive values
    w <- fit$posterior * (y[, 1] > 0)
    expect_equal(unname(p$mean[, 1]), unname(colSums(w * y[, 1]) / colSums(w)), tolerance = 1e-5)
    theta <- c(log(p$mean), log(p$sd), if (zero_mass) qlogis(p$zero_mass))
    at <- function(theta) {
      zero <- if (zero_mass) matrix(plogis(theta[5:6]))
      gamma_forward(gamma_logE(fit$O, matrix(exp(theta[1:2])), matrix(exp(theta[3:4])), zero),
                    fit$lengths, fit$init, fit$trans)
    }
    best <- optim(theta, at, control = list(fnscale = -1, reltol = 1e-14, maxit = 2000))
    expect_lte(best$value - as.numeric(logLik(fit)), 1e-6)
    expect_equal(as.numeric(logLik(fit)), at(theta), tolerance = 1e-10)
  }
})

test_that("simulated steps are recovered and the methods work through the family", {
  mean <- cbind(step = c(0.3, 1.5, 6))
  sd <- cbind(step = c(0.2, 0.8, 3))
  zero <- cbind(step = c(0.15, 0.02, 0.01))
  sim <- simulate_steps(rep(1000, 3), mean, sd, three_state, 4, zero)
  O <- cbind(step = sim$y[, 1])
  set.seed(4)
  fit <- thmm_fit(O, nstates = 3, lengths = rep(1000, 3), nstart = 3,
                  model = list(step = list("gamma", zero_mass = TRUE)))
  expect_equal(unname(fit$params$mean), unname(mean), tolerance = 0.08)
  expect_equal(unname(fit$params$sd), unname(sd), tolerance = 0.1)
  expect_equal(unname(fit$params$zero_mass), unname(zero), tolerance = 0.25)
  expect_equal(unname(fit$trans), three_state, tolerance = 0.1)
  expect_gt(mean(viterbi_path(fit) == sim$states), 0.8)
  expect_identical(attr(logLik(fit), "df"), as.integer(2 + 6 + 3 * 3))
  expect_equal(unname(fit$G[, 1]), unname((1 - fit$params$zero_mass[, 1]) * fit$params$mean[, 1]))
  r <- residuals(fit)
  expect_lt(abs(mean(r)), 0.1)
  expect_lt(abs(sd(r) - 1), 0.1)
  ci <- confint(fit)
  expect_true(all(ci[, 1] <= ci[, 2], na.rm = TRUE))
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(is.finite(se[grep("^(mean|sd|zero_mass)", names(se))])))
  expect_output(print(summary(fit)), "zero_mass.step")
  again <- simulate(fit, seed = 1)[[1]]
  expect_identical(dim(again$O), dim(fit$O))
  expect_true(all(again$O >= 0) && any(again$O == 0))
  # the analytic scores give the standard errors of the Hessian of the
  # log-likelihood, with zero mass and without
  small <- O[1:600, , drop = FALSE]
  for (model in list(list(step = list("gamma", zero_mass = TRUE)), "gamma")) {
    two <- thmm_fit(if (is.list(model)) small else small[small > 0], nstates = 2, model = model)
    expect_equal(sqrt(diag(Velmora:::fit_information(two)$vcov)),
                 sqrt(diag(Velmora:::fit_information(two, "hessian")$vcov)), tolerance = 1e-4)
  }
})

test_that("a fit of gamma and poisson columns is the product of its parts", {
  sim <- simulate_steps(400, cbind(c(1, 4)), cbind(c(0.5, 2)),
                        matrix(c(0.95, 0.05, 0.05, 0.95), 2), 5)
  O <- cbind(count = rpois(400, c(2, 9)[sim$states]), step = sim$y[, 1])
  O[sample(400, 20), "step"] <- NA
  mixed <- thmm_fit(O, nstates = 2, model = list(count = "poisson", step = "gamma"))
  p <- mixed$params
  logE <- gamma_logE(O[, "step", drop = FALSE], p$mean, p$sd) +
    vapply(1:2, function(j) dpois(O[, "count"], p$rate[j, 1], log = TRUE), numeric(400))
  expect_equal(as.numeric(logLik(mixed)), gamma_forward(logE, 400, mixed$init, mixed$trans),
               tolerance = 1e-10)
  one <- thmm_fit(O, nstates = 1, model = c(count = "poisson", step = "gamma"))
  steps <- thmm_fit(O[, "step"], nstates = 1, model = "gamma")
  counts <- thmm_fit(O[, "count"], nstates = 1, model = "poisson")
  expect_equal(as.numeric(logLik(one)), as.numeric(logLik(steps)) + as.numeric(logLik(counts)),
               tolerance = 1e-12)
  expect_equal(unname(one$params$sd), unname(steps$params$sd), tolerance = 1e-12)
})

test_that("bad steps and bad options are refused, naming the column", {
  O <- cbind(step = c(1, 0.5, 3, 2, 5, 1), z = rnorm(6))
  kept <- O
  cases <- list(
    list(replace(O, 3, 0), list(step = "gamma", z = "gaussian"),
         "column 'step' must hold positive values.*zero_mass = TRUE"),
    list(replace(O, 2, -1), list(step = list("gamma", zero_mass = TRUE), z = "gaussian"),
         "column 'step' must hold non-negative values"),
    list(replace(O, 1:6, 0), list(step = list("gamma", zero_mass = TRUE), z = "gaussian"),
         "column 'step' has no positive value"),
    list(O, list(step = list("gamma", zero = TRUE), z = "gaussian"),
         "entry 'step': the gamma family takes the options 'zero_mass'"),
    list(O, list(step = list("gamma", zero_mass = NA), z = "gaussian"),
         "'zero_mass' must be TRUE or FALSE"),
    list(O, list(step = "gamma", z = list("gaussian", zero_mass = TRUE)),
         "entry 'z': the gaussian family takes no options"))
  for (case in cases)
    expect_error(thmm_fit(case[[1]], nstates = 2, model = case[[2]]), case[[3]])
  expect_identical(O, kept)
  expect_output(print(thmm_family("gamma", zero_mass = TRUE)), "mean, sd, zero_mass")
})

test_that("HiddenMarkov gives the same gamma log-likelihood at the same parameters", {
  skip_if_not_installed("HiddenMarkov")
  sim <- simulate_steps(500, cbind(c(1, 5)), cbind(c(0.6, 2)),
                        matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE), 6)
  y <- sim$y[, 1]
  fit <- thmm_fit(y, nstates = 2, model = "gamma")
  m <- fit$params$mean[, 1]
  s <- fit$params$sd[, 1]
  peer <- HiddenMarkov::dthmm(y, unname(fit$trans), unname(fit$init), "gamma",
                              list(shape = (m / s)^2, rate = m / s^2))
  expect_equal(as.numeric(logLik(fit)), stats::logLik(peer), tolerance = 1e-10)
})
