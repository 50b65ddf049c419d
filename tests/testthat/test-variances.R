# Variances from the data (a common kappa, per-state gaussian variances and
# their floor), the normalised likelihood, the arithmetic of the E-step and
# threads, through thmm_fit() and its methods.

var_trans <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)

# log of the normal density summed over the observed coordinates of each row,
# one column per state; a row with nothing observed scores 0
dnorm_scores <- function(O, means, variances) {
  vapply(seq_len(nrow(means)), function(j) {
    d <- dnorm(O, rep(means[j, ], each = nrow(O)), rep(sqrt(variances[j, ]), each = nrow(O)),
               log = TRUE)
    rowSums(d, na.rm = TRUE)
  }, numeric(nrow(O)))
}

# The forward recursion with one normaliser per row, summed in logs: the
# likelihood of one sequence from the scores of its rows.
forward_loglik <- function(init, trans, scores) {
  total <- 0
  prior <- init
  for (t in seq_len(nrow(scores))) {
    top <- max(scores[t, ])
    joint <- prior * exp(scores[t, ] - top)
    total <- total + log(sum(joint)) + top
    prior <- as.vector((joint / sum(joint)) %*% trans)
  }
  total
}

# Two statistics in two sequences with scattered gaps; the states differ in
# mean and in spread.
gaussian_data <- function(seed = 71) {
  set.seed(seed)
  state <- rep(c(1, 2, 1, 2), c(25, 20, 15, 30))
  O <- cbind(a = rnorm(90, c(0, 3)[state], c(1, 0.4)[state]),
             b = rnorm(90, c(1, 1)[state], c(0.3, 2)[state]))
  O[c(5, 40, 77), 1] <- NA
  O[c(12, 41), 2] <- NA
  list(O = O, lengths = c(50L, 40L), state = state)
}

test_that("gaussian: the likelihood and one EM step through thmm_fit match plain R", {
  d <- gaussian_data()
  means <- rbind(c(0.5, 0.8), c(2.5, 1.5))
  variances <- rbind(c(2, 0.5), c(0.5, 3))
  init <- c(0.6, 0.4)
  rows <- split(seq_len(nrow(d$O)), rep(1:2, d$lengths))
  loglik_at <- function(means, variances, init, trans)
    sum(vapply(rows, function(r) forward_loglik(init, trans,
               dnorm_scores(d$O[r, , drop = FALSE], means, variances)), 0))

  fit0 <- thmm_fit(d$O, lengths = d$lengths, model = "gaussian", G = means,
                   variances = variances, init = init, trans = var_trans, maxit = 0)
  expect_equal(fit0$loglik, loglik_at(means, variances, init, var_trans), tolerance = 1e-12)

  # the step from the posterior of the helpers' scaled forward-backward
  fb <- lapply(rows, function(r)
    ref_forward_backward(init, var_trans, dnorm_scores(d$O[r, ], means, variances)))
  post <- do.call(rbind, lapply(fb, `[[`, "posterior"))
  xi <- fb[[1]]$xi + fb[[2]]$xi
  new_means <- new_vars <- matrix(0, 2, 2)
  for (j in 1:2) for (k in 1:2) {
    seen <- !is.na(d$O[, k])
    w <- post[seen, j]
    x <- d$O[seen, k]
    new_means[j, k] <- weighted.mean(x, w)
    new_vars[j, k] <- weighted.mean((x - new_means[j, k])^2, w)
  }
  expect_warning(fit1 <- thmm_fit(d$O, lengths = d$lengths, model = "gaussian", G = means,
                                  variances = variances, init = init, trans = var_trans,
                                  maxit = 1, tol = 0),
                 "did not converge")
  expect_equal(unname(fit1$G), new_means, tolerance = 1e-10)
  expect_equal(unname(fit1$variances), new_vars, tolerance = 1e-10)
  expect_equal(unname(fit1$trans), xi / rowSums(xi), tolerance = 1e-10)
  expect_equal(unname(fit1$init), (post[1, ] + post[51, ]) / 2, tolerance = 1e-10)
  expect_identical(dimnames(fit1$variances), list(c("state1", "state2"), c("a", "b")))
  expect_equal(fit1$loglik[2], loglik_at(new_means, new_vars, fit1$init, fit1$trans),
               tolerance = 1e-12)
})

