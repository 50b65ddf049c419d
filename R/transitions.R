# Transition probabilities that depend on covariates: the design of the
# formula over the covariates, the engine's form of the multinomial logit, and
# the transition matrices at given covariate values.

#' Transition probabilities that depend on covariates
#'
#' With `transition = ~ ...` and `covariates`, [thmm_fit()] lets the
#' probability of switching between states depend on covariates of each row:
#' time of day, temperature, a treatment. For each origin state i the row of
#' the transition matrix is a multinomial logit with the diagonal as the
#' reference,
#' \deqn{P(s_{t+1} = j \mid s_t = i) = \frac{\exp(\eta_{ij})}{\sum_k \exp(\eta_{ik})},
#'   \qquad \eta_{ii} = 0, \quad \eta_{ij} = \beta_{ij}^\top z_t,}
#' where \eqn{z_t} is row t of the design that [stats::model.matrix()] builds
#' from the formula over `covariates`: factors, interactions, [poly()] and
#' transformations work as in [stats::lm()], and the intercept is in unless
#' the formula takes it out. `transition = ~ 1` is the model without
#' covariates in this parameterisation and reaches the optimum of the fit
#' without `transition`.
#'
#' @section Which row's covariates:
#' The transition from row t to row t + 1 of a sequence uses the covariates
#' of row t (the convention of depmixS4 and momentuHMM). The covariates of
#' the last row of each sequence are therefore never used, and may be `NA`.
#' An `NA` in any other row of a covariate the formula uses is an error that
#' names the column and the first such row; no row is dropped or shifted.
#'
#' @section Structural zeros:
#' A transition that is zero in the starting `trans` stays zero: its
#' coefficients are fixed and are not reported (nor counted in the degrees of
#' freedom). When the diagonal of a row is zero the first non-zero entry of
#' the row is its reference instead. A row with a single possible
#' destination has no coefficients.
#'
#' @section Estimation:
#' The coefficients have no closed-form M-step. Each EM iteration takes, for
#' every origin state, one Newton step bounded by the fixed curvature bound
#' of the multinomial logit (Boehning's bound), from the gradient and the
#' weighted cross-products of the design that the E-step gathers sequence by
#' sequence. The step never decreases the expected complete-data
#' log-likelihood, so the log-likelihood trace of the fit does not decrease;
#' it converges more slowly than the closed-form step of a fit without
#' covariates, so a tighter `tol` or a larger `maxit` may be needed. Starting
#' values: the intercepts reproduce the starting `trans` (or, under
#' restarts, a random sticky matrix) and the other coefficients are 0.
#' The transition matrix of each step is formed from its covariates when a
#' pass needs it, so the memory of the fit does not grow with the number of
#' states squared per row. Threads and chunked fits give the same bits as
#' one thread in memory.
#'
#' @section Results:
#' The fit keeps the model in `transition` (the formula, the coefficient
#' array with dimensions from, to and term, the roles of the entries), and
#' `trans` becomes the mean of the transition matrices of the fitted steps.
#' [coef()] returns the coefficients by name, `"trans 1 -> 2: temp"`;
#' [transition_probs()] the matrices at given covariate values.
#'
#' @examples
#' set.seed(3)
#' n <- 600
#' temp <- stats::runif(n, -1, 1)
#' states <- integer(n)
#' states[1] <- 1L
#' for (t in 2:n) {
#'   leave <- stats::plogis(-3 + 2 * temp[t - 1])
#'   states[t] <- if (stats::runif(1) < leave) 3L - states[t - 1] else states[t - 1]
#' }
#' y <- stats::rnorm(n, c(0, 3)[states])
#' fit <- thmm_fit(y, nstates = 2, model = "gaussian", transition = ~ temp,
#'                 covariates = data.frame(temp = temp))
#' coef(fit)
#' transition_probs(fit, covariates = data.frame(temp = c(-1, 0, 1)))
#' @name thmm_transitions
#' @md
NULL

# ---- the design ---------------------------------------------------------------

check_transition_formula <- function(transition) {
  if (!inherits(transition, "formula") || length(transition) != 2L)
    stop("'transition' must be a one-sided formula such as ~ temp", call. = FALSE)
  transition
}

