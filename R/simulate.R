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
#' Under the OU model a continuous path is integrated by Euler-Maruyama with
#' `substeps` steps per time unit: during unit t the path follows the drift
#' `G[s, 1] - G[s, 2] * x` of state `s = states[t]` with diffusion variance
#' `1 / (2 * kappa)` per unit time. The path is then summarised by
#' [ou_stats()] with `steps_per_unit = substeps`, one row per unit.
#'
#' @param n number of observations (time steps), at least 1.
#' @param G emission parameters, one row per state: state centres
#'   (squared-distance model) or level term and rate (OU model, 2 columns).
#' @param init initial-state probabilities (length `nrow(G)`, summing to 1).
#' @param trans transition matrix, row = from-state, rows summing to 1.
#' @param model `"sqdist"` or `"ou"`.
#' @param kappa a single finite positive number, `1 / (2 * variance)`.
#' @param substeps OU model: Euler-Maruyama steps per time unit.
#' @param x0 OU model: starting value of the path; by default the mean level
#'   `a / b` of the first state, or 0 if its rate is not positive.
#' @return A list with `states` (integer, from 1), `O` (the n-row observation
#'   matrix) and, under the OU model, `path` (the `n * substeps + 1` samples of
#'   the path, at times `0, 1 / substeps, ..., n`).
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
#' @md
#' @export
thmm_simulate <- function(n, G, init, trans, model = c("sqdist", "ou"), kappa = 1,
                          substeps = 100, x0 = NULL) {
  model <- match_model(model)
  if (!is_single_number(n) || !is.finite(n) || n != round(n) || n < 1)
    stop("'n' must be a single whole number, at least 1", call. = FALSE)
  n <- as.integer(n)
  if (is.null(dim(G)) && is.numeric(G) && model == "sqdist")
    G <- matrix(G, ncol = 1L)
  if (!is.numeric(G) || !is.matrix(G) || nrow(G) < 1L)
    stop("'G' must be a numeric matrix with one row per state", call. = FALSE)
  S <- nrow(G)
  K <- if (model == "ou") 2L else ncol(G)
  G <- check_G(G, S, K, model)
  init <- check_init(init, S)
  trans <- check_trans(trans, S)
  kappa <- check_kappa(kappa)
  states <- simulate_chain(n, init, trans)
  if (model == "sqdist") {
    noise <- matrix(stats::rnorm(n * K, sd = sqrt(1 / (2 * kappa))), n, K)
    return(list(states = states, O = G[states, , drop = FALSE] + noise))
  }
  substeps <- check_count(substeps, "substeps")
  if (substeps < 1L)
    stop("'substeps' must be a single whole number, at least 1", call. = FALSE)
  if (is.null(x0)) {
    first <- G[states[1], ]
    x0 <- if (first[2] > 0) first[1] / first[2] else 0
  } else if (!is_single_number(x0) || !is.finite(x0)) {
    stop("'x0' must be a single finite number", call. = FALSE)
  }
  path <- simulate_ou_path(states, G, kappa, substeps, x0)
  list(states = states, O = ou_stats(path, substeps), path = path)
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
