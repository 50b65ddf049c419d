# Idle workers under load: 1e6 one-row sequences (S = 2, K = 1, 10 EM
# iterations) on 1, 8, 15 and 16 threads, with `busy` busy loops started
# beside the fit; wall seconds of the whole fit, median of `reps`. Workers
# that spin while they wait collapse once the threads reach the free cores;
# sleeping ones stay near their best time.
#
#   Rscript bench/idle_workers.R [LIB] [busy] [reps] [threads...]
args <- commandArgs(trailingOnly = TRUE)
library(Velmora, lib.loc = if (length(args) && nzchar(args[1])) args[1] else NULL)
busy <- if (length(args) > 1) as.integer(args[2]) else 3L
reps <- if (length(args) > 2) as.integer(args[3]) else 3L
counts <- if (length(args) > 3) as.integer(args[-(1:3)]) else c(1L, 8L, 15L, 16L)
n <- 1e6
set.seed(1)
O <- matrix(rnorm(n) + sample(c(0, 3), n, replace = TRUE))
run <- function(threads)
  .Call(Velmora:::C_thmm_fit_sequences, O, NULL, rep(1L, n), matrix(c(0, 3)), NULL,
        c(0.5, 0.5), matrix(c(0.9, 0.1, 0.1, 0.9), 2),
        list(model = 0L, kappa = 0.5, maxit = 10L, minit = 10L, tol = 0, verbose = 0L,
             threads = threads, arithmetic = 1L))
loops <- vapply(seq_len(busy), function(i) {
  p <- parallel::mcparallel(repeat NULL, silent = TRUE)
  p$pid
}, 1L)
on.exit(tools::pskill(loops, tools::SIGKILL), add = TRUE)
Sys.sleep(1)
cat(sprintf("logical CPUs %d, busy loops %d, load average %s\n", parallel::detectCores(),
            busy, paste(readLines("/proc/loadavg"), collapse = "")))
for (threads in counts) {
  times <- replicate(reps, system.time(run(threads))[["elapsed"]])
  cat(sprintf("threads %2d: %6.2f s (median of %d; range %.2f-%.2f)\n", threads,
              stats::median(times), reps, min(times), max(times)))
}
tools::pskill(loops, tools::SIGKILL)
