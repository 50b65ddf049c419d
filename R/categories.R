# Columns of categories: a family that models levels (its description has
# an `encode` field) takes factor, character, logical and integer columns,
# which reach the engine as level codes 0 .. L-1 (doubles); the labels stay
# with the fit, in the order of the codes. Every other column must still be
# numeric, and is refused where it is not by the usual checks.

# The level codes of one column (given as its pieces, one per sequence, so
# that every sequence shares one set of levels) and their labels. A factor
# keeps its levels, unused ones too, in order; a logical column has the
# levels FALSE, TRUE; characters and whole numbers take the sorted values.
level_codes <- function(pieces, label) {
  factors <- vapply(pieces, is.factor, NA)
  if (all(factors) && all(vapply(pieces, function(p) identical(levels(p), levels(pieces[[1]])), NA))) {
    levels <- levels(pieces[[1]])
  } else if (all(vapply(pieces, is.logical, NA))) {
    levels <- c("FALSE", "TRUE")
  } else {
    values <- unlist(lapply(pieces, function(p) if (is.factor(p)) as.character(p) else p),
                     use.names = FALSE)
    if (is.numeric(values)) {
      seen <- values[!is.na(values)]
      if (any(!is.finite(seen) | seen != round(seen)))
        stop(sprintf("column '%s' must hold levels (a factor, character, logical or whole numbers) for the categorical family",
                     label), call. = FALSE)
      levels <- as.character(sort(unique(seen)))
    } else if (is.character(values) || is.logical(values)) {
      levels <- levels(factor(values))
    } else {
      stop(sprintf("column '%s' must hold levels (a factor, character, logical or whole numbers) for the categorical family",
                   label), call. = FALSE)
    }
  }
  if (length(levels) < 2L)
    stop(sprintf("column '%s' has %s; the categorical family needs at least 2 levels", label,
                 if (length(levels)) sprintf("one level (\"%s\")", levels) else "no level"),
         call. = FALSE)
  codes <- lapply(pieces, function(p) {
    key <- if (is.factor(p) || is.logical(p) || is.character(p)) as.character(p)
           else as.character(as.vector(p))
    as.double(match(key, levels) - 1L)
  })
  list(codes = codes, levels = levels)
}

# The columns of the input the families of `model` read as levels: every
# column under one such family, or the columns of the list entries naming
# one. NULL when no family of the model codes levels.
level_columns <- function(model) {
  encodes <- function(name)
    is.character(name) && length(name) == 1L && !is.na(name) &&
      !is.null(family_constructors[[name]]) && !is.null(family_constructors[[name]]()$encode)
  if (is.character(model) && length(model) == 1L && is.null(names(model)))
    return(if (encodes(model)) TRUE else NULL)
  if (!(is.list(model) || is.character(model)) || is.null(names(model))) return(NULL)
  wanted <- unlist(lapply(names(model), function(label) {
    entry <- model[[label]]
    if (is.character(entry) && length(entry) == 1L) return(if (encodes(entry)) label)
    if (is.list(entry) && length(entry) >= 1L && encodes(entry[[1L]]))
      return(as.character(entry$columns))
    NULL
  }))
  if (length(wanted)) wanted else NULL
}

# The input with its level columns as codes, and the labels per column:
# `O` (a data frame, matrix, vector or list of sequences) or the data frame
# `data` (all its columns but the keys when every column is one of levels).
encode_levels <- function(O, data, model, keys) {
  wanted <- level_columns(model)
  if (is.null(wanted)) return(list(O = O, data = data, levels = NULL))
  if (!is.null(data)) {
    if (!is.data.frame(data)) return(list(O = O, data = data, levels = NULL))
    columns <- if (isTRUE(wanted)) setdiff(names(data), keys) else intersect(wanted, names(data))
    coded <- encode_frames(list(data), columns)
    return(list(O = O, data = coded$frames[[1]], levels = coded$levels))
  }
  if (is.list(O) && !is.data.frame(O)) {
    pieces <- lapply(O, as_level_frame)
    columns <- if (isTRUE(wanted)) names(pieces[[1]]) else intersect(wanted, names(pieces[[1]]))
    coded <- encode_frames(pieces, columns)
    return(list(O = stats::setNames(coded$frames, names(O)), data = NULL, levels = coded$levels))
  }
  if (is.null(O)) return(list(O = O, data = NULL, levels = NULL))
  frame <- as_level_frame(O)
  columns <- if (isTRUE(wanted)) names(frame) else intersect(wanted, names(frame))
  coded <- encode_frames(list(frame), columns)
  list(O = coded$frames[[1]], data = NULL, levels = coded$levels)
}

as_level_frame <- function(x) {
  if (is.data.frame(x)) return(x)
  if (is.null(dim(x))) return(data.frame(V1 = x, stringsAsFactors = FALSE))
  if (is.matrix(x)) {
    frame <- as.data.frame(x, stringsAsFactors = FALSE)
    if (is.null(colnames(x))) names(frame) <- paste0("V", seq_len(ncol(x)))
    return(frame)
  }
  x
}

encode_frames <- function(frames, columns) {
  levels <- list()
  for (column in columns) {
    coded <- level_codes(lapply(frames, `[[`, column), column)
    for (i in seq_along(frames)) frames[[i]][[column]] <- coded$codes[[i]]
    levels[[column]] <- coded$levels
  }
  list(frames = frames, levels = levels)
}

# The codes as the labelled levels, a factor per column (for printing data
# the way the caller gave it).
decode_levels <- function(codes, levels) {
  factor(levels[codes + 1L], levels = levels)
}

# New readings of a fit's level columns as the fit's codes: each value must
# be one of the levels the fit knows.
encode_new_levels <- function(newdata, levels) {
  if (is.null(levels) || is.null(newdata)) return(newdata)
  code <- function(x, column) {
    codes <- as.double(match(as.character(x), levels[[column]]) - 1L)
    bad <- !is.na(x) & is.na(codes)
    if (any(bad))
      stop(sprintf("'newdata' column '%s' has the value \"%s\", which is none of the fitted levels (%s)",
                   column, as.character(x[bad][1]), paste(levels[[column]], collapse = ", ")),
           call. = FALSE)
    codes
  }
  recode <- function(part) {
    if (is.null(dim(part)) && !is.data.frame(part)) {
      if (length(levels) != 1L) return(part)
      return(code(part, names(levels)))
    }
    if (is.matrix(part) && is.numeric(part)) {
      columns <- if (is.null(colnames(part)) && ncol(part) == length(levels)) names(levels)
                 else intersect(names(levels), colnames(part))
      at <- if (is.null(colnames(part))) seq_along(columns) else match(columns, colnames(part))
      for (i in seq_along(columns)) part[, at[i]] <- code(part[, at[i]], columns[i])
      return(part)
    }
    frame <- as_level_frame(part)
    for (column in intersect(names(levels), names(frame)))
      frame[[column]] <- code(frame[[column]], column)
    frame
  }
  if (is.list(newdata) && !is.data.frame(newdata)) lapply(newdata, recode) else recode(newdata)
}
