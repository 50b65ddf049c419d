# Generators and checkers for the robustness tests of the native fit routines.
#
# Each case is a full argument list for C_thmm_fit or C_thmm_fit_sequences
# built from its own seed: a valid call, then one to three mutations (wrong
# storage types, wrong shapes, non-finite values, odd scalar controls, odd
# sequence lengths, broken control lists). `expected_outcome()` and
# `expected_sequences_outcome()` say what the routine must do with it, from
# R's rules for the row, column and length queries and scalar coercions the
# routine relies on; `judge_outcome()` and `judge_sequences_outcome()` compare
# that with what happened. The cases run in child R processes
# (`run_robustness_batch()`), so that a crash is a test failure, not the end of
# the test run.

robustness_rng <- function(seed) {
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(seed)
}

pick <- function(x) x[[sample.int(length(x), 1L)]]

random_stochastic <- function(rows, cols) {
  m <- matrix(runif(rows * cols, 0.05, 1), rows, cols)
  m / rowSums(m)
}

# A call the routine must accept: model 1 (OU) needs K = 4 and a two-column G.
valid_case <- function() {
  model <- pick(list(0L, 0L, 1L, 1L, 2L, -1L))
  n <- pick(list(2L, 3L, 5L, 12L, 30L))
  S <- pick(list(1L, 2L, 2L, 3L, 4L))
  K <- if (model == 1L) 4L else pick(list(0L, 1L, 2L, 3L))
  has_X <- runif(1) < 0.5
  P <- pick(list(0L, 1L, 2L))
  O <- matrix(rnorm(n * K), n, K)
  if (model == 1L) {
    x0 <- rnorm(n)
    O <- cbind(rnorm(n), x0, x0^2 + runif(n), rnorm(n))
    dimnames(O) <- NULL
  }
  G <- matrix(rnorm(S * (if (model == 1L) 2L else K)), S)
  list(
    O = O,
    X = if (has_X) matrix(rnorm(n * P), n, P) else NULL,
    G = G,
    H = if (has_X) matrix(rnorm(S * P), S, P) else pick(list(NULL, 1, "ignored")),
    init = as.vector(random_stochastic(1L, S)),
    trans = random_stochastic(S, S),
    model = model,
    kappa = runif(1, 0.2, 2),
    maxit = pick(list(0L, 1L, 2L, 5L)),
    minit = pick(list(0L, 1L, 2L)),
    tol = pick(list(1e-6, 1e-3, 0)),
    verbose = 0L
  )
}

array_slots <- c("O", "X", "G", "H", "init", "trans")
scalar_slots <- c("model", "kappa", "maxit", "minit", "tol", "verbose")

# The matrix a mutation starts from; an absent X or an H of no use is 0 x 0 or 1 x 1.
as_mat <- function(v) {
  if (is.null(v)) return(matrix(numeric(0), 0L, 0L))
  if (!is.numeric(v)) return(matrix(1, 1L, 1L))
  as.matrix(v)
}

with_rows <- function(v, rows) {
  v <- as_mat(v)
  matrix(rnorm(rows * ncol(v)), rows, ncol(v))
}

with_cols <- function(v, cols) {
  v <- as_mat(v)
  matrix(rnorm(nrow(v) * cols), nrow(v), cols)
}

inject <- function(v, value) {
  if (!is.atomic(v) || !length(v)) return(v)
  at <- if (runif(1) < 0.2) seq_along(v) else sample.int(length(v), min(length(v), 2L))
  v[at] <- value
  v
}

# name -> function(valid value) giving a replacement for an array argument
array_mutations <- list(
  "integer storage" = function(v) { v <- round(as_mat(v) * 3); storage.mode(v) <- "integer"; v },
  "logical storage" = function(v) { v <- as_mat(v) > 0; v },
  "character storage" = function(v) { v <- as_mat(v); storage.mode(v) <- "character"; v },
  "complex storage" = function(v) { v <- as_mat(v); storage.mode(v) <- "complex"; v },
  "raw storage" = function(v) structure(as.raw(seq_along(v) %% 256), dim = dim(as_mat(v))),
  "list matrix" = function(v) structure(as.list(v), dim = dim(as_mat(v))),
  "data frame" = function(v) as.data.frame(as_mat(v)),
  "NULL" = function(v) NULL,
  "environment" = function(v) new.env(),
  "function" = function(v) function(x) x,
  "symbol" = function(v) as.name("O"),
  "plain vector" = function(v) as.vector(v),
  "1-d array" = function(v) array(as.vector(v), dim = length(v)),
  "1 x len matrix" = function(v) matrix(as.vector(v), 1L),
  "scalar" = function(v) 1,
  "empty vector" = function(v) numeric(0),
  "zero rows" = function(v) with_rows(v, 0L),
  "zero columns" = function(v) with_cols(v, 0L),
  "one row more" = function(v) with_rows(v, NROW(v) + 1L),
  "one row fewer" = function(v) with_rows(v, max(NROW(v) - 1L, 0L)),
  "one column more" = function(v) with_cols(v, NCOL(v) + 1L),
  "one column fewer" = function(v) with_cols(v, max(NCOL(v) - 1L, 0L)),
  "transposed" = function(v) t(as_mat(v)),
  "3-d array, extent 0" = function(v) structure(numeric(0), dim = c(dim(as_mat(v)), 0L)),
  "3-d array, extent 2" = function(v) array(c(v, v), dim = c(dim(as_mat(v)), 2L)),
  "NA" = function(v) inject(v, NA_real_),
  "NaN" = function(v) inject(v, NaN),
  "Inf" = function(v) inject(v, Inf),
  "-Inf" = function(v) inject(v, -Inf),
  "huge" = function(v) inject(v, pick(list(1e308, -1e308, 1e154))),
  "tiny" = function(v) inject(v, pick(list(5e-324, -0, 0))),
  "negative" = function(v) inject(v, -0.5)
)

