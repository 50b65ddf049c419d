# Seconds per EM iteration of Velmora's sequence routine in log space and
# scaled, on one and several threads, against pomegranate (and HiddenMarkov)
# and the libm exp/log floor; plus how many cores the machine really gives us
# and a profile of where the scaled path spends its time. Writes the section
# "Arithmetic and threads" of bench/RESULTS.md, right after the headline.
#
#   Rscript bench/engine.R
#
# Environment:
#   VELMORA_BENCH_QUICK=1     smoke run (n = 1e4 instead of 1e5, 1e5 instead of
#                             1e6, one round, two repeats); writes into
#                             bench/out/RESULTS.md, not bench/RESULTS.md
#   VELMORA_BENCH_ROUNDS=3    interleaved rounds
#   VELMORA_BENCH_BUDGET=150  seconds one child may take; a point whose
#                             estimate exceeds it is skipped and reported
#   VELMORA_BENCH_DEADLINE=13 minutes; past it, points already measured once
#                             are left out of the remaining rounds
#   VELMORA_BENCH_PEERS=pomegranate,HiddenMarkov   peers ("none" for none)
#   VELMORA_BENCH_VLIB=dir    an installed Velmora (default: the library path)
#   VELMORA_BENCH_PLIB=dir    peer library (default bench/lib, git-ignored)
#   VELMORA_BENCH_OUT=dir     where RESULTS.md is updated
#
# Every timing runs in its own child process (bench/time_engine.R for Velmora,
# bench/time_one.R for the peers), so no fit's memory, thread pool or caches
# reach another's figure.

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(dirname(sub("^--file=", "", file_arg[1])))
})
root <- normalizePath(file.path(bench_dir, ".."))
work_dir <- file.path(bench_dir, "out", "engine")
dir.create(work_dir, showWarnings = FALSE, recursive = TRUE)
source(file.path(bench_dir, "common.R"))

env_flag <- function(name) !Sys.getenv(name) %in% c("", "0", "false", "FALSE")
quick <- env_flag("VELMORA_BENCH_QUICK")
rounds <- as.integer(Sys.getenv("VELMORA_BENCH_ROUNDS", if (quick) "1" else "3"))
budget <- as.numeric(Sys.getenv("VELMORA_BENCH_BUDGET", "150"))
deadline <- as.numeric(Sys.getenv("VELMORA_BENCH_DEADLINE", "13")) * 60
vlib <- Sys.getenv("VELMORA_BENCH_VLIB")
if (nzchar(vlib)) vlib <- normalizePath(vlib)
peer_lib <- Sys.getenv("VELMORA_BENCH_PLIB", file.path(bench_dir, "lib"))
result_dir <- Sys.getenv("VELMORA_BENCH_OUT", if (quick) file.path(bench_dir, "out") else bench_dir)
wanted <- strsplit(Sys.getenv("VELMORA_BENCH_PEERS", "pomegranate,HiddenMarkov"), ",")[[1]]
python <- "/usr/bin/python3"
started <- Sys.time()
since_start <- function() as.numeric(difftime(Sys.time(), started, units = "secs"))

say <- function(...) cat(format(Sys.time(), "%H:%M:%S"), sprintf(...), "\n")
fmt_s <- function(x) ifelse(is.finite(x), formatC(x, format = "g", digits = 3), "-")

# ---- peers: the same on-demand installs as run.R ----

is_root <- function() identical(unname(Sys.info()[["effective_user"]]), "root")
loadable <- function(pkg) {
  suppressWarnings(suppressMessages(
    requireNamespace(pkg, lib.loc = c(peer_lib, .libPaths()), quietly = TRUE)))
}
ensure_peer <- function(peer) {
  dir.create(peer_lib, showWarnings = FALSE, recursive = TRUE)
  if (peer == "pomegranate") {
    probe <- function() system2(python, c("-c", shQuote("import pomegranate")),
                                stdout = FALSE, stderr = FALSE) == 0
    if (file.exists(python) && probe()) return(TRUE)
    if (!is_root() || !nzchar(Sys.which("apt-get"))) return(FALSE)
    say("apt-get install python3-pomegranate")
    system2("apt-get", c("install", "-y", "-q", "python3-pomegranate"), stdout = FALSE,
            stderr = FALSE, env = "DEBIAN_FRONTEND=noninteractive")
    return(probe())
  }
  if (loadable(peer)) return(TRUE)
  say("installing %s into %s", peer, peer_lib)
  utils::install.packages(peer, lib = peer_lib, quiet = TRUE)
  loadable(peer)
}

# ---- children ----

