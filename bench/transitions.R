# Seconds per EM iteration of covariates on the transitions against the
# homogeneous fit and against depmixS4 with the same formula.
#
#   Rscript bench/transitions.R [LIB]        (LIB: the Velmora library to time)
#
# Data: the headline data of bench/common.R (n = 1e5, S = 4, K = 2, well
# separated, squared distance, kappa = 0.5), with two seeded covariates
# x1 ~ N(0, 1) and x2 ~ U(-1, 1) and `transition = ~ x1 + x2` (3 design
# columns, 36 coefficients). Seconds per iteration =
# (time(maxit = m1) - time(maxit = m0)) / (m1 - m0) through
# C_thmm_fit_sequences, median over 3 repeats; one thread in CPU time, more
# threads in wall time. depmixS4 fits the gaussian model with the same
# formula (its own M-step, nnet's multinomial per state) for 1 and 2
# iterations once, one thread, CPU time.
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(bench_dir, "common.R"))
library(Velmora, lib.loc = if (length(args)) args[1] else NULL)

d <- bench_data("sqdist", 1e5, 4L, "wide")
n <- nrow(d$O)
S <- 4L
set.seed(20261218)
covs <- data.frame(x1 = stats::rnorm(n), x2 = stats::runif(n, -1, 1))
Z <- cbind(1, covs$x1, covs$x2)
role <- matrix(1L, S, S)
diag(role) <- 2L
coef <- array(0, c(S, S, 3L))
coef[, , 1] <- log(d$trans / diag(d$trans))
logit <- list(coefficients = coef, role = role, design = Z)

run <- function(trans, maxit, threads, arithmetic) {
  control <- list(model = 0L, kappa = d$kappa, maxit = maxit, minit = maxit, tol = 0,
                  verbose = 0L, threads = threads, arithmetic = arithmetic)
  .Call(Velmora:::C_thmm_fit_sequences, d$O, NULL, n, d$G, NULL, d$init, trans, control)
}
per_iteration <- function(trans, threads, arithmetic, m0 = 0L, m1 = 10L, reps = 3L) {
  clock <- if (threads == 1L) cpu_time else function() proc.time()[["elapsed"]]
  times <- vapply(seq_len(reps), function(r) {
    gc(FALSE)
    t0 <- clock(); run(trans, m0, threads, arithmetic); t1 <- clock()
    run(trans, m1, threads, arithmetic); t2 <- clock()
    ((t2 - t1) - (t1 - t0)) / (m1 - m0)
  }, 0)
  stats::median(times)
}

rows <- list()
for (arithmetic in c(1L, 0L)) for (threads in c(1L, 4L)) {
  homogeneous <- per_iteration(d$trans, threads, arithmetic)
  covariate <- per_iteration(logit, threads, arithmetic)
  rows[[length(rows) + 1L]] <- data.frame(
    arithmetic = if (arithmetic == 1L) "scaled" else "log space", threads = threads,
    clock = if (threads == 1L) "CPU" else "wall", homogeneous = homogeneous,
    covariates = covariate, ratio = covariate / homogeneous)
}
velmora <- do.call(rbind, rows)
print(velmora, digits = 3)

one <- run(logit, 20L, 1L, 1L)
four <- run(logit, 20L, 4L, 1L)
cat("same bits on 1 and 4 threads:", identical(one, four), "\n")

if (requireNamespace("depmixS4", quietly = TRUE)) {
  frame <- data.frame(y1 = d$O[, 1], y2 = d$O[, 2], covs)
  peer <- function(maxit) {
    set.seed(1)
    mod <- depmixS4::depmix(list(y1 ~ 1, y2 ~ 1), data = frame, nstates = S,
                            family = list(stats::gaussian(), stats::gaussian()),
                            transition = ~ x1 + x2)
    utils::capture.output(depmixS4::fit(mod, verbose = FALSE,
                                        emcontrol = depmixS4::em.control(maxit = maxit,
                                                                         tol = 0)))
  }
  t0 <- cpu_time(); peer(1L); t1 <- cpu_time(); peer(2L); t2 <- cpu_time()
  depmix <- (t2 - t1) - (t1 - t0)
  scaled_one <- velmora$covariates[velmora$arithmetic == "scaled" & velmora$threads == 1L]
  cat(sprintf("depmixS4 %s: %.3g s per iteration (CPU, one thread); Velmora scaled, one thread: %.3g s; depmixS4 / Velmora = %.0f\n",
              as.character(utils::packageVersion("depmixS4")), depmix, scaled_one,
              depmix / scaled_one))
}
cat("parallel::detectCores():", parallel::detectCores(), "\n")
