# Emission families on the R side: one description per family, as
# stats::family objects describe a glm's family, so that the fitting code and
# the methods ask the description instead of testing a name.
#
# How to add a family ("name"):
#   1. In src/, write family_name.cpp and add it to the table (see the note at
#      the top of src/family.h).
#   2. Here, write `family_name <- function() new_family(...)` with the fields
#      new_family() lists, and add it to `family_constructors` below. The
#      native table and this list must use the same name.
#   3. Add its tests (tests/testthat/test-family-poisson.R is the template):
#      the log-likelihood at given parameters against a plain-R forward
#      recursion with R's density, the fitted parameters as a fixed point,
#      recovery on simulated data, a mixed-column fit equal to the product
#      of its parts, its data checks.

#' Emission families
#'
#' The families a column (or a group of columns) of the observations can
#' follow in [thmm_fit()], given through its `model` argument.
#' `thmm_family()` returns the description of one family: its parameters,
#' data checks, starting values, simulation and distribution function, which
#' the fit and its methods use. `thmm_families()` lists the names.
#'
#' \describe{
#'   \item{`"sqdist"`, `"gaussian"`, `"ou"`}{the models described in
#'     [thmm_fit()]; in a fit of several families `"sqdist"` and `"ou"` need
#'     a fixed `kappa`.}
#'   \item{`"poisson"`}{counts, non-negative whole numbers; a rate per state
#'     and column (`fit$params$rate`), re-estimated as the posterior-weighted
#'     mean count.}
#'   \item{`"categorical"`}{levels: a factor, character, logical or
#'     whole-number column with at least 2 levels. Its levels are a factor's
#'     levels, in order and unused ones kept, `FALSE` and `TRUE` for a logical
#'     column (the Bernoulli model), else the sorted values; they are kept in
#'     `fit$levels`, and the fitted data `fit$O` holds their codes 0, 1, ...
#'     A probability per level and state (`fit$params$prob`, its columns
#'     named by level, or `column:level` when the fit has several such
#'     columns), re-estimated as the posterior share of the rows showing the
#'     level; a level a state never shows gets probability 0 and keeps it.
#'     Pseudo-residuals use the distribution function on the level order;
#'     new data for [predict()][predict.thmm] may give the labels.}
#'   \item{`"gamma"`}{positive values such as step lengths; a mean and a
#'     standard deviation per state and column (`fit$params$mean`,
#'     `fit$params$sd`; shape `(mean / sd)^2`, rate `mean / sd^2`). The M-step
#'     is the weighted maximum-likelihood fit: the mean is the weighted mean,
#'     the shape solves `log(k) - digamma(k) = log(weighted mean) - weighted
#'     mean of log(y)`. Zeros are refused unless the column is given with zero
#'     mass, `model = list(step = list("gamma", zero_mass = TRUE))` (or
#'     `thmm_family("gamma", zero_mass = TRUE)`): then an exact zero has a
#'     probability per state and column (`fit$params$zero_mass`), the
#'     positive values the gamma density times one minus it, and `fit$G`
#'     holds the state means `(1 - zero_mass) * mean`. Pseudo-residuals of a
#'     zero take the middle of its jump, as for counts.}
#'   \item{`"t"`}{Student's t (heavy-tailed returns): a location, a scale
#'     and degrees of freedom per state and column (`fit$params$location`,
#'     `fit$params$scale`, `fit$params$df`). Each EM step is an ECM step:
#'     the weights \eqn{u = (\nu + 1) / (\nu + z^2)} of the E-step give the
#'     location and scale in closed form, then the degrees of freedom solve
#'     their own equation with the same E-step's expectations, so the
#'     log-likelihood never falls. The squared scale is bounded below by
#'     `variance_floor`, as the gaussian variances are. Degrees of freedom
#'     of `Inf` are the normal limit.}
#'   \item{`"lognormal"`}{positive values whose log is normal: the mean and
#'     the variance of the log per state and column (`fit$params$meanlog`,
#'     `fit$params$varlog`), re-estimated in closed form, the variance
#'     bounded below by `variance_floor` on the log scale (by default
#'     \eqn{10^{-4}} times the variance of the column's log).}
#'   \item{`"vonmises"`}{angles in radians on \eqn{(-\pi, \pi]} (other
#'     values are refused), such as turning angles; a mean direction and a
#'     concentration per state and column (`fit$params$direction`,
#'     `fit$params$concentration`), density
#'     \eqn{\exp(\kappa\cos(x - \mu)) / (2\pi I_0(\kappa))}. The M-step
#'     takes the direction of the weighted resultant,
#'     \eqn{\mu = atan2(\sum w \sin x, \sum w \cos x)}, and the
#'     concentration solving \eqn{I_1(\kappa) / I_0(\kappa) = \bar R},
#'     the weighted mean resultant length. Simulation uses Best and Fisher's
#'     sampler; the distribution function of the pseudo-residuals, on
#'     \eqn{(-\pi, x]}, integrates the density numerically (five-point
#'     Gauss-Legendre on 512 panels, about 1e-12 for concentrations up to a
#'     few hundred).}
#'   \item{`"ou_exact"`}{a path observed at arbitrary times under the
#'     Ornstein-Uhlenbeck process \eqn{dX = b (a - X) dt + \sigma dW}, the
#'     state constant between two readings and free to switch at a reading.
#'     It spans the three columns of [ou_steps()] (position, previous
#'     position, time step), as one group: `model = "ou_exact"` on an
#'     `ou_steps()` matrix (or a list of them, one per sequence), or
#'     `model = list(track = list("ou_exact", columns = c("x", "x_previous",
#'     "dt")))` beside other families; from a long data frame,
#'     `thmm_fit(data =, response = "position", id =, time =, model =
#'     "ou_exact")` builds the columns per sequence. Each row is scored by
#'     the exact transition density
#'     \eqn{N(a + (x_{t-1} - a) e^{-b \Delta}, \sigma^2 (1 - e^{-2 b \Delta}) / (2 b))};
#'     the first row of a sequence is conditioned on. Parameters per state:
#'     the level \eqn{a} (`fit$params$level`), the rate \eqn{b > 0}
#'     (`fit$params$rate`) and \eqn{\sigma} (`fit$params$sigma`). The M-step
#'     takes the level and \eqn{\sigma} in closed form for the best rate of
#'     a ladder around the current one (steps of \eqn{e^{\pm 2^{-k}}}, down to
#'     a relative \eqn{2^{-19}}), so the EM never loses likelihood; the
#'     stationary variance \eqn{\sigma^2 / (2b)} is kept at least
#'     `variance_floor` of the position column.}
#'   \item{`"mvgaussian"`}{a multivariate normal with a full covariance
#'     matrix per state over the columns it spans, named as a group:
#'     `model = list(velocity = list("mvgaussian", columns = c("dx", "dy")))`
#'     (or `model = "mvgaussian"` over every column). Parameters per state:
#'     `fit$params$mean` (one column per coordinate) and
#'     `fit$params$covariance`, the lower triangle of the covariance matrix
#'     column by column (columns named `"dx:dx"`, `"dy:dx"`, `"dy:dy"`);
#'     `mvgaussian_covariance(fit)` gives the matrices. A row with some
#'     coordinates missing is scored by the marginal density of the observed
#'     ones, and the M-step uses the exact conditional expectations of the
#'     missing ones. Each variance is bounded below by `variance_floor` (by
#'     default \eqn{10^{-4}} times its column's variance), and a matrix that
#'     is not positive definite after that gets the floor added to its
#'     diagonal until it is. At most 16 columns.}
#' }
#'
#' A family with options is given in `model` as a list whose first element
#' is the family's name and whose other named elements are its options,
#' beside `columns` where it spans several columns:
#' `list(step = list("gamma", zero_mass = TRUE))`.
#'
#' @param name the name of a family.
#' @param x a family description.
#' @param ... for `thmm_family()`, the family's options by name (`zero_mass`
#'   for `"gamma"`); ignored by `print()`.
#' @return `thmm_family()`: an object of class `"thmm_family"`;
#'   `thmm_families()`: a character vector.
#' @examples
#' thmm_families()
#' thmm_family("poisson")
#' @md
#' @export
thmm_family <- function(name, ...) {
  if (!is.character(name) || length(name) != 1L || is.na(name))
    stop("'name' must be a single family name", call. = FALSE)
  make <- family_constructors[[name]]
  if (is.null(make))
    stop(sprintf("unknown family \"%s\"; the families are %s", name,
                 paste0("\"", names(family_constructors), "\"", collapse = ", ")),
         call. = FALSE)
  options <- list(...)
  allowed <- names(formals(make))
  if (length(options) && (is.null(names(options)) || !all(names(options) %in% allowed)))
    stop(sprintf("the %s family takes %s", name,
                 if (length(allowed)) paste("the options", paste0("'", allowed, "'", collapse = ", "))
                 else "no options"), call. = FALSE)
  make(...)
}

