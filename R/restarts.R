# Restarts, canonical state labels and the checks made on every finished
# fit. thmm_fit() hands its prepared data and first start here; everything
# else it does is unchanged by the number of starts.

# Runs the EM from `nstart` starting points and keeps the best. The first
# start is the one thmm_fit() built (the caller's values or the data-driven
# guess); the others are drawn from R's random number generator, so
# set.seed() makes the whole set reproducible. The states of the result are
# put in canonical order and the result is checked for a fit that stopped
# early, a state that vanished and two states that coincide.
fit_from_starts <- function(data, X, observed, setup) {
  model <- setup$model
  control <- setup$control
  run_start <- function(s, control) {
    s$trans <- start_transitions(s, data$transition)
    native <- run_native_fit(data$O, X, data$lengths, engine_start(s, model), control)
    transition_result(split_gaussian(native, model, ncol(data$O)), data$transition,
                      data$lengths)
  }
  native <- best_of_starts(setup$start, function() draw_start(setup), run_start, control,
                           setup$nstart, data$O, function(native) canonical_order(native, model))
  native$notes <- ending_notes(native, data$O, control, model)
  native$state_weight <- colSums(native$posterior[observed, , drop = FALSE])
  native
}

# The restarts of every kind of fit. `first` is the first start, draw() gives
# each further one, run(start, control) fits one, and reorder(native) puts
# its states in canonical order. With several starts every one first makes
# `short_iterations` EM iterations; the most promising of them are then run
# on to the end (see continued_count()), and more in the same order while
# none of those ends sound. A fit with a state at its variance floor or a
# vanished state ranks after every sound one. Returns the kept run with the
# table of all starts in `starts`. `O` is the data, or for a fit whose data
# stays elsewhere the number of its rows (the runs then bring their states'
# weights in `mass`).
best_of_starts <- function(first, draw, run, control, nstart, O, reorder,
                           short_iterations = 40L) {
  nstart <- check_nstart(nstart)
  if (nstart == 1L) {
    runs <- list(run(first, control))
    completed <- TRUE
  } else {
    starts <- c(list(first), lapply(seq_len(nstart - 1L), function(k) draw()))
    short <- short_control(control, short_iterations)
    runs <- lapply(lapply(starts, run, control = short), settle, control = control)
    completed <- vapply(runs, stopped_by_rule, NA, control = control)
    wanted <- continued_count(nstart)
    for (k in rank_starts(runs, O, control)) {
      if (sum(completed) >= wanted && any(completed & sound_of(runs, O, control)))
        break
      if (completed[k]) next
      runs[[k]] <- continue_run(runs[[k]], run, control)
      completed[k] <- TRUE
    }
  }
  # each run in its own canonical order, so that a note names its states
  # as they would be labelled
  runs <- lapply(runs, reorder)
  troubles <- vapply(runs, start_trouble, "", O = O, control = control)
  eligible <- which(completed)
  best <- eligible[rank_starts(runs[eligible], O, control)[1]]
  native <- runs[[best]]
  native$starts <- data.frame(
    start = seq_len(nstart), loglik = vapply(runs, final_of, 0),
    iter = vapply(runs, `[[`, 1L, "iter"),
    converged = vapply(runs, `[[`, NA, "converged"),
    completed = completed,
    best = seq_len(nstart) == best,
    note = troubles, stringsAsFactors = FALSE)
  native
}

# The starts run on after the short stage: three in ten, at least three (so
# that up to three starts all run to the end, as they would on their own).
continued_count <- function(nstart) min(nstart, max(3L, as.integer(ceiling(0.3 * nstart))))

short_control <- function(control, short_iterations) {
  control$maxit <- min(control$maxit, as.integer(short_iterations))
  control$minit <- min(control$minit, control$maxit)
  control
}

# A short run whose last step already met the fit's tolerance has converged,
# as the full run would have at that step (a run stopped by its maxit is not
# tested there).
settle <- function(native, control) {
  trace <- native$loglik
  n <- length(trace)
  if (!isTRUE(native$converged) && n >= 2L && native$iter >= max(1L, control$minit) &&
      abs(trace[n] - trace[n - 1L]) <= control$tol * max(abs(trace[n]), 1))
    native$converged <- TRUE
  native
}

# Whether a run ended by the fit's own rule: converged, or at the fit's maxit.
stopped_by_rule <- function(native, control)
  isTRUE(native$converged) || native$iter >= control$maxit

