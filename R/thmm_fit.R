#' Fit a hidden Markov model by log-space EM and decode the Viterbi path
#'
#' Fits a hidden Markov model with `nstates` states to one sequence of
#' observations by expectation-maximisation (Baum-Welch) computed in log space,
#' then decodes the most likely state path with the Viterbi algorithm at the
#' fitted parameters.
#'
#' @section Emission models:
#' \describe{
#'   \item{`"sqdist"`}{Each row of `O` is a vector of K statistics. State j
#'     scores observation t by \eqn{-\kappa \sum_k (O_{tk} - G_{jk})^2}, which
#'     is, up to a constant, the log density of a Gaussian centred on row j of
#'     `G` with variance \eqn{1/(2\kappa)} in every coordinate. All statistics
#'     share that one variance, so put them on a common scale first (for
#'     example with [scale()]). `G` holds the state centres and is
#'     re-estimated as posterior-weighted means.}
#'   \item{`"ou"`}{Each row of `O` holds the four statistics of one unit-time
#'     stretch of a path that [ou_stats()] computes. State j is an
#'     Ornstein-Uhlenbeck drift \eqn{a_j - b_j x} with diffusion variance
#'     \eqn{\sigma^2 = 1/(2\kappa)} per unit time, and scores an observation by
#'     the log-likelihood ratio of its stretch of path under that drift against
#'     the driftless diffusion. `G` has two columns, the level term `a` and the
#'     rate `b` (re-estimated in closed form, with the rate kept non-negative);
#'     a state with `b > 0` reverts to the mean `a / b`.}
#' }
#' Choose `kappa` as \eqn{1/(2\sigma^2)} for the variance you expect within a
#' state (squared-distance model) or the diffusion variance of the path (OU
#' model). `kappa` is fixed during the fit, never estimated.
#'
#' @section Covariates:
#' `X` holds further per-observation columns that do not enter the likelihood.
#' Under the squared-distance model their posterior-weighted state means are
#' re-estimated into `H`, a convenient way to describe the states by variables
#' that were not used to find them. Under the OU model `H` is returned as
#' given.
#'
#' @section Starting values:
#' When `G` is not given, the squared-distance model starts from the centres
#' of a k-means clustering of `O` ([stats::kmeans()] with 10 random starts),
#' ordered by their first coordinate; the random starts use R's random number
#' generator, so [set.seed()] makes a fit reproducible. The OU model starts
#' from `nstates` groups of observations cut at the quantiles of the path
#' integral (the mean level of each stretch): one rate `b` is estimated by
#' least squares from all observations, and each group gets the level term
#' `a` that fits its own mean increment and mean level at that rate, so the
#' states start with the same rate and ordered mean levels. No random numbers
#' are used. When `H` is not given, it starts from the means of `X` within
#' the same clusters or groups. `init` starts uniform and `trans` with 0.9 on
#' its diagonal and the remaining 0.1 spread evenly over each row.
#'
#' @section Log-likelihood:
#' Emission scores are unnormalised (no Gaussian normalising constant is
#' added), so the log-likelihood is defined up to a constant that depends on
#' the data, the model and `kappa` but not on the number of states or the
#' parameters. Log-likelihoods, [AIC()] and [BIC()] are therefore comparable
#' between fits of the same data with the same model and `kappa`, for example
#' to choose the number of states, and not otherwise. See [logLik.thmm()] for
#' the count of free parameters.
#'
#' @param O the observations, one row per time step: a numeric matrix, a data
#'   frame of numeric columns, or a numeric vector (a single statistic).
#'   Integer and logical values are converted to double. Under the OU model,
#'   the four columns of [ou_stats()].
#' @param nstates number of hidden states; needed only when `G` is not given.
#' @param model emission model: `"sqdist"` (squared distance) or `"ou"`
#'   (Ornstein-Uhlenbeck drift).
#' @param kappa a single finite positive number: the emission weight,
#'   \eqn{1/(2\sigma^2)}.
#' @param X optional covariates, one row per observation (matrix, data frame
#'   or vector); see the Covariates section.
#' @param G optional starting emission parameters, one row per state: the
#'   state centres (`nstates` x `ncol(O)`) or, under the OU model, the level
#'   term and rate (`nstates` x 2). Under the squared-distance model with one
#'   statistic a vector is accepted.
#' @param H optional starting state means of `X` (`nstates` x `ncol(X)`).
#' @param init optional starting initial-state probabilities (length
#'   `nstates`, non-negative, summing to 1).
#' @param trans optional starting transition matrix (`nstates` x `nstates`,
#'   row = from-state, each row non-negative and summing to 1).
#' @param maxit largest number of EM iterations (a whole number, at least 0;
#'   0 evaluates the starting values without fitting).
#' @param minit number of EM iterations made before the convergence test may
#'   stop the fit.
#' @param tol relative convergence tolerance: the fit stops when the change
#'   of the log-likelihood is at most `tol * max(1, |loglik|)`.
#' @param verbose if `TRUE`, print one line per iteration.
#'
#' @return An object of class `"thmm"`, a list with
#'   \item{G}{fitted emission parameters, one row per state.}
#'   \item{H}{fitted state means of `X`, or `NULL` without `X`.}
#'   \item{init, trans}{fitted initial distribution and transition matrix.}
#'   \item{posterior}{n x S matrix of state probabilities given all data.}
#'   \item{states}{decoded (Viterbi) state path, integers from 1.}
#'   \item{loglik}{log-likelihood trace, one value per E-step, the first at
#'     the starting values and the last at the fitted parameters.}
#'   \item{iter}{number of EM iterations made.}
#'   \item{converged}{`TRUE` if the tolerance test stopped the fit, `FALSE`
#'     if `maxit` did.}
#'   \item{viterbi.loglik}{log probability of the decoded path (up to the
#'     same constant as the log-likelihood).}
#'   \item{call, model, kappa, n}{the call, the model name, `kappa` and the
#'     number of observations.}
#'   \item{O, X}{the observations and covariates as fitted (double
#'     matrices).}
#'   \item{start}{the starting values `G`, `H`, `init` and `trans`.}
#'   \item{control}{`maxit`, `minit` and `tol`.}
#' Columns of `G` are named after the columns of `O` (under the OU model
#' `level` and `rate`), columns of `H` after those of `X`, and states
#' `state1`, `state2`, and so on.
#'
#' @seealso [summary.thmm()], [plot.thmm()], [predict.thmm()],
#'   [logLik.thmm()], [ou_stats()], [thmm_simulate()].
#' @examples
#' # Old Faithful waiting times: short and long waits. A within-state
#' # standard deviation of about 6 minutes gives kappa = 1 / (2 * 6^2).
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
#' fit
#' summary(fit)
#' table(viterbi_path(fit))
#'
#' # Compare numbers of states by AIC (same data, model and kappa)
#' fit3 <- thmm_fit(faithful$waiting, nstates = 3, kappa = 1 / 72)
#' AIC(fit, fit3)
#'
#' # An OU fit of a simulated two-state path
#' set.seed(2)
#' trans <- matrix(c(0.95, 0.05, 0.05, 0.95), 2, byrow = TRUE)
#' sim <- thmm_simulate(300, G = cbind(level = c(-2, 4), rate = c(1, 2)),
#'                      init = c(0.5, 0.5), trans = trans, model = "ou",
#'                      kappa = 0.5)
#' fit_ou <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = 0.5)
#' coef(fit_ou)
#' mean(viterbi_path(fit_ou) == sim$states)
#' @md
#' @export
thmm_fit <- function(O, nstates = NULL, model = c("sqdist", "ou"), kappa = 1,
                     X = NULL, G = NULL, H = NULL, init = NULL, trans = NULL,
                     maxit = 500, minit = 0, tol = 1e-8, verbose = FALSE) {
  call <- match.call()
  model <- match_model(model)
  O <- as_double_matrix(O, "O", default_name = short_name(substitute(O)))
  if (!is.null(X))
    X <- as_double_matrix(X, "X", default_name = short_name(substitute(X)))
  check_observations(O, X, model)
  kappa <- check_kappa(kappa)
  maxit <- check_count(maxit, "maxit")
  minit <- check_count(minit, "minit")
  tol <- check_tol(tol)
  verbose <- check_flag(verbose, "verbose")

  S <- resolve_nstates(nstates, G, O, model)
  start <- starting_values(O, X, S, model, kappa, G, H)
  start$init <- check_init(if (is.null(init)) rep(1 / S, S) else init, S)
  start$trans <- check_trans(if (is.null(trans)) heavy_diagonal(S) else trans, S)

  native <- run_native_fit(O, X, start, model, kappa, maxit, minit, tol, verbose)
  fit <- label_fit(native, O, X, model)
  fit$call <- call
  fit$model <- model
  fit$kappa <- kappa
  fit$n <- nrow(O)
  fit$O <- O
  fit$X <- X
  fit$start <- start
  fit$control <- list(maxit = maxit, minit = minit, tol = tol)
  class(fit) <- "thmm"
  fit
}

