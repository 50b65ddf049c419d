# Plain-R reference computations for the native fit, written in linear space
# with per-observation scaling so that they share no code path with the core.

native_fit <- function(O, G, init, trans, model = 0L, kappa = 1, maxit = 0L,
                       minit = 0L, tol = 0, verbose = 0L, X = NULL, H = NULL) {
  .Call(Velmora:::C_thmm_fit, O, X, G, H, init, trans, model, kappa,
        maxit, minit, tol, verbose)
}

ref_emission <- function(O, G, kappa, model = 0L) {
  if (model == 1L) {
    c2 <- 1 / (2 * kappa)
    sapply(seq_len(nrow(G)), function(j) {
      a <- G[j, 1]; b <- G[j, 2]
      (a * O[, 1] - b * O[, 4] - a^2 / 2 + a * b * O[, 2] - b^2 / 2 * O[, 3]) / c2 + b / 2
    })
  } else {
    sapply(seq_len(nrow(G)), function(j) {
      -kappa * rowSums(sweep(O, 2, G[j, ])^2)
    })
  }
}

# Scaled forward-backward (Rabiner): returns the log-likelihood, the posterior
# and the expected transition counts, all from linear-space probabilities.
ref_forward_backward <- function(init, trans, logE) {
  n <- nrow(logE); S <- ncol(logE)
  shift <- apply(logE, 1, max)
  B <- exp(logE - shift)
  alpha <- matrix(0, n, S); scale <- numeric(n)
  a <- init * B[1, ]
  scale[1] <- sum(a); alpha[1, ] <- a / scale[1]
  for (t in 2:n) {
    a <- as.vector(alpha[t - 1, ] %*% trans) * B[t, ]
    scale[t] <- sum(a); alpha[t, ] <- a / scale[t]
  }
  beta <- matrix(0, n, S); beta[n, ] <- 1
  for (t in (n - 1):1)
    beta[t, ] <- as.vector(trans %*% (B[t + 1, ] * beta[t + 1, ])) / scale[t + 1]
  xi <- matrix(0, S, S)
  for (t in 2:n)
    xi <- xi + outer(alpha[t - 1, ], B[t, ] * beta[t, ]) * trans / scale[t]
  list(loglik = sum(log(scale)) + sum(shift), posterior = alpha * beta, xi = xi)
}

# One EM re-estimation from the reference E-step.
ref_em_step <- function(O, G, init, trans, kappa, model = 0L) {
  fb <- ref_forward_backward(init, trans, ref_emission(O, G, kappa, model))
  post <- fb$posterior
  w <- colSums(post)
  new_trans <- fb$xi / rowSums(fb$xi)
  if (model == 1L) {
    m <- crossprod(post, O) / w
    b <- (m[, 1] * m[, 2] + 1 / (4 * kappa) - m[, 4]) / (m[, 3] - m[, 2]^2)
    b <- pmax(b, 0)
    newG <- cbind(m[, 2] * b + m[, 1], b)
  } else {
    newG <- crossprod(post, O) / w
  }
  list(G = unname(newG), init = post[1, ], trans = new_trans, loglik = fb$loglik)
}

# Viterbi by dynamic programming over linear indices, scores in log space.
ref_viterbi <- function(init, trans, logE) {
  n <- nrow(logE); S <- ncol(logE)
  lt <- log(trans)
  score <- log(init) + logE[1, ]
  from <- matrix(1L, n, S)
  for (t in 2:n) {
    cand <- score + lt                     # cand[j, i]: from j into i
    from[t, ] <- apply(cand, 2, which.max)
    score <- cand[cbind(from[t, ], seq_len(S))] + logE[t, ]
  }
  path <- integer(n); path[n] <- which.max(score)
  for (t in n:2) path[t - 1] <- from[t, path[t]]
  list(path = path, score = max(score))
}

path_log_prob <- function(path, init, trans, logE) {
  n <- length(path)
  s <- log(init[path[1]]) + logE[1, path[1]]
  for (t in 2:n) s <- s + log(trans[path[t - 1], path[t]]) + logE[t, path[t]]
  s
}

# Simulates the four per-step statistics of a regime-switching OU path:
# Euler steps with `sub` substeps per unit time, trapezoid integrals.
sim_ou_stats <- function(n, a, b, trans, kappa, sub = 40L, x0 = 0) {
  S <- length(a)
  state <- integer(n); state[1] <- 1L
  for (t in 2:n) state[t] <- sample.int(S, 1, prob = trans[state[t - 1], ])
  h <- 1 / sub; sd <- sqrt(h / (2 * kappa))
  O <- matrix(0, n, 4); x <- x0
  for (t in seq_len(n)) {
    j <- state[t]
    xs <- numeric(sub + 1); xs[1] <- x
    for (s in seq_len(sub)) xs[s + 1] <- xs[s] + (a[j] - b[j] * xs[s]) * h + sd * rnorm(1)
    mid <- (xs[-1] + xs[-(sub + 1)]) / 2
    O[t, ] <- c(xs[sub + 1] - xs[1], sum(mid) * h,
                sum((xs[-1]^2 + xs[-(sub + 1)]^2) / 2) * h, sum(mid * diff(xs)))
    x <- xs[sub + 1]
  }
  list(O = O, state = state)
}