scalar_values <- list(
  "NA integer" = NA_integer_, "NA real" = NA_real_, "NA logical" = NA,
  "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf,
  "0" = 0L, "1" = 1L, "-1" = -1L, "2.5" = 2.5, "-0.5" = -0.5,
  "integer max" = .Machine$integer.max, "-integer max" = -.Machine$integer.max,
  "2^31" = 2^31, "1e10" = 1e10, "-1e10" = -1e10, "1e300" = 1e300,
  "'abc'" = "abc", "'3'" = "3", "TRUE" = TRUE, "NULL" = NULL,
  "integer(0)" = integer(0), "c(2, 100)" = c(2L, 100L), "list(1)" = list(1),
  "1+2i" = 1 + 2i, "raw" = as.raw(1), "environment" = NULL, "function" = NULL
)

# maxit gets its boundary values far more often than other values.
maxit_values <- list("0" = 0L, "1" = 1L, "-1" = -1L, "NA" = NA_integer_,
                     "integer max" = .Machine$integer.max)

scalar_value <- function(name) {
  switch(name,
         "environment" = new.env(),
         "function" = function() 1,
         scalar_values[[name]])
}

# Shapes the design singles out: one or two observations, no states.
shape_variants <- list(
  "n = 1" = function(a) {
    a$O <- a$O[1, , drop = FALSE]
    if (!is.null(a$X)) a$X <- a$X[1, , drop = FALSE]
    a
  },
  "n = 2" = function(a) {
    a$O <- matrix(rnorm(2 * ncol(a$O)), 2L)
    if (!is.null(a$X)) a$X <- matrix(rnorm(2 * ncol(a$X)), 2L)
    a
  },
  "S = 0" = function(a) {
    a$G <- a$G[0, , drop = FALSE]
    if (!is.null(a$X)) a$H <- a$H[0, , drop = FALSE]
    a$init <- numeric(0)
    a$trans <- matrix(numeric(0), 0L, 0L)
    a
  },
  # A long sequence makes a read past a short vector leave R's small-vector
  # pages, where the address sanitizer and valgrind can see it.
  "n = 20000, O stored empty" = function(a) {
    a$O <- structure(numeric(0), dim = c(20000L, ncol(a$O), 0L))
    if (!is.null(a$X)) a$X <- matrix(0, 20000L, ncol(a$X))
    a
  }
)

make_case <- function(seed) {
  robustness_rng(seed)
  a <- valid_case()
  labels <- sprintf("model %d n %d K %d S %d %s", a$model, nrow(a$O), ncol(a$O),
                    nrow(a$G), if (is.null(a$X)) "no X" else sprintf("P %d", ncol(a$X)))
  if (runif(1) < 0.12) {
    v <- pick(names(shape_variants))
    a <- shape_variants[[v]](a)
    labels <- c(labels, v)
  }
  for (m in seq_len(pick(list(1L, 1L, 1L, 2L, 3L)))) {
    if (runif(1) < 0.6) {
      slot <- pick(array_slots)
      how <- pick(names(array_mutations))
      mutated <- tryCatch(list(array_mutations[[how]](a[[slot]])), error = function(e) NULL)
      if (is.null(mutated)) how <- paste(how, "(not applicable)") else a[slot] <- mutated
      labels <- c(labels, sprintf("%s: %s", slot, how))
    } else {
      slot <- pick(scalar_slots)
      if (slot == "maxit" && runif(1) < 0.6) {
        how <- pick(names(maxit_values))
        value <- maxit_values[[how]]
      } else {
        how <- pick(names(scalar_values))
        value <- scalar_value(how)
      }
      a[slot] <- list(value)
      labels <- c(labels, sprintf("%s = %s", slot, how))
    }
  }
  list(seed = seed, args = a, label = paste(labels, collapse = "; "))
}

# ---- what the routine must do -------------------------------------------------

# R's row and column queries, as the routine's validation sees them: a vector
# without dimensions has its length as rows and one column; only vectors,
# lists and NULL have a shape at all.
native_rows <- function(x) {
  if (is.null(x)) return(0L)
  if (!(is.atomic(x) || is.list(x))) stop("object is not a matrix", call. = FALSE)
  d <- attr(x, "dim", exact = TRUE)
  if (is.null(d)) length(x) else d[[1L]]
}

native_cols <- function(x) {
  if (is.null(x)) return(1L)
  if (!(is.atomic(x) || is.list(x))) stop("object is not a matrix", call. = FALSE)
  d <- attr(x, "dim", exact = TRUE)
  if (length(d) >= 2L) d[[2L]] else 1L
}

# First element as R's scalar coercion reads it; raw has no coercion.
native_scalar <- function(x, as) {
  if (is.raw(x)) stop("unimplemented type", call. = FALSE)
  if (!is.atomic(x) || is.null(x) || !length(x)) return(as(NA))
  suppressWarnings(as(x[[1L]]))
}

int_max <- .Machine$integer.max

outcome_message <- function(msg) list(kind = "message", text = msg)
outcome_pattern <- function(re) list(kind = "pattern", text = re)

# One of: an exact refusal message, an error matching a pattern, "refuse" (some
# error, any message), "run" (a result, or the non-finite log-likelihood error),
# or "any" (some error or a result).
expected_outcome <- function(a) {
  tryCatch(expected_outcome_unsafe(a), error = function(e) {
    outcome_pattern(paste0("^", conditionMessage(e)))
  })
}

