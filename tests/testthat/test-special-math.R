# The core's own special functions against R's (lgamma, digamma, trigamma,
# besselI), against hand-derived series where R's own lose accuracy, and the
# M-step solvers against uniroot on the same equations; sin, cos and atan2
# against R's and values known to many digits.

sm <- Velmora:::special_math

expect_same_bits <- function(object, expected, label = NULL) {
  expect_true(identical(object, expected, num.eq = FALSE), label = label)
}

# |ours - ref| <= tol * max(|ref|, floor): relative error, or absolute error
# where ref crosses zero (R's lgamma and digamma are only absolutely accurate
# near their zeros, and so are log|Gamma| and digamma on the negative axis).
expect_close <- function(ours, ref, tol, floor, label) {
  err <- abs(ours - ref) / pmax(abs(ref), floor)
  expect_true(all(is.finite(err)), label = label)
  expect_lte(max(err), tol, label = label)
}

log_uniform <- function(n, lo, hi) 10^runif(n, log10(lo), log10(hi))

test_that("lgamma, digamma and trigamma agree with R's over wide ranges", {
  set.seed(20261218)
  n <- 4000
  ranges <- list(
    tiny = log_uniform(n, 1e-300, 1e-3),
    unit = runif(n, 1e-3, 3),
    moderate = runif(n, 3, 30),
    large = log_uniform(n, 30, 1e15),
    huge = log_uniform(n, 1e15, 1e300),
    negative = -runif(n, 0, 30) # non-integers almost surely
  )
  # R's trigamma gives NaN beyond about 1e15 and below about 1e-154 (where
  # 1/x^2 overflows), so its tiny range stops short of that.
  ranges$tiny_trigamma <- log_uniform(n, 1e-150, 1e-3)
  usual <- c("tiny", "unit", "moderate", "large", "huge", "negative")
  cases <- list(
    # function, R's, ranges, relative tolerance, floor of the scale
    list("lgamma", lgamma, usual, 1e-14, 1),
    list("digamma", digamma, usual, 1e-14, 1),
    list("trigamma", trigamma, c("tiny_trigamma", "unit", "moderate", "large", "negative"), 1e-14, 0)
  )
  for (cs in cases) {
    for (rn in cs[[3]]) {
      x <- ranges[[rn]]
      floor <- if (rn == "negative") 1 else cs[[5]]
      # R's reflection rounds pi x, which shows near the poles
      tol <- if (rn == "negative") 1e-9 else cs[[4]]
      expect_close(sm(cs[[1]], x), cs[[2]](x), tol, floor, paste(cs[[1]], rn))
    }
  }
})

test_that("lgamma and digamma keep relative accuracy at their zeros", {
  # Taylor series at the zeros from known constants: lgamma'(1) = -gamma,
  # lgamma''(1) = pi^2/6; lgamma'(2) = 1 - gamma, lgamma''(2) = pi^2/6 - 1;
  # digamma'(x0) = trigamma(x0) and digamma''(x0) from a difference of R's.
  eg <- 0.57721566490153286
  t <- c(-1, 1) %o% 2^-(20:40)
  lg1 <- -eg * t + (pi^2 / 12) * t^2 - (1.2020569031595943 / 3) * t^3
  lg2 <- (1 - eg) * t + ((pi^2 / 6 - 1) / 2) * t^2 - ((1.2020569031595943 - 1) / 3) * t^3
  expect_close(sm("lgamma", 1 + t), lg1, 1e-14, 0, "lgamma near 1")
  expect_close(sm("lgamma", 2 + t), lg2, 1e-14, 0, "lgamma near 2")
  x0 <- 1.4616321449683623
  d1 <- trigamma(x0)
  d2 <- (trigamma(x0 + 1e-4) - trigamma(x0 - 1e-4)) / 2e-4
  # the offsets after rounding x0 + t, from the root itself (x0 + 9.55e-17)
  tx <- ((x0 + t) - x0) - 9.5499954299656977e-17
  expect_close(sm("digamma", x0 + t), d1 * tx + d2 / 2 * tx^2, 1e-12, 0, "digamma near x0")
})

