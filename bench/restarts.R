# Restarts on the EuStockMarkets returns: how often nstart starts keep the
# best sound optimum of a 3-state gaussian fit, how often they keep a fit
# with a state at its variance floor instead, and the CPU time per fit.
#
#   VELMORA_BENCH_VLIB=<library> Rscript bench/restarts.R [SEEDS] [NSTART]
#
# Daily log returns diff(log(EuStockMarkets)) of FTSE and CAC (1859 days),
# thmm_fit(r, nstates = 3, model = "gaussian", nstart = NSTART, threads = 1)
# under set.seed(1), ..., set.seed(SEEDS) (defaults 50 and 10). The best sound
# optima, 6455.38 (FTSE) and 5822.81 (CAC), are those HiddenMarkov and
# depmixS4 reach; a fit counts as keeping it within 0.01. CPU time (user +
# system) of this single-threaded process.
args <- commandArgs(trailingOnly = TRUE)
seeds <- seq_len(if (length(args) >= 1L) as.integer(args[1]) else 50L)
nstart <- if (length(args) >= 2L) as.integer(args[2]) else 10L
velmora_lib <- Sys.getenv("VELMORA_BENCH_VLIB")
library(Velmora, lib.loc = if (nzchar(velmora_lib)) velmora_lib else NULL)

returns <- diff(log(EuStockMarkets))
optimum <- c(FTSE = 6455.38, CAC = 5822.81)
cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
for (index in names(optimum)) {
  kept <- floor_kept <- 0L
  seconds <- numeric(length(seeds))
  for (i in seq_along(seeds)) {
    set.seed(seeds[i])
    t0 <- cpu()
    fit <- withCallingHandlers(
      thmm_fit(returns[, index], nstates = 3, model = "gaussian", nstart = nstart, threads = 1),
      warning = function(w) invokeRestart("muffleWarning"))
    seconds[i] <- cpu() - t0
    final <- fit$loglik[length(fit$loglik)]
    kept <- kept + (abs(final - optimum[[index]]) < 0.01)
    floor_kept <- floor_kept + any(grepl("floor", fit$notes))
  }
  cat(sprintf("%s, nstart = %d, %d seeds: best sound optimum kept %d, a fit at the variance floor kept %d; CPU s per fit: mean %.2f, median %.2f\n",
              index, nstart, length(seeds), kept, floor_kept, mean(seconds), stats::median(seconds)))
}
