# Base-graphics views of a fit: the EM trace, the decoded states over the data
# and the state posteriors.
#
# A long fit has far more rows than the device has pixel columns, so nothing
# here draws one glyph per row: the decoded path is drawn as one rectangle per
# run of a state, the statistic as a per-column min/max envelope and the
# posteriors as per-column means. The data each panel draws comes from small
# helpers (state_runs(), bin_envelope(), bin_means()) that the tests check
# against plain R.

#' Plot a fitted hidden Markov model
#'
#' Up to three panels, in base graphics, stacked in one figure: the
#' log-likelihood trace of the EM iterations (`which = 1` or `"loglik"`),
#' one statistic of the data over the rows on bands coloured by the decoded
#' state (`which = 2` or `"states"`), and the posterior probabilities of the
#' states as a stacked area (`which = 3` or `"posterior"`).
#'
#' The decoded-state panel shades each run of a decoded state in a tint of
#' the state's colour and draws a horizontal line at each state's mean of the
#' statistic: its centre `G[, stat]` under the squared-distance and gaussian
#' models and, under the OU model when the mean level is drawn, the mean
#' level `a / b` of each state whose rate is positive. While the rows shown
#' are fewer than the pixel columns of the device, each row is a point in
#' the colour of its decoded state; a longer stretch is drawn as the range
#' (minimum to maximum) of the statistic within each pixel column, and the
#' posteriors as their mean within each column, so that a plot of a million
#' rows takes about as long as one of a few thousand. Rows without an
#' observed value leave a gap and are marked by ticks on the axis.
#'
#' With several sequences, panels 2 and 3 show all rows one sequence after
#' another, with dotted lines between sequences (while they are few enough to
#' tell apart), or only the rows of the sequence chosen by `sequence`.
#'
#' Panels 2 and 3 share one horizontal range, edge to edge, so that the
#' bands of the decoded states stand over the posteriors of the same rows.
#' Their axis counts rows, numbers written in full (`200,000`, not
#' `2e+05`), except for a fit of a data frame with a time column (see
#' [thmm_fit()]): one sequence (the only one, or the one chosen by
#' `sequence`) is then drawn against its own times, dates and date-times on
#' a date axis, and `window` is given in those times.
#'
#' Under the OU model the panels are labelled in words: the increment, the
#' mean level (`int_x`), the mean square (`int_x2`) and the Stratonovich
#' integral \eqn{\int x\,dx} (`int_x_dx`) of each step. When the fit carries
#' the duration of each stretch (a fifth column of `O`, from
#' `ou_stats(times = )`), the horizontal axis is elapsed time, and the mean
#' level and mean square are the integrals divided by the durations.
#'
#' `which = "residuals"` hands the fit to `plot_residuals(x, ...)` when the
#' package provides that function; it draws its own figure, after the other
#' panels. `which = "transitions"`, for a fit with covariates on the
#' transitions ([thmm_transitions]), draws its own figure too: one panel per
#' origin state, each transition probability against `covariate` with its
#' 95\% delta-method band.
#'
#' @param x a `"thmm"` object.
#' @param which which panels to draw: a subset of `1:3`, or of the names
#'   `"loglik"`, `"states"`, `"posterior"` and `"residuals"`.
#' @param col one colour per state; by default a qualitative HCL palette.
#' @param stat the column of the data drawn in panel 2, by number or by
#'   name: by default the first statistic, and under the OU model the
#'   second, `int_x` (the mean level of each step), since increments alone
#'   hide the states.
#' @param sequence optional: the number or name of the one sequence drawn in
#'   panels 2 and 3.
#' @param window optional: the stretch drawn in panels 2 and 3, as two
#'   numbers (or any vector whose range is taken, such as `1000:2000`) on
#'   their horizontal axis: row indices within the chosen sequence, or
#'   within all rows when no sequence is chosen, or elapsed time for an OU
#'   fit with durations.
#' @param covariate for `which = "transitions"`: the covariate on the
#'   horizontal axis, by name; by default the first the formula uses.
#' @param at for `which = "transitions"`: a named list of values at which
#'   the other covariates are held; by default their means (the most common
#'   level of a factor).
#' @param ... further graphical parameters passed to the panels' plot calls.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2)
#' plot(fit)
#' plot(fit, which = "states", window = c(50, 120))
#'
#' # The second of two sequences
#' two <- thmm_fit(list(first = faithful$waiting[1:100],
#'                      second = faithful$waiting[101:272]),
#'                 nstates = 2)
#' plot(two, which = c("states", "posterior"), sequence = "second")
#'
#' # A long fit is drawn per pixel column, not per row
#' set.seed(2)
#' trans <- matrix(c(0.999, 0.001, 0.002, 0.998), 2, byrow = TRUE)
#' sim <- thmm_simulate(1e5, G = matrix(c(0, 2), ncol = 1), init = c(1, 0),
#'                      trans = trans, kappa = 2)
#' long <- thmm_fit(sim$O, nstates = 2, kappa = 2, maxit = 20)
#' plot(long, which = 2:3)
#' @md
#' @export
plot.thmm <- function(x, which = 1:3, col = NULL, stat = NULL, sequence = NULL,
                      window = NULL, covariate = NULL, at = NULL, ...) {
  which <- resolve_panels(which)
  stat <- resolve_stat(x, stat)
  S <- n_states(x)
  if (is.null(col))
    col <- grDevices::hcl.colors(max(S, 2L), "Dark 3")[seq_len(S)]
  if (length(col) < S)
    stop(sprintf("'col' must give at least %d colours", S), call. = FALSE)
  residuals <- "residuals" %in% which
  # the residual views are written apart from this file and may be absent
  ns <- environment(plot.thmm)
  if (residuals && !exists("plot_residuals", envir = ns, mode = "function", inherits = FALSE))
    stop("residual plots need plot_residuals(), which this version of Velmora lacks",
         call. = FALSE)
  panels <- setdiff(which, c("residuals", "transitions"))
  rows <- if (any(panels %in% c("states", "posterior")))
    window_rows(plotted_rows(x, sequence), window)
  if (length(panels) > 1L) {
    old <- graphics::par(mfrow = c(length(panels), 1L), mar = c(4, 4, 2.5, 1))
    on.exit(graphics::par(old))
  }
  for (panel in panels) {
    switch(panel,
           loglik = plot_loglik_trace(x, ...),
           states = plot_statistic(x, col, stat, rows, ...),
           posterior = plot_posterior(x, col, rows, ...))
  }
  if (residuals) {
    if (length(panels) > 1L) {
      graphics::par(old)
      on.exit()
    }
    get("plot_residuals", envir = ns, mode = "function")(x, ...)
  }
  if ("transitions" %in% which) {
    if (length(panels) > 1L && !residuals) {
      graphics::par(old)
      on.exit()
    }
    plot_transitions(x, col, covariate, at, ...)
  }
  invisible(x)
}

