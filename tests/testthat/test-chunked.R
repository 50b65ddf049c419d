# Fits over chunks against the in-memory fit of the same sequences: every
# element must carry the same bits, whatever the plan.

chunk_tracks <- function(seed = 11) {
  set.seed(seed)
  track <- function(n) {
    s <- rep(c(1, 2, 1), times = c(n, n, n %/% 2))
    O <- cbind(speed = c(0, 3)[s], turn = c(0, 1)[s]) + matrix(rnorm(2 * length(s)), ncol = 2)
    O[sample(length(O), 3)] <- NA
    O
  }
  tracks <- lapply(c(30, 18, 25, 40, 12, 22, 9), track)
  tracks[[4]][5:9, ] <- NA
  tracks
}

# Three chunks in the three forms a chunk may take.
write_chunks <- function(tracks, dir = tempfile("chunks")) {
  dir.create(dir)
  files <- file.path(dir, sprintf("part%d.rds", 1:3))
  saveRDS(tracks[1:3], files[1])
  saveRDS(list(O = do.call(rbind, tracks[4:5]), lengths = vapply(tracks[4:5], nrow, 1L)),
          files[2])
  saveRDS(tracks[6:7], files[3])
  files
}

chunk_start <- list(G = rbind(c(-0.5, 0.2), c(2.5, 1.2)), init = c(0.6, 0.4),
                    trans = matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE))

chunk_args <- function(...) {
  utils::modifyList(c(list(kappa = 0.4, maxit = 30, tol = 1e-9), chunk_start), list(...))
}

fit_in_memory <- function(tracks, ...) do.call(thmm_fit, c(list(tracks), chunk_args(...)))

fit_chunks <- function(source, ...) do.call(thmm_fit_chunked, c(list(source), chunk_args(...)))

expect_same_fit <- function(chunked, memory) {
  fields <- c("G", "H", "init", "trans", "kappa", "loglik", "iter", "converged",
              "viterbi.loglik", "sequence.loglik", "fallbacks", "lengths", "n")
  if (!is.null(chunked$states)) fields <- c(fields, "posterior", "states")
  for (name in fields)
    expect_identical(chunked[[name]], memory[[name]], label = name)
  one <- summary(chunked)
  other <- summary(memory, se = FALSE)
  # the warnings of a fit and its standard errors need the data on hand
  one$call <- other$call <- one$notes <- other$notes <- NULL
  # restarts are a thmm_fit() matter
  one$starts <- other$starts <- NULL
  expect_identical(one, other)
  expect_identical(logLik(chunked), logLik(memory))
}

skip_without_future <- function() {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
}

# A loader whose environment holds only what it needs, so little travels.
file_loader <- function(files, before = function(i) NULL) {
  force(files)
  force(before)
  function(i) {
    before(i)
    readRDS(files[i])
  }
}

test_that("chunked fits are the in-memory fit under sequential, multisession and cluster plans", {
  skip_without_future()
  tracks <- chunk_tracks()
  files <- write_chunks(tracks)
  memory <- fit_in_memory(tracks)
  expect_gt(memory$iter, 3L)

  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_same_fit(fit_chunks(thmm_chunks(files), keep = TRUE), memory)
  for (limits in list(list(minit = 8, maxit = 9), list(maxit = 0)))
    expect_same_fit(do.call(fit_chunks, c(list(thmm_chunks(files), keep = TRUE), limits)),
                    do.call(fit_in_memory, c(list(tracks), limits)))
  expect_output(fit_chunks(thmm_chunks(files), keep = TRUE, maxit = 2, verbose = TRUE),
                "iter +0 +loglik [-.0-9]+ +[.0-9]+ s\niter +1 +loglik [-.0-9]+ +change [.0-9]+ +[.0-9]+ s")

  # the results left beside the chunks are the in-memory rows of each chunk
  written <- fit_chunks(thmm_chunks(files))
  expect_null(written$posterior)
  expect_error(viterbi_path(written), "beside its chunks")
  expect_error(posterior_probs(written), "keep = TRUE")
  expect_same_fit(written, memory)
  rows <- split(seq_len(memory$n), rep(c(1, 1, 1, 2, 2, 3, 3), memory$lengths))
  for (i in 1:3) {
    beside <- readRDS(paste0(files[i], ".states.rds"))
    expect_identical(written$written[[i]], paste0(normalizePath(files[i]), ".states.rds"))
    expect_identical(beside$states, memory$states[rows[[i]]])
    expect_identical(unname(beside$posterior), unname(memory$posterior[rows[[i]], ]))
    expect_identical(beside$viterbi.loglik, memory$viterbi.loglik[c(1, 1, 1, 2, 2, 3, 3) == i])
  }
  expect_error(predict(written), "keep = TRUE")
  expect_identical(predict(written, newdata = tracks[[2]], type = "posterior"),
                   predict(memory, newdata = tracks[[2]], type = "posterior"))

  future::plan(future::multisession, workers = 2)
  expect_same_fit(fit_chunks(thmm_chunks(files), keep = TRUE), memory)

  future::plan(future::cluster, workers = c("localhost", "localhost"),
               rscript_libs = .libPaths())
  expect_same_fit(fit_chunks(thmm_chunks(loader = file_loader(files), n = 3), keep = TRUE),
                  memory)
})

