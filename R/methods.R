model_title <- function(model) {
  if (identical(model, "ou")) "Ornstein-Uhlenbeck drift" else "squared distance"
}

n_states <- function(object) nrow(object$G)

final_loglik <- function(object) object$loglik[length(object$loglik)]

#' Print a fitted hidden Markov model
#'
#' Shows the emission model, the number of states, the log-likelihood, the
#' number of iterations, whether the fit converged, and the state parameters.
#'
#' @param x a `"thmm"` object from [thmm_fit()].
#' @param digits significant digits to show.
#' @param ... ignored.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
#' print(fit)
#' @md
#' @export
print.thmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  S <- n_states(x)
  cat(sprintf("Hidden Markov model: %s emissions, %d state%s, kappa = %s\n",
              model_title(x$model), S, if (S == 1L) "" else "s",
              format(x$kappa, digits = digits)))
  cat(sprintf("%d observations; log-likelihood %s (up to a constant), df %d\n",
              x$n, format(final_loglik(x), digits = digits + 3L),
              attr(logLik(x), "df")))
  cat(sprintf("%s after %d iteration%s\n",
              if (isTRUE(x$converged)) "Converged" else "Not converged",
              x$iter, if (x$iter == 1L) "" else "s"))
  cat("State parameters:\n")
  print(state_table(x), digits = digits)
  invisible(x)
}

# Emission parameters, covariate means and, under the OU model, the mean level
# a / b and half-life log(2) / b that make a drift easier to read.
state_table <- function(object) {
  tab <- object$G
  if (identical(object$model, "ou")) {
    rate <- tab[, "rate"]
    with_rate <- rate > 0
    tab <- cbind(tab,
                 mean = ifelse(with_rate, tab[, "level"] / rate, NA_real_),
                 half_life = ifelse(with_rate, log(2) / rate, NA_real_))
  }
  if (!is.null(object$H))
    tab <- cbind(tab, object$H)
  tab
}

#' Stationary distribution of a transition matrix
#'
#' The probability vector \eqn{\pi} with \eqn{\pi P = \pi}, from the left
#' eigenvector of `trans` whose eigenvalue is closest to 1. For a chain with
#' more than one closed class the stationary distribution is not unique and
#' this is one of them.
#'
#' @param trans a square transition matrix, rows summing to 1.
#' @return A numeric vector of probabilities, named after the rows of `trans`.
#' @examples
#' stationary_distribution(matrix(c(0.9, 0.1, 0.3, 0.7), 2, byrow = TRUE))
#' # 0.75 0.25
#' @md
#' @export
stationary_distribution <- function(trans) {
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
#'
#' @param object a `"thmm"` object.
#' @param x a `"summary.thmm"` object.
#' @param digits significant digits to show.
#' @param ... ignored.
#' @return `summary()` returns an object of class `"summary.thmm"`, a list with
#'   `model`, `kappa`, `n`, `nstates`, `parameters` (the parameter table), `trans`,
#'   `init`, `stationary`, `occupancy` (a matrix of counts and proportions of
#'   the decoded path), `loglik`, `df`, `AIC`, `BIC`, `iter`, `converged` and
#'   `call`. Its print method returns it invisibly.
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
#' s <- summary(fit)
#' s
#' s$stationary
#' @md
#' @export
summary.thmm <- function(object, ...) {
  ll <- logLik(object)
  S <- n_states(object)
  counts <- tabulate(object$states, nbins = S)
  occupancy <- cbind(count = counts, proportion = counts / object$n)
  rownames(occupancy) <- state_labels(S)
  structure(list(
    call = object$call, model = object$model, kappa = object$kappa,
    n = object$n, nstates = S, parameters = state_table(object),
    trans = object$trans, init = object$init,
    stationary = stationary_distribution(object$trans),
    occupancy = occupancy, loglik = as.numeric(ll), df = attr(ll, "df"),
    AIC = stats::AIC(ll), BIC = stats::BIC(ll),
    iter = object$iter, converged = object$converged
  ), class = "summary.thmm")
}

#' @rdname summary.thmm
#' @md
#' @export
print.summary.thmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nHidden Markov model: %s emissions, %d state%s, kappa = %s, %d observations\n",
              model_title(x$model), x$nstates, if (x$nstates == 1L) "" else "s",
              format(x$kappa, digits = digits), x$n))
  cat(sprintf("%s after %d iteration%s\n\n",
              if (isTRUE(x$converged)) "Converged" else "Not converged",
              x$iter, if (x$iter == 1L) "" else "s"))
  cat("State parameters:\n")
  print(x$parameters, digits = digits)
  cat("\nTransition probabilities (row = from, column = to):\n")
  print(x$trans, digits = digits)
  cat("\nStationary distribution:\n")
  print(x$stationary, digits = digits)
  cat("\nDecoded path occupancy:\n")
  print(x$occupancy, digits = digits)
  cat(sprintf("\nlog-likelihood %s (up to a constant), df %d, AIC %s, BIC %s\n",
              format(x$loglik, digits = digits + 3L), x$df,
              format(x$AIC, digits = digits + 3L), format(x$BIC, digits = digits + 3L)))
  invisible(x)
}

