# EM over data that lives in chunks: the E-step runs where each chunk is
# loaded, under whatever future::plan() the user set, and only per-sequence
# sufficient statistics come back. Pooling them in global sequence order with
# the same additions as the in-memory engine makes the fit bit-identical to
# thmm_fit() of the same sequences.

#' A chunked data source for [thmm_fit_chunked()]
#'
#' Describes data split into chunks without loading it: a vector of `.rds`
#' files, one per chunk, or a function that loads chunk `i`. Only this small
#' description travels to the processes that fit the model; each of them
#' loads its chunk itself, at every EM iteration.
#'
#' A chunk is a set of whole sequences (a sequence never spans two chunks), in
#' one of the forms [thmm_fit()] takes for `O`:
#' \itemize{
#'   \item a list of sequences (matrices, data frames or vectors with the same
#'     columns), or
#'   \item a list with elements `O` (one matrix, data frame or vector of all
#'     rows, or a list of sequences), optionally `lengths` (the row count of
#'     each sequence of a matrix `O`) and `X` (covariates in the form of `O`),
#'     and no other elements, or
#'   \item one matrix, data frame or vector: a single sequence.
#' }
#' The sequences of chunk 1 come first, then those of chunk 2, and so on; in
#' this order they are the sequences of one in-memory fit. Sequences are named
#' as in [thmm_fit()]: by the names a chunk gives them, and otherwise by their
#' position in that global order.
#'
#' A `loader` is serialised to every worker together with its enclosing
#' environment, so create it where that environment holds only small things
#' (file names, connection details), for example in a function of its own.
#' It must return the same data every time it is called for the same `i`:
#' the fit checks this and stops if a chunk changes.
#'
#' @param files paths of `.rds` files, one per chunk, each holding a chunk in
#'   one of the forms above. They are made absolute, so workers whose working
#'   directory differs (on a cluster, a shared file system) find them.
#' @param loader alternatively, a function of one argument `i` returning
#'   chunk `i`.
#' @param n with `loader`: the number of chunks.
#' @return An object of class `"thmm_chunks"`: a list with `files` (or
#'   `NULL`), `loader` (or `NULL`) and `n`.
#' @seealso [thmm_fit_chunked()]
#' @examples
#' dir <- tempfile("chunks")
#' dir.create(dir)
#' set.seed(1)
#' files <- file.path(dir, sprintf("chunk%d.rds", 1:3))
#' for (f in files)
#'   saveRDS(list(rnorm(50, sample(c(0, 3), 50, TRUE)), rnorm(30)), f)
#' thmm_chunks(files)
#'
#' # the same chunks from a function
#' load_chunk <- local({
#'   paths <- files
#'   function(i) readRDS(paths[i])
#' })
#' thmm_chunks(loader = load_chunk, n = 3)
#' unlink(dir, recursive = TRUE)
#' @md
#' @export
thmm_chunks <- function(files = NULL, loader = NULL, n = NULL) {
  if (is.null(files) == is.null(loader))
    stop("give either 'files' or 'loader'", call. = FALSE)
  if (!is.null(files)) {
    if (!is.character(files) || length(files) < 1L || anyNA(files))
      stop("'files' must be a character vector of chunk files", call. = FALSE)
    if (!is.null(n))
      stop("'n' is used only with 'loader'", call. = FALSE)
    absent <- files[!file.exists(files)]
    if (length(absent))
      stop(sprintf("'files' names a file that does not exist: '%s'", absent[1]),
           call. = FALSE)
    files <- normalizePath(files, mustWork = TRUE)
    return(structure(list(files = files, loader = NULL, n = length(files)),
                     class = "thmm_chunks"))
  }
  if (!is.function(loader))
    stop("'loader' must be a function of the chunk number", call. = FALSE)
  if (is.null(n) || !is_single_number(n) || !is.finite(n) || n != round(n) || n < 1)
    stop("'n' must be a single whole number, at least 1: the number of chunks",
         call. = FALSE)
  structure(list(files = NULL, loader = loader, n = as.integer(n)), class = "thmm_chunks")
}

#' @export
print.thmm_chunks <- function(x, ...) {
  if (!is.null(x$files)) {
    cat(sprintf("%d chunk file%s, first '%s'\n", x$n, if (x$n == 1L) "" else "s",
                x$files[1]))
  } else {
    cat(sprintf("%d chunk%s from a loader function\n", x$n, if (x$n == 1L) "" else "s"))
  }
  invisible(x)
}