#' @rdname thmm_family
#' @md
#' @export
thmm_families <- function() names(family_constructors)

#' @rdname thmm_family
#' @md
#' @export
print.thmm_family <- function(x, ...) {
  cat(sprintf("Emission family \"%s\": %s\n", x$name, x$title))
  cat(sprintf("Parameters per state: %s\n", paste(x$parameters, collapse = ", ")))
  invisible(x)
}

# Every field a family gives:
#   name, title         its name (as in the native table) and a few words
#   parameters          the names of its parameter kinds, as in fit$params
#   takes(K)            whether it can model K columns (TRUE or a message)
#   blocks(columns)     the parameter matrix's columns of one group: a list,
#                       per kind, of the labels of its columns
#   check(values)       stops, naming the column, on data it cannot model
#   observed(values)    the rows that carry evidence
#   cluster(values)     numbers per row for the starting clusters
#   start(values, groups, S)  its block of starting parameters (S rows) from
#                       a state per row
#   order_key(block)    a number per state for the canonical state order
#   means(block)        the state means of its columns (S x K) or NULL
#   simulate(block, states)  values for rows in the given states
#   simulate_sequences(block, states, values, lengths, fitted_lengths)  for a
#                       family whose rows depend on the rows before them, in
#                       place of simulate: values for sequences of these
#                       lengths, given the fitted group's values and lengths
#   cdf(values, block)  per column, the lower and upper distribution function
#                       (n x S each; equal for a continuous family), for
#                       pseudo-residuals
#   working             per kind, "identity" or "log": the working scale of
#                       the uncertainty code
#   free(K)             free parameters per state of a group of K columns
#   needs_kappa         whether its score needs kappa
#   engine              the name of its variant in the native table (by
#                       default its own name)
#   options             the options it was made with (thmm_family(name, ...)),
#                       kept with a fit so its methods can make it again
# and, for a family of levels (categories):
#   encode              TRUE: its columns may be factors, characters or
#                       logicals, coded 0 .. L-1 by encode_levels()
#   configure(levels, qualify)  the description for columns with these level
#                       labels (a named list per column; qualify: label the
#                       parameters column:level), whose `group_extra` field is
#                       what the control list's group takes besides its
#                       family and columns
#   working_group(columns)  per parameter column, the simplex it belongs to
#                       (NA for none), where `working` says "simplex"
#   variance_scale      the values on the scale of its variances, where the
#                       default variance floor is taken (identity)
# and, for the models of old fitted alone through their own path (NULL for
# the others):
#   state_order(G)      the canonical order of the states of its G
#   random_centres(values, S, G0)  G of a random start, from the observed rows
#                       and the first start's G0
#   simulator           how thmm_simulate() draws from it (see
#                       coordinate_simulator())
#   pseudo_residuals(object, pred)  the pseudo-residuals of a fit
#   state_columns(object)  the emission columns of the table of states that
#                       print() and summary() show
#   plot_view           how plot() shows a fit (see coordinate_plot_view)
#   working_G(K, spread)  how the K columns of G enter the working vector of
#                       the uncertainty code (see coordinate_working_G())
#   describe_kappa(x, digits)  the words on kappa in print() and summary()
#                       (NULL: its value and where it came from)
#   loglik_title        what print() and summary() call the log-likelihood
#                       (NULL: "log-likelihood")
#   forecast_means(object)  the state means predict() mixes (NULL: the rows
#                       of G)
#   mean_df(K)          free parameters per state in G of K columns
#   variance_df(object)  free parameters of the variances (or kappa) of a fit
#   state_sd(object)    the standard deviation within a state, or NULL
new_family <- function(name, title, parameters, blocks, check, observed, cluster, start,
                       order_key, means, simulate, cdf, working, free,
                       takes = function(K) TRUE, needs_kappa = FALSE,
                       variance_scale = identity, engine = name, options = list(),
                       encode = NULL, configure = NULL, group_extra = NULL,
                       working_group = NULL,
                       state_order = NULL, random_centres = NULL, simulator = NULL,
                       pseudo_residuals = NULL, state_columns = NULL, plot_view = NULL,
                       working_G = NULL, describe_kappa = NULL, loglik_title = NULL,
                       forecast_means = NULL, mean_df = NULL, variance_df = NULL,
                       state_sd = NULL, simulate_sequences = NULL) {
  structure(list(name = name, title = title, parameters = parameters, takes = takes,
                 blocks = blocks, check = check, observed = observed, cluster = cluster,
                 start = start, order_key = order_key, means = means, simulate = simulate,
                 simulate_sequences = simulate_sequences,
                 cdf = cdf, working = working, free = free, needs_kappa = needs_kappa,
                 variance_scale = variance_scale, engine = engine, options = options,
                 encode = encode, configure = configure, group_extra = group_extra,
                 working_group = working_group,
                 state_order = state_order, random_centres = random_centres,
                 simulator = simulator, pseudo_residuals = pseudo_residuals,
                 state_columns = state_columns, plot_view = plot_view,
                 working_G = working_G, describe_kappa = describe_kappa,
                 loglik_title = loglik_title, forecast_means = forecast_means,
                 mean_df = mean_df, variance_df = variance_df, state_sd = state_sd),
            class = "thmm_family")
}