test_that("gaussian on Old Faithful: peer standard deviations, a fixed point, a dnorm likelihood", {
  set.seed(1)
  # tol = 0 runs EM until the likelihood no longer rises at all
  fit <- thmm_fit(faithful$waiting, nstates = 2, model = "gaussian", tol = 0,
                  maxit = 20000)
  expect_true(fit$converged)
  expect_true(all(diff(fit$loglik) > -1e-9))
  # the state standard deviations depmixS4 reports for this model and data
  expect_equal(unname(sqrt(fit$variances[, 1])), c(6.6, 5.5), tolerance = 0.01)
  x <- faithful$waiting
  for (j in 1:2) {
    w <- fit$posterior[, j]
    centre <- sum(w * x) / sum(w)
    expect_equal(unname(fit$G[j, 1]), centre, tolerance = 1e-7)
    expect_equal(unname(fit$variances[j, 1]), sum(w * (x - centre)^2) / sum(w),
                 tolerance = 1e-7)
  }
  scores <- sapply(1:2, function(j) dnorm(x, fit$G[j, 1], sqrt(fit$variances[j, 1]), log = TRUE))
  expect_equal(as.numeric(logLik(fit)), forward_loglik(fit$init, fit$trans, scores),
               tolerance = 1e-10)
  expect_identical(attr(logLik(fit), "df"), 1L + 2L + 2L + 2L)
  expect_identical(fit$notes, character())
})

test_that("a collapsing state stops at the floor and an empty state keeps its parameters, with warnings", {
  set.seed(72)
  x <- c(rep(5, 30), rnorm(60))
  # states are numbered by their means, so the one on the repeated value is 2
  expect_warning(fit <- thmm_fit(x, G = c(0, 5), variances = c(1, 1), model = "gaussian"),
                 "the variance of 'V1' in state2 ended at its floor")
  expect_identical(fit$variance_floor, 1e-4 * var(x))
  expect_identical(unname(fit$variances[2, 1]), fit$variance_floor)
  expect_true(all(is.finite(fit$loglik)))
  expect_true(all(is.finite(fit$posterior)))
  out <- capture.output(print(fit))
  expect_true(any(grepl("ended at its floor", out)))
  # a floor given by the caller is the one used
  expect_warning(given <- thmm_fit(x, G = c(0, 5), model = "gaussian", variance_floor = 0.01),
                 "floor")
  expect_identical(unname(given$variances[2, 1]), 0.01)

  # a state far from every observation loses all weight at once
  y <- rnorm(100)
  expect_warning(lost <- thmm_fit(y, G = c(-0.5, 0.5, 100), variances = c(1, 1, 1),
                                  model = "gaussian"),
                 "state 3 has vanished")
  expect_identical(unname(lost$G[3, 1]), 100)
  expect_identical(unname(lost$variances[3, 1]), 1)
  expect_length(lost$notes, 1L)
  expect_warning(expect_warning(thmm_fit(y, G = c(-0.5, 0.5, 100), kappa = 0.5),
                                "state 3 has vanished"),
                 "did not converge")
})

test_that("an estimated kappa: monotone normalised trace, its fixed point, its start", {
  d <- gaussian_data(73)
  O <- d$O
  set.seed(3)
  fit <- thmm_fit(O, lengths = d$lengths, nstates = 2, tol = 0, maxit = 20000)
  expect_true(fit$kappa.estimated)
  expect_true(all(diff(fit$loglik) > -1e-9))
  m <- sum(!is.na(O))
  d2 <- sapply(1:2, function(j) rowSums(sweep(O, 2, fit$G[j, ])^2, na.rm = TRUE))
  expect_equal(fit$kappa, m / (2 * sum(fit$posterior * d2)), tolerance = 1e-8)
  expect_identical(attr(logLik(fit), "df"), 1L + 2L + 4L + 1L)
  expect_identical(attr(logLik(thmm_fit(O, G = fit$G, kappa = 1)), "df"), 1L + 2L + 4L)

  # the start is the k-means clustering's own spread
  set.seed(4)
  w <- faithful$waiting
  start <- thmm_fit(w, nstates = 2, maxit = 0)$start$kappa
  set.seed(4)
  km <- kmeans(matrix(w), 2, nstart = 10, iter.max = 100)
  expect_equal(start, length(w) / (2 * km$tot.withinss))
})

