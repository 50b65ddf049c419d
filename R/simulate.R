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
#' With `times`, the OU path is sampled at those times instead, evenly or
#' not. The state still changes only at whole times: unit t is the interval
#' `[t - 1, t)`, and the path starts from `x0` at time 0. Between consecutive
#' sampling times, split at any whole time between them, the path moves by
#' the exact Gaussian transition of its state's drift: over an interval
#' \eqn{\Delta} at level term a and rate b it goes from x to
#' \eqn{x e^{-b\Delta} + (a/b)(1 - e^{-b\Delta})} plus noise of variance
#' \eqn{\sigma^2 (1 - e^{-2b\Delta}) / (2b)}, with \eqn{\sigma^2 = 1 / (2\kappa)};
#' at b = 0, Brownian motion with drift a. There is no discretisation error,
#' and `substeps` is not used. The samples are summarised by
#' `ou_stats(path, times = times, breaks = breaks)`, so the rows of `O` are
#' stretches rather than units; `states` then gives for each row the state
#' of the unit that holds the middle of its stretch, and `unit_states` the
#' state of every unit. With times that start at 0 and the default breaks,
#' stretch boundaries fall on the samples nearest to the whole times, so
#' nearly every stretch lies in one unit.
#'
#' Several sequences are simulated with a vector `n` of their lengths: each
#' starts afresh from `init` (and, under the OU model, from its own `x0`).
#' The result is in the form [thmm_fit()] accepts directly, as
#' `thmm_fit(sim$O, lengths = sim$lengths, ...)`.
#'
#' @param n number of observations (time steps), at least 1; or a vector of
#'   them, one per sequence. With `times`, the number of time units of each
#'   sequence, which must reach its last sampling time; by default just
#'   enough, `ceiling(max(times))` (at least 1).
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
#' @param times OU model: sampling times of the path, non-negative and
#'   strictly increasing, for example `c(0, cumsum(rexp(1000, 5)))`; for
#'   several sequences a list of them, one per sequence. By default the
#'   regular grid of `substeps` steps per unit.
#' @param breaks OU model with `times`: how [ou_stats()] cuts the samples
#'   into stretches, `"unit"` (the default), `"interval"` or a numeric vector
#'   of times (the same for every sequence).
#' @param variances gaussian model: the variance of each state in each
#'   coordinate, a positive matrix with the dimensions of `G` (with one
#'   coordinate, a vector with one value per state).
#' @return A list with `states` (integer, from 1, all sequences one after
#'   another), `O` (the observation matrix, one row per step of every
#'   sequence, in the same order, with the column names of `G` under the
#'   squared-distance model), `lengths` (the row count of each sequence,
#'   that is `n`) and, under the OU model, `path`: the `n * substeps + 1`
#'   samples of the path at times `0, 1 / substeps, ..., n`, or for several
#'   sequences a list of such paths. Under the OU model the `O` of a single
#'   sequence is the result of [ou_stats()], attributes included, so that
#'   [thmm_fit()] can take `kappa` from its quadratic variation; for several
#'   sequences `O` binds their rows, which drops the attributes, and a list
#'   of [ou_stats()] of each path serves that purpose instead. With `times`, `path` holds the
#'   samples at `times`, and the list also has `times` (as given) and
#'   `unit_states` (the state of every time unit, all sequences one after
#'   another); `states` and `lengths` then refer to the rows of `O`.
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
#' # An OU path sampled at irregular times, about five samples per unit
#' irregular <- thmm_simulate(G = cbind(c(0, 3), c(1, 1)), init = c(0.5, 0.5),
#'                            trans = trans, model = "ou", kappa = 1,
#'                            times = c(0, cumsum(rexp(250, 5))))
#' head(irregular$O)
#' attr(irregular$O, "quadratic_variation")   # about 1 / (2 * kappa)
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
                          kappa = 1, substeps = 100, x0 = NULL, times = NULL,
                          breaks = "unit", variances = NULL) {
  model <- match_model(model)
  simulator <- thmm_family(model)$simulator
  if (!is.null(times)) {
    if (!simulator$takes_times)
      stop("'times' is for the OU model only", call. = FALSE)
    times <- check_sampling_times(times)
    if (missing(n))
      n <- vapply(times, function(t) max(1, ceiling(t[length(t)])), 0)
  } else if (!missing(breaks)) {
    stop("'breaks' needs 'times'", call. = FALSE)
  }
  if (!is.numeric(n) || length(n) < 1L || anyNA(n) || any(!is.finite(n)) ||
      any(n != round(n)) || any(n < 1) || any(n > .Machine$integer.max))
    stop("'n' must be a single whole number, at least 1, or one such number per sequence",
         call. = FALSE)
  n <- as.integer(n)
  G <- simulator$shape(G)
  if (!is.numeric(G) || !is.matrix(G) || nrow(G) < 1L)
    stop("'G' must be a numeric matrix with one row per state", call. = FALSE)
  S <- nrow(G)
  K <- simulator$width(G)
  coordinates <- colnames(G)
  G <- check_G(G, S, K, model)
  init <- check_init(init, S)
  trans <- check_trans(trans, S)
  kappa <- check_kappa(kappa)
  sd <- simulator$sd(variances, S, K, kappa, model)
  simulator$run(list(n = n, G = G, init = init, trans = trans, sd = sd, kappa = kappa,
                     substeps = substeps, x0 = x0, times = times, breaks = breaks,
                     coordinates = coordinates))
}

