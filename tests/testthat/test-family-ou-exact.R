# The ou_exact family: its log-likelihood against a forward recursion with
# dnorm() of the exact OU transition, the fit as a fixed point an optimiser
# cannot improve, recovery at coarse irregular sampling, the data-frame and
# split E-step paths, a mixed fit as the product of its parts, bad input.

ou_forward <- function(logE, lengths, init, trans) {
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

# The transition density written from its definition, per state.
ou_logE <- function(steps, level, rate, sigma) {
  vapply(seq_along(level), function(j) {
    phi <- exp(-rate[j] * steps[, 3])
    v <- sigma[j]^2 * -expm1(-2 * rate[j] * steps[, 3]) / (2 * rate[j])
    d <- dnorm(steps[, 1], level[j] + (steps[, 2] - level[j]) * phi, sqrt(v), log = TRUE)
    ifelse(is.na(d), 0, d)
  }, numeric(nrow(steps)))
}

# Paths whose state may switch at a reading, exactly as the family models
# them, at exponential gaps of mean 1 / per_unit.
ou_paths <- function(lengths, level, rate, sigma, trans, per_unit, seed) {
  set.seed(seed)
  parts <- lapply(lengths, function(n) {
    s <- integer(n)
    s[1] <- sample.int(length(level), 1)
    for (t in seq_len(n - 1)) s[t + 1] <- sample.int(length(level), 1, prob = trans[s[t], ])
    times <- c(0, cumsum(rexp(n - 1, per_unit)))
    x <- numeric(n)
    x[1] <- rnorm(1, level[s[1]], sigma[s[1]] / sqrt(2 * rate[s[1]]))
    for (t in seq_len(n)[-1]) {
      j <- s[t]
      phi <- exp(-rate[j] * (times[t] - times[t - 1]))
      x[t] <- rnorm(1, level[j] + (x[t - 1] - level[j]) * phi,
                    sigma[j] * sqrt((1 - phi^2) / (2 * rate[j])))
    }
    list(steps = ou_steps(x, times), states = s, times = times)
  })
  list(O = lapply(parts, `[[`, "steps"), states = unlist(lapply(parts, `[[`, "states")),
       times = lapply(parts, `[[`, "times"))
}

sticky2 <- matrix(c(0.97, 0.03, 0.04, 0.96), 2, byrow = TRUE)

test_that("the log-likelihood at given parameters is the forward recursion with dnorm", {
  lengths <- c(150, 1, 60, 200)
  sim <- ou_paths(lengths, c(-2, 2), c(1, 2), c(1, 1.5), sticky2, 2, 1)
  steps <- do.call(rbind, sim$O)
  steps[c(20, 90), 1] <- NA       # a gap drops its row and the next
  steps[21, 2] <- NA
  steps[100, 3] <- 1e-9           # tiny steps: the series side of 1 - exp(-u)
  steps[100, 1] <- steps[100, 2] + 1e-5
  steps[101, 3] <- 0.01
  G <- cbind(c(-1.5, 2.5), c(0.7, 3), c(1.2, 0.9))
  init <- c(0.4, 0.6)
  want <- ou_forward(ou_logE(steps, G[, 1], G[, 2], G[, 3]), lengths, init, sticky2)
  for (arithmetic in 0:1) {
    got <- .Call(Velmora:::C_thmm_fit_sequences, steps, NULL, as.integer(lengths), G, NULL,
                 init, sticky2,
                 list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
                      arithmetic = arithmetic, variance_floor = rep(1e-8, 3),
                      groups = list(list(family = "ou_exact", columns = 1:3))))
    expect_equal(got$loglik, want, tolerance = 1e-12)
  }
})

