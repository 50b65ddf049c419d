# A user interrupt (Ctrl-C, SIGINT) must end a running fit promptly, without a
# result, and leave the R session usable. The fit runs in a child R process
# that the test signals.

one_sequence_run <-
  "run <- function(maxit) .Call(fit, O, NULL, G, NULL, p, A, 0L, 1, maxit, 0L, -1, 0L)"
# The set-of-sequences routine with worker threads: threads never call R, so
# the interrupt still reaches the fit on the main thread after each M-step.
threaded_run <- paste(
  "run <- function(maxit) .Call(Velmora:::C_thmm_fit_sequences, O, NULL, rep(1000L, 1000L),",
  "G, NULL, p, A, list(model = 0L, kappa = 1, maxit = maxit, minit = 0L, tol = -1,",
  "verbose = 0L, threads = 2L))")

interrupt_child_script <- function(dir, runner = one_sequence_run) {
  c(
    sprintf("dir <- %s", deparse(dir)),
    "fit <- Velmora:::C_thmm_fit",
    "emit <- function(name, value) {",
    "  tmp <- file.path(dir, paste0(name, '.tmp'))",
    "  saveRDS(value, tmp)",
    "  file.rename(tmp, file.path(dir, paste0(name, '.rds')))",
    "}",
    "set.seed(11)",
    "n <- 1000000L; S <- 3L",
    "O <- matrix(rnorm(2 * n), n); G <- matrix(c(-1, 0, 1, -1, 0, 1), S)",
    "p <- rep(1 / S, S); A <- matrix(0.05, S, S); diag(A) <- 0.9",
    runner,
    # The time of one EM iteration: four more iterations over a fit with none.
    "t0 <- system.time(run(0L))[['elapsed']]",
    "t4 <- system.time(run(4L))[['elapsed']]",
    "emit('ready', list(pid = Sys.getpid(), iteration = (t4 - t0) / 4))",
    # tol = -1 never converges: without the interrupt this runs for hours.
    "outcome <- tryCatch({ res <- run(100000L); 'result' },",
    "                    interrupt = function(cnd) 'interrupt',",
    "                    error = function(e) paste('error:', conditionMessage(e)))",
    "ended <- as.numeric(Sys.time())",
    "emit('ended', list(outcome = outcome, ended = ended, has_result = exists('res')))",
    # Then answer the parent's further command.
    "command <- file.path(dir, 'command.R')",
    "for (k in 1:600) if (file.exists(command)) break else Sys.sleep(0.1)",
    "emit('answer', eval(parse(command)))"
  )
}

wait_for_file <- function(path, seconds) {
  deadline <- Sys.time() + seconds
  while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.05)
  file.exists(path)
}

check_interrupt <- function(runner) {
  dir <- tempfile("interrupt-")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(interrupt_child_script(dir, runner), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
          stdout = FALSE, stderr = file.path(dir, "child.err"), wait = FALSE)
  ready_file <- file.path(dir, "ready.rds")
  expect_true(wait_for_file(ready_file, 120))
  ready <- readRDS(ready_file)
  on.exit(tools::pskill(ready$pid, tools::SIGKILL), add = TRUE)

  # Let the long fit get well into its iterations before interrupting it.
  Sys.sleep(max(1, 3 * ready$iteration))
  sent <- as.numeric(Sys.time())
  expect_true(tools::pskill(ready$pid, tools::SIGINT))
  ended_file <- file.path(dir, "ended.rds")
  expect_true(wait_for_file(ended_file, 60))
  ended <- readRDS(ended_file)
  expect_identical(ended$outcome, "interrupt")
  expect_false(ended$has_result)
  # The routine looks for an interrupt after every M-step, so the fit ends
  # within one iteration of the signal; the extra half second is for the
  # scheduling of two processes on a busy machine.
  latency <- ended$ended - sent
  expect_lt(latency, ready$iteration + 0.5)
  log <- Sys.getenv("VELMORA_INTERRUPT_LOG")
  if (nzchar(log))
    cat(sprintf("interrupt latency %.3f s, one iteration %.3f s\n", latency, ready$iteration),
        file = log, append = TRUE)

  command <- file.path(dir, "command.tmp")
  writeLines(c("r <- run(2L)", "list(sum = sum(1:10), iter = r$iter, names = names(r))"),
             command)
  file.rename(command, file.path(dir, "command.R"))
  answer_file <- file.path(dir, "answer.rds")
  expect_true(wait_for_file(answer_file, 60))
  answer <- readRDS(answer_file)
  expect_identical(answer$sum, 55L)
  expect_identical(answer$iter, 2L)
  expect_identical(answer$names[c(1, 10)], c("G", "viterbi.loglik"))
}