# Each kind over every column of the group.
per_column_blocks <- function(kinds) {
  function(columns) stats::setNames(rep(list(columns), length(kinds)), kinds)
}

any_observed <- function(values) rowSums(!is.na(values)) > 0L

# Posterior-free means of the rows of each state, a fallback where a state
# has no rows.
state_column_means <- function(values, groups, S) {
  overall <- colMeans(values, na.rm = TRUE)
  overall[!is.finite(overall)] <- 0
  by_state(S, ncol(values), function(j) {
    m <- colMeans(values[groups == j, , drop = FALSE], na.rm = TRUE)
    ifelse(is.finite(m), m, overall)
  })
}

# An S x K matrix whose row j is row(j).
by_state <- function(S, K, row) {
  matrix(vapply(seq_len(S), row, numeric(K)), S, K, byrow = TRUE)
}

continuous_cdf <- function(p) list(lower = p, upper = p)

family_poisson <- function() {
  new_family(
    "poisson", "Poisson counts", "rate",
    blocks = per_column_blocks("rate"),
    check = function(values) {
      for (k in seq_len(ncol(values))) {
        v <- values[, k]
        v <- v[!is.na(v)]
        if (any(v < 0 | v != round(v)))
          stop(sprintf("column '%s' must hold counts (non-negative whole numbers) for the poisson family",
                       colnames(values)[k]), call. = FALSE)
      }
    },
    observed = any_observed,
    cluster = function(values) log1p(values),
    # a rate of exactly 0 would make any positive count impossible
    start = function(values, groups, S)
      matrix(pmax(state_column_means(values, groups, S), 0.01), S),
    order_key = function(block) block[, 1],
    means = function(block) block,
    simulate = function(block, states)
      matrix(stats::rpois(length(states) * ncol(block), block[states, , drop = FALSE]),
             length(states)),
    cdf = function(values, block) lapply(seq_len(ncol(values)), function(k) {
      y <- values[, k]
      list(lower = vapply(block[, k], function(r) stats::ppois(y - 1, r), numeric(length(y))),
           upper = vapply(block[, k], function(r) stats::ppois(y, r), numeric(length(y))))
    }),
    working = c(rate = "log"),
    free = function(K) K)
}

# Levels of categories: a probability per level, state and column. Until it
# is configured with the levels of its columns (by the fit), a description
# knows no shape; its parameters of column k are the columns of its levels.
family_categorical <- function(levels = NULL, qualify = FALSE) {
  counts <- lengths(levels)
  # per column, its parameter columns within the group's block
  at <- split(seq_len(sum(counts)), rep(seq_along(counts), counts))
  labels <- function(columns) {
    unlist(lapply(seq_along(columns), function(k)
      if (qualify || length(columns) > 1L) paste0(columns[k], ":", levels[[k]])
      else levels[[k]]), use.names = FALSE)
  }
  new_family(
    "categorical", "categorical levels", "prob",
    blocks = function(columns) list(prob = labels(columns)),
    check = function(values) invisible(NULL),
    observed = any_observed,
    # per level, its share among the row and its neighbours: a row alone
    # shows one level only, while the states persist over rows
    cluster = function(values) do.call(cbind, lapply(seq_along(counts), function(k)
      vapply(seq_len(counts[k]) - 1, function(l) neighbour_share(values[, k] == l),
             numeric(nrow(values))))),
    # the share of each level among a state's rows, drawn halfway to the
    # overall shares so that no level starts at probability 0 (which the EM
    # could never leave) nor too close to it
    start = function(values, groups, S) do.call(cbind, lapply(seq_along(counts), function(k) {
      L <- counts[k]
      codes <- factor(values[, k], levels = seq_len(L) - 1)
      overall <- as.vector(table(codes)) + 0.5
      overall <- overall / sum(overall)
      by_state(S, L, function(j) {
        seen <- as.vector(table(codes[groups == j]))
        if (sum(seen) > 0) (seen / sum(seen) + overall) / 2 else overall
      })
    })),
    order_key = function(block) as.vector(block[, at[[1]], drop = FALSE] %*% (seq_len(counts[1]) - 1)),
    means = function(block) NULL,
    simulate = function(block, states) vapply(seq_along(counts), function(k) {
      p <- block[states, at[[k]], drop = FALSE]
      u <- stats::runif(length(states))
      as.double(rowSums(u > t(apply(p, 1, cumsum))[, -counts[k], drop = FALSE]))
    }, numeric(length(states))),
    cdf = function(values, block) lapply(seq_along(counts), function(k) {
      y <- values[, k]
      cum <- cbind(0, t(apply(block[, at[[k]], drop = FALSE], 1, cumsum)))
      list(lower = vapply(seq_len(nrow(block)), function(j) cum[j, y + 1], numeric(length(y))),
           upper = vapply(seq_len(nrow(block)), function(j) pmin(cum[j, y + 2], 1),
                          numeric(length(y))))
    }),
    working = c(prob = "simplex"),
    working_group = function(columns) rep(columns, counts),
    free = function(K) sum(counts - 1L),
    encode = TRUE,
    configure = function(levels, qualify = FALSE) family_categorical(levels, qualify),
    group_extra = if (length(levels)) list(levels = as.integer(counts)))
}

# The share of TRUE among each row and its four neighbours on either side,
# missing values left out (0.5 where a window has none).
neighbour_share <- function(hit, half = 4L) {
  seen <- !is.na(hit)
  window <- rep(1, 2L * half + 1L)
  count <- stats::filter(c(rep(0, half), as.double(seen), rep(0, half)), window)
  hits <- stats::filter(c(rep(0, half), as.double(hit & seen), rep(0, half)), window)
  share <- as.vector(hits / count)[half + seq_along(hit)]
  share[!is.finite(share)] <- 0.5
  share
}

