# Standard errors from the observed information at the fitted parameters,
# in a working parameterisation without constraints, carried back to the
# natural parameters by the delta method. The information is the numerical
# Jacobian of the analytic score (one E-step gives the score, by Fisher's
# identity), or for a model without a score the numerical Hessian of the
# log-likelihood.

# Probabilities below this are on the boundary of the simplex: the EM drives
# them towards 0 geometrically, and their log-ratio has no curvature worth
# inverting. Rates below it are the OU rate held at 0.
boundary_threshold <- 1e-6

# kappa counts as a parameter only when the fit estimated it; the fitting
# code records that in its control list (or, for older objects, as a flag of
# the fit itself).
kappa_estimated <- function(fit) {
  isTRUE(fit[["kappa.estimated"]])
}

# The emission parameters as the engine takes them: the state means or OU
# terms, followed under the gaussian model by the per-state variances.
native_G <- function(fit) {
  if (is_family_fit(fit)) return(unname(fit$emission))
  G <- unname(fit$G)
  if (!is.null(fit$variances)) G <- cbind(G, unname(fit$variances))
  G
}

# One row per natural parameter, with how it enters the working vector:
# "identity" (means, OU level terms), "log" (variances, an estimated kappa,
# OU rates), or "simplex" (init and each trans row: log-ratios against the
# group's largest entry, its reference). Entries on the boundary, and every
# entry of a group with nothing free left, are fixed.
parameter_layout <- function(fit) {
  S <- n_states(fit)
  labels <- state_labels(S)
  G <- unname(fit$G)
  cols <- colnames(fit$G)
  if (is.null(cols)) cols <- paste0("G", seq_len(ncol(G)))
  rows <- list()
  # scale: the size of a small change of the working value (a step takes a
  # share of it, or of the value where that is larger unless absolute)
  add <- function(name, block, value, transform, group = NA_character_, scale = 1,
                  absolute = FALSE)
    rows[[length(rows) + 1L]] <<- data.frame(name = name, block = block, value = value,
                                             transform = transform, group = group,
                                             scale = scale, absolute = absolute,
                                             stringsAsFactors = FALSE)
  # a chunked fit measured the spread of its data where the chunks are
  spread <- fit$spread %or% apply(fit$O, 2, stats::sd, na.rm = TRUE)
  spread[!is.finite(spread) | spread <= 0] <- 1
  if (is_family_fit(fit)) {
    # every family says the working scale of each of its parameters
    G <- unname(fit$emission)
    cols <- colnames(fit$emission)
    working <- emission_working(fit)
    # a family's simplex (a state's level probabilities of one column) is a
    # group of log-ratios like a row of transitions
    for (k in seq_len(ncol(G))) for (j in seq_len(S))
      add(sprintf("%s[%s]", cols[k], labels[j]), "G", G[j, k], working$transform[k],
          group = if (is.na(working$simplex[k])) NA_character_
                  else sprintf("%s[%s]", working$simplex[k], labels[j]),
          scale = working$scale[k])
  } else {
    working <- thmm_family(fit$model)$working_G(ncol(G), spread)
    for (k in seq_len(ncol(G))) for (j in seq_len(S))
      add(sprintf("G[%s, %s]", labels[j], cols[k]), "G", G[j, k], working$transform[k],
          scale = working$scale[k], absolute = working$absolute[k])
  }
  if (!is.null(fit$variances)) {
    V <- unname(fit$variances)
    for (k in seq_len(ncol(V))) for (j in seq_len(S))
      add(sprintf("variance[%s, %s]", labels[j], cols[k]), "variance", V[j, k], "log")
  }
  if (kappa_estimated(fit)) add("kappa", "kappa", fit$kappa, "log")
  for (j in seq_len(S))
    add(sprintf("init[%s]", labels[j]), "init", fit$init[[j]], "simplex", group = "init")
  if (is.null(fit$transition)) {
    for (i in seq_len(S)) for (j in seq_len(S))
      add(sprintf("trans[%s -> %s]", labels[i], labels[j]), "trans", fit$trans[i, j],
          "simplex", group = sprintf("trans%d", i))
  } else {
    # covariates on the transitions: their logit coefficients, unconstrained
    coefs <- transition_coefficients(fit$transition)
    for (k in seq_along(coefs))
      add(names(coefs)[k], "transcoef", coefs[[k]], "identity")
  }
  layout <- do.call(rbind, rows)
  # (a family's parameter at +Inf, such as t's degrees of freedom in the
  # normal limit, is on its boundary too)
  layout$boundary <- with(layout, (transform == "simplex" & value < boundary_threshold) |
                                    (transform == "log" & block == "G" &
                                       (value < boundary_threshold | value == Inf)))
  layout$reference <- FALSE
  for (g in unique(stats::na.omit(layout$group))) {
    at <- which(layout$group == g)
    layout$reference[at[which.max(layout$value[at])]] <- TRUE
  }
  layout$free <- !layout$boundary & !layout$reference
  layout
}

