# Seconds from SIGINT to the prompt in a child R running one long fit:
# n = 1e7, S = 4 and n = 2e4, S = 1000, scaled and log space, 1 and 4
# threads. The child reports when it starts the fit; the signal comes
# `wait` seconds later, well inside the first E-step of the larger cases.
#
#   Rscript bench/interrupt_latency.R [LIB] [wait]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) && nzchar(args[1])) args[1] else .libPaths()[1]
wait <- if (length(args) > 1) as.numeric(args[2]) else 2
latency <- function(n, S, arithmetic, threads) {
  dir <- tempfile("latency-")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf("library(Velmora, lib.loc = %s)", deparse(lib)),
    sprintf("set.seed(1); n <- %dL; S <- %dL", as.integer(n), as.integer(S)),
    "O <- matrix(rnorm(n)); G <- matrix(seq(-2, 2, length.out = S))",
    "A <- matrix(0.1 / (S - 1), S, S); diag(A) <- 0.9",
    sprintf(paste("run <- function() .Call(Velmora:::C_thmm_fit_sequences, O, NULL, n, G, NULL,",
                  "rep(1 / S, S), A, list(model = 0L, kappa = 1, maxit = 1000L, minit = 0L,",
                  "tol = -1, verbose = 0L, threads = %dL, arithmetic = %dL))"),
            as.integer(threads), as.integer(arithmetic)),
    sprintf("saveRDS(Sys.getpid(), %s)", deparse(file.path(dir, "pid.rds"))),
    "r <- tryCatch(run(), interrupt = function(e) 'interrupt')",
    sprintf("saveRDS(list(r = r, t = as.numeric(Sys.time())), %s)", deparse(file.path(dir, "end.rds")))),
    script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  pid_file <- file.path(dir, "pid.rds")
  for (i in 1:600) if (file.exists(pid_file)) break else Sys.sleep(0.1)
  Sys.sleep(0.2)
  pid <- readRDS(pid_file)
  Sys.sleep(wait)
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  end_file <- file.path(dir, "end.rds")
  for (i in 1:1200) if (file.exists(end_file)) break else Sys.sleep(0.05)
  Sys.sleep(0.1)
  tools::pskill(pid, tools::SIGKILL)
  if (!file.exists(end_file)) return(NA_real_)
  end <- readRDS(end_file)
  if (!identical(end$r, "interrupt")) return(NA_real_)
  end$t - sent
}
cat(sprintf("logical CPUs %d; load average %s\n", parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = "")))
for (case in list(c(1e7, 4), c(2e4, 1000))) for (arithmetic in 1:0) for (threads in c(1L, 4L))
  cat(sprintf("n %8.0f S %4d %-6s threads %d: interrupt latency %.3f s\n", case[1], case[2],
              if (arithmetic == 1L) "scaled" else "log", threads,
              latency(case[1], case[2], arithmetic, threads)))
