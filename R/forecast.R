# Forecasts past the end of each sequence, simulation from a fit, and the
# fit as a data frame.

# The distribution of the first state of new sequences, as predict() takes it.
# Fitted from one sequence, init is that sequence's first posterior row, which
# EM drives to a single state: as a start for other sequences it would decide
# their first state whatever their data, so "auto" takes it only from several
# sequences and is uniform otherwise.
resolve_start <- function(object, init) {
  S <- n_states(object)
  if (is.numeric(init)) return(check_init(init, S))
  init <- match.arg(init, c("auto", "fitted", "stationary", "uniform"))
  if (init == "auto")
    init <- if (length(object$lengths) > 1L) "fitted" else "uniform"
  switch(init,
         fitted = unname(object$init),
         stationary = unname(stationary_distribution(object$trans)),
         uniform = rep(1 / S, S))
}

# State probabilities k = 1..h steps past the last row of each sequence:
# the filtered probabilities of that row times trans^k. The expected
# observation mixes the state means; under the OU model there is no
# observation to expect without the path, and the forecast is the mean level
# a / b towards which the path drifts, NA when a probable state has no mean
# level (rate 0).
forecast_states <- function(object, h, newdata = NULL, init = "auto", lengths = NULL,
                            covariates = NULL) {
  if (!is_single_number(h) || !is.finite(h) || h != round(h) || h < 1)
    stop("'h' must be a single whole number, at least 1", call. = FALSE)
  if (h > .Machine$integer.max)
    stop(sprintf("'h' = %s asks for more rows than a matrix can hold (at most %d)",
                 format(h), .Machine$integer.max), call. = FALSE)
  h <- as.integer(h)
  if (is.null(newdata)) {
    if (!is.null(lengths))
      stop("'lengths' is used only with 'newdata'", call. = FALSE)
    filtered <- filtered_probs(object)
    ends <- cumsum(object$lengths)
    labels <- names(object$lengths)
  } else {
    if (!is.null(object$transition))
      stop("forecasts of new sequences are not available for fits with covariates on the transitions; forecast the fitted sequences with 'covariates' for the forecast rows",
           call. = FALSE)
    data <- new_sequence_data(object, newdata, lengths)
    check_observations(data, NULL, object$model, arg = "newdata")
    filtered <- filtered_probs(object, O = data$O, lengths = data$lengths,
                               init = resolve_start(object, init))
    ends <- cumsum(data$lengths)
    labels <- data$names
  }
  S <- n_states(object)
  say_forecast_cost(h, length(ends), S + ncol(object$O))
  step <- forecast_steps(object, h, covariates, ends, labels)
  forecast_means <- classic_family(object$model)$forecast_means %or% coordinate_forecast_means
  means <- forecast_means(object)
  blocks <- lapply(seq_along(ends), function(s) {
    if (is.null(object$transition)) return(state_forecast(filtered[ends[s], ], step(s, 1L), h))
    covariate_forecast(filtered[ends[s], ], function(k) step(s, k), h)
  })
  probs <- do.call(rbind, blocks)
  colnames(probs) <- state_labels(S)
  # a state with no mean level matters only where it has probability
  expected <- vapply(seq_len(ncol(means)), function(k) {
    m <- means[, k]
    value <- as.vector(probs[, !is.na(m), drop = FALSE] %*% m[!is.na(m)])
    value[rowSums(probs[, is.na(m), drop = FALSE]) > 1e-12] <- NA
    value
  }, numeric(nrow(probs)))
  expected <- matrix(expected, nrow(probs))
  colnames(expected) <- paste0("expected_", colnames(means))
  m <- length(ends)
  value <- data.frame(sequence = factor(rep(labels, each = h), levels = labels),
                      step = rep(seq_len(h), times = m), probs, expected,
                      check.names = FALSE, stringsAsFactors = FALSE)
  # a fit of a frame names its sequences by the frame's id column
  if (!is.null(object$frame$id)) names(value)[1] <- object$frame$id
  value
}

