# The score of a fit: the gradient of the log-likelihood at given
# parameters. By Fisher's identity it is the gradient of the expected
# complete-data log-likelihood, taken at the parameters that give the
# expectation, so one E-step yields it: the expected first states and
# transitions give the part of init and trans, and each emission model turns
# its pooled statistics into the part of its own parameters.

# Per model: `score`, a function of the model's own block of pooled
# statistics (the emission group's part of a statistics block), the
# parameters in the engine's shapes and the fit, returning the derivatives
# with respect to the natural emission parameters: `G` (the shape of the
# fit's G), `variance` (the shape of its variances, or NULL) and `kappa` (or
# NULL when it is not estimated); and `control`, what the E-step must be told
# to gather them. A model missing here has its standard errors from the
# Hessian of the log-likelihood instead.
emission_scores <- list(
  # score -kappa |o - g|^2 per observed coordinate, plus (m / 2) log(kappa / pi)
  sqdist = list(
    control = list(estimate_kappa = 1L),
    score = function(block, params, fit, observed) {
      moments <- moment_blocks(block, nrow(params$G))
      kappa <- params$kappa
      list(G = 2 * kappa * moments$dev,
           kappa = if (kappa_estimated(fit)) observed / (2 * kappa) - sum(moments$dev2))
    }),
  # independent normal coordinates with their own means and variances
  gaussian = list(
    control = list(),
    score = function(block, params, fit, observed) {
      moments <- moment_blocks(block, nrow(params$G))
      K <- ncol(params$G) / 2L
      variance <- params$G[, K + seq_len(K), drop = FALSE]
      list(G = moments$dev / variance,
           variance = moments$dev2 / (2 * variance^2) - moments$mass / (2 * variance))
    }),
  # the log-likelihood ratio of the drift a - b x: 2 kappa (a dX - b x dX -
  # a^2 tau / 2 + a b x dt - b^2 x^2 dt / 2) + b tau / 2, from the weighted
  # sums of the four statistics and of the durations (the mass itself when
  # every stretch lasts one unit); the block is the mass, then the sums
  ou = list(
    control = list(),
    score = function(block, params, fit, observed) {
      S <- nrow(params$G)
      mass <- block[seq_len(S)]
      sums <- matrix(block[-seq_len(S)], S)
      a <- params$G[, 1]
      b <- params$G[, 2]
      tau <- if (ncol(sums) >= 5L) sums[, 5] else mass
      twice_kappa <- 2 * params$kappa
      list(G = cbind(twice_kappa * (sums[, 1] - a * tau + b * sums[, 2]),
                     twice_kappa * (a * sums[, 2] - sums[, 4] - b * sums[, 3]) + tau / 2))
    })
)

# The score entry of a fit of one of the models over every column. A fit of
# emission families lays its parameters out by family, and has no entry
# until the family descriptions carry their scores: NULL.
score_of <- function(fit, scores = emission_scores) {
  if (is_family_fit(fit)) return(NULL)
  scores[[fit$model]]
}

# The block of a family whose statistics are per-column moments: the mass of
# the observed rows, their weighted sums, and the weighted first and second
# moments of the deviations from the current means, each S x columns.
moment_blocks <- function(block, S) {
  cells <- length(block) / 4
  part <- function(q) matrix(block[(q - 1) * cells + seq_len(cells)], S)
  list(mass = part(1), sums = part(2), dev = part(3), dev2 = part(4))
}

# The pooled statistics of one E-step by part of the block ("first",
# "leaving", "xi", "weight", "group1", ...), each running from its own
# offset to the next one's.
read_statistics <- function(estep) {
  total <- rowSums(estep$statistics)
  at <- estep$layout
  parts <- list()
  for (q in seq_len(length(at) - 1L))
    parts[[names(at)[q]]] <- total[seq_len(at[[q + 1L]] - at[[q]]) + at[[q]]]
  parts
}

# One E-step at the given parameters, on the fit's threads and arithmetic.
# Covariates do not enter the likelihood, so they are left out.
score_estep <- function(fit, params, extra_control) {
  control <- do.call(evaluation_control, c(list(fit, params$kappa), extra_control))
  if (inherits(fit, "thmm_chunked"))
    return(estep_over_chunks(fit, params, control))
  .Call(C_thmm_estep, fit$O, NULL, as.integer(unname(fit$lengths)), params$G, NULL,
        as.double(params$init), params$trans, control)
}

# The score in the working parameters of the layout at natural parameter
# values `value`: log-scale entries by the chain rule, and the log-ratios of
# a probability group from its expected counts (for the first states and each
# row of transitions), of which a free entry j takes its own count less its
# share of the group's movable mass times the group's movable count.
working_score <- function(fit, layout, value, emission) {
  params <- natural_to_engine(value, layout, fit)
  estep <- score_estep(fit, params, emission$control)
  stats <- read_statistics(estep)
  parts <- emission$score(stats$group1, params, fit, estep$observed)
  natural <- numeric(nrow(layout))
  natural[layout$block == "G"] <- as.vector(parts$G)
  if (any(layout$block == "variance")) natural[layout$block == "variance"] <- as.vector(parts$variance)
  if (any(layout$block == "kappa")) natural[layout$block == "kappa"] <- parts$kappa
  counts <- numeric(nrow(layout))
  counts[layout$block == "init"] <- stats$first
  counts[layout$block == "trans"] <- as.vector(t(matrix(stats$xi, n_states(fit))))
  gradient <- ifelse(layout$transform == "log", natural * value, natural)
  for (g in unique(stats::na.omit(layout$group))) {
    at <- which(layout$group == g)
    movable <- at[layout$free[at] | layout$reference[at]]
    share <- value[at] / sum(value[movable])
    gradient[at] <- counts[at] - share * sum(counts[movable])
  }
  stats::setNames(gradient[layout$free], layout$name[layout$free])
}

# ---- progress -------------------------------------------------------------------

# A text bar on the console for work that may take a while: it shows only
# once `after` seconds have passed, and only in an interactive session
# (option "Velmora.progress" = TRUE forces it, FALSE silences it), so quick
# calls and scripts print nothing. Returns tick() for each step done and
# done() to clear it.
start_progress <- function(steps, label, after = 2) {
  shown <- getOption("Velmora.progress", interactive())
  began <- proc.time()[["elapsed"]]
  done_steps <- 0L
  bar <- NULL
  tick <- function() {
    done_steps <<- done_steps + 1L
    if (!isTRUE(shown)) return(invisible())
    if (is.null(bar)) {
      if (proc.time()[["elapsed"]] - began < after) return(invisible())
      bar <<- utils::txtProgressBar(min = 0, max = steps, style = 3, file = stderr())
    }
    utils::setTxtProgressBar(bar, done_steps, label = label)
    invisible()
  }
  done <- function() {
    if (!is.null(bar)) close(bar)
    invisible()
  }
  list(tick = tick, done = done)
}
