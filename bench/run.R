# Per-iteration benchmark of Velmora against peer HMM packages and the exp/log
# floor; writes bench/RESULTS.md and bench/per_iteration.png (`make bench`).
#
# Environment:
#   VELMORA_BENCH_QUICK=1     smoke run: n = 1e4, S = 2 and 4, fewer repeats
#   VELMORA_BENCH_PEERS=...   comma-separated peers to time (default all; "none")
#   VELMORA_BENCH_BUDGET=300  seconds a peer may spend on one grid point; points
#                             whose estimate exceeds it are skipped and reported
#   VELMORA_BENCH_ROUNDS=3    rounds at the headline point (n = 1e5, S = 4)
#   VELMORA_BENCH_VLIB=dir    use an already installed Velmora from dir
#   VELMORA_BENCH_PLIB=dir    peer library (default bench/lib, git-ignored)
#   VELMORA_BENCH_OUT=dir     where RESULTS.md and the plot go (default bench/)
#   VELMORA_BENCH_ONLY=sequences  only the many-sequences point (a few minutes):
#                             rewrites the "Many sequences" section of RESULTS.md
#                             and leaves the rest of it as it was
#
# Every timing runs in its own single-threaded child process, so one peer's
# memory or threads never leak into another's figure.

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(dirname(sub("^--file=", "", file_arg[1])))
})
root <- normalizePath(file.path(bench_dir, ".."))
work_dir <- file.path(bench_dir, "out")
dir.create(work_dir, showWarnings = FALSE, recursive = TRUE)

env_flag <- function(name) !Sys.getenv(name) %in% c("", "0", "false", "FALSE")
quick <- env_flag("VELMORA_BENCH_QUICK")
budget <- as.numeric(Sys.getenv("VELMORA_BENCH_BUDGET", "300"))
rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", if (quick) "1" else "3"))
peer_lib <- Sys.getenv("VELMORA_BENCH_PLIB", file.path(bench_dir, "lib"))
result_dir <- Sys.getenv("VELMORA_BENCH_OUT", bench_dir)
all_peers <- c("depmixS4", "HiddenMarkov", "mhsmm", "pomegranate")
wanted <- Sys.getenv("VELMORA_BENCH_PEERS", paste(all_peers, collapse = ","))
peers <- intersect(strsplit(wanted, ",")[[1]], all_peers)
python <- "/usr/bin/python3"
only <- Sys.getenv("VELMORA_BENCH_ONLY")
if (!only %in% c("", "sequences"))
  stop("VELMORA_BENCH_ONLY must be empty or 'sequences'", call. = FALSE)

say <- function(...) cat(format(Sys.time(), "%H:%M:%S"), sprintf(...), "\n")

# ---- peers, installed on demand into the bench-only library ----

is_root <- function() identical(unname(Sys.info()[["effective_user"]]), "root")
apt_install <- function(pkg) {
  if (!is_root() || !nzchar(Sys.which("apt-get"))) return(FALSE)
  say("apt-get install %s", pkg)
  status <- system2("apt-get", c("install", "-y", "-q", pkg), stdout = FALSE, stderr = FALSE,
                    env = "DEBIAN_FRONTEND=noninteractive")
  status == 0
}
loadable <- function(pkg) {
  suppressWarnings(suppressMessages(
    requireNamespace(pkg, lib.loc = c(peer_lib, .libPaths()), quietly = TRUE)))
}
cran_install <- function(pkg) {
  if (loadable(pkg)) return(TRUE)
  say("installing %s into %s", pkg, peer_lib)
  utils::install.packages(pkg, lib = peer_lib, quiet = TRUE)
  loadable(pkg)
}

ensure_peer <- function(peer) {
  dir.create(peer_lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(peer_lib, .libPaths()))
  if (peer == "pomegranate") {
    probe <- function() system2(python, c("-c", shQuote("import pomegranate")),
                                stdout = FALSE, stderr = FALSE) == 0
    return(file.exists(python) && (probe() || (apt_install("python3-pomegranate") && probe())))
  }
  if (peer == "depmixS4" && !loadable("Rsolnp")) {
    # Rsolnp's current source needs a newer RcppArmadillo than some systems
    # carry; the distribution's build is the quick way round.
    if (!(apt_install("r-cran-rsolnp") && loadable("Rsolnp")))
      cran_install("Rsolnp")
  }
  cran_install(peer)
}

# ---- Velmora itself, built from a copy of the working tree ----