test_that("SIGINT ends a running fit within one iteration and the session answers on", {
  skip_on_os("windows")
  for (runner in c(one_sequence_run, threaded_run)) check_interrupt(runner)
})

# One E-step phase that lasts seconds: a single sequence of many states, so
# a forward pass alone outlasts the signal. The interrupt must not wait for
# the phase to end.
long_phase_script <- function(dir, threads, arithmetic) {
  c(
    sprintf("dir <- %s", deparse(dir)),
    "emit <- function(name, value) {",
    "  tmp <- file.path(dir, paste0(name, '.tmp'))",
    "  saveRDS(value, tmp)",
    "  file.rename(tmp, file.path(dir, paste0(name, '.rds')))",
    "}",
    "set.seed(5); S <- 300L; n <- 20000L",
    "O <- matrix(rnorm(n), n); G <- matrix(seq(-3, 3, length.out = S))",
    "A <- matrix(0.5 / (S - 1), S, S); diag(A) <- 0.5",
    sprintf(paste("run <- function() .Call(Velmora:::C_thmm_fit_sequences, O, NULL, n, G, NULL,",
                  "rep(1 / S, S), A, list(model = 0L, kappa = 1, maxit = 50L, minit = 0L,",
                  "tol = -1, verbose = 0L, threads = %dL, arithmetic = %dL))"),
            threads, arithmetic),
    "emit('ready', list(pid = Sys.getpid()))",
    "outcome <- tryCatch({ res <- run(); 'result' }, interrupt = function(cnd) 'interrupt')",
    "emit('ended', list(outcome = outcome, ended = as.numeric(Sys.time())))",
    "emit('answer', list(sum = sum(1:10)))"
  )
}

test_that("SIGINT stops a long phase within a second, on any thread count and arithmetic", {
  skip_on_os("windows")
  for (case in list(c(1L, 0L), c(2L, 0L), c(1L, 1L), c(3L, 1L))) {
    dir <- tempfile("interrupt-phase-")
    dir.create(dir)
    script <- file.path(dir, "child.R")
    writeLines(long_phase_script(dir, case[1], case[2]), script)
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
            env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
            stdout = FALSE, stderr = file.path(dir, "child.err"), wait = FALSE)
    expect_true(wait_for_file(file.path(dir, "ready.rds"), 120))
    ready <- readRDS(file.path(dir, "ready.rds"))
    # well inside the first forward pass
    Sys.sleep(1.5)
    sent <- as.numeric(Sys.time())
    expect_true(tools::pskill(ready$pid, tools::SIGINT))
    ended_file <- file.path(dir, "ended.rds")
    expect_true(wait_for_file(ended_file, 60))
    tools::pskill(ready$pid, tools::SIGKILL)
    ended <- readRDS(ended_file)
    expect_identical(ended$outcome, "interrupt")
    latency <- ended$ended - sent
    # the pool looks every 0.1 s and the kernels stop at their next row; the
    # rest is for the scheduling of two processes on a busy machine
    expect_lt(latency, 1.5)
    log <- Sys.getenv("VELMORA_INTERRUPT_LOG")
    if (nzchar(log))
      cat(sprintf("long phase, threads %d, arithmetic %d: interrupt latency %.3f s\n",
                  case[1], case[2], latency), file = log, append = TRUE)
  }
})