panel_names <- c("loglik", "states", "posterior")

resolve_panels <- function(which) {
  known <- c(panel_names, "residuals", "transitions")
  ok <- if (is.numeric(which)) all(which %in% 1:3) else
    is.character(which) && all(which %in% known)
  if (length(which) < 1L || !ok)
    stop(sprintf("'which' must be a subset of 1:3 or of %s",
                 paste0("\"", known, "\"", collapse = ", ")), call. = FALSE)
  if (is.numeric(which)) panel_names[unique(as.integer(which))] else unique(which)
}

resolve_stat <- function(x, stat) {
  K <- ncol(x$O)
  if (is.null(stat))
    return(plot_view(x)$stat)
  hit <- if (is.character(stat) && length(stat) == 1L) match(stat, colnames(x$O)) else
    if (is_single_number(stat) && stat %in% seq_len(K)) as.integer(stat) else NA
  if (is.na(hit))
    stop(sprintf("'stat' must be a column number of the data, 1 to %d, or one of its names (%s)",
                 K, paste(colnames(x$O), collapse = ", ")), call. = FALSE)
  hit
}

# The rows panels 2 and 3 draw, their positions on the horizontal axis, the
# edges between sequences among them and a title suffix. Each row spans
# [left, right] on the axis: a unit around its index, or its stretch of time
# when the fit knows durations.
plotted_rows <- function(x, sequence) {
  m <- length(x$lengths)
  labels <- names(x$lengths)
  if (is.null(sequence)) {
    index <- seq_len(x$n)
    title <- ""
  } else {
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
    index <- first + seq_len(x$lengths[[k]])
    title <- sprintf(", sequence %s", labels[k])
  }
  durations <- row_durations(x)
  times <- if (m == 1L || !is.null(sequence)) x$frame$times
  at <- NULL
  if (!is.null(times)) {
    spans <- timed_spans(as.numeric(times[index]), durations[index])
    left <- spans$left
    right <- spans$right
    at <- spans$at
  } else if (is.null(durations)) {
    right <- seq_along(index) + 0.5
    left <- right - 1
  } else {
    right <- cumsum(durations[index])
    left <- c(0, right[-length(right)])
  }
  starts <- match(seq_along(x$lengths), as.integer(x$sequence[index]))
  starts <- starts[!is.na(starts) & starts > 1L]
  list(index = index, left = left, right = right, at = at %or% ((left + right) / 2),
       breaks = left[starts], title = title,
       xlab = if (!is.null(times)) x$frame$time else if (is.null(durations)) "observation"
              else "time",
       time_class = if (!is.null(times)) times[0])
}

