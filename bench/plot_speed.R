# Time plot() of a long fit: Rscript bench/plot_speed.R [n] [png]
# Fits n rows (default 1e6) of three sticky states in two statistics, then
# times plot(fit) drawn to a PNG file (default bench/plot_1e6.png) and, beside
# it, the states panel on a window and on a null device, and an OU fit's
# panels. Reports elapsed seconds (the plot is what a user waits for).
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(bench_dir, "common.R"))
n <- if (length(args) >= 1L) as.numeric(args[1]) else 1e6
png_file <- if (length(args) >= 2L) args[2] else file.path(bench_dir, "plot_1e6.png")
suppressPackageStartupMessages(library(Velmora))

d <- sqdist_data(n, 3L, "wide")
O <- d$O
colnames(O) <- c("speed", "turn")
# a few gaps, so the gap ticks are part of what is timed
O[sample.int(n, n / 1000), ] <- NA
fit_time <- system.time(
  fit <- thmm_fit(O, G = d$G, kappa = 0.5, maxit = 10L, tol = 0))[["elapsed"]]
cat(sprintf("fit: n = %g, S = 3, 10 iterations in %.1f s; %d runs of the decoded state\n",
            n, fit_time, nrow(Velmora:::state_runs(fit$states))))

timed <- function(label, expr) {
  gc(FALSE)
  t <- system.time(force(expr))[["elapsed"]]
  cat(sprintf("%-48s %6.2f s\n", label, t))
  invisible(t)
}

t_png <- timed(sprintf("plot(fit) to a 1200 x 1000 PNG (%s)", basename(png_file)), {
  grDevices::png(png_file, width = 1200, height = 1000, res = 110)
  plot(fit)
  grDevices::dev.off()
})
timed("plot(fit) on a null pdf device", {
  grDevices::pdf(NULL)
  plot(fit)
  grDevices::dev.off()
})
timed("plot(fit, which = 2, window = c(1e5, 1.05e5)), PNG", {
  grDevices::png(tempfile(fileext = ".png"), width = 1200, height = 500, res = 110)
  plot(fit, which = "states", window = c(1e5, 1.05e5))
  grDevices::dev.off()
})

trans <- matrix(c(0.998, 0.002, 0.002, 0.998), 2, byrow = TRUE)
set.seed(5)
m <- min(n, 2e5)
sim <- thmm_simulate(m, G = cbind(level = c(-2, 4), rate = c(1, 2)), init = c(0.5, 0.5),
                     trans = trans, model = "ou", kappa = 0.5, substeps = 4)
ou <- thmm_fit(sim$O, G = cbind(c(-2, 4), c(1, 2)), model = "ou", kappa = 0.5,
               maxit = 5L, tol = 0)
timed(sprintf("OU fit of %g rows: plot(fit), PNG", m), {
  grDevices::png(tempfile(fileext = ".png"), width = 1200, height = 1000, res = 110)
  plot(ou)
  grDevices::dev.off()
})
if (t_png > 2) cat("plot(fit) took more than the 2 s target\n")
