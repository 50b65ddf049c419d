# OU paths with their sampling times: stretches of any duration, the
# quadratic variation, kappa from it, and simulation at given times.

ou_times_trans <- matrix(c(0.98, 0.02, 0.02, 0.98), 2, byrow = TRUE)
ou_times_G <- cbind(c(-2, 4), c(1, 2))

# Exponential gaps of mean `gap` over [0, span], starting at 0.
ou_exp_times <- function(span, gap) {
  t <- c(0, cumsum(stats::rexp(ceiling(1.2 * span / gap), 1 / gap)))
  t[t <= span]
}

test_that("timed statistics match hand-computed values", {
  x <- c(0, 1, 3, 2, 2)
  t <- c(0, 0.3, 1, 1.2, 2)
  # unit stretches 0..1 and 1..2; trapezoids weigh each interval by its length
  expected <- rbind(c(3, 0.3 * 0.5 + 0.7 * 2, 0.3 * 0.5 + 0.7 * 5, 9 / 2, 1),
                    c(-1, 0.2 * 2.5 + 0.8 * 2, 0.2 * 6.5 + 0.8 * 4, -5 / 2, 1))
  s <- ou_stats(x, times = t)
  expect_equal(unname(s[, ]), expected, tolerance = 1e-14)
  expect_identical(colnames(s), c("increment", "int_x", "int_x2", "int_x_dx", "duration"))
  expect_equal(attr(s, "quadratic_variation"), (1 + 4 + 1 + 0) / 2)
  expect_identical(attr(s, "total_time"), 2)
  expect_identical(attr(s, "start_time"), c(0, 1))
  # one stretch per interval: each row is a single trapezoid
  per_interval <- ou_stats(x, times = t, breaks = "interval")
  h <- diff(t)
  expect_equal(unname(per_interval[, ]), unname(
               cbind(diff(x), h * (x[-5] + x[-1]) / 2, h * (x[-5]^2 + x[-1]^2) / 2,
                     diff(x^2) / 2, h)), tolerance = 1e-14)
  # stretches add up to the whole path, whatever the cut
  expect_equal(colSums(per_interval), colSums(s), tolerance = 1e-14)
})

test_that("stretch boundaries fall on the samples nearest the break times", {
  cases <- list(
    # nearest of 0.7 and 1.6 to 1 is 0.7; of 1.6 and 2.5 to 2 is 1.6
    list(t = c(0, 0.4, 0.7, 1.6, 2.5), breaks = "unit", start = c(0, 0.7, 1.6)),
    # equally near: the earlier sample
    list(t = c(0, 0.5, 1.5, 2), breaks = "unit", start = c(0, 0.5)),
    # a gap of 2.7 units: one long stretch, no empty ones
    list(t = c(0, 0.5, 3.2, 3.5), breaks = "unit", start = c(0, 0.5, 3.2)),
    # a span just short of one unit: a single stretch
    list(t = c(0, 0.45, 0.99), breaks = "unit", start = 0),
    list(t = c(0, 0.3, 1, 1.2, 2), breaks = 1.15, start = c(0, 1.2)),
    list(t = c(0, 0.3, 1, 1.2, 2), breaks = c(1.9, 0.1, 0.2), start = c(0, 0.3)),
    list(t = c(0, 0.3, 1, 1.2, 2), breaks = c(0, 2), start = 0),
    list(t = c(5, 5.25, 7), breaks = "interval", start = c(5, 5.25))
  )
  for (case in cases) {
    x <- seq_along(case$t)^2
    s <- ou_stats(x, times = case$t, breaks = case$breaks)
    label <- paste(format(case$breaks), collapse = " ")
    expect_identical(attr(s, "start_time"), case$start, label = label)
    ends <- c(case$start[-1], case$t[length(case$t)])
    expect_equal(unname(s[, "duration"]), ends - case$start, label = label)
    expect_equal(unname(s[, "increment"]),
                 x[match(ends, case$t)] - x[match(case$start, case$t)], label = label)
  }
})