run_child <- function(cmd, args, env, timeout = NULL) {
  old <- Sys.getenv(names(env), unset = NA, names = TRUE)
  do.call(Sys.setenv, as.list(env))
  on.exit(for (v in names(old))
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
  if (!is.null(timeout) && nzchar(Sys.which("timeout"))) {
    args <- c(sprintf("%.0f", timeout), cmd, args)
    cmd <- "timeout"
  }
  suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = FALSE))
}
rscript <- file.path(R.home("bin"), "Rscript")
child_env <- function(threads = 1L) {
  c(OMP_NUM_THREADS = as.character(threads), OPENBLAS_NUM_THREADS = "1",
    MKL_NUM_THREADS = "1", VELMORA_BENCH_VLIB = vlib, VELMORA_BENCH_PLIB = peer_lib)
}

# The floor is compiled with the compiler and flags R builds packages with, as
# run.R does, so that it and the package see the same code generation.
build_floor <- function() {
  r_config <- function(var) system2(file.path(R.home("bin"), "R"), c("CMD", "config", var),
                                    stdout = TRUE)
  exe <- file.path(work_dir, "exp_floor")
  flags <- c(r_config("CXX17STD"), r_config("CXX17FLAGS"), r_config("CXXPICFLAGS"),
             "-ffp-contract=off")
  compiler <- strsplit(r_config("CXX17"), " ")[[1]]
  status <- system2(compiler[1], c(compiler[-1], flags, "-o", shQuote(exe),
                                   shQuote(file.path(bench_dir, "exp_floor.cpp"))))
  if (status != 0) stop("building the exp floor failed", call. = FALSE)
  list(exe = exe, command = paste(c(r_config("CXX17"), flags), collapse = " "))
}
run_floor <- function(exe, n, S) {
  reps <- max(5, min(200, ceiling(2e7 / (n * S^2))))
  out <- system2(exe, c(format(n, scientific = FALSE), S, reps), stdout = TRUE)
  as.numeric(strsplit(out, ",")[[1]][1])
}

# Cores really available: the wall time of k identical CPU-bound processes
# (copies of the floor, which touch no memory to speak of) started together,
# against one alone. k copies that all get a core finish as fast as one; the
# throughput k * t(1) / t(k) is the number of cores we effectively got.
probe_cores <- function(exe, ks = c(2L, 4L, 8L, 16L)) {
  args <- paste(shQuote(exe), format(if (quick) 1e4 else 1e5, scientific = FALSE), 4, 12)
  # the guest's own count of time its CPUs waited for the host (steal), to
  # tell a busy host from busy neighbours inside this machine
  stat <- function() as.numeric(strsplit(readLines("/proc/stat", 1), " +")[[1]][-1])
  batch <- function(k) {
    t <- Sys.time()
    system(sprintf("for i in $(seq %d); do %s >/dev/null & done; wait", k, args))
    as.numeric(difftime(Sys.time(), t, units = "secs"))
  }
  t1 <- min(batch(1L), batch(1L))
  through <- numeric(length(ks))
  names(through) <- ks
  for (i in seq_along(ks)) {
    before <- stat()
    through[i] <- ks[i] * t1 / batch(ks[i])
    d <- stat() - before
  }
  list(t1 = t1, throughput = through, usable = max(through),
       steal = d[8] / sum(d), idle = (d[4] + d[5]) / sum(d))
}

# ---- the points ----

n_head <- if (quick) 1e4 else 1e5
n_big <- if (quick) 1e5 else 1e6
seq_len_rows <- 100L
reps_small <- if (quick) 2L else 5L
reps_heavy <- 2L
velmora_runs <- function() {
  v <- function(group, n, S, nseq, a, threads, m1, reps)
    data.frame(group = group, tool = "velmora", n = n, S = S, nseq = nseq, arithmetic = a,
               threads = threads, m0 = 0L, m1 = m1, reps = reps, stringsAsFactors = FALSE)
  rbind(
    do.call(rbind, lapply(c(1L, 2L, 4L), function(th) rbind(
      v("headline", n_head, 4L, 1L, 0L, th, 10L, reps_small),
      v("headline", n_head, 4L, 1L, 1L, th, 10L, reps_small)))),
    do.call(rbind, lapply(c(1L, 8L), function(th) rbind(
      v("S16", n_head, 16L, 1L, 0L, th, 3L, if (th == 1L) reps_heavy else 3L),
      v("S16", n_head, 16L, 1L, 1L, th, 4L, 3L)))),
    do.call(rbind, lapply(c(1L, 8L), function(th) rbind(
      v("sequences", n_head, 4L, as.integer(n_head / seq_len_rows), 0L, th, 10L, reps_small),
      v("sequences", n_head, 4L, as.integer(n_head / seq_len_rows), 1L, th, 10L, reps_small)))),
    do.call(rbind, lapply(c(1L, 4L), function(th) rbind(
      v("big4", n_big, 4L, 1L, 1L, th, 3L, 3L),
      v("big16", n_big, 16L, 1L, 1L, th, 2L, reps_heavy)))))
}
peer_runs <- function(peers) {
  p <- function(group, tool, S, m1, reps)
    data.frame(group = group, tool = tool, n = n_head, S = S, nseq = 1L, arithmetic = NA_integer_,
               threads = 1L, m0 = 1L, m1 = m1, reps = reps, stringsAsFactors = FALSE)
  rbind(if ("pomegranate" %in% peers) p("headline", "pomegranate", 4L, 4L, 3L),
        if ("HiddenMarkov" %in% peers) p("headline", "HiddenMarkov", 4L, 4L, 3L),
        if ("pomegranate" %in% peers) p("S16", "pomegranate", 16L, 3L, 1L))
}
key_of <- function(r) paste(r$group, r$tool, r$arithmetic, r$threads, sep = "/")

