# The von Mises family (a mean direction and a concentration per state and
# column), tested as the poisson family is (see its test file): the
# log-likelihood against the density by its formula with besselI() through
# a plain-R forward recursion, a fixed point an optimiser cannot improve,
# recovery, a movement track of step lengths and turning angles as the
# product of its parts, the distribution function against integrate(), and
# its data checks. No installed peer has the family.

vm_forward <- function(logE, lengths, init, trans) {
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

vm_logE <- function(x, direction, concentration) {
  vapply(seq_len(nrow(direction)), function(j) {
    l <- vapply(seq_len(ncol(x)), function(k) {
      kappa <- concentration[j, k]
      kappa * cos(x[, k] - direction[j, k]) - log(2 * pi * besselI(kappa, 0))
    }, numeric(nrow(x)))
    rowSums(matrix(l, nrow(x)), na.rm = TRUE)
  }, numeric(nrow(x)))
}

vm_trans <- matrix(c(0.9, 0.05, 0.05, 0.1, 0.85, 0.05, 0.05, 0.1, 0.85), 3, byrow = TRUE)

simulate_track <- function(lengths, trans, seed, direction, concentration, mean = NULL,
                           sd = NULL) {
  set.seed(seed)
  S <- nrow(trans)
  states <- unlist(lapply(lengths, function(n) {
    s <- integer(n)
    s[1] <- sample.int(S, 1)
    for (t in seq_len(n - 1)) s[t + 1] <- sample.int(S, 1, prob = trans[s[t], ])
    s
  }))
  angle <- Velmora:::rvonmises(direction[states], concentration[states])
  step <- if (!is.null(mean)) rgamma(length(states), (mean[states] / sd[states])^2,
                                     mean[states] / sd[states]^2)
  list(angle = angle, step = step, states = states)
}

test_that("the log-likelihood at given parameters is the forward recursion with the density", {
  lengths <- c(120, 1, 70)
  sim <- simulate_track(lengths, vm_trans, 1, c(0, 2, -2.5), c(5, 0.5, 2))
  x <- cbind(sim$angle, rev(sim$angle))
  x[sample(length(x), 20)] <- NA
  x[9, ] <- NA
  x[10, ] <- c(pi, -pi + 1e-12)   # the ends of the range
  direction <- cbind(c(0.1, 2, -3), c(pi, 0, -1))
  concentration <- cbind(c(4, 0, 30), c(1, 1e-3, 400))
  init <- c(0.3, 0.3, 0.4)
  want <- vm_forward(vm_logE(x, direction, concentration), lengths, init, vm_trans)
  for (arithmetic in 0:1) {
    got <- .Call(Velmora:::C_thmm_fit_sequences, x, NULL, as.integer(lengths),
                 cbind(direction, concentration), NULL, init, vm_trans,
                 list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
                      arithmetic = arithmetic,
                      groups = list(list(family = "vonmises", columns = 1:2))))
    expect_equal(got$loglik, want, tolerance = 1e-12)
  }
})

test_that("fitted parameters are a fixed point that an optimiser does not improve", {
  two <- matrix(c(0.95, 0.05, 0.1, 0.9), 2, byrow = TRUE)
  sim <- simulate_track(c(300, 200), two, 2, c(0, 3), c(6, 1))
  fit <- thmm_fit(cbind(angle = sim$angle), nstates = 2, model = "vonmises",
                  lengths = c(300, 200), tol = 1e-12)
  expect_true(fit$converged)
  expect_true(all(diff(fit$loglik) > -1e-9 * abs(fit$loglik[-1])))
  p <- fit$params
  w <- fit$posterior
  x <- fit$O[, 1]
  expect_equal(unname(p$direction[, 1]),
               unname(atan2(colSums(w * sin(x)), colSums(w * cos(x)))), tolerance = 1e-6)
  at <- function(theta)
    vm_forward(vm_logE(fit$O, matrix(theta[1:2]), matrix(exp(theta[3:4]))), fit$lengths,
               fit$init, fit$trans)
  theta <- c(p$direction, log(p$concentration))
  best <- optim(theta, at, control = list(fnscale = -1, reltol = 1e-14, maxit = 2000))
  expect_lte(best$value - as.numeric(logLik(fit)), 1e-6)
  expect_equal(as.numeric(logLik(fit)), at(theta), tolerance = 1e-10)
  threaded <- thmm_fit(cbind(angle = sim$angle), nstates = 2, model = "vonmises",
                       lengths = c(300, 200), tol = 1e-12, threads = 2)
  expect_identical(threaded$params, fit$params)
  expect_identical(threaded$loglik, fit$loglik)
  expect_equal(sqrt(diag(Velmora:::fit_information(fit)$vcov)),
               sqrt(diag(Velmora:::fit_information(fit, "hessian")$vcov)), tolerance = 1e-4)
})