install_velmora <- function() {
  lib <- Sys.getenv("VELMORA_BENCH_VLIB")
  if (nzchar(lib)) return(normalizePath(lib))
  src <- file.path(tempdir(), "Velmora")
  dir.create(src)
  for (entry in c("DESCRIPTION", "NAMESPACE", "R", "src", "man", "inst"))
    if (file.exists(file.path(root, entry)))
      file.copy(file.path(root, entry), src, recursive = TRUE)
  unlink(list.files(file.path(src, "src"), "\\.(o|so|dll)$", full.names = TRUE))
  lib <- file.path(work_dir, "lib")
  dir.create(lib, showWarnings = FALSE)
  say("installing Velmora into %s", lib)
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-test-load",
                    "-l", shQuote(lib), shQuote(src)), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("installing Velmora failed", call. = FALSE)
  lib
}

# The floor is compiled with the compiler and flags R builds packages with.
build_floor <- function() {
  r_config <- function(var) {
    system2(file.path(R.home("bin"), "R"), c("CMD", "config", var), stdout = TRUE)
  }
  exe <- file.path(work_dir, "exp_floor")
  flags <- c(r_config("CXX17STD"), r_config("CXX17FLAGS"), r_config("CXXPICFLAGS"),
             "-ffp-contract=off")
  cmd <- c(flags, "-o", shQuote(exe), shQuote(file.path(bench_dir, "exp_floor.cpp")))
  compiler <- strsplit(r_config("CXX17"), " ")[[1]]
  status <- system2(compiler[1], c(compiler[-1], cmd))
  if (status != 0) stop("building the exp floor failed", call. = FALSE)
  list(exe = exe, command = paste(c(r_config("CXX17"), flags)))
}

# ---- the grid ----

grid <- if (quick) {
  rbind(expand.grid(kind = "sqdist", sep = "wide", n = 1e4, S = c(2L, 4L),
                    stringsAsFactors = FALSE),
        data.frame(kind = "ou", sep = "", n = 1e4, S = 2L))
} else {
  rbind(expand.grid(kind = "sqdist", n = c(1e4, 1e5, 1e6), S = c(2L, 4L, 8L, 16L),
                    sep = c("wide", "overlap"), stringsAsFactors = FALSE)[, c(1, 4, 2, 3)],
        data.frame(kind = "ou", sep = "", n = 1e5, S = c(2L, 4L)))
}

child_env <- function(vlib) {
  c(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1", MKL_NUM_THREADS = "1",
    VELMORA_BENCH_VLIB = vlib, VELMORA_BENCH_PLIB = peer_lib)
}

run_child <- function(args, env, timeout = NULL) {
  old <- Sys.getenv(names(env), unset = NA, names = TRUE)
  do.call(Sys.setenv, as.list(env))
  on.exit(for (v in names(old))
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
  cmd <- file.path(R.home("bin"), "Rscript")
  if (!is.null(timeout) && nzchar(Sys.which("timeout"))) {
    args <- c(sprintf("%.0f", timeout), cmd, args)
    cmd <- "timeout"
  }
  suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = FALSE))
}

time_point <- function(tool, kind, sep, n, S, vlib) {
  velmora <- tool == "velmora"
  m0 <- if (velmora) 0L else 1L
  # enough iterations that the difference dwarfs the timer's millisecond
  m1 <- if (!velmora) 4L else if (n >= 1e6) 3L else if (n >= 1e5) 5L else 20L
  reps <- if (n >= 1e6 || !velmora) 3L else 5L
  out <- run_child(c(file.path(bench_dir, "time_one.R"), tool, kind, if (nzchar(sep)) sep else "-",
                     format(n, scientific = FALSE), S, m0, m1, reps),
                   child_env(vlib), timeout = if (velmora) NULL else 3 * budget)
  line <- grep("^RESULT,", out, value = TRUE)
  if (!length(line)) return(list(per_iter = NA_real_, ok = FALSE, note = "failed or timed out"))
  f <- strsplit(line, ",")[[1]]
  list(per_iter = as.numeric(f[7]), ok = f[8] == "TRUE",
       note = if (f[8] == "TRUE") "" else "stopped early")
}

# A peer's cost at a point, guessed from its own figures at smaller points:
# linear in n and quadratic in S, with its per-fit cost of (m0 + m1) * (reps + 1) steps.
estimate_peer <- function(res, tool, kind, sep, n, S) {
  mine <- res[res$tool == tool & res$kind == kind & res$sep == sep & is.finite(res$per_iter), ]
  if (!nrow(mine)) return(NA_real_)
  guesses <- mine$per_iter * (n / mine$n) * pmax(1, (S / mine$S)^2)
  max(guesses[mine$n <= n & mine$S <= S], -Inf)
}