# Positive values by mean and sd per state and column (shape (mean / sd)^2,
# rate mean / sd^2); with zero mass, exact zeros carry a probability per
# state and column, the native "gamma_zero_mass" variant.
family_gamma <- function(zero_mass = FALSE) {
  if (!isTRUE(zero_mass) && !isFALSE(zero_mass))
    stop("the gamma family's option 'zero_mass' must be TRUE or FALSE", call. = FALSE)
  kinds <- c("mean", "sd", if (zero_mass) "zero_mass")
  shape_rate <- function(block, K) {
    mean <- block[, seq_len(K), drop = FALSE]
    sd <- block[, K + seq_len(K), drop = FALSE]
    list(shape = (mean / sd)^2, rate = mean / sd^2,
         zero = if (zero_mass) block[, 2L * K + seq_len(K), drop = FALSE] else 0 * mean)
  }
  new_family(
    "gamma", if (zero_mass) "gamma with zero mass" else "gamma", kinds,
    blocks = per_column_blocks(kinds),
    check = function(values) {
      for (k in seq_len(ncol(values))) {
        v <- values[!is.na(values[, k]), k]
        if (any(v < 0))
          stop(sprintf("column '%s' must hold non-negative values for the gamma family",
                       colnames(values)[k]), call. = FALSE)
        if (!zero_mass && any(v == 0))
          stop(sprintf(paste("column '%s' must hold positive values for the gamma family;",
                             "for exact zeros give list(\"gamma\", zero_mass = TRUE)"),
                       colnames(values)[k]), call. = FALSE)
        if (!any(v > 0))
          stop(sprintf("column '%s' has no positive value for the gamma family",
                       colnames(values)[k]), call. = FALSE)
      }
    },
    observed = any_observed,
    # zeros count as gaps here: given their own cluster, they would start a
    # state whose few positive values collapse onto one point
    cluster = function(values) {
      logs <- log(values)
      logs[!is.finite(logs)] <- NA
      logs
    },
    start = function(values, groups, S) {
      K <- ncol(values)
      positive <- values
      positive[!is.na(values) & values == 0] <- NA
      means <- state_column_means(positive, groups, S)
      spread <- apply(positive, 2, stats::sd, na.rm = TRUE)
      spread[!is.finite(spread) | spread <= 0] <- colMeans(positive, na.rm = TRUE)[
        !is.finite(spread) | spread <= 0]
      sds <- by_state(S, K, function(j) {
        v <- apply(positive[groups == j, , drop = FALSE], 2, stats::sd, na.rm = TRUE)
        ifelse(is.finite(v) & v > 0, v, spread)
      })
      if (!zero_mass) return(cbind(means, sds))
      zeros <- by_state(S, K, function(j) {
        v <- values[groups == j, , drop = FALSE]
        share <- colMeans(v == 0, na.rm = TRUE)
        ifelse(is.finite(share), share, 0)
      })
      # a state starting without zeros could never gain them
      cbind(means, sds, pmin(pmax(zeros, 0.01), 0.99))
    },
    order_key = function(block) block[, 1],
    means = function(block) {
      K <- ncol(block) / length(kinds)
      p <- shape_rate(block, K)
      (1 - p$zero) * block[, seq_len(K), drop = FALSE]
    },
    simulate = function(block, states) {
      K <- ncol(block) / length(kinds)
      p <- shape_rate(block[states, , drop = FALSE], K)
      y <- matrix(stats::rgamma(length(p$shape), p$shape, p$rate), nrow(p$shape))
      if (zero_mass) y[stats::runif(length(y)) < p$zero] <- 0
      y
    },
    cdf = function(values, block) {
      K <- ncol(values)
      p <- shape_rate(block, K)
      lapply(seq_len(K), function(k) {
        y <- values[, k]
        upper <- vapply(seq_len(nrow(block)), function(j)
          p$zero[j, k] + (1 - p$zero[j, k]) * stats::pgamma(y, p$shape[j, k], p$rate[j, k]),
          numeric(length(y)))
        lower <- upper
        lower[!is.na(y) & y == 0, ] <- 0
        list(lower = matrix(lower, length(y)), upper = matrix(upper, length(y)))
      })
    },
    working = c(mean = "log", sd = "log", zero_mass = "identity"),
    free = function(K) length(kinds) * K,
    engine = if (zero_mass) "gamma_zero_mass" else "gamma",
    options = if (zero_mass) list(zero_mass = TRUE) else list())
}

# Means and variances per state and column from a state per row, with the
# column's overall spread for a state with fewer than two values.
normal_start <- function(values, groups, S) {
  means <- state_column_means(values, groups, S)
  spread <- apply(values, 2, stats::var, na.rm = TRUE)
  spread[!is.finite(spread) | spread <= 0] <- 1
  variances <- by_state(S, ncol(values), function(j) {
    v <- apply(values[groups == j, , drop = FALSE], 2, stats::var, na.rm = TRUE)
    ifelse(is.finite(v) & v > 0, v, spread)
  })
  cbind(means, variances)
}

normal_cdf <- function(values, block, p) {
  K <- ncol(values)
  lapply(seq_len(K), function(k)
    continuous_cdf(vapply(seq_len(nrow(block)), function(j)
      p(values[, k], block[j, k], sqrt(block[j, K + k])), numeric(nrow(values)))))
}

family_lognormal <- function() {
  new_family(
    "lognormal", "log-normal", c("meanlog", "varlog"),
    blocks = per_column_blocks(c("meanlog", "varlog")),
    check = function(values) {
      for (k in seq_len(ncol(values)))
        if (any(values[, k] <= 0, na.rm = TRUE))
          stop(sprintf("column '%s' must be positive for the lognormal family",
                       colnames(values)[k]), call. = FALSE)
    },
    observed = any_observed,
    cluster = log,
    start = function(values, groups, S) normal_start(log(values), groups, S),
    order_key = function(block) block[, 1],
    means = function(block) {
      K <- ncol(block) / 2
      exp(block[, seq_len(K), drop = FALSE] + block[, K + seq_len(K), drop = FALSE] / 2)
    },
    simulate = function(block, states) {
      K <- ncol(block) / 2
      meanlog <- block[states, seq_len(K), drop = FALSE]
      sdlog <- sqrt(block[states, K + seq_len(K), drop = FALSE])
      exp(meanlog + matrix(stats::rnorm(length(meanlog)), nrow(meanlog)) * sdlog)
    },
    cdf = function(values, block) normal_cdf(values, block, stats::plnorm),
    working = c(meanlog = "identity", varlog = "log"),
    free = function(K) 2L * K,
    variance_scale = log)
}

