# The set-of-sequences engine reached directly: threads, the scaled E-step,
# estimated variances, timed OU stretches and the split E-step / M-step,
# each against a plain-R computation, a known property, or the log-space
# path it must reproduce.

engine_fit <- function(O, lengths, G, init, trans, X = NULL, H = NULL, ...) {
  control <- utils::modifyList(list(model = 0L, kappa = 0.5, maxit = 0L, minit = 0L,
                                    tol = 0, verbose = 0L), list(...))
  .Call(Velmora:::C_thmm_fit_sequences, O, X, as.integer(lengths), G, H, init, trans,
        control)
}

rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-12))

sticky <- function(S, stay = 0.9) {
  A <- matrix((1 - stay) / (S - 1), S, S)
  diag(A) <- stay
  A
}

# Seeded fixtures: both emission models and the gaussian one, with and
# without X, one and several sequences, with gaps.
engine_fixture <- function(seed, model = 0L, lengths = c(60, 45, 80), S = 3L,
                           with_X = FALSE, gaps = 0.1) {
  set.seed(seed)
  N <- sum(lengths)
  path <- rep(rep_len(seq_len(S), N %/% 15 + 1), each = 15)[seq_len(N)]
  centres <- seq(-3, 3, length.out = S)
  if (model == 1L) {
    O <- sim_ou_stats(N, a = centres, b = rep(1, S), trans = sticky(S), kappa = 0.5,
                      sub = 10L)$O
    G <- cbind(centres * 0.8, rep(0.7, S))
  } else {
    O <- cbind(rnorm(N, centres[path]), rnorm(N, -centres[path]))
    G <- cbind(centres * 0.8, -centres * 0.8)
    if (model == 2L) G <- cbind(G, matrix(1.5, S, 2))
  }
  if (gaps > 0) O[sample(length(O), round(gaps * length(O)))] <- NA
  X <- if (with_X) matrix(rnorm(N * 2), N, 2) else NULL
  list(O = O, lengths = lengths, G = G, init = rep(1 / S, S), trans = sticky(S),
       X = X, H = if (with_X) matrix(0, S, 2) else NULL, model = model)
}

fit_fixture <- function(f, ...) {
  extra <- list(...)
  if (f$model == 2L && is.null(extra$variance_floor))
    extra$variance_floor <- c(1e-4, 1e-4)
  do.call(engine_fit, c(list(f$O, f$lengths, f$G, f$init, f$trans, X = f$X, H = f$H,
                             model = f$model), extra))
}

test_that("every thread count gives the same bits, in log space and scaled", {
  cases <- list(engine_fixture(1, 0L, with_X = TRUE),
                engine_fixture(2, 1L, lengths = 400, gaps = 0.05),
                engine_fixture(3, 2L, lengths = rep(20, 30)))
  for (f in cases) for (arithmetic in 0:1) {
    one <- fit_fixture(f, maxit = 8L, threads = 1L, arithmetic = arithmetic)
    for (threads in c(2L, 3L, 4L, 8L, 16L))
      expect_identical(fit_fixture(f, maxit = 8L, threads = threads,
                                   arithmetic = arithmetic), one)
  }
})

test_that("the scaled E-step agrees with the log-space one step by step", {
  cases <- list(engine_fixture(11, 0L), engine_fixture(12, 0L, with_X = TRUE),
                engine_fixture(13, 1L, lengths = c(150, 90)),
                engine_fixture(14, 2L, lengths = rep(25, 8)),
                engine_fixture(15, 0L, lengths = 300, gaps = 0.3))
  for (f in cases) {
    for (maxit in c(0L, 1L, 5L, 20L)) {
      lg <- fit_fixture(f, maxit = maxit, minit = maxit, arithmetic = 0L)
      sc <- fit_fixture(f, maxit = maxit, minit = maxit, arithmetic = 1L)
      expect_lt(rel_diff(sc$loglik, lg$loglik), 1e-10)
      expect_lt(rel_diff(sc$G, lg$G), 1e-10)
      expect_lt(rel_diff(sc$trans, lg$trans), 1e-10)
      expect_lt(max(abs(sc$posterior - lg$posterior)), 1e-10)
      expect_identical(sc$states, lg$states)
      expect_identical(sc$fallbacks, 0L)
    }
    expect_true(all(diff(fit_fixture(f, maxit = 30L, arithmetic = 1L)$loglik) > -1e-9))
  }
})