run_floor <- function(floor_exe, n, S) {
  reps <- max(5, min(200, ceiling(2e7 / (n * S^2))))
  out <- system2(floor_exe, c(format(n, scientific = FALSE), S, reps), stdout = TRUE)
  as.numeric(strsplit(out, ",")[[1]][1])
}

measure_all <- function(vlib, floor_exe, tools) {
  res <- data.frame(tool = character(), kind = character(), sep = character(), n = numeric(),
                    S = integer(), per_iter = numeric(), note = character(),
                    stringsAsFactors = FALSE)
  floors <- list()
  for (g in seq_len(nrow(grid))) {
    p <- grid[g, ]
    key <- paste(p$n, p$S)
    if (is.null(floors[[key]])) {
      floors[[key]] <- run_floor(floor_exe, p$n, p$S)
      res[nrow(res) + 1, ] <- list("floor", "-", "-", p$n, p$S, floors[[key]], "")
    }
    for (tool in c("velmora", if (p$kind == "sqdist") tools)) {
      est <- if (tool == "velmora") NA else estimate_peer(res, tool, p$kind, p$sep, p$n, p$S)
      # a peer's child makes (m0 + m1) * (reps + 1) = 20 iterations, and its
      # set-up, posterior and decoding cost about as much again
      if (is.finite(est) && est * 40 > budget) {
        say("%-12s %-6s %-7s n=%g S=%d  skipped (estimated %.3g s/iter)", tool, p$kind, p$sep,
            p$n, p$S, est)
        res[nrow(res) + 1, ] <- list(tool, p$kind, p$sep, p$n, p$S, NA,
                                     sprintf("skipped, est. %.3g s", est))
        next
      }
      r <- time_point(tool, p$kind, p$sep, p$n, p$S, vlib)
      say("%-12s %-6s %-7s n=%g S=%d  %.4g s/iter %s", tool, p$kind, p$sep, p$n, p$S,
          r$per_iter, r$note)
      res[nrow(res) + 1, ] <- list(tool, p$kind, p$sep, p$n, p$S, r$per_iter, r$note)
    }
  }
  res
}

# The headline point again, in further rounds with the tools interleaved, so a
# burst of other work on the machine cannot decide a ratio on its own.
measure_headline <- function(res, vlib, floor_exe, tools, rounds) {
  p <- list(kind = "sqdist", sep = "wide", n = if (quick) 1e4 else 1e5, S = 4L)
  for (r in seq_len(rounds - 1)) {
    res[nrow(res) + 1, ] <- list("floor", "-", "-", p$n, p$S, run_floor(floor_exe, p$n, p$S),
                                 paste0("round ", r + 1))
    for (tool in c("velmora", tools)) {
    t <- time_point(tool, p$kind, p$sep, p$n, p$S, vlib)
    say("headline round %d %-12s %.4g s/iter", r + 1, tool, t$per_iter)
    res[nrow(res) + 1, ] <- list(tool, p$kind, p$sep, p$n, p$S, t$per_iter,
                                 paste0("round ", r + 1))
    }
  }
  res
}

measure_memory <- function(vlib) {
  n <- if (quick) 1e5 else 1e6
  S <- 4L
  maxit <- 2L
  data_file <- file.path(work_dir, "memory_input.rds")
  run_child(c(file.path(bench_dir, "memory.R"), "make", shQuote(data_file),
              format(n, scientific = FALSE), S), child_env(vlib))
  on.exit(unlink(data_file))
  args <- c(file.path(bench_dir, "memory.R"), "fit", shQuote(data_file), maxit)
  env <- child_env(vlib)
  if (file.exists("/usr/bin/time")) {
    report <- file.path(work_dir, "memory_time.txt")
    old <- Sys.getenv(names(env), unset = NA, names = TRUE)
    do.call(Sys.setenv, as.list(env))
    out <- suppressWarnings(system2("/usr/bin/time", c("-v", "-o", shQuote(report),
             file.path(R.home("bin"), "Rscript"), args), stdout = TRUE, stderr = FALSE))
    for (v in names(old)) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
    max_rss <- as.numeric(sub(".*: ", "", grep("Maximum resident", readLines(report), value = TRUE)))
  } else {
    out <- run_child(args, env)
    max_rss <- NA
  }
  f <- strsplit(grep("^MEMORY,", out, value = TRUE), ",")[[1]]
  # Work tables: log_emission, log_alpha, log_beta and the posterior (doubles)
  # and the back pointers (32-bit) per observation and state; plus the state
  # path, the trace and the parameter copies.
  tables <- n * S * (4 * 8 + 4)
  extra <- n * 4 + 2 * (maxit + 1) * 8 + (2 * S + S + S * S) * 8 * 2
  list(n = n, S = S, before_kb = as.numeric(f[4]), peak_kb = as.numeric(f[5]),
       reset = f[6] == "TRUE", child_max_rss_kb = max_rss, tables = tables, need = tables + extra)
}