# How the columns of G of a fit of one of the models of old alone enter the
# working vector (a family's `working_G`), given the spread of each column of
# the data: coordinates on the identity scale, a small change absolute and
# as large as the data's spread;
coordinate_working_G <- function(K, spread) {
  list(transform = rep("identity", K), scale = spread[pmin(seq_len(K), length(spread))],
       absolute = rep(TRUE, K))
}

# OU level terms on the identity scale and rates on the log scale, a small
# change relative to the value.
ou_working_G <- function(K, spread) {
  list(transform = ifelse(seq_len(K) == 2L, "log", "identity"), scale = rep(1, K),
       absolute = rep(FALSE, K))
}

# The working values of the free parameters.
working_values <- function(layout) {
  theta <- numeric(nrow(layout))
  for (i in which(layout$free)) {
    theta[i] <- switch(layout$transform[i],
      identity = layout$value[i],
      log = log(layout$value[i]),
      simplex = {
        ref <- which(layout$group == layout$group[i] & layout$reference)
        log(layout$value[i] / layout$value[ref])
      })
  }
  stats::setNames(theta[layout$free], layout$name[layout$free])
}

# Natural parameters from working ones. Within a simplex group the entries on
# the boundary keep their fitted values, and the free entries and the
# reference share the rest of the mass, so every row still sums to 1.
natural_values <- function(theta, layout) {
  value <- layout$value
  free <- which(layout$free)
  value[free] <- theta
  logs <- free[layout$transform[free] == "log"]
  value[logs] <- exp(theta[match(logs, free)])
  for (g in unique(stats::na.omit(layout$group))) {
    at <- which(layout$group == g)
    movable <- at[layout$free[at] | layout$reference[at]]
    if (!any(layout$free[at])) next
    eta <- ifelse(layout$reference[movable], 0, value[movable])
    w <- exp(eta - max(eta))
    value[movable] <- (1 - sum(layout$value[setdiff(at, movable)])) * w / sum(w)
  }
  stats::setNames(value, layout$name)
}

# Parameters in the shapes the engine takes.
natural_to_engine <- function(value, layout, fit) {
  S <- n_states(fit)
  G <- matrix(value[layout$block == "G"], S)
  if (any(layout$block == "variance"))
    G <- cbind(G, matrix(value[layout$block == "variance"], S))
  list(G = G, init = value[layout$block == "init"],
       trans = if (any(layout$block == "transcoef"))
         coefficient_engine_trans(fit, value[layout$block == "transcoef"])
       else matrix(value[layout$block == "trans"], S, S, byrow = TRUE),
       kappa = if (any(layout$block == "kappa")) value[layout$block == "kappa"] else fit$kappa)
}