test_that("a regular grid given as times reproduces the regular statistics", {
  set.seed(61)
  m <- 8L
  x <- cumsum(rnorm(30 * m + 1))
  regular <- ou_stats(x, m)
  timed <- ou_stats(x, times = (0:(30 * m)) / m)
  # (k m) / m is exactly k, so the unit boundaries and durations are exact,
  # and the increments and Stratonovich sums add the same terms in the same
  # order; the trapezoids carry each interval in every term instead of
  # multiplying the sum by 1 / m, so they agree to rounding only
  expect_identical(timed[, c(1, 4)], regular[, c(1, 4)])
  expect_equal(timed[, c(2, 3)], regular[, c(2, 3)], tolerance = 1e-13)
  expect_identical(unname(timed[, "duration"]), rep(1, 30))
  expect_identical(attr(timed, "quadratic_variation"), attr(regular, "quadratic_variation"))
  expect_equal(attr(regular, "quadratic_variation"), sum(diff(x)^2) / 30)
})

test_that("unit durations in a fifth column give the four-column fit bit for bit", {
  set.seed(62)
  sim <- thmm_simulate(300, ou_times_G, c(0.5, 0.5), iface_trans2, model = "ou",
                       kappa = 2, substeps = 10)
  four <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = 2)
  five <- thmm_fit(cbind(sim$O, duration = 1), nstates = 2, model = "ou", kappa = 2)
  for (element in c("G", "init", "trans", "posterior", "states", "loglik", "start"))
    expect_identical(five[[element]], four[[element]], label = element)
})

test_that("irregular samples of a path give the statistics of its fine grid", {
  set.seed(63)
  kappa <- 0.5
  fine <- (0:(40 * 500)) / 500
  sim <- thmm_simulate(G = ou_times_G, init = c(0.5, 0.5), trans = iface_trans2,
                       model = "ou", kappa = kappa, times = fine)
  # a sparse subsample, about one sample per 0.02 units, keeping whole times
  # so that both cut their stretches at the same samples
  keep <- sort(unique(c(seq(1, length(fine), by = 500), sample(length(fine), 2000))))
  dense <- ou_stats(sim$path, times = fine)
  sparse <- ou_stats(sim$path[keep], times = fine[keep])
  expect_identical(sparse[, c("increment", "duration")], dense[, c("increment", "duration")])
  expect_equal(sparse[, "int_x_dx"], dense[, "int_x_dx"], tolerance = 1e-10)
  # between two samples the path is nearly a Brownian bridge, whose integral
  # strays from the trapezoid by a variance of sigma^2 h^3 / 12 (and that of
  # x^2 by about (2 x)^2 times that); per unit the errors stay within a few
  # of those standard deviations
  sigma2 <- 1 / (2 * kappa)
  x <- sim$path[keep]
  h <- diff(fine[keep])
  unit <- ceiling(fine[keep][-1])
  mid <- (x[-1] + x[-length(x)]) / 2
  sd_x <- sqrt(rowsum(sigma2 * h^3 / 12, unit)[, 1])
  sd_x2 <- sqrt(rowsum(4 * mid^2 * sigma2 * h^3 / 12, unit)[, 1])
  expect_lt(max(abs(sparse[, "int_x"] - dense[, "int_x"]) / sd_x), 5)
  expect_lt(max(abs(sparse[, "int_x2"] - dense[, "int_x2"]) / sd_x2), 5)
})