#' Fit a hidden Markov model to chunked data through the future framework
#'
#' `thmm_fit_chunked()` is [thmm_fit()] over sequences that are split into
#' chunks (see [thmm_chunks()]) and need not fit in one process: the same
#' arguments with the same defaults, the same models, starting values,
#' restarts and results. Each EM iteration maps the E-step over the chunks
#' with `future.apply::future_lapply()` under the user's `future::plan()`
#' (sequential, multisession, a PSOCK cluster over the nodes of an
#' allocation, or a scheduler through `future.batchtools`); each worker loads
#' its chunk and returns one column of sufficient statistics per sequence.
#' The main process pools them in global sequence order and solves the
#' M-step. For the same sequences and arguments the result is bit for bit
#' the fit [thmm_fit()] makes (parameters, `kappa`, variances, the
#' log-likelihood trace, iterations, convergence, the starts, and with
#' `keep = TRUE` the posterior and the paths), whatever the plan and the
#' number of workers.
#'
#' @section Starting values:
#' `G`, `H`, `init`, `trans`, `kappa` and `variances` may be given, as for
#' [thmm_fit()], and what is not given is derived as [thmm_fit()] derives it,
#' with the same random numbers: `kappa` estimated under the squared-distance
#' model (from the spread of the starting clusters), taken from the pooled
#' quadratic variation of the paths under the OU model (each chunk's
#' sequences being outputs of [ou_stats()]), k-means or OU starting centres,
#' the gaussian variances and their floor, and the random starts of
#' `nstart > 1`. The counts and quadratic variations come from a first pass
#' over the chunks; when starting values are derived from the data, the rows
#' are loaded once onto the main process for that, as [thmm_fit()] holds
#' them. Give `G` (with `H` when the chunks carry covariates), a fixed
#' `kappa` (or under the gaussian model `variances` and `variance_floor`)
#' and `nstart = 1` to keep the main process small whatever the data. With
#' `start_chunks` the starting values are derived instead from a sample:
#' the chunks listed, loaded one at a time, of each at most 10,000 observed
#' rows chosen at random; such starts differ from those of [thmm_fit()].
#'
#' @section Where the results go:
#' After the last iteration the posterior state probabilities and the Viterbi
#' path of every sequence are computed where its chunk is loaded, at the
#' fitted parameters. By default they stay there: for a `files` source each
#' chunk's results are saved beside it as `<file>.states.rds`, a list with
#' `states` (integer, every row of the chunk in order), `posterior` (rows x
#' states), `viterbi.loglik`, `sequence.loglik` and `lengths` (named after
#' the sequences), and `fit`, the stamp of the fit that wrote it (the fit's
#' `stamp` element), which tells the file of this fit from one an earlier fit
#' left. Each file is written under a temporary name beside it and renamed
#' when complete, so a reader finds either the previous file or the whole
#' new one; temporary files of a decoding pass that does not finish (an
#' interrupt, a full disk, a worker killed while writing) are removed. A
#' `writer(i, result)` function, called on the worker with that list,
#' stores them anywhere else (a loader source needs one, or `keep = TRUE`);
#' what it returns is collected in the fit's `written` element. With
#' `keep = TRUE` the results come back to the main process instead, which
#' then holds the whole posterior (rows x states doubles), so use it only
#' when that fits in memory.
#'
#' @section Methods:
#' [print()], [summary()], [logLik()], [nobs()], [AIC()], [BIC()], [coef()]
#' and `predict()` with `newdata` work on every chunked fit: the
#' decoded-path occupancy and the observed rows of each sequence are counted
#' on the workers. [vcov()], [confint()] and the coefficient table of
#' [summary()] evaluate the log-likelihood over the chunks, through the same
#' plan, as often as the numerical derivatives need (about \eqn{2 p^2}
#' passes for p free parameters). [residuals()] computes the
#' pseudo-residuals of each chunk where it is, through the same plan, and
#' returns those of all rows (the same bits as in memory). The fitted data's
#' posterior and path ([viterbi_path()], [posterior_probs()], [fitted()],
#' `predict()` without `newdata`, and panels 2 and 3 of [plot()]) need
#' `keep = TRUE`, or are read from the written results.
#'
#' @section Faults:
#' A chunk whose worker fails (the worker process dies or its node is lost,
#' which the future framework reports as a `FutureError`, or the loader
#' signals an error) is submitted again under the plan, up to `retries` more
#' times; after a lost worker the plan is set again, so that the framework
#' starts fresh workers in place of dead ones (the workers of a plan given
#' as a ready-made cluster object cannot be replaced). A replacement that
#' fails to start counts as another failure of the chunks it was to take,
#' and is tried again within `retries`. A lost worker discards the other
#' chunks of that round, which are submitted again with it. If a chunk
#' still fails, the fit stops with an error of class `"velmora_chunk_failed"`.
#' If a chunk holds other data than at the first pass (another number of
#' rows or sequences, other names, or any other value: each pass compares a
#' 64-bit hash of all its values, in order), the fit stops with an error of
#' class `"velmora_chunk_changed"`. Both inherit from
#' `"velmora_chunked_error"` and carry `chunk` (its number), `iter` (EM
#' iterations completed), `loglik` (the trace so far) and `parameters`: `G`,
#' `H`, `init`, `trans` and `kappa` (and under the gaussian model
#' `variances`) after the last completed iteration, ready to restart the fit
#' from; `NULL` when the fit stopped before it had starting values.
#'
#' @section Several machines:
#' Any plan of the future framework spreads the chunks. Over the nodes of a
#' Slurm allocation, start one worker per node (or per core) with
#' `future::plan(future::cluster, workers = nodes)`, where `nodes` are the
#' host names of the allocation (for example
#' `system("scontrol show hostnames", intern = TRUE)`); through a scheduler,
#' `future::plan(future.batchtools::batchtools_slurm, template = "slurm.tmpl")`
#' submits each chunk's E-step as a job. Every node needs R with Velmora
#' (and future) installed at the same version, the chunk files at the same
#' absolute paths (a shared file system; [thmm_chunks()] makes the paths
#' absolute) or a `loader` that reaches them, and, for the default writer,
#' write access beside the chunks. The main process needs only the
#' statistics, one column per sequence.
#'
#' @section Progress:
#' With `verbose = TRUE` one line per iteration gives its log-likelihood, the
#' change and the seconds it took. When the progressr package is installed
#' and a progress handler is set (for example with
#' `progressr::handlers(global = TRUE)`), the chunks done in each pass are
#' reported as they finish.
#'
#' @inheritParams thmm_fit
#' @param model emission model: `"sqdist"` or `"ou"`, as in [thmm_fit()]; the
#'   other families and a family per column are not taken by chunked fits yet.
#' @param chunks a `"thmm_chunks"` source from [thmm_chunks()].
#' @param threads threads each worker uses for its chunk, as for
#'   [thmm_fit()] (`NULL` resolved on the main process). The bits do not
#'   depend on it.
#' @param retries how many more times a failing chunk is submitted.
#' @param keep if `TRUE`, return the posterior and the decoded path of every
#'   row instead of leaving them beside the chunks.
#' @param writer optional function of the chunk number and its results,
#'   called on the worker, that stores the results; see "Where the results
#'   go".
#' @param start_chunks `NULL` (the default) for the starting values of
#'   [thmm_fit()], or chunk numbers whose sample gives them; see "Starting
#'   values".
#' @param transition optional one-sided formula of covariates on which the
#'   transition probabilities depend, as in [thmm_fit()] (see
#'   [thmm_transitions]). Each chunk then is a list with `O` (and optionally
#'   `lengths`, `X`) and `covariates`: a data frame over its rows or a list
#'   of data frames, one per sequence. The terms, factor levels and
#'   contrasts are read from the first start chunk (a level it lacks is
#'   refused in the others); the fit's `trans` is the mean transition matrix
#'   over all fitted steps, and its `transition` holds the coefficients.
#'   Not with `nstart > 1`.
#' @param estimate_kappa no longer used: `kappa = NULL` estimates `kappa`.
#' @return `thmm_fit_chunked()` returns an object of class
#'   `c("thmm_chunked", "thmm")` with the elements of a [thmm_fit()] result
#'   except the data (`O`, `X`, `observed`, `sequence`) and, unless
#'   `keep = TRUE`, `posterior` and `states`; further `chunks` (the source),
#'   `chunk_sequences` (the number of sequences of each chunk), `nobs`
#'   (observed rows), `missing` (rows without an observed value),
#'   `sequence.observed` (observed rows of each sequence), `occupancy`
#'   (decoded rows in each state), `columns`, `written` and `stamp`.
#' @seealso [thmm_fit()] for data in memory, [thmm_chunks()].
#' @examples
#' # thmm_fit_chunked() needs the future and future.apply packages
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   dir <- tempfile("chunks")
#'   dir.create(dir)
#'   set.seed(1)
#'   track <- function(n) c(rnorm(n, 0), rnorm(n, 3))
#'   parts <- list(list(track(40), track(25)), list(track(30)), list(track(50)))
#'   files <- file.path(dir, sprintf("chunk%d.rds", 1:3))
#'   for (i in 1:3) saveRDS(parts[[i]], files[i])
#'
#'   set.seed(2)
#'   fit <- thmm_fit_chunked(thmm_chunks(files), nstates = 2)
#'   print(fit)
#'   str(readRDS(paste0(files[1], ".states.rds")))
#'
#'   # the same fit in memory: only the data argument differs
#'   set.seed(2)
#'   mem <- thmm_fit(unlist(parts, recursive = FALSE), nstates = 2)
#'   print(identical(coef(mem), coef(fit)))
#'   print(identical(mem$loglik, fit$loglik))
#'
#'   # on two local worker processes
#'   old <- future::plan(future::multisession, workers = 2)
#'   set.seed(2)
#'   fit2 <- thmm_fit_chunked(thmm_chunks(files), nstates = 2)
#'   future::plan(old)
#'   print(identical(coef(fit2), coef(fit)))
#'   unlink(dir, recursive = TRUE)
#' }
#' @md
#' @export
thmm_fit_chunked <- function(chunks, nstates = NULL, model = c("sqdist", "ou", "gaussian"),
                             kappa = NULL, G = NULL, H = NULL, init = NULL, trans = NULL,
                             maxit = 500, minit = 0, tol = 1e-8, verbose = FALSE,
                             nstart = 1, threads = NULL, arithmetic = c("scaled", "log"),
                             variances = NULL, variance_floor = NULL, retries = 2L,
                             keep = FALSE, writer = NULL, start_chunks = NULL,
                             transition = NULL, estimate_kappa) {
  call <- match.call()
  if (!missing(estimate_kappa))
    stop("'estimate_kappa' is no longer used: 'kappa = NULL' (the default) estimates kappa under the squared-distance model, as thmm_fit() does",
         call. = FALSE)
  if (!inherits(chunks, "thmm_chunks"))
    stop("'chunks' must be a chunk source from thmm_chunks()", call. = FALSE)
  for (pkg in c("future", "future.apply"))
    if (!requireNamespace(pkg, quietly = TRUE))
      stop(sprintf("thmm_fit_chunked() needs the '%s' package", pkg), call. = FALSE)
  if (!classic_model(model))
    stop("thmm_fit_chunked() fits the squared-distance, OU and gaussian models over all columns; a fit of other emission families runs in memory with thmm_fit()",
         call. = FALSE)
  model <- match_model(model)
  retries <- check_count(retries, "retries")
  keep <- check_flag(keep, "keep")
  if (!is.null(writer) && !is.function(writer))
    stop("'writer' must be a function of the chunk number and its results", call. = FALSE)
  stamp <- fit_stamp()
  if (is.null(writer) && !keep) {
    if (is.null(chunks$files))
      stop("a loader source needs a 'writer' for the decoded paths, or 'keep = TRUE'",
           call. = FALSE)
    writer <- beside_chunks(chunks$files, stamp)
  }
  if (!is.null(start_chunks)) start_chunks <- check_start_chunks(start_chunks, chunks$n)

  state <- list(source = chunks, retries = retries, model = model, digests = NULL,
                trace = numeric(), iter = 0L)
  first <- map_chunks("first", state, NULL, NULL)
  state$digests <- lapply(first, `[[`, "digest")
  layout <- chunk_layout(first)
  setup <- fit_spec(chunk_view(first, layout, state, start_chunks), model, nstates = nstates,
                   kappa = kappa, G = G, H = H, init = init, trans = trans, maxit = maxit,
                   minit = minit, tol = tol, verbose = verbose, nstart = nstart,
                   threads = threads, arithmetic = arithmetic, variances = variances,
                   variance_floor = variance_floor)
  # covariates on the transitions travel in the chunks; their design is
  # read from the first start chunk
  setup$transition <- chunked_transition(transition, chunks, start_chunks, model,
                                        setup$start$trans)
  if (!is.null(setup$transition) && setup$nstart > 1L)
    stop("'nstart' > 1 is not available with 'transition' in a chunked fit", call. = FALSE)
  # each run is put in canonical order, and remembers the order the EM left
  # it in, which is the order the engine decodes in
  reorder <- function(native) {
    ord <- state_order(native$G, model)
    native <- canonical_order(native, model)
    native$em_order <- ord
    native
  }
  native <- best_of_starts(setup$start, function() draw_start(setup),
                           function(start, control) chunked_em(start, control, setup, state, layout),
                           setup$control, setup$nstart, layout$n, reorder)
  ord <- native$em_order
  native$em_order <- NULL
  decoded <- decode_chunks(permute_states(native, order(ord)), ord, setup, state, layout, keep,
                           writer, stamp)
  native <- c(native, decoded$rows)
  if (!is.null(setup$transition)) {
    native$trans <- decoded$trans[ord, ord, drop = FALSE]
    native$transition <- decoded$transition
  }
  native$notes <- ending_notes(native, NULL, setup$control, model, mass = decoded$mass,
                               rows = layout$n, spread = layout$spread)
  native$state_weight <- decoded$weight
  fit <- new_thmm(native, setup, call, chunk_rows(layout, decoded, keep),
                  extra = chunk_extras(layout, decoded, chunks, stamp))
  for (note in fit$notes)
    warning(note, call. = FALSE)
  fit
}