# Each ratio's two sides run next to each other: a round's floor right before
# its one-thread log-space fit, each peer right after its group, because a
# phase of heavy load on the host moves even CPU time by half.
arrange_runs <- function(v, p) {
  floor_run <- function(group, S)
    data.frame(group = group, tool = "floor", n = n_head, S = S, nseq = 1L,
               arithmetic = NA_integer_, threads = 1L, m0 = 0L, m1 = 0L, reps = 0L,
               stringsAsFactors = FALSE)
  out <- NULL
  for (g in unique(v$group)) {
    w <- v[v$group == g, ]
    if (g %in% c("headline", "S16")) w <- rbind(floor_run(g, w$S[1]), w)
    out <- rbind(out, w, p[p$group == g, ])
  }
  out
}

# A child's likely cost: the fits it makes (warm-up, then m0 and m1 per
# repeat; a maxit = 0 fit still costs about one iteration's E-step) times a
# guess of the time per iteration, plus start-up.
child_cost <- function(r, per_iter) {
  fits <- 1 + r$reps * (max(r$m0, 1) + r$m1 + 1)
  fits * per_iter + 3
}
guess_per_iter <- function(r, res, usable) {
  mine <- res$per_iter[res$key == key_of(r) & is.finite(res$per_iter)]
  if (length(mine)) return(max(mine))
  same_tool <- res[res$tool == r$tool & res$threads == 1 & is.finite(res$per_iter) &
                     (is.na(r$arithmetic) | res$arithmetic %in% r$arithmetic), ]
  if (!nrow(same_tool)) return(NA_real_)
  # linear in n, quadratic in S at worst, spread over the cores we have
  g <- same_tool$per_iter * (r$n / same_tool$n) * pmax(1, (r$S / same_tool$S)^2)
  max(g) / min(r$threads, max(1, usable))
}

time_velmora <- function(r, save_file = "") {
  out <- run_child(rscript, c(file.path(bench_dir, "time_engine.R"),
                              format(r$n, scientific = FALSE), r$S, r$nseq, r$arithmetic,
                              r$threads, r$m0, r$m1, r$reps, if (nzchar(save_file)) save_file),
                   child_env(r$threads))
  line <- grep("^ENGINE,", out, value = TRUE)
  if (!length(line)) return(list(cpu = NA, wall = NA, ok = FALSE))
  f <- strsplit(line, ",")[[1]]
  list(cpu = as.numeric(f[7]), wall = as.numeric(f[8]), ok = f[9] == "TRUE")
}
time_peer <- function(r) {
  out <- run_child(rscript, c(file.path(bench_dir, "time_one.R"), r$tool, "sqdist", "wide",
                              format(r$n, scientific = FALSE), r$S, r$m0, r$m1, r$reps),
                   child_env(1L), timeout = 3 * budget)
  line <- grep("^RESULT,", out, value = TRUE)
  if (!length(line)) return(list(cpu = NA, wall = NA, ok = FALSE))
  f <- strsplit(line, ",")[[1]]
  list(cpu = as.numeric(f[7]), wall = NA, ok = f[8] == "TRUE")
}

# ---- the profile ----

