# Number of worker threads for a fit. The fit gives the same bits for every
# count, so this only decides speed.
#
# `threads = NULL` takes getOption("Velmora.threads"), else half the cores
# the machine reports (at least one), since the other half is usually busy
# with R itself, BLAS or other sessions. Under R CMD check at most 2 threads
# are used, and never more than OMP_THREAD_LIMIT allows.
resolve_threads <- function(threads) {
  if (is.null(threads))
    threads <- getOption("Velmora.threads", default_threads())
  if (!is_single_number(threads) || !is.finite(threads) || threads != round(threads) ||
      threads < 1)
    stop("'threads' must be a single whole number, at least 1", call. = FALSE)
  as.integer(min(threads, thread_limit()))
}

default_threads <- function() {
  cores <- parallel::detectCores(logical = TRUE)
  if (is.na(cores)) 1L else max(1L, cores %/% 2L)
}

thread_limit <- function() {
  limit <- 1024L
  omp <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(omp) && omp >= 1L)
    limit <- min(limit, omp)
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) ||
      nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")))
    limit <- min(limit, 2L)
  limit
}