match_model <- function(model) {
  choices <- c("sqdist", "ou")
  if (identical(model, choices))
    return(choices[1])
  hit <- if (is.character(model) && length(model) == 1L) pmatch(model, choices) else NA
  if (is.na(hit))
    stop("'model' must be \"sqdist\" or \"ou\"", call. = FALSE)
  choices[hit]
}

model_code <- function(model) if (identical(model, "ou")) 1L else 0L

run_native_fit <- function(O, X, start, model, kappa, maxit, minit, tol, verbose) {
  H <- if (is.null(X)) NULL else start$H
  .Call(C_thmm_fit, O, X, start$G, H, start$init, start$trans,
        model_code(model), kappa, as.integer(maxit), as.integer(minit), tol,
        as.integer(verbose))
}

state_labels <- function(S) paste0("state", seq_len(S))

# Names the native result's matrices; H is dropped without X because the
# native routine then returns G a second time in its place.
label_fit <- function(native, O, X, model) {
  S <- nrow(native$G)
  labels <- state_labels(S)
  fit <- native
  dimnames(fit$G) <- list(labels, if (model == "ou") c("level", "rate") else colnames(O))
  if (is.null(X)) {
    fit["H"] <- list(NULL)
  } else {
    dimnames(fit$H) <- list(labels, colnames(X))
  }
  fit$init <- stats::setNames(as.vector(fit$init), labels)
  dimnames(fit$trans) <- list(from = labels, to = labels)
  dimnames(fit$posterior) <- list(rownames(O), labels)
  fit
}

