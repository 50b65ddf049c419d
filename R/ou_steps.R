#' Steps of a path for the exact Ornstein-Uhlenbeck family
#'
#' `ou_steps()` turns a path sampled at arbitrary times into the rows that the
#' `"ou_exact"` family of [thmm_fit()] reads: each reading with the reading
#' before it and the time since then. Each row is then scored by the exact
#' Gaussian transition density of the state's OU process over that time, so
#' the fit is exact at any sampling, regular or not.
#'
#' The first row of a path has no reading before it: its previous position
#' and time step are `NA`, and it carries no evidence (the fit conditions on
#' it). A missing position drops its own row and the next one. Several paths
#' are several sequences: give a list of `ou_steps()` matrices (or one matrix
#' with `lengths`), or a long data frame to `thmm_fit(data =, response =,
#' id =, time =, model = "ou_exact")`, which builds these columns per
#' sequence itself.
#'
#' @param x the positions, in time order.
#' @param times their sampling times, strictly increasing (numbers, dates or
#'   date-times, taken as numbers); `NULL` for one time unit per reading.
#' @param name the name of the position column; the others are
#'   `"<name>_previous"` and `"dt"`.
#' @return A numeric matrix with columns `name`, `"<name>_previous"` and
#'   `"dt"`, one row per reading.
#' @seealso [thmm_family()] for the `"ou_exact"` family.
#' @examples
#' ou_steps(c(0.1, 0.4, 0.2), times = c(0, 0.3, 1.1))
#' @md
#' @export
ou_steps <- function(x, times = NULL, name = "x") {
  if (!is.numeric(x) || !is.null(dim(x)))
    stop("'x' must be a numeric vector of positions", call. = FALSE)
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name))
    stop("'name' must be a single column name", call. = FALSE)
  n <- length(x)
  if (n < 1L)
    stop("'x' must hold at least one position", call. = FALSE)
  if (is.null(times)) {
    t <- as.double(seq_len(n))
  } else {
    t <- as.numeric(times)
    if (length(t) != n || anyNA(t) || any(!is.finite(t)) || any(diff(t) <= 0))
      stop("'times' must be finite, strictly increasing and as long as 'x'", call. = FALSE)
  }
  x <- as.double(x)
  steps <- cbind(x, c(NA_real_, x[-n]), c(NA_real_, diff(t)))
  colnames(steps) <- c(name, paste0(name, "_previous"), "dt")
  steps
}
