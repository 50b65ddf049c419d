#' Fit a hidden Markov model by log-space EM and decode the Viterbi path
#'
#' Fits a hidden Markov model with `nstates` states to one or several
#' sequences of observations by expectation-maximisation (Baum-Welch)
#' computed in log space, then decodes the most likely state path of each
#' sequence with the Viterbi algorithm at the fitted parameters.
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
#' @section Sequences and missing values:
#' Several sequences (tracks, individuals, days) share one set of parameters:
#' `G`, `H`, `init` and `trans`. Give them as a list, one element per sequence
#' (matrices or data frames with the same columns, or vectors), or as one
#' matrix, data frame or vector of all their rows one sequence after another
#' with the row count of each sequence in `lengths`. `X` takes the same form:
#' a list parallel to a list `O`, or one matrix with the rows of all
#' sequences. No transition is counted from the last row of one sequence to
#' the first of the next; `init` is re-estimated as the mean over the
#' sequences of the state probabilities of their first rows, and `trans` from
#' the transitions within sequences, pooled. A sequence may have a single
#' row.
#'
#' `NA` (or `NaN`) marks a value that was not observed, in `O` and in `X`.
#' Under the squared-distance model a missing coordinate drops out of the
#' distance; a row with no coordinate observed carries no evidence and its
#' states are inferred from its neighbours alone. Under the OU model a row
#' needs all four statistics, and a row missing any of them carries no
#' evidence. The centres are re-estimated from the observed values only.
#' Every sequence needs at least one observed row.
#'
#' @section Starting values:
#' When `G` is not given, the squared-distance model starts from the centres
#' of a k-means clustering ([stats::kmeans()] with 10 random starts), ordered
#' by their first coordinate. The rows clustered are the complete rows of all
#' sequences; if fewer than `10 * nstates` rows are complete, the observed
#' rows with each missing value replaced by its column mean (for the start
#' only). Of more than 10,000 such rows, a random subsample of 10,000 is
#' clustered. The random starts and the subsample use R's random number
#' generator, so [set.seed()] makes a fit reproducible. The OU model starts
#' from `nstates` groups of observations cut at the quantiles of the path
#' integral (the mean level of each stretch) of the complete rows: one rate
#' `b` is estimated by least squares from all of them, and each group gets the level term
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
#'   frame of numeric columns, or a numeric vector (a single statistic); or a
#'   list of these, one per sequence, with the same columns. Integer and
#'   logical values are converted to double; `NA` marks a missing value,
#'   infinite values are refused. Under the OU model, the four columns of
#'   [ou_stats()]. Data frames in a list with the same columns in another
#'   order are matched by name.
#' @param nstates number of hidden states; needed only when `G` is not given.
#' @param model emission model: `"sqdist"` (squared distance) or `"ou"`
#'   (Ornstein-Uhlenbeck drift).
#' @param kappa a single finite positive number: the emission weight,
#'   \eqn{1/(2\sigma^2)}.
#' @param X optional covariates, one row per observation (matrix, data frame
#'   or vector, or a list parallel to a list `O`); see the Covariates section.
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
#' @param lengths when `O` is one matrix, data frame or vector: the row counts
#'   of its sequences in order, positive whole numbers summing to its rows;
#'   by default one sequence. Names, if given, name the sequences.
#'
#' @return An object of class `"thmm"`, a list with
#'   \item{G}{fitted emission parameters, one row per state.}
#'   \item{H}{fitted state means of `X`, or `NULL` without `X`.}
#'   \item{init, trans}{fitted initial distribution and transition matrix.}
#'   \item{posterior}{n x S matrix of state probabilities, each row given all
#'     data of its sequence.}
#'   \item{states}{decoded (Viterbi) state path, integers from 1, each
#'     sequence decoded on its own, all rows in order.}
#'   \item{loglik}{log-likelihood trace (summed over sequences), one value per
#'     E-step, the first at the starting values and the last at the fitted
#'     parameters.}
#'   \item{iter}{number of EM iterations made.}
#'   \item{converged}{`TRUE` if the tolerance test stopped the fit, `FALSE`
#'     if `maxit` did.}
#'   \item{viterbi.loglik}{log probability of the decoded path of each
#'     sequence (up to the same constant as the log-likelihood), named after
#'     the sequences.}
#'   \item{sequence.loglik}{log-likelihood of each sequence at the fitted
#'     parameters; they sum to the last value of `loglik`.}
#'   \item{call, model, kappa, n}{the call, the model name, `kappa` and the
#'     number of rows of all sequences.}
#'   \item{lengths}{the row count of each sequence, named after the sequences
#'     (the names of a list `O` or of `lengths`, otherwise `"1"`, `"2"`, and
#'     so on).}
#'   \item{sequence}{a factor giving the sequence of each row.}
#'   \item{observed}{a logical vector, `TRUE` for the rows that carry
#'     evidence; their number is [nobs()].}
#'   \item{O, X}{the observations and covariates as fitted: double matrices
#'     of all sequences' rows, one sequence after another.}
#'   \item{start}{the starting values `G`, `H`, `init` and `trans`.}
#'   \item{control}{`maxit`, `minit` and `tol`.}
#' Columns of `G` are named after the columns of `O` (under the OU model
#' `level` and `rate`), columns of `H` after those of `X`, and states
#' `state1`, `state2`, and so on.
#'
#' @seealso [thmm_fit_chunked()] for data in chunks; [summary.thmm()],
#'   [plot.thmm()], [predict.thmm()], [logLik.thmm()], [ou_stats()],
#'   [thmm_simulate()].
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
#'
#' # Three tracks of two statistics, fitted together; the second track lost
#' # its signal for a while and the third misses single readings
#' set.seed(3)
#' centres <- rbind(c(0, 0), c(3, 1))
#' track <- function(n, p) {
#'   s <- rep(c(1, 2, 1), times = round(n * p))
#'   centres[s, ] + matrix(rnorm(2 * length(s), sd = 0.5), ncol = 2,
#'                         dimnames = list(NULL, c("speed", "turn")))
#' }
#' track1 <- track(120, c(0.3, 0.4, 0.3))
#' track2 <- track(90, c(0.5, 0.3, 0.2))
#' track2[40:55, ] <- NA
#' track3 <- track(150, c(0.2, 0.2, 0.6))
#' track3[c(10, 70, 71), "turn"] <- NA
#' set.seed(4)
#' fit_tracks <- thmm_fit(list(track1, track2, track3), nstates = 2, kappa = 2)
#' fit_tracks
#' table(fit_tracks$sequence, viterbi_path(fit_tracks))
#' # the same fit from one matrix cut by lengths
#' set.seed(4)
#' same <- thmm_fit(rbind(track1, track2, track3), nstates = 2, kappa = 2,
#'                  lengths = c(120, 90, 150))
#' all.equal(coef(same), coef(fit_tracks))
#' @md
#' @export
thmm_fit <- function(O, nstates = NULL, model = c("sqdist", "ou"), kappa = 1,
                     X = NULL, G = NULL, H = NULL, init = NULL, trans = NULL,
                     maxit = 500, minit = 0, tol = 1e-8, verbose = FALSE,
                     lengths = NULL) {
  call <- match.call()
  model <- match_model(model)
  data <- as_sequence_data(O, "O", lengths, default_name = short_name(substitute(O)))
  if (!is.null(X))
    X <- covariate_data(X, data, default_name = short_name(substitute(X)))
  observed <- check_observations(data, X, model)
  kappa <- check_kappa(kappa)
  maxit <- check_count(maxit, "maxit")
  minit <- check_count(minit, "minit")
  tol <- check_tol(tol)
  verbose <- check_flag(verbose, "verbose")

  S <- resolve_nstates(nstates, G, sum(observed), model)
  start <- starting_values(data$O, X, S, model, kappa, G, H, observed)
  start$init <- check_init(if (is.null(init)) rep(1 / S, S) else init, S)
  start$trans <- check_trans(if (is.null(trans)) heavy_diagonal(S) else trans, S)

  control <- engine_control(model, kappa, maxit, minit, tol, verbose)
  native <- run_native_fit(data$O, X, data$lengths, start, control)
  fit <- label_fit(native, data, X, model)
  fit$call <- call
  fit$model <- model
  fit$kappa <- kappa
  fit$n <- nrow(data$O)
  fit$lengths <- stats::setNames(data$lengths, data$names)
  fit$sequence <- row_sequence(data$lengths, data$names)
  fit$observed <- observed
  fit$O <- data$O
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

state_labels <- function(S) paste0("state", seq_len(S))

# Names the native result's matrices and its per-sequence values.
label_fit <- function(native, data, X, model) {
  S <- nrow(native$G)
  labels <- state_labels(S)
  fit <- native
  dimnames(fit$G) <- list(labels, if (model == "ou") c("level", "rate") else colnames(data$O))
  if (is.null(X)) {
    fit["H"] <- list(NULL)
  } else {
    dimnames(fit$H) <- list(labels, colnames(X))
  }
  fit$init <- stats::setNames(as.vector(fit$init), labels)
  dimnames(fit$trans) <- list(from = labels, to = labels)
  dimnames(fit$posterior) <- list(rownames(data$O), labels)
  names(fit$viterbi.loglik) <- data$names
  names(fit$sequence.loglik) <- data$names
  fit
}

# ---- argument checks ------------------------------------------------------

short_name <- function(expr) {
  text <- paste(deparse(expr, width.cutoff = 60L), collapse = "")
  if (nchar(text) > 40L) NULL else text
}

as_double_matrix <- function(value, arg, default_name = NULL, label = arg) {
  bad <- sprintf("'%s' must be a numeric matrix, a data frame of numeric columns or a numeric vector",
                 label)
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

resolve_nstates <- function(nstates, G, n_observed, model) {
  if (!is.null(nstates)) {
    if (!is_single_number(nstates) || !is.finite(nstates) ||
        nstates != round(nstates) || nstates < 1)
      stop("'nstates' must be a single whole number, at least 1", call. = FALSE)
    nstates <- as.integer(nstates)
  }
  if (is.null(G)) {
    if (is.null(nstates))
      stop("'nstates' is needed when 'G' is not given", call. = FALSE)
    if (nstates > n_observed)
      stop("'nstates' must not exceed the number of observed rows (", n_observed, ")",
           call. = FALSE)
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

# Starting values come from the observed rows of all sequences pooled (for
# the OU model the complete rows); rows without evidence would only pull the
# clusters towards nothing.
starting_values <- function(O, X, S, model, kappa, G, H, observed) {
  rows <- if (all(observed)) seq_len(nrow(O)) else which(observed)
  seen <- if (length(rows) == nrow(O)) O else O[rows, , drop = FALSE]
  groups <- NULL
  if (is.null(G)) {
    guess <- if (model == "ou") ou_start(seen, S, kappa) else kmeans_start(seen, S)
    G <- guess$G
    groups <- guess$groups
    if (!is.null(guess$rows)) rows <- rows[guess$rows]
  } else {
    G <- check_G(G, S, ncol(O), model)
  }
  if (!is.null(X)) {
    if (is.null(H)) {
      if (is.null(groups))
        groups <- nearest_centre(seen, G, model)
      H <- group_means(X[rows, , drop = FALSE], groups, S, colMeans(X, na.rm = TRUE))
    } else {
      H <- check_H(H, S, ncol(X))
    }
  }
  list(G = G, H = H)
}

# k-means needs complete rows. When too few rows are complete to place the
# centres, the missing coordinates are filled with their column means, for
# the start only. Beyond `max_rows` rows a random subsample is clustered:
# ten k-means starts over millions of rows would take longer than the EM.
kmeans_start <- function(O, S, max_rows = 10000L) {
  if (S == 1L)
    return(list(G = matrix(colMeans(O, na.rm = TRUE), 1L), groups = rep(1L, nrow(O))))
  complete <- rowSums(is.na(O)) == 0L
  rows <- NULL
  if (!all(complete)) {
    if (sum(complete) >= 10L * S) {
      rows <- which(complete)
    } else {
      fill <- colMeans(O, na.rm = TRUE)
      gaps <- which(is.na(O), arr.ind = TRUE)
      O[gaps] <- fill[gaps[, 2]]
    }
  }
  if (!is.null(rows)) O <- O[rows, , drop = FALSE]
  if (nrow(O) > max_rows) {
    pick <- sort(sample.int(nrow(O), max_rows))
    if (nrow(unique(O[pick, , drop = FALSE])) >= S) {
      O <- O[pick, , drop = FALSE]
      rows <- if (is.null(rows)) pick else rows[pick]
    }
  }
  distinct <- nrow(unique(O))
  if (distinct < S)
    stop(sprintf("'O' has %d distinct rows, fewer than the %d states asked for", distinct, S),
         call. = FALSE)
  km <- stats::kmeans(O, centers = S, nstart = 10L, iter.max = 100L)
  ord <- order(km$centers[, 1])
  list(G = unname(km$centers[ord, , drop = FALSE]), groups = match(km$cluster, ord),
       rows = rows)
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
  # a coordinate that was not observed is no distance, as in the emission score
  d <- vapply(seq_len(nrow(G)), function(j) rowSums(sweep(O, 2, G[j, ])^2, na.rm = TRUE),
              numeric(nrow(O)))
  max.col(-matrix(d, nrow(O)), ties.method = "first")
}

# A group without an observed value of a covariate starts from its overall
# mean.
group_means <- function(X, groups, S, overall) {
  H <- matrix(0, S, ncol(X))
  for (j in seq_len(S)) {
    rows <- groups == j
    means <- if (any(rows)) colMeans(X[rows, , drop = FALSE], na.rm = TRUE) else overall
    H[j, ] <- ifelse(is.nan(means), overall, means)
  }
  H
}
