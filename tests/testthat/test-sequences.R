# Several sequences sharing one set of parameters, and missing values.

seq_trans <- matrix(c(0.85, 0.15, 0.2, 0.8), 2, byrow = TRUE)

# Three short two-statistic sequences with a one-row sequence, an all-missing
# row in the middle, one at the start of a sequence, one at the end, and
# single missing coordinates.
gappy_sqdist <- function(seed = 61) {
  set.seed(seed)
  lengths <- c(9L, 1L, 12L)
  state <- c(1, 1, 2, 2, 2, 1, 1, 2, 2, 2, rep(c(1, 2), each = 6))
  O <- cbind(c(0, 2.5)[state], c(0, 1)[state]) + matrix(rnorm(44, sd = 0.6), 22)
  O[4, ] <- NA
  O[11, ] <- NA          # first row of the third sequence
  O[22, ] <- NaN         # last row of the third sequence
  O[c(2, 15), 1] <- NA
  O[7, 2] <- NA
  X <- cbind(x1 = rnorm(22), x2 = state + rnorm(22, sd = 0.1))
  X[c(3, 12), 1] <- NA
  X[4, ] <- NA
  list(O = O, X = X, lengths = lengths)
}

gappy_ou <- function(seed = 62) {
  set.seed(seed)
  O <- thmm_simulate(c(30, 1, 25), cbind(c(-1, 3), c(0.5, 1.5)), c(0.5, 0.5), seq_trans,
                     model = "ou", kappa = 1, substeps = 20)$O
  O[5, 2] <- NA          # one statistic missing leaves the whole row out
  O[c(18, 19), ] <- NA
  O[32, 4] <- NaN        # first row of the third sequence
  list(O = O, lengths = c(30L, 1L, 25L))
}

cut_rows <- function(O, lengths) {
  ends <- cumsum(lengths)
  lapply(seq_along(lengths), function(s) O[(ends[s] - lengths[s] + 1):ends[s], , drop = FALSE])
}

test_that("one EM step over several sequences with gaps matches the plain-R reference", {
  sq <- gappy_sqdist()
  ou <- gappy_ou()
  G_sq <- rbind(c(0.2, 0.1), c(2, 0.8))
  H0 <- rbind(c(0, 1), c(0, 2))
  cases <- list(
    list(label = "sqdist", data = sq, model = 0L, kappa = 1.5, G = G_sq, X = NULL, H = NULL),
    list(label = "sqdist with X", data = sq, model = 0L, kappa = 0.7, G = G_sq,
         X = sq$X, H = H0),
    list(label = "OU", data = ou, model = 1L, kappa = 1, G = rbind(c(0, 1), c(2, 1)),
         X = NULL, H = NULL),
    list(label = "OU with X", data = ou, model = 1L, kappa = 2, G = rbind(c(-0.5, 0.7), c(2, 1.2)),
         X = ou$O[, 1:2], H = H0)
  )
  init <- c(0.3, 0.7)
  for (case in cases) {
    d <- case$data
    model <- if (case$model == 1L) "ou" else "sqdist"
    X <- if (is.null(case$X)) NULL else cut_rows(case$X, d$lengths)
    expect_warning(fit <- thmm_fit(cut_rows(d$O, d$lengths), model = model,
                                   kappa = case$kappa, X = X, G = case$G, H = case$H,
                                   init = init, trans = seq_trans, maxit = 1, tol = 0),
                   "did not converge")
    step <- ref_em_step_sequences(d$O, d$lengths, case$G, init, seq_trans, case$kappa,
                                  case$model, X = case$X, H = case$H)
    at_new <- ref_em_step_sequences(d$O, d$lengths, step$G, step$init, step$trans,
                                    case$kappa, case$model, X = case$X, H = step$H)
    info <- case$label
    # the squared-distance likelihood is reported with its Gaussian constant,
    # (m / 2) log(kappa / pi) for the m observed values of each sequence
    seen <- unname(rowsum(rowSums(!is.na(d$O)), rep(seq_along(d$lengths), d$lengths))[, 1])
    constant <- if (case$model == 0L) seen / 2 * log(case$kappa / pi) else 0 * seen
    expect_equal(unname(fit$G), step$G, tolerance = 1e-10, info = info)
    if (is.null(case$X)) expect_null(fit$H, info = info)
    else expect_equal(unname(fit$H), step$H, tolerance = 1e-10, info = info)
    expect_equal(unname(fit$init), step$init, tolerance = 1e-10, info = info)
    expect_equal(unname(fit$trans), step$trans, tolerance = 1e-10, info = info)
    expect_equal(fit$loglik, c(step$loglik, at_new$loglik) + sum(constant), tolerance = 1e-10,
                 info = info)
    expect_equal(unname(fit$sequence.loglik), at_new$sequence.loglik + constant,
                 tolerance = 1e-10, info = info)
    e <- ref_estep_sequences(d$O, d$lengths, step$G, step$init, step$trans, case$kappa,
                             case$model)
    expect_equal(unname(fit$posterior), e$posterior, tolerance = 1e-10, info = info)
  }
})