# Covariates as one data frame over all rows, sequence after sequence: a data
# frame of all rows, or a list of data frames parallel to the sequences.
bind_covariates <- function(covariates, data) {
  N <- nrow(data$O)
  if (is.data.frame(covariates)) {
    if (nrow(covariates) != N)
      stop(sprintf("'covariates' must have one row per row of the observations (%d), not %d",
                   N, nrow(covariates)), call. = FALSE)
    return(covariates)
  }
  if (!is.list(covariates) || !all(vapply(covariates, is.data.frame, NA)))
    stop("'covariates' must be a data frame or a list of data frames, one per sequence",
         call. = FALSE)
  m <- length(data$lengths)
  if (length(covariates) != m)
    stop(sprintf("'covariates' must hold one data frame per sequence (%d), not %d", m,
                 length(covariates)), call. = FALSE)
  rows <- vapply(covariates, nrow, 1L)
  off <- which(rows != data$lengths)
  if (length(off))
    stop(sprintf("'covariates' data frame %d has %d rows, but sequence '%s' has %d",
                 off[1], rows[off[1]], data$names[off[1]], data$lengths[[off[1]]]),
         call. = FALSE)
  columns <- names(covariates[[1]])
  for (k in seq_len(m)[-1])
    if (!setequal(names(covariates[[k]]), columns))
      stop(sprintf("'covariates' data frames must have the same columns: %d differs from 1",
                   k), call. = FALSE)
  out <- do.call(rbind, lapply(covariates, function(d) d[columns]))
  rownames(out) <- NULL
  out
}

# Rows whose covariates a transition reads: every row but the last of its
# sequence.
step_rows <- function(lengths) {
  N <- sum(lengths)
  last <- cumsum(lengths)
  keep <- rep(TRUE, N)
  keep[last] <- FALSE
  keep
}

# The model frame and design of the formula over the covariates, with the
# checks the issue of each bad input deserves.
transition_design <- function(transition, covariates, lengths, names = NULL) {
  vars <- all.vars(transition)
  env <- environment(transition)
  absent <- vars[!vars %in% names(covariates) &
                   !vapply(vars, exists, NA, envir = if (is.null(env)) globalenv() else env)]
  if (length(absent))
    stop(sprintf("'transition' uses %s, which %s not a column of 'covariates'",
                 paste0("'", absent, "'", collapse = ", "),
                 if (length(absent) == 1L) "is" else "are"), call. = FALSE)
  frame <- stats::model.frame(transition, data = covariates, na.action = stats::na.pass)
  if (nrow(frame) != sum(lengths))
    stop("'transition' must give one value per row of 'covariates'", call. = FALSE)
  steps <- step_rows(lengths)
  for (v in names(frame)) {
    value <- frame[[v]]
    bad <- if (is.numeric(value)) !is.finite(value) else is.na(value)
    bad <- if (is.matrix(bad)) rowSums(bad) > 0 else bad
    hit <- which(bad & steps)
    if (length(hit)) {
      what <- if (is.numeric(value) && !anyNA(value[hit[1]])) "not finite" else "NA"
      stop(sprintf("'covariates' column '%s' is %s at row %s, whose transition to the next row needs it",
                   v, what, row_label(hit[1], lengths, names)), call. = FALSE)
    }
  }
  terms <- stats::terms(frame)
  # rows whose covariates no transition reads may be NA; they get the first
  # step's values, which nothing ever uses
  filler <- which(steps)[1]
  if (!is.na(filler)) {
    for (v in names(frame)) {
      unused <- !steps & if (is.matrix(frame[[v]])) rowSums(is.na(frame[[v]])) > 0
                          else is.na(frame[[v]])
      if (any(unused)) {
        if (is.matrix(frame[[v]])) frame[[v]][unused, ] <- frame[[v]][filler, ]
        else frame[[v]][unused] <- frame[[v]][filler]
      }
    }
  }
  Z <- stats::model.matrix(terms, frame)
  if (ncol(Z) == 0L)
    stop("'transition' must have at least one term; ~ 1 gives transitions without covariates",
         call. = FALSE)
  check_design_rank(Z[steps, , drop = FALSE])
  contrasts <- attr(Z, "contrasts")
  Z <- matrix(as.double(Z), nrow(Z), dimnames = list(NULL, colnames(Z)))
  list(terms = terms, xlevels = stats::.getXlevels(terms, frame), contrasts = contrasts,
       design = Z)
}

row_label <- function(row, lengths, names) {
  if (length(lengths) == 1L) return(format(row))
  s <- findInterval(row - 1L, cumsum(lengths)) + 1L
  within <- row - c(0L, cumsum(lengths))[s]
  sprintf("%d (row %d of sequence '%s')", row, within,
          if (is.null(names)) s else names[s])
}

check_design_rank <- function(Z) {
  if (nrow(Z) == 0L) return(invisible())
  decomposition <- qr(Z)
  if (decomposition$rank < ncol(Z)) {
    aliased <- colnames(Z)[decomposition$pivot[(decomposition$rank + 1L):ncol(Z)]]
    stop(sprintf("the design of 'transition' is rank-deficient: %s %s a linear combination of the other columns over the rows with a next row; drop %s from the formula",
                 paste0("'", aliased, "'", collapse = ", "),
                 if (length(aliased) == 1L) "is" else "are",
                 if (length(aliased) == 1L) "it" else "them"), call. = FALSE)
  }
  invisible()
}

