# Variances from the data: the common kappa of the squared-distance model,
# the per-state variances of the gaussian model and their floor; the
# arithmetic of the E-step; and what a finished fit has to warn about.

# A given kappa stays fixed; without one the squared-distance model estimates
# it. The gaussian model has its own variances and no kappa.
resolve_kappa <- function(kappa, model) {
  if (model == "gaussian") {
    if (!is.null(kappa))
      stop("'kappa' is not used by the gaussian model, whose variances are estimated per state",
           call. = FALSE)
    return(NULL)
  }
  if (is.null(kappa)) {
    if (model == "ou")
      stop("'kappa' must be given for the OU model: a single finite positive number, 1 / (2 * sigma^2) for the diffusion variance sigma^2",
           call. = FALSE)
    return(NULL)
  }
  check_kappa(kappa)
}

match_arithmetic <- function(arithmetic) {
  choices <- c("scaled", "log")
  if (identical(arithmetic, choices))
    return(choices[1])
  hit <- if (is.character(arithmetic) && length(arithmetic) == 1L)
    pmatch(arithmetic, choices) else NA
  if (is.na(hit))
    stop("'arithmetic' must be \"scaled\" or \"log\"", call. = FALSE)
  choices[hit]
}

arithmetic_code <- function(arithmetic) if (identical(arithmetic, "log")) 0L else 1L

# The default floor is a ten-thousandth of each column's own variance over
# its observed values, a standard deviation of 1% of the data's spread: far
# narrower than any regime worth reporting, yet wide enough that a state
# which has locked onto a few tied values cannot send the likelihood to
# infinity. A column without spread (one value, or all alike) falls back to
# unit scale.
default_variance_floor <- function(O) {
  spread <- apply(O, 2, stats::var, na.rm = TRUE)
  spread[!is.finite(spread) | spread <= 0] <- 1
  1e-4 * unname(spread)
}

check_variance_floor <- function(variance_floor, O, model) {
  if (model != "gaussian") {
    if (!is.null(variance_floor))
      stop("'variance_floor' is used only by the gaussian model", call. = FALSE)
    return(NULL)
  }
  K <- ncol(O)
  if (is.null(variance_floor))
    return(default_variance_floor(O))
  if (!is.numeric(variance_floor) || !length(variance_floor) %in% c(1L, K) ||
      anyNA(variance_floor) || any(!is.finite(variance_floor)) || any(variance_floor <= 0))
    stop(sprintf("'variance_floor' must be a positive number or %d positive numbers (one per column of 'O')",
                 K), call. = FALSE)
  rep_len(as.double(variance_floor), K)
}

check_variances <- function(variances, S, K, model) {
  if (is.null(variances))
    return(NULL)
  if (model != "gaussian")
    stop("'variances' is used only by the gaussian model", call. = FALSE)
  if (is.data.frame(variances)) variances <- as.matrix(variances)
  if (is.null(dim(variances)) && is.numeric(variances) && K == 1L)
    variances <- matrix(variances, ncol = 1L)
  if (!is.numeric(variances) || !is.matrix(variances) || nrow(variances) != S ||
      ncol(variances) != K)
    stop(sprintf("'variances' must be a numeric matrix with %d row%s and %d column%s (one per column of 'O')",
                 S, if (S == 1L) "" else "s", K, if (K == 1L) "" else "s"), call. = FALSE)
  variances <- matrix(as.double(variances), S, K)
  if (anyNA(variances) || any(!is.finite(variances)) || any(variances <= 0))
    stop("'variances' must contain only finite positive values", call. = FALSE)
  variances
}

# Squared deviations of the rows about the centres of their groups; a
# coordinate that was not observed adds nothing, as in the emission score.
group_deviations <- function(O, G, groups) {
  d2 <- (O - G[groups, , drop = FALSE])^2
  list(sum = rowsum(d2, groups, reorder = TRUE, na.rm = TRUE),
       count = rowsum((!is.na(d2)) * 1, groups, reorder = TRUE))
}

start_groups <- function(O, start, model) {
  rows <- start$rows
  seen <- O[rows, , drop = FALSE]
  groups <- if (is.null(start$groups)) nearest_centre(seen, start$G, model) else start$groups
  list(seen = seen, groups = groups)
}

# The starting kappa is that of the starting clustering, m over twice its
# within-cluster sum of squares, so that the first E-step weighs distances as
# the clusters' own spread does. Clusters without spread (every one a single
# repeated value) leave only the overall spread to go by.
starting_kappa <- function(O, start, model) {
  part <- start_groups(O, start, model)
  dev <- group_deviations(part$seen, start$G, part$groups)
  m <- sum(dev$count)
  wss <- sum(dev$sum)
  if (!(wss > 0)) {
    centred <- sweep(part$seen, 2, colMeans(part$seen, na.rm = TRUE))
    wss <- sum(centred^2, na.rm = TRUE)
  }
  if (!(wss > 0) || !is.finite(wss)) 1 else m / (2 * wss)
}