# ---- many sequences ----

source(file.path(bench_dir, "common.R"))

# The many-sequences point in rounds with the layouts and tools interleaved:
# Velmora's sequence routine on both layouts, C_thmm_fit on the one sequence
# for reference, and pomegranate on both when it is a peer.
measure_sequences <- function(vlib, tools, rounds) {
  p <- sequences_point
  runs <- list(list(tool = "velmora", nseq = p$nseq[1]), list(tool = "velmora", nseq = p$nseq[2]),
               list(tool = "velmora-fit", nseq = 1L))
  if ("pomegranate" %in% tools)
    runs <- c(runs, list(list(tool = "pomegranate", nseq = p$nseq[1]),
                         list(tool = "pomegranate", nseq = p$nseq[2])))
  res <- data.frame(tool = character(), nseq = integer(), round = integer(),
                    per_iter = numeric(), ok = logical(), stringsAsFactors = FALSE)
  for (r in seq_len(rounds)) for (run in runs) {
    velmora <- run$tool != "pomegranate"
    # as at the headline point: m0 = 0, m1 = 5, 5 repeats; peers 1 and 4, 3 repeats
    m <- if (velmora) c(0L, 5L, 5L) else c(1L, 4L, 3L)
    out <- run_child(c(file.path(bench_dir, "time_sequences.R"), run$tool,
                       format(p$n, scientific = FALSE), run$nseq, p$S, m),
                     child_env(vlib), timeout = if (velmora) NULL else 3 * budget)
    line <- grep("^SEQRESULT,", out, value = TRUE)
    f <- if (length(line)) strsplit(line, ",")[[1]] else rep(NA, 8)
    per_iter <- as.numeric(f[6])
    say("sequences round %d %-12s %4d x %-6g %.4g s/iter", r, run$tool, run$nseq,
        p$n / run$nseq, per_iter)
    res[nrow(res) + 1, ] <- list(run$tool, run$nseq, r, per_iter, identical(f[7], "TRUE"))
  }
  res
}