# Angles in radians on (-pi, pi], a mean direction and a concentration per
# state and column.
family_vonmises <- function() {
  new_family(
    "vonmises", "von Mises angles", c("direction", "concentration"),
    blocks = per_column_blocks(c("direction", "concentration")),
    check = function(values) {
      for (k in seq_len(ncol(values)))
        if (any(values[, k] <= -pi | values[, k] > pi, na.rm = TRUE))
          stop(sprintf(paste("column '%s' must hold angles in radians on (-pi, pi] for the",
                             "vonmises family; wrap them onto that range"),
                       colnames(values)[k]), call. = FALSE)
    },
    observed = any_observed,
    cluster = function(values) cbind(cos(values), sin(values)),
    start = function(values, groups, S) {
      K <- ncol(values)
      resultant <- function(rows) {
        v <- values[rows, , drop = FALSE]
        list(c = colMeans(cos(v), na.rm = TRUE), s = colMeans(sin(v), na.rm = TRUE))
      }
      overall <- resultant(TRUE)
      part <- lapply(seq_len(S), function(j) {
        r <- resultant(groups == j)
        bad <- !is.finite(r$c)
        r$c[bad] <- overall$c[bad]
        r$s[bad] <- overall$s[bad]
        r
      })
      direction <- by_state(S, K, function(j) atan2(part[[j]]$s, part[[j]]$c))
      concentration <- by_state(S, K, function(j)
        vonmises_concentration_start(sqrt(part[[j]]$c^2 + part[[j]]$s^2)))
      cbind(direction, concentration)
    },
    order_key = function(block) block[, 1],
    means = function(block) block[, seq_len(ncol(block) / 2), drop = FALSE],
    simulate = function(block, states) {
      K <- ncol(block) / 2
      mu <- block[states, seq_len(K), drop = FALSE]
      kappa <- block[states, K + seq_len(K), drop = FALSE]
      matrix(rvonmises(mu, kappa), nrow(mu))
    },
    cdf = function(values, block) {
      K <- ncol(values)
      lapply(seq_len(K), function(k)
        continuous_cdf(vapply(seq_len(nrow(block)), function(j)
          pvonmises(values[, k], block[j, k], block[j, K + k]), numeric(nrow(values)))))
    },
    working = c(direction = "identity", concentration = "log"),
    free = function(K) 2L * K)
}

# A rough inverse of I1/I0 (Fisher's approximation) for the starting
# concentrations; the M-step solves the equation exactly.
vonmises_concentration_start <- function(rbar) {
  rbar <- pmin(pmax(rbar, 0), 0.99)
  kappa <- ifelse(rbar < 0.53, 2 * rbar + rbar^3 + 5 * rbar^5 / 6,
                  ifelse(rbar < 0.85, -0.4 + 1.39 * rbar + 0.43 / (1 - rbar),
                         1 / (rbar^3 - 4 * rbar^2 + 3 * rbar)))
  pmax(kappa, 0.01)
}

# Von Mises draws by Best and Fisher's rejection sampler, wrapped onto
# (-pi, pi]; a concentration near zero gives uniform angles.
rvonmises <- function(mu, kappa) {
  n <- length(mu)
  out <- numeric(n)
  todo <- seq_len(n)
  kappa <- rep_len(kappa, n)
  tiny <- kappa < 1e-8
  out[tiny] <- stats::runif(sum(tiny), -pi, pi)
  todo <- todo[!tiny]
  while (length(todo)) {
    k <- kappa[todo]
    tau <- 1 + sqrt(1 + 4 * k^2)
    rho <- (tau - sqrt(2 * tau)) / (2 * k)
    r <- (1 + rho^2) / (2 * rho)
    u1 <- stats::runif(length(todo))
    u2 <- stats::runif(length(todo))
    u3 <- stats::runif(length(todo))
    z <- cos(pi * u1)
    f <- (1 + r * z) / (r + z)
    c <- k * (r - f)
    keep <- c * (2 - c) - u2 > 0 | log(c / u2) + 1 - c >= 0
    out[todo[keep]] <- sign(u3[keep] - 0.5) * acos(f[keep])
    todo <- todo[!keep]
  }
  wrap_angle(out + rep_len(mu, n))
}

wrap_angle <- function(x) x - 2 * pi * ceiling((x - pi) / (2 * pi))

# The distribution function on (-pi, x], by numerical integration of the
# density: Gauss-Legendre with five nodes on each of 512 equal panels of
# (-pi, pi], cumulated, and on the part of a panel up to x. Exact for
# polynomials of degree 9 on each panel, this holds it to about 1e-12 for
# concentrations up to a few hundred.
pvonmises <- function(x, mu, kappa, panels = 512L) {
  nodes <- c(-0.906179845938664, -0.538469310105683, 0, 0.538469310105683, 0.906179845938664)
  weights <- c(0.236926885056189, 0.478628670499366, 0.568888888888889, 0.478628670499366,
               0.236926885056189)
  scale <- 2 * pi * besselI(kappa, 0, expon.scaled = TRUE)
  density <- function(t) exp(kappa * (cos(t - mu) - 1)) / scale
  gauss <- function(a, b) {
    half <- (b - a) / 2
    middle <- (a + b) / 2
    half * rowSums(vapply(seq_along(nodes), function(i)
      weights[i] * density(middle + half * nodes[i]), numeric(length(a))))
  }
  h <- 2 * pi / panels
  edges <- -pi + h * (0:panels)
  cumulated <- c(0, cumsum(gauss(edges[-(panels + 1L)], edges[-1L])))
  at <- pmin(pmax(floor((x + pi) / h), 0), panels - 1L)
  p <- cumulated[at + 1L] + gauss(edges[at + 1L], x)
  p[is.na(x)] <- NA
  pmin(pmax(p, 0), 1)
}

# Student's t: a location, a scale and degrees of freedom per state and
# column; the degrees of freedom start at 10, a moderately heavy tail, and
# the scale at the state's standard deviation.
family_t <- function() {
  new_family(
    "t", "Student's t", c("location", "scale", "df"),
    blocks = per_column_blocks(c("location", "scale", "df")),
    check = function(values) invisible(NULL),
    observed = any_observed,
    cluster = identity,
    start = function(values, groups, S) {
      normal <- normal_start(values, groups, S)
      K <- ncol(values)
      cbind(normal[, seq_len(K), drop = FALSE], sqrt(normal[, K + seq_len(K), drop = FALSE]),
            matrix(10, S, K))
    },
    order_key = function(block) block[, 1],
    means = function(block) block[, seq_len(ncol(block) / 3), drop = FALSE],
    simulate = function(block, states) {
      K <- ncol(block) / 3
      part <- function(q) block[states, (q - 1) * K + seq_len(K), drop = FALSE]
      df <- part(3)
      part(1) + part(2) * matrix(stats::rt(length(df), df), nrow(df))
    },
    cdf = function(values, block) {
      K <- ncol(values)
      lapply(seq_len(K), function(k)
        continuous_cdf(vapply(seq_len(nrow(block)), function(j)
          stats::pt((values[, k] - block[j, k]) / block[j, K + k], block[j, 2 * K + k]),
          numeric(nrow(values)))))
    },
    working = c(location = "identity", scale = "log", df = "log"),
    free = function(K) 3L * K)
}

