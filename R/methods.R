fit_title <- function(x) if (is_family_fit(x)) family_title(x) else model_title(x$model)

model_title <- function(model) thmm_family(model)$title

n_states <- function(object) nrow(object$G)

final_loglik <- function(object) object$loglik[length(object$loglik)]

#' Print a fitted hidden Markov model
#'
#' Shows the emission model, the number of states, `kappa` (with the common
#' standard deviation it implies, and whether it was estimated), the
#' log-likelihood, the number of iterations, whether the fit converged, and
#' the state parameters (under the gaussian model with each state's
#' standard deviations). Sequence E-steps of the scaled arithmetic that fell
#' back to log space are mentioned when there were any, and so are the
#' warnings of the fit (`x$notes`).
#'
#' @param x a `"thmm"` object from [thmm_fit()].
#' @param digits significant digits to show.
#' @param ... ignored.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2)
#' print(fit)
#' @md
#' @export
print.thmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  S <- n_states(x)
  cat(sprintf("Hidden Markov model: %s emissions, %d state%s%s\n",
              fit_title(x), S, if (S == 1L) "" else "s",
              describe_kappa(x, digits)))
  plain <- length(x$lengths) == 1L && n_missing(x) == 0L
  cat(sprintf("%s%s%s %s, df %d\n",
              describe_sequences(x$lengths, n_missing(x)), if (plain) "; " else "\n",
              loglik_title(x$model), format(final_loglik(x), digits = digits + 3L),
              attr(logLik(x), "df")))
  cat(sprintf("%s after %d iteration%s\n",
              if (isTRUE(x$converged)) "Converged" else "Not converged",
              x$iter, if (x$iter == 1L) "" else "s"))
  print_fit_notes(x)
  cat("State parameters:\n")
  print(state_table(x), digits = digits)
  invisible(x)
}

# A chunked fit counted its rows without evidence where its chunks are.
n_missing <- function(object) object$missing %or% sum(!object$observed)

# kappa as the model's family describes it (by default its value and where
# it came from); the gaussian model has a variance per state instead.
describe_kappa <- function(x, digits) {
  if (is.null(x$kappa))
    return("")
  describe <- classic_family(x$model)$describe_kappa %or% fixed_kappa_text
  describe(x, digits)
}

fixed_kappa_text <- function(x, digits) {
  sprintf(", kappa = %s%s", format(x$kappa, digits = digits),
          if (is.null(x$kappa_from)) "" else sprintf(" (from %s)", x$kappa_from))
}

# kappa of the squared-distance model, and the common standard deviation it
# means.
common_sd_kappa_text <- function(x, digits) {
  sprintf(", kappa = %s (%s; common sd %s)", format(x$kappa, digits = digits),
          if (isTRUE(x$kappa.estimated)) "estimated" else "fixed",
          format(sqrt(1 / (2 * x$kappa)), digits = digits))
}

loglik_title <- function(model) classic_family(model)$loglik_title %or% "log-likelihood"

# The description of one of the models of old fitted alone, or NULL.
classic_family <- function(model) if (single_classic(model)) thmm_family(model)

print_fit_notes <- function(x) {
  fallbacks <- x$fallbacks %or% 0L
  if (fallbacks > 0L)
    cat(sprintf("%d sequence E-step%s fell back to log space\n", fallbacks,
                if (fallbacks == 1L) "" else "s"))
  renormalised <- x$renormalised %or% 0L
  if (renormalised > 0L)
    cat(sprintf(ngettext(renormalised, "%d posterior row renormalised after log-space rounding\n",
                         "%d posterior rows renormalised after log-space rounding\n"),
                renormalised))
  for (note in x$notes)
    cat("Warning:", note, "\n")
}

# One line on the data: a single sequence as before, a few sequences by their
# lengths, many by the range of their lengths.
describe_sequences <- function(lengths, missing) {
  n <- sum(lengths)
  m <- length(lengths)
  text <- if (m == 1L) {
    sprintf("%d observations", n)
  } else if (all(lengths == lengths[1])) {
    sprintf("%d sequences of %d observations (%d in all)", m, lengths[[1]], n)
  } else if (m <= 6L) {
    sprintf("%d sequences of %s observations (%d in all)", m,
            paste(lengths, collapse = ", "), n)
  } else {
    sprintf("%d sequences of %d to %d observations (median %s, %d in all)", m,
            min(lengths), max(lengths), format(stats::median(lengths)), n)
  }
  if (missing > 0L)
    text <- sprintf("%s, %d row%s without an observed value", text, missing,
                    if (missing == 1L) "" else "s")
  text
}

