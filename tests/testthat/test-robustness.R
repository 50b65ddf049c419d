# No argument list, however malformed, may crash R, hang, write outside the
# routine's own tables or return a malformed fit. The calls run in child R
# processes, so a crash fails a test instead of ending the test run.

describe_crash <- function(batch, crash) {
  sprintf("batch %d: child R died (status %s) %s, case %d, seed %d: %s\n%s",
          batch, format(crash$status), crash$where, crash$case, batch + crash$case,
          crash$label, crash$stderr)
}

describe_wrong <- function(batch, rows, routine) {
  make <- robustness_routines[[routine]]$make
  shown <- utils::head(rows, 10L)
  lines <- sprintf("case %d, seed %d: %s\n  -> %s %s %s", shown$case, batch + shown$case,
                   vapply(batch + shown$case, function(s) make(s)$label, ""),
                   shown$outcome, shown$verdict, shown$message)
  paste(c(sprintf("batch %d (%s): %d of its cases went wrong", batch, routine, nrow(rows)),
          lines), collapse = "\n")
}

# Batches of each routine, named by the seed before their first case.
robustness_batches <- list(
  fit = 100000L * (1:8),
  sequences = 100000L * (11:14)
)

for (routine in names(robustness_batches)) {
  test_that(sprintf("thousands of malformed and extreme calls of %s each end in an error or a well-formed fit",
                    routine), {
    cases_per_batch <- 600L
    for (batch in robustness_batches[[routine]]) {
      run <- robustness_children(batch, cases_per_batch, routine = routine)
      for (crash in run$crashes)
        fail(describe_crash(batch, crash))
      missing <- setdiff(seq_len(cases_per_batch), run$rows$case)
      crashed_in_call <- vapply(run$crashes, function(k)
        if (k$where == "during the call") k$case else NA_integer_, 1L)
      expect_setequal(missing, crashed_in_call[!is.na(crashed_in_call)])
      wrong <- run$rows[nzchar(run$rows$verdict), ]
      if (nrow(wrong)) fail(describe_wrong(batch, wrong, routine)) else succeed()
    }
  })
}

test_that("the generator covers every kind of outcome", {
  # Guards the robustness test itself: if the valid calls it starts from ever
  # stopped fitting, it would only be probing the validation.
  outcomes <- vapply(100000L + 1:300, function(s) expected_outcome(make_case(s)$args)$kind, "")
  expect_true(all(c("message", "pattern", "run") %in% outcomes))
  expect_gt(mean(outcomes == "run"), 0.2)

  outcomes <- vapply(1100000L + 1:300, function(s) {
    case <- make_sequences_case(s)
    expected_sequences_outcome(case$args, case$valid)$kind
  }, "")
  expect_true(all(c("message", "run", "fit") %in% outcomes))
  expect_gt(mean(outcomes %in% c("run", "fit")), 0.2)
})

test_that("the sequence generator reaches every refusal of every control element", {
  # The oracle reads the control list from one table; each element's own
  # refusals must come up, or a new element could join the table untested.
  messages <- vapply(1100000L + 1:4000, function(s) {
    e <- expected_sequences_outcome(make_sequences_case(s)$args)
    if (e$kind == "message") e$text else ""
  }, "")
  for (name in scalar_controls) {
    wanted <- c(if (!isTRUE(sequence_controls[[name]]$optional))
                  sprintf("'control' has no element '%s'", name),
                sprintf("'control' element '%s' must be a single number", name),
                if (sequence_controls[[name]]$read == "integer")
                  sprintf("'control' element '%s' must be a whole number", name),
                sequence_controls[[name]]$refusal)
    expect_true(all(wanted %in% messages), label = name)
  }
  floor_refusals <- c(
    "'control' element 'variance_floor' must be a double vector with one value per column of 'O'",
    "'control' element 'variance_floor' must be positive and finite")
  expect_true(all(floor_refusals %in% messages))
  # groups that no longer cover the columns of O once O has changed
  expect_true(partition_refusal %in% messages)
})

# An array of three dimensions has rows and columns like a matrix, but one of
# zero extent holds no values at all.
test_that("matrix arguments whose storage is shorter than their shape are refused", {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-robustness.R")))),
    "fit <- Velmora:::C_thmm_fit",
    "hollow <- function(rows, cols) structure(numeric(0), dim = c(rows, cols, 0L))",
    "set.seed(3); n <- 4000L",
    "O <- matrix(rnorm(2 * n), n); X <- matrix(rnorm(n), n); G <- diag(2); H <- matrix(0, 2)",
    "p <- c(0.5, 0.5); A <- matrix(c(0.9, 0.1, 0.1, 0.9), 2)",
    "calls <- list(",
    "  O = list(hollow(n, 2L), X, G, H, p, A),",
    "  X = list(O, hollow(n, 1L), G, H, p, A),",
    "  G = list(O, X, hollow(2L, 2L), H, p, A),",
    "  H = list(O, X, G, hollow(2L, 1L), p, A),",
    "  trans = list(O, X, G, H, p, hollow(2L, 2L)))",
    "got <- vapply(calls, function(a) tryCatch({",
    "  .Call(fit, a[[1]], a[[2]], a[[3]], a[[4]], a[[5]], a[[6]], 0L, 1, 3L, 0L, 1e-8, 0L)",
    "  'result' }, error = function(e) 'error'), '')",
    "gc()",
    sprintf("saveRDS(got, %s)", deparse(out))), script)
  status <- run_child_script(script)
  expect_identical(status, 0L)
  expect_identical(if (file.exists(out)) readRDS(out) else NULL,
                   c(O = "error", X = "error", G = "error", H = "error", trans = "error"))
})