test_that("exact transitions between sampling times have the OU moments", {
  set.seed(64)
  kappa <- 2
  sigma2 <- 1 / (2 * kappa)
  h <- 0.5
  cases <- list(list(a = 3, b = 1.5), list(a = 0.4, b = 0))
  for (case in cases) {
    sim <- thmm_simulate(G = cbind(case$a, case$b), init = 1, trans = matrix(1),
                         model = "ou", kappa = kappa, times = seq(0, 4000, by = h), x0 = 1)
    x <- sim$path
    if (case$b > 0) {
      # AR(1) between samples: slope exp(-b h), residual variance
      # sigma^2 (1 - exp(-2 b h)) / (2 b)
      fit <- stats::lm(x[-1] ~ x[-length(x)])
      expect_equal(unname(coef(fit)[2]), exp(-case$b * h), tolerance = 0.02)
      expect_equal(mean(residuals(fit)^2),
                   sigma2 * (1 - exp(-2 * case$b * h)) / (2 * case$b), tolerance = 0.05)
    } else {
      # Brownian motion with drift a
      expect_equal(mean(diff(x)), case$a * h, tolerance = 0.05)
      expect_equal(var(diff(x)), sigma2 * h, tolerance = 0.05)
    }
  }
})

test_that("simulated states switch at whole times and label the stretches", {
  set.seed(65)
  sim <- thmm_simulate(G = ou_times_G, init = c(0.5, 0.5), trans = iface_trans2,
                       model = "ou", kappa = 1, times = (0:(5 * 60)) / 5)
  # on a grid through the whole times every unit stretch is one unit
  expect_identical(sim$states, sim$unit_states)
  expect_identical(sim$O, ou_stats(sim$path, times = sim$times))
  per_interval <- thmm_simulate(G = ou_times_G, init = c(0.5, 0.5), trans = iface_trans2,
                                model = "ou", kappa = 1, times = (0:(4 * 30)) / 4,
                                breaks = "interval")
  expect_identical(per_interval$states, rep(per_interval$unit_states, each = 4))
  two <- thmm_simulate(c(10, 12), G = ou_times_G, init = c(0.5, 0.5), trans = iface_trans2,
                       model = "ou", kappa = 1, times = list(c(0, 2.5, 9.7), (0:24) / 2))
  expect_identical(two$lengths, c(2L, 12L))   # 0..2.5, 2.5..9.7; whole units
  expect_length(two$unit_states, 22L)
  expect_identical(two$O, rbind(ou_stats(two$path[[1]], times = two$times[[1]]),
                                ou_stats(two$path[[2]], times = two$times[[2]])))
})

test_that("OU fits on irregularly sampled paths recover levels, rates and states", {
  set.seed(66)
  kappa <- 0.5
  sim <- thmm_simulate(G = ou_times_G, init = c(0.5, 0.5), trans = ou_times_trans,
                       model = "ou", kappa = kappa, times = ou_exp_times(1500, 0.2))
  fit <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = kappa)
  ord <- iface_state_order(fit)
  expect_true(fit$converged)
  # the tolerances of the regular-grid recovery; the chain is stickier there
  # because the trapezoid rule overshoots on the fast move after each switch,
  # by about E[h^3] / E[h], which exponential gaps make six times h^2
  expect_equal(unname(fit$G[ord, ]), ou_times_G, tolerance = 0.15)
  expect_gt(mean(match(fit$states, ord) == sim$states), 0.95)
})

test_that("an irregular OU fit is a fixed point of EM with a non-decreasing trace", {
  set.seed(67)
  kappa <- 2
  sim <- thmm_simulate(G = ou_times_G, init = c(0.5, 0.5), trans = iface_trans2,
                       model = "ou", kappa = kappa, times = ou_exp_times(200, 0.2),
                       breaks = "interval")
  fit <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = kappa, tol = 1e-13,
                  maxit = 5000)
  expect_true(fit$converged)
  expect_true(all(diff(fit$loglik) >= -1e-9 * abs(fit$loglik[-1])))
  expect_warning(again <- thmm_fit(sim$O, model = "ou", kappa = kappa, G = fit$G,
                                   init = fit$init, trans = fit$trans, maxit = 1),
                 "did not converge")
  expect_equal(again$G, fit$G, tolerance = 1e-7)
  expect_equal(again$trans, fit$trans, tolerance = 1e-7)
  # and the M-step maximises the weighted score written out here, searched
  # numerically rather than solved in closed form
  O <- sim$O
  score <- function(p) {
    a <- p[1]; b <- p[2]
    (O[, 1] * a - O[, 4] * b - a^2 / 2 * O[, 5] + a * b * O[, 2] - b^2 / 2 * O[, 3]) /
      (1 / (2 * kappa)) + b / 2 * O[, 5]
  }
  for (j in 1:2) {
    w <- fit$posterior[, j]
    best <- stats::optim(c(0, 1), function(p) -sum(w * score(p)), method = "BFGS",
                         control = list(reltol = 1e-14))$par
    expect_equal(unname(fit$G[j, ]), best, tolerance = 1e-5)
  }
})