test_that("sequences are independent given the parameters; one sequence is the old routine", {
  d <- gappy_sqdist(63)
  G <- rbind(c(0, 0), c(2.5, 1))
  init <- c(0.6, 0.4)
  joint <- thmm_fit(cut_rows(d$O, d$lengths), G = G, init = init, trans = seq_trans,
                    kappa = 1.2, maxit = 0)
  parts <- cut_rows(d$O, d$lengths)
  # the one-row sequence leaves a state without weight, and says so
  single <- which(d$lengths == 1L)
  alone <- lapply(seq_along(parts), function(i) {
    one <- function() thmm_fit(parts[[i]], G = G, init = init, trans = seq_trans,
                               kappa = 1.2, maxit = 0)
    if (i %in% single) expect_warning(fit <- one(), "has vanished") else fit <- one()
    fit
  })
  expect_equal(joint$loglik, sum(vapply(alone, function(f) f$loglik, 1)), tolerance = 1e-12)
  expect_equal(unname(joint$sequence.loglik), vapply(alone, function(f) f$loglik, 1),
               tolerance = 1e-12)
  expect_identical(joint$states, unlist(lapply(alone, `[[`, "states")))
  expect_equal(unname(joint$viterbi.loglik),
               vapply(alone, function(f) unname(f$viterbi.loglik), 1), tolerance = 1e-12)
  expect_equal(unname(joint$posterior),
               do.call(rbind, lapply(alone, function(f) unname(f$posterior))),
               tolerance = 1e-12)
  # each sequence's path is its own Viterbi path
  logE <- ref_emission_gaps(d$O, G, 1.2)
  paths <- lapply(split(seq_len(nrow(d$O)), joint$sequence), function(rows)
    if (length(rows) == 1L) which.max(log(init) + logE[rows, ])
    else ref_viterbi(init, seq_trans, logE[rows, , drop = FALSE])$path)
  expect_identical(viterbi_path(joint, by_sequence = TRUE), lapply(paths, as.integer))

  # With a single complete sequence the new routine gives every bit of the old.
  set.seed(64)
  O <- cbind(c(rnorm(80), rnorm(80, 3)), rnorm(160))
  X <- matrix(rnorm(320), 160)
  ou <- sim_ou_stats(150, a = c(0, 3), b = c(0.5, 2), trans = seq_trans, kappa = 0.5)$O
  calls <- list(
    list(O = O, X = NULL, G = rbind(c(-1, 0), c(1, 1)), H = NULL, model = 0L),
    list(O = O, X = X, G = rbind(c(-1, 0), c(1, 1)), H = matrix(0, 2, 2), model = 0L),
    list(O = ou, X = NULL, G = rbind(c(0.5, 1), c(2, 1)), H = NULL, model = 1L),
    list(O = ou, X = X[1:150, ], G = rbind(c(0.5, 1), c(2, 1)), H = matrix(1, 2, 2),
         model = 1L))
  for (a in calls) {
    old <- .Call(Velmora:::C_thmm_fit, a$O, a$X, a$G, a$H, init, seq_trans, a$model,
                 0.5, 30L, 0L, 1e-10, 0L)
    new <- native_fit_sequences(a$O, nrow(a$O), a$G, init, seq_trans, model = a$model,
                                kappa = 0.5, maxit = 30L, tol = 1e-10, X = a$X, H = a$H)
    same <- setdiff(names(old), if (is.null(a$X)) "H")
    expect_identical(new[same], old[same])
    expect_identical(new$sequence.loglik, new$loglik[new$iter + 1L])
  }
})

