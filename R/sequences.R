# Sequences and missing values: the forms O, X and newdata may take, and the
# one place that calls the native fit.

# The options the native routine reads, by name. The routine refuses unknown
# names, so every option it learns is added here and nowhere else; `...` lets
# a caller pass one the routine knows before this function names it. Every
# fit renormalises the log-space posterior rows that rounding moved off 1.
# `model` is a model name of old, or the groups of a fit of families
# (engine_groups()), which go to the routine as they are; the squared
# distance among them reports its Gaussian constant.
engine_control <- function(model, kappa, maxit, minit, tol, verbose, ...) {
  which <- if (is.list(model)) {
    normalise <- any(vapply(model, function(g) identical(g$family, "sqdist"), NA))
    c(list(groups = unname(model)), if (normalise) list(normalise = 1L))
  } else {
    list(model = model_code(model))
  }
  extra <- list(...)
  fixed <- list(kappa = as.double(kappa), maxit = as.integer(maxit), minit = as.integer(minit),
                tol = as.double(tol), verbose = as.integer(verbose), renormalise = 1L)
  c(which[setdiff(names(which), names(extra))], fixed[setdiff(names(fixed), names(extra))],
    extra)
}

# What engine_control() takes as the model of a fitted object.
engine_model <- function(object) object$families %or% object$model

# The control list with its one family named over all K columns of O, for
# the routine that sees statistics but no data (timed OU stretches have five).
with_one_group <- function(control, K) {
  if (!is.null(control$groups)) return(control)
  family <- c("sqdist", "ou", "gaussian")[control$model + 1L]
  control$groups <- list(list(family = family, columns = seq_len(K)))
  control
}

run_native_fit <- function(O, X, lengths, start, control) {
  H <- if (is.null(X)) NULL else start$H
  big <- large_fit(O, start$G)
  # the checks' temporaries before the core's tables, and the core's tables
  # (R's transient storage, garbage once it returns) before the result is
  # labelled: either left to the next collection would add to the peak
  if (big) collect_garbage()
  native <- .Call(C_thmm_fit_sequences, O, X, lengths, start$G, H, start$init, start$trans,
                  control)
  if (big) collect_garbage()
  native
}

# A fit whose tables reach hundreds of megabytes; below that a collection
# costs more than the memory it saves.
large_fit <- function(O, G, cells = 2^24)
  as.numeric(nrow(O)) * max(1L, NROW(G)) >= cells

collect_garbage <- function() invisible(gc(verbose = FALSE))

# Column names the caller wrote, as opposed to the ones made up for a bare
# vector or matrix; only written names may reorder columns.
given_colnames <- function(value) {
  if (is.data.frame(value)) return(names(value))
  if (!is.null(dim(value))) return(colnames(value))
  NULL
}

# One double matrix of all rows, sequence after sequence, with the row count
# and name of each sequence. `value` is a list of sequences, or one matrix,
# data frame or vector cut by `lengths` (default: a single sequence).
as_sequence_data <- function(value, arg, lengths = NULL) {
  if (is.list(value) && !is.data.frame(value)) {
    if (!is.null(lengths))
      stop(sprintf("'lengths' must not be given when '%s' is a list of sequences", arg),
           call. = FALSE)
    return(bind_sequences(value, arg))
  }
  data <- as_double_matrix(value, arg)
  lengths <- check_lengths(lengths, nrow(data), arg)
  list(O = data, lengths = lengths, names = sequence_names(names(lengths), length(lengths), arg),
       given = given_colnames(value))
}

bind_sequences <- function(parts, arg) {
  m <- length(parts)
  if (m == 0L)
    stop(sprintf("'%s' must hold at least one sequence", arg), call. = FALSE)
  labels <- sequence_names(names(parts), m, arg)
  if (all(vapply(parts, is_plain_vector, NA)))
    return(bind_vectors(parts, arg, labels))
  mats <- lapply(seq_len(m), function(i)
    as_double_matrix(parts[[i]], arg, label = sprintf("%s[[%d]]", arg, i)))
  empty <- which(vapply(mats, nrow, 1L) == 0L)
  if (length(empty))
    stop(sprintf("'%s' sequence '%s' has no rows; every sequence needs at least one",
                 arg, labels[empty[1]]), call. = FALSE)
  widths <- vapply(mats, ncol, 1L)
  if (any(widths != widths[1]))
    stop(sprintf("'%s' sequences must all have the same columns: sequence '%s' has %d, sequence '%s' has %d",
                 arg, labels[1], widths[1], labels[which(widths != widths[1])[1]],
                 widths[which(widths != widths[1])[1]]), call. = FALSE)
  given <- lapply(parts, given_colnames)
  named <- which(!vapply(given, is.null, NA))
  columns <- NULL
  if (length(named)) {
    columns <- given[[named[1]]]
    for (i in named[-1]) {
      if (identical(given[[i]], columns)) next
      if (!anyDuplicated(columns) && setequal(given[[i]], columns) &&
          length(given[[i]]) == length(columns)) {
        # the same columns in another order, as data frames often come
        mats[[i]] <- mats[[i]][, match(columns, given[[i]]), drop = FALSE]
        next
      }
      stop(sprintf("'%s' sequences must have the same column names: sequence '%s' has %s, sequence '%s' has %s",
                   arg, labels[named[1]], paste(columns, collapse = ", "), labels[i],
                   paste(given[[i]], collapse = ", ")), call. = FALSE)
    }
  }
  rows <- lapply(mats, rownames)
  keep_rows <- all(!vapply(rows, is.null, NA))
  data <- do.call(rbind, lapply(mats, unname))
  colnames(data) <- if (is.null(columns)) colnames(mats[[1]]) else columns
  if (keep_rows) rownames(data) <- unlist(rows, use.names = FALSE)
  lengths <- stats::setNames(vapply(mats, nrow, 1L), labels)
  list(O = data, lengths = lengths, names = labels, given = columns)
}

