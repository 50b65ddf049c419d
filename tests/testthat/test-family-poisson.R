# The poisson family, the template of a family's tests: its log-likelihood
# against a plain-R forward recursion with dpois(), the fitted rates as a
# fixed point an optimiser cannot improve, recovery of simulated truth, a
# fit of poisson and gaussian columns as the product of its parts, its data
# checks, and peers' log-likelihoods at the same parameters.

# Scaled forward recursion over sequences from a table of log densities.
forward_loglik <- function(logE, lengths, init, trans) {
  ends <- cumsum(lengths)
  total <- 0
  for (s in seq_along(lengths)) {
    rows <- (ends[s] - lengths[s] + 1):ends[s]
    prior <- init
    for (t in rows) {
      shift <- max(logE[t, ])
      a <- prior * exp(logE[t, ] - shift)
      total <- total + log(sum(a)) + shift
      prior <- as.vector((a / sum(a)) %*% trans)
    }
  }
  total
}

poisson_logE <- function(y, rates) {
  vapply(seq_len(nrow(rates)), function(j) {
    l <- vapply(seq_len(ncol(y)), function(k) dpois(y[, k], rates[j, k], log = TRUE),
                numeric(nrow(y)))
    rowSums(matrix(l, nrow(y)), na.rm = TRUE)
  }, numeric(nrow(y)))
}

simulate_counts <- function(lengths, rates, trans, seed) {
  set.seed(seed)
  states <- unlist(lapply(lengths, function(n) {
    s <- integer(n)
    s[1] <- sample.int(nrow(rates), 1)
    for (t in seq_len(n - 1)) s[t + 1] <- sample.int(nrow(rates), 1, prob = trans[s[t], ])
    s
  }))
  y <- matrix(rpois(length(states) * ncol(rates), rates[states, ]), length(states))
  list(y = y, states = states)
}

sticky3 <- matrix(c(0.9, 0.05, 0.05, 0.1, 0.85, 0.05, 0.05, 0.1, 0.85), 3, byrow = TRUE)

test_that("the log-likelihood at given rates is the forward recursion with dpois", {
  lengths <- c(80, 1, 45, 120)
  sim <- simulate_counts(lengths, cbind(c(0.5, 4, 40), c(2, 2, 9)), sticky3, 1)
  y <- sim$y
  y[sample(length(y), 25)] <- NA
  y[7, ] <- NA
  y[90, 1] <- 170   # Stirling's side of log(y!)
  rates <- cbind(c(0.3, 5, 30), c(1, 3, 8))
  init <- c(0.2, 0.5, 0.3)
  want <- forward_loglik(poisson_logE(y, rates), lengths, init, sticky3)
  for (arithmetic in 0:1) {
    got <- .Call(Velmora:::C_thmm_fit_sequences, y, NULL, as.integer(lengths), rates, NULL,
                 init, sticky3,
                 list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
                      arithmetic = arithmetic,
                      groups = list(list(family = "poisson", columns = 1:2))))
    expect_equal(got$loglik, want, tolerance = 1e-12)
  }
})

test_that("fitted rates are a fixed point that an optimiser does not improve", {
  sim <- simulate_counts(c(300, 200), cbind(c(1, 6, 20)), sticky3, 2)
  fit <- thmm_fit(sim$y[, 1], nstates = 3, model = "poisson", lengths = c(300, 200),
                  tol = 1e-12)
  expect_true(fit$converged)
  expect_true(all(diff(fit$loglik) > -1e-9 * abs(fit$loglik[-1])))
  rates <- fit$params$rate
  y <- fit$O
  # the M-step's rate is the posterior-weighted mean count, to the precision
  # the convergence test leaves
  expect_equal(unname(rates[, 1]), unname(colSums(fit$posterior * y[, 1]) / colSums(fit$posterior)),
               tolerance = 1e-5)
  at <- function(log_rates)
    forward_loglik(poisson_logE(y, matrix(exp(log_rates))), fit$lengths, fit$init, fit$trans)
  best <- optim(log(rates[, 1]), at, control = list(fnscale = -1, reltol = 1e-14))
  expect_lte(best$value - as.numeric(logLik(fit)), 1e-7)
  expect_equal(as.numeric(logLik(fit)), at(log(rates[, 1])), tolerance = 1e-10)
})

test_that("simulated rates and transitions are recovered", {
  truth <- cbind(c(1, 5, 15))
  sim <- simulate_counts(rep(1000, 3), truth, sticky3, 3)
  set.seed(3)
  fit <- thmm_fit(sim$y, nstates = 3, model = "poisson", lengths = rep(1000, 3))
  expect_equal(unname(fit$params$rate[, 1]), truth[, 1], tolerance = 0.06)
  expect_equal(unname(fit$trans), sticky3, tolerance = 0.1)
  expect_gt(mean(viterbi_path(fit) == sim$states), 0.9)
  expect_identical(fit$G, fit$params$rate)
  expect_identical(attr(logLik(fit), "df"), as.integer(2 + 6 + 3))
  r <- residuals(fit)
  expect_lt(abs(mean(r)), 0.1)
  expect_lt(abs(sd(r) - 1), 0.1)
  again <- simulate(fit, seed = 1)[[1]]
  expect_identical(dim(again$O), dim(fit$O))
  expect_true(all(again$O >= 0 & again$O == round(again$O)))
})

