# Scale: one fit of n observations and S states (default n = 1e7, S = 2, K = 2
# statistics) in a child R process, with its peak resident memory set against
# what the fit's tables need:
#
#   tables = n * S * (4 doubles: log_emission, log_alpha, log_beta, posterior
#                     + 1 int: back_pointer) = 36 n S bytes
#            + n ints for the decoded path (the result's "states")
#   peak   = R session baseline + O's storage (8 n K bytes, held once) + tables
#
#   Rscript bench/scale.R [n] [S] [maxit]
#   VELMORA_BENCH_VLIB=/path/to/lib Rscript bench/scale.R 1e8 2 2
#
# The observations are written to a raw file by one child and read back by the
# fitting child, so no generation temporaries sit in its heap. The fitting
# child reads VmRSS and VmHWM from /proc/self/status: the session baseline
# after loading the package, the resident set with O loaded, and the peak over
# the fit after resetting the kernel's high-water mark (5 to clear_refs).
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e7
S <- if (length(args) >= 2) as.integer(args[[2]]) else 2L
maxit <- if (length(args) >= 3) as.integer(args[[3]]) else 10L
K <- 2L
stopifnot(n >= 2, n <= .Machine$integer.max, S >= 1)

if (!file.exists("/proc/self/status")) stop("needs Linux /proc to read resident memory")
vlib <- Sys.getenv("VELMORA_BENCH_VLIB")
rscript <- file.path(R.home("bin"), "Rscript")
work <- tempfile("velmora-scale-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)
data_file <- file.path(work, "O.bin")

run_child <- function(lines) {
  script <- tempfile(tmpdir = work, fileext = ".R")
  writeLines(lines, script)
  out <- system2(rscript, c("--vanilla", shQuote(script)), stdout = TRUE, stderr = "")
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("child R failed with status ", status)
  out
}

# Two-state-like data: S well separated means on a line, visited in runs of
# 100 observations, unit noise. Written column by column to bound the
# generator's memory.
invisible(run_child(c(
  sprintf("n <- %.0f; S <- %d; K <- %d", n, S, K),
  "set.seed(42)",
  "means <- 6 * (seq_len(S) - 1)",
  sprintf("con <- file(%s, 'wb')", deparse(data_file)),
  "for (k in seq_len(K)) {",
  "  for (from in seq(1, n, by = 1e7)) {",
  "    t <- seq(from, min(n, from + 1e7 - 1))",
  "    writeBin(means[((t - 1) %/% 100) %% S + 1] + rnorm(length(t)), con)",
  "  }",
  "}",
  "close(con)")))

fit_lines <- c(
  if (nzchar(vlib)) sprintf("library(Velmora, lib.loc = %s)", deparse(vlib)) else
    "library(Velmora)",
  "kb <- function(field) {",
  "  line <- grep(paste0('^', field, ':'), readLines('/proc/self/status'), value = TRUE)",
  "  as.numeric(gsub('[^0-9]', '', line))",
  "}",
  sprintf("n <- %.0f; S <- %d; K <- %d; maxit <- %d", n, S, K, maxit),
  "fit <- Velmora:::C_thmm_fit",
  "invisible(gc(full = TRUE))",
  "baseline <- kb('VmRSS')",
  sprintf("con <- file(%s, 'rb')", deparse(data_file)),
  "O <- readBin(con, 'double', n * K)",
  "close(con)",
  "dim(O) <- c(n, K)",
  "G <- matrix(6 * (seq_len(S) - 1) + 0.5, S, K)",
  "init <- rep(1 / S, S)",
  "trans <- matrix(if (S > 1) 0.1 / (S - 1) else 0, S, S); diag(trans) <- if (S > 1) 0.9 else 1",
  "invisible(gc(full = TRUE))",
  "with_O <- kb('VmRSS')",
  "reset <- tryCatch({ writeLines('5', '/proc/self/clear_refs'); TRUE },",
  "                  error = function(e) FALSE, warning = function(w) FALSE)",
  "elapsed <- system.time(r <- .Call(fit, O, NULL, G, NULL, init, trans, 0L, 0.5,",
  "                                  maxit, 0L, 1e-10, 0L))[['elapsed']]",
  "peak <- kb('VmHWM')",
  "cat(sprintf('SCALE %.0f %.0f %.0f %s %.2f %d %s %.10g\\n', baseline, with_O, peak, reset,",
  "            elapsed, r$iter, r$converged, r$loglik[r$iter + 1]))")
out <- run_child(fit_lines)
f <- strsplit(grep("^SCALE ", out, value = TRUE), " ")[[1]]
baseline <- as.numeric(f[2]) * 1024
with_O <- as.numeric(f[3]) * 1024
peak <- as.numeric(f[4]) * 1024
reset <- as.logical(f[5])

mib <- function(bytes) bytes / 2^20
cells <- n * S
tables <- 36 * cells + 4 * n
O_bytes <- 8 * n * K
formula_peak <- baseline + O_bytes + tables
cat(sprintf("n = %.0f, S = %d, K = %d: %s EM steps in %.1f s (converged %s, log-likelihood %s)\n",
            n, S, K, f[7], as.numeric(f[6]), f[8], f[9]))
cat(sprintf("R session baseline          %9.1f MiB\n", mib(baseline)))
cat(sprintf("O's storage, 8 n K          %9.1f MiB (resident set grew by %.1f MiB on loading it)\n",
            mib(O_bytes), mib(with_O - baseline)))
cat(sprintf("tables, 36 n S + 4 n        %9.1f MiB\n", mib(tables)))
cat(sprintf("formula peak                %9.1f MiB\n", mib(formula_peak)))
cat(sprintf("measured peak (VmHWM)       %9.1f MiB, %+.1f%% of the formula%s\n",
            mib(peak), 100 * (peak / formula_peak - 1),
            if (reset) "" else " (high-water mark not reset: includes loading)"))
cat(sprintf("fit's own growth over O     %9.1f MiB, %+.1f%% of the tables\n",
            mib(peak - with_O), 100 * ((peak - with_O) / tables - 1)))
