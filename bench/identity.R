# Bit-identity check of the native core across builds.
#
#   Rscript bench/identity.R save    LIB FILE   run the battery with the build in LIB, save it
#   Rscript bench/identity.R compare LIB FILE   run it with LIB and compare with identical()
#
# The battery is seeded and covers both emission models, X present and absent,
# S = 1 .. 4, ties, zero transitions, kappa = 0, long and short fits, and the
# error path; every element of every result list must match bit for bit.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 3 || !args[1] %in% c("save", "compare"))
  stop("usage: identity.R save|compare LIB FILE", call. = FALSE)
library(Velmora, lib.loc = args[2])
fit <- Velmora:::C_thmm_fit

ou_stats <- function(n, level, rate, substeps = 10L) {
  dt <- 1 / substeps
  O <- matrix(0, n, 4)
  x <- 0
  for (t in seq_len(n)) {
    path <- numeric(substeps + 1L)
    path[1] <- x
    for (k in seq_len(substeps))
      path[k + 1L] <- path[k] + (level - rate * path[k]) * dt + stats::rnorm(1, sd = sqrt(dt))
    inner <- path[-c(1L, substeps + 1L)]
    O[t, ] <- c(path[substeps + 1L] - path[1],
                dt * (sum(inner) + (path[1] + path[substeps + 1L]) / 2),
                dt * (sum(inner^2) + (path[1]^2 + path[substeps + 1L]^2) / 2),
                sum((path[-1L] + path[-(substeps + 1L)]) / 2 * diff(path)))
    x <- path[substeps + 1L]
  }
  O
}

random_trans <- function(S) {
  tr <- matrix(stats::runif(S * S), S, S) + diag(2 * S, S)
  tr / rowSums(tr)
}

battery <- function() {
  set.seed(20240611)
  cases <- list()
  add <- function(name, ...) cases[[name]] <<- list(...)
  for (S in 1:4) for (n in c(2, 7, 500, 3000)) for (with_X in c(FALSE, TRUE)) {
    K <- 1 + (S + n) %% 3
    O <- matrix(stats::rnorm(n * K, sd = 2), n, K) + rep(seq_len(K), each = n)
    X <- if (with_X) matrix(stats::rnorm(n * 2), n, 2) else NULL
    H <- if (with_X) matrix(stats::rnorm(S * 2), S, 2) else NULL
    G <- matrix(stats::rnorm(S * K, sd = 2), S, K)
    init <- stats::runif(S); init <- init / sum(init)
    for (kappa in c(0.5, 2)) for (maxit in c(0L, 1L, 25L))
      add(sprintf("sq S%d n%d X%d k%g m%d", S, n, with_X, kappa, maxit),
          O = O, X = X, G = G, H = H, init = init, trans = random_trans(S), model = 0L,
          kappa = kappa, maxit = maxit, minit = 0L, tol = if (maxit == 25L) 1e-9 else 0)
  }
  for (S in 1:4) for (n in c(2, 40, 1500)) for (with_X in c(FALSE, TRUE)) {
    O <- ou_stats(n, level = 0.5 * S, rate = 1)
    X <- if (with_X) matrix(stats::rnorm(n), n, 1) else NULL
    H <- if (with_X) matrix(0, S, 1) else NULL
    G <- cbind(stats::rnorm(S), stats::runif(S, 0.2, 2))
    for (maxit in c(0L, 3L, 30L))
      add(sprintf("ou S%d n%d X%d m%d", S, n, with_X, maxit),
          O = O, X = X, G = G, H = H, init = rep(1 / S, S), trans = random_trans(S),
          model = 1L, kappa = 0.5, maxit = maxit, minit = 2L, tol = 1e-8)
  }
  # ties everywhere, zero transitions, kappa = 0, other model codes, NA controls
  O <- matrix(rep(c(0, 1), 50), 100, 1)
  add("ties", O = O, X = NULL, G = matrix(0.5, 2, 1), H = NULL, init = c(0.5, 0.5),
      trans = matrix(0.5, 2, 2), model = 0L, kappa = 1, maxit = 5L, minit = 0L, tol = 0)
  tr0 <- matrix(c(0.9, 0, 0.1, 0.2, 0.8, 0, 0, 0.3, 0.7), 3, 3, byrow = TRUE)
  add("zero transitions", O = matrix(stats::rnorm(300), 300, 1), X = NULL,
      G = matrix(c(-1, 0, 1), 3, 1), H = NULL, init = c(1, 0, 0), trans = tr0,
      model = 0L, kappa = 0.5, maxit = 10L, minit = 0L, tol = 0)
  add("kappa 0", O = matrix(stats::rnorm(60), 30, 2), X = NULL, G = matrix(c(1, 2, 3, 4), 2, 2),
      H = NULL, init = c(0.3, 0.7), trans = matrix(c(0.6, 0.4, 0.1, 0.9), 2, 2, byrow = TRUE),
      model = 0L, kappa = 0, maxit = 4L, minit = 0L, tol = 0)
  add("model 2 and NA tol", O = matrix(stats::rnorm(200), 100, 2), X = NULL,
      G = matrix(c(-1, 1, 0, 0), 2, 2), H = NULL, init = c(0.5, 0.5),
      trans = matrix(c(0.9, 0.1, 0.1, 0.9), 2, 2, byrow = TRUE), model = 2L, kappa = 0.5,
      maxit = 6L, minit = NA_integer_, tol = NA_real_)
  add("impossible start", O = matrix(stats::rnorm(20), 10, 2), X = NULL,
      G = matrix(0, 2, 2), H = NULL, init = c(0, 0), trans = diag(2), model = 0L,
      kappa = 0.5, maxit = 3L, minit = 0L, tol = 0)
  cases
}

run_case <- function(cs) {
  tryCatch(.Call(fit, cs$O, cs$X, cs$G, cs$H, cs$init, cs$trans, cs$model, cs$kappa,
                 cs$maxit, cs$minit, cs$tol, 0L),
           error = function(e) list(error = conditionMessage(e)))
}

cases <- battery()
results <- lapply(cases, run_case)
if (args[1] == "save") {
  saveRDS(results, args[3])
  cat(sprintf("saved %d fits to %s\n", length(results), args[3]))
} else {
  baseline <- readRDS(args[3])
  same <- mapply(identical, baseline[names(results)], results)
  if (!identical(names(baseline), names(results)))
    stop("the battery differs from the saved one", call. = FALSE)
  cat(sprintf("%d of %d fits bit-identical\n", sum(same), length(same)))
  if (!all(same)) {
    cat("differ:", paste(names(same)[!same], collapse = "; "), "\n")
    quit(status = 1)
  }
}