test_that("an outlier cannot zero a row, and lost scaled numbers fall back to log space", {
  set.seed(4)
  O <- matrix(c(rnorm(40), rnorm(40, 4)), ncol = 1)
  G <- matrix(c(0, 4))
  # an observation a million standard deviations away: every state's score
  # underflows, but the row's own maximum is taken out first. (Log space
  # loses about 1e-4 of each posterior here: its forward values are near
  # -5e11, and the posterior's exponent is their difference.)
  far <- O
  far[30] <- 1e6
  sc <- engine_fit(far, 80, G, c(0.5, 0.5), sticky(2), arithmetic = 1L)
  ref <- ref_forward_backward(c(0.5, 0.5), sticky(2), ref_emission(far, G, 0.5))
  expect_identical(sc$fallbacks, 0L)
  expect_lt(rel_diff(sc$loglik, ref$loglik), 1e-14)
  expect_lt(max(abs(sc$posterior - ref$posterior)), 1e-12)

  # the only way into the state the data demand is a subnormal transition:
  # the forward normaliser is subnormal there
  trapped <- matrix(c(rep(0, 40), rep(30, 40)), ncol = 1)
  A <- matrix(c(1, 0, 1e-310, 1), 2)
  lg <- engine_fit(trapped, 80, G, c(1, 0), A)
  sc <- engine_fit(trapped, 80, G, c(1, 0), A, arithmetic = 1L)
  expect_identical(sc$fallbacks, 1L)
  expect_identical(sc[c("loglik", "posterior", "states")], lg[c("loglik", "posterior", "states")])

  # one bad sequence among good ones: only it goes through log space
  both <- rbind(O, trapped)
  sc2 <- engine_fit(both, c(80, 80), G, c(1, 0), A, arithmetic = 1L, maxit = 2L)
  lg2 <- engine_fit(both, c(80, 80), G, c(1, 0), A, maxit = 2L)
  expect_gte(sc2$fallbacks, 1L)
  expect_lte(sc2$fallbacks, 3L)
  expect_lt(rel_diff(sc2$loglik, lg2$loglik), 1e-10)
})

# Gaussian reference: per-state normal densities in linear space.
gaussian_logE <- function(O, G) {
  K <- ncol(O)
  sapply(seq_len(nrow(G)), function(j) {
    d <- sapply(seq_len(K), function(k)
      stats::dnorm(O[, k], G[j, k], sqrt(G[j, K + k]), log = TRUE))
    rowSums(matrix(d, nrow(O)), na.rm = TRUE)
  })
}