expected_outcome_unsafe <- function(a) {
  model <- native_scalar(a$model, as.integer)
  maxit <- native_scalar(a$maxit, as.integer)
  for (s in c("minit", "verbose")) native_scalar(a[[s]], as.integer)
  for (s in c("tol", "kappa")) native_scalar(a[[s]], as.double)

  n <- native_rows(a$O)
  K <- native_cols(a$O)
  S <- native_rows(a$G)
  has_X <- !is.null(a$X)
  too_few <- outcome_message("at least two observations are required")
  if (has_X) {
    P <- native_cols(a$X)
    if (n < 2L) return(too_few)
    if (native_rows(a$X) != n)
      return(outcome_message("'O' and 'X' must have the same number of rows"))
    if (native_rows(a$H) != S || native_cols(a$H) != P)
      return(outcome_message("'H' has the wrong dimensions"))
  } else if (n < 2L) {
    return(too_few)
  }
  if (identical(model, 1L)) {
    if (K != 4L || native_cols(a$G) != 2L)
      return(outcome_message("OU model requires 4 statistics and 2 parameters per state"))
  } else if (native_cols(a$G) != K) {
    return(outcome_message("'G' has the wrong dimensions"))
  }
  if (length(a$init) != S || native_rows(a$trans) != S || native_cols(a$trans) != S)
    return(outcome_message("'init' or 'trans' has the wrong dimensions"))

  # Shapes agree; now the storage behind them. A matrix argument holding fewer
  # values than its rows times columns would be read (and its fitted copy
  # written) past its end: it must be refused. One holding more is safe either way.
  used <- a[c("O", "G", "trans", if (has_X) c("X", "H"))]
  short <- vapply(used, function(x) length(x) < native_rows(x) * native_cols(x), NA)
  if (any(short)) return(list(kind = "refuse", text = names(used)[short]))
  long <- vapply(used, function(x) length(x) > native_rows(x) * native_cols(x), NA)
  if (any(long)) return(list(kind = "any"))

  if (is.na(maxit) || maxit < 0L || maxit == int_max)
    return(outcome_message("'maxit' must be a non-negative integer"))
  typed <- a[c("O", if (has_X) "X", "G", if (has_X) "H", "init", "trans")]
  if (!all(vapply(typed, is.double, NA)))
    return(outcome_pattern("^REAL\\(\\) can only be applied to a 'numeric'"))
  if (S == 0L)
    return(outcome_pattern("^the log-likelihood is not finite at iteration 0;"))
  list(kind = "run", S = S, n = n, maxit = maxit,
       G_cols = if (identical(model, 1L)) 2L else K,
       P = if (has_X) P else NA_integer_)
}

result_names <- c("G", "H", "init", "trans", "posterior", "states", "loglik",
                  "iter", "converged", "viterbi.loglik")

# Why a returned value is not a well-formed fit of the call, or "" when it is.
malformed_result <- function(r, a, e) {
  if (!is.list(r) || !identical(names(r), result_names)) return("names")
  S <- e$S
  n <- e$n
  fitted_matrix <- function(x, rows, cols)
    is.double(x) && native_rows(x) == rows && native_cols(x) == cols &&
      length(x) >= rows * cols
  if (!fitted_matrix(r$G, S, e$G_cols) || length(r$G) != length(a$G)) return("G")
  if (is.null(a$X)) {
    if (!identical(r$H, r$G)) return("H is not G")
  } else if (!fitted_matrix(r$H, S, e$P)) {
    return("H")
  }
  if (!is.double(r$init) || length(r$init) != S) return("init")
  if (!fitted_matrix(r$trans, S, S)) return("trans")
  if (!is.double(r$posterior) || !identical(dim(r$posterior), c(n, S))) return("posterior")
  if (!is.integer(r$states) || length(r$states) != n || anyNA(r$states) ||
      any(r$states < 1L | r$states > S)) return("states")
  if (!is.integer(r$iter) || length(r$iter) != 1L || is.na(r$iter) ||
      r$iter < 0L || r$iter > e$maxit) return("iter")
  if (!is.logical(r$converged) || length(r$converged) != 1L || is.na(r$converged) ||
      (!r$converged && r$iter != e$maxit)) return("converged")
  if (!is.double(r$loglik) || length(r$loglik) != r$iter + 1L ||
      !all(is.finite(r$loglik))) return("loglik")
  # The best single path can never be likelier than all paths together, and
  # in floating point too: both recursions add the same terms, one keeping the
  # maximum and the other a log-sum-exp no smaller than it.
  v <- r$viterbi.loglik
  if (!is.double(v) || length(v) != 1L || !is.finite(v) || v > r$loglik[[r$iter + 1L]])
    return("viterbi.loglik")
  ""
}

nonfinite_pattern <- "^the log-likelihood is not finite at iteration [0-9]+;"

# "" when the outcome is what the call must give, otherwise why not.
judge_outcome <- function(e, outcome, value, a) {
  is_error <- identical(outcome, "error")
  switch(e$kind,
    message = if (is_error && identical(value, e$text)) "" else
      sprintf("expected the error '%s'", e$text),
    pattern = if (is_error && grepl(e$text, value)) "" else
      sprintf("expected an error matching '%s'", e$text),
    refuse = if (is_error) "" else
      sprintf("returned a result although %s holds fewer values than its shape",
              paste(e$text, collapse = ", ")),
    any = if (is_error) "" else {
      why <- malformed_result(value, a, expected_outcome_shapes(a))
      if (nzchar(why)) paste("malformed result:", why) else ""
    },
    run = if (is_error) {
      if (grepl(nonfinite_pattern, value)) "" else "unexpected error"
    } else {
      why <- malformed_result(value, a, e)
      if (nzchar(why)) paste("malformed result:", why) else ""
    })
}

# The shape facts a result is checked against, for calls whose matrices hold
# more values than their shapes.
expected_outcome_shapes <- function(a) {
  model <- native_scalar(a$model, as.integer)
  K <- native_cols(a$O)
  list(S = native_rows(a$G), n = native_rows(a$O),
       maxit = native_scalar(a$maxit, as.integer),
       G_cols = if (identical(model, 1L)) 2L else K,
       P = if (is.null(a$X)) NA_integer_ else native_cols(a$X))
}

# ---- C_thmm_fit_sequences -----------------------------------------------------