#' Simulate new data sets from a fitted hidden Markov model
#'
#' Draws `nsim` new data sets from the fitted parameters, each with the
#' sequence lengths of the fit: a state path from `init` and `trans` for
#' every sequence, then observations from the emission model as
#' [thmm_simulate()] does (under the gaussian model with each state's own
#' variances). Rows and values missing in the fitted data are missing in the
#' simulated data too, so that a refit sees the same pattern. Under the OU
#' model paths are simulated in unit-time stretches (`substeps` Euler steps
#' each, passed on in `...`).
#'
#' A fit with covariates on the transitions ([thmm_transitions]) draws each
#' step with the transition matrix of the fitted row it leaves, so the
#' simulated sequences keep the fit's own covariates.
#'
#' @param object a `"thmm"` object.
#' @param nsim number of data sets (0 gives an empty list).
#' @param seed as in [stats::simulate()]: `NULL`, or an integer for
#'   [set.seed()]; the random number state is restored afterwards.
#' @param ... passed to [thmm_simulate()] (for example `substeps`).
#' @return A list of `nsim` data sets, each a list with `O`, `states` and
#'   `lengths` as from [thmm_simulate()], so that
#'   `thmm_fit(sim[[1]]$O, lengths = sim[[1]]$lengths, ...)` refits one. The
#'   attribute `"seed"` holds the random number state used, as in
#'   [stats::simulate()].
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
#' sims <- simulate(fit, nsim = 2, seed = 7)
#' str(sims[[1]]$O)
#' refit <- thmm_fit(sims[[1]]$O, nstates = 2, kappa = 1 / 72)
#' coef(refit)
#' @md
#' @importFrom stats simulate
#' @export
simulate.thmm <- function(object, nsim = 1, seed = NULL, ...) {
  check_thmm(object)
  nsim <- check_count(nsim, "nsim")
  # the random number handling of stats:::simulate.lm
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE))
    stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
  }
  lengths <- unname(object$lengths)
  G <- unname(object$G)
  init <- unname(object$init)
  trans <- unname(object$trans)
  # init and trans as the fit holds them may miss 1 by rounding
  init <- init / sum(init)
  trans <- trans / rowSums(trans)
  one <- function() {
    sim <- if (!is.null(object$transition)) {
      simulate_with_covariates(object, lengths, G, init, ...)
    } else if (is_family_fit(object)) {
      simulate_families(object, lengths, init, trans)
    } else if (!is.null(object$variances)) {
      simulate_gaussian(lengths, G, sqrt(unname(object$variances)), init, trans)
    } else {
      thmm_simulate(lengths, G = G, init = init, trans = trans, model = object$model,
                    kappa = object$kappa, ...)
    }
    if (identical(dim(sim$O), dim(object$O))) {
      sim$O[is.na(object$O)] <- NA
      dimnames(sim$O) <- list(NULL, colnames(object$O))
    }
    sim$lengths <- stats::setNames(lengths, names(object$lengths))
    sim
  }
  value <- lapply(seq_len(nsim), function(i) one())
  names(value) <- sprintf("sim_%d", seq_len(nsim))
  attr(value, "seed") <- state
  value
}

simulate_gaussian <- function(lengths, means, sds, init, trans) {
  parts <- lapply(lengths, function(len) {
    states <- simulate_chain(len, init, trans)
    noise <- matrix(stats::rnorm(len * ncol(means)), len)
    list(states = states, O = means[states, , drop = FALSE] + noise * sds[states, , drop = FALSE])
  })
  list(states = unlist(lapply(parts, `[[`, "states")),
       O = do.call(rbind, lapply(parts, `[[`, "O")), lengths = lengths)
}