test_that("the fit is a fixed point that an optimiser does not improve", {
  sim <- ou_paths(c(400, 300), c(-2, 2), c(1, 2), c(1, 1), sticky2, 3, 2)
  fit <- thmm_fit(sim$O, nstates = 2, model = "ou_exact", tol = 1e-12, maxit = 2000)
  expect_true(fit$converged)
  expect_true(all(diff(fit$loglik) > -1e-9 * abs(fit$loglik[-1])))
  p <- fit$params
  at <- function(theta) {
    logE <- ou_logE(fit$O, theta[1:2], exp(theta[3:4]), exp(theta[5:6]))
    ou_forward(logE, fit$lengths, fit$init, fit$trans)
  }
  theta <- c(p$level[, 1], log(p$rate[, 1]), log(p$sigma[, 1]))
  expect_equal(as.numeric(logLik(fit)), at(theta), tolerance = 1e-10)
  best <- optim(theta, at, control = list(fnscale = -1, reltol = 1e-14, maxit = 2000))
  expect_lte(best$value - as.numeric(logLik(fit)), 1e-6)
  again <- .Call(Velmora:::C_thmm_fit_sequences, fit$O, NULL, as.integer(fit$lengths),
                 unname(fit$emission), NULL, fit$init, unname(fit$trans),
                 list(kappa = 1, maxit = 1L, minit = 1L, tol = 0, verbose = 0L,
                      variance_floor = fit$variance_floor,
                      groups = list(list(family = "ou_exact", columns = 1:3))))
  expect_equal(again$G, unname(fit$emission), tolerance = 1e-7)
})

test_that("the truth is recovered at 2 and 5 readings per unit, within its intervals", {
  # the README's tracks, 300 and 200 time units, their states switching at
  # readings as the family assumes
  truth <- c(-2, 2, 1, 2, 1, 1.5)
  for (per_unit in c(2, 5)) {
    sim <- ou_paths(c(300, 200) * per_unit, truth[1:2], truth[3:4], truth[5:6],
                    rbind(c(1 - 0.05 / per_unit, 0.05 / per_unit),
                          c(0.05 / per_unit, 1 - 0.05 / per_unit)),
                    per_unit, 10 + per_unit)
    set.seed(1)
    fit <- thmm_fit(sim$O, nstates = 2, model = "ou_exact")
    ci <- confint(fit)[1:6, ]
    expect_true(all(ci[, 1] < truth & truth < ci[, 2]), info = paste(per_unit, "per unit"))
    p <- fit$params
    expect_equal(unname(c(p$level, p$rate, p$sigma)), truth, tolerance = 0.15)
    expect_gt(mean(viterbi_path(fit) == sim$states), 0.95)
  }
})

test_that("a long frame, a list of ou_steps() and the split E-step give the same fit", {
  sim <- ou_paths(c(120, 80, 150), c(-1, 3), c(0.5, 2), c(1, 2), sticky2, 2, 4)
  tracks <- data.frame(id = rep(c("b", "a", "c"), c(120, 80, 150)),
                       time = unlist(sim$times) + 10, x = unlist(lapply(sim$O, `[`, , 1)))
  tracks <- tracks[sample(nrow(tracks)), ]
  set.seed(1)
  from_frame <- thmm_fit(data = tracks, response = "x", id = "id", time = "time",
                         nstates = 2, model = "ou_exact")
  set.seed(1)
  from_list <- thmm_fit(sim$O[c(2, 1, 3)], nstates = 2, model = "ou_exact")
  expect_equal(from_frame$params, from_list$params, tolerance = 1e-10)
  expect_equal(as.numeric(logLik(from_frame)), as.numeric(logLik(from_list)), tolerance = 1e-10)
  expect_identical(colnames(from_frame$O), c("x", "x_previous", "dt"))
  # restarts go through the family's starting values
  set.seed(2)
  restarted <- thmm_fit(sim$O, nstates = 2, model = "ou_exact", nstart = 3)
  expect_gte(as.numeric(logLik(restarted)), as.numeric(logLik(from_list)) - 1e-6)

  O <- do.call(rbind, sim$O)
  lengths <- c(120L, 80L, 150L)
  ctl <- list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
              variance_floor = rep(1e-6, 3),
              groups = list(list(family = "ou_exact", columns = 1:3)))
  p <- list(G = cbind(c(-0.5, 2), c(1, 1), c(1, 1)), init = c(0.5, 0.5), trans = sticky2)
  mem <- .Call(Velmora:::C_thmm_fit_sequences, O, NULL, lengths, p$G, NULL, p$init, p$trans,
               utils::modifyList(ctl, list(maxit = 4L)))
  chunk <- list(1:200, 201:350)
  for (it in 1:4) {
    e1 <- .Call(Velmora:::C_thmm_estep, O[chunk[[1]], ], NULL, lengths[1:2], p$G, NULL,
                p$init, p$trans, ctl)
    e2 <- .Call(Velmora:::C_thmm_estep, O[chunk[[2]], ], NULL, lengths[3], p$G, NULL,
                p$init, p$trans, ctl)
    blocks <- cbind(e1$statistics, e2$statistics)
    pooled <- Reduce(`+`, lapply(seq_len(ncol(blocks)), function(k) blocks[, k]))
    p <- .Call(Velmora:::C_thmm_solve, pooled, 3L, e1$observed + e2$observed, p$G, NULL,
               p$init, p$trans, ctl)
  }
  expect_identical(p[c("G", "init", "trans")], mem[c("G", "init", "trans")])
})

