# Number of worker threads for a fit. The fit gives the same bits for every
# count, so this only decides speed.
#
# `threads = NULL` takes getOption("Velmora.threads"), else half the cores
# the machine reports (at least one), since the other half is usually busy
# with R itself, BLAS or other sessions. A count is capped at the cores and
# at OMP_THREAD_LIMIT, which is said once per session; under R CMD check at
# most 2 threads are used, silently. The native routine itself runs a phase
# on fewer threads, or on the calling thread alone, where its work is too
# small to pay for them.
resolve_threads <- function(threads) {
  if (is.null(threads))
    threads <- getOption("Velmora.threads", default_threads())
  if (!is_single_number(threads) || !is.finite(threads) || threads != round(threads) ||
      threads < 1)
    stop("'threads' must be a single whole number, at least 1", call. = FALSE)
  limit <- thread_limit()
  if (threads > limit) {
    say_thread_cap(threads, limit)
    threads <- limit
  }
  as.integer(threads)
}

# What the session learnt once: detectCores() spends milliseconds in a child
# process on some systems, and the cap is said once.
thread_state <- new.env(parent = emptyenv())

# NA where the system does not say; the native pool still stops at the
# processors online.
core_count <- function() {
  if (is.null(thread_state$cores)) {
    cores <- parallel::detectCores(logical = TRUE)
    thread_state$cores <- if (is.na(cores) || cores < 1L) NA_integer_ else as.integer(cores)
  }
  thread_state$cores
}

default_threads <- function() {
  cores <- core_count()
  if (is.na(cores)) 1L else max(1L, cores %/% 2L)
}

omp_thread_limit <- function() {
  omp <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(omp) && omp >= 1L) omp else NA_integer_
}

under_check <- function()
  nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) || nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_"))

thread_limit <- function() {
  # 1024: the most the native routine takes
  limit <- min(core_count(), omp_thread_limit(), 1024L, na.rm = TRUE)
  if (under_check()) limit <- min(limit, 2L)
  as.integer(limit)
}

say_thread_cap <- function(threads, limit) {
  if (isTRUE(thread_state$capped)) return(invisible())
  thread_state$capped <- TRUE
  omp <- omp_thread_limit()
  cores <- core_count()
  why <- if (!is.na(omp) && (is.na(cores) || omp <= cores)) "OMP_THREAD_LIMIT allows"
         else if (!is.na(cores)) sprintf("the %d cores of this machine", cores)
         else "the native routine takes"
  if (under_check() && limit == 2L && (is.na(omp) || omp > 2L)) return(invisible())
  message(sprintf("'threads' = %s is more than %s: fits use at most %d thread%s (said once per session)",
                  format(threads), why, limit, if (limit == 1L) "" else "s"))
}

# For tests: the next cap is said again.
forget_thread_cap <- function() thread_state$capped <- NULL
