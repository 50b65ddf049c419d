# The worker pool as R users meet it: forked children, a system that refuses
# threads, the cap at the cores. Each risky case runs in a child R process
# with a time limit, so a hang fails the test instead of stopping the suite.

rscript <- function() file.path(R.home("bin"), "Rscript")

child_env <- function()
  paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))

# Runs `code` in a fresh R (`wrap` turns its shell command into the one to
# run) and returns its output and exit status (124 after the time limit).
run_child <- function(code, wrap = identity, timeout = 120) {
  expr <- paste(code, collapse = "; ")
  cmd <- wrap(paste(shQuote(rscript()), "--vanilla -e", shQuote(expr)))
  out <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE,
                                  stderr = TRUE, env = child_env(), timeout = timeout))
  list(out = out, status = attr(out, "status") %||% 0L)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The children ask for more threads than R CMD check allows a test, since
# refused threads are the point; their process limit keeps them small.
fit_code <- c(
  "Sys.unsetenv(c('_R_CHECK_LIMIT_CORES_', '_R_CHECK_PACKAGE_NAME_'))",
  "library(Velmora)",
  "set.seed(1); x <- c(rnorm(40000), rnorm(40000, 3))",
  "fit <- function(threads) thmm_fit(x, G = c(0, 3), kappa = 0.5, maxit = 3, tol = 0, threads = threads)")

test_that("a forked child fits on threads after its parent did", {
  skip_on_os("windows")
  code <- c(fit_code,
            "parent <- fit(4)",
            "kids <- parallel::mclapply(1:2, function(i) fit(4)$loglik, mc.cores = 2)",
            "cat('same', identical(kids[[1]], parent$loglik), identical(kids[[2]], parent$loglik), '\\n')")
  child <- run_child(code, timeout = 90)
  expect_identical(child$status, 0L)
  expect_true(any(child$out == "same TRUE TRUE "), info = paste(child$out, collapse = "\n"))
})

test_that("the package unloads and loads again while its workers sleep", {
  skip_on_os("windows")
  code <- c(fit_code,
            "first <- fit(4)$loglik",
            "for (i in 1:3) { unloadNamespace('Velmora'); library(Velmora); again <- fit(4)$loglik }",
            "cat('same', identical(again, first), '\\n')")
  child <- run_child(code, timeout = 90)
  expect_identical(child$status, 0L, info = paste(child$out, collapse = "\n"))
  expect_true(any(child$out == "same TRUE "), info = paste(child$out, collapse = "\n"))
})

test_that("the one-sequence routine runs on R's own thread and starts no worker", {
  skip_if_not(file.exists("/proc/self/status"))
  code <- c("library(Velmora)",
            "threads <- function() strsplit(grep('^Threads:', readLines('/proc/self/status'), value = TRUE), '\\t')[[1]][2]",
            "before <- threads()",
            "set.seed(1); O <- matrix(rnorm(2e5))",
            "fit <- .Call(Velmora:::C_thmm_fit, O, NULL, matrix(c(-1, 1)), NULL, c(0.5, 0.5), matrix(c(0.9, 0.1, 0.1, 0.9), 2), 0L, 1, 3L, 0L, -1, 0L)",
            "cat('threads', before, threads(), '\\n')")
  child <- run_child(code, timeout = 90)
  expect_identical(child$status, 0L, info = paste(child$out, collapse = "\n"))
  line <- strsplit(grep("^threads", child$out, value = TRUE), " ")[[1]]
  expect_identical(line[2], line[3])
})

# A low limit on processes bites only a user other than root, so root runs the
# child as nobody.
process_limit <- function(limit) {
  limited <- function(cmd) sprintf("ulimit -u %d; exec %s", limit, cmd)
  if (Sys.info()[["effective_user"]] != "root") return(limited)
  if (!nzchar(Sys.which("setpriv"))) return(NULL)
  function(cmd) paste("exec setpriv --reuid=65534 --regid=65534 --clear-groups bash -c",
                      shQuote(limited(cmd)))
}

