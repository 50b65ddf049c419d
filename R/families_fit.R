# A fit of the emission families of `model`, each over its own columns:
# thmm_fit() comes here for any model that is not one of the models of old
# over every column. Nothing below asks which family a group is; every
# difference between families lives in their descriptions (families.R).
fit_families <- function(call, model, O, nstates, kappa, X, G, H, init, trans, maxit, minit,
                         tol, verbose, lengths, nstart, threads, arithmetic, variance_floor,
                         data, response, id, time, transition = NULL, covariates = NULL) {
  coded <- encode_levels(O, data, model, c(id, time, if (is.character(X)) X))
  O <- coded$O
  data <- coded$data
  frame <- frame_input(O, data, response, id, time, X, lengths,
                       if (identical(model, "ou_exact")) "ou_exact" else "families")
  covariates <- frame_covariates(covariates, transition, data, frame$info)
  data <- as_sequence_data(frame$O, "O", frame$lengths)
  X <- if (is.null(frame$X)) NULL else covariate_data(frame$X, data)
  if (!is.null(coded$levels) && is.null(names(coded$levels)))
    names(coded$levels) <- colnames(data$O)
  groups <- configure_groups(resolve_families(model, colnames(data$O)), coded$levels)
  check_observations(data, X, "families")
  for (g in groups) g$family$check(group_values(data$O, g))
  observed <- family_observed_rows(data$O, groups)
  empty <- which(rowsum(as.integer(observed), rep.int(seq_along(data$lengths), data$lengths),
                        reorder = TRUE)[, 1] == 0L)
  if (length(empty))
    stop(sprintf("'O' has no observed row in sequence '%s'", data$names[empty[1]]),
         call. = FALSE)
  if (!is.null(G))
    stop("'G' is not taken by a fit of several families or of the newer families; give 'nstates'",
         call. = FALSE)
  needs_kappa <- any(vapply(groups, function(g) g$family$needs_kappa, NA))
  if (needs_kappa && is.null(kappa))
    stop("'kappa' must be given (a fixed number) when the squared-distance or OU family is one of several",
         call. = FALSE)
  kappa <- if (is.null(kappa)) 1 else check_kappa(kappa)
  floor <- check_variance_floor(variance_floor, variance_scale_values(data$O, groups),
                                "gaussian")
  threads <- resolve_threads(threads)
  arithmetic <- match_arithmetic(arithmetic)
  maxit <- check_count(maxit, "maxit")
  minit <- check_count(minit, "minit")
  tol <- check_tol(tol)
  verbose <- check_flag(verbose, "verbose")
  S <- resolve_nstates(nstates, NULL, sum(observed), "families")

  setup <- engine_groups(groups)
  clusters <- cluster_matrix(data$O, groups, observed)
  start <- family_start(data$O, X, groups, S, observed, clusters,
                        kmeans_start(clusters, S)$groups, H)
  start$init <- check_init(if (is.null(init)) rep(1 / S, S) else init, S)
  start$trans <- check_trans(if (is.null(trans)) heavy_diagonal(S) else trans, S)
  data$transition <- transition_spec(transition, covariates, data, start$trans)
  control <- c(engine_control(setup, kappa, maxit, minit, tol, verbose),
               list(threads = threads, arithmetic = arithmetic_code(arithmetic),
                    variance_floor = floor))
  native <- families_from_starts(data, X, start, control, nstart, groups, observed, clusters)

  labels <- state_labels(S)
  fit <- native
  emission <- native$G
  dimnames(emission) <- list(labels, emission_labels(groups))
  fit$G <- family_state_means(native$G, groups, colnames(data$O))
  rownames(fit$G) <- labels
  fit$emission <- emission
  fit$params <- named_parameters(native$G, groups, labels)
  fit <- label_fit(fit, data, X, "families")
  fit$transition <- transition_object(native$transition, data$transition)
  fit$call <- call
  fit$model <- if (length(groups) == 1L) groups[[1L]]$family$name else "mixed"
  fit$families <- setup
  fit["levels"] <- list(coded$levels)
  names(fit$families) <- vapply(groups, `[[`, "", "label")
  fit["kappa"] <- list(if (needs_kappa) kappa else NULL)
  fit$kappa.estimated <- FALSE
  fit$arithmetic <- arithmetic
  fit$threads <- threads
  fit$variance_floor <- floor
  fit$n <- nrow(data$O)
  fit$lengths <- stats::setNames(data$lengths, data$names)
  fit$sequence <- row_sequence(data$lengths, data$names)
  fit$observed <- observed
  fit$O <- data$O
  fit$X <- X
  fit$frame <- frame$info
  fit$start <- start[c("G", "H", "init", "trans")]
  fit$control <- list(maxit = maxit, minit = minit, tol = tol)
  for (note in fit$notes)
    warning(note, call. = FALSE)
  class(fit) <- "thmm"
  fit
}