test_that("the methods work through the family", {
  sim <- ou_paths(c(300, 200), c(-2, 2), c(1, 2), c(1, 1), sticky2, 2, 5)
  fit <- thmm_fit(sim$O, nstates = 2, model = "ou_exact")
  expect_identical(names(fit$params), c("level", "rate", "sigma"))
  expect_identical(attr(logLik(fit), "df"), as.integer(1 + 2 + 2 * 3))
  expect_gt(mean(viterbi_path(fit) == sim$states), 0.9)
  expect_output(print(fit), "Ornstein-Uhlenbeck path")
  r <- residuals(fit)[, 1]
  expect_true(all(is.na(r[c(1, 301)])))
  expect_lt(abs(mean(r, na.rm = TRUE)), 0.1)
  expect_lt(abs(sd(r, na.rm = TRUE) - 1), 0.1)
  again <- simulate(fit, seed = 1)[[1]]
  expect_identical(dim(again$O), dim(fit$O))
  expect_identical(again$O[-c(1, 301), 2], again$O[-c(300, 500), 1])
  expect_equal(again$O[-c(1, 301), 3], fit$O[-c(1, 301), 3])
  expect_true(all(is.finite(sqrt(diag(vcov(fit)))[1:6])))
})

test_that("a fit of an OU path and a gaussian column is the product of its parts", {
  sim <- ou_paths(300, c(-2, 2), c(1, 2), c(1, 1), sticky2, 2, 6)
  O <- cbind(sim$O[[1]], z = rnorm(300, c(0, 3)[sim$states]))
  model <- list(track = list("ou_exact", columns = c("x", "x_previous", "dt")), z = "gaussian")
  mixed <- thmm_fit(O, nstates = 2, model = model)
  p <- mixed$params
  logE <- ou_logE(O, p$level[, 1], p$rate[, 1], p$sigma[, 1]) +
    vapply(1:2, function(j) dnorm(O[, "z"], p$mean[j, ], sqrt(p$variance[j, ]), log = TRUE),
           numeric(300))
  expect_equal(as.numeric(logLik(mixed)), ou_forward(logE, 300, mixed$init, mixed$trans),
               tolerance = 1e-10)
  one <- thmm_fit(O, nstates = 1, model = model)
  path <- thmm_fit(O[, 1:3], nstates = 1, model = "ou_exact")
  normal <- thmm_fit(O[, "z"], nstates = 1, model = list(V1 = "gaussian"))
  expect_equal(as.numeric(logLik(one)), as.numeric(logLik(path)) + as.numeric(logLik(normal)),
               tolerance = 1e-10)
  expect_equal(one$params$rate, path$params$rate, tolerance = 1e-10)
})

test_that("bad paths are refused, naming the column", {
  steps <- ou_steps(c(0.1, 0.5, 0.3, 0.9, 0.2, 0.4), times = c(0, 1, 2.5, 3, 4, 6))
  kept <- steps
  cases <- list(
    list(replace(steps, 3 * 6 - 2, 0), "ou_exact", "column 'dt' \\(the time steps\\) must be positive"),
    list(steps[, 1:2], "ou_exact", "needs the 3 columns of ou_steps"),
    list(steps, list(track = list("ou_exact", columns = c("x", "dt"))),
         "needs the 3 columns of ou_steps")
  )
  for (case in cases)
    expect_error(thmm_fit(case[[1]], nstates = 2, model = case[[2]]), case[[3]])
  expect_identical(steps, kept)
  expect_error(ou_steps(1:3, times = c(0, 2, 1)), "'times' must be finite, strictly increasing")
  expect_error(ou_steps("a"), "'x' must be a numeric vector")
  expect_error(thmm_fit(ou_steps(1), nstates = 1, model = "ou_exact"), "no observed row")
  expect_identical(unname(ou_steps(c(1, 2, 4), times = c(0, 0.5, 2))[, 2:3]),
                   cbind(c(NA, 1, 2), c(NA, 0.5, 1.5)))
})