# How thmm_simulate() draws from each model of old (a family's `simulator`):
#   takes_times      whether it can sample at given times
#   shape(G)         G as a matrix, where a vector is accepted
#   width(G)         the columns G must have
#   sd(variances, S, K, kappa, model)  the noise standard deviations (S x K)
#   run(args)        the simulation from the checked arguments
#   emit(states, G, sd, kappa, substeps)  the observations of a state path
#                    drawn elsewhere (the chain of a fit with covariates)
coordinate_simulator <- function(sd) {
  list(takes_times = FALSE,
       shape = function(G) if (is.null(dim(G)) && is.numeric(G)) matrix(G, ncol = 1L) else G,
       width = ncol, sd = sd, run = simulate_coordinates, emit = emit_coordinates)
}

emit_coordinates <- function(states, G, sd, kappa, substeps) {
  noise <- matrix(stats::rnorm(length(states) * ncol(G)), length(states)) *
    sd[states, , drop = FALSE]
  G[states, , drop = FALSE] + noise
}

kappa_noise_sd <- function(variances, S, K, kappa, model) {
  check_variances(variances, S, K, model)
  matrix(sqrt(1 / (2 * kappa)), S, K)
}

state_noise_sd <- function(variances, S, K, kappa, model) {
  if (is.null(variances))
    stop("'variances' must be given for the gaussian model", call. = FALSE)
  sqrt(check_variances(variances, S, K, model))
}

# One sequence at a time, chain then noise, so that the first sequence draws
# the same numbers as a simulation of it alone.
simulate_coordinates <- function(args) {
  K <- ncol(args$G)
  parts <- lapply(args$n, function(len) {
    states <- simulate_chain(len, args$init, args$trans)
    noise <- matrix(stats::rnorm(len * K), len, K) * args$sd[states, , drop = FALSE]
    list(states = states, O = args$G[states, , drop = FALSE] + noise)
  })
  O <- do.call(rbind, lapply(parts, `[[`, "O"))
  colnames(O) <- args$coordinates
  list(states = unlist(lapply(parts, `[[`, "states")), O = O, lengths = args$n)
}

ou_simulator <- function() {
  list(takes_times = TRUE, shape = identity, width = function(G) 2L, sd = kappa_noise_sd,
       run = simulate_ou, emit = emit_ou)
}

# From the mean level of the first state (0 without a pull back).
emit_ou <- function(states, G, sd, kappa, substeps) {
  first <- G[states[1], ]
  start <- if (first[2] > 0) first[1] / first[2] else 0
  ou_stats(simulate_ou_path(states, G, kappa, substeps, start), substeps)
}