test_that("a fit of poisson and gaussian columns is the product of its parts", {
  sim <- simulate_counts(400, cbind(c(2, 9)), matrix(c(0.95, 0.05, 0.05, 0.95), 2), 4)
  z <- rnorm(400, c(-1, 2)[sim$states])
  O <- cbind(z = z, count = sim$y[, 1])
  O[sample(400, 20), "z"] <- NA
  mixed <- thmm_fit(O, nstates = 2, model = list(count = "poisson", z = "gaussian"))
  p <- mixed$params
  logE <- poisson_logE(O[, "count", drop = FALSE], p$rate) +
    vapply(1:2, function(j) ifelse(is.na(O[, "z"]), 0, dnorm(O[, "z"], p$mean[j, ], sqrt(p$variance[j, ]),
                                                      log = TRUE)), numeric(400))
  expect_equal(as.numeric(logLik(mixed)), forward_loglik(logE, 400, mixed$init, mixed$trans),
               tolerance = 1e-10)
  expect_identical(colnames(mixed$G), c("z", "count"))
  expect_identical(unname(mixed$G[, "count"]), unname(p$rate[, 1]))
  expect_identical(attr(logLik(mixed), "df"), as.integer(1 + 2 + 2 * 3))
  # one state: nothing mixes, so the fit is the two columns' own fits
  one <- thmm_fit(O, nstates = 1, model = c(z = "gaussian", count = "poisson"))
  counts <- thmm_fit(O[, "count"], nstates = 1, model = "poisson")
  normal <- thmm_fit(O[, "z"], nstates = 1, model = list(V1 = "gaussian"))
  expect_equal(as.numeric(logLik(one)), as.numeric(logLik(counts)) + as.numeric(logLik(normal)),
               tolerance = 1e-12)
  expect_equal(unname(one$params$rate), unname(counts$params$rate), tolerance = 1e-12)
  expect_equal(unname(one$params$mean), unname(normal$params$mean), tolerance = 1e-12)
})

test_that("bad counts and bad family lists are refused, naming the column", {
  O <- cbind(count = c(1, 0, 3, 2, 5, 1), z = rnorm(6))
  kept <- O
  cases <- list(
    list(replace(O, 3, -1), "poisson", "column 'count' must hold counts"),
    list(replace(O, 2, 0.5), list(count = "poisson", z = "gaussian"),
         "column 'count' must hold counts"),
    list(O, list(count = "poisson"), "no family for column 'z'"),
    list(O, list(count = "poisson", z = "gaussian", count = "poisson"),
         "names column 'count' more than once"),
    list(O, list(count = "poisson", zz = "gaussian"), "names column 'zz', which 'O' does not have"),
    list(O, list(count = "poison", z = "gaussian"),
         "unknown family \"poison\" for 'count'; the families are .*\"poisson\""),
    list(O, list(count = "poisson", z = list("gaussian")), "entry 'z' must be a family name"),
    list(O, list(all = list("ou", columns = c("count", "z"))), "needs 4 columns of ou_stats")
  )
  for (case in cases)
    expect_error(thmm_fit(case[[1]], nstates = 2, model = case[[2]]), case[[3]])
  expect_identical(O, kept)
  expect_error(thmm_family("no_such"), "unknown family \"no_such\"; the families are")
  expect_output(print(thmm_family("poisson")), "Poisson counts")
  expect_true(all(c("sqdist", "ou", "gaussian", "poisson") %in% thmm_families()))
})

test_that("a family over a group of columns is named by its group", {
  O <- cbind(a = rpois(200, rep(c(1, 8), each = 100)), b = rpois(200, rep(c(3, 3), each = 100)))
  set.seed(5)
  grouped <- thmm_fit(O, nstates = 2, model = list(counts = list("poisson", columns = c("a", "b"))))
  set.seed(5)
  plain <- thmm_fit(O, nstates = 2, model = "poisson")
  expect_identical(grouped$params, plain$params)
  expect_identical(names(grouped$families), "counts")
})

test_that("HiddenMarkov and depmixS4 give the same Poisson log-likelihood at the same rates", {
  sim <- simulate_counts(500, cbind(c(2, 10)), matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE), 6)
  y <- sim$y[, 1]
  fit <- thmm_fit(y, nstates = 2, model = "poisson")
  ours <- as.numeric(logLik(fit))
  if (requireNamespace("HiddenMarkov", quietly = TRUE)) {
    peer <- HiddenMarkov::dthmm(y, unname(fit$trans), unname(fit$init), "pois",
                                list(lambda = unname(fit$params$rate[, 1])))
    expect_equal(ours, stats::logLik(peer), tolerance = 1e-10)
  }
  skip_if_not_installed("depmixS4")
  suppressPackageStartupMessages(requireNamespace("depmixS4"))
  mod <- depmixS4::depmix(y ~ 1, data = data.frame(y = y), nstates = 2,
                          family = stats::poisson())
  mod <- depmixS4::setpars(mod, c(fit$init, as.vector(t(fit$trans)),
                                  log(fit$params$rate[, 1])))
  expect_equal(ours, as.numeric(depmixS4::logLik(mod)), tolerance = 1e-10)
})