test_that("splitting a sequence drops exactly the transition across the cut", {
  # Points at the two centres and a large kappa: the posteriors are 0 or 1,
  # so one M-step gives transition counts.
  O <- c(0, 0, 10, 10, 0, 0)
  fit <- function(data, ...) {
    expect_warning(one_step <- thmm_fit(data, G = c(0, 10), init = c(0.5, 0.5),
                                        trans = seq_trans, kappa = 50, maxit = 1, ...),
                   "did not converge")
    one_step
  }
  whole <- fit(O)
  # 1->1 twice, 1->2 once; 2->2 once, 2->1 once
  expect_equal(unname(whole$trans), rbind(c(2, 1) / 3, c(1, 1) / 2), tolerance = 1e-12)
  expect_equal(unname(whole$init), c(1, 0), tolerance = 1e-12)
  # the cut between rows 3 and 4 takes away the one 2->2 transition
  split <- fit(O, lengths = c(3, 3))
  expect_equal(unname(split$trans), rbind(c(2, 1) / 3, c(1, 0)), tolerance = 1e-12)
  expect_equal(unname(split$init), c(0.5, 0.5), tolerance = 1e-12)
  expect_identical(split$states, c(1L, 1L, 2L, 2L, 1L, 1L))
  # a cut inside a run of state 1 takes away a 1->1 transition instead
  cut1 <- fit(O, lengths = c(5, 1))
  expect_equal(unname(cut1$trans), rbind(c(1, 1) / 2, c(1, 1) / 2), tolerance = 1e-12)
  expect_equal(unname(cut1$init), c(1, 0), tolerance = 1e-12)
})

# Forward recursion in linear space, multiplying by the emission only at rows
# with an observation; the emission of a row sums over its observed
# coordinates only.
forward_with_gaps <- function(O, G, init, trans, kappa) {
  n <- nrow(O); S <- nrow(G)
  emission <- function(t) {
    seen <- !is.na(O[t, ])
    if (!any(seen)) return(rep(1, S))
    vapply(seq_len(S), function(j) exp(-kappa * sum((O[t, seen] - G[j, seen])^2)), 1)
  }
  alpha <- matrix(0, n, S)
  alpha[1, ] <- init * emission(1)
  for (t in seq_len(n - 1) + 1)
    alpha[t, ] <- as.vector(alpha[t - 1, ] %*% trans) * emission(t)
  beta <- matrix(1, n, S)
  for (t in rev(seq_len(n - 1)))
    beta[t, ] <- as.vector(trans %*% (emission(t + 1) * beta[t + 1, ]))
  list(loglik = log(sum(alpha[n, ])), alpha = alpha, beta = beta)
}

test_that("rows without observations leave the likelihood and take their neighbours' prediction", {
  O <- rbind(c(NA, NA), c(0.1, -0.2), c(NA, 0.9), c(NA, NA), c(NA, NA), c(2.2, 1.1),
             c(0.3, NA), c(NA, NA))
  G <- rbind(c(0, 0), c(2, 1))
  init <- c(0.7, 0.3)
  kappa <- 0.8
  fit <- thmm_fit(O, G = G, init = init, trans = seq_trans, kappa = kappa, maxit = 0)
  ref <- forward_with_gaps(O, G, init, seq_trans, kappa)
  expect_equal(fit$loglik, ref$loglik + sum(!is.na(O)) / 2 * log(kappa / pi), tolerance = 1e-12)
  expect_identical(fit$observed, rowSums(!is.na(O)) > 0)
  expect_identical(nobs(fit), 4L)
  # An unobserved row's posterior is the filtered state of the row before it
  # carried one step by trans (init for the first row), weighted by the
  # backward message of the rows after it; the last row has none.
  filtered <- ref$alpha / rowSums(ref$alpha)
  for (t in which(!fit$observed)) {
    predicted <- if (t == 1) init else as.vector(filtered[t - 1, ] %*% seq_trans)
    p <- predicted * ref$beta[t, ]
    expect_equal(unname(fit$posterior[t, ]), p / sum(p), tolerance = 1e-10,
                 info = paste("row", t))
  }
  expect_equal(unname(fit$posterior[8, ]), as.vector(filtered[7, ] %*% seq_trans),
               tolerance = 1e-10)

  # Under the OU model a row missing any one statistic is left out whole.
  d <- gappy_ou()
  G_ou <- rbind(c(0, 1), c(2, 1))
  with_gaps <- thmm_fit(d$O, lengths = d$lengths, model = "ou", G = G_ou, init = init,
                        trans = seq_trans, kappa = 1, maxit = 0)
  blanked <- d$O
  blanked[rowSums(is.na(blanked)) > 0, ] <- NA
  whole_rows <- thmm_fit(blanked, lengths = d$lengths, model = "ou", G = G_ou, init = init,
                         trans = seq_trans, kappa = 1, maxit = 0)
  expect_identical(with_gaps$loglik, whole_rows$loglik)
  expect_identical(nobs(with_gaps), sum(rowSums(is.na(d$O)) == 0))
})