check_start_chunks <- function(start_chunks, n) {
  if (!is.numeric(start_chunks) || length(start_chunks) < 1L || anyNA(start_chunks) ||
      any(start_chunks != round(start_chunks)) || any(start_chunks < 1) ||
      any(start_chunks > n))
    stop(sprintf("'start_chunks' must be chunk numbers from 1 to %d", n), call. = FALSE)
  unique(as.integer(start_chunks))
}

# Tells the results of this fit from those an earlier fit left beside the
# same chunks. It draws no random numbers of R's generator, so it changes
# nothing set.seed() decides.
fit_stamp <- function() {
  sprintf("%s-%d-%s", format(Sys.time(), "%Y%m%dT%H%M%S"), Sys.getpid(),
          basename(tempfile("")))
}

# ---- the EM over chunks -----------------------------------------------------

# The EM of thmm_fit() from one start: the E-step where each chunk is, the
# statistics pooled in global sequence order and one M-step on the main
# process, with the engine's convergence test. Returns what the engine
# returns, less the decoded rows.
chunked_em <- function(start, control, setup, state, layout) {
  model <- setup$model
  limits <- control
  control$verbose <- 0L
  start <- engine_start(start, model)
  params <- list(G = start$G, H = if (is.null(layout$covariates)) NULL else start$H,
                 init = as.vector(start$init), trans = start$trans, kappa = control$kappa,
                 transition = setup$transition)
  if (!is.null(setup$transition)) params$trans <- setup$transition$engine
  previous <- NA_real_
  fallbacks <- renormalised <- 0L
  repeat {
    started <- proc.time()[["elapsed"]]
    control$kappa <- params$kappa
    parts <- map_chunks("estep", state, params, control)
    check_unchanged(parts, state, params)
    L <- Reduce(`+`, unlist(lapply(parts, function(p) p$estep$sequence.loglik),
                            use.names = FALSE))
    state$trace <- c(state$trace, L)
    fallbacks <- fallbacks + sum(vapply(parts, function(p) p$estep$fallbacks, 1L))
    renormalised <- renormalised +
      sum(vapply(parts, function(p) p$estep$renormalised %or% 0L, 1L))
    if (!is.finite(L))
      stop(sprintf("the log-likelihood is not finite at iteration %d; check the starting values (zero initial or transition probabilities can make the data impossible)",
                   state$iter), call. = FALSE)
    if (setup$verbose)
      report_iteration(state$iter, L, previous, proc.time()[["elapsed"]] - started)
    if (state$iter >= limits$maxit) {
      converged <- FALSE
      break
    }
    if (state$iter >= limits$minit && state$iter != 0L &&
        limits$tol * max(abs(L), 1) >= abs(L - previous)) {
      converged <- TRUE
      break
    }
    previous <- L
    params <- solve_pooled(parts, layout, params, control)
    state$iter <- state$iter + 1L
  }
  trans <- params$trans
  transition <- NULL
  if (is.list(trans)) {
    # the mean transition matrix needs every chunk's design; it is taken
    # when the chunks are decoded
    transition <- trans[c("coefficients", "role")]
    trans <- matrix(NA_real_, nrow(params$G), nrow(params$G))
  }
  native <- list(G = params$G, H = params$H, init = params$init, trans = trans,
                 transition = transition,
                 loglik = state$trace, iter = state$iter, converged = converged,
                 kappa = params$kappa, fallbacks = fallbacks, renormalised = renormalised,
                 mass = pooled_mass(parts, nrow(params$G)))
  split_gaussian(native, model, length(layout$columns))
}

