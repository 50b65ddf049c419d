# One timing child of the many-sequences point:
#   Rscript bench/time_sequences.R TOOL N NSEQ S M0 M1 REPS
# TOOL: velmora (C_thmm_fit_sequences), velmora-fit (C_thmm_fit, NSEQ = 1 only)
# or pomegranate (a list of NSEQ arrays). Prints one line
# "SEQRESULT,tool,n,nseq,S,per_iter,iters_ok,detail" like time_one.R's, in CPU
# seconds per iteration: the median over REPS of
# (time(maxit = M1) - time(maxit = M0)) / (M1 - M0).
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(bench_dir, "common.R"))
tool <- args[1]
n <- as.numeric(args[2]); nseq <- as.integer(args[3]); S <- as.integer(args[4])
m0 <- as.integer(args[5]); m1 <- as.integer(args[6]); reps <- as.integer(args[7])
velmora_lib <- Sys.getenv("VELMORA_BENCH_VLIB")

d <- bench_data(sequences_point$kind, n, S, sequences_point$sep)
lengths <- sequence_lengths(n, nseq)

if (tool == "pomegranate") {
  data_file <- tempfile(fileext = ".f64")
  writeBin(as.vector(t(d$O)), data_file)
  out <- system2("/usr/bin/python3",
                 c(file.path(bench_dir, "peer_pomegranate.py"), data_file, n, ncol(d$O), S,
                   paste(as.vector(t(d$G)), collapse = ":"), paste(d$init, collapse = ":"),
                   paste(as.vector(t(d$trans)), collapse = ":"), m0, m1, reps, lengths[1]),
                 stdout = TRUE)
  unlink(data_file)
  diffs <- as.numeric(strsplit(tail(out, 1), ",")[[1]])
  ok <- length(diffs) == reps && all(is.finite(diffs))
} else {
  library(Velmora, lib.loc = if (nzchar(velmora_lib)) velmora_lib else NULL)
  run <- if (tool == "velmora") {
    fit <- Velmora:::C_thmm_fit_sequences
    function(maxit) {
      control <- list(model = d$model, kappa = d$kappa, maxit = as.integer(maxit),
                      minit = as.integer(maxit), tol = 0, verbose = 0L)
      .Call(fit, d$O, NULL, lengths, d$G, NULL, d$init, d$trans, control)$iter
    }
  } else if (tool == "velmora-fit" && nseq == 1L) {
    fit <- Velmora:::C_thmm_fit
    function(maxit) {
      .Call(fit, d$O, NULL, d$G, NULL, d$init, d$trans, d$model, d$kappa,
            as.integer(maxit), as.integer(maxit), 0, 0L)$iter
    }
  } else {
    stop("unknown tool or layout: ", tool, " with ", nseq, " sequences", call. = FALSE)
  }
  run(m0)  # warm-up: loads code and touches the tables once
  diffs <- numeric(reps)
  ok <- TRUE
  for (r in seq_len(reps)) {
    k0 <- NA; k1 <- NA
    t0 <- elapsed(k0 <- run(m0))
    t1 <- elapsed(k1 <- run(m1))
    if (!identical(k0, m0) || !identical(k1, m1)) ok <- FALSE
    diffs[r] <- (t1 - t0) / (m1 - m0)
  }
}
cat(sprintf("SEQRESULT,%s,%.0f,%d,%d,%.6g,%s,%s\n", tool, n, nseq, S, stats::median(diffs),
            ok, paste(signif(diffs, 4), collapse = ":")))
