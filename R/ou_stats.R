#' Path statistics read by the OU emission model
#'
#' Cuts a sampled path into stretches and computes, for each stretch, the
#' statistics that the OU model of [thmm_fit()] reads: four integrals of the
#' path and, for a path given with its sampling times, the duration of the
#' stretch.
#'
#' @section Regular sampling:
#' `ou_stats(x, steps_per_unit = m)` reads a path sampled at a regular step:
#' `x[1], ..., x[N]` at times `0, h, 2h, ...` with `h = 1 / m`. Stretch i
#' covers samples `(i - 1) m + 1, ..., i m + 1`, so consecutive stretches
#' share their boundary sample and every stretch lasts one time unit. The
#' result has the four statistics as columns and no duration column.
#'
#' @section Sampling times:
#' `ou_stats(x, times = t)` reads a path sampled at increasing times `t`,
#' evenly or not. Stretches begin and end at samples, never between them, so
#' that every statistic comes from observed values only: consecutive
#' stretches share their boundary sample, and the first and last samples
#' bound the first and last stretch. `breaks` says where the boundaries lie:
#' \describe{
#'   \item{`"unit"` (the default)}{one stretch per time unit: the boundary
#'     for time `t[1] + k`, k = 1, 2, ..., is the sample nearest to it (the
#'     earlier of two equally near). A stretch therefore lasts about one unit;
#'     the last one holds what is left after the last whole unit, and a gap in
#'     the sampling longer than a unit gives one longer stretch rather than
#'     empty ones.}
#'   \item{`"interval"`}{one stretch per sampling interval.}
#'   \item{a numeric vector}{boundaries at the samples nearest to these times
#'     (the earlier of two equally near), which must lie within
#'     `range(times)`.}
#' }
#' Boundaries that fall on the same sample are merged, so every stretch holds
#' at least one sampling interval. The result has the four statistics and a
#' fifth column, `duration`, the time from the first to the last sample of
#' the stretch; [thmm_fit()] scales the OU score of each row by it.
#'
#' @section Statistics:
#' For the samples \eqn{x_0, \dots, x_m} of one stretch at times
#' \eqn{t_0, \dots, t_m}, with intervals \eqn{h_k = t_{k+1} - t_k}
#' (\eqn{h_k = h} under regular sampling):
#' \describe{
#'   \item{`increment`}{\eqn{x_m - x_0}, in units of x;}
#'   \item{`int_x`}{the time integral of the path,
#'     \eqn{\sum_k h_k (x_k + x_{k+1}) / 2} (trapezoid rule), in units of x
#'     times time;}
#'   \item{`int_x2`}{the time integral of the squared path,
#'     \eqn{\sum_k h_k (x_k^2 + x_{k+1}^2) / 2} (trapezoid rule), in units of
#'     x squared times time;}
#'   \item{`int_x_dx`}{the Stratonovich integral of the path against its own
#'     increments, \eqn{\sum_k (x_k + x_{k+1}) (x_{k+1} - x_k) / 2},
#'     in units of x squared. For a sampled path this sum telescopes to
#'     \eqn{(x_m^2 - x_0^2) / 2}.}
#'   \item{`duration`}{with `times` only: \eqn{t_m - t_0}.}
#' }
#' Time is measured in the unit of `times` (or in units of `m` samples under
#' regular sampling), and the level terms and rates fitted by [thmm_fit()]
#' are per that unit.
#'
#' On a regular grid, `ou_stats(x, times = (0:N) / m)` gives the increments,
#' Stratonovich integrals and unit durations of `ou_stats(x, m)` bit for
#' bit; its two trapezoid integrals agree to rounding only, since each term
#' carries its own interval where the regular form multiplies the sum by `h`.
#'
#' @section Quadratic variation:
#' The result carries the realised quadratic variation per unit time of the
#' whole path, \eqn{\sum_k (x_{k+1} - x_k)^2 / (t_N - t_1)} over all its
#' sampling intervals, as attribute `"quadratic_variation"`, and the path's
#' time span \eqn{t_N - t_1} as attribute `"total_time"`. For a diffusion
#' with variance \eqn{\sigma^2} per unit time it estimates \eqn{\sigma^2};
#' [thmm_fit()] with `model = "ou"` and `kappa = NULL` takes
#' \eqn{\kappa = 1 / (2 \sigma^2)} from it. Mean reversion over a sampling
#' interval h lowers it by a factor of about \eqn{(1 - e^{-b h}) / (b h)} at
#' rate b, so it is close when intervals are short compared with `1 / b`.
#' Subsetting or binding the rows drops the attributes.
#'
#' @param x numeric vector: the path, without missing values. Under regular
#'   sampling it has `n * steps_per_unit + 1` samples for n stretches; with
#'   `times`, at least 2 samples.
#' @param steps_per_unit number of sampling steps per time unit (a whole
#'   number, at least 1), for a path sampled at a regular step; not with
#'   `times`.
#' @param times sampling times of `x`: finite and strictly increasing, one
#'   per sample.
#' @param breaks with `times` only: `"unit"`, `"interval"` or a numeric
#'   vector of times; see the section Sampling times.
#' @return A double matrix with one row per stretch and columns `increment`,
#'   `int_x`, `int_x2` and `int_x_dx`, and with `times` also `duration`;
#'   attributes `quadratic_variation` and `total_time` and, with `times`,
#'   `start_time`: the time of the first sample of each stretch.
#' @examples
#' x <- c(0, 1, 3, 2, 2)          # two units of two steps each
#' ou_stats(x, steps_per_unit = 2)
#' # int_x_dx equals half the difference of the squared end values
#' diff(x[c(1, 3, 5)]^2) / 2
#'
#' # The same path at irregular times, one stretch per interval
#' ou_stats(x, times = c(0, 0.3, 1, 1.2, 2), breaks = "interval")
#'
#' # Tracks of (time, position), fitted together in three lines
#' set.seed(1)
#' sim <- thmm_simulate(G = cbind(level = c(-2, 4), rate = c(1, 2)),
#'                      init = c(0.5, 0.5), trans = matrix(c(.95, .05, .05, .95), 2),
#'                      model = "ou", kappa = 0.5,
#'                      times = list(c(0, cumsum(rexp(1500, 5))),
#'                                   c(0, cumsum(rexp(1000, 5)))))
#' tracks <- data.frame(id = rep(1:2, lengths(sim$times)),
#'                      time = unlist(sim$times), position = unlist(sim$path))
#'
#' O <- lapply(split(tracks, tracks$id), function(d) ou_stats(d$position, times = d$time))
#' fit <- thmm_fit(O, nstates = 2, model = "ou", kappa = NULL)
#' fit
#' @md
#' @export
ou_stats <- function(x, steps_per_unit, times = NULL, breaks = "unit") {
  if (is.integer(x) || is.logical(x)) x <- as.double(x)
  if (!is.double(x) || !is.null(dim(x)) && sum(dim(x) > 1L) > 1L)
    stop("'x' must be a numeric vector", call. = FALSE)
  x <- as.vector(x)
  if (anyNA(x) || any(!is.finite(x)))
    stop("'x' must contain only finite values", call. = FALSE)
  if (!is.null(times)) {
    if (!missing(steps_per_unit))
      stop("give either 'steps_per_unit' or 'times', not both", call. = FALSE)
    return(ou_stats_timed(x, times, breaks))
  }
  if (!missing(breaks))
    stop("'breaks' needs 'times'", call. = FALSE)
  if (missing(steps_per_unit))
    stop("'steps_per_unit' or 'times' is needed", call. = FALSE)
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
  dx <- right - left
  structure(cbind(increment = ends - starts,
                  int_x = per_unit((left + right) * 0.5) * h,
                  int_x2 = per_unit((left * left + right * right) * 0.5) * h,
                  int_x_dx = per_unit((left + right) * 0.5 * dx)),
            quadratic_variation = sum(dx * dx) / n, total_time = as.double(n))
}

