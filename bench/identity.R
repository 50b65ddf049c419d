# Bit-identity check of the native core across builds.
#
#   Rscript bench/identity.R save    LIB FILE   run the battery with the build in LIB, save it
#   Rscript bench/identity.R compare LIB FILE   run it with LIB and compare with identical()
#
# The battery is seeded and covers both emission models, X present and absent,
# S = 1 .. 4, ties, zero transitions, kappa = 0, long and short fits, and the
# error path; every element of every result list must match bit for bit. A
# second battery fits many sequences with missing values through
# C_thmm_fit_sequences (its cases are named "seqs ..."). Both modes also check
# that a fit of one sequence through C_thmm_fit_sequences is identical to
# C_thmm_fit's on every case of the first battery the control list can express,
# and fail if one is not. A third battery ("fam ...") fits the newer emission
# families alone and in column groups, a fourth ("moves ...") the gamma and
# von Mises families of movement tracks, and a fifth ("logit ...") fits with
# covariates on the transitions, where the build has them.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 3 || !args[1] %in% c("save", "compare"))
  stop("usage: identity.R save|compare LIB FILE", call. = FALSE)
library(Velmora, lib.loc = args[2])
fit <- Velmora:::C_thmm_fit
has_sequences <- exists("C_thmm_fit_sequences", envir = asNamespace("Velmora"))
if (has_sequences) fit_sequences <- Velmora:::C_thmm_fit_sequences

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

# Fits of many sequences of uneven lengths (one row included) with gaps: cells,
# whole rows and a whole sequence missing in O and in X.
sequence_battery <- function() {
  set.seed(20240612)
  cases <- list()
  add <- function(name, ...) cases[[paste("seqs", name)]] <<- list(...)
  gappy <- function(M, lengths) {
    if (!length(M)) return(M)
    M[sample.int(length(M), length(M) %/% 10L)] <- NA
    M[sample.int(nrow(M), nrow(M) %/% 20L), ] <- NaN
    if (length(lengths) > 2L) {
      second <- sum(lengths[1L]) + seq_len(lengths[2L])
      M[second, ] <- NA
    }
    M
  }
  for (model in 0:1) for (S in 1:4) for (nseq in c(1L, 3L, 40L, 300L)) for (with_X in c(FALSE, TRUE)) {
    lengths <- as.integer(sample(c(1, 2, 5, 30, 120), nseq, replace = TRUE))
    if (nseq == 1L) lengths <- 250L
    N <- sum(lengths)
    if (model == 1L) {
      O <- ou_stats(N, level = 0.5 * S, rate = 1)
      G <- cbind(stats::rnorm(S), stats::runif(S, 0.2, 2))
    } else {
      K <- 1 + (S + nseq) %% 3
      O <- matrix(stats::rnorm(N * K, sd = 2), N, K) + rep(seq_len(K), each = N)
      G <- matrix(stats::rnorm(S * K, sd = 2), S, K)
    }
    X <- if (with_X) gappy(matrix(stats::rnorm(N * 2), N, 2), lengths) else NULL
    H <- if (with_X) matrix(stats::rnorm(S * 2), S, 2) else NULL
    init <- stats::runif(S); init <- init / sum(init)
    O <- gappy(O, lengths)
    for (maxit in c(0L, 3L, 25L))
      add(sprintf("m%d S%d nseq%d X%d maxit%d", model, S, nseq, with_X, maxit),
          O = O, X = X, lengths = lengths, G = G, H = H, init = init,
          trans = random_trans(S),
          control = list(model = model, kappa = if (maxit == 3L) 2 else 0.5, maxit = maxit,
                         minit = if (model == 1L) 2L else 0L,
                         tol = if (maxit == 25L) 1e-9 else 0, verbose = 0L))
  }
  add("impossible start", O = matrix(stats::rnorm(20), 10, 2), X = NULL, lengths = c(4L, 6L),
      G = matrix(0, 2, 2), H = NULL, init = c(0, 0), trans = diag(2),
      control = list(model = 0L, kappa = 0.5, maxit = 3L, minit = 0L, tol = 0, verbose = 0L))
  cases
}