# Emission parameters as the model's family shows them, then the covariate
# means.
state_table <- function(object) {
  if (is_family_fit(object)) return(family_state_table(object))
  tab <- thmm_family(object$model)$state_columns(object)
  if (!is.null(object$H))
    tab <- cbind(tab, object$H)
  tab
}

# The state columns of a fit of one of the models of old alone (a family's
# `state_columns`). The centres as they stand:
centre_columns <- function(object) object$G

# the means with each state's standard deviations:
mean_sd_columns <- function(object) {
  sd <- sqrt(object$variances)
  colnames(sd) <- paste0("sd.", colnames(sd))
  cbind(object$G, sd)
}

# the drift with the mean level a / b and half-life log(2) / b that make it
# easier to read.
drift_columns <- function(object) {
  tab <- object$G
  rate <- tab[, "rate"]
  with_rate <- rate > 0
  cbind(tab,
        mean = ifelse(with_rate, tab[, "level"] / rate, NA_real_),
        half_life = ifelse(with_rate, log(2) / rate, NA_real_))
}

#' Stationary distribution of a transition matrix
#'
#' The probability vector \eqn{\pi} with \eqn{\pi P = \pi}, from the left
#' eigenvector of `trans` whose eigenvalue is closest to 1. For a chain with
#' more than one closed class the stationary distribution is not unique and
#' this is one of them.
#'
#' @param trans a square transition matrix, rows summing to 1, or a fit from
#'   [thmm_fit()] or [thmm_fit_chunked()], whose fitted transition matrix is
#'   taken; with covariates on the transitions ([thmm_transitions]), the
#'   matrices at `covariates`.
#' @param covariates for a fit with covariates on the transitions: a data
#'   frame of covariate values, one row per chain whose stationary
#'   distribution is wanted (the chain that keeps those values for ever).
#' @param level for `covariates`: the level of the delta-method confidence
#'   intervals (formed on the logit scale), or `NULL` for none.
#' @return A numeric vector of probabilities, named after the rows of `trans`
#'   (for a fit, after its states); with `covariates`, a data frame with
#'   columns `row`, `state`, `prob` and with intervals `conf.low` and
#'   `conf.high`.
#' @examples
#' stationary_distribution(matrix(c(0.9, 0.1, 0.3, 0.7), 2, byrow = TRUE))
#' # 0.75 0.25
#' set.seed(1)
#' stationary_distribution(thmm_fit(faithful$waiting, nstates = 2))
#' @md
#' @export
stationary_distribution <- function(trans, covariates = NULL, level = 0.95) {
  if (inherits(trans, "thmm") && (!is.null(covariates) || !is.null(trans$transition)))
    return(stationary_at(trans, covariates, level))
  if (!is.null(covariates))
    stop("'covariates' is used only with a fit, not with a matrix", call. = FALSE)
  if (inherits(trans, "thmm")) trans <- trans$trans
  if (!is.numeric(trans) || !is.matrix(trans) || nrow(trans) != ncol(trans) ||
      anyNA(trans))
    stop("'trans' must be a square numeric matrix without missing values", call. = FALSE)
  e <- eigen(t(trans))
  v <- Re(e$vectors[, which.min(Mod(e$values - 1))])
  v <- abs(v) / sum(abs(v))
  stats::setNames(v, rownames(trans))
}

