state_runs <- Velmora:::state_runs
bin_envelope <- Velmora:::bin_envelope
bin_means <- Velmora:::bin_means
bin_shares <- Velmora:::bin_shares
state_bands <- Velmora:::state_bands

plot_to_png <- function(expr) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 600)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  force(expr)
}

sqdist_fit <- function() {
  set.seed(31)
  w <- faithful$waiting
  thmm_fit(list(a = cbind(waiting = w[1:150]), b = cbind(waiting = c(w[151:200], NA, NA, w[201:272]))),
           nstates = 2, kappa = 1 / 72)
}

ou_fit <- function() {
  set.seed(32)
  sim <- thmm_simulate(150, cbind(c(-1, 2), c(1, 1)), c(0.5, 0.5), iface_trans2,
                       model = "ou", kappa = 1, substeps = 10)
  thmm_fit(sim$O, nstates = 2, model = "ou", kappa = 1)
}

test_that("runs of the decoded path are those of rle()", {
  set.seed(33)
  for (states in list(sample(1:3, 200, TRUE, prob = c(0.8, 0.1, 0.1)), 2L, c(1L, 1L, 1L),
                      rep(c(2L, 1L), c(5, 7)))) {
    runs <- state_runs(states)
    r <- rle(states)
    expect_identical(runs$state, r$values)
    expect_identical(runs$end, cumsum(r$lengths))
    expect_identical(runs$start, cumsum(r$lengths) - r$lengths + 1L)
  }
  expect_identical(nrow(state_runs(integer(0))), 0L)
})

test_that("per-column envelopes, means and state counts match tapply and table", {
  set.seed(34)
  n <- 1003
  y <- rnorm(n)
  y[c(5, 400:420)] <- NA            # 400:420 holds a whole bin of 10 rows
  env <- bin_envelope(y, 101)
  bin <- ceiling(seq_len(n) / 10)    # 1003 rows in at most 101 bins of 10
  lo <- suppressWarnings(tapply(y, bin, min, na.rm = TRUE))
  hi <- suppressWarnings(tapply(y, bin, max, na.rm = TRUE))
  lo[!is.finite(lo)] <- NA
  hi[!is.finite(hi)] <- NA
  expect_identical(nrow(env), 101L)
  expect_identical(env$lo, as.vector(lo))
  expect_identical(env$hi, as.vector(hi))
  expect_identical(env$first, as.integer(seq(1, n, by = 10)))
  expect_identical(env$last, as.integer(pmin(seq(10, 1010, by = 10), n)))
  # fewer rows than bins: every row is its own bin
  expect_identical(bin_envelope(y[1:7], 50)$lo, y[1:7])

  p <- matrix(runif(3 * n), n, 3)
  p <- p / rowSums(p)
  means <- bin_means(p, 101)
  expect_equal(means, unname(rowsum(p, bin) / as.vector(table(bin))))
  expect_equal(rowSums(means), rep(1, 101))

  states <- sample(1:3, n, TRUE)
  shares <- bin_shares(states, 3L, 101)
  expect_equal(shares, unclass(table(bin, factor(states, 1:3))), ignore_attr = TRUE)
})

test_that("run bands are the runs while they fit the columns, else the dominant state per column", {
  states <- rep(c(1L, 2L, 1L, 3L), c(30, 50, 5, 15))
  expect_identical(state_bands(states, 3L, 200), state_runs(states))
  set.seed(35)
  busy <- sample(1:2, 1000, TRUE, prob = c(0.7, 0.3))
  bands <- state_bands(busy, 2L, 100)
  expect_identical(bands$start[1], 1L)
  expect_identical(bands$end[nrow(bands)], 1000L)
  expect_identical(bands$start[-1], bands$end[-nrow(bands)] + 1L)
  bin <- ceiling(seq_along(busy) / 10)
  dominant <- apply(table(bin, busy), 1, which.max)
  expect_identical(rep(bands$state, bands$end - bands$start + 1L), rep(unname(dominant), each = 10))
})

test_that("plot draws every panel, by number or name, and returns the fit invisibly", {
  fit <- sqdist_fit()
  plot_to_png({
    expect_invisible(plot(fit))
    expect_identical(plot(fit), fit)
    expect_silent(plot(fit, which = c("states", "posterior"), sequence = "b"))
    expect_silent(plot(fit, which = "loglik"))
    expect_silent(plot(fit, which = 2, stat = "waiting"))
    expect_silent(plot(fit, which = 2:3, window = c(140, 170)))
    expect_silent(plot(fit, which = 2:3, sequence = 2, window = 40:60))
  })
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(fit, which = "trace"), "'which' must be a subset of 1:3 or of \"loglik\"")
  expect_error(plot(fit, stat = "speed"), "or one of its names \\(waiting")
  expect_error(plot(fit, window = 5), "'window' must give a range")
  expect_error(plot(fit, window = c(500, 600)), "'window' \\(500 to 600\\) holds no row")
  if (exists("plot_residuals", envir = asNamespace("Velmora"), inherits = FALSE)) {
    expect_invisible(plot(fit, which = "residuals"))
  } else {
    expect_error(plot(fit, which = "residuals"), "need plot_residuals")
  }
})