# A short run continued from where it stopped, with the iterations it has
# left; the traces join at the shared evaluation.
continue_run <- function(native, run_start, control) {
  rest <- control
  rest$maxit <- control$maxit - native$iter
  rest$minit <- max(0L, control$minit - native$iter)
  rest$kappa <- native$kappa
  params <- list(G = native$G, H = native$H, variances = native$variances,
                 init = as.vector(native$init), trans = native$trans,
                 transition = native$transition)
  more <- run_start(params, rest)
  more$loglik <- c(native$loglik, more$loglik[-1L])
  more$iter <- native$iter + more$iter
  more$fallbacks <- native$fallbacks + more$fallbacks
  more
}

# The runs in the order they are preferred: sound fits before those with a
# state at the variance floor or vanished, then the higher final
# log-likelihood (a run that failed, last), then the earlier start.
rank_starts <- function(runs, O, control) {
  finals <- vapply(runs, final_of, 0)
  finals[!is.finite(finals)] <- -Inf
  order(!sound_of(runs, O, control), -finals, seq_along(runs))
}

sound_of <- function(runs, O, control)
  vapply(runs, start_trouble, "", O = O, control = control) == ""

# What makes a fit unsound as a choice among starts: a state whose variance
# sits at its floor, whose likelihood grows without bound as the floor
# falls, or a state without posterior weight. "" for a sound fit.
start_trouble <- function(native, O, control) {
  S <- nrow(native$G)
  mass <- state_mass(native)
  gone <- which(mass < max(1e-3, 1e-6 * row_count(O)))
  floor <- control$variance_floor
  low <- integer()
  if (!is.null(native$variances) && !is.null(floor)) {
    at <- which(native$variances <= rep(floor, each = S) * (1 + 1e-12), arr.ind = TRUE)
    low <- setdiff(unique(at[, 1]), gone)
  }
  parts <- c(if (length(low)) sprintf("variance at its floor in %s",
                                      paste0("state ", sort(low), collapse = ", ")),
             if (length(gone)) sprintf("%s vanished", paste0("state ", gone, collapse = ", ")))
  paste(parts, collapse = "; ")
}

final_of <- function(native) native$loglik[length(native$loglik)]

check_nstart <- function(nstart) {
  if (!is_single_number(nstart) || !is.finite(nstart) || nstart != round(nstart) ||
      nstart < 1 || nstart > 1e6)
    stop("'nstart' must be a single whole number, at least 1", call. = FALSE)
  as.integer(nstart)
}

# Distinct final log-likelihoods among the starts: two starts reached the
# same optimum when their log-likelihoods agree to a relative 1e-6 (the
# default convergence tolerance leaves differences far below that).
count_optima <- function(loglik, tolerance = 1e-6) {
  values <- sort(loglik[is.finite(loglik)])
  if (length(values) <= 1L) return(length(values))
  gaps <- diff(values) > tolerance * pmax(1, abs(values[-1]))
  1L + sum(gaps)
}

# ---- random starting points -------------------------------------------------

# Centres chosen k-means++ style among the observed rows (each next centre
# drawn with probability proportional to its squared distance from the
# nearest centre so far), so that the starts spread over the data rather than
# all landing in its bulk; transition rows near the diagonal, as a sticky
# chain is what most fits end with; init uniform. Missing coordinates are
# filled with their column means for the draw only.
random_start <- function(O, start, model, floor = NULL) {
  S <- nrow(start$G)
  rows <- observed_rows(O, model)
  seen <- O[rows, , drop = FALSE]
  G <- thmm_family(model)$random_centres(seen, S, start$G)
  list(G = G, H = start$H, variances = random_variances(seen, start$variances, floor),
       init = rep(1 / S, S), trans = random_sticky(S))
}

# States that differ in spread rather than in centre (calm and volatile
# regimes of returns) are reached only from starts whose variances differ:
# each is drawn log-uniformly from 1/20 to 2 times its column's variance (a
# state's variance is rarely much above the variance of all the data), and
# kept above the floor. NULL, for a model without variances, stays NULL.
random_variances <- function(O, variances, floor) {
  if (is.null(variances)) return(NULL)
  spread <- apply(O, 2, stats::var, na.rm = TRUE)
  spread[!is.finite(spread) | spread <= 0] <- 1
  S <- nrow(variances)
  drawn <- matrix(rep(spread, each = S) *
                    exp(stats::runif(length(variances), log(1 / 20), log(2))), S)
  if (!is.null(floor)) drawn <- pmax(drawn, matrix(rep(floor, each = S), S))
  drawn
}