test_that("fits with a fifth of the rows missing recover simulated parameters", {
  set.seed(65)
  G_true <- rbind(c(0, 0), c(2, 1))
  sim <- thmm_simulate(c(700, 500, 300), G_true, init = c(0.5, 0.5), trans = iface_trans2,
                       kappa = 2)
  O <- sim$O
  gone <- sample.int(nrow(O), 0.2 * nrow(O))
  O[gone, ] <- NA
  O[sample(setdiff(seq_len(nrow(O)), gone), 100), 2] <- NA
  fit <- thmm_fit(O, lengths = sim$lengths, nstates = 2, kappa = 2, tol = 1e-12)
  ord <- iface_state_order(fit)
  expect_equal(unname(fit$G[ord, ]), G_true, tolerance = 0.05)
  expect_equal(unname(fit$trans[ord, ord]), iface_trans2, tolerance = 0.25)
  expect_gt(mean(match(fit$states, ord)[-gone] == sim$states[-gone]), 0.97)
  expect_gt(mean(match(fit$states, ord)[gone] == sim$states[gone]), 0.8)
  expect_true(all(diff(fit$loglik) >= -1e-8 * abs(fit$loglik[-1])))

  G_ou <- cbind(c(-2, 4), c(1, 2))
  ou <- thmm_simulate(c(600, 600), G_ou, init = c(0.5, 0.5), trans = iface_trans2,
                      model = "ou", kappa = 1, substeps = 20)
  O <- ou$O
  gone <- sample.int(nrow(O), 0.2 * nrow(O))
  O[cbind(gone, sample.int(4, length(gone), replace = TRUE))] <- NA
  fit_ou <- thmm_fit(O, lengths = ou$lengths, nstates = 2, model = "ou", kappa = 1,
                     tol = 1e-12)
  ord <- iface_state_order(fit_ou)
  expect_equal(unname(fit_ou$G[ord, ]), G_ou, tolerance = 0.15)
  expect_true(all(diff(fit_ou$loglik) >= -1e-8 * abs(fit_ou$loglik[-1])))
})

test_that("the EM trace never decreases over sequences with gaps, for both models", {
  sq <- gappy_sqdist(66)
  ou <- gappy_ou(67)
  set.seed(68)
  # tol = 0 runs every iteration, which the fits report as not converged
  expect_warning(sqdist <- thmm_fit(sq$O, lengths = sq$lengths, nstates = 2, kappa = 1,
                                    X = sq$X, tol = 0, maxit = 60), "did not converge")
  expect_warning(sqdist3 <- thmm_fit(sq$O, lengths = sq$lengths, nstates = 3, kappa = 2,
                                     tol = 0, maxit = 60), "did not converge")
  ou <- thmm_fit(ou$O, lengths = ou$lengths, nstates = 2, model = "ou", kappa = 1,
                 tol = 0, maxit = 60)
  fits <- list(sqdist = sqdist, sqdist3 = sqdist3, ou = ou)
  for (name in names(fits)) {
    trace <- fits[[name]]$loglik
    expect_true(all(diff(trace) >= -1e-9 * abs(trace[-1])), info = name)
    expect_equal(sum(fits[[name]]$sequence.loglik), trace[length(trace)], tolerance = 1e-12,
                 info = name)
  }
})

