# Long data frames: one row per reading, an id column naming the sequence
# (track, individual, day), a time column ordering the readings within it,
# and measurement columns. This file turns such a frame into the sequences
# (and, for a path under the OU model, the timed stretches) that thmm_fit()
# already fits, and keeps the ids and times so that the results can be read
# back against the frame.

# What thmm_fit() fits: `O` as given (with a warning when a data frame's
# columns look like keys), or the sequences of a long frame given as
# `data`, its measurements named by a formula in `O` or by `response`.
frame_input <- function(O, data, response, id, time, X, lengths, model) {
  formula <- if (inherits(O, "formula")) O
  if (is.null(data)) {
    if (!is.null(formula))
      stop("a formula needs 'data', the data frame whose columns it names", call. = FALSE)
    given <- c(response = !is.null(response), id = !is.null(id), time = !is.null(time))
    if (any(given))
      stop(sprintf("'%s' names columns of 'data', which is not given",
                   names(given)[given][1]), call. = FALSE)
    if (is.null(O))
      stop("'O' is needed: the observations, or a data frame given as 'data'", call. = FALSE)
    warn_key_columns(O)
    return(list(O = O, X = X, lengths = lengths, info = NULL))
  }
  if (!is.null(O) && is.null(formula))
    stop("give the observations either as 'O' or as 'data', not both (a formula in 'O' ",
         "names columns of 'data')", call. = FALSE)
  if (!is.null(lengths))
    stop("'lengths' is not used with 'data': the sequences are the values of 'id'",
         call. = FALSE)
  frame_sequences(formula, data, response, id, time, X, model)
}

# The rows of `data` sorted by id and time and cut into one sequence per id.
# Returns the observations and covariates in a form thmm_fit() takes, and
# `info`, what the results carry back: the column names and the id and time
# of every fitted row.
frame_sequences <- function(formula, data, response, id, time, X, model) {
  if (!is.data.frame(data))
    stop("'data' must be a data frame", call. = FALSE)
  id <- frame_key(id, data, "id")
  time <- frame_key(time, data, "time")
  if (!is.null(X) && !is.character(X))
    stop("'X' must name columns of 'data' when 'data' is given", call. = FALSE)
  covariates <- if (is.null(X)) NULL else frame_columns(X, data, "X")
  values <- frame_response(formula, data, response, c(id, time, X))
  if (nrow(values) < 1L)
    stop("'data' must have at least one row", call. = FALSE)
  ids <- if (is.null(id)) factor(rep("1", nrow(data))) else data[[id]]
  times <- if (is.null(time)) NULL else data[[time]]
  check_frame_keys(ids, times, id, time)
  ord <- frame_order(ids, times)
  ids <- ids[ord]
  times <- if (is.null(times)) NULL else times[ord]
  values <- values[ord, , drop = FALSE]
  if (!is.null(covariates)) covariates <- covariates[ord, , drop = FALSE]
  labels <- as.character(ids)
  first <- !duplicated(labels)
  lengths <- stats::setNames(tabulate(match(labels, labels[first])), labels[first])
  check_frame_increasing(times, labels, lengths, time)
  info <- list(id = id, time = time, response = colnames(values),
               ids = ids, times = times, rows = ord)
  if (model == "ou" && ncol(values) == 1L)
    return(frame_ou_path(values, covariates, lengths, info))
  list(O = values, X = covariates, lengths = lengths, info = info)
}

frame_key <- function(key, data, arg) {
  if (is.null(key)) return(NULL)
  if (!is.character(key) || length(key) != 1L || is.na(key))
    stop(sprintf("'%s' must be the name of one column of 'data'", arg), call. = FALSE)
  if (!key %in% names(data))
    stop(sprintf("'%s' must name a column of 'data': there is no column '%s'", arg, key),
         call. = FALSE)
  key
}

frame_columns <- function(names, data, arg) {
  if (!is.character(names) || !length(names) || anyNA(names))
    stop(sprintf("'%s' must be the names of columns of 'data'", arg), call. = FALSE)
  absent <- setdiff(names, names(data))
  if (length(absent))
    stop(sprintf("'%s' must name columns of 'data': there is no column %s", arg,
                 paste0("'", absent, "'", collapse = ", ")), call. = FALSE)
  numeric_columns(data[names], arg)
}

