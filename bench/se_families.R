# Standard errors of a fit of two emission families (poisson counts beside a
# gaussian column, n = 1e5, S = 3, one thread): the score path against the
# Hessian of the log-likelihood, each in EM iterations.
#
#   VELMORA_BENCH_VLIB=<library> Rscript bench/se_families.R
velmora_lib <- Sys.getenv("VELMORA_BENCH_VLIB")
library(Velmora, lib.loc = if (nzchar(velmora_lib)) velmora_lib else NULL)
set.seed(7)
n <- 1e5
z <- rep(rep(1:3, each = 50), length.out = n)
d <- data.frame(count = rpois(n, c(2, 6, 12)[z]), size = rnorm(n, c(0, 1, 3)[z], c(1, 0.5, 2)[z]))
wall <- function(e) { t <- proc.time()[[3]]; force(e); proc.time()[[3]] - t }
fit <- thmm_fit(d, nstates = 3, model = list(count = "poisson", size = "gaussian"), threads = 1)
again <- function(m) suppressWarnings(thmm_fit(d, nstates = 3, model = list(count = "poisson", size = "gaussian"), threads = 1, maxit = m, minit = m, tol = 0))
set.seed(1); t1 <- wall(again(1)); set.seed(1); t6 <- wall(again(6))
it <- (t6 - t1) / 5
options(Velmora.progress = FALSE)
ts <- wall(a <- Velmora:::fit_information(fit))
th <- wall(b <- Velmora:::fit_information(fit, "hessian"))
se_a <- sqrt(diag(a$vcov)); se_b <- sqrt(diag(b$vcov)); ok <- !is.na(se_b)
cat(sprintf("mixed poisson + gaussian, n = 1e5, S = 3, 1 thread: p = %d; iteration %.3f s; score %.2f s (%.0f iterations), Hessian %.2f s (%.0f iterations); largest relative difference %.1e\n",
  length(a$theta), it, ts, ts / it, th, th / it, max(abs(se_a[ok] / se_b[ok] - 1))))
