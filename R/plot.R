# Base-graphics views of a fit: the EM trace, the decoded states over the data
# and the state posteriors.

#' Plot a fitted hidden Markov model
#'
#' Up to three panels, in base graphics: the log-likelihood trace of the EM
#' iterations (`which = 1`), one statistic of the data against the row
#' index, coloured by decoded state (`which = 2`), and the posterior
#' probability of each state over the rows (`which = 3`). Several panels are
#' stacked in one figure.
#'
#' With several sequences, panels 2 and 3 show all rows one sequence after
#' another, with dotted lines between sequences, or only the rows of the
#' sequence chosen by `sequence`. Rows without an observed value leave a gap
#' in panel 2 and are marked by ticks on its axis; their posterior in panel 3
#' is the one inferred from their neighbours.
#'
#' @param x a `"thmm"` object.
#' @param which which panels to draw, a subset of `1:3`.
#' @param stat the column of the data drawn in panel 2: by default the first
#'   statistic, and under the OU model the second, `int_x` (the mean level
#'   of each unit of path), since increments alone hide the states.
#' @param col one colour per state; by default a qualitative HCL palette.
#' @param sequence optional: the number or name of the one sequence drawn in
#'   panels 2 and 3.
#' @param ... further graphical parameters passed to the panels' plot calls.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2, kappa = 1 / 72)
#' plot(fit)
#' plot(fit, which = 2)
#'
#' # The second of two sequences
#' two <- thmm_fit(list(first = faithful$waiting[1:100],
#'                      second = faithful$waiting[101:272]),
#'                 nstates = 2, kappa = 1 / 72)
#' plot(two, which = 2:3, sequence = "second")
#' @md
#' @export
plot.thmm <- function(x, which = 1:3, col = NULL, stat = NULL, sequence = NULL, ...) {
  if (!is.numeric(which) || length(which) < 1L || !all(which %in% 1:3))
    stop("'which' must be a subset of 1:3", call. = FALSE)
  if (is.null(stat))
    stat <- if (identical(x$model, "ou")) 2L else 1L
  if (!is_single_number(stat) || !stat %in% seq_len(ncol(x$O)))
    stop(sprintf("'stat' must be a column number of the data, 1 to %d", ncol(x$O)),
         call. = FALSE)
  rows <- plotted_rows(x, sequence)
  which <- unique(as.integer(which))
  S <- n_states(x)
  if (is.null(col))
    col <- grDevices::hcl.colors(max(S, 2L), "Dark 3")[seq_len(S)]
  if (length(col) < S)
    stop(sprintf("'col' must give at least %d colours", S), call. = FALSE)
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(length(which), 1L), mar = c(4, 4, 2, 1))
    on.exit(graphics::par(old))
  }
  for (panel in which) {
    switch(panel,
           plot_loglik_trace(x, ...),
           plot_statistic(x, col, stat, rows, ...),
           plot_posterior(x, col, rows, ...))
  }
  invisible(x)
}

# The rows panels 2 and 3 draw, with where sequences meet among them and a
# title suffix.
plotted_rows <- function(x, sequence) {
  m <- length(x$lengths)
  labels <- names(x$lengths)
  if (is.null(sequence)) {
    ends <- cumsum(x$lengths)
    return(list(index = seq_len(x$n), breaks = ends[-m] + 0.5, title = ""))
  }
  k <- if (is.character(sequence) && length(sequence) == 1L) {
    match(sequence, labels)
  } else if (is_single_number(sequence) && sequence == round(sequence) &&
             sequence >= 1 && sequence <= m) {
    as.integer(sequence)
  } else {
    NA_integer_
  }
  if (is.na(k))
    stop(sprintf("'sequence' must be the number (1 to %d) or the name of a sequence of the fit", m),
         call. = FALSE)
  first <- sum(x$lengths[seq_len(k - 1L)])
  list(index = first + seq_len(x$lengths[[k]]), breaks = numeric(0),
       title = sprintf(", sequence %s", labels[k]))
}

plot_loglik_trace <- function(x, ...) {
  iterations <- seq_along(x$loglik) - 1L
  graphics::plot(iterations, x$loglik, type = "b", pch = 20, xlab = "iteration",
                 ylab = "log-likelihood", main = "EM log-likelihood", ...)
}

plot_statistic <- function(x, col, stat, rows, ...) {
  t <- seq_along(rows$index)
  y <- x$O[rows$index, stat]
  draw <- function(...)
    graphics::plot(t, y, type = "l", col = "grey75", xlab = "observation",
                   ylab = colnames(x$O)[stat], main = paste0("Decoded states", rows$title),
                   ...)
  # a sequence that never observed this statistic still gets its axes
  if (all(is.na(y))) {
    whole <- x$O[, stat]
    draw(ylim = if (all(is.na(whole))) c(0, 1) else range(whole, na.rm = TRUE), ...)
  } else {
    draw(...)
  }
  graphics::points(t, y, pch = 20, col = col[x$states[rows$index]], cex = 0.7)
  graphics::abline(v = rows$breaks, lty = 3, col = "grey40")
  gaps <- t[!x$observed[rows$index]]
  if (length(gaps))
    graphics::rug(gaps, col = "grey40")
  graphics::legend("topright", legend = state_labels(n_states(x)), col = col,
                   pch = 20, bty = "n", horiz = TRUE, cex = 0.8)
}

plot_posterior <- function(x, col, rows, ...) {
  graphics::matplot(seq_along(rows$index), x$posterior[rows$index, , drop = FALSE],
                    type = "l", lty = 1, col = col, ylim = c(0, 1), xlab = "observation",
                    ylab = "probability",
                    main = paste0("State posterior probabilities", rows$title), ...)
  graphics::abline(v = rows$breaks, lty = 3, col = "grey40")
}
