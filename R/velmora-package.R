#' Velmora: log-space hidden Markov model fits with Viterbi decoding
#'
#' Fits a hidden Markov model to one or several observation sequences by
#' expectation-maximisation, in scaled or log space, then decodes the most
#' likely state path. See [thmm_fit()] for the front door.
#'
#' @keywords internal
#' @md
#' @useDynLib Velmora, .registration = TRUE
#' @importFrom stats coef fitted logLik nobs predict
"_PACKAGE"