# How each entry of the transition matrix is formed: 0 a structural zero,
# 1 free, 2 the reference of its row (the diagonal unless it is zero).
transition_roles <- function(trans) {
  S <- nrow(trans)
  role <- matrix(ifelse(trans > 0, 1L, 0L), S, S)
  for (i in seq_len(S)) {
    ref <- if (trans[i, i] > 0) i else which(trans[i, ] > 0)[1]
    role[i, ref] <- 2L
  }
  storage.mode(role) <- "integer"
  role
}

# The fit's transition model from thmm_fit()'s arguments; NULL without one.
transition_spec <- function(transition, covariates, data, trans) {
  if (is.null(transition)) {
    if (!is.null(covariates))
      stop("'covariates' is used only with 'transition', a formula over its columns",
           call. = FALSE)
    return(NULL)
  }
  transition <- check_transition_formula(transition)
  if (is.null(covariates)) {
    if (length(all.vars(transition)))
      stop("'transition' needs 'covariates', a data frame with its columns", call. = FALSE)
    covariates <- data.frame(row.names = seq_len(nrow(data$O)))
  }
  covariates <- bind_covariates(covariates, data)
  design <- transition_design(transition, covariates, data$lengths, data$names)
  used <- intersect(all.vars(transition), names(covariates))
  c(list(formula = transition, role = transition_roles(trans),
         data = covariates[used], lengths = data$lengths), design)
}

# The coefficient vector that makes the design a constant 1: the intercept
# when there is one, else the least-squares fit of 1 (exact whenever the
# columns span the constant, as a full set of factor dummies does).
constant_direction <- function(Z, steps) {
  Q <- ncol(Z)
  at <- match("(Intercept)", colnames(Z))
  if (!is.na(at)) return(replace(numeric(Q), at, 1))
  rows <- Z[steps, , drop = FALSE]
  if (nrow(rows) == 0L) return(numeric(Q))
  direction <- qr.coef(qr(rows), rep(1, nrow(rows)))
  direction[is.na(direction)] <- 0
  unname(direction)
}

# The engine's form of the model at starting probabilities `trans`: each
# free entry's intercept is its log-ratio against the row's reference, the
# other coefficients 0.
engine_transitions <- function(trans, setup) {
  if (is.null(setup)) return(trans)
  S <- nrow(trans)
  Z <- setup$design
  direction <- constant_direction(Z, step_rows(setup$lengths %or% nrow(Z)))
  coef <- array(0, c(S, S, ncol(Z)))
  for (i in seq_len(S)) {
    ref <- which(setup$role[i, ] == 2L)
    for (j in which(setup$role[i, ] == 1L)) {
      ratio <- if (trans[i, j] > 0 && trans[i, ref] > 0) log(trans[i, j] / trans[i, ref]) else 0
      coef[i, j, ] <- ratio * direction
    }
  }
  list(coefficients = coef, role = setup$role, design = Z)
}

# Transition matrices of the rows of Z: an array rows x S x S (from, to).
row_transition_matrices <- function(coef, role, Z) {
  S <- dim(coef)[1]
  out <- array(0, c(nrow(Z), S, S))
  for (i in seq_len(S)) {
    eta <- Z %*% t(matrix(coef[i, , ], S))
    eta[, role[i, ] == 2L] <- 0
    eta[, role[i, ] == 0L] <- -Inf
    top <- apply(eta, 1, max)
    w <- exp(eta - top)
    out[, i, ] <- w / rowSums(w)
  }
  out
}

mean_transition <- function(coef, role, Z, lengths) {
  steps <- step_rows(lengths)
  if (!any(steps)) steps <- rep(TRUE, nrow(Z))
  rows <- row_transition_matrices(coef, role, Z[steps, , drop = FALSE])
  S <- dim(coef)[1]
  matrix(colMeans(matrix(rows, dim(rows)[1])), S, S)
}

# After the engine: the coefficients apart, and `trans` the mean matrix of
# the fitted steps, so everything that reads a matrix still finds one.
transition_result <- function(native, setup, lengths) {
  if (is.null(setup)) return(native)
  coef <- native$trans$coefficients
  native$transition <- list(coefficients = coef, role = setup$role)
  native$trans <- mean_transition(coef, setup$role, setup$design, lengths)
  native
}

permute_transition <- function(transition, ord) {
  if (is.null(transition)) return(NULL)
  transition$coefficients <- transition$coefficients[ord, ord, , drop = FALSE]
  transition$role <- transition$role[ord, ord, drop = FALSE]
  transition
}

# The fit's `transition` element: everything needed to form the matrices at
# new covariate values, with the coefficients named.
transition_object <- function(native_transition, setup) {
  if (is.null(native_transition)) return(NULL)
  S <- nrow(setup$role)
  coef <- native_transition$coefficients
  labels <- state_labels(S)
  dimnames(coef) <- list(from = labels, to = labels, term = colnames(setup$design))
  role <- native_transition$role
  dimnames(role) <- list(from = labels, to = labels)
  structure(list(formula = setup$formula, terms = setup$terms, xlevels = setup$xlevels,
                 contrasts = setup$contrasts, coefficients = coef, role = role,
                 design = setup$design, data = setup$data),
            class = "thmm_transition")
}