# The models of old as families of a fit of several groups; a fit of one of
# them alone keeps its own path through thmm_fit().
family_sqdist <- function() {
  new_family(
    "sqdist", "squared distance", "centre",
    blocks = per_column_blocks("centre"),
    check = function(values) invisible(NULL),
    observed = any_observed,
    cluster = identity,
    start = function(values, groups, S) state_column_means(values, groups, S),
    order_key = function(block) block[, 1],
    means = function(block) block,
    simulate = NULL, cdf = NULL,
    working = c(centre = "identity"),
    free = function(K) K, needs_kappa = TRUE,
    state_order = order_by_columns, random_centres = kmeanspp_start_centres,
    simulator = coordinate_simulator(kappa_noise_sd),
    pseudo_residuals = coordinate_pseudo_residuals, state_columns = centre_columns,
    working_G = coordinate_working_G, describe_kappa = common_sd_kappa_text,
    mean_df = identity, variance_df = kappa_df, state_sd = common_state_sd)
}

family_gaussian <- function() {
  new_family(
    "gaussian", "Gaussian (per-state variances)", c("mean", "variance"),
    blocks = per_column_blocks(c("mean", "variance")),
    check = function(values) invisible(NULL),
    observed = any_observed,
    cluster = identity,
    start = normal_start,
    order_key = function(block) block[, 1],
    means = function(block) block[, seq_len(ncol(block) / 2), drop = FALSE],
    simulate = function(block, states) {
      K <- ncol(block) / 2
      mean <- block[states, seq_len(K), drop = FALSE]
      sd <- sqrt(block[states, K + seq_len(K), drop = FALSE])
      mean + matrix(stats::rnorm(length(mean)), nrow(mean)) * sd
    },
    cdf = function(values, block) normal_cdf(values, block, stats::pnorm),
    working = c(mean = "identity", variance = "log"),
    free = function(K) 2L * K,
    state_order = order_by_columns, random_centres = kmeanspp_start_centres,
    simulator = coordinate_simulator(state_noise_sd),
    pseudo_residuals = coordinate_pseudo_residuals, state_columns = mean_sd_columns,
    working_G = coordinate_working_G, describe_kappa = function(x, digits) "",
    mean_df = identity, variance_df = function(object) length(object$variances),
    state_sd = function(object) sqrt(object$variances))
}

family_ou <- function() {
  new_family(
    "ou", "Ornstein-Uhlenbeck drift", c("level", "rate"),
    takes = function(K) if (K %in% 4:5) TRUE else "4 columns of ou_stats() (or 5 with durations)",
    blocks = function(columns) list(level = "level", rate = "rate"),
    check = function(values) {
      if (ncol(values) == 5L && any(values[, 5] <= 0, na.rm = TRUE))
        stop(sprintf("column '%s' (the durations) must be positive", colnames(values)[5]),
             call. = FALSE)
    },
    observed = function(values) rowSums(is.na(values)) == 0L,
    cluster = function(values) matrix(ou_levels(values), ncol = 1L),
    start = function(values, groups, S) {
      seen <- rowSums(is.na(values)) == 0L
      unname(ou_start(values[seen, , drop = FALSE], S, 0.5)$G)
    },
    order_key = function(block) ifelse(block[, 2] > 0, block[, 1] / block[, 2], -Inf),
    means = function(block) NULL,
    simulate = NULL, cdf = NULL,
    working = c(level = "identity", rate = "log"),
    free = function(K) 2L, needs_kappa = TRUE,
    state_order = order_by_mean_level, random_centres = random_ou_centres,
    simulator = ou_simulator(), pseudo_residuals = ou_pseudo_residuals,
    state_columns = drift_columns, plot_view = ou_plot_view(), working_G = ou_working_G,
    loglik_title = "log-likelihood ratio (against the driftless diffusion)",
    forecast_means = ou_forecast_means, mean_df = function(K) 2L, variance_df = kappa_df,
    state_sd = function(object) NULL)
}

family_ou_exact <- function() {
  new_family(
    "ou_exact", "Ornstein-Uhlenbeck path (exact transitions)", c("level", "rate", "sigma"),
    takes = function(K)
      if (K == 3L) TRUE else "the 3 columns of ou_steps() (position, previous position, time step)",
    blocks = function(columns) list(level = columns[1], rate = columns[1], sigma = columns[1]),
    check = function(values) {
      dt <- values[, 3]
      if (any(dt <= 0, na.rm = TRUE))
        stop(sprintf("column '%s' (the time steps) must be positive", colnames(values)[3]),
             call. = FALSE)
    },
    observed = function(values) rowSums(is.na(values)) == 0L,
    cluster = function(values) values[, 1, drop = FALSE],
    start = function(values, groups, S) {
      overall <- ou_exact_start(values)
      t(vapply(seq_len(S), function(j) {
        rows <- groups == j
        if (sum(rows) < 3L) overall else ou_exact_start(values[rows, , drop = FALSE], overall)
      }, numeric(3)))
    },
    order_key = function(block) block[, 1],
    means = function(block) cbind(block[, 1], NA_real_, NA_real_),
    simulate = NULL,
    simulate_sequences = simulate_ou_exact,
    cdf = function(values, block) {
      none <- matrix(NA_real_, nrow(values), nrow(block))
      p <- vapply(seq_len(nrow(block)), function(j) {
        m <- ou_exact_moments(values, block[j, ])
        stats::pnorm(values[, 1], m$mean, m$sd)
      }, numeric(nrow(values)))
      list(continuous_cdf(matrix(p, nrow(values))), continuous_cdf(none), continuous_cdf(none))
    },
    working = c(level = "identity", rate = "log", sigma = "log"),
    free = function(K) 3L)
}

# The conditional mean and sd of each row's position given the one before,
# at parameters (level, rate, sigma).
ou_exact_moments <- function(values, par) {
  phi <- exp(-par[2] * values[, 3])
  list(mean = par[1] + (values[, 2] - par[1]) * phi,
       sd = par[3] * sqrt(-expm1(-2 * par[2] * values[, 3]) / (2 * par[2])))
}

# Level, rate and sigma of the rows of one state: the mean position, the
# autoregression of the centred positions at the median step, and sigma from
# the residual spread; `fallback` where the rows say too little.
ou_exact_start <- function(values, fallback = c(0, 1, 1)) {
  values <- values[rowSums(is.na(values)) == 0L, , drop = FALSE]
  if (nrow(values) < 3L) return(fallback)
  a <- mean(values[, 1])
  dt <- stats::median(values[, 3])
  u <- values[, 2] - a
  phi <- if (sum(u^2) > 0) sum((values[, 1] - a) * u) / sum(u^2) else NA
  phi <- if (is.finite(phi)) min(max(phi, 0.05), 0.99) else 0.5
  b <- -log(phi) / dt
  r <- (values[, 1] - a) - u * phi
  sigma2 <- mean(r^2) * 2 * b / (1 - phi^2)
  if (!is.finite(sigma2) || sigma2 <= 0) sigma2 <- fallback[3]^2
  c(a, b, sqrt(sigma2))
}