# The control elements the routine reads, in the order it reads them: each is
# read as an integer or a real, may have values it refuses (`allowed`, with
# its refusal message), and `draw` gives a valid value for a fresh case. A new
# control element is one more entry here; the generator, its mutations and the
# oracle all follow this table.
sequence_controls <- list(
  model = list(read = "integer", draw = function() pick(list(0L, 0L, 1L, 2L)),
               allowed = function(v) v %in% c(0L, 1L, 2L),
               refusal = paste("'control' element 'model' must be 0 (squared distance),",
                               "1 (OU) or 2 (gaussian)")),
  kappa = list(read = "real", draw = function() runif(1, 0.2, 2)),
  maxit = list(read = "integer", draw = function() pick(list(0L, 1L, 2L, 5L)),
               allowed = function(v) v >= 0L && v != int_max,
               refusal = "'control' element 'maxit' must be a non-negative integer"),
  minit = list(read = "integer", draw = function() pick(list(0L, 1L, 2L))),
  tol = list(read = "real", draw = function() pick(list(1e-6, 1e-3, 0))),
  verbose = list(read = "integer", draw = function() pick(list(0L, 0L, 0L, 1L))),
  # optional elements: a valid case carries each about half the time
  threads = list(read = "integer", optional = TRUE, draw = function() pick(list(1L, 2L, 3L)),
                 allowed = function(v) v >= 1L && v <= 1024L,
                 refusal = "'control' element 'threads' must be a whole number from 1 to 1024"),
  estimate_kappa = list(read = "integer", optional = TRUE, draw = function() pick(list(0L, 1L))),
  normalise = list(read = "integer", optional = TRUE, draw = function() pick(list(0L, 1L))),
  arithmetic = list(read = "integer", optional = TRUE, draw = function() pick(list(0L, 1L)),
                    allowed = function(v) v %in% c(0L, 1L),
                    refusal = "'control' element 'arithmetic' must be 0 (log space) or 1 (scaled)"),
  filtered = list(read = "integer", optional = TRUE, draw = function() pick(list(0L, 1L))),
  renormalise = list(read = "integer", optional = TRUE, draw = function() pick(list(0L, 1L))),
  # read with the data, under the gaussian model only
  variance_floor = list(read = "vector", optional = TRUE),
  # the families over the columns of O; 'model' may then be left out
  groups = list(read = "list", optional = TRUE)
)

scalar_controls <- names(Filter(function(e) e$read %in% c("integer", "real"),
                                sequence_controls))

# The families of the native table, as its messages list them, and the
# parameter columns each takes for k columns of O (-1: it cannot take them).
native_families <- c("sqdist", "ou", "gaussian", "poisson")
family_parameter_columns <- function(family, k) {
  switch(family, sqdist = k, poisson = k, gaussian = 2L * k,
         ou = if (k %in% 4:5) 2L else -1L)
}
groups_refusal <- paste("'control' element 'groups' must be a list of groups, each a list of",
                        "'family' (a name) and 'columns' (the columns of 'O' it reads, from 1)")
partition_refusal <- paste("'control' element 'groups' must give every column of 'O' to",
                           "exactly one group")
ou_shape_refusal <- paste("OU model requires 4 statistics (and optionally a duration) and 2",
                          "parameters per state")

# The model's family as groups: one over every column, or under the squared
# distance one per column; sometimes without the model code beside them.
with_groups <- function(control, K) {
  family <- native_families[control$model + 1L]
  per_column <- family == "sqdist" && K > 1L && runif(1) < 0.5
  control$groups <- if (per_column) lapply(seq_len(K), function(k)
    list(family = family, columns = k)) else list(list(family = family, columns = seq_len(K)))
  if (runif(1) < 0.3) control$model <- NULL
  control
}

# Missing values as a fit of many sequences may carry them: a few cells, whole
# rows, a whole column.
with_gaps <- function(M) {
  if (!length(M)) return(M)
  gap <- pick(list(NA_real_, NaN))
  switch(pick(list("cells", "cells", "rows", "column")),
    cells = M[sample.int(length(M), max(1L, length(M) %/% 5L))] <- gap,
    rows = M[sample.int(nrow(M), max(1L, nrow(M) %/% 4L)), ] <- gap,
    column = M[, sample.int(ncol(M), 1L)] <- gap)
  M
}

# A call the routine must fit: model 1 (OU) needs K = 4 and a two-column G.
valid_sequences_case <- function() {
  scalars <- sequence_controls[scalar_controls]
  keep <- vapply(scalars, function(e) !isTRUE(e$optional) || runif(1) < 0.5, logical(1))
  control <- lapply(scalars[keep], function(entry) entry$draw())
  model <- control$model
  nseq <- pick(list(1L, 1L, 2L, 3L, 7L, 25L))
  lengths <- as.integer(sample(c(1, 1, 2, 3, 5, 12, 40), nseq, replace = TRUE))
  N <- sum(lengths)
  S <- pick(list(1L, 2L, 2L, 3L, 4L))
  K <- if (model == 1L) 4L else pick(list(0L, 1L, 2L, 3L))
  has_X <- runif(1) < 0.5
  P <- pick(list(0L, 1L, 2L))
  O <- matrix(rnorm(N * K), N, K)
  if (model == 1L) {
    x0 <- rnorm(N)
    O <- cbind(rnorm(N), x0, x0^2 + runif(N), rnorm(N))
    dimnames(O) <- NULL
  }
  X <- if (has_X) matrix(rnorm(N * P), N, P) else NULL
  if (runif(1) < 0.4) O <- with_gaps(O)
  if (has_X && runif(1) < 0.4) X <- with_gaps(X)
  # OU stretches may carry their durations in a fifth column
  if (model == 1L && runif(1) < 0.3) O <- cbind(O, runif(N, 0.2, 2))
  G <- matrix(rnorm(S * (if (model == 1L) 2L else K)), S)
  if (model == 2L) {
    G <- cbind(G, matrix(runif(S * K, 0.5, 2), S))
    control$variance_floor <- rep(1e-3, K)
  }
  if (ncol(O) > 0L && runif(1) < 0.35) control <- with_groups(control, ncol(O))
  list(
    O = O, X = X, lengths = lengths,
    G = G,
    H = if (has_X) matrix(rnorm(S * P), S, P) else pick(list(NULL, 1, "ignored")),
    init = as.vector(random_stochastic(1L, S)),
    trans = random_stochastic(S, S),
    control = control
  )
}

