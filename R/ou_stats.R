#' Path statistics read by the OU emission model
#'
#' Cuts a path sampled at a regular step into stretches of one time unit and
#' computes, for each stretch, the four statistics that the OU model of
#' [thmm_fit()] reads.
#'
#' The path is `x[1], ..., x[N]` at times `0, h, 2h, ...` with
#' `h = 1 / steps_per_unit`; stretch i covers samples
#' `(i - 1) m + 1, ..., i m + 1` with `m = steps_per_unit`, so consecutive
#' stretches share their boundary sample. For the samples
#' \eqn{x_0, \dots, x_m} of one stretch:
#' \describe{
#'   \item{`increment`}{\eqn{x_m - x_0}, in units of x;}
#'   \item{`int_x`}{the time integral of the path,
#'     \eqn{\sum_k h (x_k + x_{k+1}) / 2} (trapezoid rule), in units of x times
#'     time;}
#'   \item{`int_x2`}{the time integral of the squared path,
#'     \eqn{\sum_k h (x_k^2 + x_{k+1}^2) / 2} (trapezoid rule), in units of
#'     x squared times time;}
#'   \item{`int_x_dx`}{the Stratonovich integral of the path against its own
#'     increments, \eqn{\sum_k (x_k + x_{k+1}) (x_{k+1} - x_k) / 2},
#'     in units of x squared. For a sampled path this sum telescopes to
#'     \eqn{(x_m^2 - x_0^2) / 2}.}
#' }
#' Time is measured in units of one observation (one row of the result), so
#' the rates and level terms fitted by [thmm_fit()] are per observation.
#'
#' @param x numeric vector: the path, with `n * steps_per_unit + 1` samples
#'   for n stretches, and no missing values.
#' @param steps_per_unit number of sampling steps per time unit (a whole
#'   number, at least 1).
#' @return An n x 4 double matrix with columns `increment`, `int_x`, `int_x2`
#'   and `int_x_dx`.
#' @examples
#' x <- c(0, 1, 3, 2, 2)          # two units of two steps each
#' ou_stats(x, steps_per_unit = 2)
#' # int_x_dx equals half the difference of the squared end values
#' diff(x[c(1, 3, 5)]^2) / 2
#' @md
#' @export
ou_stats <- function(x, steps_per_unit) {
  if (is.integer(x) || is.logical(x)) x <- as.double(x)
  if (!is.double(x) || !is.null(dim(x)) && sum(dim(x) > 1L) > 1L)
    stop("'x' must be a numeric vector", call. = FALSE)
  x <- as.vector(x)
  if (anyNA(x) || any(!is.finite(x)))
    stop("'x' must contain only finite values", call. = FALSE)
  if (!is_single_number(steps_per_unit) || !is.finite(steps_per_unit) ||
      steps_per_unit != round(steps_per_unit) || steps_per_unit < 1)
    stop("'steps_per_unit' must be a single whole number, at least 1", call. = FALSE)
  m <- as.integer(steps_per_unit)
  steps <- length(x) - 1L
  if (steps < m || steps %% m != 0L)
    stop(sprintf("'x' must have n * steps_per_unit + 1 samples for some n >= 1 (it has %d)",
                 length(x)), call. = FALSE)
  n <- steps %/% m
  h <- 1 / m
  left <- x[-length(x)]
  right <- x[-1L]
  # one column per stretch, one row per step within it
  per_unit <- function(v) colSums(matrix(v, nrow = m, ncol = n))
  starts <- x[seq(1L, by = m, length.out = n)]
  ends <- x[seq(1L + m, by = m, length.out = n)]
  cbind(increment = ends - starts,
        int_x = per_unit((left + right) * 0.5) * h,
        int_x2 = per_unit((left * left + right * right) * 0.5) * h,
        int_x_dx = per_unit((left + right) * 0.5 * (right - left)))
}
