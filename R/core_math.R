#' The core's own exp and log, elementwise
#'
#' The native fit computes every exp and log with these rather than the
#' system libm, so that it gives the same bits on every machine. They are
#' exposed here for the tests.
#'
#' @param x numeric vector; coerced to double, attributes dropped.
#' @param batch if `TRUE`, use the block-vectorised forms, which must give
#'   exactly the bits of the one-argument forms.
#' @return double vector of the same length as `x`.
#' @noRd
core_exp <- function(x, batch = FALSE) {
  .Call(C_core_exp, as.double(x), isTRUE(batch))
}

#' @rdname core_exp
#' @noRd
core_log <- function(x, batch = FALSE) {
  .Call(C_core_log, as.double(x), isTRUE(batch))
}

#' The core's own special functions and M-step solvers, elementwise
#'
#' `name` is one of "lgamma", "digamma", "trigamma", "log1p",
#' "log_bessel_i0", "bessel_ratio_i1_i0", "gamma_shape_from_log_ratio",
#' "vonmises_concentration", "sin", "cos" (functions of `x`),
#' "student_t_df_update" (of the statistic `x` and the previous degrees of
#' freedom `y`) or "atan2" (`special_math("atan2", y, x)` as `atan2(y, x)`).
#' Exposed for the tests; the families call them from C++.
#'
#' @param name string naming the function.
#' @param x numeric vector; coerced to double, attributes dropped.
#' @param y numeric, length 1 or `length(x)`; read by "student_t_df_update"
#'   and "atan2" only.
#' @return double vector of the same length as `x`.
#' @noRd
special_math <- function(name, x, y = NA_real_) {
  .Call(C_special_math, name, as.double(x), as.double(y))
}