# Each state's posterior weight over all rows at the last E-step, from the
# statistics the chunks returned.
pooled_mass <- function(parts, S) {
  at <- parts[[1]]$estep$layout[["weight"]] + seq_len(S)
  Reduce(`+`, lapply(parts, function(p) rowSums(p$estep$statistics[at, , drop = FALSE])))
}

# The posterior and the Viterbi path of every sequence at the fitted
# parameters, computed where its chunk is and left there (or brought back
# with `keep`). The workers decode at the parameters as the EM left them,
# as the engine does, and put the states in the canonical order `ord`.
decode_chunks <- function(native, ord, setup, state, layout, keep, writer, stamp) {
  params <- list(G = engine_start(native, setup$model)$G, H = native$H, init = native$init,
                 trans = native$trans, kappa = native$kappa, order = ord, stamp = stamp,
                 transition = setup$transition)
  if (!is.null(setup$transition)) params$trans <- native$transition
  # the engine only evaluates and decodes at these parameters
  control <- utils::modifyList(setup$control, list(maxit = 0L, minit = 0L, verbose = 0L))
  control$kappa <- native$kappa %or% control$kappa
  labels <- unname(split(names(layout$lengths),
                         rep.int(seq_along(layout$per_chunk), layout$per_chunk)))
  state$iter <- native$iter
  state$trace <- native$loglik
  decoded <- with_partial_cleanup(
    map_chunks("decode", state, params, control, keep = keep, writer = writer,
               labels = labels),
    state$source, stamp)
  check_unchanged(decoded, state, params)
  pick <- function(name) unlist(lapply(decoded, `[[`, name), use.names = FALSE)
  rows <- list(viterbi.loglik = pick("viterbi.loglik"),
               sequence.loglik = pick("sequence.loglik"))
  if (keep) {
    rows$posterior <- do.call(rbind, lapply(decoded, `[[`, "posterior"))
    rows$states <- pick("states")
  }
  list(rows = rows,
       trans = chunked_mean_trans(params, decoded),
       transition = chunked_transition_object(params, ord),
       mass = Reduce(`+`, lapply(decoded, `[[`, "mass")),
       weight = Reduce(`+`, lapply(decoded, `[[`, "weight")),
       occupancy = Reduce(`+`, lapply(decoded, `[[`, "occupancy")),
       written = if (!is.null(writer)) lapply(decoded, `[[`, "written"))
}

# Rows and names of the sequences of a chunked fit, as new_thmm() records them.
chunk_rows <- function(layout, decoded, keep) {
  list(columns = layout$columns, covariates = layout$covariates,
       row_names = if (keep) rownames(decoded$rows$posterior), names = names(layout$lengths),
       n = layout$n, lengths = unname(layout$lengths))
}

# What only a chunked fit has: where its data is and what was counted there.
chunk_extras <- function(layout, decoded, chunks, stamp) {
  list(chunks = chunks, chunk_sequences = layout$per_chunk, nobs = sum(layout$observed),
       missing = layout$n - sum(layout$observed),
       sequence.observed = stats::setNames(layout$observed, names(layout$lengths)),
       occupancy = decoded$occupancy, columns = layout$columns,
       written = decoded$written, stamp = stamp, spread = layout$spread,
       chunk_digests = layout$digests)
}

# The log-likelihood of a chunked fit's data at other parameters, for the
# standard errors: one pass over the chunks under the current plan, the
# sequences' values summed in global order as the engine sums them.
evaluate_chunks <- function(fit, params, control) {
  state <- list(source = fit$chunks, retries = 2L, model = fit$model,
                digests = fit$chunk_digests, trace = fit$loglik, iter = fit$iter)
  parts <- map_chunks("evaluate", state, params, control)
  check_unchanged(parts, state, params)
  list(loglik = Reduce(`+`, unlist(lapply(parts, `[[`, "sequence.loglik"),
                                   use.names = FALSE)))
}