# Missing values filled with their column's mean (0 for a column without
# any), for starting values only.
fill_column_means <- function(O) {
  if (!anyNA(O)) return(O)
  fill <- colMeans(O, na.rm = TRUE)
  fill[is.nan(fill)] <- 0
  gaps <- which(is.na(O), arr.ind = TRUE)
  O[gaps] <- fill[gaps[, 2]]
  O
}

kmeanspp_centres <- function(O, S) {
  n <- nrow(O)
  pick <- integer(S)
  pick[1] <- sample.int(n, 1L)
  nearest <- rowSums(sweep(O, 2, O[pick[1], ])^2)
  for (j in seq_len(S)[-1]) {
    pick[j] <- if (sum(nearest) > 0) sample.int(n, 1L, prob = nearest) else sample.int(n, 1L)
    nearest <- pmin(nearest, rowSums(sweep(O, 2, O[pick[j], ])^2))
  }
  unname(O[pick, , drop = FALSE])
}

# Under the OU model the centres are mean levels: rows are chosen k-means++
# style by their mean level over the stretch, all states share the pooled
# rate of the data-driven start, and each gets the level term that makes its
# chosen row's mean level the state's mean.
random_ou_centres <- function(O, S, G0) {
  duration <- if (ncol(O) >= 5L) O[, 5] else rep(1, nrow(O))
  level <- O[, 2] / duration
  chosen <- kmeanspp_centres(matrix(level, ncol = 1L), S)[, 1]
  rate <- max(0, mean(G0[, 2]))
  drift <- sum(O[, 1]) / sum(duration)
  G <- G0
  G[, 1] <- drift + rate * chosen
  G[, 2] <- rate
  G
}

# Each row keeps between 0.6 and 0.95 of its mass on the diagonal and spreads
# the rest at random (uniform on the simplex) over the other states.
random_sticky <- function(S) {
  if (S == 1L) return(matrix(1, 1, 1))
  trans <- matrix(0, S, S)
  for (i in seq_len(S)) {
    stay <- stats::runif(1L, 0.6, 0.95)
    spread <- stats::rexp(S - 1L)
    trans[i, -i] <- (1 - stay) * spread / sum(spread)
    trans[i, i] <- stay
  }
  trans
}

# ---- canonical state order --------------------------------------------------

# The key states are sorted by: the mean of the first coordinate, or under
# the OU model the mean level a / b; a state with rate 0 has no mean level
# and sorts by its level term a. Ties are broken by the remaining columns of
# G in order, so the order does not depend on where the EM started.
state_order <- function(G, model) {
  if (nrow(G) <= 1L) return(seq_len(nrow(G)))
  thmm_family(model)$state_order(G)
}

# The canonical order of a fit of one coordinate family: by the columns of G
# in turn.
order_by_columns <- function(G) do.call(order, unname(as.data.frame(G)))

# Under the OU model by the mean level a / b, a state with rate 0 by its
# level term a, then by a and b.
order_by_mean_level <- function(G) {
  key <- ifelse(G[, 2] > 0, G[, 1] / G[, 2], G[, 1])
  order(key, G[, 1], G[, 2])
}

# The random centres of a coordinate family: the first K columns of G,
# k-means++ style over the observed rows.
kmeanspp_start_centres <- function(O, S, G0) {
  G <- G0
  G[, seq_len(ncol(O))] <- kmeanspp_centres(fill_column_means(O), S)
  G
}

# Permutes every per-state quantity of a native result together: the rows
# of G (and with them the variances of a gaussian G) and H, init, trans rows
# and columns, the columns of the posterior and filtered probabilities, and
# the decoded states.
canonical_order <- function(native, model) {
  permute_states(native, state_order(native$G, model))
}