#' Summarise a fitted hidden Markov model
#'
#' Collects the state parameter table, the transition matrix, the stationary
#' distribution of the fitted chain, the occupancy of the decoded (Viterbi)
#' path, the log-likelihood, AIC and BIC.
#'
#' Under the OU model the table adds each state's mean level `a / b` and the
#' half-life `log(2) / b` of a deviation from it (in time steps); both are `NA`
#' for a state whose rate is zero (a driftless or purely trending state).
#' Under the gaussian model it adds each state's standard deviations
#' (columns `sd.` followed by the name of the statistic); under the
#' squared-distance model the one standard deviation shared by all states
#' and coordinates, \eqn{\sqrt{1/(2\kappa)}}, is shown beside `kappa`.
#'
#' @param object a `"thmm"` object.
#' @param se if `TRUE`, add standard errors and confidence intervals (see
#'   [vcov.thmm()]); p + 1 E-steps (passes over the data) for p free
#'   parameters.
#' @param x a `"summary.thmm"` object.
#' @param digits significant digits to show.
#' @param ... ignored.
#' The decoded-path occupancy counts every row, observed or not. For a fit of
#' several sequences the summary adds a table of the sequences; its print
#' method shows the table in full for up to 10 sequences and otherwise the
#' first 10 rows of it.
#'
#' @return `summary()` returns an object of class `"summary.thmm"`, a list with
#'   `model`, `kappa`, `kappa.estimated`, `sd` (the common standard deviation
#'   under the squared-distance model, the matrix of per-state standard
#'   deviations under the gaussian model, `NULL` under the OU model), `n` (rows in all), `nobs` (observed rows), `missing`
#'   (rows without an observed value), `lengths` (of the sequences), `nstates`, `parameters` (the parameter
#'   table), `trans`, `init`, `stationary`, `occupancy` (a matrix of counts and
#'   proportions of the decoded path), `sequences` (a data frame with one row
#'   per sequence: its `length`, `observed` rows, `loglik` and the log
#'   probability `viterbi.loglik` of its decoded path), `loglik`, `df`, `AIC`,
#'   `BIC`, `iter`, `converged`, `fallbacks`, `notes`, `call`, `coefficients`
#'   (with `se = TRUE`: a data frame with one row per parameter and
#'   stationary probability, columns `parameter`, `estimate`, `std.error`,
#'   `conf.low`, `conf.high` of the 95% interval and `note`, as
#'   [confint.thmm()]) and `starts` (the final log-likelihood of each start,
#'   see [thmm_starts]). Its print
#'   method returns it invisibly.
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2)
#' s <- summary(fit)
#' s
#' s$sd          # the within-state standard deviation, about 6 minutes
#'
#' # Each state with its own variance
#' set.seed(1)
#' summary(thmm_fit(faithful$waiting, nstates = 2, model = "gaussian"))$parameters
#'
#' # Three tracks, the second with a gap
#' set.seed(2)
#' tracks <- list(a = rnorm(40, 0), b = c(rnorm(20, 3), rep(NA, 5), rnorm(20, 0)),
#'                c = rnorm(30, 3))
#' summary(thmm_fit(tracks, nstates = 2, kappa = 0.5))$sequences
#' @md
#' @export
summary.thmm <- function(object, se = TRUE, ...) {
  seq_rows <- as.integer(object$sequence)
  summary_shape(object,
                counts = tabulate(object$states, nbins = n_states(object)),
                observed = tabulate(seq_rows[object$observed],
                                    nbins = length(object$lengths)),
                missing = n_missing(object),
                coefficients = summary_coefficients(object, check_flag(se, "se")),
                starts = object$starts)
}

# The summary of a fit from its decoded-state counts and observed rows per
# sequence, which a fit that keeps its rows elsewhere counts where they are.
summary_shape <- function(object, counts, observed, missing, coefficients, starts) {
  ll <- logLik(object)
  S <- n_states(object)
  occupancy <- cbind(count = counts, proportion = counts / object$n)
  rownames(occupancy) <- state_labels(S)
  sequences <- data.frame(
    length = unname(object$lengths),
    observed = unname(observed),
    loglik = unname(object$sequence.loglik),
    viterbi.loglik = unname(object$viterbi.loglik),
    row.names = names(object$lengths))
  structure(list(
    call = object$call, model = object$model, title = fit_title(object), kappa = object$kappa,
    kappa.estimated = isTRUE(object$kappa.estimated), sd = state_sd(object),
    n = object$n, nobs = nobs(object), missing = missing,
    lengths = object$lengths, nstates = S, parameters = state_table(object),
    trans = object$trans, init = object$init,
    stationary = stationary_distribution(object$trans),
    occupancy = occupancy, sequences = sequences, loglik = as.numeric(ll), df = attr(ll, "df"),
    AIC = stats::AIC(ll), BIC = stats::BIC(ll),
    iter = object$iter, converged = object$converged,
    fallbacks = object$fallbacks %or% 0L, notes = object$notes,
    coefficients = coefficients, starts = starts,
    transition = if (!is.null(object$transition)) object$transition$formula
  ), class = "summary.thmm")
}