test_that("the quadratic variation of a simulated path estimates sigma^2", {
  set.seed(68)
  for (kappa in c(0.5, 2)) {
    sim <- thmm_simulate(G = ou_times_G, init = c(0.5, 0.5), trans = ou_times_trans,
                         model = "ou", kappa = kappa, times = ou_exp_times(400, 0.01))
    expect_equal(attr(sim$O, "quadratic_variation"), 1 / (2 * kappa), tolerance = 0.04,
                 label = sprintf("sigma^2 at kappa = %g", kappa))
  }
})

test_that("kappa = NULL under OU comes from the pooled quadratic variation", {
  set.seed(69)
  sim <- thmm_simulate(c(80, 50), G = ou_times_G, init = c(0.5, 0.5), trans = iface_trans2,
                       model = "ou", kappa = 0.5,
                       times = list(ou_exp_times(80, 0.1), ou_exp_times(50, 0.1)))
  O <- lapply(seq_along(sim$path), function(i) ou_stats(sim$path[[i]], times = sim$times[[i]]))
  # pooled over both tracks: all squared steps over all the time
  spans <- vapply(sim$times, function(t) t[length(t)] - t[1], 0)
  squares <- vapply(sim$path, function(x) sum(diff(x)^2), 0)
  kappa_hat <- 1 / (2 * sum(squares) / sum(spans))
  fit <- thmm_fit(O, nstates = 2, model = "ou", kappa = NULL)
  expect_equal(fit$kappa, kappa_hat, tolerance = 1e-12)
  expect_identical(fit$kappa_from, "the quadratic variation of the path")
  expect_output(print(fit), "kappa = [0-9.]+ \\(from the quadratic variation of the path\\)")
  given <- thmm_fit(O, nstates = 2, model = "ou", kappa = fit$kappa)
  expect_identical(given$G, fit$G)
  expect_null(given$kappa_from)
  # a single path needs no pooling; the old regular form carries it as well
  one <- thmm_fit(O[[1]], nstates = 2, model = "ou", kappa = NULL)
  expect_equal(one$kappa, 1 / (2 * squares[1] / spans[1]), tolerance = 1e-12)
  regular <- thmm_simulate(40, ou_times_G, c(0.5, 0.5), iface_trans2, model = "ou",
                           kappa = 0.5, substeps = 20)
  expect_equal(thmm_fit(regular$O, nstates = 2, model = "ou", kappa = NULL)$kappa,
               1 / (2 * sum(diff(regular$path)^2) / 40), tolerance = 1e-12)
  expect_identical(O[[1]], ou_stats(sim$path[[1]], times = sim$times[[1]]))  # untouched
})

