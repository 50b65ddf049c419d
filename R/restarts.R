# Restarts, canonical state labels and the checks made on every finished
# fit. thmm_fit() hands its prepared data and first start here; everything
# else it does is unchanged by the number of starts.

# Runs the EM from `nstart` starting points and keeps the best. The first
# start is the one thmm_fit() built (the caller's values or the data-driven
# guess); the others are drawn from R's random number generator, so
# set.seed() makes the whole set reproducible. The states of the result are
# put in canonical order and the result is checked for a fit that stopped
# early, a state that vanished and two states that coincide.
fit_from_starts <- function(data, X, observed, spec) {
  model <- spec$model
  run <- function(s)
    split_gaussian(run_native_fit(data$O, X, data$lengths, engine_start(s, model),
                                  spec$control),
                   model, ncol(data$O))
  native <- best_of_starts(spec, run)
  native <- canonical_order(native, model)
  native$notes <- ending_notes(native, data$O, spec$control, model)
  native$state_weight <- colSums(native$posterior[observed, , drop = FALSE])
  native
}

# The EM from every start in turn, in memory or over chunks (`run` takes a
# start and returns the EM's result); the best is kept, with the record of
# all of them in `starts`. Only the random starts draw random numbers, in
# the order of the starts.
best_of_starts <- function(spec, run) {
  nstart <- spec$nstart
  native <- run(spec$start)
  finals <- final_of(native)
  runs <- list(list(iter = native$iter, converged = native$converged))
  best <- 1L
  for (k in seq_len(nstart)[-1]) {
    candidate <- run(draw_start(spec))
    finals[k] <- final_of(candidate)
    runs[[k]] <- list(iter = candidate$iter, converged = candidate$converged)
    # strictly better only, so that ties keep the earlier start
    if (is.finite(finals[k]) && finals[k] > finals[best]) {
      best <- k
      native <- candidate
    }
  }
  native$starts <- data.frame(
    start = seq_len(nstart), loglik = finals,
    iter = vapply(runs, `[[`, 1L, "iter"),
    converged = vapply(runs, `[[`, NA, "converged"),
    best = seq_len(nstart) == best)
  native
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
random_start <- function(O, start, model) {
  S <- nrow(start$G)
  rows <- observed_rows(O, model)
  seen <- O[rows, , drop = FALSE]
  G <- start$G
  if (model == "ou") {
    G <- random_ou_centres(seen, S, start$G)
  } else {
    K <- ncol(O)
    G[, seq_len(K)] <- kmeanspp_centres(fill_column_means(seen), S)
  }
  list(G = G, H = start$H, variances = start$variances, init = rep(1 / S, S),
       trans = random_sticky(S))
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
  if (model == "ou") {
    key <- ifelse(G[, 2] > 0, G[, 1] / G[, 2], G[, 1])
    return(order(key, G[, 1], G[, 2]))
  }
  do.call(order, unname(as.data.frame(G)))
}

# Permutes every per-state quantity of a native result together: the rows
# of G (and with them the variances of a gaussian G) and H, init, trans rows
# and columns, the columns of the posterior and filtered probabilities, and
# the decoded states.
canonical_order <- function(native, model) {
  ord <- state_order(native$G, model)
  if (identical(ord, seq_along(ord))) return(native)
  rank <- order(ord)
  native$G <- native$G[ord, , drop = FALSE]
  if (!is.null(native$H)) native$H <- native$H[ord, , drop = FALSE]
  if (!is.null(native$variances)) native$variances <- native$variances[ord, , drop = FALSE]
  native$init <- native$init[ord]
  native$trans <- native$trans[ord, ord, drop = FALSE]
  if (!is.null(native$posterior)) native$posterior <- native$posterior[, ord, drop = FALSE]
  if (is.matrix(native$filtered)) native$filtered <- native$filtered[, ord, drop = FALSE]
  if (!is.null(native$states)) native$states <- rank[native$states]
  native
}

# The standard deviation of each column of the data over its observed values
# (0 where it has none), the scale on which two states are told apart.
column_spread <- function(O, model) {
  if (model == "ou") return(NULL)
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
# emission parameters agree to a relative 1e-6 are one state counted twice,
# which the EM cannot separate once they coincide.
# `mass`, `rows` and `spread` come from the data: a chunked fit counts them
# where its chunks are.
ending_notes <- function(native, O, control, model, mass = colSums(native$posterior),
                         rows = nrow(O), spread = column_spread(O, model)) {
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
  pairs <- identical_states(native$G, spread, model)
  if (nrow(pairs))
    notes <- c(notes, sprintf(
      "%s identical (equal emission parameters to a relative 1e-6), so the fit does not tell them apart; %s",
      paste(sprintf("states %d and %d are", pairs[, 1], pairs[, 2]), collapse = "; "),
      advice))
  notes
}

# Pairs of states whose emission parameters agree coordinate by coordinate
# to a relative 1e-6, the scale of a coordinate being the larger of the two
# values and the spread of the data in it, so that centres near zero are not
# called equal merely for being small.
identical_states <- function(G, spread, model, tolerance = 1e-6) {
  S <- nrow(G)
  spread <- if (model == "ou") apply(abs(G), 2, max) else c(spread, rep(0, ncol(G) - length(spread)))
  found <- matrix(integer(0), 0, 2)
  for (i in seq_len(S - 1L)) for (j in (i + 1L):S) {
    scale <- pmax(abs(G[i, ]), abs(G[j, ]), spread)
    if (all(abs(G[i, ] - G[j, ]) <= tolerance * scale))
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
#' values described in [thmm_fit()]. With `nstart > 1` it runs that many
#' times, each to convergence: first from those same starting values, then
#' from `nstart - 1` random ones. A random start draws the state centres
#' k-means++ style from the observed rows (the first uniformly, each next one
#' with probability proportional to its squared distance from the nearest
#' centre already drawn; missing coordinates filled with their column means
#' for the draw); under the OU model it draws mean levels that way from the
#' mean level of each stretch and gives every state the pooled rate of the
#' data-driven start. Each row of a random transition matrix keeps a uniform
#' 0.6 to 0.95 of its probability on the diagonal and spreads the rest
#' uniformly at random over the other states; `init` starts uniform and `H`
#' from the data-driven start. The fit with the highest final
#' log-likelihood is kept (the earliest among equals). All draws use R's
#' random number generator, so [set.seed()] makes the result reproducible.
#'
#' The fit records every start in `starts`, a data frame with one row per
#' start: `start` (1 is the data-driven or given start), its final
#' `loglik`, `iter`, `converged`, and `best` (`TRUE` for the start kept).
#' [summary.thmm()] reports how many distinct optima the starts reached:
#' final log-likelihoods that agree to a relative 1e-6 count as one.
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
#'     parameters to a relative 1e-6 (relative to the larger of the two and
#'     to the spread of the data in that coordinate). EM cannot separate two
#'     states once they coincide, as a start with equal centres shows.}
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