# Paths in the given states at the fitted time steps (one unit where a
# sequence is longer than the fitted one), each starting from its first
# state's stationary law.
simulate_ou_exact <- function(block, states, values, lengths, fitted_lengths) {
  ends <- cumsum(lengths)
  fitted_start <- cumsum(fitted_lengths) - fitted_lengths
  out <- matrix(NA_real_, length(states), 3L)
  for (i in seq_along(lengths)) {
    rows <- (ends[i] - lengths[i]) + seq_len(lengths[i])
    dt <- rep(1, lengths[i])
    if (i <= length(fitted_lengths) && fitted_lengths[i] >= lengths[i])
      dt <- values[fitted_start[i] + seq_len(lengths[i]), 3]
    dt[!is.finite(dt)] <- 1
    s <- states[rows]
    x <- numeric(lengths[i])
    par <- block[s[1], ]
    x[1] <- stats::rnorm(1, par[1], par[3] / sqrt(2 * par[2]))
    for (t in seq_len(lengths[i])[-1L]) {
      par <- block[s[t], ]
      m <- ou_exact_moments(cbind(NA, x[t - 1L], dt[t]), par)
      x[t] <- stats::rnorm(1, m$mean, m$sd)
    }
    out[rows, ] <- cbind(x, c(NA, x[-lengths[i]]), c(NA, dt[-1L]))
  }
  out
}

family_mvgaussian <- function() {
  new_family(
    "mvgaussian", "multivariate Gaussian (full covariance)", c("mean", "covariance"),
    takes = function(K) if (K >= 1L && K <= 16L) TRUE else "between 1 and 16 columns",
    blocks = function(columns) {
      pairs <- which(lower.tri(diag(length(columns)), diag = TRUE), arr.ind = TRUE)
      list(mean = columns,
           covariance = paste0(columns[pairs[, 1]], ":", columns[pairs[, 2]]))
    },
    check = function(values) invisible(NULL),
    observed = any_observed,
    cluster = identity,
    start = function(values, groups, S) {
      K <- ncol(values)
      means <- state_column_means(values, groups, S)
      overall <- mv_start_covariance(values, NULL)
      covs <- t(vapply(seq_len(S), function(j)
        mv_start_covariance(values[groups == j, , drop = FALSE], overall), numeric(K * (K + 1) / 2)))
      cbind(means, matrix(covs, S))
    },
    order_key = function(block) block[, 1],
    means = function(block) block[, seq_len(mv_columns(block)), drop = FALSE],
    simulate = function(block, states) {
      K <- mv_columns(block)
      out <- matrix(0, length(states), K)
      for (j in unique(states)) {
        rows <- which(states == j)
        R <- chol(mv_covariance(block[j, ], K))
        z <- matrix(stats::rnorm(length(rows) * K), length(rows), K)
        out[rows, ] <- sweep(z %*% R, 2, block[j, seq_len(K)], "+")
      }
      out
    },
    cdf = function(values, block) {
      K <- ncol(values)
      lapply(seq_len(K), function(k)
        continuous_cdf(vapply(seq_len(nrow(block)), function(j)
          stats::pnorm(values[, k], block[j, k], sqrt(mv_covariance(block[j, ], K)[k, k])),
          numeric(nrow(values)))))
    },
    working = c(mean = "identity", covariance = "identity"),
    free = function(K) K + K * (K + 1L) / 2L)
}

# The number of coordinates of a block of mvgaussian parameters (K means and
# K (K + 1) / 2 covariances).
mv_columns <- function(block) as.integer(round((sqrt(9 + 8 * ncol(block)) - 3) / 2))

# The K x K covariance of one state's row of parameters.
mv_covariance <- function(par, K) {
  m <- matrix(0, K, K)
  m[lower.tri(m, diag = TRUE)] <- par[K + seq_len(K * (K + 1) / 2)]
  m[upper.tri(m)] <- t(m)[upper.tri(m)]
  m
}

# The lower triangle of a positive definite starting covariance: pairwise
# complete moments, the diagonal of `fallback` (or 1) where a column has too
# few values, shrunk towards its diagonal until it factors.
mv_start_covariance <- function(values, fallback) {
  K <- ncol(values)
  m <- if (nrow(values) > K + 1L)
    suppressWarnings(stats::cov(values, use = "pairwise.complete.obs")) else matrix(NA, K, K)
  base <- if (is.null(fallback)) rep(1, K) else diag(mv_covariance(c(rep(0, K), fallback), K))
  bad <- !is.finite(diag(m)) | diag(m) <= 0
  diag(m)[bad] <- base[bad]
  m[!is.finite(m)] <- 0
  for (shrink in c(1, 0.9, 0.5, 0)) {
    trial <- m * shrink + diag(diag(m), K) * (1 - shrink)
    if (!inherits(try(chol(trial), silent = TRUE), "try-error")) break
  }
  trial[lower.tri(trial, diag = TRUE)]
}

#' Covariance matrices of an mvgaussian fit
#'
#' The covariance matrix of every state of an `"mvgaussian"` group of a fit
#' (see [thmm_family()]), from `fit$params$covariance`.
#'
#' @param fit a fit of [thmm_fit()] with an `"mvgaussian"` group.
#' @param group the label of the group (as in `model`), needed only where a
#'   fit has several mvgaussian groups.
#' @return A K x K x S array, named by the group's columns and the states.
#' @examples
#' set.seed(1)
#' s <- rep(1:2, each = 200)
#' z <- matrix(rnorm(800), 400) %*% chol(matrix(c(1, 0.8, 0.8, 1), 2))
#' O <- cbind(dx = z[, 1] + c(0, 3)[s], dy = z[, 2])
#' fit <- thmm_fit(O, nstates = 2, model = "mvgaussian")
#' mvgaussian_covariance(fit)
#' @md
#' @export
mvgaussian_covariance <- function(fit, group = NULL) {
  if (!inherits(fit, "thmm") || !is_family_fit(fit))
    stop("'fit' must be a fit of thmm_fit() with an mvgaussian group", call. = FALSE)
  groups <- fit_groups(fit)
  mv <- which(vapply(groups, function(g) g$family$name == "mvgaussian", NA))
  if (!is.null(group)) mv <- mv[vapply(groups[mv], `[[`, "", "label") %in% group]
  if (length(mv) != 1L)
    stop(if (length(mv)) "the fit has several mvgaussian groups: name one as 'group'"
         else "the fit has no such mvgaussian group", call. = FALSE)
  g <- groups[[mv]]
  block <- unname(fit$emission[, group_blocks(groups)[[mv]]$at, drop = FALSE])
  K <- length(g$index)
  out <- vapply(seq_len(nrow(block)), function(j) mv_covariance(block[j, ], K),
                matrix(0, K, K))
  dimnames(out) <- list(g$columns, g$columns, rownames(fit$emission))
  out
}