sequences_section <- function(sq, rounds) {
  p <- sequences_point
  many <- p$nseq[1]
  one <- p$nseq[2]
  cell <- function(tool, nseq) {
    w <- sq[sq$tool == tool & sq$nseq == nseq, ]
    if (!nrow(w)) return(list(median = NA, text = "-"))
    m <- stats::median(w$per_iter)
    flag <- if (all(w$ok)) "" else ", some fits stopped early or failed"
    list(median = m, text = sprintf("%s (%s%s)", fmt_s(m), paste(fmt_s(w$per_iter), collapse = ", "),
                                    flag))
  }
  layout <- function(nseq) sprintf("%s x %s", format(nseq, big.mark = ","),
                                   format(p$n / nseq, big.mark = ",", scientific = FALSE))
  rows <- list(c("velmora", "Velmora, C_thmm_fit_sequences"), c("velmora-fit", "Velmora, C_thmm_fit"),
               c("pomegranate", "pomegranate 0.14 (`fit` on a list of arrays, n_jobs = 1)"))
  table <- c(sprintf("| tool | %s | %s | many / one |", layout(many), layout(one)), "|---|---|---|---|")
  for (row in rows) {
    if (!any(sq$tool == row[1])) next
    a <- cell(row[1], many)
    b <- cell(row[1], one)
    table <- c(table, sprintf("| %s | %s | %s | %s |", row[2], a$text, b$text,
                              if (is.finite(a$median) && is.finite(b$median)) fmt_s(a$median / b$median) else "-"))
  }
  v_many <- cell("velmora", many)$median
  v_one <- cell("velmora", one)$median
  ratio <- v_many / v_one
  pom <- cell("pomegranate", many)$median
  c("## Many sequences", "",
    sprintf("Generated by `VELMORA_BENCH_ONLY=sequences Rscript bench/run.R` (also part of `make bench`) on %s.",
            format(Sys.Date())),
    sprintf("Machine: %s, %s logical CPUs visible (%s usable by this process); threads = 1: every timing runs in its own single-threaded child (OMP_NUM_THREADS = 1). %s.",
            cpu_model(), parallel::detectCores(),
            tryCatch(system2("nproc", stdout = TRUE), error = function(e) "?"), R.version.string), "",
    sprintf("The headline data (n = %s, S = %d, K = 2, well separated; bench/common.R) fitted as %s sequences of %s rows and as one sequence of all %s;",
            format(p$n, big.mark = ",", scientific = FALSE), p$S, format(many, big.mark = ","),
            format(p$n / many, big.mark = ","), format(p$n, big.mark = ",", scientific = FALSE)),
    "only the cuts between sequences differ. CPU seconds per EM iteration, timed as at the headline point (Velmora: m0 = 0,",
    sprintf("m1 = 5, 5 repeats; pomegranate: m0 = 1, m1 = 4, 3 repeats; tol = 0). Median over %d rounds with layouts and tools", rounds),
    "interleaved, each round's figure in brackets (bench/time_sequences.R; pomegranate through bench/peer_pomegranate.py).",
    "This section may come from another run, machine or load than the rest of this file: compare its ratios, not its",
    "seconds, with the grid's.", "",
    table, "",
    sprintf("Velmora, %s against %s: %s per iteration (target: within 10%%, i.e. between 0.9 and 1.1: %s).",
            layout(many), layout(one), fmt_s(ratio),
            if (!is.finite(ratio)) "not measured" else if (abs(ratio - 1) <= 0.1) "met" else "not met"),
    if (is.finite(pom)) sprintf("pomegranate on the list of %s sequences takes %s times Velmora's time per iteration on the same list.",
                                format(many, big.mark = ","), fmt_s(pom / v_many)),
    "")
}

# Replaces the section under `heading` (to the next "## " heading) in a
# Markdown file, or adds it before "## Reproduce" (or at the end).
update_section <- function(file, lines) {
  old <- if (file.exists(file)) readLines(file) else character(0)
  heading <- lines[1]
  at <- match(heading, old)
  if (!is.na(at)) {
    later <- which(startsWith(old, "## ") & seq_along(old) > at)
    end <- if (length(later)) later[1] - 1L else length(old)
    new <- c(old[seq_len(at - 1L)], lines, old[-seq_len(end)])
  } else {
    before <- match("## Reproduce", old)
    new <- if (is.na(before)) c(old, if (length(old)) "", lines)
           else c(old[seq_len(before - 1L)], lines, old[-seq_len(before - 1L)])
  }
  writeLines(new, file)
}

# ---- report ----

cpu_model <- function() {
  info <- readLines("/proc/cpuinfo")
  sub(".*:\\s*", "", grep("^model name", info, value = TRUE)[1])
}

fmt_s <- function(x) ifelse(is.finite(x), formatC(x, format = "g", digits = 3), "-")

exponents <- function(res) {
  v <- res[res$tool == "velmora" & res$kind == "sqdist" & is.finite(res$per_iter), ]
  out <- list()
  for (sep in unique(v$sep)) {
    w <- v[v$sep == sep, ]
    if (length(unique(w$n)) > 1 && length(unique(w$S)) > 1) {
      fit <- stats::lm(log(per_iter) ~ log(n) + log(S), data = w)
      out[[sep]] <- stats::coef(fit)[2:3]
    }
  }
  out
}

n_exponent_by_S <- function(res, tool) {
  v <- res[res$tool == tool & res$kind %in% c("sqdist", "-") & res$sep %in% c("wide", "-") &
             is.finite(res$per_iter), ]
  sapply(split(v, v$S), function(w)
    if (length(unique(w$n)) > 1) stats::coef(stats::lm(log(per_iter) ~ log(n), data = w))[2] else NA)
}

