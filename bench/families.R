# Seconds per EM iteration of the emission families at n = 1e5, S = 4, one
# thread, against the fastest peer that has the family:
#   Rscript bench/families.R TOOL FAMILY ARITHMETIC REPS
# TOOL is velmora or HiddenMarkov; prints "tool,family,arithmetic,per_iter".
# Velmora runs C_thmm_fit_sequences with the family's group (M0 = 0, M1 = 10),
# the peer its Baum-Welch (M0 = 1, M1 = 4, as it cannot run 0 iterations);
# per_iter is the median over REPS of (time(M1) - time(M0)) / (M1 - M0) in
# CPU seconds. VELMORA_BENCH_VLIB picks the Velmora library.
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(bench_dir, "common.R"))
tool <- args[1]; family <- args[2]; arithmetic <- as.integer(args[3])
reps <- as.integer(args[4])
n <- 1e5; S <- 4L
set.seed(bench_seed(family, n, S))
states <- sticky_states(n, S)
init <- rep(1 / S, S)
trans <- start_transitions(S)
# counts with rates 1, 4, 10, 25; log-normal values with meanlog -1, 0, 1, 2
# and sdlog 0.5; gamma step lengths with means 0.5, 2, 5, 12 and sds half
# the means; von Mises turning angles (directions pi - 0.5, -1, 0, 1,
# concentrations 0.5, 4, 10, 4; no installed peer has the family); starting
# values a little off the truth
if (family == "vonmises") {
  direction <- c(pi - 0.5, -1, 0, 1)
  vlib <- Sys.getenv("VELMORA_BENCH_VLIB")
  sampler <- get("rvonmises", asNamespace(loadNamespace("Velmora",
                                                        lib.loc = if (nzchar(vlib)) vlib)))
  y <- sampler(direction[states], c(0.5, 4, 10, 4))
  start <- cbind(direction + 0.1, c(1, 3, 8, 3))
  peer <- NULL
} else if (family == "gamma") {
  mean <- c(0.5, 2, 5, 12)
  y <- stats::rgamma(n, 4, 4 / mean[states])
  start <- cbind(mean * c(1.2, 0.8, 1.1, 0.9), mean * 0.6)
  peer <- list("gamma", list(shape = (start[, 1] / start[, 2])^2,
                             rate = start[, 1] / start[, 2]^2))
} else if (family == "poisson") {
  rates <- c(1, 4, 10, 25)
  y <- as.double(stats::rpois(n, rates[states]))
  start <- matrix(rates * c(1.2, 0.8, 1.1, 0.9), ncol = 1L)
  peer <- list("pois", list(lambda = start[, 1]))
} else {
  meanlog <- c(-1, 0, 1, 2)
  y <- stats::rlnorm(n, meanlog[states], 0.5)
  start <- cbind(meanlog + 0.2, 0.3)
  peer <- list("lnorm", list(meanlog = start[, 1], sdlog = sqrt(start[, 2])))
}

fitters <- list(
  velmora = function() {
    velmora_lib <- Sys.getenv("VELMORA_BENCH_VLIB")
    library(Velmora, lib.loc = if (nzchar(velmora_lib)) velmora_lib else NULL)
    O <- matrix(y, ncol = 1L)
    G <- start
    function(maxit) {
      control <- list(kappa = 1, maxit = maxit, minit = maxit, tol = 0, verbose = 0L,
                      arithmetic = arithmetic, variance_floor = 1e-6,
                      groups = list(list(family = family, columns = 1L)))
      .Call(Velmora:::C_thmm_fit_sequences, O, NULL, as.integer(n), G, NULL, init, trans,
            control)$iter
    }
  },
  HiddenMarkov = function() {
    suppressPackageStartupMessages(library(HiddenMarkov))
    x <- dthmm(y, trans, init, peer[[1]], peer[[2]])
    ctl <- bwcontrol(tol = 0, prt = FALSE, posdiff = FALSE, converge = expression(FALSE))
    function(maxit) {
      ctl$maxiter <- maxit
      BaumWelch(x, ctl)$iter
    }
  })
run <- fitters[[tool]]()
m <- if (tool == "velmora") c(0L, 10L) else c(1L, 4L)
per_iter <- stats::median(vapply(seq_len(reps), function(r)
  (elapsed(run(m[2])) - elapsed(run(m[1]))) / diff(m), 0))
cat(sprintf("%s,%s,%d,%.4g\n", tool, family, arithmetic, per_iter))