run_sequences_case <- function(cs) {
  tryCatch(.Call(fit_sequences, cs$O, cs$X, cs$lengths, cs$G, cs$H, cs$init, cs$trans,
                 cs$control),
           error = function(e) list(error = conditionMessage(e)))
}

# A case of the first battery as one sequence, or NULL where the control list
# cannot say the same (other model codes, NA integer controls).
as_one_sequence <- function(cs) {
  if (!cs$model %in% 0:1 || anyNA(c(cs$maxit, cs$minit))) return(NULL)
  list(O = cs$O, X = cs$X, lengths = nrow(cs$O), G = cs$G, H = cs$H, init = cs$init,
       trans = cs$trans,
       control = list(model = cs$model, kappa = cs$kappa, maxit = cs$maxit,
                      minit = cs$minit, tol = cs$tol, verbose = 0L))
}

# Whether a one-sequence result says exactly what C_thmm_fit's does: the same
# elements bit for bit (H is NULL instead of a copy of G without X), and the
# sequence's log-likelihood the last of the trace.
same_as_fit <- function(one, single, with_X) {
  if (!is.null(single$error)) return(identical(one, single))
  shared <- setdiff(names(single), if (!with_X) "H")
  identical(one[shared], single[shared]) && (with_X || is.null(one$H)) &&
    identical(one$sequence.loglik, single$loglik[[length(single$loglik)]])
}

# Fits of the newer families, alone and in groups over the columns, with
# gaps and several sequences, on 1 and 3 threads; where the build has no
# groups the battery is left out (its cases are named "fam ...").
family_battery <- function() {
  set.seed(20240613)
  cases <- list()
  lengths <- c(400L, 1L, 250L, 349L)
  N <- sum(lengths)
  s <- rep(rep(1:3, each = 40), length.out = N)
  O <- cbind(stats::rpois(N, c(1, 6, 15)[s]), stats::rlnorm(N, c(-1, 0.5, 2)[s], 0.5),
             stats::rnorm(N, s))
  O[sample.int(length(O), 150)] <- NA
  G <- list(poisson = matrix(c(0.8, 5, 12), 3), lognormal = cbind(c(-0.5, 0, 1.5), 0.5),
            gaussian = cbind(c(0.5, 2, 3.5), 1.5))
  groups <- list(poisson = 1L, lognormal = 2L, gaussian = 3L)
  layouts <- list(poisson = "poisson", lognormal = "lognormal",
                  mixed = c("poisson", "lognormal", "gaussian"))
  trans <- random_trans(3)
  for (name in names(layouts)) for (arithmetic in 0:1) for (threads in c(1L, 3L)) {
    families <- layouts[[name]]
    columns <- unlist(groups[families])
    cases[[sprintf("fam %s arithmetic%d threads%d", name, arithmetic, threads)]] <- list(
      O = O[, columns, drop = FALSE], X = NULL, lengths = lengths,
      G = do.call(cbind, G[families]), H = NULL, init = c(0.2, 0.3, 0.5), trans = trans,
      control = list(kappa = 1, maxit = 20L, minit = 0L, tol = 1e-10, verbose = 0L,
                     threads = threads, arithmetic = arithmetic,
                     variance_floor = rep(1e-4, length(columns)),
                     groups = lapply(seq_along(families), function(k)
                       list(family = families[[k]], columns = k))))
  }
  cases
}