test_that("other models and options match the engine, and sampled starts the in-memory ones", {
  skip_without_future()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  tracks <- chunk_tracks(12)
  covariates <- lapply(tracks, function(O) cbind(depth = rowSums(O, na.rm = TRUE) + 1))
  dir <- tempfile("chunks")
  dir.create(dir)
  files <- file.path(dir, c("a.rds", "b.rds"))
  saveRDS(list(O = tracks[1:4], X = covariates[1:4]), files[1])
  saveRDS(list(O = tracks[5:7], X = covariates[5:7]), files[2])
  H <- matrix(c(1, 4))
  fit <- fit_chunks(thmm_chunks(files), H = H, estimate_kappa = TRUE, arithmetic = "scaled",
                    threads = 2, keep = TRUE, maxit = 12)
  O <- do.call(rbind, tracks)
  control <- Velmora:::engine_control("sqdist", 0.4, maxit = 12L, minit = 0L, tol = 1e-9,
                            verbose = FALSE, estimate_kappa = 1L, arithmetic = 1L)
  engine <- .Call(Velmora:::C_thmm_fit_sequences, O, do.call(rbind, covariates),
                  vapply(tracks, nrow, 1L), chunk_start$G, H, chunk_start$init,
                  chunk_start$trans, control)
  expect_false(identical(engine$kappa, 0.4))
  for (name in c("G", "H", "init", "trans", "kappa", "loglik", "iter", "converged",
                 "states", "viterbi.loglik", "sequence.loglik", "fallbacks"))
    expect_identical(unname(fit[[name]]), unname(engine[[name]]), label = name)
  expect_identical(unname(fit$posterior), engine$posterior)

  set.seed(3)
  sim <- thmm_simulate(c(80, 60, 70), G = cbind(level = c(-2, 4), rate = c(1, 2)),
                       init = c(0.5, 0.5), trans = matrix(c(0.95, 0.05, 0.05, 0.95), 2),
                       model = "ou", kappa = 0.5)
  ou <- split(as.data.frame(sim$O), rep(seq_along(sim$lengths), sim$lengths))
  ou <- lapply(unname(ou), as.matrix)
  saveRDS(ou[1:2], files[1])
  saveRDS(ou[3], files[2])
  # starts from every chunk of fewer than 10,000 rows are the in-memory starts
  set.seed(8)
  memory <- thmm_fit(ou, nstates = 2, model = "ou", kappa = 0.5, maxit = 25)
  set.seed(8)
  chunked <- thmm_fit_chunked(thmm_chunks(files), nstates = 2, model = "ou", kappa = 0.5,
                              maxit = 25, keep = TRUE, start_chunks = 1:2)
  expect_same_fit(chunked, memory)

  flat <- chunk_tracks(13)
  saveRDS(flat[1:4], files[1])
  saveRDS(flat[5:7], files[2])
  set.seed(9)
  expect_warning(memory <- thmm_fit(flat, nstates = 3, kappa = 0.4, maxit = 15),
                 "did not converge")
  set.seed(9)
  expect_same_fit(thmm_fit_chunked(thmm_chunks(files), nstates = 3, kappa = 0.4, maxit = 15,
                                   keep = TRUE, start_chunks = 1:2), memory)
})

test_that("a lost worker is replaced and its chunk retried; a chunk that keeps failing is named", {
  skip_without_future()
  tracks <- chunk_tracks()
  files <- write_chunks(tracks)
  memory <- fit_in_memory(tracks)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)

  marker <- tempfile("killed")
  kill_once <- function(i) {
    if (i == 2L && !file.exists(marker)) {
      file.create(marker)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
  }
  source <- thmm_chunks(loader = file_loader(files, kill_once), n = 3)
  expect_same_fit(fit_chunks(source, keep = TRUE), memory)
  expect_true(file.exists(marker))
})

test_that("a chunk that keeps failing stops the fit, named, with the last parameters", {
  skip_without_future()
  tracks <- chunk_tracks()
  files <- write_chunks(tracks)
  memory <- fit_in_memory(tracks)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)

  kill_always <- function(i) if (i == 3L) tools::pskill(Sys.getpid(), tools::SIGKILL)
  source <- thmm_chunks(loader = file_loader(files, kill_always), n = 3)
  err <- expect_error(fit_chunks(source, keep = TRUE, retries = 1),
                      class = "velmora_chunk_failed")
  expect_identical(err$chunk, 3L)
  expect_match(conditionMessage(err), "^chunk 3 failed \\(2 attempts\\)")
  expect_identical(err$parameters[c("G", "init", "trans")],
                   list(G = chunk_start$G, init = chunk_start$init, trans = chunk_start$trans))

  # the replaced workers fit as before
  expect_same_fit(fit_chunks(thmm_chunks(files), keep = TRUE), memory)

  future::plan(future::sequential)
  refuse <- function(i) if (i == 3L) stop("the file server is away")
  source <- thmm_chunks(loader = file_loader(files, refuse), n = 3)
  err <- expect_error(fit_chunks(source, keep = TRUE), class = "velmora_chunked_error")
  expect_s3_class(err, "velmora_chunk_failed")
  expect_identical(err$chunk, 3L)
  expect_match(conditionMessage(err), "chunk 3 failed (3 attempts): the file server is away",
               fixed = TRUE)
  expect_identical(err$iter, 0L)
})