test_that("a list, a matrix cut by lengths and data frames give the same fit", {
  d <- gappy_sqdist(69)
  named <- d$O
  colnames(named) <- c("u", "v")
  G <- rbind(c(0, 0), c(2.5, 1))
  ref <- thmm_fit(named, lengths = c(a = 9, b = 1, c = 12), G = G, kappa = 1, X = d$X)
  parts <- cut_rows(named, d$lengths)
  frames <- lapply(parts, as.data.frame)
  frames[[3]] <- frames[[3]][, c("v", "u")]   # matched by name, not position
  forms <- list(
    list = thmm_fit(setNames(parts, c("a", "b", "c")), G = G, kappa = 1,
                    X = cut_rows(d$X, d$lengths)),
    frames = thmm_fit(setNames(frames, c("a", "b", "c")), G = G, kappa = 1, X = d$X))
  for (name in names(forms)) {
    fit <- forms[[name]]
    for (field in c("G", "H", "init", "trans", "posterior", "states", "loglik", "O",
                    "lengths", "sequence", "observed"))
      expect_identical(fit[[field]], ref[[field]], info = paste(name, field))
  }
  expect_identical(ref$lengths, c(a = 9L, b = 1L, c = 12L))
  expect_identical(ref$sequence, factor(rep(c("a", "b", "c"), c(9, 1, 12)),
                                        levels = c("a", "b", "c")))
  expect_identical(colnames(ref$G), c("u", "v"))
  # unnamed sequences are numbered; a blank name takes its position
  expect_identical(levels(thmm_fit(parts, G = G)$sequence), c("1", "2", "3"))
  expect_identical(names(thmm_fit(list(p = parts[[1]], parts[[3]]), G = G)$lengths),
                   c("p", "2"))
})

test_that("starting values come from the pooled observed rows", {
  d <- gappy_sqdist(70)
  # With enough complete rows, k-means runs on them alone.
  O <- rbind(d$O, cbind(rnorm(40, c(0, 2.5)), rnorm(40, c(0, 1))))
  full <- rowSums(is.na(O)) == 0
  set.seed(71)
  fit <- thmm_fit(O, lengths = c(d$lengths, 40), nstates = 2, kappa = 1, maxit = 0)
  set.seed(71)
  km <- stats::kmeans(O[full, ], centers = 2, nstart = 10L, iter.max = 100L)
  expect_equal(fit$start$G, unname(km$centers[order(km$centers[, 1]), ]))

  # Too few complete rows: the gaps are filled with column means for the start.
  gaps <- cbind(c(0, NA, 2.4, NA, 0.1, NA, 2.6, NA), c(NA, 0.1, NA, 1.1, NA, -0.2, NA, 0.9))
  filled <- gaps
  filled[, 1][is.na(filled[, 1])] <- mean(gaps[, 1], na.rm = TRUE)
  filled[, 2][is.na(filled[, 2])] <- mean(gaps[, 2], na.rm = TRUE)
  set.seed(72)
  fit <- thmm_fit(gaps, nstates = 2, kappa = 1, maxit = 0)
  set.seed(72)
  km <- stats::kmeans(filled, centers = 2, nstart = 10L, iter.max = 100L)
  expect_equal(fit$start$G, unname(km$centers[order(km$centers[, 1]), ]))

  # Beyond 10,000 rows a random subsample of 10,000 is clustered.
  set.seed(73)
  big <- c(rnorm(6000), rnorm(6000, 4))
  set.seed(74)
  fit <- thmm_fit(big, lengths = c(5000, 7000), nstates = 2, kappa = 0.5, maxit = 0)
  set.seed(74)
  pick <- sort(sample.int(12000, 10000))
  km <- stats::kmeans(matrix(big[pick]), centers = 2, nstart = 10L, iter.max = 100L)
  expect_equal(fit$start$G, unname(km$centers[order(km$centers[, 1]), , drop = FALSE]))

  # Covariate means start from the observed values of X within the clusters.
  G <- rbind(c(0, 0), c(2.5, 1))
  fit <- thmm_fit(d$O, lengths = d$lengths, G = G, X = d$X, kappa = 1, maxit = 0)
  seen <- rowSums(!is.na(d$O)) > 0
  near <- apply(d$O, 1, function(o) which.min(colSums((t(G) - o)^2, na.rm = TRUE)))
  for (j in 1:2)
    expect_equal(fit$start$H[j, ], colMeans(d$X[seen & near == j, ], na.rm = TRUE),
                 ignore_attr = TRUE)
})