# The free coefficients as one named vector, "trans 1 -> 2: temp", origin
# by origin, destination by destination, term by term.
transition_coefficients <- function(transition) {
  coef <- transition$coefficients
  role <- transition$role
  S <- dim(coef)[1]
  terms <- dimnames(coef)[[3]]
  values <- numeric(0)
  for (i in seq_len(S)) for (j in seq_len(S)) {
    if (role[i, j] != 1L) next
    values <- c(values, stats::setNames(coef[i, j, ],
                                        sprintf("trans %d -> %d: %s", i, j, terms)))
  }
  values
}

# The engine's 'trans' for a fitted model over the design rows Z (by default
# the fit's own rows).
fitted_engine_trans <- function(object, Z = NULL) {
  if (is.null(object$transition)) return(unname(object$trans))
  tr <- object$transition
  list(coefficients = unname(tr$coefficients), role = unname(tr$role),
       design = if (is.null(Z)) tr$design else Z)
}

# The design rows of new covariate values, with the fit's factor levels and
# contrasts.
new_transition_design <- function(transition, covariates, arg = "covariates") {
  if (!is.data.frame(covariates))
    stop(sprintf("'%s' must be a data frame with the columns of the fit's covariates", arg),
         call. = FALSE)
  terms <- stats::delete.response(transition$terms)
  absent <- setdiff(names(transition$data), names(covariates))
  if (length(absent))
    stop(sprintf("'%s' has no column %s", arg, paste0("'", absent, "'", collapse = ", ")),
         call. = FALSE)
  frame <- stats::model.frame(terms, covariates, na.action = stats::na.pass,
                              xlev = transition$xlevels)
  Z <- stats::model.matrix(terms, frame, contrasts.arg = transition$contrasts)
  if (anyNA(Z) || any(!is.finite(Z)))
    stop(sprintf("'%s' must not have missing or infinite values in the columns 'transition' uses",
                 arg), call. = FALSE)
  matrix(as.double(Z), nrow(Z), dimnames = list(NULL, colnames(Z)))
}

#' Transition probabilities at given covariate values
#'
#' The transition matrix of a fit with `transition = ~ ...` (see
#' [thmm_transitions]) at each row of `covariates`, with delta-method
#' confidence intervals from [vcov()] of the coefficients, formed on the
#' logit scale so that they stay between 0 and 1.
#'
#' @param object a `"thmm"` object fitted with `transition`.
#' @param covariates a data frame with the covariates the formula uses, one
#'   row per set of values.
#' @param level the confidence level, or `NULL` for no intervals.
#' @param ... ignored.
#' @return A data frame with one row per row of `covariates` and transition:
#'   `row` (the row of `covariates`), `from`, `to`, `prob`, and with
#'   intervals `conf.low`, `conf.high`; a structural zero has probability 0
#'   and no interval. Its attribute `"matrices"` holds the matrices as an
#'   array rows x from x to.
#' @examples
#' set.seed(3)
#' n <- 400
#' x <- stats::rnorm(n)
#' y <- stats::rnorm(n, rep(c(0, 3), each = 50, length.out = n))
#' fit <- thmm_fit(y, nstates = 2, kappa = 0.5, transition = ~ x,
#'                 covariates = data.frame(x = x))
#' transition_probs(fit, covariates = data.frame(x = c(-1, 1)))
#' @md
#' @export
transition_probs <- function(object, covariates, level = 0.95, ...) {
  check_thmm(object)
  check_covariate_fit(object, "transition_probs()")
  Z <- new_transition_design(object$transition, covariates)
  tr <- object$transition
  S <- n_states(object)
  mats <- row_transition_matrices(unname(tr$coefficients), unname(tr$role), Z)
  labels <- state_labels(S)
  grid <- expand.grid(row = seq_len(nrow(Z)), to = seq_len(S), from = seq_len(S))
  out <- data.frame(row = grid$row, from = labels[grid$from], to = labels[grid$to],
                    prob = mats[cbind(grid$row, grid$from, grid$to)],
                    stringsAsFactors = FALSE)
  out <- out[order(out$row, grid$from, grid$to), , drop = FALSE]
  if (!is.null(level)) {
    band <- transition_band(object, Z, level)
    out$conf.low <- band$low[cbind(out$row, match(out$from, labels), match(out$to, labels))]
    out$conf.high <- band$high[cbind(out$row, match(out$from, labels), match(out$to, labels))]
  }
  rownames(out) <- NULL
  attr(out, "matrices") <- provide_dimnames(mats, labels)
  out
}

provide_dimnames <- function(mats, labels) {
  dimnames(mats) <- list(NULL, from = labels, to = labels)
  mats
}