test_that("log I0 and I1/I0 agree with R's besselI from tiny to huge arguments", {
  set.seed(42)
  n <- 4000
  x_mid <- c(runif(n, 1e-3, 40), log_uniform(n, 40, 1e5))
  ref_log_i0 <- log(besselI(x_mid, 0, expon.scaled = TRUE)) + x_mid
  ref_ratio <- besselI(x_mid, 1, expon.scaled = TRUE) / besselI(x_mid, 0, expon.scaled = TRUE)
  # R's log I0 (log of the scaled I0, plus x) is only absolutely accurate
  # where I0 is near 1.
  expect_close(sm("log_bessel_i0", x_mid), ref_log_i0, 1e-14, 0.05, "log I0")
  expect_close(sm("bessel_ratio_i1_i0", x_mid), ref_ratio, 1e-14, 0, "I1/I0")

  # Below 1e-3: the series log I0 = z - z^2/4 + z^3/9 - ..., z = x^2/4, and
  # I1/I0 = x/2 - x^3/16 + x^5/96.
  x_small <- c(log_uniform(n, 1e-300, 1e-3), 2^-1074)
  z <- x_small^2 / 4
  expect_close(sm("log_bessel_i0", x_small), z - z^2 / 4 + z^3 / 9, 1e-15, 2^-1074,
               "log I0 small")
  expect_close(sm("bessel_ratio_i1_i0", x_small), x_small / 2 - x_small^3 / 16 + x_small^5 / 96,
               1e-15, 2^-1074, "I1/I0 small")

  # Huge: log I0 = x - log(2 pi x)/2 + log(1 + 1/(8x) + ...), A = 1 - 1/(2x) - ...
  x_huge <- log_uniform(n, 1e5, 1e308)
  expect_close(sm("log_bessel_i0", x_huge), x_huge - (log(2 * pi) + log(x_huge)) / 2 + 1 / (8 * x_huge),
               1e-15, 0, "log I0 huge")
  expect_close(sm("bessel_ratio_i1_i0", x_huge), 1 - 1 / (2 * x_huge) - 1 / (8 * x_huge^2),
               1e-15, 0, "I1/I0 huge")
  # even and odd
  expect_identical(sm("log_bessel_i0", -x_mid), sm("log_bessel_i0", x_mid))
  expect_identical(sm("bessel_ratio_i1_i0", -x_mid), -sm("bessel_ratio_i1_i0", x_mid))
})

test_that("special arguments give the limits, poles and NaNs documented", {
  nan <- NaN
  cases <- list(
    # function, arguments, expected (bit for bit)
    list("lgamma", c(0, -0, -1, -2, -2^53, 1, 2, Inf, -Inf, NA),
         c(Inf, Inf, Inf, Inf, Inf, 0, 0, Inf, Inf, NA)),
    list("digamma", c(Inf, 1e-320, NA), c(Inf, -Inf, NA)),
    list("trigamma", c(0, -3, Inf, -Inf, 1e-160, NA), c(Inf, Inf, 0, Inf, Inf, NA)),
    list("log_bessel_i0", c(0, -0, Inf, -Inf, NA), c(0, 0, Inf, Inf, NA)),
    list("bessel_ratio_i1_i0", c(0, Inf, -Inf, NA), c(0, 1, -1, NA)),
    list("log1p", c(0, -1, Inf, 1e-300, NA), c(0, -Inf, Inf, 1e-300, NA)),
    list("gamma_shape_from_log_ratio", c(0, -1, Inf, 1e-320, NA), c(Inf, Inf, 0, Inf, NA)),
    list("vonmises_concentration", c(0, 1, 1.5, NA), c(0, Inf, Inf, NA))
  )
  for (cs in cases)
    expect_same_bits(sm(cs[[1]], cs[[2]]), cs[[3]], label = cs[[1]])
  expect_true(all(is.nan(sm("digamma", c(0, -1, -Inf, nan)))))
  expect_true(all(is.nan(sm("log1p", c(-2, -Inf)))))
  expect_true(is.nan(sm("vonmises_concentration", -0.1)))
  expect_true(all(is.nan(sm("student_t_df_update", c(-2, -2), c(0, -1)))))
  expect_same_bits(sm("student_t_df_update", c(NA, -2), c(5, NA)), c(NA_real_, NA_real_))
  expect_identical(sm("student_t_df_update", -1, Inf), Inf)
})