#' @rdname summary.thmm
#' @md
#' @export
print.summary.thmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nHidden Markov model: %s emissions, %d state%s%s\n%s\n",
              x$title %or% model_title(x$model), x$nstates, if (x$nstates == 1L) "" else "s",
              describe_kappa(x, digits), describe_sequences(x$lengths, x$missing)))
  cat(sprintf("%s after %d iteration%s\n",
              if (isTRUE(x$converged)) "Converged" else "Not converged",
              x$iter, if (x$iter == 1L) "" else "s"))
  print_fit_notes(x)
  cat("\n")
  cat("State parameters:\n")
  print(x$parameters, digits = digits)
  cat(if (is.null(x$transition)) "\nTransition probabilities (row = from, column = to):\n"
      else sprintf("\nTransitions depend on %s; their mean over the fitted steps (row = from, column = to):\n",
                   paste(deparse(x$transition), collapse = " ")))
  print(x$trans, digits = digits)
  cat("\nStationary distribution:\n")
  print(x$stationary, digits = digits)
  cat("\nDecoded path occupancy:\n")
  print(x$occupancy, digits = digits)
  print_uncertainty(x, digits)
  m <- nrow(x$sequences)
  if (m > 1L) {
    cat("\nSequences:\n")
    print(x$sequences[seq_len(min(m, 10L)), , drop = FALSE], digits = digits + 3L)
    if (m > 10L)
      cat(sprintf("... and %d more sequences\n", m - 10L))
  }
  cat(sprintf("\n%s %s, df %d, AIC %s, BIC %s\n", loglik_title(x$model),
              format(x$loglik, digits = digits + 3L), x$df,
              format(x$AIC, digits = digits + 3L), format(x$BIC, digits = digits + 3L)))
  invisible(x)
}

#' Log-likelihood, AIC and BIC of a fitted hidden Markov model
#'
#' The log-likelihood at the fitted parameters (the sum over the sequences),
#' with `df` set to the number of free parameters and `nobs` to the number of
#' observed rows, so that [stats::AIC()] and [stats::BIC()] work. A row
#' without an observed value (under the OU model: without all four
#' statistics) adds nothing to the likelihood and is not counted.
#'
#' The free parameters of a fit with S states are counted as follows, however
#' many sequences share them:
#' \itemize{
#'   \item S - 1 initial probabilities,
#'   \item S (S - 1) transition probabilities,
#'   \item S K state centres under the squared-distance model (K statistics),
#'     and one more for `kappa` when it was estimated (the default);
#'   \item S K means and S K variances under the gaussian model;
#'   \item 2 S level terms and rates under the OU model, whose `kappa` is
#'     given.
#' }
#' A `kappa` given to [thmm_fit()] is fixed, not estimated, and not counted;
#' the state means `H` of covariates do not enter the likelihood and are not
#' counted either.
#'
#' Under the squared-distance and gaussian models this is the full Gaussian
#' log-likelihood of the observed values, normalising constants included, so
#' log-likelihoods, AIC and BIC compare fits of the same data across numbers
#' of states, values of `kappa` and these two models, and agree with other
#' software that fits the same Gaussian hidden Markov model. Under the OU
#' model it is the log-likelihood ratio against the driftless diffusion with
#' the same variance; it compares OU fits of the same data with the same
#' `kappa`.
#'
#' @param object a `"thmm"` object.
#' @param ... ignored.
#' @return `logLik()`: an object of class `"logLik"`. `nobs()`: the number of
#'   observed rows.
#' @examples
#' set.seed(1)
#' fits <- lapply(1:3, function(S) thmm_fit(faithful$waiting, nstates = S))
#' sapply(fits, function(f) attr(logLik(f), "df"))   # 2, 6, 12
#' sapply(fits, AIC)
#' # one variance per state: two more parameters than a common kappa
#' gauss <- thmm_fit(faithful$waiting, nstates = 2, model = "gaussian")
#' AIC(fits[[2]], gauss)
#' sapply(fits, AIC)
#' sapply(fits, BIC)
#' @md
#' @export
logLik.thmm <- function(object, ...) {
  structure(final_loglik(object), df = thmm_df(object), nobs = nobs(object),
            class = "logLik")
}

thmm_df <- function(object) {
  if (is_family_fit(object)) return(family_df(object))
  S <- n_states(object)
  emission <- S * thmm_family(object$model)$mean_df(ncol(object$G))
  transitions <- if (is.null(object$transition)) S * (S - 1L) else
    length(transition_coefficients(object$transition))
  as.integer((S - 1L) + transitions + emission + variance_df(object))
}

