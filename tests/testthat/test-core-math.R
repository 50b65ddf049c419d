# The core's own exp and log against R's (the platform libm, correctly rounded
# or nearly so on the systems R supports), and against the exact values IEEE
# arithmetic prescribes where there is one.

core_exp <- Velmora:::core_exp
core_log <- Velmora:::core_log

# Spacing of doubles at r, the subnormal spacing below DBL_MIN.
ulp_at <- function(r) {
  a <- abs(r)
  e <- floor(log2(a))
  e <- e - (2^e > a) + (2^(e + 1) <= a)    # log2 may round across a power of 2
  ifelse(a < .Machine$double.xmin, 2^-1074, 2^(e - 52))
}

# identical() compares doubles bit for bit this way, so +0 differs from -0.
expect_same_bits <- function(object, expected, label = NULL) {
  expect_true(identical(object, expected, num.eq = FALSE), label = label)
}

both_forms <- function(f, x) list(scalar = f(x), batch = f(x, batch = TRUE))

test_that("special arguments give the IEEE results in both forms", {
  tiny <- 2^-1074
  cases <- list(
    # function, argument, expected (compared bit for bit: -0 and NA count)
    list(core_exp, 0, 1), list(core_exp, -0, 1),
    list(core_exp, -Inf, 0), list(core_exp, Inf, Inf),
    list(core_exp, 709.79, Inf), list(core_exp, 1e308, Inf),
    list(core_exp, -745.14, 0), list(core_exp, -1e308, 0),
    list(core_exp, -745.13, tiny),
    list(core_exp, NA_real_, NA_real_),
    list(core_log, 1, 0), list(core_log, 0, -Inf), list(core_log, -0, -Inf),
    list(core_log, Inf, Inf), list(core_log, NA_real_, NA_real_)
  )
  for (cs in cases) {
    for (y in both_forms(cs[[1]], cs[[2]]))
      expect_same_bits(y, cs[[3]], label = sprintf("f(%a)", cs[[2]]))
  }
  nan_in <- c(NaN, -1, -Inf, -tiny)
  for (y in c(both_forms(core_exp, NaN), both_forms(core_log, nan_in)))
    expect_true(all(is.nan(y)))
  # Gradual underflow: results below DBL_MIN are subnormal, not flushed.
  for (y in both_forms(core_exp, c(-709, -720, -740, -745)))
    expect_true(all(y > 0 & y < .Machine$double.xmin))
})

test_that("exp and log agree with R's within 2 ulp, almost always exactly", {
  set.seed(20240611)
  n <- 50000
  sgn <- sample(c(-1, 1), n, replace = TRUE)
  ranges <- list(
    exp = list(
      wide = runif(n, -745, 709.78),
      unit = runif(n, -1, 1),
      subnormal_results = runif(n, -745.13, -708.4),
      small = sgn * 10^runif(n, -300, 0)),
    log = list(
      unit = runif(n, 0, 1),
      near_one = 1 + runif(n, -2^-6, 2^-6),
      wide = 2^runif(n, -1022, 1023),
      subnormal = runif(n, 0, 1) * .Machine$double.xmin)
  )
  for (fn in names(ranges)) {
    ours_fn <- if (fn == "exp") core_exp else core_log
    ref_fn <- if (fn == "exp") exp else log
    for (rn in names(ranges[[fn]])) {
      x <- ranges[[fn]][[rn]]
      ref <- ref_fn(x)
      ours <- ours_fn(x)
      dist <- abs(ours - ref) / ulp_at(ref)
      label <- paste(fn, rn)
      expect_true(all(is.finite(dist)), label = label)
      expect_lte(max(dist), 2, label = label)
      expect_gt(mean(ours == ref), 0.99, label = label)
    }
  }
})

test_that("the batch forms give the bits of the scalar forms", {
  set.seed(7)
  # the scalar forms branch to an ordinary case: its edges are included
  edges <- c(-704, 704, -704 + 1e-12, 704 - 1e-12, 2^-1022, 2^-1022 * (1 - 2^-52),
             .Machine$double.xmax)
  x <- c(runif(2000, -760, 720), 10^runif(2000, -320, 308), runif(2000, 0.9, 1.1),
         0, -0, Inf, -Inf, NA, NaN, -1, 2^-1074, edges, -edges)
  x <- sample(x)
  # lengths around the block size and a long ragged one
  for (len in c(1L, 15L, 16L, 17L, 33L, length(x))) {
    xi <- x[seq_len(len)]
    expect_same_bits(core_exp(xi, batch = TRUE), core_exp(xi))
    expect_same_bits(core_log(xi, batch = TRUE), core_log(xi))
  }
})

test_that("the entry points take double vectors only", {
  expect_error(.Call(Velmora:::C_core_exp, 1L, FALSE), "double")
  expect_error(.Call(Velmora:::C_core_log, "1", FALSE), "double")
  expect_identical(core_exp(0L), 1)
})