test_that("the fit object knows its sequences: print, summary, logLik, fitted, plot", {
  d <- gappy_sqdist(75)
  set.seed(76)
  fit <- thmm_fit(cut_rows(d$O, d$lengths), nstates = 2, kappa = 1)
  missing <- sum(rowSums(!is.na(d$O)) == 0)
  out <- capture.output(print(fit))
  expect_match(out[2], "^3 sequences of 9, 1, 12 observations \\(22 in all\\), 3 rows without")
  ll <- logLik(fit)
  n_obs <- 22L - missing
  expect_identical(attr(ll, "nobs"), n_obs)
  # 1 initial + 2 transition + 4 centre parameters, shared by the sequences
  expect_equal(BIC(fit), -2 * as.numeric(ll) + log(n_obs) * 7)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * 7)
  s <- summary(fit)
  expect_identical(s$sequences$length, c(9L, 1L, 12L))
  expect_identical(s$sequences$observed, c(8L, 1L, 10L))
  expect_equal(s$sequences$loglik, unname(fit$sequence.loglik))
  expect_output(print(s), "Sequences:")
  expect_identical(unname(fitted(fit)), unname(fit$G[fit$states, ]))
  expect_identical(fitted(fit, by_sequence = TRUE)[[3]], fitted(fit)[11:22, ])
  expect_identical(posterior_probs(fit, by_sequence = TRUE)[["2"]],
                   fit$posterior[10, , drop = FALSE])
  many <- thmm_fit(as.vector(d$O[, 2]), lengths = rep(2, 11), nstates = 2, kappa = 1)
  expect_match(capture.output(print(many))[2], "^11 sequences of 2 observations")

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit))
  expect_silent(plot(fit, which = 2:3, sequence = 3))
  expect_silent(plot(fit, which = 2, sequence = "2", stat = 2))
  expect_error(plot(fit, sequence = 4), "'sequence' must be the number \\(1 to 3\\)")
  expect_error(plot(fit, sequence = "z"), "'sequence' must be the number")
})

test_that("thmm_simulate draws several sequences, each from init", {
  G <- matrix(c(-3, 3), ncol = 1)
  set.seed(77)
  one <- thmm_simulate(50, G, c(0.5, 0.5), iface_trans2, kappa = 2)
  set.seed(77)
  three <- thmm_simulate(c(50, 30, 20), G, c(0.5, 0.5), iface_trans2, kappa = 2)
  expect_identical(three$lengths, c(50L, 30L, 20L))
  expect_identical(three$O[1:50, , drop = FALSE], one$O)
  expect_identical(three$states[1:50], one$states)
  # every sequence starts from init, whatever the previous one ended in
  set.seed(78)
  firsts <- thmm_simulate(rep(3, 400), G, c(0.2, 0.8), matrix(c(1, 0, 0, 1), 2))
  starts <- firsts$states[seq(1, 1200, by = 3)]
  expect_equal(mean(starts == 2), 0.8, tolerance = 0.1)
  expect_identical(firsts$states, rep(starts, each = 3))
  fit <- thmm_fit(three$O, lengths = three$lengths, G = G, kappa = 2)
  expect_identical(unname(fit$lengths), three$lengths)

  set.seed(79)
  ou <- thmm_simulate(c(5, 8), cbind(c(0, 3), c(1, 1)), c(0.5, 0.5), iface_trans2,
                      model = "ou", substeps = 10, x0 = c(-1, 7))
  expect_identical(ou$O, rbind(ou_stats(ou$path[[1]], 10), ou_stats(ou$path[[2]], 10)))
  expect_identical(vapply(ou$path, `[`, 1, 1), c(-1, 7))
  expect_error(thmm_simulate(c(5, 0), G, c(0.5, 0.5), iface_trans2),
               "'n' must be a single whole number, at least 1, or one such number per sequence")
  expect_error(thmm_simulate(c(5, 5), cbind(0:1, 1), c(0.5, 0.5), iface_trans2, model = "ou",
                             x0 = 1:3), "'x0' must be a single finite number or one per sequence")
})