# perf samples the process on the CPU clock (this machine's perf has no
# hardware counters); the package is built with -g, so each sample's address
# maps to a source line, and the exp and log code, inlined everywhere, still
# maps to its own lines in core_math.h. Those lines are split between exp, log
# and the bit helpers both share by the definition they sit in.
core_math_owner <- function() {
  src <- readLines(file.path(root, "src", "core_math.h"))
  starts <- grep("^(VELMORA_MATH_INLINE|static inline) ", src)
  names <- sub("\\(.*", "", sub(".* ", "", sub("\\(.*", "(", src[starts])))
  names <- sub("\\($", "", names)
  kind <- ifelse(grepl("exp", names), "exp", ifelse(grepl("log", names), "log", "helper"))
  function(line) {
    i <- findInterval(line, starts)
    ifelse(i == 0, "helper", kind[pmax(i, 1)])
  }
}
profile_scaled <- function() {
  if (!nzchar(Sys.which("perf"))) return(NULL)
  data_file <- file.path(work_dir, "scaled.perf")
  n <- n_big
  S <- 16L
  m1 <- 3L
  args <- c("record", "-q", "-e", "cpu-clock", "-F", "499", "-o", shQuote(data_file), "--",
            rscript, file.path(bench_dir, "time_engine.R"), format(n, scientific = FALSE),
            S, 1L, 1L, 1L, 0L, m1, 1L)
  run_child("perf", args, child_env(1L))
  if (!file.exists(data_file)) return(NULL)
  report <- function(sort) {
    out <- suppressWarnings(system2("perf", c("report", "-i", shQuote(data_file), "--no-children",
                                              "--sort", sort, "--stdio", "-q"),
                                    stdout = TRUE, stderr = FALSE))
    out <- trimws(out[grepl("%", out)])
    pct <- as.numeric(sub("%.*", "", out))
    rest <- trimws(sub("^[0-9.]+%\\s*", "", out))
    data.frame(pct = pct, what = rest, stringsAsFactors = FALSE)
  }
  files <- report("dso,srcfile")
  lines <- report("dso,srcline")
  in_pkg <- grepl("^Velmora\\.so", files$what)
  pkg_pct <- sum(files$pct[in_pkg])
  math <- lines[grepl("^Velmora\\.so\\s+core_math\\.h:[0-9]+", lines$what), ]
  owner <- core_math_owner()
  math$line <- as.integer(sub(".*core_math\\.h:([0-9]+).*", "\\1", math$what))
  math$kind <- owner(math$line)
  by_kind <- tapply(math$pct, factor(math$kind, c("exp", "log", "helper")), sum)
  by_kind[is.na(by_kind)] <- 0
  top <- files[in_pkg, ]
  top$what <- sub("^Velmora\\.so\\s+", "", top$what)
  list(n = n, S = S, m1 = m1, total_pct = 100, pkg_pct = pkg_pct, by_kind = by_kind,
       math_pct = sum(by_kind), top = head(top[order(-top$pct), ], 6),
       samples = sum(files$pct))
}

# ---- measurement ----

measure <- function(peers, floor_exe) {
  runs <- arrange_runs(velmora_runs(), peer_runs(peers))
  runs$key <- key_of(runs)
  res <- data.frame(key = character(), group = character(), tool = character(), n = numeric(),
                    S = integer(), nseq = integer(), arithmetic = integer(), threads = integer(),
                    round = integer(), per_iter = numeric(), cpu = numeric(), wall = numeric(),
                    ok = logical(), note = character(), stringsAsFactors = FALSE)
  cores <- list()
  saved <- list()
  last_round_secs <- NA
  for (round in seq_len(rounds)) {
    round_start <- since_start()
    if (round > 1 && is.finite(last_round_secs) && round_start + 0.5 * last_round_secs > deadline) {
      say("round %d left out: past the deadline", round)
      break
    }
    pc <- probe_cores(floor_exe)
    cores[[round]] <- pc
    say("round %d: usable cores %.2f (k copies: %s)", round, pc$usable,
        paste(sprintf("%s -> %.2f", names(pc$throughput), pc$throughput), collapse = ", "))
    # alternate the order so no point always runs at the same phase of a round
    order <- if (round %% 2 == 1) seq_len(nrow(runs)) else rev(seq_len(nrow(runs)))
    for (i in order) {
      r <- runs[i, ]
      measured <- any(res$key == r$key & is.finite(res$per_iter))
      if (measured && since_start() > deadline) {
        res[nrow(res) + 1, ] <- list(r$key, r$group, r$tool, r$n, r$S, r$nseq, r$arithmetic,
                                     r$threads, round, NA, NA, NA, NA, "deadline")
        next
      }
      est <- guess_per_iter(r, res, pc$usable)
      if (is.finite(est) && child_cost(r, est) > budget) {
        say("%-28s skipped: estimated %.0f s", r$key, child_cost(r, est))
        res[nrow(res) + 1, ] <- list(r$key, r$group, r$tool, r$n, r$S, r$nseq, r$arithmetic,
                                     r$threads, round, NA, NA, NA, NA,
                                     sprintf("skipped, est. %.3g s/iter", est))
        next
      }
      if (r$tool == "floor") {
        f <- run_floor(floor_exe, r$n, r$S)
        t <- list(cpu = f, wall = NA, ok = TRUE)
      } else if (r$tool == "velmora") {
        save_file <- if (round == 1) file.path(work_dir, paste0(gsub("/", "_", r$key), ".rds")) else ""
        t <- time_velmora(r, save_file)
        if (nzchar(save_file) && file.exists(save_file)) saved[[r$key]] <- save_file
      } else {
        t <- time_peer(r)
      }
      # one thread: CPU time, immune to the neighbours; more: the wall clock,
      # since CPU time sums over the threads
      per_iter <- if (r$threads == 1) t$cpu else t$wall
      say("round %d %-28s n=%g S=%d nseq=%d  %.4g s/iter (cpu %.4g, wall %.4g)%s", round, r$key,
          r$n, r$S, r$nseq, per_iter, t$cpu, t$wall, if (isTRUE(t$ok)) "" else " NOT OK")
      res[nrow(res) + 1, ] <- list(r$key, r$group, r$tool, r$n, r$S, r$nseq, r$arithmetic,
                                   r$threads, round, per_iter, t$cpu, t$wall, isTRUE(t$ok), "")
      if (round == 1 && r$tool == "velmora") compare_saved(saved, runs)
    }
    last_round_secs <- since_start() - round_start
    utils::write.csv(res, file.path(work_dir, "engine.csv"), row.names = FALSE)
  }
  list(res = res, cores = cores)
}