# Rows of a fit of a frame placed at their own times: a point at each time,
# its band reaching halfway to its neighbours (the first and last as far out
# as their neighbour's), or, for OU stretches, from each start for its
# duration.
timed_spans <- function(t, durations) {
  if (!is.null(durations))
    return(list(left = t, right = t + durations, at = t + durations / 2))
  n <- length(t)
  if (n == 1L) return(list(left = t - 0.5, right = t + 0.5, at = t))
  half <- diff(t) / 2
  list(left = t - c(half[1], half), right = t + c(half, half[n - 1L]), at = t)
}

# Durations of OU stretches when the fit carries them; a stretch whose
# duration is unknown is drawn as long as the average one.
row_durations <- function(x) plot_view(x)$durations(x)

ou_row_durations <- function(x) {
  if (ncol(x$O) < 5L)
    return(NULL)
  d <- x$O[, 5L]
  d[!is.finite(d) | d <= 0] <- if (any(is.finite(d) & d > 0)) mean(d[is.finite(d) & d > 0]) else 1
  d
}

window_rows <- function(rows, window) {
  if (is.null(window))
    return(rows)
  if (inherits(window, c("Date", "POSIXt"))) window <- as.numeric(window)
  if (!is.numeric(window) || length(window) < 2L || anyNA(window) ||
      diff(range(window)) <= 0)
    stop("'window' must give a range on the horizontal axis: two different numbers, from and to",
         call. = FALSE)
  lim <- range(window)
  keep <- which(rows$at >= lim[1] & rows$at <= lim[2])
  if (!length(keep))
    stop(sprintf("'window' (%s to %s) holds no row of the plotted data, whose axis runs from %s to %s",
                 format(lim[1]), format(lim[2]), format(rows$left[1]),
                 format(rows$right[length(rows$right)])), call. = FALSE)
  span <- range(keep)
  inside <- rows$breaks > rows$left[span[1]] & rows$breaks < rows$right[span[2]]
  rows$index <- rows$index[keep]
  rows$left <- rows$left[keep]
  rows$right <- rows$right[keep]
  rows$at <- rows$at[keep]
  rows$breaks <- rows$breaks[inside]
  rows
}

