# One fit setup and one result shape for thmm_fit() and
# thmm_fit_chunked(). Both build the setup here from the user's
# arguments and a view of their data, run the EM from it (in memory, or over
# chunks) and wrap what the EM returns with new_thmm(), so the two cannot
# drift apart in a default, a check or a field.

# A view of the data is what the setup reads of it:
#   n_observed   rows with evidence, for the check of `nstates`;
#   path_kappa   a function giving the OU kappa from the quadratic variation;
#   shape        a zero-row O and X with the data's columns;
#   rows         a function giving list(O, X, observed), all rows in order,
#                called only when the starting values need the data.
memory_view <- function(data, X, observed, O) {
  list(n_observed = sum(observed),
       path_kappa = function() ou_kappa(O),
       shape = list(O = data$O[0L, , drop = FALSE],
                    X = if (!is.null(X)) X[0L, , drop = FALSE]),
       rows = function() list(O = data$O, X = X, observed = observed))
}

# Everything a fit is made of before the first E-step: the model, kappa and
# where it comes from, the variance floor, threads and arithmetic, the limits
# of the EM, the number of starts, the first start and the engine's control
# list. The family description of a fit is one more element of it.
fit_spec <- function(view, model, nstates = NULL, kappa = NULL, G = NULL, H = NULL,
                     init = NULL, trans = NULL, maxit = 500, minit = 0, tol = 1e-8,
                     verbose = FALSE, nstart = 1, threads = NULL, arithmetic = "scaled",
                     variances = NULL, variance_floor = NULL) {
  nstart <- check_nstart(nstart)
  if (model == "ou" && is.null(kappa)) kappa <- view$path_kappa()
  kappa_from <- attr(kappa, "from")
  kappa_estimated <- model == "sqdist" && is.null(kappa)
  kappa <- resolve_kappa(kappa, model)
  data <- if (start_needs_data(model, G, H, view, kappa_estimated, variances,
                               variance_floor, nstart)) view$rows() else
    c(view$shape, list(observed = logical(0)))
  floor <- check_variance_floor(variance_floor, data$O, model)
  threads <- resolve_threads(threads)
  arithmetic <- match_arithmetic(arithmetic)
  maxit <- check_count(maxit, "maxit")
  minit <- check_count(minit, "minit")
  tol <- check_tol(tol)
  verbose <- check_flag(verbose, "verbose")

  S <- resolve_nstates(nstates, G, view$n_observed, model)
  start <- starting_values(data$O, data$X, S, model, kappa, G, H, data$observed)
  start$init <- check_init(if (is.null(init)) rep(1 / S, S) else init, S)
  start$trans <- check_trans(if (is.null(trans)) heavy_diagonal(S) else trans, S)
  start <- starting_spread(start, data$O, model, kappa_estimated, variances, floor)

  control <- engine_control(model, if (is.null(kappa)) start$kappa %or% 1 else kappa,
                            maxit, minit, tol, verbose, threads = threads,
                            arithmetic = arithmetic_code(arithmetic))
  control <- c(control, spread_control(model, kappa_estimated, floor))
  list(model = model, S = S, kappa = kappa, kappa_estimated = kappa_estimated,
       kappa_from = kappa_from, floor = floor, threads = threads, arithmetic = arithmetic,
       limits = list(maxit = maxit, minit = minit, tol = tol), verbose = verbose,
       nstart = nstart, start = start, control = control,
       # the random starts draw from every observed row
       starts_from = if (nstart > 1L) data$O[data$observed, , drop = FALSE])
}

# Starting values given in full, with a fixed kappa and given variances and
# floor, need nothing of the data but its columns.
start_needs_data <- function(model, G, H, view, kappa_estimated, variances,
                             variance_floor, nstart) {
  is.null(G) || (!is.null(view$shape$X) && is.null(H)) || kappa_estimated ||
    nstart != 1 ||
    (model == "gaussian" && (is.null(variances) || is.null(variance_floor)))
}

# The random starts of a fit, drawn one after the other from R's random
# number generator as thmm_fit() has always drawn them.
draw_start <- function(setup) {
  random_start(setup$starts_from, setup$start, setup$model, setup$control$variance_floor)
}

# The one shape of a fitted model. `native` is the EM's result with the
# states in canonical order and the engine's G split into means and
# variances; `data` describes the sequences (lengths and names, and for an
# in-memory fit its rows); `extra` holds what only a chunked fit has.
new_thmm <- function(native, setup, call, data, extra = NULL) {
  model <- setup$model
  S <- nrow(native$G)
  labels <- state_labels(S)
  columns <- if (model == "ou") c("level", "rate") else data$columns
  name_states <- function(m, cols) {
    if (is.null(m)) return(NULL)
    dimnames(m) <- list(labels, cols)
    m
  }
  posterior <- native$posterior
  if (!is.null(posterior)) dimnames(posterior) <- list(data$row_names, labels)
  fit <- list(
    G = name_states(native$G, columns),
    variances = name_states(native$variances, columns),
    H = name_states(native$H, data$covariates),
    init = stats::setNames(as.vector(native$init), labels),
    trans = structure(native$trans, dimnames = list(from = labels, to = labels)),
    posterior = posterior,
    states = native$states,
    loglik = native$loglik,
    iter = native$iter,
    converged = native$converged,
    viterbi.loglik = stats::setNames(native$viterbi.loglik, data$names),
    sequence.loglik = stats::setNames(native$sequence.loglik, data$names),
    kappa = if (model == "gaussian") NULL else if (model == "sqdist") native$kappa
            else setup$kappa,
    fallbacks = native$fallbacks,
    filtered = native$filtered,
    starts = native$starts,
    notes = native$notes,
    call = call,
    model = model,
    kappa.estimated = setup$kappa_estimated,
    kappa_from = setup$kappa_from,
    arithmetic = setup$arithmetic,
    threads = setup$threads,
    variance_floor = setup$floor,
    n = data$n,
    lengths = stats::setNames(data$lengths, data$names),
    sequence = data$sequence,
    observed = data$observed,
    O = data$O,
    X = data$X,
    frame = data$frame,
    start = setup$start,
    control = setup$limits)
  # what the engine returns beyond these (a count of its own) is kept as it is
  internal <- c("mass", "state_weight")
  more <- native[setdiff(names(native), c(names(fit), internal))]
  at <- match("filtered", names(fit))
  fit <- c(fit[seq_len(at)], more, fit[-seq_len(at)])
  # elements that do not apply are absent rather than NULL, as they always were
  keep <- !vapply(fit, is.null, NA) | names(fit) %in% c("H", "filtered")
  fit <- c(fit[keep], extra)
  fit$notes <- fit_notes(fit, native$state_weight)
  # the parameters by name, as the fits of emission families give them
  fit$params <- named_parameters(engine_parameters(fit), resolve_families(model, data$columns),
                                 labels)
  structure(fit, class = if (is.null(extra)) "thmm" else c("thmm_chunked", "thmm"))
}