# One E-step over the chunks at given parameters for the scores: the
# statistics summed within each chunk, one column per chunk, as the in-memory
# E-step gives one column per sequence.
estep_over_chunks <- function(fit, params, control) {
  state <- list(source = fit$chunks, retries = 2L, model = fit$model,
                digests = fit$chunk_digests, trace = fit$loglik, iter = fit$iter)
  parts <- map_chunks("evaluate", state, params, control)
  check_unchanged(parts, state, params)
  list(statistics = do.call(cbind, lapply(parts, `[[`, "statistics")),
       observed = Reduce(`+`, lapply(parts, `[[`, "observed")),
       layout = parts[[1]]$layout)
}

# ---- the data as the fit setup sees it -------------------------------

# The fit setup reads the data through this view: counts and the
# quadratic variation from the first pass, and the rows themselves only when
# the starting values are derived from them. Those rows are then loaded once
# onto the main process, all of them, so that the starting values are those
# thmm_fit() derives; with `start_chunks` only a sample of those chunks is.
chunk_view <- function(first, layout, state, start_chunks) {
  columns <- layout$columns
  shape_X <- if (!is.null(layout$covariates))
    matrix(numeric(0), 0L, length(layout$covariates), dimnames = list(NULL, layout$covariates))
  list(n_observed = sum(layout$observed),
       path_kappa = function() chunk_path_kappa(first),
       shape = list(O = matrix(numeric(0), 0L, length(columns), dimnames = list(NULL, columns)),
                    X = shape_X),
       rows = function() if (is.null(start_chunks)) gather_rows(state)
                         else sample_rows(state, start_chunks))
}

chunk_path_kappa <- function(first) {
  paths <- lapply(first, `[[`, "paths")
  ou_kappa_from(unlist(lapply(paths, `[[`, "qv"), recursive = FALSE),
                unlist(lapply(paths, `[[`, "span"), recursive = FALSE))
}

gather_rows <- function(state) {
  parts <- map_chunks("rows", state, NULL, NULL)
  check_unchanged(parts, state, NULL)
  X <- lapply(parts, `[[`, "X")
  list(O = do.call(rbind, lapply(parts, `[[`, "O")),
       X = if (!is.null(X[[1]])) do.call(rbind, X),
       observed = unlist(lapply(parts, `[[`, "observed"), use.names = FALSE))
}

# At most 10,000 observed rows, drawn at random, of each chunk listed.
sample_rows <- function(state, start_chunks) {
  O <- X <- NULL
  for (i in start_chunks) {
    data <- chunk_data(load_chunk(state$source, i), state$model)
    rows <- which(observed_rows(data$O, state$model))
    if (length(rows) > 10000L) rows <- sort(rows[sample.int(length(rows), 10000L)])
    O <- rbind(O, data$O[rows, , drop = FALSE])
    if (!is.null(data$X)) X <- rbind(X, data$X[rows, , drop = FALSE])
  }
  list(O = O, X = X, observed = rep(TRUE, nrow(O)))
}

# ---- on the workers ---------------------------------------------------------

# Everything a worker does with chunk i. Errors are returned, not signalled,
# so that one failing chunk does not throw away the others of its pass. A
# failure to load or to store may pass (a file server that hiccups); one in
# the data or the engine is `permanent`, since a retry would meet it again.
chunk_task <- function(i, mode, source, params, control, model, keep, writer, progress,
                       labels = NULL, expected = NULL) {
  on.exit(if (is.function(progress)) progress())
  raw <- tryCatch(load_chunk(source, i), error = identity)
  if (inherits(raw, "error")) return(chunk_failure(raw, FALSE))
  data <- tryCatch(chunk_data(raw, model, check = mode == "first"), error = identity)
  paths <- if (mode == "first") chunk_paths(raw)
  rm(raw)
  if (inherits(data, "error")) return(chunk_failure(data, TRUE))
  digest <- chunk_digest(data)
  # a chunk that changed is not fitted; the main process stops on its digest
  if (!is.null(expected) && !identical(digest, expected[[i]]))
    return(list(digest = digest))
  done <- tryCatch(run_chunk(mode, data, params, control, model, keep, labels[[i]], digest,
                             paths),
                   error = identity)
  if (inherits(done, "error")) return(chunk_failure(done, TRUE))
  if (mode == "decode" && !is.null(writer)) {
    written <- tryCatch(writer(i, done$result), error = identity)
    if (inherits(written, "error")) return(chunk_failure(written, FALSE))
    done$out["written"] <- list(written)
  }
  done$out
}

# What the futures call. The worker finds the task in its own copy of the
# package, so the package's functions are not shipped with every future
# (over a socket that costs tens of milliseconds a chunk).
chunk_entry <- function(i, ...) {
  task <- get("chunk_task", envir = asNamespace("Velmora"))
  task(i, ...)
}

chunk_failure <- function(error, permanent) {
  structure(list(message = conditionMessage(error), permanent = permanent),
            class = "chunk_failure")
}

load_chunk <- function(source, i) {
  if (is.null(source$files)) source$loader(i) else readRDS(source$files[i])
}