test_that("the gaussian model: likelihood, one EM step, fixed point and the floor", {
  f <- engine_fixture(21, 2L, lengths = 150, gaps = 0.05)
  logE <- gaussian_logE(f$O, f$G)
  ref <- ref_forward_backward(f$init, f$trans, logE)
  fit0 <- fit_fixture(f)
  expect_equal(fit0$loglik, ref$loglik, tolerance = 1e-12)

  # one step: means and variances weighted over the observed coordinates
  post <- ref$posterior
  K <- ncol(f$O)
  obs <- !is.na(f$O)
  Oz <- ifelse(obs, f$O, 0)
  w <- crossprod(post, obs)
  means <- crossprod(post, Oz) / w
  vars <- sapply(seq_len(K), function(k) {
    d2 <- outer(f$O[, k], means[, k], "-")^2
    d2[!obs[, k], ] <- 0
    colSums(post * d2) / w[, k]
  })
  fit1 <- fit_fixture(f, maxit = 1L)
  expect_equal(fit1$G, cbind(means, vars), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(fit1$trans, ref$xi / rowSums(ref$xi), tolerance = 1e-10)

  # at convergence each variance is its posterior-weighted residual variance
  conv <- fit_fixture(f, maxit = 2000L, tol = 1e-14)
  again <- fit_fixture(list(O = f$O, lengths = f$lengths, G = conv$G, init = conv$init,
                            trans = conv$trans, X = NULL, H = NULL, model = 2L),
                       maxit = 1L)
  expect_equal(again$G, conv$G, tolerance = 1e-7)
  expect_true(all(diff(conv$loglik) > -1e-9))

  # a state sitting on one repeated value hits the floor instead of Inf
  O <- matrix(c(rep(5, 30), rnorm(30)), ncol = 1)
  collapse <- engine_fit(O, 60, cbind(c(5, 0), c(1, 1)), c(0.5, 0.5), sticky(2),
                         model = 2L, maxit = 50L, variance_floor = 1e-3)
  expect_identical(collapse$G[1, 2], 1e-3)
  expect_true(all(is.finite(collapse$loglik)))
})

test_that("an estimated kappa: normalised likelihood, monotone trace, fixed point", {
  f <- engine_fixture(31, 0L, lengths = c(100, 120), gaps = 0.1)
  m <- sum(!is.na(f$O))
  raw <- fit_fixture(f, kappa = 0.7)
  normal <- fit_fixture(f, kappa = 0.7, normalise = 1L)
  expect_equal(normal$loglik, raw$loglik + (m / 2) * log(0.7 / pi), tolerance = 1e-14)
  rows <- split(seq_len(nrow(f$O)), rep(seq_along(f$lengths), f$lengths))
  per_sequence <- vapply(rows, function(r)
    ref_forward_backward(f$init, f$trans,
                         gaussian_logE(f$O[r, ], cbind(f$G, 1 / 1.4, 1 / 1.4)))$loglik, 0)
  expect_equal(normal$loglik, sum(per_sequence), tolerance = 1e-12)

  est <- fit_fixture(f, kappa = 0.05, estimate_kappa = 1L, maxit = 500L, tol = 1e-13)
  expect_true(all(diff(est$loglik) > -1e-9))
  post <- est$posterior
  d2 <- sapply(seq_len(nrow(est$G)), function(j)
    rowSums(sweep(f$O, 2, est$G[j, ])^2, na.rm = TRUE))
  expect_equal(est$kappa, m / (2 * sum(post * d2)), tolerance = 1e-6)
  # the data are unit-variance normal about their centres: kappa near 1/2
  expect_equal(est$kappa, 0.5, tolerance = 0.15)
})

test_that("split E-steps pooled in sequence order reproduce the in-memory fit", {
  f <- engine_fixture(41, 0L, lengths = c(30, 50, 20, 70), with_X = TRUE)
  control <- list(model = 0L, kappa = 0.3, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
                  estimate_kappa = 1L, arithmetic = 1L)
  mem <- do.call(engine_fit, c(list(f$O, f$lengths, f$G, f$init, f$trans, X = f$X,
                                    H = f$H), utils::modifyList(control, list(maxit = 6L))))
  rows <- split(seq_len(nrow(f$O)), rep(seq_along(f$lengths), f$lengths))
  chunks <- list(1L, 2:3, 4L)
  p <- list(G = f$G, H = f$H, init = f$init, trans = f$trans, kappa = 0.3)
  trace <- numeric()
  for (it in 0:6) {
    ctl <- utils::modifyList(control, list(kappa = p$kappa))
    parts <- lapply(chunks, function(ch) {
      r <- unlist(rows[ch])
      .Call(Velmora:::C_thmm_estep, f$O[r, , drop = FALSE], f$X[r, , drop = FALSE],
            as.integer(f$lengths[ch]), p$G, p$H, p$init, p$trans, ctl)
    })
    trace <- c(trace, Reduce(`+`, unlist(lapply(parts, `[[`, "sequence.loglik"))))
    if (it == 6) break
    blocks <- do.call(cbind, lapply(parts, `[[`, "statistics"))
    pooled <- Reduce(`+`, lapply(seq_len(ncol(blocks)), function(k) blocks[, k]))
    observed <- Reduce(`+`, lapply(parts, `[[`, "observed"))
    p <- .Call(Velmora:::C_thmm_solve, pooled, length(f$lengths), observed, p$G, p$H,
               p$init, p$trans, ctl)
  }
  expect_identical(trace, mem$loglik)
  expect_identical(p[c("G", "H", "init", "trans", "kappa")],
                   mem[c("G", "H", "init", "trans", "kappa")])
})

test_that("OU stretches with durations: unit durations, additivity, fixed point", {
  set.seed(51)
  O <- sim_ou_stats(300, a = c(-2, 4), b = c(1, 2), trans = sticky(2, 0.95),
                    kappa = 0.5, sub = 10L)$O
  G <- cbind(c(-1, 3), c(0.5, 1))
  unit <- engine_fit(O, 300, G, c(0.5, 0.5), sticky(2), model = 1L, maxit = 40L)
  timed <- engine_fit(cbind(O, 1), 300, G, c(0.5, 0.5), sticky(2), model = 1L, maxit = 40L)
  expect_identical(timed, unit)

  # the score of a stretch is the sum of the scores of its halves
  joined <- cbind(rowsum(O, rep(1:150, each = 2), reorder = FALSE), 2)
  dimnames(joined) <- NULL
  one <- matrix(c(1.5, 0.7), 1)
  expect_equal(engine_fit(joined, 150, one, 1, matrix(1), model = 1L)$loglik,
               engine_fit(O, 300, one, 1, matrix(1), model = 1L)$loglik, tolerance = 1e-12)

  fit <- engine_fit(joined, 150, G, c(0.5, 0.5), sticky(2), model = 1L, maxit = 3000L,
                    tol = 1e-15)
  expect_true(all(diff(fit$loglik) > -1e-9))
  again <- engine_fit(joined, 150, fit$G, fit$init, fit$trans, model = 1L, maxit = 1L)
  expect_equal(again$G, fit$G, tolerance = 1e-6)
})