check_covariate_fit <- function(object, what) {
  if (is.null(object$transition))
    stop(sprintf("%s needs a fit with covariates on the transitions (thmm_fit(transition = ~ ...))",
                 what), call. = FALSE)
  invisible(object)
}

# Delta-method intervals of each probability on the logit scale: the
# gradient of logit(p_ij) in the free coefficients of row i is
# (e_j - p_i) (x) z / (1 - p_ij) on the entries of row i.
transition_band <- function(object, Z, level) {
  tr <- object$transition
  coef <- unname(tr$coefficients)
  role <- unname(tr$role)
  S <- dim(coef)[1]
  Q <- dim(coef)[3]
  V <- transition_vcov(object)
  names_free <- names(transition_coefficients(tr))
  mats <- row_transition_matrices(coef, role, Z)
  z <- stats::qnorm(1 - (1 - level) / 2)
  low <- high <- array(NA_real_, dim(mats))
  for (i in seq_len(S)) {
    free <- which(role[i, ] == 1L)
    if (!length(free)) next
    cols <- match(sprintf("trans %d -> %d: %s", i, rep(free, each = Q),
                          rep(dimnames(tr$coefficients)[[3]], length(free))), names_free)
    Vi <- V[cols, cols, drop = FALSE]
    for (j in which(role[i, ] != 0L)) {
      for (r in seq_len(nrow(Z))) {
        p <- mats[r, i, ]
        if (p[j] <= 0 || p[j] >= 1) next
        # d log p_j / d beta_k = (1[j == k] - p_k) z; d logit p_j = that / (1 - p_j)
        g <- unlist(lapply(free, function(k) ((j == k) - p[k]) * Z[r, ])) / (1 - p[j])
        s <- sqrt(max(0, drop(t(g) %*% Vi %*% g)))
        if (!is.finite(s)) next
        eta <- stats::qlogis(p[j])
        low[r, i, j] <- stats::plogis(eta - z * s)
        high[r, i, j] <- stats::plogis(eta + z * s)
      }
    }
  }
  list(low = low, high = high)
}

# With a long data frame the covariates are its own columns, in the order the
# rows were sorted into sequences.
frame_covariates <- function(covariates, transition, data, info) {
  if (!is.null(covariates) || is.null(transition) || is.null(info) || is.null(info$rows))
    return(covariates)
  data[info$rows, , drop = FALSE]
}

# The engine's 'trans' at coefficient values in the order of
# transition_coefficients(), over the fit's own rows.
coefficient_engine_trans <- function(fit, values) {
  tr <- fit$transition
  coef <- unname(tr$coefficients)
  role <- unname(tr$role)
  S <- dim(coef)[1]
  Q <- dim(coef)[3]
  k <- 0L
  for (i in seq_len(S)) for (j in seq_len(S)) {
    if (role[i, j] != 1L) next
    coef[i, j, ] <- values[k + seq_len(Q)]
    k <- k + Q
  }
  list(coefficients = coef, role = role, design = tr$design)
}

# A matrix to summarise an engine 'trans' by: itself, or for covariates the
# mean over the fitted steps.
engine_mean_trans <- function(trans, fit) {
  if (!is.list(trans)) return(trans)
  mean_transition(trans$coefficients, trans$role, trans$design, fit$lengths)
}

# Every row's transition matrix (rows x from x to) of a fit over its own
# rows, or its one matrix.
fitted_row_matrices <- function(object) {
  if (is.null(object$transition)) return(unname(object$trans))
  tr <- object$transition
  row_transition_matrices(unname(tr$coefficients), unname(tr$role), tr$design)
}

# The design of new sequences: NULL for a fit without covariates on its
# transitions; otherwise from `covariates` (a data frame over all their rows,
# or one per sequence), which must then be given.
new_sequences_design <- function(object, covariates, data, what) {
  if (is.null(object$transition)) {
    if (!is.null(covariates))
      stop("'covariates' is used only by fits with covariates on the transitions",
           call. = FALSE)
    return(NULL)
  }
  if (is.null(covariates))
    stop(sprintf("%s of a fit with covariates on the transitions needs 'covariates': the values of %s at every row of the new sequences",
                 what, paste0("'", names(object$transition$data), "'", collapse = ", ")),
         call. = FALSE)
  covariates <- bind_covariates(covariates, data)
  steps <- step_rows(data$lengths)
  vars <- names(object$transition$data)
  for (v in intersect(vars, names(covariates)))
    covariates[[v]][!steps & is.na(covariates[[v]])] <- covariates[[v]][which(steps)[1]]
  new_transition_design(object$transition, covariates)
}

# ---- forecasts and simulation ------------------------------------------------

