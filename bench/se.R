# Standard errors against the cost of one EM iteration.
#
#   VELMORA_BENCH_VLIB=<library> Rscript bench/se.R N THREADS [MODEL] [REFERENCE] [NSEQ]
#
# Fits thmm_fit() to the headline data of bench/common.R (K = 2, S = 4, well
# separated) with N rows, then times one EM iteration as (time(maxit = 6) -
# time(maxit = 1)) / 5 from the fitted parameters and summary() with standard
# errors; REFERENCE = 1 also times the reference path (the Hessian of the
# log-likelihood, 2 p^2 + 1 evaluations) and compares the two. MODEL is
# "sqdist" (the default: kappa estimated, p = 24 before boundary entries
# drop out) or "gaussian"; NSEQ cuts the rows into that many equal sequences
# (default 1), which frees init. Wall-clock seconds, so several threads are
# counted fairly; the shared machine's load enters them.
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(bench_dir, "common.R"))
n <- as.numeric(args[1])
threads <- as.integer(args[2])
model <- if (length(args) >= 3L) args[3] else "sqdist"
reference <- length(args) >= 4L && args[4] == "1"
nseq <- if (length(args) >= 5L) as.integer(args[5]) else 1L
velmora_lib <- Sys.getenv("VELMORA_BENCH_VLIB")
library(Velmora, lib.loc = if (nzchar(velmora_lib)) velmora_lib else NULL)

d <- bench_data("sqdist", n, 4L, "wide")
colnames(d$O) <- c("x", "y")
wall <- function(expr) {
  gc(FALSE)
  t <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t
}
fit_at <- function(maxit, G = d$G, init = d$init, trans = d$trans, variances = NULL)
  suppressWarnings(thmm_fit(d$O, lengths = sequence_lengths(n, nseq), model = model, G = G, init = init, trans = trans,
                            variances = variances, maxit = maxit, minit = maxit,
                            tol = if (maxit > 100) 1e-8 else 0, threads = threads))
fit <- fit_at(200)
again <- function(maxit) fit_at(maxit, fit$G, fit$init, fit$trans, fit$variances)
per_iteration <- (wall(again(6)) - wall(again(1))) / 5
p <- length(Velmora:::working_values(Velmora:::parameter_layout(fit)))
options(Velmora.progress = FALSE)
cpu_before <- cpu_time()
t_score <- wall(s <- summary(fit))
# CPU seconds over wall seconds: the cores the threads really got
cores_got <- (cpu_time() - cpu_before) / t_score
cat(sprintf("model %s, n = %g in %d sequence%s, S = 4, K = 2, threads %d (logical CPUs %d): p = %d free parameters\n",
            model, n, nseq, if (nseq == 1L) "" else "s", threads, parallel::detectCores(), p))
cat(sprintf("one EM iteration %.3f s; summary() %.2f s = %.1f iterations (%.1f cores busy on average)\n",
            per_iteration, t_score, t_score / per_iteration, cores_got))
if (reference) {
  t_ref <- wall(ref <- Velmora:::fit_information(fit, "hessian"))
  new <- Velmora:::fit_information(fit, "score")
  se_new <- sqrt(diag(new$vcov))
  se_ref <- sqrt(diag(ref$vcov))
  ok <- !is.na(se_ref)
  cat(sprintf("reference Hessian %.2f s = %.1f iterations; largest relative difference of the standard errors %.2e\n",
              t_ref, t_ref / per_iteration, max(abs(se_new[ok] / se_ref[ok] - 1))))
}
