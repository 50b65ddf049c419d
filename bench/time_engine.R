# One timing child of bench/engine.R:
#   Rscript bench/time_engine.R N S NSEQ ARITHMETIC THREADS M0 M1 REPS [SAVE]
# Fits the headline-style data (bench/common.R, squared distance, K = 2, well
# separated) cut into NSEQ equal sequences with C_thmm_fit_sequences, in log
# space (ARITHMETIC 0) or scaled (1), on THREADS threads. Prints one line
#   ENGINE,n,S,nseq,arithmetic,threads,cpu,wall,iters_ok,cpu_reps,wall_reps
# where cpu and wall are medians over REPS of
# (time(maxit = M1) - time(maxit = M0)) / (M1 - M0). Both clocks are kept:
# CPU time is immune to other work on a shared machine but sums over threads,
# so it measures a threaded fit's cost, not its speed. With SAVE, the
# maxit = M1 result of the first repeat goes there (uncompressed RDS) so the
# parent can compare thread counts bit for bit.
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(bench_dir, "common.R"))
n <- as.numeric(args[1]); S <- as.integer(args[2]); nseq <- as.integer(args[3])
arithmetic <- as.integer(args[4]); threads <- as.integer(args[5])
m0 <- as.integer(args[6]); m1 <- as.integer(args[7]); reps <- as.integer(args[8])
save_file <- if (length(args) >= 9) args[9] else ""
velmora_lib <- Sys.getenv("VELMORA_BENCH_VLIB")
library(Velmora, lib.loc = if (nzchar(velmora_lib)) velmora_lib else NULL)

d <- bench_data("sqdist", n, S, "wide")
lengths <- sequence_lengths(n, nseq)
fit <- Velmora:::C_thmm_fit_sequences
run <- function(maxit) {
  control <- list(model = 0L, kappa = d$kappa, maxit = maxit, minit = maxit, tol = 0,
                  verbose = 0L, threads = threads, arithmetic = arithmetic)
  .Call(fit, d$O, NULL, lengths, d$G, NULL, d$init, d$trans, control)
}

clocks <- function() {
  p <- proc.time()
  c(cpu = p[["user.self"]] + p[["sys.self"]], wall = p[["elapsed"]])
}
timed <- function(maxit) {
  gc(FALSE)
  t <- clocks()
  r <- run(maxit)
  list(seconds = clocks() - t, result = r)
}

invisible(run(m0))  # warm-up: loads code, starts the thread pool, touches the tables
cpu <- wall <- numeric(reps)
ok <- TRUE
for (r in seq_len(reps)) {
  a <- timed(m0)
  b <- timed(m1)
  if (!identical(a$result$iter, m0) || !identical(b$result$iter, m1)) ok <- FALSE
  per <- (b$seconds - a$seconds) / (m1 - m0)
  cpu[r] <- per[["cpu"]]
  wall[r] <- per[["wall"]]
  if (r == 1L && nzchar(save_file)) saveRDS(b$result, save_file, compress = FALSE)
  rm(a, b)
}
cat(sprintf("ENGINE,%.0f,%d,%d,%d,%d,%.6g,%.6g,%s,%s,%s\n", n, S, nseq, arithmetic, threads,
            stats::median(cpu), stats::median(wall), ok,
            paste(signif(cpu, 4), collapse = ":"), paste(signif(wall, 4), collapse = ":")))