permute_states <- function(native, ord) {
  if (identical(ord, seq_along(ord))) return(native)
  rank <- order(ord)
  native$G <- native$G[ord, , drop = FALSE]
  if (!is.null(native$H)) native$H <- native$H[ord, , drop = FALSE]
  if (!is.null(native$variances)) native$variances <- native$variances[ord, , drop = FALSE]
  native$init <- native$init[ord]
  native$trans <- native$trans[ord, ord, drop = FALSE]
  native$transition <- permute_transition(native$transition, ord)
  if (!is.null(native$posterior)) native$posterior <- native$posterior[, ord, drop = FALSE]
  if (!is.null(native$mass)) native$mass <- native$mass[ord]
  if (is.matrix(native$filtered)) native$filtered <- native$filtered[, ord, drop = FALSE]
  if (!is.null(native$states)) native$states <- rank[native$states]
  native
}

# Each state's posterior weight over all rows; a run over chunks brings it
# from its last E-step.
state_mass <- function(native) native$mass %or% colSums(native$posterior)

row_count <- function(O) if (is.null(dim(O))) O else nrow(O)

# The standard deviation of each column of the data over its observed values
# (0 where it has none), the scale on which two states are told apart.
coordinate_spread <- function(O, model) {
  if (!model %in% c("sqdist", "gaussian")) return(NULL)
  s <- apply(O, 2, stats::sd, na.rm = TRUE)
  s[!is.finite(s)] <- 0
  s
}

# ---- honest endings -----------------------------------------------------------

advice <- "try nstart > 1, other starting values or fewer states"

# A fit that ran out of iterations says so, as kmeans() does; maxit = 0 only
# evaluates its starting values and is not a fit that stopped early. A state
# whose posterior weight over all rows is below 1e-3 rows (or a share of
# 1e-6 of the rows, for long data) explains nothing; two states whose
# emission parameters agree to 1e-6 of the data's spread are one state
# counted twice, which the EM cannot separate once they coincide.
# `mass`, `rows` and `spread` come from the data: a chunked fit counts them
# where its chunks are.
ending_notes <- function(native, O, control, model, mass = state_mass(native),
                         rows = nrow(O), spread = coordinate_spread(O, model)) {
  notes <- character()
  if (control$maxit > 0L && !isTRUE(native$converged))
    notes <- c(notes, sprintf(
      "thmm_fit() did not converge in %d iteration%s; raise 'maxit', or loosen 'tol'",
      native$iter, if (native$iter == 1L) "" else "s"))
  S <- nrow(native$G)
  if (S < 2L) return(notes)
  gone <- which(mass < max(1e-3, 1e-6 * rows))
  for (j in gone)
    notes <- c(notes, sprintf(
      "state %d has vanished: its posterior probabilities sum to %s over %d rows; %s",
      j, format(mass[j], digits = 3), rows, advice))
  pairs <- identical_states(native$G, spread, model, variances = native$variances)
  if (nrow(pairs))
    notes <- c(notes, sprintf(
      "%s identical (emission parameters equal to 1e-6 of the data's spread), so the fit does not tell them apart; %s",
      paste(sprintf("states %d and %d are", pairs[, 1], pairs[, 2]), collapse = "; "),
      advice))
  notes
}

# Pairs of states whose emission parameters agree coordinate by coordinate
# to 1e-6 of the spread of the data in that coordinate: a difference is
# measured against how far the data range, not against the size of the
# values, so that data far from zero (waiting times plus 1e8) keep states
# 25 apart distinct. A coordinate without spread falls back to the larger
# of the two values. Under the OU model, whose parameters are not in the
# units of the data, the scale is each parameter's largest size. Under the
# gaussian model two states with equal means but different variances (calm
# and volatile regimes) are distinct.
identical_states <- function(G, spread, model, tolerance = 1e-6, variances = NULL) {
  S <- nrow(G)
  # parameters that are not the data's coordinates are compared by their size
  spread <- if (!model %in% c("sqdist", "gaussian")) apply(abs(G), 2, max)
            else c(spread, rep(0, ncol(G) - length(spread)))
  same <- function(a, b, scale) {
    scale <- ifelse(scale > 0, scale, pmax(abs(a), abs(b)))
    all(abs(a - b) <= tolerance * scale)
  }
  found <- matrix(integer(0), 0, 2)
  for (i in seq_len(S - 1L)) for (j in (i + 1L):S) {
    if (same(G[i, ], G[j, ], spread) &&
        (is.null(variances) || same(variances[i, ], variances[j, ], 0)))
      found <- rbind(found, c(i, j))
  }
  found
}