test_that("kappa is estimated near the simulated spread, and Old Faithful gets a soft fit", {
  set.seed(74)
  sim <- thmm_simulate(2000, G = c(50, 80), init = c(0.5, 0.5), trans = var_trans,
                       kappa = 1 / (2 * 6^2))
  fit <- thmm_fit(sim$O, nstates = 2)
  expect_equal(sqrt(1 / (2 * fit$kappa)), 6, tolerance = 0.03)
  expect_equal(summary(fit)$sd, sqrt(1 / (2 * fit$kappa)))

  set.seed(1)
  soft <- thmm_fit(faithful$waiting, nstates = 2)
  expect_true(soft$converged)
  expect_equal(sqrt(1 / (2 * soft$kappa)), 5.9, tolerance = 0.02)
  expect_match(capture.output(print(soft))[1], "kappa = .* \\(estimated; common sd 5.8")
  # some waits are genuinely ambiguous; a fixed kappa = 1 leaves none
  ambiguity <- function(f) max(pmin(f$posterior[, 1], f$posterior[, 2]))
  expect_gt(ambiguity(soft), 0.3)
  set.seed(1)
  expect_lt(ambiguity(thmm_fit(faithful$waiting, nstates = 2, kappa = 1)), 1e-6)
})

test_that("the squared-distance likelihood carries its Gaussian constant exactly", {
  # one state at 2, kappa fixed: scores -kappa (1 + 1) over m = 3 observed values
  for (kappa in c(0.3, 2)) {
    fit <- thmm_fit(c(1, 3, NA, 2), G = 2, kappa = kappa, maxit = 0)
    expect_equal(fit$loglik, -2 * kappa + 3 / 2 * log(kappa / pi), tolerance = 1e-15)
    # the same value is a normal density with variance 1 / (2 kappa)
    expect_equal(fit$loglik, sum(dnorm(c(1, 3, 2), 2, sqrt(1 / (2 * kappa)), log = TRUE)),
                 tolerance = 1e-14)
  }
  # and with two states it is the gaussian model at variances 1 / (2 kappa)
  d <- gaussian_data(75)
  G <- rbind(c(0, 1), c(3, 1))
  sq <- thmm_fit(d$O, lengths = d$lengths, G = G, kappa = 0.4, maxit = 0)
  ga <- thmm_fit(d$O, lengths = d$lengths, G = G, variances = matrix(1.25, 2, 2),
                 model = "gaussian", maxit = 0)
  expect_equal(sq$sequence.loglik, ga$sequence.loglik, tolerance = 1e-12)
})

test_that("gaussian finds volatility regimes that one shared variance cannot", {
  set.seed(76)
  sticky <- matrix(c(0.98, 0.02, 0.02, 0.98), 2)
  sim <- thmm_simulate(800, G = c(0, 0), init = c(0.5, 0.5), trans = sticky,
                       model = "gaussian", variances = c(0.5, 2)^2)
  expect_equal(as.vector(tapply(sim$O[, 1], sim$states, sd)), c(0.5, 2), tolerance = 0.1)
  gauss <- thmm_fit(sim$O, nstates = 2, model = "gaussian")
  by_spread <- order(gauss$variances[, 1])
  expect_equal(unname(sqrt(gauss$variances[by_spread, 1])), c(0.5, 2), tolerance = 0.1)
  expect_gt(mean(match(gauss$states, by_spread) == sim$states), 0.95)
  shared <- thmm_fit(sim$O, nstates = 2)
  agreement <- mean(shared$states == sim$states)
  expect_lt(max(agreement, 1 - agreement), 0.8)
  expect_lt(as.numeric(logLik(shared)), as.numeric(logLik(gauss)) - 50)

  # the fit's methods handle the model
  expect_identical(predict(gauss, newdata = sim$O, init = "fitted"), gauss$states)
  expect_identical(unname(fitted(gauss)[, 1]), unname(gauss$G[gauss$states, 1]))
  s <- summary(gauss)
  expect_identical(colnames(s$parameters), c("V1", "sd.V1"))
  expect_equal(unname(s$parameters[, 2]), unname(sqrt(gauss$variances[, 1])))
  expect_equal(s$sd, sqrt(gauss$variances))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(gauss))
})