test_that("bad sequences, lengths, gaps and covariates are refused naming the argument", {
  O <- matrix(rnorm(20), 10, 2)
  ou <- cbind(rnorm(6), rnorm(6), 1 + runif(6), rnorm(6))
  cases <- list(
    list(quote(thmm_fit(O, nstates = 2, lengths = c(3, 4))),
         "'lengths' must sum to the rows of 'O' \\(10\\), not 7"),
    list(quote(thmm_fit(O, nstates = 2, lengths = c(0, 10))), "'lengths' must be positive whole numbers"),
    list(quote(thmm_fit(O, nstates = 2, lengths = c(-1, 11))), "'lengths' must be positive whole numbers"),
    list(quote(thmm_fit(O, nstates = 2, lengths = c(2.5, 7.5))), "'lengths' must be positive whole numbers"),
    list(quote(thmm_fit(O, nstates = 2, lengths = c(NA, 10))), "'lengths' must be positive whole numbers"),
    list(quote(thmm_fit(O, nstates = 2, lengths = "10")), "'lengths' must be a numeric vector"),
    list(quote(thmm_fit(list(O, O), nstates = 2, lengths = c(10, 10))),
         "'lengths' must not be given when 'O' is a list of sequences"),
    list(quote(thmm_fit(list(), nstates = 1)), "'O' must hold at least one sequence"),
    list(quote(thmm_fit(list(O, O[, 1]), nstates = 2)),
         "'O' sequences must all have the same columns: sequence '1' has 2, sequence '2' has 1"),
    list(quote(thmm_fit(list(data.frame(a = 1:3, b = 1:3), data.frame(a = 1:3, c = 1:3)),
                        nstates = 2)),
         "'O' sequences must have the same column names: sequence '1' has a, b, sequence '2' has a, c"),
    list(quote(thmm_fit(list(1:3, letters), nstates = 1)), "'O\\[\\[2\\]\\]' must be a numeric matrix"),
    list(quote(thmm_fit(list(a = 1:3, a = 4:6), nstates = 1)),
         "'O' must not name two sequences alike \\('a'\\)"),
    list(quote(thmm_fit(list(1:5, c(NA, NaN)), nstates = 1)), "'O' has no observed row in sequence '2'"),
    list(quote(thmm_fit(c(1:5, NA, NA), lengths = c(a = 5, b = 2), nstates = 1)),
         "'O' has no observed row in sequence 'b'"),
    list(quote(thmm_fit(matrix(NA_real_, 4, 2), nstates = 1)), "'O' has no observed row$"),
    list(quote(thmm_fit(list(ou, cbind(ou[1:2, 1:2], NA, ou[1:2, 4])), nstates = 1, model = "ou")),
         "'O' has no complete row \\(all four statistics observed\\) in sequence '2'"),
    list(quote(thmm_fit(list(1:3, c(1, Inf)), nstates = 1)), "'O' must not contain infinite values"),
    list(quote(thmm_fit(c(1, NA, NA, 2), nstates = 3)),
         "'nstates' must not exceed the number of observed rows \\(2\\)"),
    list(quote(thmm_fit(list(O, O), nstates = 2, X = list(O))),
         "'X' must hold one sequence per sequence of 'O' \\(2\\), not 1"),
    list(quote(thmm_fit(list(O, O), nstates = 2, X = list(O, O[-1, ]))),
         "'X' sequences must have the rows of the sequences of 'O': sequence '2' has 10, not 9"),
    list(quote(thmm_fit(list(O, O), nstates = 2, X = O)), "'X' must have as many rows as 'O' \\(20\\)"),
    list(quote(thmm_fit(O, nstates = 2, X = cbind(x1 = 1:10, x2 = NA))),
         "'X' column 'x2' has no observed value"),
    list(quote(thmm_fit(O, nstates = 2, X = list(c(1:9, Inf)))), "'X' must not contain infinite values")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))

  fit <- thmm_fit(data.frame(a = c(0, 0, 5, 5), b = 0), G = rbind(c(0, 0), c(5, 0)))
  predict_cases <- list(
    list(quote(predict(fit, newdata = data.frame(a = 1:3, z = 0))),
         "'newdata' must have the columns of the fitted data \\(a, b\\), not a, z"),
    list(quote(predict(fit, newdata = cbind(1:3, 0, 0))), "'newdata' must have 2 columns"),
    list(quote(predict(fit, newdata = cbind(c(1, Inf), 0))), "'newdata' must not contain infinite"),
    list(quote(predict(fit, newdata = list(cbind(1, 1), cbind(NA, NA)))),
         "'newdata' has no observed row in sequence '2'"),
    list(quote(predict(fit, newdata = cbind(1:4, 0), lengths = c(2, 3))),
         "'lengths' must sum to the rows of 'newdata' \\(4\\), not 5"),
    list(quote(predict(fit, lengths = 4)), "'lengths' is used only with 'newdata'"),
    list(quote(predict(fit, newdata = cbind(1, 1), init = c(0.5, 0.6))),
         "'init' must be non-negative and sum to 1"),
    list(quote(predict(fit, by_sequence = NA)), "'by_sequence' must be TRUE or FALSE")
  )
  for (case in predict_cases)
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("the caller's objects are left as they were", {
  d <- gappy_sqdist(80)
  O <- lapply(cut_rows(d$O, d$lengths), as.data.frame)
  X <- cut_rows(d$X, d$lengths)
  M <- d$O
  G <- rbind(c(0, 0), c(2.5, 1))
  init <- c(0.5, 0.5)
  trans <- seq_trans
  lengths <- d$lengths
  before <- lapply(list(O, X, M, G, init, trans, lengths), serialize, connection = NULL)
  fit <- thmm_fit(O, G = G, X = X, init = init, trans = trans, kappa = 1)
  fit2 <- thmm_fit(M, lengths = lengths, G = G, X = d$X, init = init, trans = trans,
                   kappa = 1)
  predict(fit, newdata = M, lengths = lengths, init = init)
  after <- lapply(list(O, X, M, G, init, trans, lengths), serialize, connection = NULL)
  expect_identical(after, before)
})

test_that("predict matches named columns, takes one observation and starts from the fitted init", {
  train <- data.frame(a = c(0, 0, 10, 10, 0, 0, 10), b = c(5, 5, 0, 0, 5, 5, 0))
  fit <- thmm_fit(train, G = rbind(c(0, 5), c(10, 0)), kappa = 1, maxit = 0)
  new <- data.frame(a = c(0, 10, 10, 0), b = c(5, 0, 0, 5))
  expect_identical(predict(fit, newdata = new, init = "stationary"), c(1L, 2L, 2L, 1L))
  expect_identical(predict(fit, newdata = new[, c("b", "a")], init = "stationary"),
                   c(1L, 2L, 2L, 1L))
  expect_identical(predict(fit, newdata = as.matrix(new[, c("b", "a")]), init = "stationary"),
                   c(1L, 2L, 2L, 1L))
  # without names the columns are taken in order
  expect_identical(predict(fit, newdata = unname(as.matrix(new[, c("b", "a")])),
                           init = "stationary"), c(2L, 1L, 1L, 2L))

  # one observation: the posterior is init times the emission, normalised
  post <- predict(fit, newdata = data.frame(b = 1, a = 4), type = "posterior")
  w <- fit$init * exp(-c(sum((c(4, 1) - c(0, 5))^2), sum((c(4, 1) - c(10, 0))^2)))
  expect_equal(as.vector(post), unname(w / sum(w)), tolerance = 1e-12)
  expect_identical(predict(fit, newdata = c(a = 9, b = 1)), 2L)
  expect_identical(predict(fit, newdata = c(9, 1), init = c(1, 0)), 1L)

  # A chain whose state 2 absorbs: its stationary distribution is all state 2,
  # which would decode every new sequence as 2; the fitted init does not.
  absorbing <- thmm_fit(cbind(a = c(0, 0, 10, 10), b = 0), G = rbind(c(0, 0), c(10, 0)),
                        init = c(1, 0), trans = matrix(c(0.8, 0.2, 0, 1), 2, byrow = TRUE),
                        kappa = 0.1, maxit = 0)
  expect_identical(predict(absorbing, newdata = cbind(a = c(0, 10, 10), b = 0)),
                   c(1L, 2L, 2L))
  expect_identical(predict(absorbing, newdata = cbind(a = c(0, 10, 10), b = 0),
                           init = "stationary"), c(2L, 2L, 2L))

  # several new sequences decode as separate predictions
  parts <- list(x = new[1:3, ], y = new[4, ], z = new)
  joint <- predict(fit, newdata = parts, type = "posterior", by_sequence = TRUE)
  expect_identical(names(joint), c("x", "y", "z"))
  for (k in names(parts))
    expect_equal(joint[[k]], predict(fit, newdata = parts[[k]], type = "posterior"),
                 ignore_attr = TRUE, info = k)
  expect_identical(predict(fit, newdata = do.call(rbind, parts), lengths = c(3, 1, 4)),
                   unlist(predict(fit, newdata = parts, by_sequence = TRUE), use.names = FALSE))
})