test_that("a chunk that changes between iterations stops the fit with the last parameters", {
  skip_without_future()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  tracks <- chunk_tracks()
  files <- write_chunks(tracks)
  counter <- tempfile("loads")
  # the third load of chunk 2 (the E-step of iteration 2) sees edited data
  edited <- function(edit) {
    force(edit)
    function(i) {
      chunk <- readRDS(files[i])
      if (i != 2L) return(chunk)
      cat("x", file = counter, append = TRUE)
      if (file.size(counter) >= 3) chunk <- edit(chunk)
      chunk
    }
  }
  expect_warning(at_two <- fit_in_memory(tracks, maxit = 2), "did not converge")

  nudge <- function(chunk) {
    at <- which(!is.na(chunk$O))[10]
    chunk$O[at] <- chunk$O[at] + 1e-9
    chunk
  }
  err <- expect_error(fit_chunks(thmm_chunks(loader = edited(nudge), n = 3), keep = TRUE),
                      class = "velmora_chunk_changed")
  expect_s3_class(err, "velmora_chunked_error")
  expect_identical(err$chunk, 2L)
  expect_identical(err$iter, 2L)
  expect_match(conditionMessage(err), "chunk 2 changed .* other values")
  expect_identical(err$loglik, at_two$loglik[1:2])
  expect_identical(err$parameters$G, unname(at_two$G))
  expect_identical(err$parameters$trans, unname(at_two$trans))
  expect_identical(err$parameters$init, unname(at_two$init))

  unlink(counter)
  shorten <- function(chunk) {
    chunk$O <- chunk$O[-1, ]
    chunk$lengths[1] <- chunk$lengths[1] - 1L
    chunk
  }
  expect_error(fit_chunks(thmm_chunks(loader = edited(shorten), n = 3), keep = TRUE),
               "chunk 2 changed since the first iteration: it now holds 129 rows instead of 130",
               fixed = TRUE, class = "velmora_chunk_changed")

  # the same rows with a row moved from the first sequence to the second
  unlink(counter)
  move <- function(chunk) {
    chunk$lengths[1:2] <- chunk$lengths[1:2] + c(-1L, 1L)
    chunk
  }
  expect_error(fit_chunks(thmm_chunks(loader = edited(move), n = 3), keep = TRUE),
               "the same rows in sequences of other lengths (sequence", fixed = TRUE,
               class = "velmora_chunk_changed")
})

test_that("chunk sources and chunked fits check their arguments", {
  skip_without_future()
  files <- write_chunks(chunk_tracks())
  expect_error(thmm_chunks(), "either 'files' or 'loader'")
  wide <- tempfile(fileext = ".rds")
  saveRDS(list(cbind(chunk_tracks()[[1]], extra = 1)), wide)
  expect_error(thmm_fit_chunked(thmm_chunks(c(files[1], wide)), nstates = 2, start_chunks = 1:2),
               "the start chunks must have the same columns: chunk 1 has 2, chunk 2 has 3",
               fixed = TRUE)
  expect_error(thmm_chunks(files, loader = readRDS), "either 'files' or 'loader'")
  expect_error(thmm_chunks(c(files, "absent.rds")), "'absent.rds'")
  expect_error(thmm_chunks(loader = readRDS), "'n' must be")
  expect_error(thmm_chunks(loader = 3, n = 2), "'loader' must be a function")
  expect_error(thmm_fit_chunked(files, G = chunk_start$G), "'chunks' must be")
  expect_error(fit_chunks(thmm_chunks(loader = file_loader(files), n = 3)),
               "needs a 'writer'")
  expect_error(fit_chunks(thmm_chunks(files), retries = -1), "'retries'")
  expect_error(fit_chunks(thmm_chunks(files), arithmetic = "linear"), "'arithmetic'")
  expect_error(fit_chunks(thmm_chunks(files), start_chunks = 4), "'start_chunks'")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  wide <- cbind(chunk_start$G, 0)
  expect_error(fit_chunks(thmm_chunks(files), G = wide), "'G' must be a numeric matrix")
  # with H given no chunk is read for starts, and the workers compare
  expect_error(fit_chunks(thmm_chunks(files), G = wide, H = matrix(1, 2)),
               "chunk 1 failed: 'G' has 3 columns but the chunk has 2",
               class = "velmora_chunk_failed")
})
