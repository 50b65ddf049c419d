# Messages in the user's terms where R's own would leak through, and the
# guards that say what a long job will cost before it starts.

test_that("state counts beyond the data or R's integers are refused in words", {
  x <- faithful$waiting
  expect_error(thmm_fit(x, nstates = 3e9),
               "'nstates' must not exceed the number of observed rows (272)", fixed = TRUE)
  expect_error(thmm_fit(x, G = c(50, 80), nstates = 3e9), "'nstates' must be at most")
  # as many states as distinct rows: each row its own state, not kmeans' error
  fit <- thmm_fit(c(9, 1, 5), nstates = 3, kappa = 1, maxit = 0)
  expect_identical(unname(fit$G[, 1]), c(1, 5, 9))
})

test_that("new data frames go by column name, and one naming none is refused", {
  fit <- thmm_fit(cbind(a = faithful$eruptions, b = faithful$waiting / 20), nstates = 2,
                  kappa = 1)
  swapped <- data.frame(b = c(4, 2.5), a = c(4, 2))
  expect_identical(predict(fit, newdata = swapped),
                   predict(fit, newdata = cbind(a = c(4, 2), b = c(4, 2.5))))
  expect_error(predict(fit, newdata = data.frame(x = c(4, 2), y = c(4, 2.5))),
               "'newdata' must have the columns of the fitted data (a, b), not x, y",
               fixed = TRUE)
})

test_that("long forecasts say what they hold, stop early at the fixed point, and refuse the impossible", {
  fit <- thmm_fit(faithful$waiting, G = c(55, 80), kappa = 1 / 72, maxit = 10)
  # the steps past the fixed point are copies of the loop's own values
  p <- c(0.3, 0.7)
  trans <- unname(fit$trans)
  loop <- matrix(0, 400, 2)
  for (k in 1:400) loop[k, ] <- p <- as.vector(p %*% trans)
  expect_identical(Velmora:::state_forecast(c(0.3, 0.7), trans, 400L), loop)
  expect_message(long <- predict(fit, h = 4e6), "forecasting 4,000,000 steps for 1 sequence")
  expect_identical(nrow(long), 4000000L)
  expect_silent(predict(fit, h = 10))
  expect_error(predict(fit, h = 3e9), "more rows than a matrix can hold")
})
