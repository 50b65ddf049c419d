# Chunked fits: time per EM iteration over data in chunk files against the
# in-memory fit, for 1, 2 and 4 local workers, and the peak memory of the
# main process and of every worker.
#
#   Rscript bench/chunked.R [N] [CHUNKS] [WORKERS]
#     N        rows in all (default 2e7), S = 4 states, K = 2 statistics
#     CHUNKS   chunk files (default 40), each of whole sequences of 1e5 rows
#     WORKERS  comma-separated worker counts (default 1,2,4)
#   VELMORA_BENCH_VLIB=dir   use the Velmora installed in dir
#   VELMORA_BENCH_DIR=dir    where the chunk files go (default a temporary one)
#
# Every measurement runs in a fresh Rscript child, so each peak (VmHWM of
# /proc/self/status) belongs to that run alone. In memory, time per
# iteration is (wall time with maxit = 4 - wall time with maxit = 1) / 3,
# tol = 0, so loading and decoding cancel out; a chunked fit reports the
# wall time of every iteration itself (verbose = TRUE), and the median of
# iterations 1 to 4 is taken. Workers are PSOCK processes on this machine,
# plan(cluster, workers = rep("localhost", w)), so even one worker is a
# process of its own. Prints a markdown section for bench/RESULTS.md.
args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- dirname(script)
source(file.path(bench_dir, "common.R"))
velmora_lib <- Sys.getenv("VELMORA_BENCH_VLIB")
if (nzchar(velmora_lib)) .libPaths(c(velmora_lib, .libPaths()))
suppressPackageStartupMessages(library(Velmora))

peak_kb <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

S <- 4L
seq_rows <- 1e5

starts <- function() {
  d <- sqdist_data(1e4, S, "wide")
  list(G = d$G, init = d$init, trans = d$trans, kappa = d$kappa)
}

# ---- children ----------------------------------------------------------------

if (length(args) && args[1] == "make") {
  dir <- args[2]
  N <- as.numeric(args[3])
  chunks <- as.integer(args[4])
  per_chunk <- N / chunks
  for (i in seq_len(chunks)) {
    set.seed(1000 + i)
    d <- sqdist_data(per_chunk, S, "wide")
    pieces <- split(seq_len(per_chunk), ceiling(seq_len(per_chunk) / seq_rows))
    saveRDS(unname(lapply(pieces, function(r) d$O[r, , drop = FALSE])),
            file.path(dir, sprintf("chunk%03d.rds", i)), compress = FALSE)
  }
  quit(save = "no")
}

if (length(args) && args[1] == "memory") {
  dir <- args[2]
  maxit <- as.integer(args[3])
  files <- sort(list.files(dir, "^chunk[0-9]+\\.rds$", full.names = TRUE))
  tracks <- unlist(lapply(files, readRDS), recursive = FALSE, use.names = FALSE)
  s <- starts()
  t0 <- proc.time()[["elapsed"]]
  fit <- thmm_fit(tracks, G = s$G, init = s$init, trans = s$trans, kappa = s$kappa,
                  maxit = maxit, tol = 0, threads = 1)
  seconds <- proc.time()[["elapsed"]] - t0
  saveRDS(list(seconds = seconds, main_kb = peak_kb(), G = fit$G, loglik = fit$loglik),
          args[4])
  quit(save = "no")
}

if (length(args) && args[1] == "chunked") {
  dir <- args[2]
  maxit <- as.integer(args[3])
  workers <- as.integer(args[4])
  files <- sort(list.files(dir, "^chunk[0-9]+\\.rds$", full.names = TRUE))
  s <- starts()
  future::plan(future::cluster, workers = rep("localhost", workers),
               rscript_libs = .libPaths())
  # the writer runs last on every worker: it reports the worker's peak too
  writer <- function(i, result) {
    path <- file.path(dirname(files[i]), sprintf("states%03d.rds", i))
    saveRDS(result, path, compress = FALSE)
    line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
    list(pid = Sys.getpid(), kb = as.numeric(gsub("[^0-9]", "", line)))
  }
  environment(writer) <- list2env(list(files = files), parent = globalenv())
  invisible(future.apply::future_lapply(seq_len(workers), function(i) TRUE))
  lines <- utils::capture.output(
    fit <- thmm_fit_chunked(thmm_chunks(files), G = s$G, init = s$init, trans = s$trans,
                            kappa = s$kappa, maxit = maxit, tol = 0, writer = writer,
                            threads = 1, verbose = TRUE))
  each <- as.numeric(sub(".*  ([0-9.]+) s$", "\\1", lines))
  seconds <- stats::median(each[-1])
  peaks <- do.call(rbind, lapply(fit$written, as.data.frame))
  peaks <- tapply(peaks$kb, peaks$pid, max)
  saveRDS(list(seconds = seconds, main_kb = peak_kb(), worker_kb = unname(peaks),
               G = fit$G, loglik = fit$loglik), args[5])
  quit(save = "no")
}

