# Faults of a chunked fit met from outside: workers killed at any moment,
# replacements that die while starting, results files and a full disk, and
# an interrupt while the results are written.

test_that("a worker killed at a random pass is replaced and the fit is the in-memory one", {
  skip_without_future()
  skip_on_os("windows")
  tracks <- chunk_tracks()
  files <- write_chunks(tracks)
  memory <- fit_in_memory(tracks)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(as.integer(Sys.time()) %% 1000L)
  at <- sample.int(3L * (memory$iter + 2L), 1L)
  counter <- tempfile("loads")
  killer <- function(i) {
    cat("x", file = counter, append = TRUE)
    if (file.size(counter) == at) tools::pskill(Sys.getpid(), tools::SIGKILL)
  }
  source <- thmm_chunks(loader = file_loader(files, killer), n = 3)
  expect_same_fit(fit_chunks(source, keep = TRUE), memory)
  expect_gte(file.size(counter), at)
})

test_that("a replacement worker that dies while starting is retried, or the fit stops with its parameters", {
  skip_without_future()
  skip_on_os("windows")
  skip_on_cran()
  tracks <- chunk_tracks()
  files <- write_chunks(tracks)
  memory <- fit_in_memory(tracks)
  # a worker that never connects is given up after this long, and not retried
  # by the cluster set-up itself
  old_options <- options(parallelly.makeNodePSOCK.connectTimeout = 15,
                         parallelly.makeNodePSOCK.tries = 1L)
  on.exit(options(old_options), add = TRUE)
  deaths <- tempfile("deaths")
  dir.create(deaths)
  # each file in `deaths` kills one worker as it starts
  startup <- sprintf(paste("doomed <- list.files('%s', full.names = TRUE);",
                             "if (length(doomed) && file.remove(doomed[1])) quit(save = 'no', status = 1L)"),
                     deaths)
  old <- future::plan(future::multisession, workers = 2, rscript_startup = startup)
  on.exit(future::plan(old), add = TRUE)
  loads <- tempfile("loads")
  # the ninth load (after the first pass and iteration 0, the E-step of
  # iteration 1) kills its worker and dooms the next starts
  kill_at <- function(n_doomed) {
    force(n_doomed)
    function(i) {
      cat("x", file = loads, append = TRUE)
      if (file.size(loads) == 9) {
        for (k in seq_len(n_doomed)) file.create(file.path(deaths, paste0("d", k)))
        tools::pskill(Sys.getpid(), tools::SIGKILL)
      }
    }
  }
  source <- thmm_chunks(loader = file_loader(files, kill_at(1)), n = 3)
  expect_same_fit(fit_chunks(source, keep = TRUE), memory)

  unlink(loads)
  source <- thmm_chunks(loader = file_loader(files, kill_at(10)), n = 3)
  err <- expect_error(fit_chunks(source, keep = TRUE, retries = 1),
                      class = "velmora_chunk_failed")
  at_one <- warns(fit_in_memory(tracks, maxit = 1), "did not converge")
  expect_identical(err$iter, 1L)
  expect_identical(err$loglik, at_one$loglik[1])
  expect_identical(err$parameters$G, unname(at_one$G))
  expect_identical(err$parameters$trans, unname(at_one$trans))
  unlink(list.files(deaths, full.names = TRUE))
})

test_that("results beside the chunks are stamped with their fit, written whole or not at all", {
  skip_without_future()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  tracks <- chunk_tracks()
  files <- write_chunks(tracks)
  first <- fit_chunks(thmm_chunks(files))
  second <- fit_chunks(thmm_chunks(files), maxit = 31)
  expect_false(identical(first$stamp, second$stamp))
  beside <- paste0(files, ".states.rds")
  for (path in beside) expect_identical(readRDS(path)$fit, second$stamp)
  expect_identical(sort(list.files(dirname(files[1]))),
                   sort(basename(c(files, beside))))

  # a full disk: the previous file stays, the partial one goes, and the
  # error says what happened
  stamp <- "test-stamp"
  partial <- paste0(beside[3], ".partial-", stamp, "-", Sys.getpid())
  skip_if_not(file.exists("/dev/full"))
  file.symlink("/dev/full", partial)
  expect_error(Velmora:::write_replacing(list(states = 1:10), beside[3], stamp),
               "could not write .* in full")
  expect_false(basename(partial) %in% list.files(dirname(partial), all.files = TRUE))
  expect_identical(readRDS(beside[3])$fit, second$stamp)
})

test_that("an interrupt while the results are written leaves no partial file", {
  skip_without_future()
  skip_on_os("windows")
  tracks <- chunk_tracks()
  files <- write_chunks(tracks)
  dir <- tempfile("interrupt-")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf("files <- %s; dir <- %s", paste(deparse(files), collapse = ""), deparse(dir)),
    "saveRDS(Sys.getpid(), file.path(dir, 'pid.rds'))",
    "library(Velmora)",
    "future::plan(future::sequential)",
    "write <- get('write_replacing', asNamespace('Velmora'))",
    # each results file is held half written for a while
    "slow <- function(value, path, stamp) {",
    "  partial <- paste0(path, '.partial-', stamp, '-', Sys.getpid())",
    "  writeLines('half', partial)",
    "  file.create(file.path(dir, 'writing'))",
    "  Sys.sleep(30)",
    "  write(value, path, stamp)",
    "}",
    "assignInNamespace('write_replacing', slow, 'Velmora')",
    "outcome <- tryCatch({",
    "  thmm_fit_chunked(thmm_chunks(files), G = rbind(c(-0.5, 0.2), c(2.5, 1.2)), kappa = 0.4)",
    "  'result' }, interrupt = function(cnd) 'interrupt')",
    "ended <- as.numeric(Sys.time())",
    "saveRDS(list(outcome = outcome, ended = ended, left = list.files(dirname(files[1]))),",
    "        file.path(dir, 'ended.tmp'))",
    "file.rename(file.path(dir, 'ended.tmp'), file.path(dir, 'ended.rds'))"
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
          stdout = FALSE, stderr = file.path(dir, "child.err"), wait = FALSE)
  writing <- file.path(dir, "writing")
  deadline <- Sys.time() + 120
  while (!file.exists(writing) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(writing))
  pid <- readRDS(file.path(dir, "pid.rds"))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  ended_file <- file.path(dir, "ended.rds")
  deadline <- Sys.time() + 60
  while (!file.exists(ended_file) && Sys.time() < deadline) Sys.sleep(0.05)
  ended <- readRDS(ended_file)
  expect_identical(ended$outcome, "interrupt")
  expect_lt(ended$ended - sent, 5)
  expect_false(any(grepl("partial", ended$left)))
})