write_plot <- function(res, file) {
  v <- res[res$kind %in% c("sqdist", "-") & res$sep %in% c("wide", "-") & is.finite(res$per_iter), ]
  tools <- unique(v$tool)
  colours <- c(velmora = "black", floor = "grey55", depmixS4 = "#d95f02", HiddenMarkov = "#7570b3",
               mhsmm = "#e7298a", pomegranate = "#1b9e77")
  Ss <- sort(unique(v$S))
  grDevices::png(file, width = 1000, height = 700, res = 110)
  on.exit(grDevices::dev.off())
  graphics::plot(range(v$n), range(v$per_iter), log = "xy", type = "n",
                 xlab = "observations n", ylab = "seconds per EM iteration",
                 main = "Time per EM iteration (K = 2, well-separated states)")
  for (tool in tools) for (i in seq_along(Ss)) {
    w <- v[v$tool == tool & v$S == Ss[i], ]
    w <- w[order(w$n), ]
    if (nrow(w))
      graphics::lines(w$n, w$per_iter, type = "b", col = colours[[tool]], pch = 14 + i,
                      lty = if (tool == "floor") 2 else 1, lwd = if (tool == "velmora") 2 else 1)
  }
  graphics::legend("topleft", bty = "n", cex = 0.85,
                   legend = c(tools, paste("S =", Ss)),
                   col = c(colours[tools], rep("grey20", length(Ss))),
                   lty = c(ifelse(tools == "floor", 2, 1), rep(NA, length(Ss))),
                   pch = c(rep(NA, length(tools)), 14 + seq_along(Ss)))
}

peer_notes <- c(
  velmora = "means only (variance fixed by kappa = 0.5); init and transitions; native C++",
  depmixS4 = "means and standard deviations of two independent Gaussian responses; init, transitions; EM in R (forward-backward in C)",
  HiddenMarkov = "mean and standard deviation of the first coordinate only (univariate package); transitions; E-step in Fortran, M-step in R",
  mhsmm = "mean vector and full 2 x 2 covariance per state; init, transitions; E-step in C",
  pomegranate = "mean and standard deviation per coordinate (IndependentComponentsDistribution of two Normals); init, transitions; Cython, n_jobs = 1")