family_constructors <- list(sqdist = family_sqdist, ou = family_ou,
                            gaussian = family_gaussian, poisson = family_poisson,
                            categorical = family_categorical,
                            gamma = family_gamma, lognormal = family_lognormal,
                            vonmises = family_vonmises, t = family_t,
                            ou_exact = family_ou_exact, mvgaussian = family_mvgaussian)

# ---- the model argument -------------------------------------------------------

# The families of a fit: `model` is one family name for every column, or a
# named list / character vector with a family per column of O (a family over
# several columns as list(name, columns = c(...)), named as a group). Returns
# one entry per group with its family, column names and indices, in the
# order of the columns of O's first column of each group.
resolve_families <- function(model, columns) {
  if (is.character(model) && length(model) == 1L && is.null(names(model)))
    return(list(family_group(model, columns, columns, "model")))
  if (is.character(model) && !is.null(names(model))) model <- as.list(model)
  if (!is.list(model) || is.null(names(model)) || any(!nzchar(names(model))) ||
      anyNA(names(model)))
    stop(paste("'model' must be one family name, or a list (or character vector) naming",
               "a family for each column of 'O'"), call. = FALSE)
  groups <- lapply(names(model), function(label) {
    entry <- model[[label]]
    if (is.character(entry) && length(entry) == 1L)
      return(family_group(entry, label, columns, label))
    if (is.list(entry) && length(entry) >= 2L && is.character(entry[[1L]]) &&
        length(entry[[1L]]) == 1L && !is.null(names(entry)) && all(nzchar(names(entry)[-1L]))) {
      wanted <- if (is.null(entry$columns)) label else as.character(entry$columns)
      options <- entry[-1L]
      options$columns <- NULL
      return(family_group(entry[[1L]], wanted, columns, label, options))
    }
    stop(sprintf("'model' entry '%s' must be a family name or list(family, columns = ..., options)",
                 label), call. = FALSE)
  })
  used <- unlist(lapply(groups, `[[`, "columns"))
  twice <- unique(used[duplicated(used)])
  if (length(twice))
    stop(sprintf("'model' names column%s %s more than once", if (length(twice) > 1L) "s" else "",
                 paste0("'", twice, "'", collapse = ", ")), call. = FALSE)
  left <- setdiff(columns, used)
  if (length(left))
    stop(sprintf("'model' gives no family for column%s %s of 'O'",
                 if (length(left) > 1L) "s" else "", paste0("'", left, "'", collapse = ", ")),
         call. = FALSE)
  groups
}

family_group <- function(name, wanted, columns, label, options = list()) {
  if (!name %in% thmm_families())
    stop(sprintf("'model': unknown family \"%s\"%s; the families are %s", name,
                 if (identical(label, "model")) "" else sprintf(" for '%s'", label),
                 paste0("\"", thmm_families(), "\"", collapse = ", ")), call. = FALSE)
  family <- tryCatch(do.call(thmm_family, c(list(name), options)), error = function(e)
    stop(sprintf("'model' entry '%s': %s", label, conditionMessage(e)), call. = FALSE))
  index <- match(wanted, columns)
  if (anyNA(index))
    stop(sprintf("'model' names column%s %s, which 'O' does not have (its columns: %s)",
                 if (sum(is.na(index)) > 1L) "s" else "",
                 paste0("'", wanted[is.na(index)], "'", collapse = ", "),
                 paste(columns, collapse = ", ")), call. = FALSE)
  ok <- family$takes(length(index))
  if (!isTRUE(ok))
    stop(sprintf("the %s family of '%s' needs %s, not %d column%s", family$name, label, ok,
                 length(index), if (length(index) == 1L) "" else "s"), call. = FALSE)
  list(family = family, label = label, columns = wanted, index = index)
}

# Whether the fit is one of the models of old over every column, which keeps
# its own path (kappa estimation, starting spreads, its methods).
single_classic <- function(model) {
  is.character(model) && length(model) == 1L && is.null(names(model)) &&
    model %in% c("sqdist", "ou", "gaussian")
}

# ---- groups in the engine ----------------------------------------------------------

# The groups as the native control list takes them, and each group's columns
# of the parameter matrix.
# A family made with options (or a variant under another native name) also
# keeps its own name and options, which the engine ignores, so that the
# methods can make its description again.
engine_groups <- function(groups) {
  lapply(groups, function(g) {
    setup <- list(family = g$family$engine, columns = as.integer(g$index))
    if (!identical(g$family$engine, g$family$name) || length(g$family$options))
      setup <- c(setup, list(name = g$family$name, options = g$family$options))
    c(setup, g$family$group_extra)
  })
}

# The groups with each family of levels told the levels of its columns
# (`levels`, named by column, from encode_levels()).
configure_groups <- function(groups, levels) {
  lapply(groups, function(g) {
    if (!is.null(g$family$configure))
      g$family <- g$family$configure(levels[g$columns], length(levels) > 1L)
    g
  })
}

group_blocks <- function(groups) {
  offset <- 0L
  lapply(groups, function(g) {
    labels <- g$family$blocks(g$columns)
    width <- sum(lengths(labels))
    at <- offset + seq_len(width)
    offset <<- offset + width
    list(at = at, labels = labels)
  })
}

group_values <- function(O, g) O[, g$index, drop = FALSE]

# The named parameters of a fit: per kind an S x columns matrix, kinds of
# several groups side by side.
named_parameters <- function(G, groups, labels) {
  blocks <- group_blocks(groups)
  params <- list()
  for (i in seq_along(groups)) {
    at <- blocks[[i]]$at
    kinds <- blocks[[i]]$labels
    pos <- 0L
    for (kind in names(kinds)) {
      cols <- at[pos + seq_along(kinds[[kind]])]
      pos <- pos + length(kinds[[kind]])
      block <- matrix(G[, cols], nrow(G), dimnames = list(labels, kinds[[kind]]))
      params[[kind]] <- if (is.null(params[[kind]])) block else cbind(params[[kind]], block)
    }
  }
  params
}

# The state means of every column that has one, in the order of O's columns.
family_state_means <- function(G, groups, columns) {
  blocks <- group_blocks(groups)
  means <- matrix(NA_real_, nrow(G), length(columns), dimnames = list(NULL, columns))
  for (i in seq_along(groups)) {
    m <- groups[[i]]$family$means(G[, blocks[[i]]$at, drop = FALSE])
    if (!is.null(m)) means[, groups[[i]]$index] <- m
  }
  means
}