#' Log-likelihood, AIC and BIC of a fitted hidden Markov model
#'
#' The log-likelihood at the fitted parameters, with `df` set to the number
#' of free parameters and `nobs` to the number of observations, so that
#' [stats::AIC()] and [stats::BIC()] work.
#'
#' The free parameters of a fit with S states are counted as
#' \itemize{
#'   \item S - 1 initial probabilities,
#'   \item S (S - 1) transition probabilities,
#'   \item S K state centres under the squared-distance model (K statistics),
#'     or 2 S level terms and rates under the OU model.
#' }
#' `kappa` is fixed, not estimated, and the state means `H` of covariates do
#' not enter the likelihood, so neither is counted.
#'
#' The emission scores are unnormalised, so the log-likelihood is defined up
#' to a constant that depends on the data, the model and `kappa`. Compare
#' log-likelihoods, AIC and BIC only between fits of the same data with the
#' same model and `kappa`, such as fits with different numbers of states.
#'
#' @param object a `"thmm"` object.
#' @param ... ignored.
#' @return `logLik()`: an object of class `"logLik"`. `nobs()`: the number of
#'   observations.
#' @examples
#' set.seed(1)
#' fits <- lapply(1:3, function(S)
#'   thmm_fit(faithful$waiting, nstates = S, kappa = 1 / 72))
#' sapply(fits, function(f) attr(logLik(f), "df"))   # 2, 5, 11
#' sapply(fits, AIC)
#' sapply(fits, BIC)
#' @md
#' @export
logLik.thmm <- function(object, ...) {
  structure(final_loglik(object), df = thmm_df(object), nobs = object$n,
            class = "logLik")
}

thmm_df <- function(object) {
  S <- n_states(object)
  emission <- if (identical(object$model, "ou")) 2L * S else S * ncol(object$G)
  as.integer((S - 1L) + S * (S - 1L) + emission)
}

#' @rdname logLik.thmm
#' @md
#' @export
nobs.thmm <- function(object, ...) object$n

#' State parameters of a fitted hidden Markov model
#'
#' @param object a `"thmm"` object.
#' @param ... ignored.
#' @return The fitted emission parameters, one row per state: the state
#'   centres under the squared-distance model, the level term `level` and
#'   rate `rate` of each state's drift `level - rate * x` under the OU model.
#'   The initial distribution and the transition matrix are the elements
#'   `init` and `trans` of the fit.
#' @examples
#' set.seed(1)
#' coef(thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72))
#' @md
#' @export
coef.thmm <- function(object, ...) object$G

#' Decoded path and state probabilities of a fitted hidden Markov model
#'
#' `viterbi_path()` returns the most likely state sequence (Viterbi decoding
#' at the fitted parameters), `posterior_probs()` the probability of each
#' state at each observation given the whole sequence. `predict()` returns
#' either, for the fitted data or for a new sequence evaluated at the fitted
#' parameters (no re-fitting). `fitted()` returns, for each observation, the
#' parameters of its decoded state.
#'
#' @param object a `"thmm"` object.
#' @param newdata optional new observations, in the form [thmm_fit()] accepts
#'   for `O`, with the same number of columns.
#' @param type `"state"` for the decoded path, `"posterior"` for the state
#'   probabilities.
#' @param init for `newdata`: the distribution of the first state of the new
#'   sequence. `"stationary"` (the default) uses the stationary distribution
#'   of the fitted transition matrix; `"fitted"` the fitted initial
#'   distribution, which, estimated from a single sequence, usually puts all
#'   its mass on the state of that sequence's first observation.
#' @param ... ignored.
#' @return An integer vector of states (from 1), or an n x S matrix of
#'   probabilities whose rows sum to 1; `fitted()` an n-row matrix.
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
#' head(viterbi_path(fit))
#' head(posterior_probs(fit))
#' predict(fit, newdata = c(50, 52, 85, 90, 88, 49))
#' round(predict(fit, newdata = c(50, 52, 85), type = "posterior"), 3)
#' @md
#' @export
predict.thmm <- function(object, newdata = NULL, type = c("state", "posterior"),
                         init = c("stationary", "fitted"), ...) {
  type <- match.arg(type)
  init <- match.arg(init)
  if (is.null(newdata))
    return(if (type == "state") object$states else object$posterior)
  O <- as_double_matrix(newdata, "newdata")
  if (ncol(O) != ncol(object$O))
    stop(sprintf("'newdata' must have %d column%s, like the data of the fit",
                 ncol(object$O), if (ncol(object$O) == 1L) "" else "s"), call. = FALSE)
  if (anyNA(O) || any(!is.finite(O)))
    stop("'newdata' must contain only finite values", call. = FALSE)
  if (nrow(O) < 2L)
    stop("'newdata' must have at least two rows (observations)", call. = FALSE)
  start <- if (init == "fitted") object$init else stationary_distribution(object$trans)
  params <- list(G = unname(object$G), init = unname(start),
                 trans = unname(object$trans))
  evaluated <- run_native_fit(O, NULL, params, object$model, object$kappa,
                              maxit = 0L, minit = 0L, tol = 0, verbose = FALSE)
  if (type == "state")
    return(evaluated$states)
  dimnames(evaluated$posterior) <- list(rownames(O), state_labels(n_states(object)))
  evaluated$posterior
}

