# Two-state fit of the Old Faithful waiting times under the squared-distance model.
library(Velmora)
fit_routine <- getFromNamespace("C_thmm_fit", "Velmora")
O <- matrix(as.double(datasets::faithful$waiting), ncol = 1)
G <- matrix(c(55, 80), ncol = 1)
trans <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)
fit <- .Call(fit_routine, O, NULL, G, NULL, c(0.5, 0.5), trans,
             0L, 1 / (2 * stats::var(O[, 1]) / 4), 200L, 0L, 1e-10, 0L)
cat("state centres:", format(fit$G[, 1], digits = 4), "\n")
cat("iterations:", fit$iter, " converged:", fit$converged, "\n")
cat("log-likelihood:", format(fit$loglik[fit$iter + 1], digits = 8), "\n")
cat("decoded path (first 20):", head(fit$states, 20), "\n")