# A row carries evidence when any group's family says it does.
family_observed_rows <- function(O, groups) {
  Reduce(`|`, lapply(groups, function(g) g$family$observed(group_values(O, g))))
}

# The numbers the starting clusters are formed from: each family's own
# (counts on a log scale, the mean level of an OU stretch), every column
# scaled to unit spread, gaps filled with column means, observed rows only.
cluster_matrix <- function(O, groups, observed) {
  parts <- lapply(groups, function(g) {
    values <- g$family$cluster(group_values(O, g)[observed, , drop = FALSE])
    matrix(values, sum(observed))
  })
  C <- do.call(cbind, parts)
  spread <- apply(C, 2, stats::sd, na.rm = TRUE)
  spread[!is.finite(spread) | spread <= 0] <- 1
  fill_column_means(sweep(C, 2, spread, "/"))
}

# Every group's block of starting parameters from one state per observed
# row, side by side in group order as the engine holds them.
family_start <- function(O, X, groups, S, observed, clusters, states, H) {
  rows <- which(observed)
  G <- do.call(cbind, lapply(groups, function(g)
    g$family$start(group_values(O, g)[rows, , drop = FALSE], states, S)))
  H <- if (is.null(X)) NULL
       else if (is.null(H)) group_means(X[rows, , drop = FALSE], states, S,
                                        colMeans(X, na.rm = TRUE))
       else check_H(H, S, ncol(X))
  list(G = unname(G), H = H)
}

emission_labels <- function(groups) {
  unlist(lapply(groups, function(g) {
    kinds <- g$family$blocks(g$columns)
    unlist(lapply(names(kinds), function(k) paste0(k, ".", kinds[[k]])))
  }), use.names = FALSE)
}

# The runs of the EM: the data-driven start, then random ones (states drawn
# around k-means++ centres of the cluster matrix), chosen among as
# best_of_starts() does, its states in the canonical order of the first
# group's order key.
families_from_starts <- function(data, X, start, control, nstart, groups, observed,
                                 clusters) {
  run <- function(s, control) {
    s$trans <- start_transitions(s, data$transition)
    transition_result(run_native_fit(data$O, X, data$lengths, s, control), data$transition,
                      data$lengths)
  }
  S <- length(start$init)
  draw <- function() {
    centres <- kmeanspp_centres(clusters, S)
    states <- max.col(-vapply(seq_len(S), function(j)
      rowSums(sweep(clusters, 2, centres[j, ])^2), numeric(nrow(clusters))),
      ties.method = "first")
    other <- family_start(data$O, X, groups, S, observed, clusters, states, start$H)
    other$init <- rep(1 / S, S)
    other$trans <- random_sticky(S)
    other
  }
  native <- best_of_starts(start, draw, run, control, nstart, data$O, function(native)
    permute_states(native, family_state_order(native$G, groups)))
  native$notes <- ending_notes(native, data$O, control, "families")
  native
}

# The first group's order key, ties broken by the parameters in order.
family_state_order <- function(G, groups) {
  if (nrow(G) <= 1L) return(seq_len(nrow(G)))
  first <- group_blocks(groups)[[1L]]$at
  key <- groups[[1L]]$family$order_key(G[, first, drop = FALSE])
  do.call(order, c(list(key), unname(as.data.frame(G))))
}

# ---- the methods' view of a fit of families -------------------------------------

is_family_fit <- function(object) !is.null(object$families)

# The groups of a fit with their family descriptions, as resolve_families()
# gives them.
fit_groups <- function(object) {
  lapply(names(object$families), function(label) {
    g <- object$families[[label]]
    family <- do.call(thmm_family, c(list(g$name %or% g$family), g$options))
    columns <- colnames(object$O)[g$columns]
    if (!is.null(family$configure))
      family <- family$configure(object[["levels"]][columns], length(object[["levels"]]) > 1L)
    list(family = family, label = label, columns = columns, index = g$columns)
  })
}