#' A fitted hidden Markov model as a data frame
#'
#' One row per row of the data, in order: the sequence, the time within it,
#' the decoded (Viterbi) state, and the posterior probability of each state
#' given the whole sequence.
#'
#' For a fit of a data frame given as `data` to [thmm_fit()] the first two
#' columns are the frame's own id and time columns, under their names and
#' with their values (in the order the fit sorted them: by id, then time);
#' for an OU fit of a path, the time is the start of each stretch. Without
#' them (or for other fits) they are `sequence`, the sequence of each row,
#' and `time`, the index of the row within its sequence (from 1).
#'
#' @param x a `"thmm"` object.
#' @param row.names,optional as in [as.data.frame()]; `row.names` may
#'   replace the default row names.
#' @param ... ignored.
#' @return A data frame with columns `sequence` (a factor) or the id column,
#'   `time` or the time column, `state` and `state1`, `state2`, ... (the
#'   posterior probabilities).
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
#' head(as.data.frame(fit))
#'
#' # A long data frame keeps its id and time
#' readings <- data.frame(day = rep(c("mon", "tue"), c(150, 122)),
#'                        minute = c(1:150, 1:122) * 90,
#'                        waiting = faithful$waiting)
#' fit_days <- thmm_fit(data = readings, response = "waiting", id = "day",
#'                      time = "minute", nstates = 2)
#' head(as.data.frame(fit_days))
#' @md
#' @export
as.data.frame.thmm <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_thmm(x)
  check_rows_held(x)
  post <- unname(x$posterior)
  colnames(post) <- state_labels(n_states(x))
  columns <- c(frame_keys(x), list(state = as.integer(x$states)),
               as.data.frame(post))
  value <- data.frame(columns, check.names = !optional, stringsAsFactors = FALSE)
  if (!is.null(row.names)) row.names(value) <- row.names
  value
}

sequence_time <- function(lengths) unlist(lapply(unname(lengths), seq_len), use.names = FALSE)

# The state probabilities h steps on, row k after k steps. Once a step
# leaves the probabilities exactly as they were, every later step would too,
# so the rest of the rows are copies: a long forecast costs its memory, not
# h matrix products.
state_forecast <- function(p, trans, h) {
  probs <- matrix(0, h, length(p))
  for (k in seq_len(h)) {
    step <- as.vector(p %*% trans)
    if (identical(step, p)) {
      probs[k:h, ] <- rep(p, each = h - k + 1L)
      break
    }
    p <- step
    probs[k, ] <- p
  }
  probs
}

# A forecast of millions of rows says what it will hold before it starts,
# and one that no matrix can hold is refused.
say_forecast_cost <- function(h, nseq, columns, quiet_below = 1e7) {
  rows <- as.numeric(h) * nseq
  if (rows > .Machine$integer.max)
    stop(sprintf("'h' = %s for %d sequence%s asks for %s rows, more than a matrix can hold",
                 format(h, big.mark = ","), nseq, if (nseq == 1L) "" else "s",
                 format(rows, big.mark = ",", scientific = FALSE)), call. = FALSE)
  values <- rows * columns
  if (values >= quiet_below)
    message(sprintf("forecasting %s steps for %d sequence%s: %s values, about %s of memory",
                    format(h, big.mark = ","), nseq, if (nseq == 1L) "" else "s",
                    format(values, big.mark = ",", scientific = FALSE),
                    format(structure(values * 8 * 2, class = "object_size"), units = "auto")))
  invisible()
}

# The state means a forecast mixes (a family's `forecast_means`): the rows of
# G, one column per column of the data;
coordinate_forecast_means <- function(object) {
  matrix(unname(object$G), n_states(object), dimnames = list(NULL, colnames(object$O)))
}

# under the OU model each state's mean level a / b (NA without a pull back).
ou_forecast_means <- function(object) {
  G <- unname(object$G)
  matrix(ifelse(G[, 2] > 0, G[, 1] / G[, 2], NA_real_), ncol = 1L,
         dimnames = list(NULL, "mean_level"))
}
