# The score of a fit: the gradient of the log-likelihood at given
# parameters. By Fisher's identity it is the gradient of the expected
# complete-data log-likelihood, taken at the parameters that give the
# expectation, so one E-step yields it: the expected first states and
# transitions give the part of init and trans, and each emission model turns
# its pooled statistics into the part of its own parameters.

# Per emission family: `score(block, params, kappa)`, from the family's own
# block of pooled statistics (its group's part of a statistics block) and
# its group's S x columns block of the engine's parameters, the derivatives
# with respect to those parameters (the same shape); for a family that can
# estimate kappa, `kappa(block, params, kappa, observed)`, the derivative
# with respect to kappa given `observed` coordinates; and `control`, what
# the E-step of a fit of that model over every column must be told to
# gather. A family missing here gives its fits their standard errors from
# the Hessian of the log-likelihood instead. These entries are meant to move
# into the family descriptions.
emission_scores <- list(
  # score -kappa |o - g|^2 per observed coordinate, plus (m / 2) log(kappa / pi)
  sqdist = list(
    control = list(estimate_kappa = 1L),
    score = function(block, params, kappa) 2 * kappa * deviations(block, params),
    kappa = function(block, params, kappa, observed)
      observed / (2 * kappa) - sum(moment_blocks(block, nrow(params))$dev2)),
  # independent normal coordinates with their own means and variances
  gaussian = list(
    control = list(),
    score = function(block, params, kappa) {
      moments <- moment_blocks(block, nrow(params))
      K <- ncol(params) / 2L
      variance <- params[, K + seq_len(K), drop = FALSE]
      cbind(moments$dev / variance,
            moments$dev2 / (2 * variance^2) - moments$mass / (2 * variance))
    }),
  # the log-likelihood ratio of the drift a - b x: 2 kappa (a dX - b x dX -
  # a^2 tau / 2 + a b x dt - b^2 x^2 dt / 2) + b tau / 2, from the weighted
  # sums of the four statistics and of the durations (the mass itself when
  # every stretch lasts one unit); the block is the mass, then the sums
  ou = list(
    control = list(),
    score = function(block, params, kappa) {
      S <- nrow(params)
      mass <- block[seq_len(S)]
      sums <- matrix(block[-seq_len(S)], S)
      a <- params[, 1]
      b <- params[, 2]
      tau <- if (ncol(sums) >= 5L) sums[, 5] else mass
      twice_kappa <- 2 * kappa
      cbind(twice_kappa * (sums[, 1] - a * tau + b * sums[, 2]),
            twice_kappa * (a * sums[, 2] - sums[, 4] - b * sums[, 3]) + tau / 2)
    }),
  # y log(rate) - rate per observed count; the block is the mass, then the sums
  poisson = list(
    control = list(),
    score = function(block, params, kappa) {
      cells <- length(block) / 2
      matrix(block[cells + seq_len(cells)], nrow(params)) / params -
        matrix(block[seq_len(cells)], nrow(params))
    }),
  # Student's t from its block: the mass, then the sums of p u, p u d,
  # p u d^2 (d = y - location) and p (log u - u), u the E-step weight
  t = list(
    control = list(),
    score = function(block, params, kappa) {
      cells <- length(params) / 3
      part <- function(q) matrix(block[(q - 1) * cells + seq_len(cells)], nrow(params))
      K <- ncol(params) / 3
      scale <- params[, K + seq_len(K), drop = FALSE]
      nu <- params[, 2 * K + seq_len(K), drop = FALSE]
      mass <- part(1)
      cbind(part(3) / scale^2, part(4) / scale^3 - mass / scale,
            (mass * (digamma((nu + 1) / 2) - digamma(nu / 2) - log1p(1 / nu) + 1) +
               part(5)) / 2)
    }),
  # log p per observed level; the block is the weighted count of each level
  # (a level with probability 0 is on the boundary and never scored)
  categorical = list(
    control = list(),
    score = function(block, params, kappa)
      ifelse(params > 0, matrix(block, nrow(params)) / params, 0)),
  # k log r - lgamma(k) + (k - 1) log y - r y per positive value, shape k =
  # (m / s)^2 and rate r = m / s^2, by the chain rule to the mean m and sd s;
  # with zero mass z, log z per zero and log(1 - z) per positive value. The
  # block is the positive mass, the sums, the sums of logs (and the zeros'
  # mass)
  gamma = list(
    control = list(),
    score = function(block, params, kappa) {
      S <- nrow(params)
      zero <- 3L * length(block) == 4L * length(params)
      K <- ncol(params) / (if (zero) 3L else 2L)
      part <- function(q) matrix(block[(q - 1L) * S * K + seq_len(S * K)], S)
      mass <- part(1L)
      m <- params[, seq_len(K), drop = FALSE]
      s <- params[, K + seq_len(K), drop = FALSE]
      shape <- (m / s)^2
      rate <- m / s^2
      by_shape <- mass * (log(rate) - digamma(shape)) + part(3L)
      by_rate <- mass * shape / rate - part(2L)
      out <- cbind(by_shape * 2 * m / s^2 + by_rate / s^2,
                   -by_shape * 2 * m^2 / s^3 - by_rate * 2 * m / s^3)
      if (!zero) return(out)
      z <- params[, 2L * K + seq_len(K), drop = FALSE]
      cbind(out, part(4L) / z - mass / (1 - z))
    }),
  # kappa cos(x - mu) - log I0(kappa) per angle; the block is the mass, then
  # the weighted sums of the cosines and of the sines
  vonmises = list(
    control = list(),
    score = function(block, params, kappa) {
      S <- nrow(params)
      K <- ncol(params) / 2L
      part <- function(q) matrix(block[(q - 1L) * S * K + seq_len(S * K)], S)
      mu <- params[, seq_len(K), drop = FALSE]
      k <- params[, K + seq_len(K), drop = FALSE]
      along <- part(2L) * cos(mu) + part(3L) * sin(mu)
      across <- part(3L) * cos(mu) - part(2L) * sin(mu)
      ratio <- besselI(k, 1, expon.scaled = TRUE) / besselI(k, 0, expon.scaled = TRUE)
      cbind(k * across, along - part(1L) * ratio)
    })
)