test_that("the M-step solvers find the roots uniroot finds, monotone in their statistic", {
  solve <- function(f, lower, upper) {
    uniroot(f, c(lower, upper), tol = 1e-15 * upper, maxiter = 2000)$root
  }
  # gamma: log(k) - digamma(k) = s; k in [1/(2s), 1/s]
  s <- c(1e-5, 1e-3, 0.05, 0.3, 1, 4, 50, 1e4)
  k <- sm("gamma_shape_from_log_ratio", s)
  k_ref <- vapply(s, function(si) solve(function(k) log(k) - digamma(k) - si, 0.5 / si, 1 / si), 0)
  expect_equal(k, k_ref, tolerance = 1e-9)
  expect_true(all(diff(k) < 0))

  # von Mises: A(kappa) = rbar
  ratio <- function(k) besselI(k, 1, expon.scaled = TRUE) / besselI(k, 0, expon.scaled = TRUE)
  rbar <- c(1e-6, 0.1, 0.45, 0.5, 0.55, 0.9, 0.99, 0.9999)
  kappa <- sm("vonmises_concentration", rbar)
  kappa_ref <- vapply(rbar, function(r) solve(function(k) ratio(k) - r, 2 * r, 2 * r / (1 - r^2)), 0)
  expect_equal(kappa, kappa_ref, tolerance = 1e-9)
  expect_true(all(diff(kappa) > 0))

  # Student t: the ECM equation with the E-step terms at nu_prev
  cstat <- c(-1.001, -1.05, -1.3, -2, -5)
  nu_prev <- c(30, 4, 10, 2.5, 1)
  nu <- sm("student_t_df_update", cstat, nu_prev)
  nu_ref <- vapply(seq_along(cstat), function(i) {
    a <- (nu_prev[i] + 1) / 2
    f <- function(v) -digamma(v / 2) + log(v / 2) + 1 + cstat[i] + digamma(a) - log(a)
    solve(f, 1e-3, 1e6)
  }, 0)
  expect_equal(nu, nu_ref, tolerance = 1e-9)
})

test_that("the entry point checks its arguments", {
  expect_error(sm("gamma", 1), "unknown function 'gamma'")
  expect_error(.Call(Velmora:::C_special_math, "lgamma", 1L, NA_real_), "double")
  expect_error(sm("student_t_df_update", c(-2, -3, -4), c(1, 2)), "length 1 or length")
  expect_identical(sm("lgamma", 3L), log(2))
})

# Trigonometric functions: within `ulps` units in the last place of R's
# (glibc's, correctly reduced), relative, so also near the zeros.
expect_within_ulps <- function(ours, ref, ulps, label) {
  ulp <- 2^(pmax(floor(log2(abs(ref))), -1022) - 52)
  expect_true(all(is.finite(ours)), label = label)
  expect_lte(max(abs(ours - ref) / ulp), ulps, label = label)
}

random_sign <- function(x) x * sample(c(-1, 1), length(x), replace = TRUE)

test_that("sin and cos agree with R's from tiny to huge arguments", {
  set.seed(18)
  n <- 4000
  ranges <- list(
    tiny = random_sign(log_uniform(n, 1e-300, 1e-5)),
    octant = runif(n, -pi / 4, pi / 4),
    moderate = runif(n, -20, 20),
    wide = runif(n, -1e5, 1e5),
    cody_waite_edge = random_sign(runif(n, 1e5, 2^20 + 1e4)), # both reductions
    huge = random_sign(log_uniform(n, 2^20, 1e308)),
    # the doubles nearest k pi/2, where the reduction cancels the most
    near_zeros = (sample(2^21, n) - 2^20) * (pi / 2)
  )
  for (rn in names(ranges)) {
    x <- ranges[[rn]]
    expect_within_ulps(sm("sin", x), sin(x), 1, paste("sin", rn))
    expect_within_ulps(sm("cos", x), cos(x), 1, paste("cos", rn))
  }
  # values known to 20 digits (mpmath), independent of any libm
  x <- c(pi, 1e22, 2^1023)
  expect_within_ulps(sm("sin", x),
                     c(1.2246467991473531772e-16, -0.85220084976718880178, 0.56312777985088401345),
                     1, "sin of known values")
  expect_within_ulps(sm("cos", c(1e22, 2^1023)), c(0.52321478539513894549, -0.82636983461414799450),
                     1, "cos of known values")
})