# Bit-for-bit check across thread counts: each point's maxit = m1 result on
# every thread count against its one-thread result, with identical(). Files
# are compared as soon as both exist and deleted, to keep the disk use small.
identity <- list()
compare_saved <- function(saved, runs) {
  for (k in names(saved)) {
    r <- runs[runs$key == k, ]
    if (r$threads == 1) next
    base <- key_of(transform(r, threads = 1L))
    if (!base %in% names(saved) || k %in% names(identity)) next
    a <- readRDS(saved[[base]])
    b <- readRDS(saved[[k]])
    identity[[k]] <<- list(group = r$group, arithmetic = r$arithmetic, threads = r$threads,
                           same = identical(a, b), loglik = a$loglik[length(a$loglik)])
    say("identical(%s, %s): %s", base, k, identity[[k]]$same)
    unlink(saved[[k]])
  }
  NULL
}

# ---- report ----

cpu_model <- function() {
  info <- readLines("/proc/cpuinfo")
  sub(".*:\\s*", "", grep("^model name", info, value = TRUE)[1])
}

engine_section <- function(m, prof, floor_cmd, peers, minutes) {
  res <- m$res
  usable <- vapply(m$cores, function(p) p$usable, numeric(1))
  usable_med <- stats::median(usable)
  logical <- parallel::detectCores()
  cell <- function(key) {
    w <- res[res$key == key, ]
    ok <- w[is.finite(w$per_iter), ]
    if (!nrow(ok)) {
      note <- if (nrow(w)) w$note[1] else "not run"
      return(list(median = NA, text = paste0("(", note, ")")))
    }
    med <- stats::median(ok$per_iter)
    flag <- if (all(ok$ok)) "" else ", some fits stopped early"
    list(median = med, text = sprintf("%s (%s%s)", fmt_s(med),
                                      paste(fmt_s(ok$per_iter), collapse = ", "), flag))
  }
  med <- function(key) cell(key)$median
  fl4 <- med("headline/floor/NA/1")
  fl16 <- med("S16/floor/NA/1")
  pom <- c(headline = med("headline/pomegranate/NA/1"), S16 = med("S16/pomegranate/NA/1"))
  # what k busy processes got at k = the thread count, the fairest measure of
  # what a k-thread fit could have had
  usable_at <- function(k) {
    x <- vapply(m$cores, function(p) if (as.character(k) %in% names(p$throughput))
      p$throughput[[as.character(k)]] else NA_real_, numeric(1))
    stats::median(x, na.rm = TRUE)
  }
  cores_text <- function(threads)
    if (threads == 1) "1 (CPU time)" else
      sprintf("%d logical, %.1f usable for %d (wall time)", logical, usable_at(threads), threads)
  arith_name <- c("0" = "log space", "1" = "scaled")
  table_for <- function(group, floor_s, pom_s) {
    keys <- unique(res$key[res$group %in% group])
    rows <- c("| tool | arithmetic | threads | cores | s / iteration | pomegranate / Velmora | Velmora / libm floor |",
              "|---|---|---|---|---|---|---|")
    for (k in keys) {
      w <- res[res$key == k, ][1, ]
      c <- cell(k)
      velmora <- w$tool == "velmora"
      tool <- if (velmora && startsWith(group[1], "big")) sprintf("Velmora, S = %d", w$S)
              else if (velmora) "Velmora" else if (w$tool == "floor") "libm exp/log floor (bench/exp_floor.cpp)" else if (w$tool == "pomegranate") "pomegranate 0.14 (n_jobs = 1)"
              else "HiddenMarkov (first coordinate only)"
      rows <- c(rows, sprintf("| %s | %s | %d | %s | %s | %s | %s |", tool,
        if (velmora) arith_name[[as.character(w$arithmetic)]] else "-", w$threads,
        cores_text(w$threads), c$text,
        if (velmora && is.finite(pom_s) && is.finite(c$median)) fmt_s(pom_s / c$median)
          else if (w$tool == "pomegranate") "1" else "-",
        if (velmora && w$threads == 1 && is.finite(floor_s)) fmt_s(c$median / floor_s)
          else if (w$tool == "floor") "1" else "-"))
    }
    rows
  }
  target <- function(label, value, ok) sprintf("- %s: %s — %s.", label, value,
                                               if (is.na(ok)) "not measured" else if (ok) "met" else "not met")
  nseq_many <- as.integer(n_head / seq_len_rows)
  ratio <- function(a, b) if (is.finite(a) && is.finite(b)) a / b else NA
  id_rows <- if (length(identity)) vapply(identity, function(x)
    sprintf("%s %s, %d threads: %s", x$group, arith_name[[as.character(x$arithmetic)]], x$threads,
            if (x$same) "identical" else "DIFFERENT"), character(1)) else character(0)
  all_same <- length(identity) && all(vapply(identity, function(x) x$same, logical(1)))
  ll_pair <- function(group) {
    a <- Filter(function(x) x$group == group && x$arithmetic == 0, identity)
    b <- Filter(function(x) x$group == group && x$arithmetic == 1, identity)
    if (!length(a) || !length(b)) return(NA)
    abs(a[[1]]$loglik - b[[1]]$loglik) / abs(a[[1]]$loglik)
  }
  probe_lines <- vapply(seq_along(m$cores), function(i) {
    p <- m$cores[[i]]
    sprintf("round %d: %s (one copy alone %.2f s; during the 16 copies the guest counted %.0f%% of CPU time idle and %.1f%% stolen by the host)", i,
            paste(sprintf("%s copies -> %.2f", names(p$throughput), p$throughput), collapse = ", "),
            p$t1, 100 * p$idle, 100 * p$steal)
  }, character(1))
  lay <- sprintf("%s sequences of %d", format(nseq_many, big.mark = ","), seq_len_rows)

  lines <- c("## Arithmetic and threads", "",
    sprintf("Generated by `Rscript bench/engine.R`%s on %s in %.0f min, with Velmora built from the working tree into a private library (`VELMORA_BENCH_VLIB`).",
            if (quick) " (quick mode, `VELMORA_BENCH_QUICK=1`)" else "", format(Sys.Date()), minutes),
    sprintf("Machine: %s, `parallel::detectCores()` = %d logical CPUs, shared with other work while this ran. %s.",
            cpu_model(), logical, R.version.string), "",
    sprintf("Routine: `C_thmm_fit_sequences` on the headline data of bench/common.R (n = %s, K = 2, well separated, seeded), squared distance, kappa = 0.5,",
            format(n_head, big.mark = ",", scientific = FALSE)),
    "tol = 0, `arithmetic` 0 (log space, the arithmetic of `C_thmm_fit`) or 1 (scaled, the default of `thmm_fit()`).",
    "Seconds per EM iteration = (time(maxit = m1) - time(maxit = m0)) / (m1 - m0) with m0 = 0, m1 = 10 at S = 4, 3 or 4 at S = 16 and",
    "2 or 3 at n = 1e6, median over repeats (5 at S = 4, 2 or 3 otherwise) in a child process of its own (bench/time_engine.R);",
    "peers through bench/time_one.R as in the headline (m0 = 1, m1 = 4, 3 repeats; pomegranate at S = 16: m1 = 3, one repeat).",
    "One thread: CPU time of the child (user + system), which other work on the machine does not enter.",
    "Several threads: wall-clock time, since CPU time sums over the threads; it does include the neighbours' load.",
    sprintf("Median over %d interleaved rounds (order reversed every other round), each round's figure in brackets.",
            length(m$cores)), "",
    "**Cores actually usable.** At the start of every round k copies of the floor program (CPU-bound, cache-resident)",
    "ran at once and their wall time was compared with one copy alone; k t(1) / t(k) is the number of cores the",
    sprintf("machine effectively gave us. Best over k, per round: %s; median %.1f of the %d logical CPUs.",
            paste(sprintf("%.1f", usable), collapse = ", "), usable_med, logical),
    paste0(paste(probe_lines, collapse = "; "), "."), "",
    sprintf("### n = %s, S = 4, one sequence (headline point)", format(n_head, big.mark = ",", scientific = FALSE)), "",
    table_for("headline", fl4, pom[["headline"]]), "",
    sprintf("### n = %s, S = 16, one sequence", format(n_head, big.mark = ",", scientific = FALSE)), "",
    table_for("S16", fl16, pom[["S16"]]), "",
    sprintf("### %s rows (same data, n = %s, S = 4)", lay, format(n_head, big.mark = ",", scientific = FALSE)), "",
    table_for("sequences", fl4, pom[["headline"]]), "",
    sprintf("pomegranate / Velmora here uses pomegranate's one-sequence headline time; the floor is the one-sequence floor."), "",
    sprintf("### n = %s, one sequence, scaled", format(n_big, big.mark = ",", scientific = FALSE)), "",
    table_for(c("big4", "big16"), NA, NA), "")

  # a target's ratio from the two medians, and round by round, where the two
  # sides ran minutes apart at most
  tgt <- function(label, num, den, at_least, bound) {
    a <- res[res$key == num & is.finite(res$per_iter), c("round", "per_iter")]
    b <- res[res$key == den & is.finite(res$per_iter), c("round", "per_iter")]
    r <- ratio(med(num), med(den))
    both <- merge(a, b, by = "round")
    per <- if (nrow(both)) paste(fmt_s(both$per_iter.x / both$per_iter.y), collapse = ", ") else "-"
    ok <- if (!is.finite(r)) NA else if (at_least) r >= bound else r <= bound
    target(label, sprintf("%s times (round by round: %s)", fmt_s(r), per), ok)
  }
  pom_h <- "headline/pomegranate/NA/1"
  pom_16 <- "S16/pomegranate/NA/1"
  lines <- c(lines, "### Targets", "",
    "Each ratio is of the two medians above; round by round, of the two figures of that round.", "",
    tgt("one thread, log space, at least 4 times faster than pomegranate", pom_h, "headline/velmora/0/1", TRUE, 4),
    tgt("one thread, log space, at most 1.0 times the libm floor", "headline/velmora/0/1", "headline/floor/NA/1", FALSE, 1),
    tgt("4 threads, log space, at least 7 times faster than pomegranate", pom_h, "headline/velmora/0/4", TRUE, 7),
    tgt("4 threads, scaled, at least 7 times faster than pomegranate", pom_h, "headline/velmora/1/4", TRUE, 7),
    tgt("S = 16, 8 threads, log space, at least 10 times faster than pomegranate at S = 16", pom_16, "S16/velmora/0/8", TRUE, 10),
    tgt("S = 16, 8 threads, scaled, at least 10 times faster than pomegranate at S = 16", pom_16, "S16/velmora/1/8", TRUE, 10),
    tgt(sprintf("%s, log space, 8 threads at least 6 times faster than one thread (one-thread CPU time over 8-thread wall time)", lay),
        "sequences/velmora/0/1", "sequences/velmora/0/8", TRUE, 6),
    tgt(sprintf("%s, scaled, 8 threads at least 6 times faster than one thread", lay),
        "sequences/velmora/1/1", "sequences/velmora/1/8", TRUE, 6),
    tgt("scaled, one thread, at least 10 times faster than pomegranate", pom_h, "headline/velmora/1/1", TRUE, 10),
    tgt("scaled, one thread, at least 3 times faster than the log path", "headline/velmora/0/1", "headline/velmora/1/1", TRUE, 3),
    "",
    sprintf("A threaded figure cannot beat the cores the machine gives: k threads run at most as fast as k busy processes got cores, here %.1f for 2, %.1f for 4 and %.1f for 8 (medians over the rounds).",
            usable_at(2), usable_at(4), usable_at(8)), "",
    "### Same bits on every thread count", "",
    sprintf("The maxit = m1 result (parameters, posterior, states, log-likelihood trace) of round 1 on each thread count, compared with `identical()` against one thread: %s.",
            if (!length(identity)) "not checked" else if (all_same) "identical everywhere" else "SOME DIFFER"),
    paste0(paste(id_rows, collapse = "; "), "."),
    sprintf("Log space against scaled (not meant to be the same bits): relative difference of the final log-likelihood %s at the headline point, %s at S = 16.",
            formatC(ll_pair("headline"), format = "g", digits = 2), formatC(ll_pair("S16"), format = "g", digits = 2)), "")

  if (!is.null(prof)) {
    bk <- prof$by_kind
    lines <- c(lines, sprintf("### Where the scaled path spends its time (n = %s, S = %d, one thread)",
                              format(prof$n, big.mark = ",", scientific = FALSE), prof$S), "",
      sprintf("`perf record -e cpu-clock -F 499` (software clock: this machine's perf has no hardware counters) of one child fitting maxit = 0 and maxit = %d after a warm-up,",
              prof$m1),
      "then `perf report --sort dso,srcline`. The package is built with `-g`, so an address of the exp or log code, inlined",
      "everywhere, still maps to its own line of core_math.h; those lines are split by the definition they sit in",
      "(exp, log, and the bit helpers both share). Percentages of all samples of the child, R start-up and data generation included:", "",
      "| where | share of samples |", "|---|---|",
      sprintf("| Velmora.so, all | %.1f%% |", prof$pkg_pct),
      sprintf("| exp (core_math.h) | %.1f%% |", bk[["exp"]]),
      sprintf("| log (core_math.h) | %.1f%% |", bk[["log"]]),
      sprintf("| bit helpers shared by exp and log | %.1f%% |", bk[["helper"]]),
      sprintf("| exp and log together, share of Velmora.so | %.1f%% |", 100 * prof$math_pct / prof$pkg_pct), "",
      sprintf("Velmora.so by source file: %s.", paste(sprintf("%s %.1f%%", prof$top$what, prof$top$pct), collapse = ", ")), "")
  }
  lines <- c(lines,
    sprintf("The floor: bench/exp_floor.cpp as in the headline section, built as run.R builds it: `%s`.", floor_cmd),
    sprintf("Peers timed: %s. HiddenMarkov models the first coordinate only.", if (length(peers)) paste(peers, collapse = ", ") else "none"),
    "These figures come from another machine and another build than the headline and grid sections: compare ratios, not seconds.", "")
  lines
}

