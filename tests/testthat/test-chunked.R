# Fits over chunks against the in-memory fit of the same sequences: every
# element must carry the same bits, whatever the plan.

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
  expect_warning(
    expect_output(fit_chunks(thmm_chunks(files), keep = TRUE, maxit = 2, verbose = TRUE),
                  "iter +0 +loglik [-.0-9]+ +[.0-9]+ s\niter +1 +loglik [-.0-9]+ +change [.0-9]+ +[.0-9]+ s"),
    "did not converge in 2 iterations")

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

# The same chunks as files in the three forms, for each model: sequences of
# two statistics with gaps, the same with a covariate, and OU paths sampled
# at irregular times whose quadratic variation gives kappa.
default_cases <- function() {
  tracks <- chunk_tracks(21)
  set.seed(22)
  covariates <- lapply(tracks, function(O) cbind(depth = rnorm(nrow(O))))
  sim <- thmm_simulate(G = cbind(level = c(-2, 4), rate = c(1, 2)), init = c(0.5, 0.5),
                       trans = matrix(c(0.95, 0.05, 0.05, 0.95), 2), model = "ou",
                       kappa = 0.5, times = lapply(c(300, 200, 150), function(n)
                         c(0, cumsum(rexp(n, 5)))))
  paths <- lapply(seq_along(sim$times), function(i)
    ou_stats(sim$path[[i]], times = sim$times[[i]]))
  dir <- tempfile("chunks")
  dir.create(dir)
  save_parts <- function(parts, name) {
    files <- file.path(dir, sprintf("%s%d.rds", name, seq_along(parts)))
    for (i in seq_along(parts)) saveRDS(parts[[i]], files[i])
    thmm_chunks(files)
  }
  thirds <- list(1:3, 4:5, 6:7)
  with_x <- lapply(thirds, function(k) list(O = tracks[k], X = covariates[k]))
  list(
    list(label = "squared distance", O = tracks, chunks = save_parts(lapply(thirds, function(k) tracks[k]), "t"),
         args = list(nstates = 2)),
    list(label = "gaussian", O = tracks, chunks = save_parts(lapply(thirds, function(k) tracks[k]), "g"),
         args = list(nstates = 2, model = "gaussian")),
    list(label = "covariates", O = tracks, X = covariates, chunks = save_parts(with_x, "x"),
         args = list(nstates = 2)),
    list(label = "OU", O = paths, chunks = save_parts(list(paths[1:2], paths[3]), "ou"),
         args = list(nstates = 2, model = "ou")),
    list(label = "restarts", O = tracks, chunks = save_parts(lapply(thirds, function(k) tracks[k]), "r"),
         args = list(nstates = 3, nstart = 3)),
    list(label = "gaussian restarts", O = tracks,
         chunks = save_parts(lapply(thirds, function(k) tracks[k]), "gr"),
         args = list(nstates = 2, model = "gaussian", nstart = 2))
  )
}

test_that("with defaults only, every model gives the in-memory fit under sequential and multisession plans", {
  skip_without_future()
  cases <- default_cases()
  memory <- lapply(cases, function(case) {
    set.seed(5)
    do.call(thmm_fit, c(list(case$O, X = case$X), case$args))
  })
  expect_true(memory[[1]]$kappa.estimated)
  expect_identical(memory[[4]]$kappa_from, "the quadratic variation of the path")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  for (plan in list(future::sequential, future::multisession)) {
    if (identical(plan, future::multisession)) future::plan(plan, workers = 2)
    else future::plan(plan)
    for (k in seq_along(cases)) {
      set.seed(5)
      chunked <- do.call(thmm_fit_chunked, c(list(cases[[k]]$chunks, keep = TRUE),
                                             cases[[k]]$args))
      expect_same_fit(chunked, memory[[k]])
      expect_identical(chunked$posterior, memory[[k]]$posterior, label = cases[[k]]$label)
      expect_identical(AIC(chunked), AIC(memory[[k]]))
    }
  }
})