# ---- driver ------------------------------------------------------------------

N <- if (length(args) >= 1) as.numeric(args[1]) else 2e7
chunks <- if (length(args) >= 2) as.integer(args[2]) else 40L
worker_counts <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else c(1L, 2L, 4L)
dir <- Sys.getenv("VELMORA_BENCH_DIR", tempfile("velmora-chunks"))
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
rscript <- file.path(R.home("bin"), "Rscript")
child <- function(...) {
  status <- system2(rscript, c(shQuote(script), ...))
  if (status != 0) stop("benchmark child failed: ", paste(..., collapse = " "))
}
say <- function(...) message(sprintf(...))

# Cores this shared machine really gives: k copies of a CPU-bound R loop
# started together against one alone; k * t(1) / t(k) is the number of cores
# we effectively got for k processes.
probe_cores <- function(k = 4L) {
  loop <- shQuote("x <- 0; for (i in 1:2e7) x <- x + i")
  batch <- function(k) {
    t <- Sys.time()
    system(sprintf("for i in $(seq %d); do %s -e %s >/dev/null & done; wait", k,
                   shQuote(rscript), loop))
    as.numeric(difftime(Sys.time(), t, units = "secs"))
  }
  k * batch(1L) / batch(k)
}

began <- Sys.time()
cores_before <- probe_cores()
if (!length(list.files(dir, "^chunk[0-9]+\\.rds$"))) {
  say("writing %d chunks of %.0f rows to %s", chunks, N / chunks, dir)
  child("make", dir, format(N, scientific = FALSE), chunks)
}
run <- function(mode, maxit, ...) {
  out <- tempfile(fileext = ".rds")
  child(mode, dir, maxit, ..., out)
  readRDS(out)
}
say("in-memory fit of all %.0f rows", N)
mem1 <- run("memory", 1)
mem4 <- run("memory", 4)
rows <- list()
for (w in worker_counts) {
  say("chunked fit on %d worker%s", w, if (w == 1) "" else "s")
  four <- run("chunked", 4, w)
  stopifnot(identical(four$G, mem4$G), identical(four$loglik, mem4$loglik))
  rows[[length(rows) + 1L]] <- data.frame(
    workers = w, seconds = four$seconds, main_mb = four$main_kb / 1024,
    worker_mb = paste(sprintf("%.0f", sort(four$worker_kb) / 1024), collapse = ", "))
}
tab <- do.call(rbind, rows)

cores_after <- probe_cores()
cores <- parallel::detectCores()
load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "?")
cat(sprintf("\n## Chunked fits\n\nGenerated by `Rscript bench/chunked.R %s %d %s` on %s in %.1f min.\n",
            format(N, scientific = TRUE), chunks, paste(worker_counts, collapse = ","),
            format(Sys.Date()), as.numeric(difftime(Sys.time(), began, units = "mins"))))
cat(sprintf("Machine: %d logical CPUs reported, shared with other sessions (load average %s at the end); 4 CPU-bound processes got %.1f cores before the runs and %.1f after; R %s.\n",
            cores, strsplit(load, " ")[[1]][1], cores_before, cores_after, getRversion()))
cat(sprintf("Data: %.0e rows in %d uncompressed .rds chunks of %.0e rows (sequences of %.0e rows), S = %d, K = 2,\n",
            N, chunks, N / chunks, seq_rows, S))
cat("squared-distance model with the well-separated data of bench/common.R; plan(cluster, workers = rep(\"localhost\", w)),\n")
cat("threads = 1 in memory and per worker; every chunk is read from disk at every iteration.\n")
cat("Time per iteration: in memory (wall time with maxit = 4 - with maxit = 1) / 3; chunked the median wall time of\n")
cat("iterations 1 to 4 as the fit reports them; tol = 0. Peaks are VmHWM of each process at the end of the fit.\n")
cat("Every chunked fit gave the in-memory G and log-likelihood trace bit for bit (checked with identical()).\n\n")
cat("| fit | s / iteration | peak of main process (MB) | peak of each worker (MB) |\n|---|---|---|---|\n")
cat(sprintf("| in memory, one process | %.2f | %.0f | - |\n", (mem4$seconds - mem1$seconds) / 3,
            mem4$main_kb / 1024))
for (k in seq_len(nrow(tab)))
  cat(sprintf("| chunked, %d worker%s | %.2f | %.0f | %s |\n", tab$workers[k],
              if (tab$workers[k] == 1) "" else "s", tab$seconds[k], tab$main_mb[k],
              tab$worker_mb[k]))
cat("\n")
