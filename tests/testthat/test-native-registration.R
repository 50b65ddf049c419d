test_that("the shared object exports only the initialiser and the fit routine", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["Velmora"]][["path"]]
  expect_true(file.exists(so))
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  symbols <- sort(vapply(strsplit(trimws(out), "[[:space:]]+"),
                         function(f) f[length(f)], ""))
  expect_identical(symbols, c("C_thmm_fit", "R_init_Velmora"))
})

test_that("the routines are registered with their arities and reachable only by symbol", {
  routines <- getDLLRegisteredRoutines("Velmora")
  arity <- vapply(routines$.Call, function(r) r$numParameters, 0L)
  expect_identical(arity[sort(names(arity))],
                   c(C_core_exp = 2L, C_core_log = 2L, C_hash_doubles = 1L, C_pool_shutdown = 0L,
                     C_special_math = 3L, C_thmm_estep = 8L,
                     C_thmm_fit = 12L, C_thmm_fit_sequences = 8L, C_thmm_solve = 8L))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)

  O <- matrix(c(0, 1, 2))
  args <- list(O, NULL, matrix(1), NULL, 1, matrix(1), 0L, 1, 0L, 0L, 0, 0L)
  expect_error(do.call(.Call, c(list("C_thmm_fit"), args, PACKAGE = "Velmora")))
  fit <- do.call(.Call, c(list(Velmora:::C_thmm_fit), args))
  expect_named(fit, c("G", "H", "init", "trans", "posterior", "states", "loglik",
                      "iter", "converged", "viterbi.loglik"))
})
