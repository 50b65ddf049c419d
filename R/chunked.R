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
#' `thmm_fit_chunked()` fits the model of [thmm_fit()] to sequences that are
#' split into chunks (see [thmm_chunks()]) and need not fit in one process.
#' Each EM iteration maps the E-step over the chunks with
#' `future.apply::future_lapply()` under the user's `future::plan()`
#' (sequential, multisession, a PSOCK cluster, or a scheduler through
#' `future.batchtools`); each worker loads its chunk and returns one column of
#' sufficient statistics per sequence. The main process pools them in global
#' sequence order and solves the M-step. The result is bit for bit the fit
#' [thmm_fit()] makes of the same sequences from the same starting values,
#' whatever the plan and the number of workers.
#'
#' @section Starting values:
#' `G`, `H`, `init` and `trans` may be given, as for [thmm_fit()]; give
#' `thmm_fit()` the same values to compare the two fits. When `G` is not
#' given it is derived as in [thmm_fit()] from a sample of the data: the
#' chunks listed in `start_chunks` (by default up to four chunks spread over
#' the source) are loaded one at a time on the main process, and of each at
#' most 10,000 observed rows (chosen at random) are kept for the k-means or
#' OU start. `H` is derived likewise when the chunks carry covariates and it
#' is not given. [set.seed()] makes such starts reproducible. Starting values
#' derived from a sample differ from those [thmm_fit()] derives from all the
#' data.
#'
#' @section Where the results go:
#' After the last iteration the posterior state probabilities and the Viterbi
#' path of every sequence are computed where its chunk is loaded, at the
#' fitted parameters. By default they stay there: for a `files` source each
#' chunk's results are saved beside it as `<file>.states.rds`, a list with
#' `states` (integer, every row of the chunk in order), `posterior` (rows x
#' states), `viterbi.loglik`, `sequence.loglik` and `lengths` (named after
#' the sequences). A `writer(i, result)` function, called on the worker with
#' that list, stores them anywhere else (a loader source needs one, or
#' `keep = TRUE`); what it returns is collected in the fit's `written`
#' element. With `keep = TRUE` the results come back to the main process
#' instead, which then holds the whole posterior (rows x states doubles), so
#' use it only when that fits in memory.
#'
#' @section Methods:
#' [print()], [summary()], [logLik()], [nobs()], [AIC()], [BIC()] and [coef()]
#' work on every chunked fit: the decoded-path occupancy and the observed
#' rows of each sequence are counted on the workers. The fitted data's
#' posterior and path ([viterbi_path()], [posterior_probs()], [fitted()],
#' `predict()` without `newdata`, and panels 2 and 3 of [plot()]) need
#' `keep = TRUE`; otherwise read them from the written results. `predict()`
#' with `newdata` works on every fit.
#'
#' @section Faults:
#' A chunk whose worker fails (the worker process dies or its node is lost,
#' which the future framework reports as a `FutureError`, or the loader
#' signals an error) is submitted again under the plan, up to `retries` more
#' times; after a lost worker the plan is set again, so that the framework
#' starts fresh workers in place of dead ones (the workers of a plan given
#' as a ready-made cluster object cannot be replaced). A lost worker
#' discards the other chunks of that round, which are submitted again with
#' it. If a chunk still fails, the fit stops with an error of class
#' `"velmora_chunk_failed"`. If a chunk holds other data than at the first
#' iteration (another number of rows or sequences, or other sums of its
#' values and of their squares), the fit stops with an error of class
#' `"velmora_chunk_changed"`. Both inherit from `"velmora_chunked_error"` and
#' carry `chunk` (its number), `iter` (EM iterations completed), `loglik`
#' (the trace so far) and `parameters`: `G`, `H`, `init`, `trans` and
#' `kappa` after the last completed iteration, ready to restart the fit
#' from.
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
#' @param arithmetic `"scaled"` (the default, as in [thmm_fit()]) for the
#'   scaled linear-space E-step (a sequence whose scaled numbers fail is
#'   redone in log space), or `"log"` for log space throughout.
#' @param estimate_kappa if `TRUE` (squared-distance model only), `kappa` is
#'   re-estimated at every iteration and the likelihood is normalised.
#' @param threads threads each worker uses for its chunk. The bits do not
#'   depend on it.
#' @param retries how many more times a failing chunk is submitted.
#' @param keep if `TRUE`, return the posterior and the decoded path of every
#'   row instead of leaving them beside the chunks.
#' @param writer optional function of the chunk number and its results,
#'   called on the worker, that stores the results; see "Where the results
#'   go".
#' @param start_chunks the chunks sampled for starting values that are not
#'   given.
#' @param transition optional one-sided formula of covariates on which the
#'   transition probabilities depend, as in [thmm_fit()] (see
#'   [thmm_transitions]). Each chunk then is a list with `O` (and optionally
#'   `lengths`, `X`) and `covariates`: a data frame over its rows or a list
#'   of data frames, one per sequence. The terms, factor levels and
#'   contrasts are read from the first start chunk (a level it lacks is
#'   refused in the others); the fit's `trans` is the mean transition matrix
#'   over all fitted steps, and its `transition` holds the coefficients.
#' @return `thmm_fit_chunked()` returns an object of class
#'   `c("thmm_chunked", "thmm")` with the elements of a [thmm_fit()] result
#'   except the data (`O`, `X`, `observed`, `sequence`) and, unless
#'   `keep = TRUE`, `posterior` and `states`; further `chunks` (the source),
#'   `chunk_sequences` (the number of sequences of each chunk), `nobs`
#'   (observed rows), `missing` (rows without an observed value),
#'   `sequence.observed` (observed rows of each sequence), `occupancy`
#'   (decoded rows in each state), `fallbacks` and `written`.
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
#'   G <- matrix(c(-1, 4))
#'   fit <- thmm_fit_chunked(thmm_chunks(files), G = G, kappa = 0.5)
#'   print(fit)
#'   str(readRDS(paste0(files[1], ".states.rds")))
#'
#'   # the same fit in memory
#'   mem <- thmm_fit(unlist(parts, recursive = FALSE), G = G, kappa = 0.5)
#'   print(identical(coef(mem), coef(fit)))
#'
#'   # on two local worker processes
#'   old <- future::plan(future::multisession, workers = 2)
#'   fit2 <- thmm_fit_chunked(thmm_chunks(files), G = G, kappa = 0.5)
#'   future::plan(old)
#'   print(identical(coef(fit2), coef(fit)))
#'   unlink(dir, recursive = TRUE)
#' }
#' @md
#' @export
thmm_fit_chunked <- function(chunks, nstates = NULL, model = c("sqdist", "ou"), kappa = 1,
                             G = NULL, H = NULL, init = NULL, trans = NULL,
                             maxit = 500, minit = 0, tol = 1e-8, verbose = FALSE,
                             arithmetic = c("scaled", "log"), estimate_kappa = FALSE,
                             threads = 1L, retries = 2L, keep = FALSE, writer = NULL,
                             start_chunks = NULL, transition = NULL) {
  call <- match.call()
  if (!inherits(chunks, "thmm_chunks"))
    stop("'chunks' must be a chunk source from thmm_chunks()", call. = FALSE)
  for (pkg in c("future", "future.apply"))
    if (!requireNamespace(pkg, quietly = TRUE))
      stop(sprintf("thmm_fit_chunked() needs the '%s' package", pkg), call. = FALSE)
  model <- match_model(model)
  if (model == "gaussian")
    stop("thmm_fit_chunked() fits the squared-distance and OU models", call. = FALSE)
  kappa <- check_kappa(kappa)
  maxit <- check_count(maxit, "maxit")
  minit <- check_count(minit, "minit")
  tol <- check_tol(tol)
  verbose <- check_flag(verbose, "verbose")
  arithmetic <- match_arithmetic(arithmetic)
  estimate_kappa <- check_flag(estimate_kappa, "estimate_kappa")
  if (estimate_kappa && model != "sqdist")
    stop("'estimate_kappa' applies only to the squared-distance model", call. = FALSE)
  threads <- resolve_threads(threads)
  retries <- check_count(retries, "retries")
  keep <- check_flag(keep, "keep")
  if (!is.null(writer) && !is.function(writer))
    stop("'writer' must be a function of the chunk number and its results", call. = FALSE)
  if (is.null(writer) && !keep) {
    if (is.null(chunks$files))
      stop("a loader source needs a 'writer' for the decoded paths, or 'keep = TRUE'",
           call. = FALSE)
    writer <- beside_chunks(chunks$files)
  }
  start_chunks <- check_start_chunks(start_chunks, chunks$n)

  start <- chunked_starts(chunks, start_chunks, nstates, model, kappa, G, H)
  S <- start$S
  start$init <- check_init(if (is.null(init)) rep(1 / S, S) else init, S)
  start$trans <- check_trans(if (is.null(trans)) heavy_diagonal(S) else trans, S)

  # the squared-distance likelihood is reported with its Gaussian constant,
  # as thmm_fit() reports it
  control <- engine_control(model, kappa, maxit = 0L, minit = 0L, tol = 0, verbose = FALSE,
                            threads = threads, estimate_kappa = as.integer(estimate_kappa),
                            normalise = as.integer(model == "sqdist"),
                            arithmetic = arithmetic_code(arithmetic))
  params <- list(G = start$G, H = start$H, init = start$init, trans = start$trans,
                 kappa = kappa)
  # covariates on the transitions travel in the chunks; their design is
  # read from the first start chunk
  params$transition <- chunked_transition(transition, chunks, start_chunks, model,
                                          start$trans)
  if (!is.null(params$transition)) params$trans <- params$transition$engine
  state <- list(source = chunks, retries = retries, model = model, digests = NULL,
                trace = numeric(), iter = 0L, start = start[c("G", "H", "init", "trans")])

  previous <- NA_real_
  fallbacks <- 0L
  repeat {
    started <- proc.time()[["elapsed"]]
    control$kappa <- params$kappa
    parts <- map_chunks(if (is.null(state$digests)) "first" else "estep", state, params,
                        control)
    if (is.null(state$digests)) {
      state$digests <- lapply(parts, `[[`, "digest")
      layout <- chunk_layout(state$digests, params, model)
      # the engine takes covariate means only with covariates
      if (is.null(layout$covariates)) params["H"] <- list(NULL)
    } else {
      check_unchanged(parts, state, params)
    }
    L <- Reduce(`+`, unlist(lapply(parts, function(p) p$estep$sequence.loglik),
                            use.names = FALSE))
    state$trace <- c(state$trace, L)
    fallbacks <- fallbacks + sum(vapply(parts, function(p) p$estep$fallbacks, 1L))
    if (!is.finite(L))
      stop(sprintf("the log-likelihood is not finite at iteration %d; check the starting values (zero initial or transition probabilities can make the data impossible)",
                   state$iter), call. = FALSE)
    if (verbose)
      report_iteration(state$iter, L, previous, proc.time()[["elapsed"]] - started)
    if (state$iter >= maxit) {
      converged <- FALSE
      break
    }
    if (state$iter >= minit && state$iter != 0L &&
        tol * max(abs(L), 1) >= abs(L - previous)) {
      converged <- TRUE
      break
    }
    previous <- L
    params <- solve_pooled(parts, layout, params, control)
    state$iter <- state$iter + 1L
  }

  control$kappa <- params$kappa
  # each chunk's results name its sequences as the fit does
  labels <- unname(split(names(layout$lengths),
                         rep.int(seq_along(layout$per_chunk), layout$per_chunk)))
  # states are numbered in the canonical order of thmm_fit(); the workers
  # decode at the parameters as fitted and renumber what they return, so the
  # numbers are those of the in-memory fit
  params$order <- state_order(params$G, model)
  decoded <- map_chunks("decode", state, params, control, keep = keep, writer = writer,
                        labels = labels)
  check_unchanged(decoded, state, params)
  state$control <- list(maxit = maxit, minit = minit, tol = tol)
  fit <- chunked_result(decoded, params, state, layout, converged, fallbacks, keep, model,
                        call, chunks)
  fit$kappa.estimated <- estimate_kappa
  fit$arithmetic <- arithmetic
  fit$threads <- threads
  fit
}