#' Restarts, state order and warnings of a fit
#'
#' How [thmm_fit()] chooses among several starting points, how it labels the
#' states, and when it warns.
#'
#' @section Restarts:
#' With `nstart = 1` (the default) the EM runs once, from the starting
#' values described in [thmm_fit()]. With `nstart > 1` it starts from those
#' same values and from `nstart - 1` random ones, in two stages (short runs,
#' then long runs): every start first makes 40 EM iterations; then the most
#' promising three in ten of them (at least three, so up to three starts all
#' run to the end) continue from where they stopped until the fit's own
#' stopping rule (`tol`, `maxit`) ends them, exactly as if each had run on its
#' own. While none of the continued fits is sound (see below), the next start
#' in the same order is continued too. A start that converges within the
#' short stage is finished there.
#'
#' A random start draws the state centres
#' k-means++ style from the observed rows (the first uniformly, each next one
#' with probability proportional to its squared distance from the nearest
#' centre already drawn; missing coordinates filled with their column means
#' for the draw); under the gaussian model each variance is drawn
#' log-uniformly between 1/20 and 2 times its column's variance (at least
#' the floor), so that states can start apart in spread as well as in
#' centre; under the OU model it draws mean levels k-means++ style from the
#' mean level of each stretch and gives every state the pooled rate of the
#' data-driven start. Each row of a random transition matrix keeps a uniform
#' 0.6 to 0.95 of its probability on the diagonal and spreads the rest
#' uniformly at random over the other states; `init` starts uniform and `H`
#' from the data-driven start. All draws use R's random number generator, so
#' [set.seed()] makes the result reproducible.
#'
#' Fits are ranked, after each stage, first by soundness, then by their final
#' log-likelihood (the earliest start among equals): a fit with a state whose
#' variance ended at its floor (`variance_floor`), or with a state that has
#' vanished (posterior weight below the threshold under Warnings), ranks
#' after every sound fit. A state at the floor has collapsed onto a few
#' nearly equal values, such as the days without a price change in a series
#' of returns, and its likelihood only measures how low the floor was set.
#' The kept fit is the first in that order among the starts run to the end;
#' only when every one of them is unsound is an unsound fit kept, with its
#' warnings.
#'
#' The fit records every start in `starts`, a data frame with one row per
#' start: `start` (1 is the data-driven or given start), its final
#' `loglik`, `iter`, `converged`, `completed` (`TRUE` for a start run to the
#' end, `FALSE` for one left after the short stage, whose `loglik` is that
#' of its last short iteration), `best` (`TRUE` for the start kept) and
#' `note` (why a fit is unsound, for example `"variance at its floor in state
#' 2"`, or `""`). [summary.thmm()] reports how many distinct optima the
#' starts run to the end reached (final log-likelihoods that agree to a
#' relative 1e-6 count as one) and how many starts were ranked after the
#' sound ones.
#'
#' @section State order:
#' After every fit the states are put in a canonical order, so that the same
#' data gives the same labels whatever the start: by the first coordinate of
#' the state centres (squared-distance and gaussian models), or under the OU
#' model by the mean level `a / b`; a state with rate 0 has no mean level and
#' sorts by its level term `a` instead. Ties are broken by the other columns
#' of `G`. `G`, `H`, the variances, `init`, the rows and columns of `trans`,
#' the columns of the posterior probabilities and the decoded states are
#' permuted together.
#'
#' @section Warnings:
#' \describe{
#'   \item{did not converge}{the EM stopped at `maxit` iterations before the
#'     tolerance test was met (not given for `maxit = 0`, which only
#'     evaluates the starting values);}
#'   \item{state has vanished}{a state's posterior probabilities sum to less
#'     than 1e-3 over all rows (or less than 1e-6 of the rows for long data):
#'     it explains no observation;}
#'   \item{states are identical}{two states have the same emission
#'     parameters to 1e-6 of the spread of the data in each coordinate (under
#'     the OU model, of the largest size of each parameter), whatever the
#'     size of the values; under the gaussian model their variances agree
#'     too. EM cannot separate two states once they coincide, as a start
#'     with equal centres shows.}
#' }
#' The last two suggest other starting values, `nstart > 1`, or fewer states.
#'
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 3, kappa = 1 / 72, nstart = 5)
#' fit$starts
#' # two equal starting centres stay equal, and the fit says so
#' try(thmm_fit(faithful$waiting, G = c(60, 60), kappa = 1 / 72))
#' @name thmm_starts
#' @md
NULL