# Runs of equal states as one row each: first and last position and state.
state_runs <- function(states) {
  n <- length(states)
  if (!n)
    return(data.frame(start = integer(0), end = integer(0), state = integer(0)))
  change <- which(states[-1L] != states[-n])
  end <- c(change, n)
  start <- c(1L, change + 1L)
  data.frame(start = as.integer(start), end = as.integer(end), state = states[start])
}

# Positions 1..n cut into consecutive bins of equal width (the last may be
# shorter), no more than `nbins` of them.
bin_layout <- function(n, nbins) {
  width <- as.integer(ceiling(n / nbins))
  list(width = width, count = as.integer(ceiling(n / width)))
}

bin_matrix <- function(values, layout) {
  pad <- layout$width * layout$count - length(values)
  matrix(c(values, rep(NA, pad)), nrow = layout$width)
}

# Smallest and largest non-missing value within each bin (NA for a bin with
# none), the bin's first and last position, in order.
bin_envelope <- function(y, nbins) {
  layout <- bin_layout(length(y), nbins)
  m <- bin_matrix(y, layout)
  lo <- hi <- m[1L, ]
  for (i in seq_len(layout$width)[-1L]) {
    lo <- pmin(lo, m[i, ], na.rm = TRUE)
    hi <- pmax(hi, m[i, ], na.rm = TRUE)
  }
  first <- (seq_len(layout$count) - 1L) * layout$width + 1L
  data.frame(first = as.integer(first),
             last = as.integer(pmin(first + layout$width - 1L, length(y))),
             lo = lo, hi = hi)
}

# Mean of each column of `p` within each bin of its rows.
bin_means <- function(p, nbins) {
  layout <- bin_layout(nrow(p), nbins)
  vapply(seq_len(ncol(p)), function(j)
    colMeans(bin_matrix(p[, j], layout), na.rm = TRUE),
    numeric(layout$count))
}

# Roughly one bin per pixel column of the device.
device_columns <- function() {
  px <- grDevices::dev.size("px")[1]
  as.integer(min(4000, max(200, ceiling(px))))
}

# A light version of each colour, mixed with white, for the run bands:
# opaque, so that devices without semi-transparency draw it too.
tint <- function(col, amount = 0.25) {
  rgb <- grDevices::col2rgb(col) / 255
  mixed <- 1 - amount * (1 - rgb)
  grDevices::rgb(mixed[1, ], mixed[2, ], mixed[3, ])
}

ou_stat_labels <- c(increment = "increment of the step", int_x = "mean level of the step",
                    int_x2 = "mean square of the step", int_x_dx = "Stratonovich integral x dx",
                    duration = "duration of the step")

# The values panel 2 draws, its axis label and each state's mean of it (NA
# where the model gives none).
statistic_values <- function(x, stat, index) plot_view(x)$values(x, stat, index)

# How plot() shows a fit (a family's `plot_view`): the column of panel 2 by
# default, the durations of the rows (NULL where every row is one unit) and
# the values of panel 2. A fit of coordinates shows a coordinate and its
# state means as they stand:
coordinate_plot_view <- list(
  stat = 1L,
  durations = function(x) NULL,
  values = function(x, stat, index)
    list(y = x$O[index, stat], label = colnames(x$O)[stat], means = unname(x$G[, stat])))

# under the OU model the integral of the stretch per unit time by default,
# against each state's mean level.
ou_plot_view <- function() {
  list(stat = 2L, durations = ou_row_durations, values = ou_statistic_values)
}

plot_view <- function(x) {
  family <- if (!is_family_fit(x)) thmm_family(x$model)
  if (is.null(family$plot_view)) coordinate_plot_view else family$plot_view
}

ou_statistic_values <- function(x, stat, index) {
  y <- x$O[index, stat]
  S <- n_states(x)
  durations <- row_durations(x)
  if (!is.null(durations) && stat %in% 2:3)
    y <- y / durations[index]
  means <- rep(NA_real_, S)
  if (stat == 2L) {
    rate <- x$G[, 2L]
    means <- ifelse(rate > 0, x$G[, 1L] / rate, NA_real_)
  }
  list(y = y, label = ou_stat_labels[[min(stat, length(ou_stat_labels))]], means = unname(means))
}