# The matrix of forecast step k of sequence s as a function (s, k): the one
# matrix of a fit without covariates; otherwise step 1 leaves the last fitted
# row with its own covariates and step k > 1 leaves forecast row k - 1, whose
# covariates `covariates` gives (h rows, the same for every sequence, or a
# list of such data frames, one per sequence; the last row is never used).
forecast_steps <- function(object, h, covariates, ends, labels) {
  if (is.null(object$transition)) {
    if (!is.null(covariates))
      stop("'covariates' is used only by fits with covariates on the transitions",
           call. = FALSE)
    trans <- unname(object$trans)
    return(function(s, k) trans)
  }
  tr <- object$transition
  vars <- names(tr$data)
  if (h > 1L && is.null(covariates))
    stop(sprintf("forecasting %d steps of a fit with covariates on the transitions needs 'covariates': the values of %s at the %d forecast rows (one data frame for every sequence, or a list with one per sequence)",
                 h, paste0("'", vars, "'", collapse = ", "), h), call. = FALSE)
  m <- length(ends)
  future <- if (is.null(covariates)) rep(list(NULL), m) else
    if (is.data.frame(covariates)) rep(list(covariates), m) else covariates
  if (!is.list(future) || length(future) != m)
    stop(sprintf("'covariates' must be a data frame or a list of %d data frames, one per sequence", m),
         call. = FALSE)
  coef <- unname(tr$coefficients)
  role <- unname(tr$role)
  mats <- lapply(seq_len(m), function(s) {
    last <- tr$data[ends[s], , drop = FALSE]
    if (anyNA(last))
      stop(sprintf("the covariates of the last row of sequence '%s' are NA, and the first forecast step leaves that row",
                   labels[s]), call. = FALSE)
    rows <- last
    if (h > 1L) {
      given <- future[[s]]
      if (!is.data.frame(given) || nrow(given) < h - 1L)
        stop(sprintf("'covariates' must have a row for each of the %d forecast rows", h),
             call. = FALSE)
      rows <- rbind(last, given[seq_len(h - 1L), names(last), drop = FALSE])
    }
    row_transition_matrices(coef, role, new_transition_design(tr, rows))
  })
  function(s, k) mats[[s]][k, , ]
}

# Each sequence's state path drawn with the matrix of each of its rows.
simulate_chain_rows <- function(init, mats) {
  n <- dim(mats)[1]
  S <- length(init)
  states <- integer(n)
  states[1] <- sample.int(S, 1L, prob = init)
  if (n > 1L) {
    u <- stats::runif(n - 1L)
    for (t in 2:n) {
      row <- cumsum(mats[t - 1L, states[t - 1L], ])
      states[t] <- min(S, 1L + sum(u[t - 1L] > row))
    }
  }
  states
}

# A data set from a fit with covariates on the transitions, at its own
# covariates: each sequence's chain with the matrix of each row, then the
# observations of the emission model as thmm_simulate() draws them.
simulate_with_covariates <- function(object, lengths, G, init, substeps = 100) {
  mats <- fitted_row_matrices(object)
  ends <- cumsum(lengths)
  chain_of <- function(s) {
    rows <- seq.int(ends[s] - lengths[s] + 1L, ends[s])
    simulate_chain_rows(init, mats[rows, , , drop = FALSE])
  }
  if (is_family_fit(object)) {
    states <- unlist(lapply(seq_along(lengths), chain_of))
    return(simulate_family_values(object, states, lengths))
  }
  S <- n_states(object)
  simulator <- thmm_family(object$model)$simulator
  sd <- simulator$sd(object$variances, S, ncol(G), object$kappa, object$model)
  parts <- lapply(seq_along(lengths), function(s) {
    states <- chain_of(s)
    list(states = states, O = simulator$emit(states, G, sd, object$kappa, substeps))
  })
  list(states = unlist(lapply(parts, `[[`, "states")),
       O = do.call(rbind, lapply(parts, `[[`, "O")), lengths = lengths)
}

# ---- uncertainty -------------------------------------------------------------

# The covariance of the free coefficients, from the fit's observed
# information (see vcov.thmm()).
transition_vcov <- function(object) {
  V <- vcov(object)
  keep <- names(transition_coefficients(object$transition))
  V[keep, keep, drop = FALSE]
}