write_results <- function(res, mem, floor_cmd, file, plot_file, elapsed_min) {
  all_rounds <- res
  res <- res[!grepl("^round", res$note), ]
  at <- function(tool, n, S, sep = "wide", kind = "sqdist") {
    w <- res[res$tool == tool & res$n == n & res$S == S &
               (tool == "floor" | (res$sep == sep & res$kind == kind)), ]
    if (nrow(w)) w$per_iter[1] else NA
  }
  over_rounds <- function(tool, n, S) {
    w <- all_rounds[all_rounds$tool == tool & all_rounds$n == n & all_rounds$S == S &
                      all_rounds$sep == "wide" & all_rounds$kind == "sqdist", ]
    if (nrow(w)) stats::median(w$per_iter) else NA
  }
  rounds_of <- function(tool, n, S) {
    w <- all_rounds[all_rounds$tool == tool & all_rounds$n == n & all_rounds$S == S &
                      all_rounds$sep == "wide" & all_rounds$kind == "sqdist", ]
    paste(fmt_s(w$per_iter), collapse = ", ")
  }
  head_n <- if (quick) 1e4 else 1e5
  lines <- c("# Benchmark: time per EM iteration", "",
    sprintf("Generated by `make bench` (`Rscript bench/run.R`%s) on %s in %.0f min.",
            if (quick) ", quick mode `VELMORA_BENCH_QUICK=1`" else "", format(Sys.Date()), elapsed_min),
    sprintf("Machine: %s, %s logical CPUs visible (%s usable by this process); every timing is single-threaded, one child process per point. %s.",
            cpu_model(), parallel::detectCores(),
            tryCatch(system2("nproc", stdout = TRUE), error = function(e) "?"), R.version.string), "",
    "Time per iteration = (time with maxit = m1 - time with maxit = m0) / (m1 - m0), tol = 0 so no fit stops early,",
    "timed as CPU time (user + system) of the single-threaded child, so other work on the machine does not enter it;",
    "median over repeats (Velmora: m0 = 0, m1 = 20 at n = 1e4, 5 at 1e5, 3 at 1e6; 5 repeats, 3 at 1e6. Peers: m0 = 1, m1 = 4, 3 repeats, since",
    "HiddenMarkov, mhsmm and pomegranate cannot run zero iterations). Every fit is checked to have made all its iterations.",
    "Data: K = 2, S state means on a circle with neighbours 6 (`wide`) or 1.5 (`overlap`) noise standard deviations apart,",
    "sticky chain (stay 0.95), starting means perturbed by up to 0.25; OU data: four statistics per unit step from an Euler",
    "path (20 substeps). Seeded (bench/common.R), identical for all tools.",
    "The machine is shared: even CPU time moved by up to 50% between runs of the same point when other work ran beside",
    "it, so single grid cells can be off by that much; the headline point is therefore timed in several rounds.", "",
    sprintf("## Headline: n = %g, S = 4, K = 2 (well-separated)", head_n), "")
  v <- over_rounds("velmora", head_n, 4)
  fl <- stats::median(all_rounds$per_iter[all_rounds$tool == "floor" & all_rounds$n == head_n &
                                             all_rounds$S == 4])
  fl_rounds <- paste(fmt_s(all_rounds$per_iter[all_rounds$tool == "floor" & all_rounds$n == head_n &
                                                 all_rounds$S == 4]), collapse = ", ")
  peer_t <- sapply(peers, function(p) over_rounds(p, head_n, 4))
  fastest <- if (length(peer_t) && any(is.finite(peer_t))) names(which.min(peer_t)) else NA
  lines <- c(lines, sprintf("Median over %d rounds with the tools interleaved (each round's figure in brackets).", rounds), "",
    "| tool | s / iteration | tool / Velmora | what it re-estimates |", "|---|---|---|---|",
    sprintf("| Velmora | %s (%s) | 1 | %s |", fmt_s(v), rounds_of("velmora", head_n, 4), peer_notes[["velmora"]]),
    sprintf("| exp/log floor | %s (%s) | %s | the libm exp and log calls of one iteration, nothing else |",
            fmt_s(fl), fl_rounds, fmt_s(fl / v)))
  for (p in peers)
    lines <- c(lines, sprintf("| %s | %s (%s) | %s | %s |", p, fmt_s(peer_t[[p]]), rounds_of(p, head_n, 4),
                              fmt_s(peer_t[[p]] / v), peer_notes[[p]]))
  lines <- c(lines, "",
    sprintf("Fastest peer: %s, %s times slower than Velmora (target: at least 5). Velmora / floor = %s (target: at most 1.3).",
            if (is.na(fastest)) "-" else fastest,
            if (is.na(fastest)) "-" else fmt_s(peer_t[[fastest]] / v), fmt_s(v / fl)), "")

  lines <- c(lines, "## Full grid (seconds per iteration)", "",
    "Ratios: `peer/V` = fastest peer timed at that point divided by Velmora; `V/floor` = Velmora divided by the floor.", "")
  hdr <- c("kind", "sep", "n", "S", "Velmora", "floor", peers, "peer/V", "V/floor")
  lines <- c(lines, paste0("| ", paste(hdr, collapse = " | "), " |"),
             paste0("|", paste(rep("---", length(hdr)), collapse = "|"), "|"))
  for (g in seq_len(nrow(grid))) {
    p <- grid[g, ]
    v <- at("velmora", p$n, p$S, p$sep, p$kind)
    fl <- at("floor", p$n, p$S)
    cells <- sapply(peers, function(tool) {
      w <- res[res$tool == tool & res$n == p$n & res$S == p$S & res$sep == p$sep & res$kind == p$kind, ]
      if (!nrow(w)) return("n/a")
      if (is.finite(w$per_iter[1])) fmt_s(w$per_iter[1]) else paste0("(", w$note[1], ")")
    })
    pt <- sapply(peers, function(tool) at(tool, p$n, p$S, p$sep, p$kind))
    best <- if (length(pt) && any(is.finite(pt))) min(pt, na.rm = TRUE) else NA
    lines <- c(lines, paste0("| ", paste(c(p$kind, if (nzchar(p$sep)) p$sep else "-",
      format(p$n, scientific = TRUE), p$S, fmt_s(v), fmt_s(fl), cells,
      if (is.finite(best)) sprintf("%.1f", best / v) else "-",
      sprintf("%.2f", v / fl)), collapse = " | "), " |"))
  }
  ex <- exponents(res)
  lines <- c(lines, "", "## Scaling of Velmora", "")
  for (sep in names(ex))
    lines <- c(lines, sprintf("- %s data, fit log t = c + a log n + b log S over the grid: a = %.3f (n), b = %.3f (S).",
                              sep, ex[[sep]][1], ex[[sep]][2]))
  nb <- n_exponent_by_S(res, "velmora")
  if (length(nb))
    lines <- c(lines, sprintf("- exponent in n at each S (wide): %s.",
                              paste(sprintf("S = %s: %.3f", names(nb), nb), collapse = ", ")))
  lines <- c(lines, "", "## Memory", "",
    sprintf("Fit at n = %g, S = %d (maxit = 2) in a child process. Peak resident set during the fit minus the resident set just before it: %.1f MiB%s.",
            mem$n, mem$S, (mem$peak_kb - mem$before_kb) / 1024,
            if (mem$reset) " (the kernel's peak counter reset right before the call)" else " (peak counter could not be reset: upper bound)"),
    sprintf("Work tables (four doubles and one 32-bit integer per observation and state): %.1f MiB; with the state path, trace and parameter copies: %.1f MiB. Ratio measured / need: %.3f.",
            mem$tables / 2^20, mem$need / 2^20, (mem$peak_kb - mem$before_kb) * 1024 / mem$need),
    sprintf("Whole child process (R, data and fit, `/usr/bin/time -v`): maximum resident set %s MiB; resident before the call %.1f MiB.",
            if (is.finite(mem$child_max_rss_kb)) sprintf("%.1f", mem$child_max_rss_kb / 1024) else "-",
            mem$before_kb / 1024), "",
    "## The exp/log floor", "",
    "`bench/exp_floor.cpp` calls libm `exp` and `log` exactly as often as one iteration must (forward and backward",
    "recursions: 2 (n - 1) S sums of S - 1 exp and a log each, the maximum's own term being exp(0) = 1, which the core",
    "adds without a call; the log-likelihood; n S exp for the posterior; (n - 1) S^2 exp for the expected transitions;",
    "S + S^2 logs of the parameters), summing before each log as the fit does, on arguments in [-30, -0.001] (libm's",
    "ordinary path) held in a cache-resident block. No table traffic, maxima or gathers are counted. The core also skips",
    "exp(x) for x < -750 (exactly 0) and for other exact zeros, which the floor still counts, so it can come in under",
    "the floor where many terms underflow (many well-separated states).",
    sprintf("Built with R's compiler and flags: `%s`.", paste(floor_cmd, collapse = " ")), "",
    "OU rows time Velmora and the floor only: the peers' Gaussian emissions have no OU drift model.", "",
    "## Reproduce", "",
    "```", "make bench                       # full grid, writes bench/RESULTS.md and bench/per_iteration.png",
    "VELMORA_BENCH_QUICK=1 make bench # smoke run",
    "VELMORA_BENCH_ONLY=sequences make bench  # the many-sequences point only", "```", "",
    "Peers are installed on demand into bench/lib (CRAN: depmixS4, HiddenMarkov, mhsmm; Debian: python3-pomegranate, and",
    "r-cran-rsolnp for depmixS4 where Rsolnp's source does not build). A peer whose estimated time at a point exceeds",
    sprintf("the budget (`VELMORA_BENCH_BUDGET`, here %g s per point) is skipped there and the table says so.", budget), "",
    sprintf("![time per iteration](%s)", basename(plot_file)))
  writeLines(lines, file)
}