plot_loglik_trace <- function(x, ...) {
  iterations <- seq_along(x$loglik) - 1L
  graphics::plot(iterations, x$loglik, type = "b", pch = 20, xlab = "iteration",
                 ylab = "log-likelihood", main = "EM log-likelihood", ...)
}

# The legend sits in the top margin, right-aligned, so that it never covers
# data; the title moves to the left to make room.
state_legend <- function(S, ...) {
  usr <- graphics::par("usr")
  graphics::legend(usr[2], usr[4], legend = state_labels(S), xjust = 1, yjust = 0,
                   xpd = TRUE, horiz = TRUE, bty = "n", cex = 0.9, ...)
}

# The horizontal axis of panels 2 and 3, which share their range: dates and
# date-times as such, numbers written out in full (a million rows reads
# 1,000,000, not 1e+06), and no label that would run off the figure.
draw_x_axis <- function(rows, xlim) {
  like <- rows$time_class
  if (inherits(like, "Date")) {
    graphics::axis.Date(1, at = pretty(structure(xlim, class = "Date")))
    return(invisible())
  }
  if (inherits(like, "POSIXct")) {
    lim <- structure(xlim, class = c("POSIXct", "POSIXt"), tzone = attr(like, "tzone"))
    graphics::axis.POSIXct(1, at = pretty(lim), x = lim)
    return(invisible())
  }
  at <- pretty(xlim)
  at <- at[at >= xlim[1] & at <= xlim[2]]
  labels <- axis_numbers(at)
  # keep a label only where half of it fits between its tick and the figure's edge
  half <- graphics::strwidth(labels, cex = graphics::par("cex.axis")) / 2
  edges <- graphics::grconvertX(c(0, 1), "nfc", "user")
  fits <- at - half >= edges[1] & at + half <= edges[2]
  graphics::axis(1, at = at[fits], labels = labels[fits])
  invisible()
}

axis_numbers <- function(at) {
  whole <- all(abs(at - round(at)) < 1e-9 * pmax(1, abs(at)))
  if (whole) format(round(at), big.mark = ",", scientific = FALSE, trim = TRUE)
  else format(at, scientific = FALSE, trim = TRUE, drop0trailing = TRUE)
}

draw_sequence_breaks <- function(rows) {
  # past a few hundred the lines would merge into a grey wash
  if (length(rows$breaks) && length(rows$breaks) <= 200L)
    graphics::abline(v = rows$breaks, lty = 3, col = "grey40")
}

plot_statistic <- function(x, col, stat, rows, ...) {
  S <- n_states(x)
  values <- statistic_values(x, stat, rows$index)
  y <- values$y
  states <- x$states[rows$index]
  shown <- sort(unique(states))
  seen <- rep(NA_real_, S)
  seen[shown] <- values$means[shown]
  ylim <- range(c(y, seen), na.rm = TRUE, finite = TRUE)
  # a stretch that never observed this statistic still gets its axes
  if (!all(is.finite(ylim))) {
    whole <- x$O[, stat]
    ylim <- if (all(is.na(whole))) c(0, 1) else range(whole, na.rm = TRUE)
  }
  xlim <- c(rows$left[1], rows$right[length(rows$right)])
  graphics::plot(xlim, ylim, type = "n", xlab = rows$xlab, ylab = values$label, xaxs = "i",
                 xaxt = "n", ...)
  draw_x_axis(rows, xlim)
  graphics::title(main = paste0("Decoded states", rows$title), adj = 0)
  usr <- graphics::par("usr")
  n <- length(y)
  ncols <- device_columns()
  bands <- state_bands(states, S, ncols)
  graphics::rect(rows$left[bands$start], usr[3], rows$right[bands$end], usr[4],
                 col = tint(col)[bands$state], border = NA)
  mid <- rows$at
  if (n <= ncols) {
    graphics::lines(mid, y, col = "grey60")
    graphics::points(mid, y, pch = 20, col = col[states], cex = 0.7)
  } else {
    # one envelope per state, so that what each state covers stays apparent
    # where the states alternate faster than the columns
    by_count <- shown[order(tabulate(states, S)[shown], decreasing = TRUE)]
    for (j in by_count) {
      env <- bin_envelope(ifelse(states == j, y, NA), ncols)
      env <- env[!is.na(env$lo), , drop = FALSE]
      graphics::segments(mid[env$first], env$lo, mid[env$first], env$hi, col = col[j])
      # where a column holds one value, segments() has nothing to draw
      flat <- env$lo == env$hi
      if (any(flat))
        graphics::points(mid[env$first[flat]], env$lo[flat], pch = ".", col = col[j])
    }
  }
  if (any(!is.na(seen)))
    graphics::abline(h = seen, col = "white", lwd = 4)
  if (any(!is.na(seen)))
    graphics::abline(h = seen, col = col, lwd = 2, lty = 2)
  draw_sequence_breaks(rows)
  gaps <- which(!x$observed[rows$index])
  if (length(gaps)) {
    at <- mid[gaps]
    if (length(at) > ncols)
      at <- unique(round(at / diff(xlim) * ncols)) * diff(xlim) / ncols
    graphics::rug(at, col = "grey40")
  }
  graphics::box()
  state_legend(S, pch = 15, col = col)
}