numeric_columns <- function(frame, arg) {
  ok <- vapply(frame, function(col) is.numeric(col) || is.logical(col), NA)
  if (!all(ok))
    stop(sprintf("'%s' must name numeric columns: %s %s not numeric", arg,
                 paste0("'", names(frame)[!ok], "'", collapse = ", "),
                 if (sum(!ok) == 1L) "is" else "are"), call. = FALSE)
  value <- matrix(as.double(unlist(frame, use.names = FALSE)), nrow(frame), ncol(frame))
  colnames(value) <- names(frame)
  value
}

# The measurements: the left side of a formula evaluated in the frame, the
# columns named by `response`, or else every column that is neither the id,
# the time nor a covariate.
frame_response <- function(formula, data, response, keys) {
  if (!is.null(formula)) {
    if (!is.null(response))
      stop("give the measurements either by a formula or by 'response', not both",
           call. = FALSE)
    return(formula_response(formula, data))
  }
  if (is.null(response)) {
    response <- setdiff(names(data), keys)
    if (!length(response))
      stop("'data' has no column left to fit besides the id, time and covariates",
           call. = FALSE)
  }
  frame_columns(response, data, "response")
}

# `y ~ 1` or `cbind(x, y) ~ 1`: the left side names the measurements. A right
# side other than 1 would read as a regression the model does not make.
formula_response <- function(formula, data) {
  if (length(formula) != 3L)
    stop("the formula must have the measurements on its left side: y ~ 1 or cbind(x, y) ~ 1",
         call. = FALSE)
  if (!identical(formula[[3]], 1) && !identical(formula[[3]], 1L))
    stop("the right side of the formula must be 1 (covariates that describe the states ",
         "go in 'X', as names of columns of 'data')", call. = FALSE)
  lhs <- formula[[2]]
  value <- eval(lhs, data, environment(formula))
  if (is.data.frame(value)) return(numeric_columns(value, "the formula"))
  if (!(is.numeric(value) || is.logical(value)) || NROW(value) != nrow(data))
    stop("the left side of the formula must give numeric measurements, one per row of 'data'",
         call. = FALSE)
  if (is.null(dim(value))) {
    value <- matrix(as.double(value), ncol = 1L,
                    dimnames = list(NULL, paste(deparse(lhs), collapse = "")))
  } else {
    names_in <- colnames(value)
    value <- matrix(as.double(value), nrow(value), ncol(value))
    colnames(value) <- if (is.null(names_in)) paste0("V", seq_len(ncol(value))) else names_in
  }
  value
}

check_frame_keys <- function(ids, times, id, time) {
  if (anyNA(ids))
    stop(sprintf("the id column '%s' must not have missing values", id), call. = FALSE)
  if (is.null(times)) return(invisible())
  if (!(is.numeric(times) || inherits(times, c("Date", "POSIXt", "difftime"))))
    stop(sprintf("the time column '%s' must be numeric, a Date or a date-time", time),
         call. = FALSE)
  if (anyNA(times) || any(!is.finite(as.numeric(times))))
    stop(sprintf("the time column '%s' must have finite values without missing ones", time),
         call. = FALSE)
  invisible()
}

# Factors keep the order of their levels, other ids sort by value; ties keep
# the rows' order, so that a frame without a time keeps its row order within
# an id. The radix method sorts strings the same in every locale.
frame_order <- function(ids, times) {
  key <- if (is.factor(ids)) as.integer(ids) else ids
  if (is.null(times)) order(key, method = "radix")
  else order(key, as.numeric(times), method = "radix")
}

check_frame_increasing <- function(times, labels, lengths, time) {
  if (is.null(times)) return(invisible())
  t <- as.numeric(times)
  same <- c(FALSE, labels[-1L] == labels[-length(labels)])
  tied <- which(same & c(FALSE, diff(t) <= 0))
  if (length(tied))
    stop(sprintf("the time column '%s' must increase within each sequence: sequence '%s' has time %s twice",
                 time, labels[tied[1]], format(times[tied[1]])), call. = FALSE)
  invisible()
}