# ---- argument checks ------------------------------------------------------

short_name <- function(expr) {
  text <- paste(deparse(expr, width.cutoff = 60L), collapse = "")
  if (nchar(text) > 40L) NULL else text
}

as_double_matrix <- function(value, arg, default_name = NULL) {
  bad <- sprintf("'%s' must be a numeric matrix, a data frame of numeric columns or a numeric vector", arg)
  if (is.data.frame(value)) {
    ok <- vapply(value, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (!all(ok))
      stop(bad, call. = FALSE)
    value <- as.matrix(value)
  }
  if (!(is.numeric(value) || is.logical(value)))
    stop(bad, call. = FALSE)
  if (is.null(dim(value))) {
    value <- matrix(value, ncol = 1L, dimnames = list(names(value), default_name))
  } else if (length(dim(value)) != 2L) {
    stop(bad, call. = FALSE)
  }
  names_in <- dimnames(value)
  value <- matrix(as.double(value), nrow(value), ncol(value))
  if (!is.null(names_in)) dimnames(value) <- names_in
  if (is.null(colnames(value)) && ncol(value) > 0L)
    colnames(value) <- if (ncol(value) == 1L && !is.null(default_name)) default_name
                       else paste0(arg, seq_len(ncol(value)))
  value
}

check_observations <- function(O, X, model) {
  if (anyNA(O))
    stop("'O' must not contain missing values", call. = FALSE)
  if (any(!is.finite(O)))
    stop("'O' must not contain infinite values", call. = FALSE)
  if (nrow(O) < 2L)
    stop("'O' must have at least two rows (observations)", call. = FALSE)
  if (ncol(O) < 1L)
    stop("'O' must have at least one column", call. = FALSE)
  if (model == "ou" && ncol(O) != 4L)
    stop("'O' must have 4 columns (the statistics of ou_stats()) for the OU model, not ",
         ncol(O), call. = FALSE)
  if (!is.null(X)) {
    if (anyNA(X))
      stop("'X' must not contain missing values", call. = FALSE)
    if (any(!is.finite(X)))
      stop("'X' must not contain infinite values", call. = FALSE)
    if (nrow(X) != nrow(O))
      stop("'X' must have as many rows as 'O' (", nrow(O), ")", call. = FALSE)
  }
  invisible(TRUE)
}

is_single_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x)
}