#' @rdname logLik.thmm
#' @md
#' @export
nobs.thmm <- function(object, ...) sum(object$observed)

#' State parameters of a fitted hidden Markov model
#'
#' @param object a `"thmm"` object.
#' @param ... ignored.
#' @return The fitted emission parameters, one row per state: the state
#'   centres under the squared-distance model, the state means under the
#'   gaussian model, the level term `level` and rate `rate` of each state's
#'   drift `level - rate * x` under the OU model. The initial distribution
#'   and the transition matrix are the elements `init` and `trans` of the
#'   fit; the variances are `fit$variances` under the gaussian model (their
#'   square roots are in [summary.thmm()]'s table) and `1 / (2 * fit$kappa)`
#'   under the squared-distance model.
#'
#'   For a fit with covariates on the transitions (`transition = ~ ...`, see
#'   [thmm_transitions]) the coefficients of that model instead, a named
#'   vector (`"trans 1 -> 2: (Intercept)"`, `"trans 1 -> 2: temp"`, ...); its
#'   emission parameters stay in `fit$G`.
#' @examples
#' set.seed(1)
#' coef(thmm_fit(faithful$waiting, nstates = 2))
#' set.seed(1)
#' gauss <- thmm_fit(faithful$waiting, nstates = 2, model = "gaussian")
#' coef(gauss)
#' sqrt(gauss$variances)
#' @md
#' @export
coef.thmm <- function(object, ...) {
  if (!is.null(object$transition)) return(transition_coefficients(object$transition))
  object$G
}