test_that("atan2 agrees with R's over all quadrants and magnitudes", {
  set.seed(2)
  n <- 8000
  pairs <- list(
    wide = list(random_sign(log_uniform(n, 1e-300, 1e300)), random_sign(log_uniform(n, 1e-300, 1e300))),
    unit = list(runif(n, -1, 1), runif(n, -1, 1)),
    # ratios at the piece ends 7/16, 11/16 and at 1
    ends = list(random_sign(rep(c(7 / 16, 11 / 16, 1), length.out = n) * (1 + runif(n, -1e-6, 1e-6))),
                random_sign(rep(1, n))),
    subnormal = list(random_sign(log_uniform(n, 1e-320, 1e-300)), random_sign(runif(n, 0.5, 2)))
  )
  for (pn in names(pairs)) {
    y <- pairs[[pn]][[1]]
    x <- pairs[[pn]][[2]]
    for (swap in c(FALSE, TRUE)) {
      a <- if (swap) x else y
      b <- if (swap) y else x
      ref <- atan2(a, b)
      ours <- sm("atan2", a, b)
      # a subnormal result has fewer bits: count those in absolute ulps
      expect_within_ulps(ours, ref, 1, paste("atan2", pn, if (swap) "swapped" else ""))
    }
  }
})

test_that("sin, cos and atan2 give C99's special values, signed zeros included", {
  y0 <- c(0, -0)
  cases <- list(
    # function, first argument, second (atan2 only), expected (bit for bit)
    list("sin", c(0, -0, 1e-300, -1e-300, 2^-1074), NA, c(0, -0, 1e-300, -1e-300, 2^-1074)),
    list("cos", c(0, -0, 1e-300), NA, c(1, 1, 1)),
    list("atan2", y0, c(0, 0), y0),
    list("atan2", y0, c(-0, -0), c(pi, -pi)),
    list("atan2", y0, c(3, 3), y0),
    list("atan2", y0, c(-3, -3), c(pi, -pi)),
    list("atan2", c(2, -2, 2, -2), c(0, 0, -0, -0), c(pi, -pi, pi, -pi) / 2),
    list("atan2", c(2, -2), c(-Inf, -Inf), c(pi, -pi)),
    list("atan2", c(2, -2), c(Inf, Inf), y0),
    list("atan2", c(Inf, -Inf, Inf, -Inf), c(5, 5, -5, -5), c(pi, -pi, pi, -pi) / 2),
    list("atan2", c(Inf, -Inf), c(-Inf, -Inf), c(3, -3) * pi / 4),
    list("atan2", c(Inf, -Inf), c(Inf, Inf), c(pi, -pi) / 4),
    list("atan2", c(1, -1, 1, -1), c(1, 1, -1, -1), c(1, -1, 3, -3) * pi / 4)
  )
  for (cs in cases)
    expect_same_bits(sm(cs[[1]], cs[[2]], cs[[3]]), cs[[4]],
                     label = paste(cs[[1]], deparse(cs[[2]]), deparse(cs[[3]])))
  expect_true(all(is.nan(sm("sin", c(Inf, -Inf, NaN)))))
  expect_true(all(is.nan(sm("cos", c(Inf, -Inf, NaN)))))
  expect_true(all(is.na(sm("sin", NA))) && all(is.na(sm("cos", NA))))
  expect_true(all(is.nan(sm("atan2", c(NaN, 1, NaN, Inf), c(1, NaN, NaN, NaN)))))
  expect_true(is.na(sm("atan2", NA, 1)))
})