# The background bands of the decoded-state panel: one per run of a state,
# or, when there are more runs than columns to show them, one per run of the
# state that holds most rows of a column, in row positions either way.
state_bands <- function(states, S, ncols) {
  runs <- state_runs(states)
  if (nrow(runs) <= ncols)
    return(runs)
  shares <- bin_shares(states, S, ncols)
  layout <- bin_layout(length(states), ncols)
  columns <- state_runs(max.col(shares, ties.method = "first"))
  data.frame(start = (columns$start - 1L) * layout$width + 1L,
             end = pmin(columns$end * layout$width, length(states)),
             state = columns$state)
}

# Rows decoded as each state within each bin: a bins x S matrix of counts.
bin_shares <- function(states, S, nbins) {
  layout <- bin_layout(length(states), nbins)
  m <- bin_matrix(states, layout)
  vapply(seq_len(S), function(j) colSums(m == j, na.rm = TRUE), numeric(layout$count))
}

plot_posterior <- function(x, col, rows, ...) {
  S <- n_states(x)
  p <- x$posterior[rows$index, , drop = FALSE]
  left <- rows$left
  right <- rows$right
  ncols <- device_columns()
  if (nrow(p) > ncols) {
    layout <- bin_layout(nrow(p), ncols)
    first <- (seq_len(layout$count) - 1L) * layout$width + 1L
    last <- pmin(first + layout$width - 1L, nrow(p))
    p <- bin_means(p, ncols)
    left <- left[first]
    right <- right[last]
  }
  xlim <- c(rows$left[1], rows$right[length(rows$right)])
  graphics::plot(xlim, c(0, 1), type = "n", xlab = rows$xlab, ylab = "probability",
                 xaxs = "i", yaxs = "i", xaxt = "n", ...)
  draw_x_axis(rows, xlim)
  graphics::title(main = paste0("State posterior probabilities", rows$title), adj = 0)
  # a step per row (or column): a row's probabilities hold over its whole span
  # rather than being interpolated into spikes between neighbours
  at <- as.vector(rbind(left, right))
  upper <- p
  for (j in seq_len(S)[-1L])
    upper[, j] <- upper[, j - 1L] + p[, j]
  lower <- cbind(0, upper[, -S, drop = FALSE])
  for (j in seq_len(S)) {
    hi <- rep(upper[, j], each = 2L)
    lo <- rep(lower[, j], each = 2L)
    graphics::polygon(c(at, rev(at)), c(hi, rev(lo)), col = col[j], border = NA)
  }
  draw_sequence_breaks(rows)
  graphics::box()
  state_legend(S, fill = col, border = NA)
}