simulate_ou <- function(args) {
  n <- args$n
  G <- args$G
  init <- args$init
  trans <- args$trans
  kappa <- args$kappa
  substeps <- args$substeps
  x0 <- args$x0
  times <- args$times
  breaks <- args$breaks
  m <- length(n)
  if (is.null(times)) {
    substeps <- check_count(substeps, "substeps")
    if (substeps < 1L)
      stop("'substeps' must be a single whole number, at least 1", call. = FALSE)
  } else {
    if (length(times) != m)
      stop(sprintf("'times' must hold one vector of sampling times per sequence (%d), not %d",
                   m, length(times)), call. = FALSE)
    short <- which(vapply(seq_len(m), function(i) times[[i]][length(times[[i]])] > n[i], NA))
    if (length(short))
      stop(sprintf("'n' (%d) must cover the last sampling time of sequence %d (%s)",
                   n[short[1]], short[1], format(times[[short[1]]][length(times[[short[1]]])])),
           call. = FALSE)
  }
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
    if (is.null(times)) {
      path <- simulate_ou_path(states, G, kappa, substeps, start)
      return(list(states = states, O = ou_stats(path, substeps), path = path))
    }
    path <- simulate_ou_times(states, G, kappa, times[[i]], start)
    O <- ou_stats(path, times = times[[i]], breaks = breaks)
    middle <- attr(O, "start_time") + O[, "duration"] * 0.5
    list(states = states[pmin(floor(middle) + 1, n[i])], O = O, path = path,
         units = states)
  })
  stats <- lapply(parts, `[[`, "O")
  sim <- list(states = unlist(lapply(parts, `[[`, "states")),
              O = if (m == 1L) stats[[1]] else do.call(rbind, stats),
              lengths = if (is.null(times)) n else vapply(stats, nrow, 1L),
              path = one_or_list(lapply(parts, `[[`, "path"), m))
  if (!is.null(times)) {
    sim$times <- one_or_list(times, m)
    sim$unit_states <- unlist(lapply(parts, `[[`, "units"))
  }
  sim
}

one_or_list <- function(values, m) if (m == 1L) values[[1]] else values

# One vector of sampling times per sequence, each checked.
check_sampling_times <- function(times) {
  parts <- if (is.list(times)) times else list(times)
  bad <- "'times' must be a numeric vector of non-negative, strictly increasing sampling times, or a list of them"
  if (!length(parts))
    stop(bad, call. = FALSE)
  lapply(parts, function(t) {
    if (!is.numeric(t) || !is.null(dim(t)) || length(t) < 2L || anyNA(t) ||
        any(!is.finite(t)) || t[1] < 0 || any(diff(t) <= 0))
      stop(bad, "; each with at least 2 times", call. = FALSE)
    as.double(t)
  })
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

# The path at the sampling times by the exact transition of each state's
# drift, from x0 at time 0. The state holds on [t - 1, t), so an interval
# that crosses a whole time is split there into two exact transitions.
simulate_ou_times <- function(states, G, kappa, times, x0) {
  switches <- seq_len(length(states) - 1L)
  grid <- sort(unique(c(0, times, switches[switches < times[length(times)]])))
  step <- diff(grid)
  unit <- states[floor(grid[-length(grid)]) + 1]
  a <- G[unit, 1]
  b <- G[unit, 2]
  # expm1 keeps the small-rate limit accurate; b = 0 is Brownian motion
  decay <- ifelse(b == 0, 0, -expm1(-b * step))           # 1 - exp(-b step)
  keep <- exp(-b * step)
  shift <- ifelse(b == 0, a * step, a * decay / b)
  spread <- ifelse(b == 0, step, -expm1(-2 * b * step) / (2 * b)) / (2 * kappa)
  noise <- stats::rnorm(length(step), sd = sqrt(spread))
  x <- numeric(length(grid))
  x[1] <- x0
  for (k in seq_along(step))
    x[k + 1L] <- x[k] * keep[k] + shift[k] + noise[k]
  x[match(times, grid)]
}