test_that("threads change nothing; scaled agrees with log space, which is the old routine", {
  d <- gaussian_data(77)
  G <- rbind(c(0, 1), c(3, 1))
  cases <- list(
    list(model = "sqdist", extra = list()),
    list(model = "sqdist", extra = list(kappa = 0.7)),
    list(model = "gaussian", extra = list(variances = matrix(1, 2, 2))))
  for (case in cases) {
    run <- function(...) do.call(thmm_fit, c(list(d$O, lengths = d$lengths, G = G,
                                                  model = case$model, maxit = 40), case$extra,
                                             list(...)))
    one <- run(threads = 1)
    four <- run(threads = 4)
    one$call <- four$call <- one$threads <- four$threads <- NULL
    expect_identical(four, one)
    lg <- run(arithmetic = "log")
    expect_identical(lg$arithmetic, "log")
    for (part in c("G", "trans", "init", "loglik", "posterior"))
      expect_equal(one[[part]], lg[[part]], tolerance = 1e-8, info = part)
    expect_identical(one$states, lg$states)
    expect_identical(predict(one, newdata = d$O, lengths = d$lengths, threads = 3),
                     predict(one, newdata = d$O, lengths = d$lengths, threads = 1))
  }

  x <- faithful$waiting
  G1 <- matrix(c(55, 80))
  kappa <- 1 / 72
  A <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
  expect_warning(new <- thmm_fit(x, G = G1, kappa = kappa, trans = A, arithmetic = "log",
                                 maxit = 25, tol = 0),
                 "did not converge")
  old <- native_fit(matrix(x), G1, c(0.5, 0.5), A, kappa = kappa, maxit = 25L)
  expect_identical(unname(new$G), old$G)
  expect_identical(unname(new$init), as.vector(old$init))
  expect_identical(unname(new$trans), old$trans)
  expect_identical(unname(new$posterior), old$posterior)
  expect_identical(new$states, old$states)
  expect_equal(new$loglik, old$loglik + length(x) / 2 * log(kappa / pi), tolerance = 1e-14)
})

test_that("fallbacks to log space are reported only when there were some", {
  trapped <- c(rep(0, 40), rep(30, 40))
  A <- matrix(c(1, 0, 1e-310, 1), 2)
  fit <- thmm_fit(trapped, G = c(0, 4), init = c(1, 0), trans = A, kappa = 0.5, maxit = 0)
  expect_identical(fit$fallbacks, 1L)
  expect_true(any(capture.output(print(fit)) == "1 sequence E-step fell back to log space"))
  expect_true(any(grepl("fell back", capture.output(print(summary(fit))))))
  calm <- thmm_fit(faithful$waiting, G = c(55, 80))
  expect_identical(calm$fallbacks, 0L)
  expect_false(any(grepl("fell back", capture.output(print(calm), print(summary(calm))))))
})

test_that("thmm_simulate draws each state's own variance", {
  set.seed(78)
  V <- rbind(c(1, 4), c(0.25, 9))
  sim <- thmm_simulate(c(3000, 2000), G = rbind(c(0, 10), c(5, -5)), init = c(0.5, 0.5),
                       trans = var_trans, model = "gaussian", variances = V)
  for (j in 1:2) {
    rows <- sim$states == j
    expect_equal(unname(apply(sim$O[rows, ], 2, sd)), sqrt(V[j, ]), tolerance = 0.05)
  }
  # the squared-distance draws are unchanged by the per-state form
  set.seed(79)
  a <- thmm_simulate(50, G = c(-1, 1), init = c(0.5, 0.5), trans = var_trans, kappa = 2)
  set.seed(79)
  states <- Velmora:::simulate_chain(50, c(0.5, 0.5), var_trans)
  expect_identical(a$O[, 1], c(-1, 1)[states] + rnorm(50, sd = sqrt(1 / 4)))
})

test_that("the new arguments are checked and named", {
  O <- matrix(rnorm(20), 10, 2)
  ok <- function(...) thmm_fit(O, nstates = 2, ...)
  cases <- list(
    list(quote(ok(arithmetic = "linear")), "'arithmetic' must be \"scaled\" or \"log\""),
    list(quote(ok(threads = 0)), "'threads' must be a single whole number, at least 1"),
    list(quote(ok(threads = 1.5)), "'threads' must be a single whole number"),
    list(quote(ok(model = "gaussian", kappa = 1)), "'kappa' is not used by the gaussian model"),
    list(quote(ok(variances = diag(2))), "'variances' is used only by the gaussian model"),
    list(quote(ok(variance_floor = 1)), "'variance_floor' is used only by the gaussian model"),
    list(quote(ok(model = "gaussian", variances = matrix(-1, 2, 2))),
         "'variances' must contain only finite positive values"),
    list(quote(ok(model = "gaussian", variances = 1:2)),
         "'variances' must be a numeric matrix with 2 rows and 2 columns"),
    list(quote(ok(model = "gaussian", variance_floor = c(1, 2, 3))),
         "'variance_floor' must be a positive number or 2 positive numbers"),
    list(quote(ok(model = "gaussian", variance_floor = 0)),
         "'variance_floor' must be a positive number"),
    list(quote(thmm_fit(cbind(O, abs(O)), nstates = 2, model = "ou")), "'kappa' is needed under the OU model unless 'O' is the output of ou_stats"),
    list(quote(thmm_simulate(5, G = c(0, 1), init = c(1, 0), trans = diag(2), model = "gaussian")),
         "'variances' must be given for the gaussian model")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})