run_chunk <- function(mode, data, params, control, model, keep, labels, digest, paths) {
  observed <- observed_rows(data$O, model)
  if (mode == "first")
    return(list(out = list(digest = digest, observed = per_sequence(observed, data$lengths),
                           paths = paths, moments = column_moments(data$O))))
  if (mode == "rows")
    return(list(out = list(digest = digest, O = data$O, X = data$X, observed = observed)))
  if (mode == "residuals") {
    # the fit in the shape of an in-memory one over this chunk's rows alone:
    # pseudo-residuals depend on nothing beyond a row's own sequence
    shape <- params$fit
    shape$O <- data$O
    shape$lengths <- data$lengths
    shape$observed <- observed
    return(list(out = list(residuals = stats::residuals(shape), digest = digest)))
  }
  if (mode == "evaluate") {
    # the likelihood at given parameters, which the covariates do not enter
    estep <- .Call(C_thmm_estep, data$O, NULL, data$lengths, params$G, NULL, params$init,
                   params$trans, control)
    return(list(out = list(sequence.loglik = estep$sequence.loglik,
                           statistics = rowSums(estep$statistics), observed = estep$observed,
                           layout = estep$layout, digest = digest)))
  }
  S <- nrow(params$G)
  H <- if (is.null(data$X)) NULL else params$H
  trans <- chunk_transitions(params, data)
  if (mode != "decode") {
    estep <- .Call(C_thmm_estep, data$O, data$X, data$lengths, params$G, H, params$init,
                   trans, control)
    return(list(out = list(estep = estep, digest = digest)))
  }
  native <- .Call(C_thmm_fit_sequences, data$O, data$X, data$lengths, params$G, H,
                  params$init, trans, control)
  native$posterior <- native$posterior[, params$order, drop = FALSE]
  native$states <- order(params$order)[native$states]
  result <- list(states = native$states, posterior = native$posterior,
                 viterbi.loglik = stats::setNames(native$viterbi.loglik, labels),
                 sequence.loglik = stats::setNames(native$sequence.loglik, labels),
                 lengths = stats::setNames(data$lengths, labels), fit = params$stamp)
  dimnames(result$posterior) <- list(rownames(data$O), state_labels(S))
  out <- list(viterbi.loglik = native$viterbi.loglik,
              sequence.loglik = native$sequence.loglik,
              occupancy = tabulate(native$states, nbins = S),
              mass = colSums(native$posterior),
              weight = colSums(native$posterior[observed, , drop = FALSE]),
              digest = digest)
  if (keep) out[c("states", "posterior")] <- result[c("states", "posterior")]
  if (is.list(trans)) out$step_tables <- step_table_sums(trans, data$lengths)
  list(out = out, result = result)
}

per_sequence <- function(flags, lengths) {
  as.integer(rowsum(as.integer(flags), rep.int(seq_along(lengths), lengths),
                    reorder = TRUE)[, 1])
}

# Count, mean and sum of squared deviations of each column over its observed
# values; the main process pools them into the data's standard deviations.
column_moments <- function(O) {
  count <- colSums(!is.na(O))
  mean <- colMeans(O, na.rm = TRUE)
  centred <- sweep(O, 2, mean)
  list(count = count, mean = mean, squares = colSums(centred * centred, na.rm = TRUE))
}

# The quadratic variation and time span that ou_stats() attached to each
# sequence of the chunk, as ou_kappa() reads them in memory.
chunk_paths <- function(raw) {
  long <- is_long_chunk(raw)
  O <- if (long) raw$O else raw
  parts <- if (is.list(O) && !is.data.frame(O)) O else list(O)
  list(qv = lapply(parts, attr, "quadratic_variation"),
       span = lapply(parts, attr, "total_time"))
}

is_long_chunk <- function(raw) {
  is.list(raw) && !is.data.frame(raw) && !is.null(names(raw)) &&
    "O" %in% names(raw) && all(names(raw) %in% c("O", "lengths", "X", "covariates"))
}

# A chunk in any of the forms thmm_chunks() documents, as the in-memory fit
# would read the same sequences; `given` keeps the names the chunk gives its
# sequences, so that unnamed ones can be named by their global position.
chunk_data <- function(raw, model, check = TRUE) {
  long <- is_long_chunk(raw)
  O <- if (long) raw$O else raw
  data <- as_sequence_data(O, "O", if (long) raw$lengths else NULL)
  given <- if (is.list(O) && !is.data.frame(O)) names(O)
           else if (long && !is.null(raw$lengths)) names(raw$lengths)
  data$given_names <- if (is.null(given)) rep("", length(data$lengths)) else
    ifelse(is.na(given), "", given)
  X <- if (long && !is.null(raw$X)) covariate_data(raw$X, data) else NULL
  # later passes compare the chunk's digest with the first pass's instead
  if (check) check_observations(data, X, model)
  data$lengths <- unname(data$lengths)
  data$X <- X
  data$covariates <- if (long) raw$covariates
  data
}

# The layout of the chunk and a hash of every value it holds, in order: a
# chunk edited in any way (a sequence reversed, two values swapped) gets
# another hash, whatever it does to its sums.
chunk_digest <- function(data) {
  list(lengths = data$lengths, names = data$given_names, columns = colnames(data$O),
       covariates = colnames(data$X), hash = .Call(C_hash_doubles, list(data$O, data$X)))
}

# The default writer: results beside each chunk file, written under a
# temporary name and renamed, so that a reader finds either the old file or
# the whole new one. Built from the file names and the stamp of the fit
# alone, so that only they travel with it.
beside_chunks <- function(files, stamp) {
  force(files)
  force(stamp)
  function(i, result) {
    path <- paste0(files[i], ".states.rds")
    write_replacing(result, path, stamp)
    path
  }
}

# saveRDS() does not notice a write that the disk cut short, so the bytes
# are serialised first and the file's size is checked against them.
write_replacing <- function(value, path, stamp) {
  partial <- paste0(partial_prefix(path, stamp), Sys.getpid())
  on.exit(unlink(partial))
  bytes <- serialize(value, NULL)
  # a full disk shows as a warning of writeBin() or close(), or a short file;
  # the warnings are noted and muffled so that close() runs to its end
  trouble <- FALSE
  note <- function(w) {
    trouble <<- TRUE
    invokeRestart("muffleWarning")
  }
  con <- file(partial, "wb", raw = TRUE)
  tryCatch(withCallingHandlers(writeBin(bytes, con), warning = note),
           error = function(e) trouble <<- TRUE)
  tryCatch(withCallingHandlers(close(con), warning = note),
           error = function(e) trouble <<- TRUE)
  if (trouble || !identical(file.size(partial), as.double(length(bytes))))
    stop(sprintf("could not write '%s' in full (is the disk full?)", path), call. = FALSE)
  if (!file.rename(partial, path))
    stop(sprintf("could not rename '%s' to '%s'", partial, path), call. = FALSE)
  invisible(path)
}

partial_prefix <- function(path, stamp) paste0(path, ".partial-", stamp, "-")

# A worker killed while writing, a full disk or an interrupt leaves partial
# files of this fit behind; they are removed when the decoding pass ends,
# whether it finished or not.
with_partial_cleanup <- function(expr, source, stamp) {
  on.exit(if (!is.null(source$files)) remove_partial_files(source$files, stamp))
  expr
}

remove_partial_files <- function(files, stamp) {
  for (path in paste0(files, ".states.rds")) {
    prefix <- basename(partial_prefix(path, stamp))
    found <- list.files(dirname(path), full.names = TRUE)
    unlink(found[startsWith(basename(found), prefix)])
  }
}

# ---- on the main process ----------------------------------------------------