# Puts `lines` in place of its heading's old section, or else right before
# the first "## " heading after the headline section.
place_section <- function(file, lines) {
  if (!file.exists(file)) file.copy(file.path(bench_dir, "RESULTS.md"), file)
  old <- readLines(file)
  heading <- lines[1]
  is_head <- startsWith(old, "## ")
  at <- match(heading, old)
  if (!is.na(at)) {
    later <- which(is_head & seq_along(old) > at)
    end <- if (length(later)) later[1] - 1L else length(old)
    new <- c(old[seq_len(at - 1L)], lines, old[-seq_len(end)])
  } else {
    headline <- which(startsWith(old, "## Headline"))[1]
    after <- if (is.na(headline)) NA else which(is_head & seq_along(old) > headline)[1]
    new <- if (is.na(after)) c(old, "", lines)
           else c(old[seq_len(after - 1L)], lines, old[-seq_len(after - 1L)])
  }
  note <- paste("Note: the headline and grid sections below were measured by `make bench` before the scaled E-step",
                "and Velmora's own exp/log existed, on another machine; the section \"Arithmetic and threads\" comes",
                "from `Rscript bench/engine.R` on the current code.")
  if (!any(startsWith(new, "Note: the headline and grid sections")))
    new <- c(new[1:2], note, "", new[-(1:2)])
  writeLines(new, file)
}