# name -> function(lengths, rows of O) giving a replacement for `lengths`
lengths_mutations <- list(
  "sum one too small" = function(l, N) { k <- sample.int(length(l), 1L); l[k] <- l[k] - 1L; l },
  "sum one too large" = function(l, N) { k <- sample.int(length(l), 1L); l[k] <- l[k] + 1L; l },
  "a zero added" = function(l, N) c(l, 0L),
  "zero" = function(l, N) 0L,
  "negative" = function(l, N) { k <- sample.int(length(l), 1L); l[k] <- -l[k]; l },
  "NA" = function(l, N) { l[sample.int(length(l), 1L)] <- NA_integer_; l },
  "integer max" = function(l, N) { l[sample.int(length(l), 1L)] <- int_max; l },
  # a 32-bit running sum would wrap round 2^32 back to N
  "sum wraps to N" = function(l, N) c(int_max, int_max, N + 2L),
  "one length for all" = function(l, N) N,
  "all ones" = function(l, N) rep(1L, N),
  "more lengths than rows" = function(l, N) rep(1L, N + 1L),
  "many lengths, sum too large" = function(l, N) rep(2L, N),
  "split in two" = function(l, N) {
    k <- which(l > 1L)
    if (!length(k)) return(l)
    k <- k[[1L]]
    c(l[seq_len(k - 1L)], 1L, l[k] - 1L, l[-seq_len(k)])
  },
  # R keeps 1:k as a compact sequence until its values are asked for
  "compact sequence 1:k" = function(l, N) seq_len(max(1L, floor((sqrt(8 * N + 1) - 1) / 2))),
  "double storage" = function(l, N) as.double(l),
  "logical storage" = function(l, N) suppressWarnings(l > 0L),
  "character storage" = function(l, N) as.character(l),
  "complex storage" = function(l, N) as.complex(l),
  "list" = function(l, N) as.list(l),
  "data frame" = function(l, N) data.frame(l = l),
  "NULL" = function(l, N) NULL,
  "environment" = function(l, N) new.env(),
  "empty" = function(l, N) integer(0),
  "matrix" = function(l, N) matrix(l, 1L),
  "factor" = function(l, N) factor(l),
  "named" = function(l, N) stats::setNames(l, paste0("s", seq_along(l)))
)

# name -> function(control list) giving a replacement control list
control_mutations <- list(
  "an element dropped" = function(ctl) ctl[-sample.int(length(ctl), 1L)],
  "an unknown element" = function(ctl) c(ctl, list(thread = 2L)),
  "a bad variance floor" = function(ctl) {
    if (!is.list(ctl)) stop("not a list")
    ctl$variance_floor <- pick(list(-1, NA_real_, 0, Inf, rep(1, 7), "1", 1L))
    ctl
  },
  "a variance floor with a bad value" = function(ctl) {
    if (!is.list(ctl)) stop("not a list")
    K <- max(1L, length(ctl$variance_floor))
    ctl$variance_floor <- pick(list(rep_len(c(1, -1), K), rep_len(c(NaN, 1), K),
                                    rep_len(c(1, Inf), K), rep_len(0, K)))
    ctl
  },
  "a misspelt element" = function(ctl) {
    k <- sample.int(length(ctl), 1L)
    names(ctl)[k] <- paste0(names(ctl)[k], "s")
    ctl
  },
  "an element with an empty name" = function(ctl) c(ctl, list(1L)),
  "an element named NA" = function(ctl) {
    names(ctl)[sample.int(length(ctl), 1L)] <- NA_character_
    ctl
  },
  "an element twice" = function(ctl) {
    k <- sample.int(length(ctl), 1L)
    c(ctl, ctl[k])
  },
  "reordered" = function(ctl) ctl[sample.int(length(ctl))],
  "unnamed" = function(ctl) unname(ctl),
  "empty list" = function(ctl) list(),
  "NULL" = function(ctl) NULL,
  "atomic vector" = function(ctl) unlist(ctl),
  "pairlist" = function(ctl) as.pairlist(ctl),
  "environment" = function(ctl) list2env(ctl),
  "data frame" = function(ctl) as.data.frame(ctl),
  "nested list" = function(ctl) list(control = ctl)
)

sequence_array_slots <- c("O", "X", "G", "H", "init", "trans")

# Shapes the design singles out.
sequence_shape_variants <- list(
  "every sequence of one row" = function(a) { a$lengths <- rep(1L, sum(a$lengths)); a },
  "one row in all" = function(a) {
    a$O <- a$O[1, , drop = FALSE]
    if (!is.null(a$X)) a$X <- a$X[1, , drop = FALSE]
    a$lengths <- 1L
    a
  },
  "S = 1" = function(a) {
    a$G <- a$G[1, , drop = FALSE]
    if (!is.null(a$X)) a$H <- a$H[1, , drop = FALSE]
    a$init <- 1
    a$trans <- matrix(1, 1L, 1L)
    a
  },
  "S = 0" = function(a) {
    a$G <- a$G[0, , drop = FALSE]
    if (!is.null(a$X)) a$H <- a$H[0, , drop = FALSE]
    a$init <- numeric(0)
    a$trans <- matrix(numeric(0), 0L, 0L)
    a
  },
  "a sequence all missing" = function(a) {
    rows <- seq_len(a$lengths[[1L]])
    a$O[rows, ] <- NA_real_
    if (!is.null(a$X)) a$X[rows, ] <- NA_real_
    a
  },
  # Long tables make a read or write past one of them leave R's small-vector
  # pages, where the address sanitizer and valgrind can see it.
  "20000 rows in 200 sequences" = function(a) {
    a$lengths <- rep(100L, 200L)
    a$O <- with_rows(a$O, 20000L)
    if (!is.null(a$X)) a$X <- with_rows(a$X, 20000L)
    a
  }
)

sequence_labels <- function(a) {
  sprintf("model %s N %d K %d S %d nseq %d %s",
          if (is.null(a$control$model)) "by groups" else format(a$control$model),
          nrow(a$O), ncol(a$O), nrow(a$G), length(a$lengths),
          if (is.null(a$X)) "no X" else sprintf("P %d", ncol(a$X)))
}