test_that("a movement track of steps and angles is recovered and is the product of its parts", {
  direction <- c(pi - 0.2, 0, 0.3)
  concentration <- c(0.5, 10, 2)
  mean <- c(0.2, 3, 1)
  sd <- c(0.15, 1, 0.6)
  sim <- simulate_track(rep(1000, 3), vm_trans, 3, direction, concentration, mean, sd)
  track <- data.frame(step = sim$step, angle = sim$angle)
  set.seed(3)
  fit <- thmm_fit(track, nstates = 3, lengths = rep(1000, 3), nstart = 3,
                  model = list(step = "gamma", angle = "vonmises"))
  truth <- order(mean)
  expect_equal(unname(fit$params$mean[, 1]), mean[truth], tolerance = 0.08)
  expect_equal(unname(fit$params$concentration[, 1]), concentration[truth], tolerance = 0.15)
  expect_equal(unname(fit$params$direction[, 1]), direction[truth], tolerance = 0.1)
  expect_gt(mean(viterbi_path(fit) == match(sim$states, truth)), 0.9)
  expect_identical(attr(logLik(fit), "df"), as.integer(2 + 6 + 3 * 4))
  r <- residuals(fit)
  expect_lt(max(abs(colMeans(r))), 0.1)
  expect_lt(max(abs(apply(r, 2, sd) - 1)), 0.1)
  again <- simulate(fit, seed = 1)[[1]]
  expect_true(all(again$O[, 2] > -pi & again$O[, 2] <= pi))
  p <- fit$params
  logE <- vm_logE(as.matrix(track["angle"]), p$direction, p$concentration) +
    vapply(1:3, function(j) dgamma(track$step, (p$mean[j, 1] / p$sd[j, 1])^2,
                                   p$mean[j, 1] / p$sd[j, 1]^2, log = TRUE), numeric(3000))
  expect_equal(as.numeric(logLik(fit)), vm_forward(logE, rep(1000, 3), fit$init, fit$trans),
               tolerance = 1e-10)
  one <- thmm_fit(track, nstates = 1, model = c(step = "gamma", angle = "vonmises"))
  angles <- thmm_fit(track["angle"], nstates = 1, model = "vonmises")
  steps <- thmm_fit(track["step"], nstates = 1, model = "gamma")
  expect_equal(as.numeric(logLik(one)), as.numeric(logLik(angles)) + as.numeric(logLik(steps)),
               tolerance = 1e-12)
})

test_that("the distribution function integrates the density and the sampler follows it", {
  cases <- list(c(0.5, 3), c(-3, 0.2), c(3.1, 40), c(0, 400), c(1, 0))
  x <- c(-pi + 1e-9, -2, -0.5, 0, 0.01, 1.5, 3, pi)
  for (case in cases) {
    f <- function(t) exp(case[2] * (cos(t - case[1]) - 1)) /
      (2 * pi * besselI(case[2], 0, expon.scaled = TRUE))
    want <- vapply(x, function(u) integrate(f, -pi, u, rel.tol = 1e-13,
                                            subdivisions = 1000)$value, 0)
    expect_equal(Velmora:::pvonmises(x, case[1], case[2]), want, tolerance = 1e-10)
  }
  set.seed(7)
  draws <- Velmora:::rvonmises(rep(2.5, 20000), 3)
  expect_gt(suppressWarnings(ks.test(draws, function(q) Velmora:::pvonmises(q, 2.5, 3)))$p.value,
            0.01)
})

test_that("angles outside (-pi, pi] are refused, naming the column", {
  O <- cbind(angle = c(0.1, -1, 3, 2, -0.5, 1), step = c(1, 2, 3, 1, 2, 1))
  kept <- O
  for (bad in c(-pi, 3.2, 7))
    expect_error(thmm_fit(replace(O, 3, bad), nstates = 2,
                          model = list(angle = "vonmises", step = "gamma")),
                 "column 'angle' must hold angles in radians on \\(-pi, pi\\]")
  expect_identical(O, kept)
  expect_output(print(thmm_family("vonmises")), "direction, concentration")
})
