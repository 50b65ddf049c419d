# Comparing fits and reading them as tables: the likelihood-ratio table of
# nested fits, and the tidy(), glance() and augment() methods of the
# generics package (registered when that package is loaded).

#' Likelihood-ratio tests of nested hidden Markov model fits
#'
#' Compares fits of the same data in order of their number of free
#' parameters: each line after the first tests the fit against the one
#' before it, by twice the difference of their log-likelihoods referred to a
#' chi-squared distribution with the difference of their free parameters as
#' degrees of freedom.
#'
#' The test is meant for nested fits: the smaller model is the larger one
#' with some parameters held fixed, as a fixed `kappa` within an estimated
#' one, or the common variance of the squared-distance model within the
#' per-state variances of the gaussian model with the same states. The
#' chi-squared reference is then an approximation that needs the fixed values
#' to lie inside the larger model's parameter space. It does not hold on the
#' boundary: a test of S against S + 1 states fixes a transition probability
#' at 0 and leaves the new state's parameters undefined, and the statistic
#' then has no chi-squared distribution (the p-value is usually too large;
#' compare such fits by [AIC()] or [BIC()], or by a parametric bootstrap with
#' [simulate.thmm()]). The same holds for fixed values at a variance floor or
#' on a probability of 0 or 1. OU fits compare only with the same `kappa`.
#'
#' @param object a `"thmm"` object.
#' @param ... further `"thmm"` objects, fitted to the same data.
#' @return A data frame of class `"anova"` with one row per fit, in order of
#'   their free parameters: `npar` (free parameters), `logLik`, `AIC`, `BIC`,
#'   and from the second row on `Chisq` (the likelihood-ratio statistic),
#'   `Df` (its degrees of freedom) and `Pr(>Chisq)`.
#' @examples
#' set.seed(1)
#' shared <- thmm_fit(faithful$waiting, nstates = 2)
#' set.seed(1)
#' per_state <- thmm_fit(faithful$waiting, nstates = 2, model = "gaussian")
#' anova(shared, per_state)
#' @md
#' @importFrom stats anova
#' @export
anova.thmm <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L)
    stop("anova() compares fits: give at least two fits of the same data", call. = FALSE)
  for (i in seq_along(fits)[-1L]) {
    if (!inherits(fits[[i]], "thmm"))
      stop("anova() compares fits from thmm_fit(): argument ", i, " is not one", call. = FALSE)
    if (!same_fitted_data(object, fits[[i]]))
      stop("anova() compares fits of the same data: fit ", i, " has other data", call. = FALSE)
  }
  if (length(unique(vapply(fits, function(f) identical(f$model, "ou"), NA))) > 1L)
    stop("anova() cannot compare an OU fit with another model: their log-likelihoods differ in kind",
         call. = FALSE)
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L],
                   function(e) paste(deparse(e, width.cutoff = 60L), collapse = ""), "")
  ll <- lapply(fits, stats::logLik)
  npar <- vapply(ll, function(l) as.integer(attr(l, "df")), 1L)
  ord <- order(npar)
  value <- vapply(ll, as.numeric, 1)[ord]
  npar <- npar[ord]
  chisq <- c(NA, 2 * diff(value))
  df <- c(NA, diff(npar))
  p <- ifelse(!is.na(df) & df > 0, stats::pchisq(chisq, df, lower.tail = FALSE), NA_real_)
  table <- data.frame(npar = npar, logLik = value,
                      AIC = vapply(ll[ord], stats::AIC, 1), BIC = vapply(ll[ord], stats::BIC, 1),
                      Chisq = chisq, Df = df, `Pr(>Chisq)` = p, check.names = FALSE,
                      row.names = labels[ord])
  structure(table, class = c("anova", "data.frame"),
            heading = "Likelihood-ratio tests of hidden Markov model fits\n")
}

same_fitted_data <- function(a, b) {
  identical(a$n, b$n) && identical(unname(a$lengths), unname(b$lengths)) &&
    identical(unname(a$O), unname(b$O))
}

