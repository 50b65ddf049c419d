# One timing child: Rscript bench/time_one.R TOOL KIND SEP N S M0 M1 REPS
# Prints one line "tool,kind,sep,n,S,per_iter,iters_ok,detail": per_iter is the
# median over REPS of (time(maxit = M1) - time(maxit = M0)) / (M1 - M0), in
# CPU seconds.
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(bench_dir, "common.R"))
tool <- args[1]; kind <- args[2]; sep <- args[3]
n <- as.numeric(args[4]); S <- as.integer(args[5])
m0 <- as.integer(args[6]); m1 <- as.integer(args[7]); reps <- as.integer(args[8])
peer_lib <- Sys.getenv("VELMORA_BENCH_PLIB")
velmora_lib <- Sys.getenv("VELMORA_BENCH_VLIB")
if (nzchar(peer_lib)) .libPaths(c(peer_lib, .libPaths()))

d <- bench_data(kind, n, S, sep)
# Each fitter runs `maxit` re-estimation steps and returns how many it made,
# so an early stop shows up instead of silently shortening the timing.
fitters <- list(
  velmora = function() {
    library(Velmora, lib.loc = if (nzchar(velmora_lib)) velmora_lib else NULL)
    fit <- Velmora:::C_thmm_fit
    function(maxit) {
      r <- .Call(fit, d$O, NULL, d$G, NULL, d$init, d$trans, d$model, d$kappa,
                 as.integer(maxit), as.integer(maxit), 0, 0L)
      r$iter
    }
  },
  depmixS4 = function() {
    suppressPackageStartupMessages(library(depmixS4))
    df <- data.frame(y1 = d$O[, 1], y2 = d$O[, 2])
    mod <- depmix(list(y1 ~ 1, y2 ~ 1), data = df, nstates = S,
                  family = list(gaussian(), gaussian()))
    # parameter order: init, transition rows, then per state (mean, sd) of y1, y2
    sd0 <- 1
    mod <- setpars(mod, c(d$init, as.vector(t(d$trans)),
                          as.vector(rbind(d$G[, 1], sd0, d$G[, 2], sd0))))
    function(maxit) {
      # its loop runs maxit + 1 steps (0:maxit)
      f <- fit(mod, emcontrol = em.control(maxit = maxit, tol = 0, random.start = FALSE),
               verbose = FALSE)
      if (grepl("iterations reached", f@message)) maxit else NA
    }
  },
  HiddenMarkov = function() {
    suppressPackageStartupMessages(library(HiddenMarkov))
    # univariate only: it models the first coordinate
    x <- dthmm(d$O[, 1], d$trans, d$init, "norm", list(mean = d$G[, 1], sd = rep(1, S)))
    ctl <- bwcontrol(tol = 0, prt = FALSE, posdiff = FALSE, converge = expression(FALSE))
    function(maxit) {
      ctl$maxiter <- maxit
      BaumWelch(x, ctl)$iter
    }
  },
  mhsmm = function() {
    suppressPackageStartupMessages(library(mhsmm))
    start_model <- hmmspec(init = d$init, trans = d$trans,
                    parms.emission = list(mu = lapply(seq_len(S), function(j) d$G[j, ]),
                                          sigma = rep(list(diag(2)), S)),
                    dens.emission = dmvnorm.hsmm)
    function(maxit) {
      f <- hmmfit(list(x = d$O, N = nrow(d$O)), start_model, mstep = mstep.mvnorm,
                  maxit = maxit, tol = -1)
      length(f$loglik)
    }
  }
)

if (tool == "pomegranate") {
  data_file <- tempfile(fileext = ".f64")
  writeBin(as.vector(t(d$O)), data_file)
  out <- system2("/usr/bin/python3",
                 c(file.path(bench_dir, "peer_pomegranate.py"), data_file, n, ncol(d$O), S,
                   paste(as.vector(t(d$G)), collapse = ":"), paste(d$init, collapse = ":"),
                   paste(as.vector(t(d$trans)), collapse = ":"), m0, m1, reps),
                 stdout = TRUE)
  unlink(data_file)
  diffs <- as.numeric(strsplit(tail(out, 1), ",")[[1]])
  ok <- TRUE
} else {
  run <- fitters[[tool]]()
  run(m0)  # warm-up: loads code and touches the tables once
  diffs <- numeric(reps)
  ok <- TRUE
  for (r in seq_len(reps)) {
    k0 <- NA; k1 <- NA
    t0 <- elapsed(k0 <- run(m0))
    t1 <- elapsed(k1 <- run(m1))
    if (is.na(k0) || is.na(k1)) ok <- FALSE
    diffs[r] <- (t1 - t0) / (m1 - m0)
  }
}
cat(sprintf("RESULT,%s,%s,%s,%.0f,%d,%.6g,%s,%s\n", tool, kind, sep, n, S,
            stats::median(diffs), ok, paste(signif(diffs, 4), collapse = ":")))