# Fits of the movement families (gamma step lengths, with and without zero
# mass, and von Mises turning angles) alone and together, with gaps and
# several sequences, on 1 and 3 threads (cases named "moves ..."; left out
# where the build has no vonmises family).
movement_battery <- function() {
  set.seed(20261219)
  cases <- list()
  lengths <- c(300L, 1L, 200L, 299L)
  N <- sum(lengths)
  s <- rep(rep(1:3, each = 40), length.out = N)
  step <- stats::rgamma(N, 2, 2 / c(0.2, 1, 4)[s])
  zeros <- replace(step, sample.int(N, 40), 0)
  turn <- stats::rnorm(N, 0, c(2, 0.8, 0.2)[s])
  O <- cbind(step, zeros, atan2(sin(turn), cos(turn)))
  O[sample.int(length(O), 90)] <- NA
  G <- list(gamma = cbind(c(0.3, 1.2, 3), c(0.2, 1, 2)),
            gamma_zero_mass = cbind(c(0.3, 1.2, 3), c(0.2, 1, 2), c(0.2, 0.05, 0.01)),
            vonmises = cbind(c(0.5, 0, -0.1), c(0.3, 2, 10)))
  layouts <- list(gamma = "gamma", zero = "gamma_zero_mass", vonmises = "vonmises",
                  track = c("gamma", "gamma_zero_mass", "vonmises"))
  columns <- c(gamma = 1L, gamma_zero_mass = 2L, vonmises = 3L)
  trans <- random_trans(3)
  for (name in names(layouts)) for (arithmetic in 0:1) for (threads in c(1L, 3L)) {
    families <- layouts[[name]]
    cases[[sprintf("moves %s arithmetic%d threads%d", name, arithmetic, threads)]] <- list(
      O = O[, columns[families], drop = FALSE], X = NULL, lengths = lengths,
      G = do.call(cbind, G[families]), H = NULL, init = c(0.2, 0.3, 0.5), trans = trans,
      control = list(kappa = 1, maxit = 20L, minit = 0L, tol = 1e-10, verbose = 0L,
                     threads = threads, arithmetic = arithmetic,
                     groups = lapply(seq_along(families), function(k)
                       list(family = families[[k]], columns = k))))
  }
  cases
}

# Fits whose transitions are a multinomial logit of each row's covariates
# (cases named "logit ..."): three states with a structural zero, several
# sequences with gaps, covariates up to 1e3, both arithmetics, 1 and 3
# threads; left out where the build has no such transition model.
logit_battery <- function() {
  set.seed(20261220)
  cases <- list()
  lengths <- c(400L, 1L, 250L, 349L)
  N <- sum(lengths)
  S <- 3L
  O <- matrix(stats::rnorm(2 * N, rep(c(-2, 0, 2), each = 30, length.out = N)), N, 2)
  O[sample.int(length(O), 60)] <- NA
  Z <- cbind(1, stats::rnorm(N), stats::runif(N, -1, 1) * 1e3)
  role <- matrix(1L, S, S)
  diag(role) <- 2L
  role[1, 3] <- 0L
  coef <- array(0, c(S, S, 3L))
  coef[, , 1][role == 1L] <- -2
  coef[, , 2][role == 1L] <- 0.5
  coef[, , 3][role == 1L] <- 1e-3
  trans <- list(coefficients = coef, role = role, design = Z)
  G <- list(sqdist = matrix(c(-2, 0, 2, -2, 0, 2), S),
            gaussian = cbind(matrix(c(-2, 0, 2, -2, 0, 2), S), matrix(1, S, 2)))
  for (model in names(G)) for (arithmetic in 0:1) for (threads in c(1L, 3L))
    cases[[sprintf("logit %s arithmetic%d threads%d", model, arithmetic, threads)]] <- list(
      O = O, X = NULL, lengths = lengths, G = G[[model]], H = NULL, init = c(0.2, 0.3, 0.5),
      trans = trans,
      control = c(list(model = if (model == "sqdist") 0L else 2L, kappa = 0.5, maxit = 15L,
                       minit = 0L, tol = 0, verbose = 0L, threads = threads,
                       arithmetic = arithmetic),
                  if (model == "gaussian") list(variance_floor = c(1e-4, 1e-4))))
  cases
}