# The control list of an evaluation at fixed parameters (maxit = 0: one
# forward-backward pass per sequence, no EM step). A likelihood in which
# kappa or the variances move needs its Gaussian constant.
evaluation_control <- function(fit, kappa, ...) {
  extra <- list(...)
  if (identical(fit$model, "sqdist")) extra$normalise <- 1L
  if (!is.null(fit$arithmetic)) extra$arithmetic <- arithmetic_code(fit$arithmetic)
  if (!is.null(fit$threads)) extra$threads <- as.integer(fit$threads)
  if (is_family_fit(fit)) {
    extra$variance_floor <- fit$variance_floor
  } else if (!is.null(fit$variances)) {
    floor <- fit$variance_floor
    if (is.null(floor)) floor <- rep(min(fit$variances) * 1e-6, ncol(fit$variances))
    extra$variance_floor <- as.double(pmin(floor, min(fit$variances) * 1e-6))
  }
  do.call(engine_control, c(list(engine_model(fit), kappa %or% engine_kappa(fit), maxit = 0L, minit = 0L, tol = 0,
                                 verbose = FALSE), extra))
}

evaluate_at <- function(fit, params, O = fit$O, lengths = unname(fit$lengths), ...) {
  control <- evaluation_control(fit, params$kappa, ...)
  if (inherits(fit, "thmm_chunked") && missing(O))
    return(evaluate_chunks(fit, params, control))
  run_native_fit(O, NULL, as.integer(lengths), params, control)
}

# Central differences, steps a fixed fraction of each working value's scale;
# 2 p^2 + 1 evaluations for p free parameters.
numerical_hessian <- function(f, theta, scale, step = 1e-4) {
  p <- length(theta)
  h <- step * pmax(abs(theta), scale)
  f0 <- f(theta)
  H <- matrix(0, p, p, dimnames = list(names(theta), names(theta)))
  shifted <- function(i, si, j = NULL, sj = 0) {
    x <- theta
    x[i] <- x[i] + si * h[i]
    if (!is.null(j)) x[j] <- x[j] + sj * h[j]
    f(x)
  }
  for (i in seq_len(p)) {
    H[i, i] <- (shifted(i, 1) - 2 * f0 + shifted(i, -1)) / h[i]^2
    if (i < p) for (j in (i + 1L):p) {
      H[i, j] <- H[j, i] <- (shifted(i, 1, j, 1) - shifted(i, 1, j, -1) -
                               shifted(i, -1, j, 1) + shifted(i, -1, j, -1)) /
        (4 * h[i] * h[j])
    }
  }
  H
}

# The same Hessian from a gradient: forward differences of the score, one
# column per free parameter, p + 1 gradients. A gradient is exact up to
# rounding, so a step far smaller than the likelihood's own differences
# need keeps the truncation error near 1e-7 of the result. Steps are a
# fraction of `scale`, and of the value itself where it is larger unless
# `absolute`: a centre far from 0 moves by a share of the data's spread,
# not of its own size.
score_hessian <- function(score, theta, scale, absolute, step = 1e-7,
                          tick = function() NULL) {
  p <- length(theta)
  h <- step * ifelse(absolute, scale, pmax(abs(theta), scale))
  H <- matrix(0, p, p, dimnames = list(names(theta), names(theta)))
  at_fit <- score(theta)
  tick()
  for (i in seq_len(p)) {
    up <- theta
    up[i] <- up[i] + h[i]
    # the step the rounded value really took, which for a value far from 0
    # differs from h[i] in its leading digits
    H[, i] <- (score(up) - at_fit) / (up[i] - theta[i])
    tick()
  }
  H
}

numerical_jacobian <- function(g, theta, step = 1e-6) {
  g0 <- g(theta)
  J <- matrix(0, length(g0), length(theta), dimnames = list(names(g0), names(theta)))
  for (i in seq_along(theta)) {
    h <- step * max(1, abs(theta[i]))
    up <- down <- theta
    up[i] <- up[i] + h
    down[i] <- down[i] - h
    J[, i] <- (g(up) - g(down)) / (2 * h)
  }
  J
}