ou_stats_timed <- function(x, times, breaks) {
  if (is.integer(times)) times <- as.double(times)
  if (!is.double(times) || !is.null(dim(times)) || length(times) != length(x))
    stop(sprintf("'times' must be a numeric vector with one time per sample of 'x' (%d)",
                 length(x)), call. = FALSE)
  if (length(x) < 2L)
    stop("'x' must have at least 2 samples", call. = FALSE)
  if (anyNA(times) || any(!is.finite(times)))
    stop("'times' must contain only finite values", call. = FALSE)
  if (any(diff(times) <= 0))
    stop("'times' must be strictly increasing", call. = FALSE)
  N <- length(x)
  bounds <- stretch_bounds(times, breaks)
  first <- bounds[-length(bounds)]         # sample that opens each stretch
  count <- diff(bounds)                    # its intervals
  left <- x[-N]
  right <- x[-1L]
  dt <- times[-1L] - times[-N]
  dx <- right - left
  total <- times[N] - times[1L]
  structure(cbind(increment = x[bounds[-1L]] - x[first],
                  int_x = stretch_sums((left + right) * 0.5 * dt, first, count),
                  int_x2 = stretch_sums((left * left + right * right) * 0.5 * dt, first, count),
                  int_x_dx = stretch_sums((left + right) * 0.5 * dx, first, count),
                  duration = times[bounds[-1L]] - times[first]),
            quadratic_variation = sum(dx * dx) / total, total_time = total,
            start_time = times[first])
}

