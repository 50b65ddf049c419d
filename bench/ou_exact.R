# Recovery and interval coverage of the ou_exact family in the setting of
# the README's "Tracks of (time, position)": two tracks of 300 and 200 time
# units (1500 and 1000 readings at 5 per unit, as there) at exponential gaps
# of PER_UNIT readings per unit on average, simulated by thmm_simulate(model = "ou", times =) with
# drift -2 - x and 4 - 2x (so levels -2 and 2, rates 1 and 2) and
# sigma^2 = 1 / (2 kappa) = 1. The state of the simulator changes at whole
# times, not at readings, so the fit meets a switch inside a gap now and
# then, as real tracks would.
# With SWITCH = readings, the same tracks but the state switches only at a
# reading (with probability 1 - 0.95^dt since the one before), the process
# the family models exactly.
#   Rscript bench/ou_exact.R SWITCH DATASETS PER_UNIT [PER_UNIT ...]
# SWITCH is units (thmm_simulate's paths) or readings.
# Prints per setting the mean estimates and how often each 95% interval
# (confint()) covered the truth. VELMORA_BENCH_VLIB picks the Velmora library.
args <- commandArgs(trailingOnly = TRUE)
switching <- match.arg(args[1], c("units", "readings"))
datasets <- as.integer(args[2])
per_units <- as.numeric(args[-(1:2)])
velmora_lib <- Sys.getenv("VELMORA_BENCH_VLIB")
library(Velmora, lib.loc = if (nzchar(velmora_lib)) velmora_lib else NULL)
truth <- c(level1 = -2, level2 = 2, rate1 = 1, rate2 = 2, sigma1 = 1, sigma2 = 1)

# One track of `span` time units whose state switches at readings.
track_switching_at_readings <- function(span, per_unit) {
  times <- c(0, cumsum(stats::rexp(ceiling(span * per_unit * 1.2), per_unit)))
  times <- times[times <= span]
  level <- c(-2, 2); rate <- c(1, 2)
  n <- length(times)
  s <- integer(n)
  x <- numeric(n)
  s[1] <- sample.int(2, 1)
  x[1] <- stats::rnorm(1, level[s[1]], 1 / sqrt(2 * rate[s[1]]))
  for (t in 2:n) {
    dt <- times[t] - times[t - 1]
    s[t] <- if (stats::runif(1) < 1 - 0.95^dt) 3L - s[t - 1] else s[t - 1]
    j <- s[t]
    phi <- exp(-rate[j] * dt)
    x[t] <- level[j] + (x[t - 1] - level[j]) * phi +
      sqrt((1 - phi^2) / (2 * rate[j])) * stats::rnorm(1)
  }
  list(times = times, path = x)
}

one_data_set <- function(seed, per_unit) {
  set.seed(seed)
  sim <- if (switching == "readings") {
    parts <- list(track_switching_at_readings(300, per_unit),
                  track_switching_at_readings(200, per_unit))
    list(times = lapply(parts, `[[`, "times"), path = lapply(parts, `[[`, "path"))
  } else thmm_simulate(G = cbind(level = c(-2, 4), rate = c(1, 2)), init = c(0.5, 0.5),
                       trans = matrix(c(.95, .05, .05, .95), 2), model = "ou", kappa = 0.5,
                       times = list(c(0, cumsum(rexp(400 * per_unit, per_unit))),
                                    c(0, cumsum(rexp(300 * per_unit, per_unit)))))
  tracks <- data.frame(id = rep(1:2, lengths(sim$times)), time = unlist(sim$times),
                       position = unlist(sim$path))
  keep <- tracks$time <= c(300, 200)[tracks$id]
  fit <- thmm_fit(data = tracks[keep, ], response = "position", id = "id", time = "time",
                  nstates = 2, model = "ou_exact", threads = 1L)
  ci <- confint(fit)[1:6, ]
  p <- fit$params
  est <- c(p$level, p$rate, p$sigma)
  rbind(estimate = est, covered = as.numeric(ci[, 1] < truth & truth < ci[, 2]))
}

for (per_unit in per_units) {
  started <- proc.time()[["elapsed"]]
  runs <- lapply(seq_len(datasets), function(i) one_data_set(1000 + i, per_unit))
  est <- t(vapply(runs, function(r) r["estimate", ], numeric(6)))
  cov <- t(vapply(runs, function(r) r["covered", ], numeric(6)))
  colnames(est) <- colnames(cov) <- names(truth)
  cat(sprintf("switching at %s, per_unit %g, %d data sets, %.1f s\n", switching, per_unit,
              datasets,
              proc.time()[["elapsed"]] - started))
  print(round(rbind(truth = truth, mean = colMeans(est), sd = apply(est, 2, sd),
                    coverage = colMeans(cov)), 3))
}