# Whether every folder from the root down to `path` lets other users in, and
# `path` itself lets them read.
open_to_others <- function(path) {
  path <- normalizePath(path)
  chain <- character(0)
  while (!(path %in% chain)) {
    chain <- c(chain, path)
    path <- dirname(path)
  }
  mode <- as.integer(file.info(chain)$mode)
  bitwAnd(mode[1], 5L) == 5L && all(bitwAnd(mode, 1L) == 1L)
}

test_that("threads the system refuses leave fewer threads and a warning", {
  skip_on_os("windows")
  skip_if(parallel::detectCores() < 8, "fewer than 8 cores")
  wrap <- process_limit(6)
  skip_if(is.null(wrap), "no way to lower the process limit")
  # the installed package must be readable by the user the child runs as
  skip_if(Sys.info()[["effective_user"]] == "root" &&
            !open_to_others(find.package("Velmora")), "the library is private to root")
  code <- c(fit_code,
            "one <- fit(1)",
            "w <- NULL",
            "many <- withCallingHandlers(fit(8), warning = function(c) {",
            "  w <<- c(w, conditionMessage(c)); invokeRestart('muffleWarning') })",
            "cat('warned', w, '\\n', sep = '|')",
            "cat('same', identical(many$posterior, one$posterior), '\\n')")
  child <- run_child(code, wrap = wrap, timeout = 90)
  text <- paste(child$out, collapse = "\n")
  expect_identical(child$status, 0L, info = text)
  expect_match(text, "only [0-9] of the 8 worker threads asked for could be started; the fit runs on [1-9]")
  expect_match(text, "same TRUE")
})

# Runs `code` with the variables of R CMD check unset, which would cap
# threads at 2 silently.
outside_check <- function(code) {
  vars <- c("_R_CHECK_LIMIT_CORES_", "_R_CHECK_PACKAGE_NAME_")
  saved <- Sys.getenv(vars, unset = NA, names = TRUE)
  Sys.unsetenv(vars)
  on.exit(for (v in vars) if (!is.na(saved[[v]])) do.call(Sys.setenv, as.list(saved[v])))
  force(code)
}

test_that("threads beyond the cores are capped, and the cap is said once", {
  outside_check({
  limit <- Velmora:::thread_limit()
  Velmora:::forget_thread_cap()
  expect_message(a <- Velmora:::resolve_threads(limit + 1000), "at most")
  expect_identical(a, as.integer(limit))
  expect_silent(b <- Velmora:::resolve_threads(limit + 1000))
  expect_identical(b, as.integer(limit))
  expect_identical(Velmora:::resolve_threads(1), 1L)
  withr_env <- Sys.getenv("OMP_THREAD_LIMIT", unset = NA)
  on.exit(if (is.na(withr_env)) Sys.unsetenv("OMP_THREAD_LIMIT")
          else Sys.setenv(OMP_THREAD_LIMIT = withr_env))
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  Velmora:::forget_thread_cap()
  expect_message(expect_identical(Velmora:::resolve_threads(3), 1L), "OMP_THREAD_LIMIT")
  })
})

test_that("log-space posterior rows that rounding moved off 1 are renormalised", {
  # Scores of 1e12 per squared unit: log-space rounding reaches tenths.
  x <- faithful$waiting
  run <- function(arithmetic)
    suppressWarnings(thmm_fit(x, G = c(0, 3), kappa = 1e12, arithmetic = arithmetic,
                              maxit = 5))
  lg <- run("log")
  sc <- run("scaled")
  expect_gt(lg$renormalised, 0L)
  expect_lt(max(abs(rowSums(lg$posterior) - 1)), 1e-12)
  expect_equal(lg$G, sc$G, tolerance = 1e-10)
  expect_true(any(grepl("renormalised", capture.output(print(lg)))))
  # ordinary data: nothing to do, and the old routine's bits (checked in
  # test-variances.R against C_thmm_fit)
  calm <- thmm_fit(x, G = c(55, 80), arithmetic = "log")
  expect_identical(calm$renormalised, 0L)
  expect_false(any(grepl("renormalised", capture.output(print(calm)))))
})