#' Decoded path and state probabilities of a fitted hidden Markov model
#'
#' `viterbi_path()` returns the most likely state sequence (Viterbi decoding
#' at the fitted parameters, each sequence decoded on its own),
#' `posterior_probs()` the probability of each state at each row given the
#' whole of its sequence. `predict()` returns either, for the fitted data or
#' for new sequences evaluated at the fitted parameters (no re-fitting).
#' `fitted()` returns, for each row, the parameters of its decoded state.
#'
#' All of them cover every row of every sequence in order, rows without an
#' observed value included: the state of such a row is inferred from its
#' neighbours. The sequence of each fitted row is `object$sequence`; with
#' `by_sequence = TRUE` the result is instead a list with one element per
#' sequence, named after the sequences.
#'
#' @param object a `"thmm"` object.
#' @param newdata optional new sequences, in a form [thmm_fit()] accepts for
#'   `O`: a list of sequences, or one matrix, data frame or vector cut by
#'   `lengths`. After a fit of a long data frame (`data` in [thmm_fit()]), a
#'   data frame with the same measurement columns is cut by its id column and
#'   sorted by its time column, when it has them, as the fit was. Missing values are allowed as in the fit. Columns are matched
#'   to those of the fitted data by name when `newdata` names its columns
#'   with the fitted names in some order, and by position otherwise. A
#'   vector with one value per column of a fit of several columns is one
#'   observation.
#' @param type `"state"` for the decoded path, `"posterior"` for the state
#'   probabilities.
#'   For `posterior_probs()`: `"smoothed"` for the probabilities given the
#'   whole sequence, `"filtered"` for those given the rows up to and
#'   including each row only (the normalised forward probabilities).
#' @param init for `newdata`: the distribution of the first state of each new
#'   sequence. `"auto"` (the default) is the fitted initial distribution
#'   when the fit had several sequences, whose first rows estimate it, and
#'   uniform after a fit of one sequence, whose fitted `init` is the
#'   posterior of its first row and usually puts all its mass on one state.
#'   `"fitted"` and `"uniform"` choose one of those; `"stationary"` is the
#'   stationary distribution of the fitted transition matrix, which suits a
#'   sequence that starts at an arbitrary time but ignores where fitted
#'   sequences start (and, for a chain with an absorbing state, puts all its
#'   mass there). A probability vector with one value per state is used as
#'   given.
#' @param lengths for `newdata` given as one matrix, data frame or vector:
#'   the row counts of its sequences, in order (by default one sequence).
#' @param by_sequence if `TRUE`, return a list with one element per sequence.
#' @param h for `predict()`: a number of steps to forecast past the end of
#'   each sequence (of the fitted data, or of `newdata`). The result is then
#'   a data frame with columns `sequence` (for a fit of a data frame with an
#'   id column, named after it), `step` (1 to `h`), the
#'   probabilities `state1`, `state2`, ... of each state, which are the
#'   filtered probabilities of the last row times `trans^step`, and the
#'   expected observation `expected_<column>` (the state centres mixed by
#'   those probabilities). Under the OU model the one expected value is
#'   `expected_mean_level`, the mixed mean level `a / b` that the path
#'   drifts towards, `NA` when a state with rate 0 has probability; `type`
#'   and `by_sequence` are then ignored.
#' @param threads for `newdata`: the number of worker threads, as in
#'   [thmm_fit()]; the result is the same for any number.
#' @param covariates for a fit with covariates on the transitions
#'   ([thmm_transitions]): with `newdata`, their values at every row of the
#'   new sequences (a data frame over all their rows, or a list with one per
#'   sequence); with `h`, their values at the `h` forecast rows (one data
#'   frame for every sequence, or a list with one per sequence). The first
#'   forecast step leaves the last fitted row with that row's covariates,
#'   step k leaves forecast row k - 1, so the last forecast row's values are
#'   never used. Either is an error when missing.
#' @param ... ignored.
#' @return An integer vector of states (from 1) over all rows, or a matrix of
#'   probabilities with one row per row of the data, whose rows sum to 1;
#'   `fitted()` a matrix with one row per row of the data. With
#'   `by_sequence = TRUE`, a named list of these, one per sequence.
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2)
#' head(viterbi_path(fit))
#' head(posterior_probs(fit))
#' # The fitted initial distribution of one sequence that began with a long
#' # wait puts its mass on the long-wait state, so new sequences start from
#' # a uniform distribution by default
#' round(fit$init, 3)
#' predict(fit, newdata = c(50, 52, 85, 90, 88, 49))
#' round(predict(fit, newdata = c(50, 52, 85), type = "posterior"), 3)
#'
#' # Several new sequences at once, one of them with a gap and one a single
#' # observation
#' predict(fit, newdata = list(c(80, 85, NA, 88), 79, c(82, 51)),
#'         by_sequence = TRUE)
#'
#' # Many sequences estimate where sequences start, and the default then
#' # uses the fitted init
#' set.seed(2)
#' trans <- matrix(c(0.8, 0.2, 0, 1), 2, byrow = TRUE)   # state 2 absorbs
#' sim <- thmm_simulate(rep(15, 40), G = cbind(a = c(0, 10), b = 0),
#'                      init = c(1, 0), trans = trans, kappa = 0.5)
#' fit2 <- thmm_fit(sim$O, lengths = sim$lengths, nstates = 2, kappa = 0.5)
#' predict(fit2, newdata = cbind(a = c(0, 10, 10), b = 0))
#' @md
#' @export
predict.thmm <- function(object, newdata = NULL, type = c("state", "posterior"),
                         init = c("auto", "fitted", "stationary", "uniform"),
                         lengths = NULL,
                         by_sequence = FALSE, h = NULL, threads = NULL, covariates = NULL,
                         ...) {
  if (!is.null(h)) return(forecast_states(object, h, newdata, init, lengths, covariates))
  type <- match.arg(type)
  by_sequence <- check_flag(by_sequence, "by_sequence")
  S <- n_states(object)
  if (is.null(newdata)) {
    if (!is.null(lengths))
      stop("'lengths' is used only with 'newdata'", call. = FALSE)
    if (!is.null(covariates))
      stop("'covariates' is used with 'newdata' or 'h'", call. = FALSE)
    value <- if (type == "state") object$states else object$posterior
    return(if (by_sequence) split_rows(by_time(value, object$frame), object$lengths)
           else value)
  }
  start <- resolve_start(object, init)
  data <- new_sequence_data(object, newdata, lengths)
  check_observations(data, NULL, object$model, arg = "newdata")
  design <- new_sequences_design(object, covariates, data, "predict() for 'newdata'")
  params <- list(G = engine_parameters(object), init = start,
                 trans = fitted_engine_trans(object, design))
  control <- c(engine_control(engine_model(object), engine_kappa(object), maxit = 0L, minit = 0L,
                              tol = 0, verbose = FALSE), engine_extras(object, threads))
  evaluated <- run_native_fit(data$O, NULL, data$lengths, params, control)
  value <- if (type == "state") {
    evaluated$states
  } else {
    dimnames(evaluated$posterior) <- list(rownames(data$O), state_labels(S))
    evaluated$posterior
  }
  if (by_sequence)
    split_rows(by_time(value, data$frame), stats::setNames(data$lengths, data$names))
  else value
}