# A list of bare numeric vectors, the common form of many short sequences,
# binds in one unlist(): the same matrix the general path builds, without a
# matrix per sequence.
is_plain_vector <- function(p)
  is.null(attributes(p)) && (is.double(p) || is.integer(p) || is.logical(p))

bind_vectors <- function(parts, arg, labels) {
  sizes <- lengths(parts, use.names = FALSE)
  empty <- which(sizes == 0L)
  if (length(empty))
    stop(sprintf("'%s' sequence '%s' has no rows; every sequence needs at least one",
                 arg, labels[empty[1]]), call. = FALSE)
  O <- matrix(as.double(unlist(parts, use.names = FALSE)), ncol = 1L,
              dimnames = list(NULL, unnamed_columns(arg, 1L)))
  list(O = O, lengths = stats::setNames(as.integer(sizes), labels), names = labels,
       given = NULL)
}

# Names of the sequences: those given, a blank filled with its position.
sequence_names <- function(given, m, arg) {
  labels <- as.character(seq_len(m))
  if (!is.null(given)) {
    given[is.na(given)] <- ""
    labels <- ifelse(nzchar(given), given, labels)
  }
  if (anyDuplicated(labels))
    stop(sprintf("'%s' must not name two sequences alike ('%s')", arg,
                 labels[anyDuplicated(labels)]), call. = FALSE)
  labels
}

check_lengths <- function(lengths, N, arg) {
  if (is.null(lengths))
    return(stats::setNames(as.integer(N), "1"))
  if (!is.numeric(lengths) || length(lengths) < 1L || !is.null(dim(lengths)) &&
      length(dim(lengths)) > 1L)
    stop("'lengths' must be a numeric vector of sequence lengths", call. = FALSE)
  values <- as.vector(lengths)
  if (anyNA(values) || any(!is.finite(values)) || any(values != round(values)) ||
      any(values < 1) || any(values > .Machine$integer.max))
    stop("'lengths' must be positive whole numbers (the rows of each sequence)",
         call. = FALSE)
  if (sum(values) != N)
    stop(sprintf("'lengths' must sum to the rows of '%s' (%d), not %s", arg, N,
                 format(sum(values))), call. = FALSE)
  stats::setNames(as.integer(values), names(lengths))
}

# Covariates in the form of O's sequences: a list parallel to them, or one
# matrix over all their rows.
covariate_data <- function(X, data) {
  if (is.list(X) && !is.data.frame(X)) {
    covs <- bind_sequences(X, "X")
    m <- length(data$lengths)
    if (length(covs$lengths) != m)
      stop(sprintf("'X' must hold one sequence per sequence of 'O' (%d), not %d", m,
                   length(covs$lengths)), call. = FALSE)
    off <- which(covs$lengths != data$lengths)
    if (length(off))
      stop(sprintf("'X' sequences must have the rows of the sequences of 'O': sequence '%s' has %d, not %d",
                   data$names[off[1]], data$lengths[[off[1]]], covs$lengths[[off[1]]]),
           call. = FALSE)
    return(covs$O)
  }
  X <- as_double_matrix(X, "X")
  if (nrow(X) != nrow(data$O))
    stop("'X' must have as many rows as 'O' (", nrow(data$O), ")", call. = FALSE)
  X
}

# The statistics of ou_stats() by name: columns named after them in another
# order are put in order, and columns named otherwise are refused, since a
# swapped pair of statistics would be fitted without a sign of trouble.
# Names that R makes up for unnamed columns (V1, V2, ...) count as none.
ou_column_names <- c("increment", "int_x", "int_x2", "int_x_dx", "duration")