#' Hidden Markov model fits as tidy tables
#'
#' Methods for the `tidy()`, `glance()` and `augment()` generics of the
#' generics package (and so of broom), registered when that package is
#' installed. `tidy()` gives one row per parameter, `glance()` one row per
#' fit, `augment()` the data with the decoded state and the posterior
#' probabilities of each row.
#'
#' @param x a `"thmm"` object.
#' @param se for `tidy()`: if `TRUE`, add the standard errors of
#'   [vcov.thmm()] (and the stationary probabilities); `FALSE` gives the
#'   estimates alone, at no cost.
#' @param conf.int,conf.level for `tidy()` with `se = TRUE`: whether to add
#'   the confidence intervals of [confint.thmm()], and at which level.
#' @param data for `augment()`: the data to add the columns to, one row per
#'   fitted row. By default the fitted data: the sequence (or the id) and
#'   time columns of [as.data.frame.thmm()], then the observations and
#'   covariates. A frame of the rows fitted from `data` in [thmm_fit()] may
#'   be given in its own order: it is sorted by id and time as the fit was.
#' @param ... ignored.
#' @return Data frames. `tidy()`: columns `term` (as in [confint.thmm()]),
#'   `estimate`, and with `se = TRUE` `std.error` and with `conf.int = TRUE`
#'   `conf.low` and `conf.high`. `glance()`: `model`, `nstates`, `logLik`,
#'   `df`, `AIC`, `BIC`, `nobs`, `sequences`, `iter` and `converged`.
#'   `augment()`: the columns of `data`, then `.state` (the decoded state)
#'   and `.prob_state1`, `.prob_state2`, ... (the posterior probabilities).
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(fit, se = FALSE))
#'   print(generics::glance(fit))
#'   print(head(generics::augment(fit)))
#' }
#' @name thmm_tidiers
#' @md
NULL

#' @rdname thmm_tidiers
#' @exportS3Method generics::tidy
tidy.thmm <- function(x, se = TRUE, conf.int = FALSE, conf.level = 0.95, ...) {
  check_thmm(x)
  se <- check_flag(se, "se")
  conf.int <- check_flag(conf.int, "conf.int")
  if (!se) {
    layout <- parameter_layout(x)
    return(data.frame(term = layout$name, estimate = layout$value, stringsAsFactors = FALSE))
  }
  if (!is_single_number(conf.level) || conf.level <= 0 || conf.level >= 1)
    stop("'conf.level' must be a single number between 0 and 1", call. = FALSE)
  tab <- coefficient_table(x, level = conf.level)
  value <- data.frame(term = tab$parameter, estimate = tab$estimate, std.error = tab$std.error,
                      stringsAsFactors = FALSE)
  if (conf.int) value[c("conf.low", "conf.high")] <- tab[c("conf.low", "conf.high")]
  value
}

#' @rdname thmm_tidiers
#' @exportS3Method generics::glance
glance.thmm <- function(x, ...) {
  check_thmm(x)
  ll <- stats::logLik(x)
  data.frame(model = x$model, nstates = n_states(x), logLik = as.numeric(ll),
             df = attr(ll, "df"), AIC = stats::AIC(ll), BIC = stats::BIC(ll),
             nobs = attr(ll, "nobs"), sequences = length(x$lengths), iter = x$iter,
             converged = isTRUE(x$converged), stringsAsFactors = FALSE)
}

#' @rdname thmm_tidiers
#' @exportS3Method generics::augment
augment.thmm <- function(x, data = NULL, ...) {
  check_thmm(x)
  check_rows_held(x)
  if (is.null(data)) {
    data <- data.frame(frame_keys(x), x$O, check.names = FALSE, stringsAsFactors = FALSE)
    if (!is.null(x$X)) data <- cbind(data, x$X)
  } else {
    if (!is.data.frame(data) || nrow(data) != x$n)
      stop(sprintf("'data' must be a data frame with one row per fitted row (%d)", x$n),
           call. = FALSE)
    data <- sorted_like_fit(data, x)
  }
  post <- as.data.frame(unname(x$posterior))
  names(post) <- paste0(".prob_", state_labels(n_states(x)))
  rownames(data) <- NULL
  cbind(data, .state = as.integer(x$states), post)
}

# A frame of the rows fitted from `data`, in the fit's order.
sorted_like_fit <- function(data, x) {
  info <- x$frame
  if (is.null(info) || !all(c(info$id, info$time) %in% names(data))) return(data)
  ids <- if (is.null(info$id)) rep(1L, nrow(data)) else data[[info$id]]
  data[frame_order(ids, if (is.null(info$time)) NULL else data[[info$time]]), , drop = FALSE]
}
