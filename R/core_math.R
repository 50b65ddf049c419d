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