# A single measured path under the OU model becomes the statistics of its
# stretches of about one time unit (one stretch per sampling interval where
# they are longer), each sequence on its own, so that irregular sampling
# times reach the model as the durations of the stretches.
frame_ou_path <- function(values, covariates, lengths, info) {
  if (!is.null(covariates))
    stop("'X' is not used with a path under the OU model: its rows become stretches of the path",
         call. = FALSE)
  ends <- cumsum(lengths)
  starts <- ends - lengths + 1L
  name <- colnames(values)
  times <- if (is.null(info$times)) NULL else as.numeric(info$times)
  parts <- lapply(seq_along(lengths), function(i) {
    rows <- starts[i]:ends[i]
    x <- values[rows, 1L]
    label <- names(lengths)[i]
    if (length(rows) < 2L)
      stop(sprintf("sequence '%s' has one reading of '%s'; a path needs at least 2", label, name),
           call. = FALSE)
    if (anyNA(x))
      stop(sprintf("'%s' has missing values in sequence '%s'; the OU statistics need the whole path",
                   name, label), call. = FALSE)
    ou_stats(x, times = if (is.null(times)) as.double(seq_along(rows)) else times[rows])
  })
  names(parts) <- names(lengths)
  start <- unlist(lapply(parts, attr, "start_time"), use.names = FALSE)
  info$ids <- rep(info$ids[starts], vapply(parts, nrow, 1L))
  info$times <- if (is.null(info$times)) start else frame_time_values(start, info$times)
  info$path <- name
  list(O = parts, X = NULL, lengths = NULL, info = info)
}

# Numbers back in the class of the time column (dates, date-times).
frame_time_values <- function(t, like) {
  if (inherits(like, "Date")) return(structure(t, class = "Date"))
  if (inherits(like, "POSIXct"))
    return(structure(t, class = class(like), tzone = attr(like, "tzone")))
  t
}

# A data frame passed as `O` whose column names read as an id or a time is
# almost surely a long frame whose keys would be fitted as measurements.
id_like <- "^(.*[._])?(id|ids)$"
time_like <- "^(.*[._])?(time|times|t|date|dates|datetime|timestamp|day)$"

warn_key_columns <- function(O) {
  if (!is.data.frame(O)) return(invisible())
  columns <- names(O)
  ids <- columns[grepl(id_like, columns, ignore.case = TRUE)]
  times <- columns[grepl(time_like, columns, ignore.case = TRUE)]
  keys <- c(ids, times)
  if (!length(keys)) return(invisible())
  quoted <- function(x) paste0("\"", x, "\"")
  measured <- setdiff(columns, keys)
  declare <- c(
    if (length(measured)) sprintf("response = %s", if (length(measured) == 1L) quoted(measured)
                                  else sprintf("c(%s)", paste(quoted(measured), collapse = ", "))),
    sprintf("id = %s", quoted(if (length(ids)) ids[1] else "...")),
    sprintf("time = %s", quoted(if (length(times)) times[1] else "...")))
  warning(sprintf(
    "'O' has %s %s that look%s like an id or a time, fitted here as measurements; to declare them, give the frame as 'data': thmm_fit(data = O, %s, ...)",
    ngettext(length(keys), "column", "columns"), paste0("'", keys, "'", collapse = ", "),
    if (length(keys) == 1L) "s" else "", paste(declare, collapse = ", ")), call. = FALSE)
  invisible()
}

# New readings for a fit of a frame: a data frame with the fit's measurement
# columns, cut and sorted by its id and time columns when it has them.
is_fitted_frame <- function(object, newdata) {
  info <- object$frame
  !is.null(info) && is.data.frame(newdata) &&
    all(c(info$path %or% info$response) %in% names(newdata))
}

frame_newdata <- function(object, newdata, model) {
  info <- object$frame
  key <- function(name) if (!is.null(name) && name %in% names(newdata)) name
  frame_sequences(NULL, newdata, info$path %or% info$response, key(info$id), key(info$time),
                  NULL, model)
}

# The id and time of every fitted row, in the column names of the frame, or
# `sequence` and a running index for a fit without them.
frame_keys <- function(x) {
  info <- x$frame
  keys <- list(sequence = x$sequence, time = sequence_time(x$lengths))
  if (is.null(info)) return(keys)
  if (!is.null(info$id)) {
    keys$sequence <- NULL
    keys <- c(stats::setNames(list(info$ids), info$id), keys)
  }
  if (!is.null(info$time)) {
    keys$time <- NULL
    keys[[info$time]] <- info$times
  }
  keys
}