# Indices of the samples that bound the stretches, first and last sample
# included, strictly increasing.
stretch_bounds <- function(times, breaks) {
  N <- length(times)
  if (is.character(breaks) && length(breaks) == 1L && !is.na(breaks)) {
    kind <- pmatch(breaks, c("unit", "interval"))
    if (is.na(kind))
      stop("'breaks' must be \"unit\", \"interval\" or a numeric vector of times",
           call. = FALSE)
    if (kind == 2L)
      return(seq_len(N))
    targets <- unit_targets(times)
  } else if (is.numeric(breaks) && is.null(dim(breaks))) {
    targets <- as.double(breaks)
    if (anyNA(targets) || any(targets < times[1L] | targets > times[N]))
      stop("'breaks' must be times within the range of 'times'", call. = FALSE)
  } else {
    stop("'breaks' must be \"unit\", \"interval\" or a numeric vector of times",
         call. = FALSE)
  }
  targets <- sort(targets)
  at <- findInterval(targets, times)       # times[at] <= target < times[at + 1]
  later <- at < N & times[pmin(at + 1L, N)] - targets < targets - times[at]
  at[later] <- at[later] + 1L
  unique(c(1L, at, N))
}

# The unit times t[1] + k that can decide a boundary, in time and memory
# proportional to the samples whatever the span: the targets within one
# sampling interval all go to its two ends, and its first and last target
# say which, so only those are kept (with a margin of one unit against
# rounding, so that no target that decides is missed).
unit_targets <- function(times) {
  N <- length(times)
  # a span that rounds to a hair under a whole unit loses nothing: the last
  # sample closes the last stretch anyway
  units <- floor(times[N] - times[1L])
  if (units < 1) return(numeric(0))
  near <- floor(times - times[1L])
  k <- unique(c(near - 1, near, near + 1, near + 2))
  k <- k[k >= 1 & k <= units]
  times[1L] + k
}

# Sums of v over runs v[first[i]], ..., v[first[i] + count[i] - 1]. Each run
# is a column of a matrix summed by colSums, as in the regular form, so that
# equal runs give equal bits whichever form cut them; runs are grouped by
# length to keep that vectorised.
stretch_sums <- function(v, first, count) {
  out <- numeric(length(first))
  for (len in unique(count)) {
    runs <- which(count == len)
    index <- rep(first[runs], each = len) + (seq_len(len) - 1L)
    out[runs] <- colSums(matrix(v[index], nrow = len))
  }
  out
}

# kappa = 1 / (2 sigma^2) from the quadratic variation that ou_stats()
# attached to each sequence of O, pooled over the sequences by their time
# spans, so that a long track counts for more than a short one.
ou_kappa <- function(O) {
  parts <- if (is.list(O) && !is.data.frame(O)) O else list(O)
  ou_kappa_from(lapply(parts, attr, "quadratic_variation"), lapply(parts, attr, "total_time"))
}

# The diffusion variance of several sequences is their quadratic variations
# weighted by their time spans; `qv` and `span` hold one value per sequence,
# in sequence order, wherever the sequences are.
ou_kappa_from <- function(qv, span) {
  if (!length(qv) || any(vapply(qv, is.null, NA)))
    stop("'kappa' is needed under the OU model unless 'O' is the output of ou_stats() ",
         "(or a list of them), whose quadratic variation gives it", call. = FALSE)
  ok <- vapply(seq_along(qv), function(i)
    is_single_number(qv[[i]]) && is.finite(qv[[i]]) && qv[[i]] >= 0 &&
      is_single_number(span[[i]]) && is.finite(span[[i]]) && span[[i]] > 0, NA)
  if (!all(ok))
    stop(sprintf("'O' sequence %d has no usable quadratic variation; give 'kappa'",
                 which(!ok)[1]), call. = FALSE)
  qv <- unlist(qv)
  span <- unlist(span)
  variance <- if (length(qv) == 1L) qv else sum(qv * span) / sum(span)
  if (!(variance > 0))
    stop("the quadratic variation of the path is 0, so it gives no kappa; give 'kappa'",
         call. = FALSE)
  structure(1 / (2 * variance), from = "the quadratic variation of the path")
}