test_that("timed statistics and their fits refuse what they cannot use", {
  x <- c(0, 1, 3, 2, 2)
  t <- c(0, 0.3, 1, 1.2, 2)
  s <- ou_stats(x, times = t)
  plain <- matrix(s, nrow(s))
  cases <- list(
    list(quote(ou_stats(x, times = t[-1])), "'times' must be a numeric vector with one time per sample"),
    list(quote(ou_stats(x, times = rev(t))), "'times' must be strictly increasing"),
    list(quote(ou_stats(x, times = c(0, 0, 1, 2, 3))), "'times' must be strictly increasing"),
    list(quote(ou_stats(x, times = replace(t, 2, NA))), "'times' must contain only finite values"),
    list(quote(ou_stats(x, times = letters[1:5])), "'times' must be a numeric vector"),
    list(quote(ou_stats(1, times = 0)), "'x' must have at least 2 samples"),
    list(quote(ou_stats(x, 2, times = t)), "either 'steps_per_unit' or 'times'"),
    list(quote(ou_stats(x, 2, breaks = "interval")), "'breaks' needs 'times'"),
    list(quote(ou_stats(x)), "'steps_per_unit' or 'times' is needed"),
    list(quote(ou_stats(x, times = t, breaks = "day")), "'breaks' must be \"unit\", \"interval\""),
    list(quote(ou_stats(x, times = t, breaks = 3)), "'breaks' must be times within the range"),
    list(quote(ou_stats(x, times = t, breaks = NA_real_)), "'breaks' must be times within the range"),
    list(quote(thmm_fit(replace(s, c(9, 10), c(1, 0)), nstates = 1, model = "ou")),
         "'O' column 5 \\(the duration of each stretch\\) must be positive"),
    list(quote(thmm_fit(cbind(s, 1), nstates = 1, model = "ou")),
         "'O' must have 4 columns .*or 5 with the durations.* not 6"),
    list(quote(thmm_fit(plain, nstates = 1, model = "ou", kappa = NULL)),
         "'kappa' is needed under the OU model unless 'O' is the output of ou_stats\\(\\)"),
    list(quote(thmm_fit(list(s, plain), nstates = 1, model = "ou", kappa = NULL)),
         "'kappa' is needed under the OU model"),
    list(quote(thmm_fit(ou_stats(c(1, 1, 1), times = 0:2), nstates = 1, model = "ou",
                        kappa = NULL)), "quadratic variation of the path is 0"),
    list(quote(thmm_simulate(G = cbind(0, 1), init = 1, trans = matrix(1), model = "ou",
                             times = c(0, 2, 1))), "'times' must be a numeric vector of non-negative"),
    list(quote(thmm_simulate(2, G = cbind(0, 1), init = 1, trans = matrix(1), model = "ou",
                             times = c(0, 1, 2.5))), "'n' \\(2\\) must cover the last sampling time"),
    list(quote(thmm_simulate(c(2, 2), G = cbind(0, 1), init = 1, trans = matrix(1),
                             model = "ou", times = c(0, 1))), "one vector of sampling times per sequence"),
    list(quote(thmm_simulate(5, G = 1, init = 1, trans = matrix(1), times = 0:5)),
         "'times' is for the OU model only"),
    list(quote(thmm_simulate(5, G = cbind(0, 1), init = 1, trans = matrix(1), model = "ou",
                             breaks = "interval")), "'breaks' needs 'times'")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  # a missing duration makes its row carry no evidence, like any missing value
  gap <- replace(s, 9, NA)
  expect_identical(thmm_fit(gap, nstates = 1, model = "ou", kappa = 1)$observed, c(FALSE, TRUE))
})

test_that("unit stretches cost the samples, not the time span", {
  # every unit target, as a plain reference: the nearest sample to each
  every_target <- function(times) {
    N <- length(times)
    targets <- times[1L] + seq_len(floor(times[N] - times[1L]))
    at <- findInterval(targets, times)
    later <- at < N & times[pmin(at + 1L, N)] - targets < targets - times[at]
    at[later] <- at[later] + 1L
    unique(c(1L, at, N))
  }
  set.seed(23)
  for (i in 1:200) {
    times <- cumsum(c(runif(1, -50, 50), rexp(sample(2:300, 1), runif(1, 0.1, 20))))
    expect_identical(Velmora:::stretch_bounds(times, "unit"), every_target(times))
  }
  # a span of 1e8 units with three samples: two stretches, no 1e8 targets
  long <- ou_stats(c(0, 0.5, 0.2), times = c(0, 1, 1e8))
  expect_identical(dim(long), c(2L, 5L))
  expect_identical(unname(long[, "duration"]), c(1, 1e8 - 1))
})