check_kappa <- function(kappa) {
  if (!is_single_number(kappa) || !is.finite(kappa) || kappa <= 0)
    stop("'kappa' must be a single finite positive number", call. = FALSE)
  as.double(kappa)
}

check_count <- function(value, arg) {
  if (!is_single_number(value) || !is.finite(value) || value != round(value) ||
      value < 0 || value >= .Machine$integer.max)
    stop(sprintf("'%s' must be a single whole number, at least 0", arg), call. = FALSE)
  as.integer(value)
}

check_tol <- function(tol) {
  if (!is_single_number(tol) || tol < 0)
    stop("'tol' must be a single non-negative number", call. = FALSE)
  as.double(tol)
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    stop(sprintf("'%s' must be TRUE or FALSE", arg), call. = FALSE)
  value
}

resolve_nstates <- function(nstates, G, O, model) {
  if (!is.null(nstates)) {
    if (!is_single_number(nstates) || !is.finite(nstates) ||
        nstates != round(nstates) || nstates < 1)
      stop("'nstates' must be a single whole number, at least 1", call. = FALSE)
    nstates <- as.integer(nstates)
  }
  if (is.null(G)) {
    if (is.null(nstates))
      stop("'nstates' is needed when 'G' is not given", call. = FALSE)
    if (nstates > nrow(O))
      stop("'nstates' must not exceed the number of observations", call. = FALSE)
    return(nstates)
  }
  rows <- if (is.null(dim(G))) {
    if (model == "ou") 1L else length(G)
  } else {
    nrow(G)
  }
  if (!is.null(nstates) && nstates != rows)
    stop(sprintf("'nstates' (%d) does not match the rows of 'G' (%d)", nstates, rows),
         call. = FALSE)
  rows
}

check_init <- function(init, S) {
  if (!is.numeric(init) || length(init) != S)
    stop(sprintf("'init' must be a numeric vector of length %d", S), call. = FALSE)
  init <- as.double(init)
  if (anyNA(init) || any(init < 0) || abs(sum(init) - 1) > 1e-6)
    stop("'init' must be non-negative and sum to 1", call. = FALSE)
  init
}

check_trans <- function(trans, S) {
  if (is.data.frame(trans)) trans <- as.matrix(trans)
  if (!is.numeric(trans) || !is.matrix(trans) || any(dim(trans) != S))
    stop(sprintf("'trans' must be a %d x %d numeric matrix", S, S), call. = FALSE)
  trans <- matrix(as.double(trans), S, S)
  if (anyNA(trans) || any(trans < 0) || any(abs(rowSums(trans) - 1) > 1e-6))
    stop("'trans' rows must be non-negative and sum to 1", call. = FALSE)
  trans
}

check_G <- function(G, S, K, model) {
  want <- if (model == "ou") 2L else K
  if (is.data.frame(G)) G <- as.matrix(G)
  if (is.null(dim(G)) && is.numeric(G) && model != "ou" && K == 1L)
    G <- matrix(G, ncol = 1L)
  if (!is.numeric(G) || !is.matrix(G) || nrow(G) != S || ncol(G) != want) {
    what <- if (model == "ou") "2 columns (level and rate)" else
      sprintf("%d column%s (one per column of 'O')", K, if (K == 1L) "" else "s")
    stop(sprintf("'G' must be a numeric matrix with %d row%s and %s", S,
                 if (S == 1L) "" else "s", what), call. = FALSE)
  }
  G <- matrix(as.double(G), S, want)
  if (any(!is.finite(G)))
    stop("'G' must contain only finite values", call. = FALSE)
  G
}

