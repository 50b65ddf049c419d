# Each row: what is malformed, and the message the routine must end with.
# Later rows combine faults to pin the order in which shapes are tested.
good <- function() {
  list(O = matrix(as.double(1:6), 3, 2), X = matrix(as.double(1:3), 3, 1),
       G = matrix(c(0, 1, 0, 1), 2, 2), H = matrix(c(0, 1), 2, 1),
       init = c(0.5, 0.5), trans = matrix(0.5, 2, 2), model = 0L, kappa = 1,
       maxit = 2L, minit = 0L, tol = 0, verbose = 0L)
}
call_with <- function(...) {
  a <- modifyList(good(), list(...), keep.null = TRUE)
  .Call(Velmora:::C_thmm_fit, a$O, a$X, a$G, a$H, a$init, a$trans, a$model,
        a$kappa, a$maxit, a$minit, a$tol, a$verbose)
}
msg_n <- "at least two observations are required"
msg_X <- "'O' and 'X' must have the same number of rows"
msg_H <- "'H' has the wrong dimensions"
msg_ou <- "OU model requires 4 statistics and 2 parameters per state"
msg_G <- "'G' has the wrong dimensions"
msg_it <- "'init' or 'trans' has the wrong dimensions"
msg_maxit <- "'maxit' must be a non-negative integer"
one_row <- matrix(c(1, 2), 1, 2)
ou_O <- matrix(0, 3, 4)

validation_cases <- list(
  list("n = 1 with X", list(O = one_row, X = matrix(1, 1, 1)), msg_n),
  list("n = 1 without X", list(O = one_row, X = NULL), msg_n),
  list("n = 1 beats every other fault", list(O = one_row, X = matrix(1, 5, 3),
       H = matrix(1, 7, 7), G = matrix(1, 3, 9), init = 1, trans = matrix(1)), msg_n),
  list("n = 1 beats bad shapes without X", list(O = one_row, X = NULL,
       G = matrix(1, 3, 9), init = 1), msg_n),
  list("NULL O", list(O = NULL), msg_n),
  list("X rows differ", list(X = matrix(1, 4, 1)), msg_X),
  list("X rows beat H shape", list(X = matrix(1, 4, 1), H = matrix(1, 5, 5)), msg_X),
  list("H rows differ", list(H = matrix(1, 3, 1)), msg_H),
  list("H columns differ", list(H = matrix(1, 2, 2)), msg_H),
  list("H NULL while X given", list(H = NULL), msg_H),
  list("H beats G", list(H = matrix(1, 2, 2), G = matrix(1, 2, 5)), msg_H),
  list("OU with K = 3", list(model = 1L, O = matrix(0, 3, 3), G = matrix(0, 2, 2)), msg_ou),
  list("OU with K = 3 whatever G", list(model = 1L, O = matrix(0, 3, 3), G = matrix(0, 2, 3)), msg_ou),
  list("OU with three-column G", list(model = 1L, O = ou_O, G = matrix(0, 2, 3)), msg_ou),
  list("G columns differ from K", list(G = matrix(0, 2, 3)), msg_G),
  list("model 2 checks G like model 0", list(model = 2L, G = matrix(0, 2, 1)), msg_G),
  list("model -1 checks G like model 0", list(model = -1L, G = matrix(0, 2, 1)), msg_G),
  list("model NA checks G like model 0", list(model = NA_integer_, G = matrix(0, 2, 1)), msg_G),
  list("G beats init", list(G = matrix(0, 2, 3), init = c(1, 0, 0)), msg_G),
  list("init length", list(init = c(1, 0, 0)), msg_it),
  list("trans rows", list(trans = matrix(0.5, 3, 2)), msg_it),
  list("trans columns", list(trans = matrix(0.5, 2, 3)), msg_it),
  list("trans as a vector", list(trans = c(0.5, 0.5)), msg_it),
  # Arrays with a zero extent past the second keep rows and columns but hold
  # no elements: refused instead of read past their storage.
  list("O without storage", list(O = array(0, c(3, 2, 0))), "'O' has the wrong dimensions"),
  list("X without storage", list(X = array(0, c(3, 1, 0))), "'X' has the wrong dimensions"),
  list("G without storage", list(G = array(0, c(2, 2, 0))), msg_G),
  list("H without storage", list(H = array(0, c(2, 1, 0))), msg_H),
  list("trans without storage", list(trans = array(0, c(2, 2, 0))), msg_it),
  list("empty O beats maxit", list(O = array(0, c(3, 2, 0)), maxit = -1L),
       "'O' has the wrong dimensions"),
  list("init beats maxit", list(init = 1, maxit = -1L), msg_it),
  list("negative maxit", list(maxit = -1L), msg_maxit),
  list("NA maxit", list(maxit = NA_integer_), msg_maxit),
  list("maxit + 1 overflows", list(maxit = .Machine$integer.max), msg_maxit),
  list("non-finite maxit", list(maxit = Inf), msg_maxit)
)

test_that("malformed shapes end the call with the fixed message, in order", {
  for (case in validation_cases) {
    expect_error(suppressWarnings(do.call(call_with, case[[2]])), case[[3]],
                 fixed = TRUE, info = case[[1]])
  }
})

test_that("shapes that are not tested are accepted", {
  passes <- list(
    "H anything without X" = list(X = NULL, H = "not a matrix"),
    "H NULL without X" = list(X = NULL, H = NULL),
    "P = 0 with an S x 0 H" = list(X = matrix(0, 3, 0), H = matrix(0, 2, 0)),
    "init as a 1 x S matrix" = list(init = matrix(0.5, 1, 2)),
    "model 2 runs squared distance" = list(model = 2L),
    "OU with K = 4 and two-column G" = list(model = 1L, O = ou_O, X = NULL)
  )
  for (case in names(passes)) {
    fit <- do.call(call_with, passes[[case]])
    expect_length(fit, 10)
  }
  fit <- call_with(X = matrix(0, 3, 0), H = matrix(0, 2, 0))
  expect_identical(dim(fit$H), c(2L, 0L))
})

test_that("S = 0 passes validation and fails on the likelihood at iteration 0", {
  expect_error(call_with(G = matrix(0, 0, 2), H = matrix(0, 0, 1), init = numeric(0),
                         trans = matrix(0, 0, 0)),
               "the log-likelihood is not finite at iteration 0", fixed = TRUE)
})

test_that("storage other than double ends with an R error, not a crash", {
  bad <- list(
    "integer O" = list(O = matrix(1:6, 3, 2)),
    "list O" = list(O = list(1, 2, 3)),
    "data frame O" = list(O = data.frame(a = c(1, 2, 3), b = c(4, 5, 6))),
    "integer X" = list(X = matrix(1:3, 3, 1)),
    "integer G" = list(G = matrix(0:3, 2, 2)),
    "character init" = list(init = c("a", "b")),
    "logical trans" = list(trans = matrix(TRUE, 2, 2)),
    "integer H" = list(H = matrix(0:1, 2, 1)),
    "environment O" = list(O = globalenv())
  )
  for (case in names(bad)) {
    expect_error(do.call(call_with, bad[[case]]), info = case)
  }
})

test_that("a vector where a matrix is expected is read as one column", {
  fit <- call_with(O = c(0, 1, 2), X = NULL, G = c(0, 1), maxit = 0L)
  expect_identical(dim(fit$posterior), c(3L, 2L))
})
