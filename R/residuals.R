# Pseudo-residuals for model checking, and the filtered state probabilities
# they are built on.

# State probabilities given the past only, at the fitted parameters, from
# one evaluation with the engine's filtered output.
filtered_probs <- function(object, O = object$O, lengths = object$lengths,
                           init = object$init, design = NULL) {
  params <- list(G = native_G(object), init = unname(as.double(init)),
                 trans = fitted_engine_trans(object, design),
                 kappa = engine_kappa(object))
  value <- evaluate_at(object, params, O = O, lengths = lengths, filtered = 1L)$filtered
  dimnames(value) <- list(rownames(O), state_labels(n_states(object)))
  value
}

# The one-step-ahead state distribution of each row: the filtered
# probabilities of the row before, moved on by the transition matrix, and
# `init` for the first row of a sequence.
predictive_probs <- function(filtered, trans, init, lengths) {
  N <- nrow(filtered)
  first <- cumsum(lengths) - lengths + 1L
  before <- pmax(seq_len(N) - 1L, 1L)
  pred <- if (length(dim(trans)) == 3L) {
    # one matrix per row: row t - 1's moves the state to row t
    rows <- trans[before, , , drop = FALSE]
    Reduce(`+`, lapply(seq_len(dim(trans)[2]), function(i) filtered[before, i] * rows[, i, ]))
  } else {
    filtered[before, , drop = FALSE] %*% trans
  }
  pred[first, ] <- rep(init, each = length(first))
  pred
}

# qnorm of a mixture of normal distribution functions, taken from whichever
# tail is smaller so that far outliers keep their size instead of becoming
# infinite.
mixture_quantile <- function(pred, z) {
  lower <- rowSums(pred * stats::pnorm(z))
  upper <- rowSums(pred * stats::pnorm(z, lower.tail = FALSE))
  ifelse(lower <= upper, stats::qnorm(lower), -stats::qnorm(upper))
}

#' Pseudo-residuals of a fitted hidden Markov model
#'
#' Ordinary normal pseudo-residuals from the one-step-ahead predictive
#' distribution: for row t and coordinate k,
#' \deqn{r_{tk} = \Phi^{-1}\Big(\sum_j p_{tj}\, \Phi\big((o_{tk} - \mu_{jk}) / \sigma_{jk}\big)\Big),}
#' where \eqn{p_{tj}} is the probability of state j at row t given the rows
#' before it in its sequence (the filtered probabilities of row t - 1 times
#' the transition matrix, and the fitted `init` for a sequence's first row).
#' When the model is right they are independent standard normal, so a QQ
#' plot and their autocorrelation ([plot_residuals()]) check the emission
#' distribution and the dependence left over.
#'
#' Under the squared-distance model \eqn{\mu_{jk}} is the state centre and
#' \eqn{\sigma = \sqrt{1 / (2\kappa)}} in every coordinate; under the
#' gaussian model each state has its own variances. Each coordinate is
#' treated on its own (its marginal predictive distribution).
#'
#' Under the OU model the residual is that of the increment of each stretch,
#' given the path's integral over it: approximately normal with mean
#' \eqn{a_j d - b_j \int x\,dt} and variance \eqn{\sigma^2 d} for a stretch of
#' duration d (1 unless the data carry durations in a fifth column). The
#' approximation treats the path integral as given, so these residuals are
#' a check rather than exact.
#'
#' A missing value has an `NA` residual (under the OU model, a row without
#' all four statistics).
#'
#' @param object a `"thmm"` object.
#' @param type the kind of residual; only `"pseudo"`.
#' @param ... ignored.
#' @return A matrix with one row per row of the data and one column per
#'   coordinate (under the OU model one column, `increment`).
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
#' r <- residuals(fit)
#' c(mean = mean(r), sd = sd(r))
#' plot_residuals(fit)
#' @md
#' @importFrom stats residuals
#' @export
residuals.thmm <- function(object, type = "pseudo", ...) {
  type <- match.arg(type)
  pred <- predictive_probs(filtered_probs(object), fitted_row_matrices(object),
                           unname(object$init), object$lengths)
  if (is_family_fit(object)) return(family_residuals(object, pred))
  thmm_family(object$model)$pseudo_residuals(object, pred)
}

# The pseudo-residuals of a fit of one of the models of old alone (a
# family's `pseudo_residuals`), from the one-step predictive state
# probabilities `pred`.
# Under the OU model, those of the increment of each stretch.
ou_pseudo_residuals <- function(object, pred) {
  O <- object$O
  G <- unname(object$G)
  S <- n_states(object)
  duration <- if (ncol(O) >= 5L) O[, 5] else rep(1, nrow(O))
  sd <- sqrt(duration / (2 * object$kappa))
  z <- vapply(seq_len(S), function(j) (O[, 1] - (G[j, 1] * duration - G[j, 2] * O[, 2])) / sd,
              numeric(nrow(O)))
  r <- mixture_quantile(pred, matrix(z, nrow(O)))
  r[!object$observed] <- NA
  matrix(r, ncol = 1L, dimnames = list(rownames(O), "increment"))
}

# Per coordinate, with the common standard deviation of kappa or each
# state's own variances.
coordinate_pseudo_residuals <- function(object, pred) {
  O <- object$O
  G <- unname(object$G)
  S <- n_states(object)
  sds <- if (is.null(object$variances)) {
    matrix(sqrt(1 / (2 * object$kappa)), S, ncol(O))
  } else {
    sqrt(unname(object$variances))
  }
  r <- vapply(seq_len(ncol(O)), function(k) {
    z <- vapply(seq_len(S), function(j) (O[, k] - G[j, k]) / sds[j, k], numeric(nrow(O)))
    value <- mixture_quantile(pred, matrix(z, nrow(O)))
    value[is.na(O[, k])] <- NA
    value
  }, numeric(nrow(O)))
  matrix(r, nrow(O), dimnames = list(rownames(O), colnames(O)))
}

#' Plot the pseudo-residuals of a fitted hidden Markov model
#'
#' Two panels for one coordinate of the [pseudo-residuals][residuals.thmm()]:
#' a normal QQ plot with the line of the standard normal, and their
#' autocorrelation function. Both should look like those of independent
#' standard normal draws when the model fits. The autocorrelation runs over
#' all rows, one sequence after another, with missing values passed over.
#' `plot(fit, which = "residuals")` draws the same.
#'
#' @param x a `"thmm"` object.
#' @param stat the coordinate (column number or name of the data); by
#'   default the first.
#' @param ... further graphical parameters for both panels.
#' @return The residuals of that coordinate, invisibly.
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
#' plot_residuals(fit)
#' @md
#' @export
plot_residuals <- function(x, stat = 1L, ...) {
  check_thmm(x)
  r <- residuals(x)
  ok <- (is.character(stat) && length(stat) == 1L && stat %in% colnames(r)) ||
    (is_single_number(stat) && stat %in% seq_len(ncol(r)))
  if (!ok)
    stop(sprintf("'stat' must be a column of the residuals: 1 to %d or one of %s", ncol(r),
                 paste(colnames(r), collapse = ", ")), call. = FALSE)
  v <- r[, stat]
  label <- colnames(r)[if (is.character(stat)) match(stat, colnames(r)) else stat]
  old <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(old))
  stats::qqnorm(v, main = sprintf("Pseudo-residuals, %s", label), ...)
  graphics::abline(0, 1, col = "grey40")
  stats::acf(v, na.action = stats::na.pass, main = "Autocorrelation", ...)
  invisible(v)
}