# The Hessian of the log-likelihood in the working parameters: from the
# analytic score where the model has one ("score"), else, or when asked
# ("hessian", the slower reference), from the log-likelihood alone.
working_hessian <- function(fit, layout, theta, method = c("score", "hessian"),
                            scores = emission_scores) {
  method <- match.arg(method)
  natural <- function(theta) natural_values(theta, layout)
  scale <- layout$scale[layout$free]
  emission <- score_of(fit, scores)
  if (method == "score" && !is.null(emission)) {
    progress <- start_progress(length(theta) + 1L, "standard errors")
    on.exit(progress$done())
    score <- function(theta) working_score(fit, layout, natural(theta), emission)
    return(score_hessian(score, theta, scale, layout$absolute[layout$free],
                         tick = progress$tick))
  }
  loglik <- function(theta) {
    value <- evaluate_at(fit, natural_to_engine(natural(theta), layout, fit))$loglik
    value[length(value)]
  }
  numerical_hessian(loglik, theta, scale)
}

# Everything the uncertainty methods share: the layout, the working
# covariance and the delta-method covariance of the natural parameters and
# of the stationary distribution. Computed afresh on each call, since the fit
# itself is never changed.
fit_information <- function(fit, method = c("score", "hessian"), scores = emission_scores) {
  check_thmm(fit)
  layout <- parameter_layout(fit)
  theta <- working_values(layout)
  natural <- function(theta) natural_values(theta, layout)
  stationary <- function(theta) {
    p <- natural_to_engine(natural(theta), layout, fit)
    stats::setNames(stationary_distribution(engine_mean_trans(p$trans, fit)),
                    sprintf("stationary[%s]", state_labels(n_states(fit))))
  }
  p <- length(theta)
  cov_w <- matrix(NA_real_, p, p, dimnames = list(names(theta), names(theta)))
  if (p > 0L) {
    H <- working_hessian(fit, layout, theta, method, scores)
    info <- -(H + t(H)) / 2
    root <- tryCatch(chol(info), error = function(e) NULL)
    if (is.null(root) || any(!is.finite(H))) {
      warning("the observed information is not positive definite at the fitted parameters ",
              "(the fit may not be at a maximum); standard errors are NA", call. = FALSE)
    } else {
      cov_w <- chol2inv(root)
      dimnames(cov_w) <- list(names(theta), names(theta))
    }
  }
  J <- if (p > 0L) numerical_jacobian(natural, theta) else
    matrix(0, nrow(layout), 0, dimnames = list(layout$name, NULL))
  Js <- if (p > 0L) numerical_jacobian(stationary, theta) else
    matrix(0, n_states(fit), 0, dimnames = list(names(stationary(theta)), NULL))
  determined <- rowSums(abs(J)) == 0
  note <- ifelse(layout$boundary, "at boundary, fixed",
                 ifelse(determined, "fixed by boundary", ""))
  cov <- J %*% cov_w %*% t(J)
  fixed <- note != ""
  cov[fixed, ] <- NA
  cov[, fixed] <- NA
  cov_s <- Js %*% cov_w %*% t(Js)
  if (p > 0L) {
    still <- rowSums(abs(Js)) == 0
    cov_s[still, ] <- NA
    cov_s[, still] <- NA
  } else {
    cov_s[] <- NA
  }
  list(layout = layout, theta = theta, working = cov_w, vcov = cov,
       estimate = natural(theta), note = stats::setNames(note, layout$name),
       stationary = stationary(theta), vcov_stationary = cov_s)
}

