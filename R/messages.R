# What a fit tells its user about the data before it runs: data whose scale
# the arithmetic cannot carry, columns on scales too different for one
# shared variance, and the k-means start's own chatter.

# The squared-distance and gaussian scores square the deviations of each
# column from the state centres. Past about 1e154 those squares (and their
# sums over the rows) overflow, and below about 1e-154 they fall under the
# smallest normal double, long before the EM could say why its likelihood
# is not finite; so the data are looked at first, column by column.
check_data_scale <- function(O, model, arg = "O") {
  if (model == "ou") return(invisible())
  for (k in seq_len(ncol(O))) {
    spread <- column_spread(O, k)
    if (spread$count < 2L || spread$lo == spread$hi) next
    variance <- spread$variance
    # the squared-distance model sums the squares of all rows and columns
    total <- if (model == "sqdist") variance * spread$count * ncol(O) else variance
    column <- colnames(O)[k]
    if (!is.finite(total))
      stop(sprintf("'%s' column '%s' is too large for double precision arithmetic: the squares of its deviations overflow (values up to %s); divide it by a constant (change its unit) before fitting",
                   arg, column, format(max(abs(c(spread$lo, spread$hi))), digits = 3)),
           call. = FALSE)
    if (variance < .Machine$double.xmin)
      stop(sprintf("'%s' column '%s' varies too little for double precision arithmetic: the squares of its deviations underflow (spread about %s); multiply it by a constant (change its unit) before fitting",
                   arg, column, format(spread$hi - spread$lo, digits = 3)), call. = FALSE)
  }
  invisible()
}

# The observed values of column k of O in blocks of rows, so that no
# temporary is the size of the data: their count, range and mean square
# about their mean, taken at unit scale so that taking it cannot overflow.
column_spread <- function(O, k, block = 2^20) {
  N <- nrow(O)
  starts <- seq(1, N, by = block)
  part <- function(first) {
    x <- O[first:min(N, first + block - 1), k]
    x[!is.na(x)]
  }
  count <- 0
  total <- 0
  lo <- Inf
  hi <- -Inf
  for (first in starts) {
    x <- part(first)
    count <- count + length(x)
    total <- total + sum(x)
    if (length(x)) {
      lo <- min(lo, x)
      hi <- max(hi, x)
    }
  }
  if (count < 2 || lo == hi)
    return(list(count = count, lo = lo, hi = hi, variance = 0))
  centre <- total / count
  if (!is.finite(centre)) centre <- lo / 2 + hi / 2
  size <- max(abs(hi - centre), abs(centre - lo))
  squares <- 0
  for (first in starts) squares <- squares + sum(((part(first) - centre) / size)^2)
  list(count = count, lo = lo, hi = hi, variance = squares / count * size^2)
}

# One variance for every column suits columns on one scale; when their
# spreads differ by more than `ratio` times the widest column decides the
# fit alone, which the squared-distance model should say once per call. A
# message, so that suppressMessages() silences it.
note_unequal_spreads <- function(O, model, ratio = 10) {
  if (model != "sqdist" || ncol(O) < 2L) return(invisible())
  # column by column: apply() would first copy the whole matrix
  spread <- vapply(seq_len(ncol(O)), function(k) stats::sd(O[, k], na.rm = TRUE), 0)
  names(spread) <- colnames(O)
  spread <- spread[is.finite(spread) & spread > 0]
  if (length(spread) < 2L || max(spread) <= ratio * min(spread)) return(invisible())
  shown <- spread[c(which.min(spread), which.max(spread))]
  message(sprintf(
    "the columns of 'O' differ in spread by %s times (sd of %s %s, of %s %s), but the squared-distance model gives them one variance, so the widest decides the states; consider model = \"gaussian\" (a variance per column and state) or scale() the columns",
    format(max(spread) / min(spread), digits = 3),
    names(shown)[1], format(shown[[1]], digits = 3),
    names(shown)[2], format(shown[[2]], digits = 3)))
  invisible()
}

# k-means gives up its quick-transfer stage on large unstructured samples
# and says so; the centres it returns are still a start for the EM, which
# is all they are for, so that warning is not the fit's to pass on.
quiet_kmeans <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("Quick-TRANSfer", conditionMessage(w), fixed = TRUE))
      invokeRestart("muffleWarning")
  })
}
