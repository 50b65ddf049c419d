#' Simulate a hidden Markov model
#'
#' Draws a state path from the Markov chain given by `init` and `trans`, then
#' observations for each step from the emission model of [thmm_fit()]. All
#' randomness comes from R's random number generator, so [set.seed()] makes a
#' simulation reproducible.
#'
#' Under the squared-distance model, observation t is row `states[t]` of `G`
#' plus independent Gaussian noise with variance `1 / (2 * kappa)` in every
#' coordinate.
#'
#' Under the gaussian model, observation t is row `states[t]` of `G` plus
#' independent Gaussian noise whose variance in coordinate k is
#' `variances[states[t], k]`: each state has its own variance per coordinate
#' (the form of `fit$variances` of a gaussian [thmm_fit()]). `kappa` is not
#' used.
#'
#' Under the OU model a continuous path is integrated by Euler-Maruyama with
#' `substeps` steps per time unit: during unit t the path follows the drift
#' `G[s, 1] - G[s, 2] * x` of state `s = states[t]` with diffusion variance
#' `1 / (2 * kappa)` per unit time. The path is then summarised by
#' [ou_stats()] with `steps_per_unit = substeps`, one row per unit.
#'
#' Several sequences are simulated with a vector `n` of their lengths: each
#' starts afresh from `init` (and, under the OU model, from its own `x0`).
#' The result is in the form [thmm_fit()] accepts directly, as
#' `thmm_fit(sim$O, lengths = sim$lengths, ...)`.
#'
#' @param n number of observations (time steps), at least 1; or a vector of
#'   them, one per sequence.
#' @param G emission parameters, one row per state: state centres
#'   (squared-distance model), state means (gaussian model) or level term
#'   and rate (OU model, 2 columns).
#' @param init initial-state probabilities (length `nrow(G)`, summing to 1),
#'   for the first state of every sequence.
#' @param trans transition matrix, row = from-state, rows summing to 1.
#' @param model `"sqdist"`, `"ou"` or `"gaussian"`.
#' @param kappa a single finite positive number, `1 / (2 * variance)`
#'   (squared-distance and OU models).
#' @param substeps OU model: Euler-Maruyama steps per time unit.
#' @param x0 OU model: starting value of the path, one for all sequences or
#'   one per sequence; by default the mean level `a / b` of each sequence's
#'   first state, or 0 if its rate is not positive.
#' @param variances gaussian model: the variance of each state in each
#'   coordinate, a positive matrix with the dimensions of `G` (with one
#'   coordinate, a vector with one value per state).
#' @return A list with `states` (integer, from 1, all sequences one after
#'   another), `O` (the observation matrix, one row per step of every
#'   sequence, in the same order, with the column names of `G` under the
#'   squared-distance model), `lengths` (the row count of each sequence,
#'   that is `n`) and, under the OU model, `path`: the `n * substeps + 1`
#'   samples of the path at times `0, 1 / substeps, ..., n`, or for several
#'   sequences a list of such paths.
#' @examples
#' set.seed(1)
#' trans <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
#' sim <- thmm_simulate(200, G = matrix(c(-1, 1), ncol = 1), init = c(1, 0),
#'                      trans = trans, kappa = 2)
#' table(sim$states)
#'
#' ou <- thmm_simulate(50, G = cbind(c(0, 3), c(1, 1)), init = c(0.5, 0.5),
#'                     trans = trans, model = "ou", kappa = 1, substeps = 50)
#' head(ou$O)
#'
#' # Three sequences, fitted together
#' three <- thmm_simulate(c(200, 300, 150), G = matrix(c(-1, 1), ncol = 1),
#'                        init = c(0.5, 0.5), trans = trans, kappa = 2)
#' fit <- thmm_fit(three$O, lengths = three$lengths, nstates = 2, kappa = 2)
#' fit$lengths
#'
#' # Two volatility regimes: the same mean, standard deviations 0.5 and 2
#' vol <- thmm_simulate(500, G = c(0, 0), init = c(0.5, 0.5), trans = trans,
#'                      model = "gaussian", variances = c(0.5, 2)^2)
#' tapply(vol$O[, 1], vol$states, sd)
#' @md
#' @export
thmm_simulate <- function(n, G, init, trans, model = c("sqdist", "ou", "gaussian"),
                          kappa = 1, substeps = 100, x0 = NULL, variances = NULL) {
  model <- match_model(model)
  if (!is.numeric(n) || length(n) < 1L || anyNA(n) || any(!is.finite(n)) ||
      any(n != round(n)) || any(n < 1) || any(n > .Machine$integer.max))
    stop("'n' must be a single whole number, at least 1, or one such number per sequence",
         call. = FALSE)
  n <- as.integer(n)
  m <- length(n)
  if (is.null(dim(G)) && is.numeric(G) && model != "ou")
    G <- matrix(G, ncol = 1L)
  if (!is.numeric(G) || !is.matrix(G) || nrow(G) < 1L)
    stop("'G' must be a numeric matrix with one row per state", call. = FALSE)
  S <- nrow(G)
  K <- if (model == "ou") 2L else ncol(G)
  coordinates <- colnames(G)
  G <- check_G(G, S, K, model)
  init <- check_init(init, S)
  trans <- check_trans(trans, S)
  kappa <- check_kappa(kappa)
  sd <- if (model == "gaussian") {
    if (is.null(variances))
      stop("'variances' must be given for the gaussian model", call. = FALSE)
    sqrt(check_variances(variances, S, K, model))
  } else {
    check_variances(variances, S, K, model)
    matrix(sqrt(1 / (2 * kappa)), S, K)
  }
  if (model != "ou") {
    # one sequence at a time, chain then noise, so that the first sequence
    # draws the same numbers as a simulation of it alone
    parts <- lapply(n, function(len) {
      states <- simulate_chain(len, init, trans)
      noise <- matrix(stats::rnorm(len * K), len, K) * sd[states, , drop = FALSE]
      list(states = states, O = G[states, , drop = FALSE] + noise)
    })
    O <- do.call(rbind, lapply(parts, `[[`, "O"))
    colnames(O) <- coordinates
    return(list(states = unlist(lapply(parts, `[[`, "states")), O = O, lengths = n))
  }
  substeps <- check_count(substeps, "substeps")
  if (substeps < 1L)
    stop("'substeps' must be a single whole number, at least 1", call. = FALSE)
  if (!is.null(x0) && (!is.numeric(x0) || !length(x0) %in% c(1L, m) || anyNA(x0) ||
                       any(!is.finite(x0))))
    stop(sprintf("'x0' must be a single finite number%s",
                 if (m > 1L) sprintf(" or one per sequence (%d)", m) else ""), call. = FALSE)
  if (!is.null(x0)) x0 <- rep_len(as.double(x0), m)
  parts <- lapply(seq_len(m), function(i) {
    states <- simulate_chain(n[i], init, trans)
    start <- if (is.null(x0)) {
      first <- G[states[1], ]
      if (first[2] > 0) first[1] / first[2] else 0
    } else {
      x0[i]
    }
    path <- simulate_ou_path(states, G, kappa, substeps, start)
    list(states = states, O = ou_stats(path, substeps), path = path)
  })
  paths <- lapply(parts, `[[`, "path")
  list(states = unlist(lapply(parts, `[[`, "states")),
       O = do.call(rbind, lapply(parts, `[[`, "O")), lengths = n,
       path = if (m == 1L) paths[[1]] else paths)
}

simulate_chain <- function(n, init, trans) {
  S <- length(init)
  states <- integer(n)
  states[1] <- sample.int(S, 1L, prob = init)
  if (n > 1L) {
    u <- stats::runif(n - 1L)
    cumulative <- t(apply(trans, 1, cumsum))
    for (t in 2:n) {
      row <- cumulative[states[t - 1L], ]
      states[t] <- min(S, 1L + sum(u[t - 1L] > row))
    }
  }
  states
}

simulate_ou_path <- function(states, G, kappa, substeps, x0) {
  h <- 1 / substeps
  sd_step <- sqrt(h / (2 * kappa))
  n <- length(states)
  path <- numeric(n * substeps + 1L)
  path[1] <- x <- x0
  shocks <- matrix(stats::rnorm(n * substeps, sd = sd_step), substeps, n)
  at <- 1L
  for (t in seq_len(n)) {
    a <- G[states[t], 1]
    b <- G[states[t], 2]
    for (k in seq_len(substeps)) {
      x <- x + (a - b * x) * h + shocks[k, t]
      at <- at + 1L
      path[at] <- x
    }
  }
  path
}