# How a fit's emission parameters split into groups for the score: per
# group its family's entry, its statistics block ("group1", ...) and its
# columns among the engine's parameters; a fit of a model over every column
# is one group. NULL when a family has no entry. `control` is what the
# E-step must gather (a fit of families gathers what its fit gathered).
score_of <- function(fit, scores = emission_scores) {
  if (!is_family_fit(fit)) {
    entry <- scores[[fit$model]]
    if (is.null(entry)) return(NULL)
    return(list(control = entry$control,
                groups = list(list(entry = entry, block = "group1",
                                   at = seq_len(ncol(native_G(fit)))))))
  }
  groups <- fit_groups(fit)
  blocks <- group_blocks(groups)
  parts <- lapply(seq_along(groups), function(i)
    list(entry = scores[[groups[[i]]$family$name]], block = sprintf("group%d", i),
         at = blocks[[i]]$at))
  if (any(vapply(parts, function(g) is.null(g$entry), NA))) return(NULL)
  list(control = list(), groups = parts)
}

# The block of a family whose statistics are per-column moments: the mass of
# the observed rows, their weighted sums, and the weighted first and second
# moments of the deviations from the current means, each S x columns.
moment_blocks <- function(block, S) {
  cells <- length(block) / 4
  part <- function(q) matrix(block[(q - 1) * cells + seq_len(cells)], S)
  list(mass = part(1), sums = part(2), dev = part(3), dev2 = part(4))
}

# Posterior-weighted deviations of each column from the current means, from
# the gathered moments or, where only the mass and sums were gathered, from
# those.
deviations <- function(block, params) {
  if (length(block) == 4L * length(params)) return(moment_blocks(block, nrow(params))$dev)
  cells <- length(params)
  matrix(block[cells + seq_len(cells)], nrow(params)) -
    params * matrix(block[seq_len(cells)], nrow(params))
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
  natural <- numeric(nrow(layout))
  # the engine's parameter columns are the G rows of the layout and then its
  # variance rows, each column by column
  by_column <- params$G
  for (g in emission$groups) {
    block <- stats[[g$block]]
    own <- params$G[, g$at, drop = FALSE]
    by_column[, g$at] <- g$entry$score(block, own, params$kappa)
    if (any(layout$block == "kappa"))
      natural[layout$block == "kappa"] <- g$entry$kappa(block, own, params$kappa, estep$observed)
  }
  natural[layout$block %in% c("G", "variance")] <- as.vector(by_column)
  counts <- numeric(nrow(layout))
  counts[layout$block == "init"] <- stats$first
  counts[layout$block == "trans"] <- as.vector(t(matrix(stats$xi, n_states(fit))))
  # a family's simplex: the expected count of each level, from its score
  levels <- layout$block == "G" & layout$transform == "simplex"
  counts[levels] <- natural[levels] * value[levels]
  if (any(layout$block == "transcoef"))
    natural[layout$block == "transcoef"] <- transition_score(stats$transitions, fit)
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