# One pass over the chunks, until every chunk has answered or one has failed
# more often than `retries` allows. A worker that dies is replaced by setting
# the plan again; when its replacement cannot be started either, that counts
# as another failure of the chunks it was to take.
map_chunks <- function(mode, state, params, control, keep = FALSE, writer = NULL,
                       labels = NULL) {
  n <- state$source$n
  results <- vector("list", n)
  failures <- integer(n)
  pending <- seq_len(n)
  while (length(pending)) {
    pass <- tryCatch(run_pass(pending, mode, state, params, control, keep, writer, labels),
                     error = identity)
    if (inherits(pass, "error")) {
      lost <- lost_chunk(pass, pending)
      repeat {
        failures[lost] <- failures[lost] + 1L
        worst <- lost[failures[lost] > state$retries]
        if (length(worst))
          chunk_failed(worst[1], conditionMessage(pass), state, params)
        # fresh workers in place of the dead one; the plan itself is unchanged
        pass <- tryCatch(replace_workers(), error = identity)
        if (!inherits(pass, "error")) break
      }
      next
    }
    again <- integer()
    for (k in seq_along(pending)) {
      i <- pending[k]
      value <- pass[[k]]
      if (inherits(value, "chunk_failure")) {
        failures[i] <- failures[i] + 1L
        if (value$permanent || failures[i] > state$retries)
          chunk_failed(i, value$message, state, params, value$permanent)
        again <- c(again, i)
      } else {
        results[[i]] <- value
      }
    }
    pending <- again
  }
  results
}

replace_workers <- function() {
  stack <- future::plan("list")
  future::plan(stack)
  invisible(TRUE)
}
# One future per chunk, labelled with its place in the pass, so that a lost
# worker can be traced to its chunk; the progressor lives as long as the pass.
run_pass <- function(pending, mode, state, params, control, keep, writer, labels) {
  progress <- if (requireNamespace("progressr", quietly = TRUE))
    progressr::progressor(steps = length(pending),
                          message = sprintf("%s, iteration %d",
                                            if (mode == "decode") "decoding" else "E-step",
                                            state$iter))
  future.apply::future_lapply(pending, chunk_entry, mode = mode, source = state$source,
                              params = params, control = control, model = state$model,
                              keep = keep, writer = writer, progress = progress,
                              labels = labels, expected = state$digests,
                              future.chunk.size = 1L, future.packages = "Velmora",
                              future.label = "velmora-chunk-%d")
}

# The chunk of the future that failed, from its label; when the label cannot
# be read, every chunk of the pass shares the blame.
lost_chunk <- function(error, pending) {
  label <- error$future$label
  if (is.null(label)) {
    hit <- regmatches(conditionMessage(error),
                      regexpr("velmora-chunk-[0-9]+", conditionMessage(error)))
    label <- if (length(hit)) hit else ""
  }
  k <- suppressWarnings(as.integer(sub("^velmora-chunk-", "", label)))
  if (length(k) == 1L && !is.na(k) && k >= 1L && k <= length(pending)) pending[k] else pending
}

chunked_error <- function(class, message, chunk, state, params) {
  structure(class = c(class, "velmora_chunked_error", "error", "condition"),
            list(message = message, call = NULL, chunk = chunk, iter = state$iter,
                 loglik = state$trace, parameters = restart_parameters(params, state$model)))
}

# The parameters of the last completed iteration as thmm_fit_chunked() takes
# them back: the gaussian means and variances apart.
restart_parameters <- function(params, model) {
  if (is.null(params$G)) return(NULL)
  out <- params[c("G", "H", "init", "trans", "kappa")]
  if (identical(model, "gaussian")) {
    K <- ncol(out$G) %/% 2L
    out$variances <- out$G[, K + seq_len(K), drop = FALSE]
    out$G <- out$G[, seq_len(K), drop = FALSE]
  }
  out
}

chunk_failed <- function(i, reason, state, params, permanent = FALSE) {
  how <- if (permanent) "" else if (state$retries == 0L) " (not retried)"
         else sprintf(" (%d attempts)", state$retries + 1L)
  stop(chunked_error("velmora_chunk_failed", sprintf("chunk %d failed%s: %s", i, how, reason),
                     i, state, params))
}

check_unchanged <- function(parts, state, params) {
  for (i in seq_along(parts)) {
    before <- state$digests[[i]]
    now <- parts[[i]]$digest
    if (identical(before, now)) next
    what <- if (!identical(length(before$lengths), length(now$lengths))) {
      sprintf("%d sequences instead of %d", length(now$lengths), length(before$lengths))
    } else if (!identical(before$lengths, now$lengths)) {
      changed_lengths(before, now)
    } else if (!identical(before[c("names", "columns", "covariates")],
                          now[c("names", "columns", "covariates")])) {
      "other names of its sequences or columns"
    } else {
      "other values"
    }
    stop(chunked_error("velmora_chunk_changed",
                       sprintf("chunk %d changed since the first iteration: it now holds %s; the fit stopped at iteration %d",
                               i, what, state$iter),
                       i, state, params))
  }
}

# What moved between two digests with the same number of sequences: the
# total of rows, or else the first sequence whose length differs (sequences
# swapped or rows moved between them).
changed_lengths <- function(before, now) {
  total_now <- sum(as.numeric(now$lengths))
  total_before <- sum(as.numeric(before$lengths))
  if (total_now != total_before)
    return(sprintf("%.0f rows instead of %.0f", total_now, total_before))
  k <- which(now$lengths != before$lengths)[1]
  label <- if (!is.null(now$names)) now$names[k] else k
  sprintf("the same rows in sequences of other lengths (sequence '%s' has %.0f rows instead of %.0f)",
          label, as.numeric(now$lengths[k]), as.numeric(before$lengths[k]))
}

# Columns, sequence names and counts of all chunks, from their first pass.
chunk_layout <- function(first) {
  digests <- lapply(first, `[[`, "digest")
  one <- digests[[1]]
  for (i in seq_along(digests)[-1]) {
    d <- digests[[i]]
    if (!identical(d$columns, one$columns))
      stop(sprintf("chunk %d has the columns %s, chunk 1 has %s", i,
                   paste(d$columns, collapse = ", "), paste(one$columns, collapse = ", ")),
           call. = FALSE)
    if (!identical(d$covariates, one$covariates))
      stop(sprintf("chunk %d has the covariates %s, chunk 1 has %s", i,
                   paste(d$covariates, collapse = ", "),
                   paste(one$covariates, collapse = ", ")), call. = FALSE)
  }
  per_chunk <- vapply(digests, function(d) length(d$lengths), 1L)
  given <- unlist(lapply(digests, `[[`, "names"), use.names = FALSE)
  labels <- sequence_names(given, length(given), "chunks")
  lengths <- stats::setNames(unlist(lapply(digests, `[[`, "lengths"), use.names = FALSE),
                             labels)
  n <- sum(as.numeric(lengths))
  list(columns = one$columns, covariates = one$covariates, per_chunk = per_chunk,
       lengths = lengths, n = if (n <= .Machine$integer.max) as.integer(n) else n,
       observed = unlist(lapply(first, `[[`, "observed"), use.names = FALSE),
       spread = pooled_spread(lapply(first, `[[`, "moments")), digests = digests)
}