# Stationary distributions of the chains that keep each row's covariates
# for ever, with delta-method intervals through the coefficients.
stationary_at <- function(object, covariates, level) {
  if (is.null(object$transition)) {
    if (!is.null(covariates))
      stop("'covariates' is used only by fits with covariates on the transitions",
           call. = FALSE)
    return(stationary_distribution(object$trans))
  }
  if (is.null(covariates))
    stop("the stationary distribution of a fit with covariates on the transitions depends on them: give 'covariates'",
         call. = FALSE)
  Z <- new_transition_design(object$transition, covariates)
  S <- n_states(object)
  labels <- state_labels(S)
  role <- unname(object$transition$role)
  theta <- transition_coefficients(object$transition)
  at <- function(values) {
    coef <- coefficient_engine_trans(object, values)$coefficients
    mats <- row_transition_matrices(coef, role, Z)
    as.vector(vapply(seq_len(nrow(Z)), function(r) unname(stationary_distribution(mats[r, , ])),
                     numeric(S)))
  }
  prob <- at(theta)
  out <- data.frame(row = rep(seq_len(nrow(Z)), each = S), state = rep(labels, nrow(Z)),
                    prob = prob, stringsAsFactors = FALSE)
  if (!is.null(level)) {
    V <- transition_vcov(object)
    J <- numerical_jacobian(at, theta)
    se <- sqrt(pmax(rowSums((J %*% V) * J), 0))
    z <- stats::qnorm(1 - (1 - level) / 2)
    inside <- prob > 0 & prob < 1
    w <- ifelse(inside, se / (prob * (1 - prob)), NA_real_)
    out$conf.low <- ifelse(inside, stats::plogis(stats::qlogis(prob) - z * w), NA_real_)
    out$conf.high <- ifelse(inside, stats::plogis(stats::qlogis(prob) + z * w), NA_real_)
  }
  out
}

# ---- plot ---------------------------------------------------------------------

# Covariate values for a curve: a grid over the fitted range of `covariate`
# (its levels for a factor), the others held at `at` or their means.
transition_grid <- function(transition, covariate, at, points = 101L) {
  data <- transition$data
  vars <- names(data)
  if (is.null(covariate)) covariate <- vars[1]
  if (!is.character(covariate) || length(covariate) != 1L || !covariate %in% vars)
    stop(sprintf("'covariate' must name one of the covariates of the transitions: %s",
                 paste0("'", vars, "'", collapse = ", ")), call. = FALSE)
  if (!is.null(at) && (!is.list(at) || is.null(names(at)) || !all(names(at) %in% vars)))
    stop(sprintf("'at' must be a named list of values of %s",
                 paste0("'", vars, "'", collapse = ", ")), call. = FALSE)
  x <- data[[covariate]]
  values <- if (is.numeric(x)) {
    seq(min(x, na.rm = TRUE), max(x, na.rm = TRUE), length.out = points)
  } else {
    levels <- if (is.factor(x)) levels(x) else sort(unique(as.character(x)))
    factor(levels, levels = levels)
  }
  grid <- data.frame(values)
  names(grid) <- covariate
  for (v in setdiff(vars, covariate)) {
    held <- if (!is.null(at[[v]])) at[[v]] else typical_value(data[[v]])
    grid[[v]] <- rep(held, length.out = nrow(grid))
  }
  list(grid = grid, covariate = covariate)
}

typical_value <- function(x) {
  if (is.numeric(x)) return(mean(x, na.rm = TRUE))
  counts <- table(x)
  top <- names(counts)[which.max(counts)]
  if (is.factor(x)) factor(top, levels = levels(x)) else top
}

plot_transitions <- function(x, col, covariate, at, ...) {
  check_covariate_fit(x, "plot(which = \"transitions\")")
  made <- transition_grid(x$transition, covariate, at)
  grid <- made$grid
  S <- n_states(x)
  probs <- transition_probs(x, grid)
  labels <- state_labels(S)
  old <- graphics::par(mfrow = c(1L, S), mar = c(4, 4, 2.5, 1))
  on.exit(graphics::par(old))
  xs <- grid[[made$covariate]]
  numeric_axis <- is.numeric(xs)
  at_x <- if (numeric_axis) xs else seq_along(xs)
  for (i in seq_len(S)) {
    graphics::plot(range(at_x), c(0, 1), type = "n", xlab = made$covariate,
                   ylab = "transition probability", main = sprintf("from %s", labels[i]),
                   xaxt = if (numeric_axis) "s" else "n", ...)
    if (!numeric_axis) graphics::axis(1, at = at_x, labels = as.character(xs))
    for (j in seq_len(S)) {
      rows <- probs[probs$from == labels[i] & probs$to == labels[j], , drop = FALSE]
      if (all(rows$prob == 0)) next
      band <- !is.na(rows$conf.low)
      if (numeric_axis && any(band))
        graphics::polygon(c(at_x[band], rev(at_x[band])),
                          c(rows$conf.low[band], rev(rows$conf.high[band])),
                          col = grDevices::adjustcolor(col[j], alpha.f = 0.25), border = NA)
      if (numeric_axis) {
        graphics::lines(at_x, rows$prob, col = col[j], lwd = 2)
      } else {
        graphics::points(at_x, rows$prob, col = col[j], pch = 19)
        if (any(band))
          graphics::arrows(at_x[band], rows$conf.low[band], at_x[band], rows$conf.high[band],
                           col = col[j], angle = 90, code = 3, length = 0.04)
      }
    }
    graphics::legend("right", legend = sprintf("to %s", labels), col = col[seq_len(S)],
                     lwd = 2, bty = "n", cex = 0.8)
  }
  invisible()
}

