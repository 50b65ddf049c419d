# Seconds per EM iteration of the emission families at n = 1e5, S = 4, one
# thread, against the fastest peer that has the family:
#   Rscript bench/families.R TOOL FAMILY ARITHMETIC REPS
# TOOL is velmora, HiddenMarkov (poisson, gamma, lognormal) or depmixS4 (categorical: its
# multinomial; no installed peer has "vonmises" or "t"); prints "tool,family,arithmetic,per_iter".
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
# per family: the data, the starting parameters (S rows), what its group
# takes besides its family and columns, and the HiddenMarkov distribution;
# starting values a little off the truth
setups <- list(
  # counts with rates 1, 4, 10, 25
  poisson = function() {
    rates <- c(1, 4, 10, 25)
    G <- matrix(rates * c(1.2, 0.8, 1.1, 0.9), ncol = 1L)
    list(y = as.double(stats::rpois(n, rates[states])), G = G, group = list(),
         peer = list("pois", list(lambda = G[, 1])))
  },
  # gamma step lengths with means 0.5, 2, 5, 12 and sds half the means
  gamma = function() {
    mean <- c(0.5, 2, 5, 12)
    G <- cbind(mean * c(1.2, 0.8, 1.1, 0.9), mean * 0.6)
    list(y = stats::rgamma(n, 4, 4 / mean[states]), G = G, group = list(),
         peer = list("gamma", list(shape = (G[, 1] / G[, 2])^2, rate = G[, 1] / G[, 2]^2)))
  },
  # log-normal values with meanlog -1, 0, 1, 2 and sdlog 0.5
  lognormal = function() {
    meanlog <- c(-1, 0, 1, 2)
    G <- cbind(meanlog + 0.2, 0.3)
    list(y = stats::rlnorm(n, meanlog[states], 0.5), G = G, group = list(),
         peer = list("lnorm", list(meanlog = G[, 1], sdlog = sqrt(G[, 2]))))
  },
  # von Mises turning angles (directions pi - 0.5, -1, 0, 1, concentrations
  # 0.5, 4, 10, 4; no installed peer has the family)
  vonmises = function() {
    direction <- c(pi - 0.5, -1, 0, 1)
    vlib <- Sys.getenv("VELMORA_BENCH_VLIB")
    sampler <- get("rvonmises", asNamespace(loadNamespace("Velmora",
                                                          lib.loc = if (nzchar(vlib)) vlib)))
    list(y = sampler(direction[states], c(0.5, 4, 10, 4)),
         G = cbind(direction + 0.1, c(1, 3, 8, 3)), group = list())
  },
  # Student's t, locations -3, -1, 1, 3, scales 0.5, 1, 1, 2, df 3, 5, 10, 30
  # (no installed peer has it)
  t = function() {
    location <- c(-3, -1, 1, 3)
    scale <- c(0.5, 1, 1, 2)
    df <- c(3, 5, 10, 30)
    list(y = location[states] + scale[states] * stats::rt(n, df[states]),
         G = cbind(location + 0.2, scale * 1.2, 8), group = list())
  },
  # five levels
  categorical = function() {
    probs <- rbind(c(0.7, 0.1, 0.1, 0.05, 0.05), c(0.1, 0.6, 0.1, 0.1, 0.1),
                   c(0.05, 0.1, 0.7, 0.1, 0.05), c(0.1, 0.1, 0.1, 0.2, 0.5))
    u <- stats::runif(n)
    codes <- rowSums(u > t(apply(probs, 1, cumsum))[states, -5])
    G <- (probs + 0.2) / rowSums(probs + 0.2)
    list(y = as.double(codes), G = G, group = list(levels = 5L))
  })
setup <- setups[[family]]()
y <- setup$y

fitters <- list(
  velmora = function() {
    velmora_lib <- Sys.getenv("VELMORA_BENCH_VLIB")
    library(Velmora, lib.loc = if (nzchar(velmora_lib)) velmora_lib else NULL)
    O <- matrix(y, ncol = 1L)
    G <- setup$G
    function(maxit) {
      control <- list(kappa = 1, maxit = maxit, minit = maxit, tol = 0, verbose = 0L,
                      arithmetic = arithmetic, variance_floor = 1e-6,
                      groups = list(c(list(family = family, columns = 1L), setup$group)))
      .Call(Velmora:::C_thmm_fit_sequences, O, NULL, as.integer(n), G, NULL, init, trans,
            control)$iter
    }
  },
  HiddenMarkov = function() {
    suppressPackageStartupMessages(library(HiddenMarkov))
    x <- dthmm(y, trans, init, setup$peer[[1]], setup$peer[[2]])
    ctl <- bwcontrol(tol = 0, prt = FALSE, posdiff = FALSE, converge = expression(FALSE))
    function(maxit) {
      ctl$maxiter <- maxit
      BaumWelch(x, ctl)$iter
    }
  },
  depmixS4 = function() {
    suppressPackageStartupMessages(library(depmixS4))
    frame <- data.frame(y = factor(y, levels = 0:4))
    mod <- depmix(y ~ 1, data = frame, nstates = S, family = multinomial("identity"))
    mod <- setpars(mod, c(init, as.vector(t(trans)), as.vector(t(setup$G))))
    function(maxit) {
      invisible(utils::capture.output(fit(mod, emcontrol = em.control(maxit = maxit,
                                                                     tol = 1e-300),
                                          verbose = FALSE)))
      maxit
    }
  })
run <- fitters[[tool]]()
m <- if (tool == "velmora") c(0L, 10L) else c(1L, 4L)
per_iter <- stats::median(vapply(seq_len(reps), function(r)
  (elapsed(run(m[2])) - elapsed(run(m[1]))) / diff(m), 0))
cat(sprintf("%s,%s,%d,%.4g\n", tool, family, arithmetic, per_iter))