has_logit <- has_sequences && !inherits(tryCatch(
  .Call(fit_sequences, matrix(1, 2, 1), NULL, 2L, matrix(1, 1, 1), NULL, 1,
        list(coefficients = array(0, c(1, 1, 1)), role = matrix(2L, 1, 1),
             design = matrix(1, 2, 1)),
        list(model = 0L, kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L)),
  error = identity), "error")

has_families <- has_sequences && !inherits(tryCatch(
  .Call(fit_sequences, matrix(1, 2, 1), NULL, 2L, matrix(1, 1, 1), NULL, 1, matrix(1, 1, 1),
        list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
             groups = list(list(family = "poisson", columns = 1L)))),
  error = identity), "error")
has_movement <- has_families && !inherits(tryCatch(
  .Call(fit_sequences, matrix(1, 2, 1), NULL, 2L, matrix(c(0, 1), 1, 2), NULL, 1,
        matrix(1, 1, 1), list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
                              groups = list(list(family = "vonmises", columns = 1L)))),
  error = identity), "error")

cases <- battery()
results <- lapply(cases, run_case)
if (has_sequences) {
  comparable <- Filter(Negate(is.null), lapply(cases, as_one_sequence))
  one <- mapply(function(name, cs)
    same_as_fit(run_sequences_case(cs), results[[name]], !is.null(cs$X)),
    names(comparable), comparable)
  cat(sprintf("one sequence through C_thmm_fit_sequences: %d of %d fits identical to C_thmm_fit (%d cases the control list cannot express)\n",
              sum(one), length(one), length(cases) - length(comparable)))
  if (!all(one)) {
    cat("differ:", paste(names(one)[!one], collapse = "; "), "\n")
    quit(status = 1)
  }
  results <- c(results, lapply(sequence_battery(), run_sequences_case))
  if (has_families) results <- c(results, lapply(family_battery(), run_sequences_case))
  if (has_movement) results <- c(results, lapply(movement_battery(), run_sequences_case))
  if (has_logit) results <- c(results, lapply(logit_battery(), run_sequences_case))
} else {
  cat("this build has no C_thmm_fit_sequences: the battery of many sequences is left out\n")
}
if (args[1] == "save") {
  saveRDS(results, args[3])
  cat(sprintf("saved %d fits to %s\n", length(results), args[3]))
} else {
  baseline <- readRDS(args[3])
  # A baseline from a build without the sequence routine has only the first battery.
  if (!any(startsWith(names(baseline), "seqs ")) && any(startsWith(names(results), "seqs "))) {
    cat("the saved battery has no fits of many sequences: comparing the first battery only\n")
    results <- results[!startsWith(names(results), "seqs ")]
  }
  if (!any(startsWith(names(baseline), "fam ")) && any(startsWith(names(results), "fam "))) {
    cat("the saved battery has no fits of the newer families: leaving them out\n")
    results <- results[!startsWith(names(results), "fam ")]
  }
  if (!any(startsWith(names(baseline), "moves ")) && any(startsWith(names(results), "moves "))) {
    cat("the saved battery has no fits of the movement families: leaving them out\n")
    results <- results[!startsWith(names(results), "moves ")]
  }
  if (!any(startsWith(names(baseline), "logit ")) && any(startsWith(names(results), "logit "))) {
    cat("the saved battery has no fits with covariates on the transitions: leaving them out\n")
    results <- results[!startsWith(names(results), "logit ")]
  }
  if (!identical(names(baseline), names(results)))
    stop("the battery differs from the saved one", call. = FALSE)
  same <- mapply(identical, baseline[names(results)], results)
  cat(sprintf("%d of %d fits bit-identical\n", sum(same), length(same)))
  if (!all(same)) {
    cat("differ:", paste(names(same)[!same], collapse = "; "), "\n")
    quit(status = 1)
  }
}