# newdata in the layout of the fitted data: one row for a lone observation of
# several statistics, columns in the fitted order when named after them.
new_sequence_data <- function(object, newdata, lengths) {
  frame <- NULL
  newdata <- encode_new_levels(newdata, object[["levels"]])
  if (is_fitted_frame(object, newdata)) {
    if (!is.null(lengths))
      stop("'lengths' is not used with a data frame of new readings: the sequences are the values of its id column",
           call. = FALSE)
    frame <- frame_newdata(object, newdata, object$model)
    newdata <- frame$O
    lengths <- frame$lengths
  }
  K <- ncol(object$O)
  if (K > 1L && is.null(dim(newdata)) && is.atomic(newdata) && length(newdata) == K)
    newdata <- matrix(newdata, 1L, dimnames = list(NULL, names(newdata)))
  data <- as_sequence_data(newdata, "newdata", lengths)
  wanted <- colnames(object$O)
  given <- data$given
  if (!is.null(given) && !identical(given, wanted)) {
    if (length(given) == K && !anyDuplicated(given) && setequal(given, wanted)) {
      data$O <- data$O[, match(wanted, given), drop = FALSE]
    } else if (any(given %in% wanted) || is.data.frame(newdata)) {
      # a frame's columns go by name: one that names none of the fit's
      # columns would otherwise be read by position without a word
      stop(sprintf("'newdata' must have the columns of the fitted data (%s), not %s",
                   paste(wanted, collapse = ", "), paste(given, collapse = ", ")),
           call. = FALSE)
    }
  }
  if (ncol(data$O) != K)
    stop(sprintf("'newdata' must have %d column%s, like the data of the fit",
                 K, if (K == 1L) "" else "s"), call. = FALSE)
  colnames(data$O) <- wanted
  data$frame <- frame$info
  data
}

# Rows of a vector or matrix cut into the sequences, named after them.
split_rows <- function(value, lengths) {
  ends <- cumsum(lengths)
  starts <- ends - lengths + 1L
  pieces <- lapply(seq_along(lengths), function(i) {
    rows <- seq.int(starts[i], length.out = lengths[[i]])
    if (is.matrix(value)) value[rows, , drop = FALSE] else value[rows]
  })
  stats::setNames(pieces, names(lengths))
}

#' @rdname predict.thmm
#' @md
#' @export
viterbi_path <- function(object, by_sequence = FALSE) {
  check_thmm(object)
  check_rows_held(object)
  if (check_flag(by_sequence, "by_sequence"))
    split_rows(by_time(object$states, object$frame), object$lengths)
  else object$states
}

# Values of the rows of a fit of a frame with a time column, named after
# their times, so that each sequence of a split reads against the frame.
by_time <- function(value, info) {
  if (is.null(info$time)) return(value)
  labels <- as.character(info$times)
  if (is.matrix(value)) rownames(value) <- labels else names(value) <- labels
  value
}

#' @rdname predict.thmm
#' @md
#' @export
posterior_probs <- function(object, by_sequence = FALSE, type = c("smoothed", "filtered")) {
  check_thmm(object)
  check_rows_held(object)
  value <- if (match.arg(type) == "filtered") filtered_probs(object) else object$posterior
  if (check_flag(by_sequence, "by_sequence"))
    split_rows(by_time(value, object$frame), object$lengths)
  else value
}

#' @rdname predict.thmm
#' @md
#' @export
fitted.thmm <- function(object, by_sequence = FALSE, ...) {
  fitted <- object$G[object$states, , drop = FALSE]
  rownames(fitted) <- rownames(object$O)
  if (check_flag(by_sequence, "by_sequence"))
    split_rows(by_time(fitted, object$frame), object$lengths)
  else fitted
}

# A chunked fit leaves its decoded paths and posteriors beside its chunks
# unless asked to bring them back.
check_rows_held <- function(object) {
  if (is.null(object$states))
    stop("this fit wrote its decoded paths and posteriors beside its chunks; read them ",
         "there, or refit with thmm_fit_chunked(keep = TRUE)", call. = FALSE)
  invisible(object)
}

check_thmm <- function(object) {
  if (!inherits(object, "thmm"))
    stop("'object' must be a fit from thmm_fit()", call. = FALSE)
  invisible(object)
}
