# A fit depends on its arguments alone: the same call gives bit-identical
# results, whether it is the first fit of a fresh session or follows other
# fits whose freed work tables the allocator may hand back to it.

determinism_fixture <- function(seed, n, S, model = 0L, with_X = TRUE) {
  set.seed(seed)
  K <- if (model == 1L) 4L else 2L
  means <- seq(-2, 2, length.out = S)
  # The hidden path stays 25 observations in each state in turn.
  path <- rep(rep_len(seq_len(S), n %/% 25 + 1), each = 25)[seq_len(n)]
  O <- matrix(rnorm(n * K), n, K) + means[path]
  if (model == 1L) {
    x0 <- rnorm(n)
    O <- cbind(rnorm(n) + means[path], x0, x0^2 + runif(n), rnorm(n))
  }
  A <- matrix(0.1 / (S - 1), S, S)
  diag(A) <- 0.9
  list(O = O,
       X = if (with_X) matrix(rnorm(n * 2), n, 2) else NULL,
       G = matrix(rnorm(S * (if (model == 1L) 2L else K)), S),
       H = if (with_X) matrix(0, S, 2) else NULL,
       init = rep(1 / S, S), trans = A, model = model)
}

fit_fixture <- function(a, maxit = 25L) {
  .Call(Velmora:::C_thmm_fit, a$O, a$X, a$G, a$H, a$init, a$trans, a$model,
        1, maxit, 0L, 1e-12, 0L)
}

# Large enough that the work tables are separate heap blocks, which a later
# fit of the same size is likely to be given back.
fixture_a <- determinism_fixture(1, 6000L, 3L)
fixture_ou <- determinism_fixture(2, 6000L, 3L, model = 1L, with_X = FALSE)

bitwise_identical <- function(x, y) identical(x, y, num.eq = FALSE)

test_that("the same call twice gives bit-identical fits", {
  for (a in list(fixture_a, fixture_ou)) {
    first <- fit_fixture(a)
    expect_gt(first$iter, 2L)
    expect_true(bitwise_identical(fit_fixture(a), first))
  }
})

test_that("a fit is the same after other fits and after the heap held other values", {
  first <- fit_fixture(fixture_a)
  # Same sizes, other values: the freed tables of these fits, and of one that
  # failed part-way, are left on the heap for the next fit.
  other <- determinism_fixture(3, 6000L, 3L)
  fit_fixture(other)
  fit_fixture(fixture_ou)
  broken <- other
  broken$init <- c(0, 0, 0)
  expect_error(fit_fixture(broken), "not finite at iteration 0")
  poison <- lapply(1:8, function(i) rep(NaN, 6000L * 3L))
  rm(poison)
  gc()
  expect_true(bitwise_identical(fit_fixture(fixture_a), first))
})

test_that("the first fit of a fresh R session equals the same fit made later in this one", {
  fixture_file <- tempfile(fileext = ".rds")
  result_file <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  saveRDS(fixture_a, fixture_file)
  writeLines(c(
    sprintf("a <- readRDS(%s)", deparse(fixture_file)),
    "r <- .Call(Velmora:::C_thmm_fit, a$O, a$X, a$G, a$H, a$init, a$trans, a$model,",
    "           1, 25L, 0L, 1e-12, 0L)",
    sprintf("saveRDS(r, %s)", deparse(result_file))), script)
  status <- run_child_script(script)
  expect_identical(status, 0L)
  fit_fixture(fixture_ou)
  expect_true(bitwise_identical(readRDS(result_file), fit_fixture(fixture_a)))
})