#' Standard errors and confidence intervals of a fitted hidden Markov model
#'
#' Covariances and Wald confidence intervals from the observed information:
#' the Hessian of the log-likelihood at the fitted parameters, in a working
#' parameterisation without constraints, then carried to the natural
#' parameters by the delta method. The Hessian is the forward-difference
#' Jacobian of the analytic score: by Fisher's identity the gradient of the
#' log-likelihood is that of the expected complete-data log-likelihood at
#' the same parameters, which one E-step (a forward-backward pass, no EM
#' step) gives in closed form, so the Hessian costs p + 1 E-steps for p free
#' parameters, run on the fit's threads. A progress bar shows when this
#' takes more than 2 seconds in an interactive session (option
#' `Velmora.progress`: `TRUE` to show it always, `FALSE` never).
#'
#' @section Working parameterisation:
#' The initial distribution and each row of the transition matrix enter as
#' log-ratios against their largest entry; the state centres (and the OU
#' level terms) as they are; variances, an estimated `kappa` and the OU rates
#' on the log scale. A `kappa` that was given, not estimated, is not a
#' parameter; neither are the covariate means `H`, which do not enter the
#' likelihood.
#'
#' @section Boundary:
#' A probability below 1e-6 (an init entry or transition the EM drove to 0)
#' or an OU rate below 1e-6 (a rate held at 0) is on the boundary of the
#' parameter space, where the usual asymptotics do not hold. Such a parameter
#' is held at its fitted value and left out of the Hessian, and so is an
#' entry whose value the boundary determines (the last free entry of a row,
#' for instance). These parameters have `NA` variances, standard errors and
#' intervals, with a note saying why, rather than `NaN`. A single sequence
#' carries one observation of its initial state, so the fitted `init` of a
#' one-sequence fit typically lies on the boundary.
#'
#' @section Intervals:
#' `confint()` forms each interval on the scale where the estimate is
#' unconstrained and maps it back, so that intervals stay in range: the logit
#' scale for probabilities (including the stationary distribution), the log
#' scale for variances, `kappa` and OU rates, and the natural scale for
#' centres and level terms. The stationary distribution's covariance comes by
#' the delta method through the transition matrix.
#'
#' Steps are a fraction of the data's spread for state centres and means,
#' and of the value itself for the other working parameters, so that the
#' errors do not depend on where the data lie.
#'
#' @param object a `"thmm"` object.
#' @param parm parameters to give intervals for: names or positions among
#'   the rows of the result; by default all of them.
#' @param level the confidence level.
#' @param ... ignored.
#' @return `vcov()`: the covariance matrix of the natural parameters, named
#'   like `"G[state1, waiting]"`, `"variance[state1, waiting]"`, `"kappa"`,
#'   `"init[state1]"` and `"trans[state1 -> state2]"`; `NA` for parameters
#'   held fixed. Probabilities of a row are constrained to sum to 1, so the
#'   matrix is singular. `confint()`: a matrix with one row per parameter,
#'   those of `vcov()` followed by the stationary probabilities
#'   (`"stationary[state1]"`, ...), and columns for the lower and upper
#'   limits (`NA` for fixed parameters; the `note` column of
#'   `summary(object)$coefficients` says why).
#' @seealso [summary.thmm()], whose `coefficients` element is this table
#'   with estimates and standard errors.
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
#' sqrt(diag(vcov(fit)))
#' confint(fit)
#' @md
#' @importFrom stats vcov
#' @export
vcov.thmm <- function(object, ...) fit_information(object)$vcov

#' @rdname vcov.thmm
#' @importFrom stats confint
#' @md
#' @export
confint.thmm <- function(object, parm, level = 0.95, ...) {
  if (!is_single_number(level) || level <= 0 || level >= 1)
    stop("'level' must be a single number between 0 and 1", call. = FALSE)
  tab <- coefficient_table(object, level = level)
  rownames(tab) <- tab$parameter
  if (!missing(parm)) {
    if (is.character(parm)) {
      unknown <- setdiff(parm, rownames(tab))
      if (length(unknown))
        stop(sprintf("'parm' names no parameter of the fit: %s",
                     paste(unknown, collapse = ", ")), call. = FALSE)
    } else if (!is.numeric(parm) || anyNA(parm) || any(parm < 1 | parm > nrow(tab))) {
      stop(sprintf("'parm' must be parameter names or positions from 1 to %d", nrow(tab)),
           call. = FALSE)
    }
    tab <- tab[parm, , drop = FALSE]
  }
  alpha <- (1 - level) / 2
  ci <- cbind(tab$conf.low, tab$conf.high)
  dimnames(ci) <- list(tab$parameter, sprintf("%s %%", format(100 * c(alpha, 1 - alpha),
                                                               trim = TRUE, digits = 3)))
  ci
}