main <- function() {
  peers <- Filter(function(p) {
    ok <- tryCatch(ensure_peer(p), error = function(e) FALSE)
    if (!ok) say("peer %s unavailable: left out", p)
    ok
  }, intersect(wanted, c("pomegranate", "HiddenMarkov")))
  if (!nzchar(vlib)) vlib <<- dirname(find.package("Velmora"))
  say("Velmora from %s; peers: %s", vlib, paste(peers, collapse = ", "))
  fl <- build_floor()
  m <- measure(peers, fl$exe)
  prof <- tryCatch(profile_scaled(), error = function(e) NULL)
  if (!is.null(prof))
    say("profile: Velmora.so %.1f%%, exp %.1f%%, log %.1f%%, helpers %.1f%%", prof$pkg_pct,
        prof$by_kind[["exp"]], prof$by_kind[["log"]], prof$by_kind[["helper"]])
  unlink(list.files(work_dir, "\\.rds$", full.names = TRUE))
  minutes <- since_start() / 60
  lines <- engine_section(m, prof, fl$command, peers, minutes)
  dir.create(result_dir, showWarnings = FALSE, recursive = TRUE)
  file <- file.path(result_dir, "RESULTS.md")
  place_section(file, lines)
  writeLines(lines, file.path(work_dir, "section.md"))
  say("wrote the \"Arithmetic and threads\" section of %s", file)
}

main()