test_that("window picks the rows whose span lies in the range, sequence breaks included", {
  fit <- sqdist_fit()
  rows <- Velmora:::plotted_rows(fit, NULL)
  expect_identical(rows$breaks, 150.5)
  w <- Velmora:::window_rows(rows, c(140, 160))
  expect_identical(w$index, 140:160)
  expect_identical(w$breaks, 150.5)
  w2 <- Velmora:::window_rows(Velmora:::plotted_rows(fit, "b"), c(10, 12))
  expect_identical(w2$index, 150L + 10:12)
  expect_length(w2$breaks, 0)
})

test_that("the states panel draws state means: centres, or a / b for the OU mean level", {
  fit <- sqdist_fit()
  v <- Velmora:::statistic_values(fit, 1L, 1:5)
  expect_identical(v$means, unname(fit$G[, 1]))
  ou <- ou_fit()
  v <- Velmora:::statistic_values(ou, 2L, seq_len(ou$n))
  expect_identical(v$label, "mean level of the step")
  expect_equal(v$means, unname(ifelse(ou$G[, 2] > 0, ou$G[, 1] / ou$G[, 2], NA)))
  expect_identical(v$y, unname(ou$O[, 2]))
  expect_identical(Velmora:::statistic_values(ou, 4L, 1:3)$label, "Stratonovich integral x dx")
  expect_true(all(is.na(Velmora:::statistic_values(ou, 1L, 1:3)$means)))
  plot_to_png({
    expect_silent(plot(ou))
    expect_silent(plot(ou, which = "states", stat = "int_x_dx"))
  })
})

test_that("OU stretches with durations put the panels on a time axis", {
  ou <- ou_fit()
  set.seed(36)
  d <- runif(ou$n, 0.5, 1.5)
  ou$O <- cbind(ou$O, duration = d)
  rows <- Velmora:::plotted_rows(ou, NULL)
  expect_equal(rows$right, cumsum(d))
  expect_equal(rows$left, c(0, cumsum(d)[-ou$n]))
  expect_identical(rows$xlab, "time")
  v <- Velmora:::statistic_values(ou, 2L, seq_len(ou$n))
  expect_equal(v$y, unname(ou$O[, 2] / d))
  w <- Velmora:::window_rows(rows, c(10, 20))
  mid <- (rows$left + rows$right) / 2
  expect_identical(w$index, which(mid >= 10 & mid <= 20))
  plot_to_png(expect_silent(plot(ou, which = 2:3, window = c(10, 60))))
})

test_that("a fit longer than the device is wide is drawn per column", {
  set.seed(37)
  trans <- matrix(c(0.99, 0.01, 0.02, 0.98), 2, byrow = TRUE)
  sim <- thmm_simulate(6000, G = cbind(speed = c(0, 2)), init = c(1, 0), trans = trans,
                       kappa = 2)
  sim$O[100:110, ] <- NA
  expect_warning(fit <- thmm_fit(sim$O, nstates = 2, kappa = 2, maxit = 3), "did not converge")
  plot_to_png({
    expect_true(nrow(fit$O) > grDevices::dev.size("px")[1])
    expect_invisible(plot(fit))
    expect_silent(plot(fit, which = "states", window = c(2000, 2300)))
  })
})

test_that("the states and posterior panels span the same range, with axes written out", {
  set.seed(1)
  fit <- thmm_fit(faithful$waiting, nstates = 2)
  ranges <- plot_to_png({
    plot(fit, which = "states")
    states <- graphics::par("usr")[1:2]
    plot(fit, which = "posterior")
    list(states = states, posterior = graphics::par("usr")[1:2])
  })
  expect_identical(ranges$states, c(0.5, 272.5))
  expect_identical(ranges$posterior, ranges$states)
  expect_identical(Velmora:::axis_numbers(c(0, 2e5, 1e6)), c("0", "200,000", "1,000,000"))
  expect_identical(Velmora:::axis_numbers(c(0, 0.5, 1)), c("0", "0.5", "1"))
  # a fit of a frame with dates draws one sequence against its dates
  days <- as.Date("2024-01-01") + c(0, 1, 3, 7, 8, 20)
  timed <- thmm_fit(data = data.frame(day = days, y = c(1, 1.2, 5, 5.1, 1, 5)), time = "day",
                    G = c(1, 5), kappa = 2)
  rows <- Velmora:::plotted_rows(timed, NULL)
  expect_identical(rows$at, as.numeric(days))
  expect_identical(rows$left[-1], rows$right[-6])
  expect_identical(rows$xlab, "day")
  plot_to_png({
    expect_silent(plot(timed, which = 2:3))
    expect_silent(plot(timed, which = "states", window = days[c(2, 5)]))
  })
})