# The standard deviation of each column over all chunks, from each chunk's
# count, mean and squared deviations (0 where a column has no spread).
pooled_spread <- function(moments) {
  count <- Reduce(`+`, lapply(moments, `[[`, "count"))
  total <- Reduce(`+`, lapply(moments, function(m) ifelse(m$count > 0, m$count * m$mean, 0)))
  mean <- total / count
  squares <- Reduce(`+`, lapply(moments, function(m)
    m$squares + ifelse(m$count > 0, m$count * (m$mean - mean)^2, 0)))
  s <- sqrt(squares / (count - 1))
  s[!is.finite(s)] <- 0
  unname(s)
}


# The M-step from the chunks' statistics, pooled column by column in global
# sequence order: the additions, and so the bits, of the in-memory engine.
solve_pooled <- function(parts, layout, params, control) {
  pooled <- NULL
  observed <- NULL
  for (p in parts) {
    blocks <- p$estep$statistics
    for (k in seq_len(ncol(blocks)))
      pooled <- if (is.null(pooled)) blocks[, k] else pooled + blocks[, k]
    observed <- if (is.null(observed)) p$estep$observed else observed + p$estep$observed
  }
  solved <- .Call(C_thmm_solve, pooled, length(layout$lengths), observed, params$G,
                  params$H, params$init, params$trans,
                  with_one_group(control, length(layout$columns)))
  solved$transition <- params$transition
  solved
}

report_iteration <- function(iter, loglik, previous, seconds) {
  if (iter == 0L) {
    cat(sprintf("iter %5d  loglik %.10g  %.2f s\n", iter, loglik, seconds))
  } else {
    cat(sprintf("iter %5d  loglik %.10g  change %.3g  %.2f s\n", iter, loglik,
                loglik - previous, seconds))
  }
}

# Starting values as thmm_fit() makes them, from a sample of the chunks when
# some are not given. Chunks are loaded one at a time and thinned, so the
# ---- methods ----------------------------------------------------------------

#' @rdname thmm_fit_chunked
#' @param x,object a `"thmm_chunked"` fit.
#' @param digits significant digits to show.
#' @param ... passed on or ignored.
#' @md
#' @export
print.thmm_chunked <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  NextMethod()
  cat(sprintf("Fitted over %d chunk%s\n", length(x$chunk_sequences),
              if (length(x$chunk_sequences) == 1L) "" else "s"))
  invisible(x)
}

#' @rdname thmm_fit_chunked
#' @param se as for [summary.thmm()]: whether to compute the standard errors,
#'   which evaluates the log-likelihood over the chunks many times.
#' @md
#' @export
summary.thmm_chunked <- function(object, se = TRUE, ...) {
  summary_shape(object, counts = object$occupancy, observed = object$sequence.observed,
                missing = object$missing,
                coefficients = summary_coefficients(object, check_flag(se, "se")),
                starts = object$starts)
}

#' @rdname thmm_fit_chunked
#' @md
#' @export
nobs.thmm_chunked <- function(object, ...) object$nobs

not_kept <- function(what) {
  stop(sprintf("%s of a chunked fit need 'keep = TRUE'; without it they are beside the chunks (see the fit's 'written' element)",
               what), call. = FALSE)
}

#' @rdname thmm_fit_chunked
#' @param newdata,type,init,lengths,by_sequence as for [predict.thmm()]; `type`
#'   of `residuals()` as for [residuals.thmm()].
#' @md
#' @export
predict.thmm_chunked <- function(object, newdata = NULL, type = c("state", "posterior"),
                                 init = c("auto", "fitted", "stationary", "uniform"),
                                 lengths = NULL,
                                 by_sequence = FALSE, ...) {
  if (is.null(newdata) && is.null(object$states))
    not_kept("The decoded paths and posteriors")
  # predict.thmm reads the columns of the fitted data from O; no rows are needed
  shape <- object
  shape$O <- matrix(numeric(0), 0L, length(object$columns),
                    dimnames = list(NULL, object$columns))
  predict.thmm(shape, newdata = newdata, type = type, init = init, lengths = lengths,
               by_sequence = by_sequence, ...)
}

#' @rdname thmm_fit_chunked
#' @md
#' @export
residuals.thmm_chunked <- function(object, type = "pseudo", ...) {
  type <- match.arg(type)
  state <- list(source = object$chunks, retries = 2L, model = object$model,
                digests = object$chunk_digests, trace = object$loglik, iter = object$iter)
  shape <- object[setdiff(names(object), c("chunks", "chunk_digests", "written"))]
  class(shape) <- "thmm"
  parts <- map_chunks("residuals", state, list(fit = shape), NULL)
  check_unchanged(parts, state, NULL)
  do.call(rbind, lapply(parts, `[[`, "residuals"))
}

#' @rdname thmm_fit_chunked
#' @md
#' @export
fitted.thmm_chunked <- function(object, by_sequence = FALSE, ...) {
  if (is.null(object$states))
    not_kept("The fitted values")
  fitted <- object$G[object$states, , drop = FALSE]
  rownames(fitted) <- rownames(object$posterior)
  if (check_flag(by_sequence, "by_sequence")) split_rows(fitted, object$lengths) else fitted
}

#' @rdname thmm_fit_chunked
#' @param which for `plot()`: the panels; a chunked fit draws only the
#'   log-likelihood trace (panel 1), since the others need the data.
#' @md
#' @export
plot.thmm_chunked <- function(x, which = 1L, ...) {
  if (!identical(as.integer(which), 1L))
    stop("a chunked fit plots only its log-likelihood trace ('which = 1'); the other panels need the data",
         call. = FALSE)
  graphics::plot(seq_along(x$loglik) - 1L, x$loglik, type = "b", pch = 20,
                 xlab = "iteration", ylab = "log-likelihood", main = "EM trace", ...)
  invisible(x)
}