#' @rdname predict.thmm
#' @md
#' @export
viterbi_path <- function(object) {
  check_thmm(object)
  object$states
}

#' @rdname predict.thmm
#' @md
#' @export
posterior_probs <- function(object) {
  check_thmm(object)
  object$posterior
}

#' @rdname predict.thmm
#' @md
#' @export
fitted.thmm <- function(object, ...) {
  fitted <- object$G[object$states, , drop = FALSE]
  rownames(fitted) <- rownames(object$O)
  fitted
}

check_thmm <- function(object) {
  if (!inherits(object, "thmm"))
    stop("'object' must be a fit from thmm_fit()", call. = FALSE)
  invisible(object)
}

#' Plot a fitted hidden Markov model
#'
#' Up to three panels, in base graphics: the log-likelihood trace of the EM
#' iterations (`which = 1`), one statistic of the data against the
#' observation index, coloured by decoded state (`which = 2`), and the
#' posterior probability of each state over the observations (`which = 3`).
#' Several panels are stacked in one figure.
#'
#' @param x a `"thmm"` object.
#' @param which which panels to draw, a subset of `1:3`.
#' @param stat the column of the data drawn in panel 2: by default the first
#'   statistic, and under the OU model the second, `int_x` (the mean level
#'   of each unit of path), since increments alone hide the states.
#' @param col one colour per state; by default a qualitative HCL palette.
#' @param ... further graphical parameters passed to the panels' plot calls.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
#' plot(fit)
#' plot(fit, which = 2)
#' @md
#' @export
plot.thmm <- function(x, which = 1:3, col = NULL, stat = NULL, ...) {
  if (!is.numeric(which) || length(which) < 1L || !all(which %in% 1:3))
    stop("'which' must be a subset of 1:3", call. = FALSE)
  if (is.null(stat))
    stat <- if (identical(x$model, "ou")) 2L else 1L
  if (!is_single_number(stat) || !stat %in% seq_len(ncol(x$O)))
    stop(sprintf("'stat' must be a column number of the data, 1 to %d", ncol(x$O)),
         call. = FALSE)
  which <- unique(as.integer(which))
  S <- n_states(x)
  if (is.null(col))
    col <- grDevices::hcl.colors(max(S, 2L), "Dark 3")[seq_len(S)]
  if (length(col) < S)
    stop(sprintf("'col' must give at least %d colours", S), call. = FALSE)
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(length(which), 1L), mar = c(4, 4, 2, 1))
    on.exit(graphics::par(old))
  }
  for (panel in which) {
    switch(panel,
           plot_loglik_trace(x, ...),
           plot_statistic(x, col, stat, ...),
           plot_posterior(x, col, ...))
  }
  invisible(x)
}

plot_loglik_trace <- function(x, ...) {
  iterations <- seq_along(x$loglik) - 1L
  graphics::plot(iterations, x$loglik, type = "b", pch = 20, xlab = "iteration",
                 ylab = "log-likelihood", main = "EM log-likelihood", ...)
}

plot_statistic <- function(x, col, stat, ...) {
  t <- seq_len(x$n)
  y <- x$O[, stat]
  graphics::plot(t, y, type = "l", col = "grey75", xlab = "observation",
                 ylab = colnames(x$O)[stat], main = "Decoded states", ...)
  graphics::points(t, y, pch = 20, col = col[x$states], cex = 0.7)
  graphics::legend("topright", legend = state_labels(n_states(x)), col = col,
                   pch = 20, bty = "n", horiz = TRUE, cex = 0.8)
}

plot_posterior <- function(x, col, ...) {
  graphics::matplot(seq_len(x$n), x$posterior, type = "l", lty = 1, col = col,
                    ylim = c(0, 1), xlab = "observation", ylab = "probability",
                    main = "State posterior probabilities", ...)
}