make_sequences_case <- function(seed) {
  robustness_rng(seed)
  a <- valid_sequences_case()
  labels <- sequence_labels(a)
  mutations <- 0L
  if (runif(1) < 0.15) {
    v <- pick(names(sequence_shape_variants))
    a <- sequence_shape_variants[[v]](a)
    labels <- c(labels, v)
    mutations <- mutations + (v == "S = 0")
  }
  # About one case in eight stays valid, so the checks on fitted results see
  # plenty of fits.
  count <- pick(list(0L, 1L, 1L, 1L, 1L, 1L, 2L, 3L))
  for (m in seq_len(count)) {
    u <- runif(1)
    if (u < 0.45) {
      slot <- pick(sequence_array_slots)
      how <- pick(names(array_mutations))
      mutated <- tryCatch(list(array_mutations[[how]](a[[slot]])), error = function(e) NULL)
      if (is.null(mutated)) how <- paste(how, "(not applicable)") else a[slot] <- mutated
      labels <- c(labels, sprintf("%s: %s", slot, how))
    } else if (u < 0.65) {
      how <- pick(names(lengths_mutations))
      mutated <- tryCatch(list(lengths_mutations[[how]](a$lengths, NROW(a$O))),
                          error = function(e) NULL)
      if (is.null(mutated)) how <- paste(how, "(not applicable)") else a["lengths"] <- mutated
      labels <- c(labels, sprintf("lengths: %s", how))
    } else if (u < 0.85 && is.list(a$control) && !is.data.frame(a$control) &&
               length(a$control)) {
      # a value of one element: the routine must refuse all but single numbers
      slot <- pick(scalar_controls)
      if (slot == "maxit" && runif(1) < 0.6) {
        how <- pick(names(maxit_values))
        value <- maxit_values[[how]]
      } else {
        how <- pick(names(scalar_values))
        value <- scalar_value(how)
      }
      if (slot %in% names(a$control)) a$control[slot] <- list(value)
      labels <- c(labels, sprintf("control %s = %s", slot, how))
    } else {
      how <- pick(names(control_mutations))
      mutated <- tryCatch(list(control_mutations[[how]](a$control)), error = function(e) NULL)
      if (is.null(mutated)) how <- paste(how, "(not applicable)") else a["control"] <- mutated
      labels <- c(labels, sprintf("control: %s", how))
    }
    mutations <- mutations + 1L
  }
  list(seed = seed, args = a, label = paste(labels, collapse = "; "), valid = mutations == 0L)
}

# ---- what C_thmm_fit_sequences must do -----------------------------------------

# Storage types as the routine sees them: a factor is integer storage, and a
# classed double is still double.
has_type <- function(x, type) identical(typeof(x), type)

is_double_matrix <- function(x) {
  has_type(x, "double") && length(attr(x, "dim", exact = TRUE)) == 2L
}

# The refusal for a control list, or the values the routine reads from it.
read_control_list <- function(control) {
  if (!identical(typeof(control), "list")) return(outcome_message("'control' must be a list"))
  nm <- attr(control, "names", exact = TRUE)
  if (length(control) && is.null(nm)) return(outcome_message("'control' must be a named list"))
  # The routine compares the names as C strings: NA reads as "NA".
  nm <- ifelse(is.na(nm), "NA", nm)
  # names are checked in order: an unknown one, or one seen before
  for (k in seq_along(nm)) {
    if (!nm[[k]] %in% names(sequence_controls))
      return(outcome_message(sprintf("'control' has an unknown element '%s'", nm[[k]])))
    if (nm[[k]] %in% nm[seq_len(k - 1L)])
      return(outcome_message(sprintf("'control' has the element '%s' more than once",
                                     nm[[k]])))
  }
  values <- list()
  for (name in scalar_controls) {
    entry <- sequence_controls[[name]]
    at <- match(name, nm)
    if (is.na(at) && (isTRUE(entry$optional) || (name == "model" && "groups" %in% nm))) next
    if (is.na(at)) return(outcome_message(sprintf("'control' has no element '%s'", name)))
    v <- control[[at]]
    if (!typeof(v) %in% c("double", "integer", "logical") || length(v) != 1L)
      return(outcome_message(sprintf("'control' element '%s' must be a single number", name)))
    v <- if (entry$read == "integer") suppressWarnings(as.integer(unclass(v)[[1L]]))
         else as.double(unclass(v)[[1L]])
    if (entry$read == "integer" && is.na(v))
      return(outcome_message(sprintf("'control' element '%s' must be a whole number", name)))
    if (!is.null(entry$allowed) && !entry$allowed(v)) return(outcome_message(entry$refusal))
    values[[name]] <- v
  }
  groups <- NULL
  at <- match("groups", nm)
  if (!is.na(at)) {
    groups <- read_groups_entry(control[[at]])
    if (is.character(groups)) return(outcome_message(groups))
  } else {
    groups <- list(list(family = native_families[values$model + 1L], columns = NULL))
  }
  at <- match("variance_floor", nm)
  list(kind = "controls", values = values, groups = groups,
       variance_floor = if (is.na(at)) NULL else list(control[[at]]))
}

# The groups as the routine reads them (columns NULL: every column), or the
# text of its refusal.
read_groups_entry <- function(setup) {
  if (!identical(typeof(setup), "list") || !length(setup)) return(groups_refusal)
  groups <- list()
  for (g in setup) {
    nm <- attr(g, "names", exact = TRUE)
    if (!identical(typeof(g), "list") || is.null(nm)) return(groups_refusal)
    if (is.na(match("family", nm)) || is.na(match("columns", nm))) return(groups_refusal)
    family <- g[[match("family", nm)]]
    columns <- g[[match("columns", nm)]]
    if (!has_type(family, "character") || length(family) != 1L || is.na(family) ||
        !has_type(columns, "integer") || !length(columns))
      return(groups_refusal)
    if (!family %in% native_families)
      return(sprintf("'control' element 'groups' names an unknown family '%s' (the families are %s)",
                     family, paste(native_families, collapse = ", ")))
    groups[[length(groups) + 1L]] <- list(family = family, columns = as.vector(columns))
  }
  groups
}

# Checks the groups against O's K columns and G's columns as the routine
# does: the refusal text, or "" when they fit.
groups_refusal_text <- function(groups, K, G_cols) {
  single <- length(groups) == 1L
  shape <- if (single && groups[[1L]]$family == "ou") ou_shape_refusal
           else "'G' has the wrong dimensions"
  if (is.null(groups[[1L]]$columns)) {
    groups[[1L]]$columns <- seq_len(K)
  } else {
    cols <- unlist(lapply(groups, `[[`, "columns"))
    if (anyNA(cols) || any(cols < 1L | cols > K) || anyDuplicated(cols) || length(cols) != K)
      return(partition_refusal)
  }
  total <- 0
  for (g in groups) {
    p <- family_parameter_columns(g$family, length(g$columns))
    if (p < 0L)
      return(if (single) shape else sprintf(
        "'control' element 'groups': family '%s' cannot take %d columns", g$family,
        length(g$columns)))
    total <- total + p
  }
  if (total != G_cols) shape else ""
}