# The parameter table of summary(): one row per natural parameter and per
# stationary probability, with the interval formed on the scale where the
# parameter is free.
coefficient_table <- function(object, level = 0.95, info = fit_information(object)) {
  layout <- info$layout
  se <- sqrt(pmax(diag(info$vcov), 0))
  se_s <- sqrt(pmax(diag(info$vcov_stationary), 0))
  estimate <- c(info$estimate, info$stationary)
  scale <- c(ifelse(layout$transform == "simplex", "logit",
                    ifelse(layout$transform == "log", "log", "identity")),
             rep("logit", length(info$stationary)))
  std <- c(se, se_s)
  note <- c(unname(info$note), ifelse(is.na(se_s), "fixed by boundary", ""))
  z <- stats::qnorm(1 - (1 - level) / 2)
  low <- high <- rep(NA_real_, length(estimate))
  for (i in seq_along(estimate)) {
    e <- estimate[[i]]
    s <- std[i]
    if (is.na(s)) next
    switch(scale[i],
      identity = {
        low[i] <- e - z * s
        high[i] <- e + z * s
      },
      log = {
        w <- s / e
        low[i] <- e * exp(-z * w)
        high[i] <- e * exp(z * w)
      },
      logit = {
        w <- s / (e * (1 - e))
        low[i] <- stats::plogis(stats::qlogis(e) - z * w)
        high[i] <- stats::plogis(stats::qlogis(e) + z * w)
      })
  }
  data.frame(parameter = names(estimate), estimate = unname(estimate),
             std.error = unname(std), conf.low = low, conf.high = high,
             note = note, stringsAsFactors = FALSE)
}

# For summary(): the table, or a table of NA errors with a warning when the
# likelihood cannot be evaluated around the fit.
summary_coefficients <- function(object, se) {
  if (!se) return(NULL)
  tryCatch(coefficient_table(object), error = function(e) {
    warning("standard errors could not be computed: ", conditionMessage(e), call. = FALSE)
    NULL
  })
}

# The summary's lines on restarts: the optima that the starts run to the
# end reached, and the starts passed over for a state at its variance floor
# or vanished.
print_starts <- function(starts) {
  if (is.null(starts) || nrow(starts) <= 1L) return(invisible())
  done <- starts$completed %or% rep(TRUE, nrow(starts))
  ends <- starts$loglik[done]
  optima <- count_optima(ends)
  kept <- starts$loglik[starts$best]
  reached <- sum(abs(ends - kept) <= 1e-6 * max(1, abs(kept)), na.rm = TRUE)
  cat(sprintf("\n%d starts %sreached %d distinct optim%s; the kept one was reached by %d of them\n",
              nrow(starts),
              if (all(done)) "" else sprintf("(each %d iterations, the best %d run on to the end) ",
                                             max(starts$iter[!done]), sum(done)),
              optima, if (optima == 1L) "um" else "a", reached))
  note <- starts$note %or% rep("", nrow(starts))
  unsound <- note != "" & !starts$best
  if (any(unsound) && note[starts$best] == "") {
    above <- sum(unsound & starts$loglik > kept, na.rm = TRUE)
    cat(sprintf("%d start%s ended with a state at its variance floor or vanished and rank%s after the sound ones, %d of them above the kept log-likelihood (see '$starts')\n",
                sum(unsound), if (sum(unsound) == 1L) "" else "s",
                if (sum(unsound) == 1L) "s" else "", above))
  }
  invisible()
}

# The summary's lines on restarts and its table of standard errors.
print_uncertainty <- function(x, digits) {
  print_starts(x$starts)
  tab <- x$coefficients
  if (is.null(tab)) return(invisible())
  cat("\nEstimates with standard errors and 95% confidence intervals:\n")
  shown <- tab[, c("estimate", "std.error", "conf.low", "conf.high")]
  rownames(shown) <- tab$parameter
  # each number on its own, so that a probability of 1e-40 does not put the
  # whole column in scientific notation
  shown[] <- lapply(shown, function(v)
    ifelse(is.na(v), "", vapply(v, format, "", digits = digits)))
  shown$note <- tab$note
  if (all(shown$note == "")) shown$note <- NULL
  print(shown, quote = FALSE)
  invisible()
}