# State parameters for print and summary: each kind's matrix, its columns
# named kind.column.
family_state_table <- function(object) {
  tab <- do.call(cbind, lapply(names(object$params), function(kind) {
    p <- object$params[[kind]]
    colnames(p) <- paste0(kind, ".", colnames(p))
    p
  }))
  if (!is.null(object$H)) tab <- cbind(tab, object$H)
  tab
}

family_df <- function(object) {
  S <- n_states(object)
  free <- sum(vapply(fit_groups(object), function(g) g$family$free(length(g$index)), 1))
  as.integer((S - 1L) + S * (S - 1L) + S * free)
}

family_title <- function(object) {
  groups <- fit_groups(object)
  if (length(groups) == 1L) return(groups[[1L]]$family$title)
  paste(vapply(groups, function(g) sprintf("%s (%s)", g$family$title,
                                           paste(g$columns, collapse = ", ")), ""),
        collapse = " + ")
}

# Pseudo-residuals per column from each family's distribution function, the
# predictive state probabilities mixing the states; a discrete family gives
# the mid-point of its jump.
family_residuals <- function(object, pred) {
  O <- object$O
  r <- matrix(NA_real_, nrow(O), ncol(O), dimnames = list(rownames(O), colnames(O)))
  blocks <- group_blocks(fit_groups(object))
  for (i in seq_along(blocks)) {
    g <- fit_groups(object)[[i]]
    if (is.null(g$family$cdf))
      stop(sprintf("the %s family in a fit of several families has no pseudo-residuals",
                   g$family$name), call. = FALSE)
    values <- group_values(O, g)
    parts <- g$family$cdf(values, unname(object$emission[, blocks[[i]]$at, drop = FALSE]))
    for (k in seq_along(parts)) {
      p <- (rowSums(pred * parts[[k]]$lower) + rowSums(pred * parts[[k]]$upper)) / 2
      value <- stats::qnorm(pmin(pmax(p, 0), 1))
      value[is.na(values[, k])] <- NA
      r[, g$index[k]] <- value
    }
  }
  r
}

# One simulated data set: the chain of each sequence, then each group's
# values in its states.
simulate_families <- function(object, lengths, init, trans) {
  states <- unlist(lapply(lengths, function(len) simulate_chain(len, init, trans)))
  simulate_family_values(object, states, lengths)
}

# Each group's values in the given states of sequences of the given lengths.
simulate_family_values <- function(object, states, lengths) {
  groups <- fit_groups(object)
  blocks <- group_blocks(groups)
  O <- matrix(NA_real_, length(states), ncol(object$O))
  for (i in seq_along(groups)) {
    g <- groups[[i]]
    block <- unname(object$emission[, blocks[[i]]$at, drop = FALSE])
    if (!is.null(g$family$simulate_sequences)) {
      O[, g$index] <- g$family$simulate_sequences(block, states, group_values(object$O, g),
                                                  lengths, unname(object$lengths))
      next
    }
    if (is.null(g$family$simulate))
      stop(sprintf("the %s family in a fit of several families cannot be simulated",
                   g$family$name), call. = FALSE)
    O[, g$index] <- g$family$simulate(block, states)
  }
  list(states = states, O = O, lengths = lengths)
}

# Per column of the engine's parameters, its working scale for the
# uncertainty code ("identity" or "log") and the size of a step in it: the
# data's spread for a parameter on the data's scale, 1 on the log scale.
emission_working <- function(object) {
  groups <- fit_groups(object)
  spread <- apply(object$O, 2, stats::sd, na.rm = TRUE)
  spread[!is.finite(spread) | spread <= 0] <- 1
  parts <- lapply(groups, function(g) {
    kinds <- g$family$blocks(g$columns)
    transform <- rep(unname(g$family$working[names(kinds)]), lengths(kinds))
    column <- unlist(lapply(kinds, function(k) match(k, colnames(object$O))), use.names = FALSE)
    scale <- ifelse(transform == "identity" & !is.na(column), spread[column], 1)
    simplex <- if (is.null(g$family$working_group)) rep(NA_character_, length(transform))
               else g$family$working_group(g$columns)
    data.frame(transform = transform, scale = scale, simplex = simplex,
               stringsAsFactors = FALSE)
  })
  do.call(rbind, parts)
}

# O with each group's columns on the scale of its family's variances.
variance_scale_values <- function(O, groups) {
  for (g in groups) O[, g$index] <- g$family$variance_scale(group_values(O, g))
  O
}
