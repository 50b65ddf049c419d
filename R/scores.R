# The score of a fit: the gradient of the log-likelihood at given
# parameters. By Fisher's identity it is the gradient of the expected
# complete-data log-likelihood, taken at the parameters that give the
# expectation, so one E-step yields it: the expected first states and
# transitions give the part of init and trans, and each emission model turns
# its pooled statistics into the part of its own parameters.

# Per model: a function of the pooled statistics (from read_statistics()),
# the parameters in the engine's shapes and the fit, returning the
# derivatives with respect to the natural emission parameters: `G` (the shape
# of the fit's G), `variance` (the shape of its variances, or NULL) and
# `kappa` (or NULL when it is not estimated). The E-step control asks for
# the residual moments through `estimate_kappa`. A model missing here has its
# standard errors from the Hessian of the log-likelihood instead.
emission_scores <- list(
  # score -kappa |o - g|^2 per observed coordinate, plus (m / 2) log(kappa / pi)
  sqdist = list(
    control = list(estimate_kappa = 1L),
    score = function(stats, params, fit) {
      kappa <- params$kappa
      list(G = 2 * kappa * stats$o_dev,
           kappa = if (kappa_estimated(fit))
             stats$observed / (2 * kappa) - sum(stats$o_dev2))
    }),
  # independent normal coordinates with their own means and variances
  gaussian = list(
    control = list(),
    score = function(stats, params, fit) {
      K <- ncol(params$G) / 2L
      variance <- params$G[, K + seq_len(K), drop = FALSE]
      list(G = stats$o_dev / variance,
           variance = stats$o_dev2 / (2 * variance^2) - stats$o_weight / (2 * variance))
    }),
  # the log-likelihood ratio of the drift a - b x: 2 kappa (a dX - b x dX -
  # a^2 tau / 2 + a b x dt - b^2 x^2 dt / 2) + b tau / 2, from the weighted
  # sums of the four statistics and of the durations (the mass itself when
  # every stretch lasts one unit)
  ou = list(
    control = list(),
    score = function(stats, params, fit) {
      a <- params$G[, 1]
      b <- params$G[, 2]
      sums <- stats$o_sum
      tau <- if (ncol(sums) >= 5L) sums[, 5] else stats$o_weight[, 1]
      twice_kappa <- 2 * params$kappa
      list(G = cbind(twice_kappa * (sums[, 1] - a * tau + b * sums[, 2]),
                     twice_kappa * (a * sums[, 2] - sums[, 4] - b * sums[, 3]) + tau / 2))
    })
)

# The pooled statistics of one E-step as named tables with one row per
# state: the masses (S x 1), the expected transitions (S x S, row = from)
# and the per-coordinate sums; a statistic the model does not gather is
# NULL. Each runs from its own offset in the block to the next one's.
read_statistics <- function(estep, S) {
  total <- rowSums(estep$statistics)
  at <- estep$layout
  stats <- list()
  for (q in seq_len(length(at) - 1L)) {
    from <- at[[q]]
    to <- at[[q + 1L]]
    stats[names(at)[q]] <- list(if (to > from) matrix(total[(from + 1L):to], S))
  }
  stats$observed <- estep$observed
  stats
}

# One E-step at the given parameters, on the fit's threads and arithmetic.
# Covariates do not enter the likelihood, so they are left out.
score_estep <- function(fit, params, extra_control) {
  control <- do.call(evaluation_control, c(list(fit, params$kappa), extra_control))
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
  stats <- read_statistics(estep, n_states(fit))
  parts <- emission$score(stats, params, fit)
  natural <- numeric(nrow(layout))
  natural[layout$block == "G"] <- as.vector(parts$G)
  if (any(layout$block == "variance")) natural[layout$block == "variance"] <- as.vector(parts$variance)
  if (any(layout$block == "kappa")) natural[layout$block == "kappa"] <- parts$kappa
  counts <- numeric(nrow(layout))
  counts[layout$block == "init"] <- as.vector(stats$first)
  counts[layout$block == "trans"] <- as.vector(t(stats$xi))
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
