# A quick look at threads over many short sequences: 1,000 sequences of 100
# rows (S = 4, K = 2, well separated), seconds per EM iteration at 1 and 8
# threads, scaled and log space; wall time, median of 3 repeats.
#
#   Rscript bench/sequences_threads.R [LIB]
args <- commandArgs(trailingOnly = TRUE)
library(Velmora, lib.loc = if (length(args)) args[1] else NULL)
set.seed(1)
n <- 1e5
state <- rep(rep(1:4, length.out = n / 50), each = 50)
O <- cbind(rnorm(n, c(0, 6, 0, 6)[state]), rnorm(n, c(0, 0, 6, 6)[state]))
G <- cbind(c(0.2, 5.8, 0.1, 6.1), c(0.1, -0.2, 5.9, 6.2))
init <- rep(0.25, 4)
trans <- matrix(0.05 / 3, 4, 4)
diag(trans) <- 0.95
run <- function(threads, maxit, arithmetic)
  .Call(Velmora:::C_thmm_fit_sequences, O, NULL, rep(100L, 1000), G, NULL, init, trans,
        list(model = 0L, kappa = 0.5, maxit = maxit, minit = maxit, tol = 0, verbose = 0L,
             threads = threads, arithmetic = arithmetic))
for (arithmetic in 1:0) for (threads in c(1L, 8L)) {
  per_iteration <- stats::median(replicate(3, {
    t0 <- system.time(run(threads, 0L, arithmetic))[["elapsed"]]
    t1 <- system.time(run(threads, 10L, arithmetic))[["elapsed"]]
    (t1 - t0) / 10
  }))
  cat(sprintf("%-6s threads %d: %.3g s per iteration\n",
              if (arithmetic == 1L) "scaled" else "log", threads, per_iteration))
}