test_that("standard errors and residuals of a chunked fit come from the chunks", {
  skip_without_future()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  tracks <- chunk_tracks()
  files <- write_chunks(tracks)
  memory <- fit_in_memory(tracks, kappa = NULL)
  chunked <- fit_chunks(thmm_chunks(files), kappa = NULL)
  expect_null(chunked$posterior)
  expect_identical(residuals(chunked), residuals(memory))
  # the steps of the numerical derivatives follow the data's spread, which a
  # chunked fit pools from its chunks' moments
  expect_equal(vcov(chunked), vcov(memory), tolerance = 1e-5)
  expect_equal(confint(chunked), confint(memory), tolerance = 1e-5)
  expect_equal(summary(chunked)$coefficients, summary(memory)$coefficients,
               tolerance = 1e-5)
  expect_error(predict(chunked), "keep = TRUE")
})

test_that("other options match the in-memory fit, and so do sampled starts from every chunk", {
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
  # kappa estimated, covariates, threads: the in-memory fit
  H <- matrix(c(1, 4))
  fit <- fit_chunks(thmm_chunks(files), H = H, kappa = NULL, threads = 2, keep = TRUE,
                    maxit = 12)
  memory <- fit_in_memory(tracks, X = covariates, H = H, kappa = NULL, threads = 2,
                          maxit = 12)
  expect_false(identical(fit$kappa, 0.4))
  expect_same_fit(fit, memory)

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
  memory <- warns(thmm_fit(flat, nstates = 3, kappa = 0.4, maxit = 15), "did not converge")
  set.seed(9)
  expect_same_fit(warns(thmm_fit_chunked(thmm_chunks(files), nstates = 3, kappa = 0.4,
                                         maxit = 15, keep = TRUE, start_chunks = 1:2),
                        "did not converge"), memory)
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
  # it failed in the first pass, before the fit had starting values
  expect_identical(err$iter, 0L)
  expect_null(err$parameters)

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
  # the fourth load of chunk 2 (after the first pass, the E-step of
  # iteration 2) sees edited data
  edited <- function(edit) {
    force(edit)
    function(i) {
      chunk <- readRDS(files[i])
      if (i != 2L) return(chunk)
      cat("x", file = counter, append = TRUE)
      if (file.size(counter) >= 4) chunk <- edit(chunk)
      chunk
    }
  }
  at_two <- warns(fit_in_memory(tracks, maxit = 2), "did not converge")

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

  # edits that keep the row count, the sums and the sums of squares
  swap <- function(chunk) {
    at <- which(!is.na(chunk$O))[c(3, 11)]
    chunk$O[at] <- chunk$O[rev(at)]
    chunk
  }
  reverse <- function(chunk) {
    rows <- seq_len(chunk$lengths[1])
    chunk$O[rows, ] <- chunk$O[rev(rows), ]
    chunk
  }
  for (edit in list(swap, reverse)) {
    unlink(counter)
    err <- expect_error(fit_chunks(thmm_chunks(loader = edited(edit), n = 3), keep = TRUE),
                        "chunk 2 changed .* other values", class = "velmora_chunk_changed")
    expect_identical(err$iter, 2L)
    expect_identical(err$parameters$G, unname(at_two$G))
  }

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
  # the first pass compares the chunks' columns before any start is made
  expect_error(thmm_fit_chunked(thmm_chunks(c(files[1], wide)), nstates = 2, start_chunks = 1:2),
               "chunk 2 has the columns speed, turn, extra, chunk 1 has speed, turn",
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
  # the columns come from the first pass, so the checks are thmm_fit()'s
  expect_error(fit_chunks(thmm_chunks(files), G = wide),
               "'G' must be a numeric matrix with 2 rows and 2 columns (one per column of 'O')",
               fixed = TRUE)
  expect_error(fit_chunks(thmm_chunks(files), nstart = 0), "'nstart'")
  expect_error(fit_chunks(thmm_chunks(files), variance_floor = 1), "only by the gaussian")
  expect_error(fit_chunks(thmm_chunks(files), estimate_kappa = TRUE),
               "'estimate_kappa' is no longer used")
  expect_error(fit_chunks(thmm_chunks(files), model = list(speed = "poisson", turn = "gaussian")),
               "runs in memory with thmm_fit()", fixed = TRUE)
})
