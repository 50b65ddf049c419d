test_that("ou_stats matches hand-computed values on a short path", {
  x <- c(0, 1, 3, 2, 2)          # two units, two steps of length 1/2 each
  # unit 1: 0, 1, 3    unit 2: 3, 2, 2
  expected <- rbind(c(3, 0.5 * (0.5 + 2), 0.5 * (0.5 + 5), (9 - 0) / 2),
                    c(-1, 0.5 * (2.5 + 2), 0.5 * (6.5 + 4), (4 - 9) / 2))
  colnames(expected) <- c("increment", "int_x", "int_x2", "int_x_dx")
  # squared steps 1 + 4 + 1 + 0 over two units of time
  attr(expected, "quadratic_variation") <- 3
  attr(expected, "total_time") <- 2
  expect_identical(ou_stats(x, 2), expected)
  expect_identical(ou_stats(as.integer(x), 2), expected)
})

test_that("the Stratonovich column is half the difference of the squared end values", {
  set.seed(31)
  x <- cumsum(rnorm(7 * 40 + 1))
  s <- ou_stats(x, 40)
  ends <- x[seq(1, length(x), by = 40)]
  expect_equal(s[, "int_x_dx"], diff(ends^2) / 2, tolerance = 1e-12)
  expect_equal(s[, "increment"], diff(ends))
})

test_that("the integrals follow the trapezoid rule and integrate lines exactly", {
  m <- 8
  x <- seq(0, 3, by = 1 / m)     # x = t over three units
  s <- ou_stats(x, m)
  expect_equal(s[, "int_x"], c(0.5, 1.5, 2.5))                   # exact for a line
  # trapezoid error for t^2 over a unit is h^2 / 6
  expect_equal(s[, "int_x2"], diff((0:3)^3) / 3 + 1 / (6 * m^2))
  one_step <- ou_stats(c(1, 3, 2), 1)
  expect_equal(one_step[, "int_x"], c(2, 2.5))
  expect_equal(one_step[, "int_x2"], c(5, 6.5))
})

test_that("ou_stats refuses paths that do not split into whole units", {
  expect_error(ou_stats(1:6, 2), "n \\* steps_per_unit \\+ 1 samples")
  expect_error(ou_stats(1, 1), "n \\* steps_per_unit \\+ 1 samples")
  expect_error(ou_stats(c(0, NA, 1), 2), "'x' must contain only finite values")
  expect_error(ou_stats(letters, 1), "'x' must be a numeric vector")
  for (bad in list(0, 1.5, c(1, 2), NA))
    expect_error(ou_stats(1:5, bad), "'steps_per_unit' must be a single whole number")
})
