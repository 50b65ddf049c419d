# Seeded benchmark data and starting values, shared by every timing child so
# that Velmora and the peers see exactly the same observations.

bench_seed <- function(kind, n, S, sep = "") {
  sum(utf8ToInt(paste(kind, sep))) * 1000L + as.integer(log10(n)) * 100L + S
}

# A sticky chain: stay with probability `stay`, else jump to another state
# uniformly. Built from geometric run lengths so n = 1e6 needs no R loop.
sticky_states <- function(n, S, stay = 0.95) {
  runs <- integer(0)
  total <- 0
  while (total < n) {
    more <- stats::rgeom(ceiling(n * (1 - stay)) + 10L, 1 - stay) + 1L
    runs <- c(runs, more)
    total <- sum(runs)
  }
  jumps <- sample.int(max(S - 1L, 1L), length(runs), replace = TRUE)
  labels <- (cumsum(c(0L, jumps[-1L])) %% S) + 1L
  rep(labels, runs)[seq_len(n)]
}

start_transitions <- function(S, stay = 0.9) {
  tr <- matrix(if (S > 1) (1 - stay) / (S - 1) else 0, S, S)
  diag(tr) <- if (S > 1) stay else 1
  tr
}

# Squared-distance data: K = 2, state means on a circle with neighbouring means
# `spacing` noise standard deviations apart (kappa = 0.5 gives variance 1).
sqdist_data <- function(n, S, sep = c("wide", "overlap")) {
  sep <- match.arg(sep)
  set.seed(bench_seed("sqdist", n, S, sep))
  spacing <- if (sep == "wide") 6 else 1.5
  radius <- spacing / (2 * sin(pi / S))
  angle <- 2 * pi * (seq_len(S) - 1) / S
  means <- cbind(radius * cos(angle), radius * sin(angle))
  z <- sticky_states(n, S)
  O <- means[z, , drop = FALSE] + matrix(stats::rnorm(2 * n), n, 2)
  G <- means + matrix(stats::runif(2 * S, -0.25, 0.25), S, 2)
  list(model = 0L, kappa = 0.5, O = O, G = G, init = rep(1 / S, S),
       trans = start_transitions(S), states = z)
}

# OU data: per unit step the increment, the integrals of x and x^2 dt
# (trapezoid rule) and the Stratonovich integral of x dx, from an Euler path
# with `substeps` substeps and unit diffusion variance (kappa = 0.5).
ou_data <- function(n, S, substeps = 20L) {
  set.seed(bench_seed("ou", n, S))
  levels <- c(1, -1, 2, 0)[seq_len(S)]
  rates <- c(1, 2, 0.5, 3)[seq_len(S)]
  z <- sticky_states(n, S)
  dt <- 1 / substeps
  noise <- matrix(stats::rnorm(n * substeps, sd = sqrt(dt)), substeps, n)
  O <- matrix(0, n, 4)
  x <- levels[z[1]] / rates[z[1]]
  for (t in seq_len(n)) {
    a <- levels[z[t]]
    b <- rates[z[t]]
    path <- numeric(substeps + 1L)
    path[1] <- x
    for (k in seq_len(substeps))
      path[k + 1L] <- path[k] + (a - b * path[k]) * dt + noise[k, t]
    inner <- path[-c(1L, substeps + 1L)]
    O[t, 1] <- path[substeps + 1L] - path[1]
    O[t, 2] <- dt * (sum(inner) + (path[1] + path[substeps + 1L]) / 2)
    O[t, 3] <- dt * (sum(inner^2) + (path[1]^2 + path[substeps + 1L]^2) / 2)
    O[t, 4] <- sum((path[-1L] + path[-(substeps + 1L)]) / 2 * diff(path))
    x <- path[substeps + 1L]
  }
  G <- cbind(levels, rates) + matrix(stats::runif(2 * S, -0.2, 0.2), S, 2)
  list(model = 1L, kappa = 0.5, O = O, G = unname(G), init = rep(1 / S, S),
       trans = start_transitions(S), states = z)
}

bench_data <- function(kind, n, S, sep = "wide") {
  if (kind == "ou") ou_data(n, S) else sqdist_data(n, S, sep)
}

# The many-sequences point: the rows of the headline data (n = 1e5, S = 4,
# K = 2, well separated) fitted as 1,000 sequences of 100 rows, and as one
# sequence of all of them. Only the cuts between sequences differ.
sequences_point <- list(kind = "sqdist", sep = "wide", n = 1e5, S = 4L,
                        nseq = c(1000L, 1L))

# nseq equal lengths tiling n rows.
sequence_lengths <- function(n, nseq) {
  if (n %% nseq != 0) stop("the sequences must tile the rows evenly", call. = FALSE)
  rep(as.integer(n / nseq), nseq)
}

# CPU time (user + system) of this single-threaded process: unlike the wall
# clock it does not count time the machine gives to other processes.
cpu_time <- function() {
  p <- proc.time()
  p[["user.self"]] + p[["sys.self"]]
}
elapsed <- function(expr) {
  gc(FALSE)
  t <- cpu_time()
  force(expr)
  cpu_time() - t
}