# As `expected_outcome()`, with one more kind: "fit" (a result, nothing else),
# for valid calls whose values are all finite.
expected_sequences_outcome <- function(a, valid = FALSE) {
  ctl <- read_control_list(a$control)
  if (ctl$kind != "controls") return(ctl)
  if (!is_double_matrix(a$O)) return(outcome_message("'O' must be a double matrix"))
  N <- native_rows(a$O)
  K <- native_cols(a$O)
  if (N < 1L) return(outcome_message("'O' must have at least one row"))
  has_X <- !is.null(a$X)
  if (has_X && !(is_double_matrix(a$X) && native_rows(a$X) == N))
    return(outcome_message("'X' must be NULL or a double matrix with the rows of 'O'"))
  l <- a$lengths
  if (!has_type(l, "integer") || length(l) < 1L || length(l) > N)
    return(outcome_message(
      "'lengths' must be an integer vector of sequence lengths summing to the rows of 'O'"))
  l <- as.vector(unclass(l))
  if (anyNA(l) || any(l < 1L)) return(outcome_message("'lengths' must be positive integers"))
  if (sum(as.double(l)) != N) return(outcome_message("'lengths' must sum to the rows of 'O'"))
  if (!is_double_matrix(a$G) || native_rows(a$G) < 1L)
    return(outcome_message("'G' must be a double matrix with one row per state"))
  S <- native_rows(a$G)
  refusal <- groups_refusal_text(ctl$groups, K, native_cols(a$G))
  if (nzchar(refusal)) return(outcome_message(refusal))
  P <- if (has_X) native_cols(a$X) else NA_integer_
  if (has_X && !(is_double_matrix(a$H) && native_rows(a$H) == S && native_cols(a$H) == P))
    return(outcome_message("'H' has the wrong dimensions"))
  if (!has_type(a$init, "double") || length(a$init) != S || !is_double_matrix(a$trans) ||
      native_rows(a$trans) != S || native_cols(a$trans) != S)
    return(outcome_message("'init' or 'trans' has the wrong dimensions"))
  families <- vapply(ctl$groups, `[[`, "", "family")
  if ("gaussian" %in% families) {
    vf <- if (is.null(ctl$variance_floor)) NULL else ctl$variance_floor[[1L]]
    if (!has_type(vf, "double") || length(vf) != K)
      return(outcome_message(paste("'control' element 'variance_floor' must be a double",
                                   "vector with one value per column of 'O'")))
    if (!all(is.finite(vf) & vf > 0))
      return(outcome_message(
        "'control' element 'variance_floor' must be positive and finite"))
  }
  list(kind = if (valid) "fit" else "run",
       S = S, N = N, nseq = length(l), maxit = ctl$values$maxit,
       G_dim = dim(a$G), P = if (all(families == "ou")) NA_integer_ else P, has_X = has_X,
       filtered = !is.null(ctl$values$filtered) && ctl$values$filtered != 0L)
}

sequence_result_names <- c(result_names, "sequence.loglik", "kappa", "fallbacks", "filtered",
                           "renormalised")

# Why a returned value is not a well-formed fit of the call, or "" when it is.
malformed_sequences_result <- function(r, a, e) {
  if (!is.list(r) || !identical(names(r), sequence_result_names)) return("names")
  S <- e$S
  N <- e$N
  fitted_matrix <- function(x, dims) is.double(x) && identical(dim(x), as.integer(dims))
  if (!fitted_matrix(r$G, e$G_dim)) return("G")
  if (!e$has_X) {
    if (!is.null(r$H)) return("H is not NULL without X")
  } else if (!fitted_matrix(r$H, dim(a$H))) {
    return("H")
  }
  if (!is.double(r$kappa) || length(r$kappa) != 1L) return("kappa")
  if (!is.integer(r$fallbacks) || length(r$fallbacks) != 1L || r$fallbacks < 0L)
    return("fallbacks")
  if (e$filtered) {
    if (!fitted_matrix(r$filtered, c(N, S))) return("filtered")
  } else if (!is.null(r$filtered)) {
    return("filtered without asking")
  }
  if (!is.double(r$init) || length(r$init) != S) return("init")
  if (!fitted_matrix(r$trans, c(S, S))) return("trans")
  if (!fitted_matrix(r$posterior, c(N, S)) || anyNA(r$posterior)) return("posterior")
  # Extreme values (kappa = 1e300, say) may leave a finite log-likelihood over
  # probabilities that are not; a valid call's must be a distribution per row.
  if (e$kind == "fit" && (any(r$posterior < 0 | r$posterior > 1 + 1e-8) ||
                          any(abs(rowSums(r$posterior) - 1) > 1e-8)))
    return("posterior rows are not distributions")
  if (!is.integer(r$states) || length(r$states) != N || anyNA(r$states) ||
      any(r$states < 1L | r$states > S)) return("states")
  if (!is.integer(r$iter) || length(r$iter) != 1L || is.na(r$iter) ||
      r$iter < 0L || r$iter > e$maxit) return("iter")
  if (!is.logical(r$converged) || length(r$converged) != 1L || is.na(r$converged) ||
      (!r$converged && r$iter != e$maxit)) return("converged")
  if (!is.double(r$loglik) || length(r$loglik) != r$iter + 1L ||
      !all(is.finite(r$loglik))) return("loglik")
  per_sequence <- function(x) is.double(x) && length(x) == e$nseq && all(is.finite(x))
  s <- r$sequence.loglik
  # The total is the sequences' values added in sequence order, so it must
  # match that sum bit for bit.
  if (!per_sequence(s) || !identical(Reduce(`+`, s), r$loglik[[r$iter + 1L]]))
    return("sequence.loglik")
  # Each sequence's best path is no likelier than all its paths together, up
  # to rounding: where one path carries nearly all the probability, the two
  # are computed differently (scaled against log space) and may swap by an ulp.
  v <- r$viterbi.loglik
  if (!per_sequence(v) || any(v > s + 1e-12 * pmax(1, abs(s)))) return("viterbi.loglik")
  ""
}