match_ou_columns <- function(data, arg = "O") {
  given <- data$given
  K <- ncol(data$O)
  if (is.null(given) || !K %in% 4:5 || identical(given, paste0("V", seq_len(K))))
    return(data)
  wanted <- ou_column_names[seq_len(K)]
  if (identical(given, wanted)) return(data)
  if (length(given) != K || anyDuplicated(given) || !setequal(given, wanted))
    stop(sprintf("'%s' columns must be the statistics of ou_stats() under the OU model, named %s (or unnamed, in that order), not %s",
                 arg, paste(wanted, collapse = ", "), paste(given, collapse = ", ")),
         call. = FALSE)
  data$O <- data$O[, match(wanted, given), drop = FALSE]
  data$given <- wanted
  data
}

# A row carries evidence when any coordinate was observed; an OU row only
# when all four statistics were, since its score needs them all.
# Rows go in blocks, so that no temporary is the size of the data.
observed_rows <- function(O, model, block = 2^20) {
  if (ncol(O) == 1L) {
    observed <- !is.na(O)
    dim(observed) <- NULL
    return(observed)
  }
  rows_of <- if (model == "ou") function(part) rowSums(is.na(part)) == 0L
             else function(part) rowSums(!is.na(part)) > 0L
  N <- nrow(O)
  if (N <= block) return(rows_of(O))
  observed <- logical(N)
  for (first in seq(1, N, by = block)) {
    rows <- first:min(N, first + block - 1)
    observed[rows] <- rows_of(O[rows, , drop = FALSE])
  }
  observed
}

# Whether any value is infinite, from the two ends of the range rather than
# a logical copy of the data; with no value at all the ends cross.
any_infinite <- function(x) {
  if (!length(x)) return(FALSE)
  lo <- suppressWarnings(min(x, na.rm = TRUE))
  hi <- suppressWarnings(max(x, na.rm = TRUE))
  lo <= hi && (is.infinite(lo) || is.infinite(hi))
}

# Rows observed in each sequence, from the running count at the sequences'
# ends; only data with gaps needs the count.
observed_per_sequence <- function(observed, lengths) {
  if (all(observed)) return(as.numeric(lengths))
  counts <- cumsum(observed)[cumsum(lengths)]
  diff(c(0, counts))
}

# factor() would match a million labels to the codes it already has
row_sequence <- function(lengths, labels)
  structure(rep.int(seq_along(lengths), lengths), levels = as.character(labels),
            class = "factor")

check_observations <- function(data, X, model, arg = "O") {
  O <- data$O
  if (ncol(O) < 1L)
    stop(sprintf("'%s' must have at least one column", arg), call. = FALSE)
  if (nrow(O) < 1L)
    stop(sprintf("'%s' must have at least one row", arg), call. = FALSE)
  if (model == "ou" && !ncol(O) %in% 4:5)
    stop(sprintf("'%s' must have 4 columns (the statistics of ou_stats()), or 5 with the durations, for the OU model, not %d",
                 arg, ncol(O)), call. = FALSE)
  negative <- if (model == "ou") which(O[, 3] < 0) else integer(0)
  if (length(negative))
    stop(sprintf("'%s' column 3, 'int_x2' (the time integral of x^2 over each stretch), must not be negative: row %d has %s",
                 arg, negative[1], format(O[negative[1], 3])), call. = FALSE)
  if (model == "ou" && ncol(O) == 5L && any(O[, 5] <= 0, na.rm = TRUE))
    stop(sprintf("'%s' column 5 (the duration of each stretch) must be positive", arg),
         call. = FALSE)
  if (any_infinite(O))
    stop(sprintf("'%s' must not contain infinite values", arg), call. = FALSE)
  observed <- observed_rows(O, model)
  what <- if (model != "ou") "observed row" else
    sprintf("complete row (all %s observed)",
            if (ncol(O) == 5L) "five values" else "four statistics")
  if (!any(observed))
    stop(sprintf("'%s' has no %s", arg, what), call. = FALSE)
  empty <- which(observed_per_sequence(observed, data$lengths) == 0)
  if (length(empty))
    stop(sprintf("'%s' has no %s in sequence%s %s", arg, what,
                 if (length(empty) > 1L) "s" else "",
                 paste0("'", data$names[empty[seq_len(min(5L, length(empty)))]], "'", collapse = ", ")),
         call. = FALSE)
  if (!is.null(X)) {
    if (any_infinite(X))
      stop("'X' must not contain infinite values", call. = FALSE)
    blank <- which(colSums(!is.na(X)) == 0L)
    if (length(blank))
      stop(sprintf("'X' column '%s' has no observed value", colnames(X)[blank[1]]),
           call. = FALSE)
  }
  observed
}