# The gradient in the free coefficients, in the order of
# transition_coefficients(), from the transition part of a pooled block:
# the E-step gathers d Q / d coef[i, j, q] (Fisher's identity makes it the
# score) as an S x S x Q array before the curvature bound.
transition_score <- function(block, fit) {
  role <- unname(fit$transition$role)
  S <- nrow(role)
  Q <- dim(fit$transition$coefficients)[3]
  grad <- array(block[seq_len(S * S * Q)], c(S, S, Q))
  values <- numeric(0)
  for (i in seq_len(S)) for (j in seq_len(S))
    if (role[i, j] == 1L) values <- c(values, grad[i, j, ])
  values
}

# The engine's 'trans' of a start: a run continued from where it stopped
# keeps its coefficients; any other start has its probabilities turned into
# intercepts.
start_transitions <- function(start, setup) {
  if (is.null(setup)) return(start$trans)
  if (!is.null(start$transition))
    return(list(coefficients = start$transition$coefficients, role = setup$role,
                design = setup$design))
  engine_transitions(start$trans, setup)
}

# State probabilities of h forecast steps, step k with its own matrix.
covariate_forecast <- function(p, step, h) {
  probs <- matrix(0, h, length(p))
  for (k in seq_len(h)) {
    p <- as.vector(p %*% step(k))
    probs[k, ] <- p
  }
  probs
}

# ---- chunked fits ------------------------------------------------------------

# The transition model of a chunked fit: the formula's terms, factor levels
# and contrasts from the first start chunk's covariates, the roles from the
# starting `trans` and the engine's starting coefficients; NULL without one.
chunked_transition <- function(transition, chunks, start_chunks, model, trans) {
  if (is.null(transition)) return(NULL)
  transition <- check_transition_formula(transition)
  first <- if (is.null(start_chunks)) 1L else start_chunks[1]
  data <- chunk_data(load_chunk(chunks, first), model)
  if (is.null(data$covariates))
    stop("'transition' needs covariates in the chunks: each chunk a list with 'O' and 'covariates' (a data frame over its rows, or a list of data frames, one per sequence)",
         call. = FALSE)
  covariates <- bind_covariates(data$covariates, data)
  design <- transition_design(transition, covariates, data$lengths, data$names)
  used <- intersect(all.vars(transition), names(covariates))
  setup <- c(list(formula = transition, role = transition_roles(trans),
                 data = covariates[0L, used, drop = FALSE], lengths = data$lengths), design)
  engine <- engine_transitions(trans, setup)
  setup$engine <- engine[c("coefficients", "role")]
  setup$design <- design$design[0L, , drop = FALSE]
  setup
}

# The engine's 'trans' for one chunk: the coefficients as they stand over
# the chunk's own design.
chunk_transitions <- function(params, data) {
  if (!is.list(params$trans)) return(params$trans)
  tr <- params$transition
  if (is.null(data$covariates))
    stop("the chunk has no 'covariates', which 'transition' needs", call. = FALSE)
  covariates <- bind_covariates(data$covariates, data)
  steps <- step_rows(data$lengths)
  for (v in names(tr$data)) {
    if (!v %in% names(covariates))
      stop(sprintf("the chunk's 'covariates' have no column '%s'", v), call. = FALSE)
    bad <- which(is.na(covariates[[v]]) & steps)
    if (length(bad))
      stop(sprintf("'covariates' column '%s' is NA at row %s of the chunk, whose transition to the next row needs it",
                   v, row_label(bad[1], data$lengths, NULL)), call. = FALSE)
    unused <- !steps & is.na(covariates[[v]])
    if (any(unused) && any(steps)) covariates[[v]][unused] <- covariates[[v]][which(steps)[1]]
  }
  list(coefficients = params$trans$coefficients, role = params$trans$role,
       design = new_transition_design(tr, covariates))
}

# The sum of the transition matrices of a chunk's steps and their count.
step_table_sums <- function(trans, lengths) {
  steps <- step_rows(lengths)
  S <- nrow(trans$role)
  if (!any(steps)) return(list(sum = matrix(0, S, S), count = 0))
  rows <- row_transition_matrices(trans$coefficients, trans$role,
                                  trans$design[steps, , drop = FALSE])
  list(sum = matrix(colSums(matrix(rows, dim(rows)[1])), S, S), count = sum(steps))
}

chunked_mean_trans <- function(params, decoded) {
  if (!is.list(params$trans)) return(params$trans)
  total <- Reduce(`+`, lapply(decoded, function(d) d$step_tables$sum))
  count <- sum(vapply(decoded, function(d) d$step_tables$count, 0))
  total / max(count, 1)
}

chunked_transition_object <- function(params, ord) {
  if (!is.list(params$trans)) return(NULL)
  native <- list(coefficients = params$trans$coefficients[ord, ord, , drop = FALSE],
                 role = params$trans$role[ord, ord, drop = FALSE])
  transition_object(native, params$transition)
}
