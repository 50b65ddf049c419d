# Threads against one thread at every size: one sequence of n rows (S = 4,
# K = 2), seconds per EM iteration of the native routine at 1, 2, 4 and 8
# threads, scaled and log space; median of `reps` repeats of 10 iterations
# less a fit with none. The ratio column is the thread count's time over one
# thread's. The phases of a fit below the crossover run on one thread by
# design, so no ratio should pass 1.1 on a quiet machine.
#
#   Rscript bench/threads_crossover.R [LIB] [reps]
args <- commandArgs(trailingOnly = TRUE)
library(Velmora, lib.loc = if (length(args) && nzchar(args[1])) args[1] else NULL)
reps <- if (length(args) > 1) as.integer(args[2]) else 5L
S <- 4L
G <- cbind(c(0.2, 5.8, 0.1, 6.1), c(0.1, -0.2, 5.9, 6.2))
init <- rep(0.25, S)
trans <- matrix(0.05 / 3, S, S)
diag(trans) <- 0.95
run <- function(O, lengths, threads, maxit, arithmetic)
  .Call(Velmora:::C_thmm_fit_sequences, O, NULL, lengths, G, NULL, init, trans,
        list(model = 0L, kappa = 0.5, maxit = maxit, minit = maxit, tol = 0, verbose = 0L,
             threads = threads, arithmetic = arithmetic))
per_iteration <- function(O, lengths, threads, arithmetic) {
  iters <- 10L
  stats::median(replicate(reps, {
    t0 <- system.time(run(O, lengths, threads, 0L, arithmetic))[["elapsed"]]
    t1 <- system.time(run(O, lengths, threads, iters, arithmetic))[["elapsed"]]
    max(t1 - t0, 0) / iters
  }))
}
cat(sprintf("logical CPUs %d; load average %s\n", parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = "")))
set.seed(1)
for (n in c(100, 1000, 3000, 1e4, 3e4, 1e5, 1e6)) {
  state <- rep(rep(1:4, length.out = ceiling(n / 50)), each = 50)[seq_len(n)]
  O <- cbind(rnorm(n, c(0, 6, 0, 6)[state]), rnorm(n, c(0, 0, 6, 6)[state]))
  for (arithmetic in 1:0) {
    one <- per_iteration(O, as.integer(n), 1L, arithmetic)
    for (threads in c(1L, 2L, 4L, 8L)) {
      t <- if (threads == 1L) one else per_iteration(O, as.integer(n), threads, arithmetic)
      cat(sprintf("n %7d %-6s threads %d: %9.3g s per iteration  ratio %.2f\n", as.integer(n),
                  if (arithmetic == 1L) "scaled" else "log", threads, t, t / one))
    }
  }
}