# Each state starts from the spread of its cluster about its centre; a
# cluster with fewer than two observed values of a column has no spread of
# its own and takes the clusters' pooled one.
starting_variances <- function(O, start, model, floor) {
  part <- start_groups(O, start, model)
  S <- nrow(start$G)
  K <- ncol(start$G)
  dev <- group_deviations(part$seen, start$G, part$groups)
  sums <- counts <- matrix(0, S, K)
  present <- as.integer(rownames(dev$sum))
  sums[present, ] <- dev$sum
  counts[present, ] <- dev$count
  pooled <- colSums(sums) / pmax(colSums(counts), 1)
  own <- sums / pmax(counts, 1)
  variances <- ifelse(counts >= 2, own, rep(pooled, each = S))
  variances <- pmax(variances, rep(floor, each = S))
  matrix(variances, S, K)
}

# Degrees of freedom of the emission variances: one common kappa when it was
# estimated, every state's own variances under the gaussian model.
variance_df <- function(object) {
  if (is_family_fit(object)) return(0L)
  thmm_family(object$model)$variance_df(object)
}

kappa_df <- function(object) if (isTRUE(object$kappa.estimated)) 1L else 0L

# The standard deviation within a state, as the model's family gives it:
# per state and coordinate under the gaussian model, one common value
# sqrt(1 / (2 kappa)) under the squared-distance model, none under the OU
# model.
state_sd <- function(object) {
  if (is_family_fit(object)) return(NULL)
  thmm_family(object$model)$state_sd(object)
}

common_state_sd <- function(object) sqrt(1 / (2 * object$kappa))

# What the engine needs, beyond the means, to evaluate a fit on new data.
engine_parameters <- function(object) {
  if (is_family_fit(object)) return(unname(object$emission))
  if (identical(object$model, "gaussian"))
    return(unname(cbind(object$G, object$variances)))
  unname(object$G)
}

engine_extras <- function(object, threads) {
  extras <- list(threads = resolve_threads(threads),
                 arithmetic = arithmetic_code(if (is.null(object$arithmetic)) "log"
                                              else object$arithmetic))
  if (identical(object$model, "gaussian") || is_family_fit(object))
    extras$variance_floor <- object$variance_floor
  extras
}

engine_kappa <- function(object) if (is.null(object$kappa)) 1 else object$kappa

# Posterior weight below this (in observations) is a state the data no longer
# visit: its parameters are stale copies of an earlier iteration.
empty_weight <- 1e-6

# Warnings about a finished fit, also kept in it (`notes`) for print();
# `weight` is each state's posterior weight over the observed rows.
fit_notes <- function(fit, weight) {
  notes <- fit$notes
  if (identical(fit$model, "gaussian")) {
    S <- nrow(fit$G)
    empty <- which(weight < empty_weight)
    at_floor <- which(fit$variances <= rep(fit$variance_floor, each = S) * (1 + 1e-12),
                      arr.ind = TRUE)
    at_floor <- at_floor[!at_floor[, 1] %in% empty, , drop = FALSE]
    if (nrow(at_floor))
      notes <- c(notes, sprintf(
        "the variance of %s ended at its floor ('variance_floor'): the state has collapsed onto a few nearly equal values; try other starting values, nstart > 1, fewer states or another 'variance_floor'",
        paste(sprintf("'%s' in %s", colnames(fit$variances)[at_floor[, 2]],
                      rownames(fit$variances)[at_floor[, 1]]), collapse = ", ")))
  }
  notes
}

`%or%` <- function(a, b) if (is.null(a)) b else a

# The starting kappa or variances, from the starting clusters, which are then
# no longer needed.
starting_spread <- function(start, O, model, kappa_estimated, variances, floor) {
  S <- nrow(start$G)
  given <- check_variances(variances, S, ncol(O), model)
  if (kappa_estimated)
    start$kappa <- starting_kappa(O, start, model)
  if (model == "gaussian")
    start$variances <- given %or% starting_variances(O, start, model, floor)
  start$rows <- start$groups <- NULL
  start
}

spread_control <- function(model, kappa_estimated, floor) {
  switch(model,
         sqdist = list(estimate_kappa = as.integer(kappa_estimated), normalise = 1L),
         gaussian = list(variance_floor = floor),
         list())
}

# The engine holds the gaussian means and variances side by side in G.
engine_start <- function(start, model) {
  if (model == "gaussian")
    start$G <- cbind(start$G, start$variances)
  start
}

split_gaussian <- function(native, model, K) {
  if (model == "gaussian") {
    native$variances <- native$G[, K + seq_len(K), drop = FALSE]
    native$G <- native$G[, seq_len(K), drop = FALSE]
  }
  native
}