judge_sequences_outcome <- function(e, outcome, value, a) {
  is_error <- identical(outcome, "error")
  well_formed <- function() {
    why <- malformed_sequences_result(value, a, e)
    if (nzchar(why)) paste("malformed result:", why) else ""
  }
  switch(e$kind,
    message = if (is_error && identical(value, e$text)) "" else
      sprintf("expected the error '%s'", e$text),
    any = if (is_error) "" else well_formed(),
    fit = if (is_error) "expected a fit" else well_formed(),
    run = if (is_error) {
      if (grepl(nonfinite_pattern, value)) "" else "unexpected error"
    } else well_formed())
}

one_line <- function(x) gsub("[\t\r\n]+", " ", x)

# Runs cases `from`..`to` of the batch whose first case seed is `base_seed`,
# appending tab-separated lines to `log_file`: "<case> start" before the call,
# "<case> <outcome> <verdict> <message>" after it, and "<case> gc" before each
# garbage collection. A crash leaves a "start" or "gc" line last.
# How each routine's cases are made, called and judged.
robustness_routines <- list(
  fit = list(
    make = function(seed) make_case(seed),
    call = function(a) .Call(Velmora:::C_thmm_fit, a$O, a$X, a$G, a$H, a$init, a$trans,
                             a$model, a$kappa, a$maxit, a$minit, a$tol, a$verbose),
    judge = function(case, outcome, value)
      judge_outcome(expected_outcome(case$args), outcome, value, case$args)),
  sequences = list(
    make = function(seed) make_sequences_case(seed),
    call = function(a) .Call(Velmora:::C_thmm_fit_sequences, a$O, a$X, a$lengths, a$G,
                             a$H, a$init, a$trans, a$control),
    judge = function(case, outcome, value)
      judge_sequences_outcome(expected_sequences_outcome(case$args, case$valid), outcome,
                              value, case$args))
)

run_robustness_batch <- function(base_seed, from, to, log_file, gc_every = 25L,
                                 routine = "fit") {
  r <- robustness_routines[[routine]]
  con <- file(log_file, open = "a")
  on.exit(close(con))
  note <- function(...) {
    writeLines(paste(..., sep = "\t"), con)
    flush(con)
  }
  # Canaries allocated around the calls: a stray write into R's heap tends to
  # land in neighbours like these, or to break the next garbage collection.
  canaries <- lapply(1:64, function(i) rep(i + 0.5, i))
  canary_copy <- unserialize(serialize(canaries, NULL))
  for (i in from:to) {
    case <- r$make(base_seed + i)
    a <- case$args
    before <- serialize(a, NULL)
    note(i, "start")
    value <- tryCatch(suppressWarnings(r$call(a)),
      error = function(err) structure(conditionMessage(err), class = "fit_error"))
    outcome <- if (inherits(value, "fit_error")) "error" else "result"
    if (outcome == "error") value <- unclass(value)
    verdict <- r$judge(case, outcome, value)
    if (!identical(serialize(a, NULL), before))
      verdict <- paste(verdict, "changed the caller's arguments")
    if (!identical(canaries, canary_copy))
      verdict <- paste(verdict, "overwrote unrelated R objects")
    note(i, outcome, one_line(verdict), if (outcome == "error") one_line(value) else "")
    if (i %% gc_every == 0L || i == to) {
      note(i, "gc")
      gc()
    }
  }
  invisible(TRUE)
}

# Runs an R script in a fresh Rscript that sees the library under test; returns
# the exit status (124 on timeout).
run_child_script <- function(script, timeout = 120, stderr = FALSE) {
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
          stdout = FALSE, stderr = stderr, timeout = timeout)
}

# Parent side: runs cases 1..count of a batch of `routine`'s cases in child R
# processes, starting a fresh child after a crash so every case is tried.
# Returns one row per case that completed, and one entry per crash.
robustness_children <- function(base_seed, count, timeout = 300, gc_every = 25L,
                                routine = "fit") {
  log_file <- tempfile("robustness-", fileext = ".tsv")
  script <- tempfile("robustness-", fileext = ".R")
  helper <- normalizePath(test_path("helper-robustness.R"))
  crashes <- list()
  from <- 1L
  while (from <= count) {
    writeLines(c(sprintf("source(%s)", deparse(helper)),
                 sprintf("run_robustness_batch(%d, %d, %d, %s, %d, %s)",
                         base_seed, from, count, deparse(log_file), gc_every,
                         deparse(routine))), script)
    err_file <- tempfile("robustness-", fileext = ".err")
    status <- run_child_script(script, timeout = timeout, stderr = err_file)
    rows <- read_robustness_log(log_file)
    last <- utils::tail(rows, 1L)
    if (identical(status, 0L) && nrow(last) && last$case == count) break
    crash <- list(status = if (identical(status, 124L)) "124, timed out" else status,
                  stderr = paste(utils::tail(readLines(err_file, warn = FALSE), 40),
                                 collapse = "\n"))
    if (!nrow(last)) {
      crash$case <- from
      crash$where <- "before its first case"
    } else if (last$outcome == "start") {
      crash$case <- last$case
      crash$where <- "during the call"
    } else {
      crash$case <- last$case
      earlier <- rows$case[rows$outcome == "gc" & rows$case < last$case]
      crash$where <- sprintf(
        "%s: R's heap was corrupted by one of cases %d to %d",
        if (last$outcome == "gc") "in a garbage collection" else "between calls",
        if (length(earlier)) max(earlier) + 1L else from, last$case)
    }
    crash$label <- robustness_routines[[routine]]$make(base_seed + crash$case)$label
    crashes[[length(crashes) + 1L]] <- crash
    from <- crash$case + 1L
  }
  rows <- read_robustness_log(log_file)
  list(rows = rows[!rows$outcome %in% c("start", "gc"), ], crashes = crashes)
}

read_robustness_log <- function(path) {
  if (!file.exists(path) || !file.size(path))
    return(data.frame(case = integer(), outcome = character(), verdict = character(),
                      message = character()))
  lines <- strsplit(readLines(path, warn = FALSE), "\t", fixed = TRUE)
  field <- function(k) vapply(lines, function(l) if (length(l) >= k) l[[k]] else "", "")
  data.frame(case = as.integer(field(1)), outcome = field(2), verdict = field(3),
             message = field(4))
}
