# Chunked fits against the in-memory fit of the same sequences, shared by
# the tests of chunked fits and of their faults.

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
  fields <- c("G", "variances", "H", "init", "trans", "kappa", "kappa.estimated",
              "kappa_from", "variance_floor", "loglik", "iter", "converged",
              "viterbi.loglik", "sequence.loglik", "fallbacks", "lengths", "n", "model",
              "arithmetic", "threads", "start", "control", "starts", "notes")
  if (!is.null(chunked$states)) fields <- c(fields, "posterior", "states")
  for (name in fields)
    expect_identical(chunked[[name]], memory[[name]], label = name)
  one <- summary(chunked, se = FALSE)
  other <- summary(memory, se = FALSE)
  one$call <- other$call <- NULL
  expect_identical(one, other)
  expect_identical(logLik(chunked), logLik(memory))
}

# The value of a call that must give the warning.
warns <- function(expr, pattern) {
  value <- NULL
  expect_warning(value <- expr, pattern)
  value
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