# ---- several sequences, missing values ---------------------------------------

native_fit_sequences <- function(O, lengths, G, init, trans, model = 0L, kappa = 1,
                                 maxit = 0L, minit = 0L, tol = 0, X = NULL, H = NULL) {
  control <- list(model = model, kappa = kappa, maxit = as.integer(maxit),
                  minit = as.integer(minit), tol = tol, verbose = 0L)
  .Call(Velmora:::C_thmm_fit_sequences, O, X, as.integer(lengths), G, H, init, trans,
        control)
}

# Emission scores with gaps: a missing coordinate adds no distance, and an OU
# row missing any statistic scores nothing in any state.
ref_emission_gaps <- function(O, G, kappa, model = 0L) {
  n <- nrow(O)
  if (model == 1L) {
    E <- matrix(ref_emission(replace(O, is.na(O), 0), G, kappa, 1L), n)
    E[rowSums(is.na(O)) > 0, ] <- 0
    return(E)
  }
  matrix(vapply(seq_len(nrow(G)), function(j)
    -kappa * rowSums(sweep(O, 2, G[j, ])^2, na.rm = TRUE), numeric(n)), n)
}

# The E-step of each sequence on its own, in linear space with one scale per
# row (a one-row sequence has no transitions), then the statistics pooled.
ref_estep_sequences <- function(O, lengths, G, init, trans, kappa, model = 0L) {
  logE <- ref_emission_gaps(O, G, kappa, model)
  S <- nrow(G)
  ends <- cumsum(lengths)
  posterior <- matrix(0, nrow(O), S)
  xi <- matrix(0, S, S)
  first <- matrix(0, length(lengths), S)
  loglik <- numeric(length(lengths))
  for (s in seq_along(lengths)) {
    rows <- (ends[s] - lengths[s] + 1):ends[s]
    n <- length(rows)
    shift <- apply(logE[rows, , drop = FALSE], 1, max)
    B <- exp(logE[rows, , drop = FALSE] - shift)
    alpha <- matrix(0, n, S); scale <- numeric(n)
    prior <- init
    for (t in seq_len(n)) {
      a <- prior * B[t, ]
      scale[t] <- sum(a); alpha[t, ] <- a / scale[t]
      prior <- as.vector(alpha[t, ] %*% trans)
    }
    beta <- matrix(1, n, S)
    for (t in rev(seq_len(n - 1)))
      beta[t, ] <- as.vector(trans %*% (B[t + 1, ] * beta[t + 1, ])) / scale[t + 1]
    for (t in seq_len(n - 1) + 1)
      xi <- xi + outer(alpha[t - 1, ], B[t, ] * beta[t, ]) * trans / scale[t]
    posterior[rows, ] <- alpha * beta
    first[s, ] <- alpha[1, ] * beta[1, ]
    loglik[s] <- sum(log(scale)) + sum(shift)
  }
  list(loglik = loglik, posterior = posterior, xi = xi, first = first)
}

# Posterior-weighted means over the observed values of each column.
ref_observed_means <- function(post, Y) {
  seen <- !is.na(Y)
  crossprod(post, replace(Y, !seen, 0)) / crossprod(post, seen * 1)
}

# One EM step over several sequences: init is the mean of the sequences'
# first-row posteriors, trans the pooled expected transitions, the OU moments
# come from complete rows only.
ref_em_step_sequences <- function(O, lengths, G, init, trans, kappa, model = 0L,
                                  X = NULL, H = NULL) {
  e <- ref_estep_sequences(O, lengths, G, init, trans, kappa, model)
  post <- e$posterior
  if (model == 1L) {
    full <- rowSums(is.na(O)) == 0
    m <- crossprod(post[full, , drop = FALSE], O[full, , drop = FALSE]) /
      colSums(post[full, , drop = FALSE])
    b <- pmax((m[, 1] * m[, 2] + 1 / (4 * kappa) - m[, 4]) / (m[, 3] - m[, 2]^2), 0)
    newG <- cbind(m[, 1] + b * m[, 2], b)
    newH <- H
  } else {
    newG <- ref_observed_means(post, O)
    newH <- if (is.null(X)) NULL else ref_observed_means(post, X)
  }
  list(G = unname(newG), H = if (is.null(newH)) NULL else unname(newH),
       init = colMeans(e$first), trans = e$xi / rowSums(e$xi),
       loglik = sum(e$loglik), sequence.loglik = e$loglik)
}