check_H <- function(H, S, P) {
  if (is.data.frame(H)) H <- as.matrix(H)
  if (is.null(dim(H)) && is.numeric(H) && P == 1L)
    H <- matrix(H, ncol = 1L)
  if (!is.numeric(H) || !is.matrix(H) || nrow(H) != S || ncol(H) != P)
    stop(sprintf("'H' must be a numeric matrix with %d rows and %d columns", S, P),
         call. = FALSE)
  H <- matrix(as.double(H), S, P)
  if (any(!is.finite(H)))
    stop("'H' must contain only finite values", call. = FALSE)
  H
}

# ---- starting values -------------------------------------------------------

heavy_diagonal <- function(S, stay = 0.9) {
  if (S == 1L)
    return(matrix(1, 1, 1))
  trans <- matrix((1 - stay) / (S - 1), S, S)
  diag(trans) <- stay
  trans
}

starting_values <- function(O, X, S, model, kappa, G, H) {
  groups <- NULL
  if (is.null(G)) {
    guess <- if (model == "ou") ou_start(O, S, kappa) else kmeans_start(O, S)
    G <- guess$G
    groups <- guess$groups
  } else {
    G <- check_G(G, S, ncol(O), model)
  }
  if (!is.null(X)) {
    if (is.null(H)) {
      if (is.null(groups))
        groups <- nearest_centre(O, G, model)
      H <- group_means(X, groups, S)
    } else {
      H <- check_H(H, S, ncol(X))
    }
  }
  list(G = G, H = H)
}

kmeans_start <- function(O, S) {
  distinct <- nrow(unique(O))
  if (distinct < S)
    stop(sprintf("'O' has %d distinct rows, fewer than the %d states asked for", distinct, S),
         call. = FALSE)
  if (S == 1L)
    return(list(G = matrix(colMeans(O), 1L), groups = rep(1L, nrow(O))))
  km <- stats::kmeans(O, centers = S, nstart = 10L, iter.max = 100L)
  ord <- order(km$centers[, 1])
  list(G = unname(km$centers[ord, , drop = FALSE]), groups = match(km$cluster, ord))
}

# Under the OU model the level term a that best fits observations with mean
# increment m0 and mean level m1 at rate b is m0 + b * m1; the rate is the
# least-squares (maximum-likelihood) rate of all observations together.
ou_rate_level <- function(m, half_variance) {
  m <- unname(m)
  spread <- m[3] - m[2]^2
  rate <- if (spread > 0) (m[1] * m[2] + half_variance - m[4]) / spread else 0
  if (!is.finite(rate) || rate < 0) rate <- 0
  c(level = m[1] + rate * m[2], rate = rate)
}

ou_start <- function(O, S, kappa) {
  half_variance <- 1 / (4 * kappa)
  pooled <- ou_rate_level(colMeans(O), half_variance)
  groups <- quantile_groups(O[, 2], S)
  G <- matrix(0, S, 2)
  for (j in seq_len(S)) {
    m <- colMeans(O[groups == j, , drop = FALSE])
    G[j, ] <- c(m[1] + pooled[["rate"]] * m[2], pooled[["rate"]])
  }
  list(G = G, groups = groups)
}

# Ranks rather than quantile breaks, so that ties cannot leave a group empty.
quantile_groups <- function(x, S) {
  ranks <- rank(x, ties.method = "first")
  as.integer(ceiling(ranks * S / length(x)))
}

nearest_centre <- function(O, G, model) {
  if (model == "ou")
    return(quantile_groups(O[, 2], nrow(G)))
  d <- vapply(seq_len(nrow(G)), function(j) rowSums(sweep(O, 2, G[j, ])^2),
              numeric(nrow(O)))
  max.col(-matrix(d, nrow(O)), ties.method = "first")
}

group_means <- function(X, groups, S) {
  H <- matrix(0, S, ncol(X))
  for (j in seq_len(S)) {
    rows <- groups == j
    H[j, ] <- if (any(rows)) colMeans(X[rows, , drop = FALSE]) else colMeans(X)
  }
  H
}