check_start_chunks <- function(start_chunks, n) {
  if (is.null(start_chunks))
    return(unique(round(seq(1, n, length.out = min(n, 4L)))))
  if (!is.numeric(start_chunks) || length(start_chunks) < 1L || anyNA(start_chunks) ||
      any(start_chunks != round(start_chunks)) || any(start_chunks < 1) ||
      any(start_chunks > n))
    stop(sprintf("'start_chunks' must be chunk numbers from 1 to %d", n), call. = FALSE)
  unique(as.integer(start_chunks))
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
  rm(raw)
  if (inherits(data, "error")) return(chunk_failure(data, TRUE))
  digest <- chunk_digest(data)
  # a chunk that changed is not fitted; the main process stops on its digest
  if (!is.null(expected) && !identical(digest, expected[[i]]))
    return(list(digest = digest))
  done <- tryCatch(run_chunk(mode, data, params, control, keep, labels[[i]], digest),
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

run_chunk <- function(mode, data, params, control, keep, labels, digest) {
  S <- nrow(params$G)
  if (control$model != 1L && ncol(params$G) != ncol(data$O))
    stop(sprintf("'G' has %d columns but the chunk has %d", ncol(params$G), ncol(data$O)),
         call. = FALSE)
  H <- if (is.null(data$X)) NULL else params$H
  if (!is.null(data$X) && (is.null(H) || ncol(H) != ncol(data$X)))
    stop(sprintf("the chunk has %d covariate columns but 'H' has %d", ncol(data$X),
                 if (is.null(H)) 0L else ncol(H)), call. = FALSE)
  trans <- chunk_transitions(params, data)
  if (mode != "decode") {
    estep <- .Call(C_thmm_estep, data$O, data$X, data$lengths, params$G, H, params$init,
                   trans, control)
    return(list(out = list(estep = estep, digest = digest)))
  }
  native <- .Call(C_thmm_fit_sequences, data$O, data$X, data$lengths, params$G, H,
                  params$init, trans, control)
  if (!is.null(params$order)) {
    native$posterior <- native$posterior[, params$order, drop = FALSE]
    native$states <- order(params$order)[native$states]
  }
  observed <- observed_rows(data$O, if (control$model == 1L) "ou" else "sqdist")
  result <- list(states = native$states, posterior = native$posterior,
                 viterbi.loglik = stats::setNames(native$viterbi.loglik, labels),
                 sequence.loglik = stats::setNames(native$sequence.loglik, labels),
                 lengths = stats::setNames(data$lengths, labels))
  dimnames(result$posterior) <- list(rownames(data$O), state_labels(S))
  out <- list(viterbi.loglik = native$viterbi.loglik,
              sequence.loglik = native$sequence.loglik,
              occupancy = tabulate(native$states, nbins = S),
              observed = as.integer(rowsum(as.integer(observed),
                                           rep.int(seq_along(data$lengths), data$lengths),
                                           reorder = TRUE)[, 1]),
              digest = digest)
  if (is.list(trans)) out$step_tables <- step_table_sums(trans, data$lengths)
  if (keep) out[c("states", "posterior")] <- result[c("states", "posterior")]
  list(out = out, result = result)
}

# A chunk in any of the forms thmm_chunks() documents, as the in-memory fit
# would read the same sequences; `given` keeps the names the chunk gives its
# sequences, so that unnamed ones can be named by their global position.
chunk_data <- function(raw, model, check = TRUE) {
  long <- is.list(raw) && !is.data.frame(raw) && !is.null(names(raw)) &&
    "O" %in% names(raw) && all(names(raw) %in% c("O", "lengths", "X", "covariates"))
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

# Cheap enough to compute every pass, and any edit of the data that keeps
# its shape almost surely moves one of the two sums.
chunk_digest <- function(data) {
  values <- c(data$O, data$X)
  values <- values[is.finite(values)]
  list(lengths = data$lengths, names = data$given_names, columns = colnames(data$O),
       covariates = colnames(data$X), sum = sum(values), squares = sum(values * values))
}

# The default writer: results beside each chunk file. Built from the file
# names alone, so that only they travel with it.
beside_chunks <- function(files) {
  force(files)
  function(i, result) {
    path <- paste0(files[i], ".states.rds")
    saveRDS(result, path)
    path
  }
}

# ---- on the main process ----------------------------------------------------

# One pass over the chunks, until every chunk has answered or one has failed
# more often than `retries` allows.
map_chunks <- function(mode, state, params, control, keep = FALSE, writer = NULL,
                       labels = NULL) {
  n <- state$source$n
  results <- vector("list", n)
  failures <- integer(n)
  pending <- seq_len(n)
  while (length(pending)) {
    pass <- tryCatch(run_pass(pending, mode, state, params, control, keep, writer, labels),
                     FutureError = identity)
    if (inherits(pass, "FutureError")) {
      lost <- lost_chunk(pass, pending)
      failures[lost] <- failures[lost] + 1L
      worst <- lost[failures[lost] > state$retries]
      if (length(worst))
        chunk_failed(worst[1], conditionMessage(pass), state, params)
      # fresh workers in place of the dead one; the plan itself is unchanged
      stack <- future::plan("list")
      future::plan(stack)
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
                 loglik = state$trace, parameters = params))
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
chunk_layout <- function(digests, params, model) {
  first <- digests[[1]]
  for (i in seq_along(digests)[-1]) {
    d <- digests[[i]]
    if (!identical(d$columns, first$columns))
      stop(sprintf("chunk %d has the columns %s, chunk 1 has %s", i,
                   paste(d$columns, collapse = ", "), paste(first$columns, collapse = ", ")),
           call. = FALSE)
    if (!identical(d$covariates, first$covariates))
      stop(sprintf("chunk %d has the covariates %s, chunk 1 has %s", i,
                   paste(d$covariates, collapse = ", "),
                   paste(first$covariates, collapse = ", ")), call. = FALSE)
  }
  per_chunk <- vapply(digests, function(d) length(d$lengths), 1L)
  given <- unlist(lapply(digests, `[[`, "names"), use.names = FALSE)
  labels <- sequence_names(given, length(given), "chunks")
  lengths <- stats::setNames(unlist(lapply(digests, `[[`, "lengths"), use.names = FALSE),
                             labels)
  list(columns = first$columns, covariates = first$covariates, per_chunk = per_chunk,
       lengths = lengths)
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
# main process never holds more than one chunk.
chunked_starts <- function(chunks, start_chunks, nstates, model, kappa, G, H) {
  if (!is.null(G) && !is.null(H)) {
    S <- resolve_nstates(nstates, G, Inf, model)
    return(list(S = S, G = check_G(G, S, column_count(G), model),
                H = check_H(H, S, column_count(H))))
  }
  sample <- NULL
  for (i in start_chunks) {
    raw <- if (is.null(chunks$files)) chunks$loader(i) else readRDS(chunks$files[i])
    data <- chunk_data(raw, model)
    rm(raw)
    observed <- observed_rows(data$O, model)
    rows <- which(observed)
    if (length(rows) > 10000L) rows <- sort(rows[sample.int(length(rows), 10000L)])
    piece <- list(O = data$O[rows, , drop = FALSE],
                  X = if (is.null(data$X)) NULL else data$X[rows, , drop = FALSE])
    if (!is.null(sample) && ncol(piece$O) != ncol(sample$O))
      stop(sprintf("the start chunks must have the same columns: chunk %d has %d, chunk %d has %d",
                   start_chunks[1], ncol(sample$O), i, ncol(piece$O)), call. = FALSE)
    if (!is.null(sample) && !is.null(piece$X) && ncol(piece$X) != ncol(sample$X))
      stop(sprintf("the start chunks must have the same covariates: chunk %d has %d, chunk %d has %d",
                   start_chunks[1], ncol(sample$X), i, ncol(piece$X)), call. = FALSE)
    sample <- if (is.null(sample)) piece else
      list(O = rbind(sample$O, piece$O), X = if (!is.null(piece$X)) rbind(sample$X, piece$X))
    # with G given, the first chunk tells whether H is needed at all
    if (!is.null(G) && is.null(data$X)) break
  }
  observed <- observed_rows(sample$O, model)
  S <- resolve_nstates(nstates, G, sum(observed), model)
  start <- starting_values(sample$O, sample$X, S, model, kappa, G, H, observed)
  list(S = S, G = start$G, H = start$H)
}

# The columns of the data are not known before the first pass; the workers
# compare them with G's.
column_count <- function(value) if (is.null(dim(value))) 1L else ncol(value)

chunked_result <- function(decoded, params, state, layout, converged, fallbacks, keep,
                           model, call, chunks) {
  S <- nrow(params$G)
  labels <- state_labels(S)
  ord <- params$order %or% seq_len(S)
  trans <- chunked_mean_trans(params, decoded)
  fit <- list(G = params$G[ord, , drop = FALSE],
              H = if (is.null(params$H)) NULL else params$H[ord, , drop = FALSE],
              init = params$init[ord], trans = trans[ord, ord, drop = FALSE])
  fit$transition <- chunked_transition_object(params, ord)
  dimnames(fit$G) <- list(labels, if (model == "ou") c("level", "rate") else layout$columns)
  if (is.null(fit$H)) {
    fit["H"] <- list(NULL)
  } else {
    dimnames(fit$H) <- list(labels, layout$covariates)
  }
  fit$init <- stats::setNames(as.vector(fit$init), labels)
  dimnames(fit$trans) <- list(from = labels, to = labels)
  if (keep) {
    fit$posterior <- do.call(rbind, lapply(decoded, `[[`, "posterior"))
    fit$states <- unlist(lapply(decoded, `[[`, "states"), use.names = FALSE)
  }
  fit$loglik <- state$trace
  fit$iter <- state$iter
  fit$converged <- converged
  pick <- function(name) {
    stats::setNames(unlist(lapply(decoded, `[[`, name), use.names = FALSE),
                    names(layout$lengths))
  }
  fit$viterbi.loglik <- pick("viterbi.loglik")
  fit$sequence.loglik <- pick("sequence.loglik")
  fit$kappa <- params$kappa
  fit$fallbacks <- fallbacks
  fit$call <- call
  fit$model <- model
  n <- sum(as.numeric(layout$lengths))
  fit$n <- if (n <= .Machine$integer.max) as.integer(n) else n
  fit$lengths <- layout$lengths
  fit$sequence.observed <- pick("observed")
  fit$nobs <- sum(fit$sequence.observed)
  fit$missing <- fit$n - fit$nobs
  fit$occupancy <- Reduce(`+`, lapply(decoded, `[[`, "occupancy"))
  fit$columns <- layout$columns
  fit$chunks <- chunks
  fit$chunk_sequences <- layout$per_chunk
  fit$written <- if (!is.null(decoded[[1]]$written)) lapply(decoded, `[[`, "written")
  fit$start <- state$start
  fit$control <- state$control
  class(fit) <- c("thmm_chunked", "thmm")
  fit
}

# ---- methods ----------------------------------------------------------------

#' @rdname thmm_fit_chunked
#' @param x,object a `"thmm_chunked"` fit.
#' @param digits significant digits to show.
#' @param ... passed on or ignored.
#' @md
#' @export
print.thmm_chunked <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  S <- n_states(x)
  cat(sprintf("Hidden Markov model: %s emissions, %d state%s, kappa = %s\n",
              model_title(x$model), S, if (S == 1L) "" else "s",
              format(x$kappa, digits = digits)))
  cat(sprintf("%s, in %d chunk%s\nlog-likelihood %s (up to a constant), df %d\n",
              describe_sequences(x$lengths, x$missing), length(x$chunk_sequences),
              if (length(x$chunk_sequences) == 1L) "" else "s",
              format(final_loglik(x), digits = digits + 3L), attr(logLik(x), "df")))
  cat(sprintf("%s after %d iteration%s\n",
              if (isTRUE(x$converged)) "Converged" else "Not converged",
              x$iter, if (x$iter == 1L) "" else "s"))
  cat("State parameters:\n")
  print(state_table(x), digits = digits)
  invisible(x)
}

#' @rdname thmm_fit_chunked
#' @md
#' @export
summary.thmm_chunked <- function(object, ...) {
  # standard errors need the data, which stays with the chunks
  summary_shape(object, counts = object$occupancy, observed = object$sequence.observed,
                missing = object$missing, coefficients = NULL, starts = NULL)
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
#' @param newdata,type,init,lengths,by_sequence as for [predict.thmm()].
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