main <- function() {
  started <- Sys.time()
  # the many-sequences point has one peer
  if (only == "sequences") peers <<- intersect(peers, "pomegranate")
  peers <<- Filter(function(p) {
    ok <- tryCatch(ensure_peer(p), error = function(e) FALSE)
    if (!ok) say("peer %s unavailable: left out", p)
    ok
  }, peers)
  vlib <- install_velmora()
  results_file <- file.path(result_dir, "RESULTS.md")
  if (only == "sequences") {
    sq <- measure_sequences(vlib, peers, rounds)
    utils::write.csv(sq, file.path(work_dir, "sequences.csv"), row.names = FALSE)
    update_section(results_file, sequences_section(sq, rounds))
    say("wrote the many-sequences section of %s", results_file)
    return(invisible())
  }
  fl <- build_floor()
  res <- measure_all(vlib, fl$exe, peers)
  res <- measure_headline(res, vlib, fl$exe, peers, rounds)
  utils::write.csv(res, file.path(work_dir, "results.csv"), row.names = FALSE)
  mem <- measure_memory(vlib)
  say("memory: peak %.1f MiB over %.1f MiB before; need %.1f MiB", mem$peak_kb / 1024,
      mem$before_kb / 1024, mem$need / 2^20)
  plot_file <- file.path(result_dir, "per_iteration.png")
  write_plot(res[!grepl("^round", res$note), ], plot_file)
  sq <- measure_sequences(vlib, peers, rounds)
  utils::write.csv(sq, file.path(work_dir, "sequences.csv"), row.names = FALSE)
  write_results(res, mem, fl$command, results_file, plot_file,
                as.numeric(difftime(Sys.time(), started, units = "mins")))
  update_section(results_file, sequences_section(sq, rounds))
  say("wrote %s", results_file)
}

main()
