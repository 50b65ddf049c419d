# What a new user meets first: names, messages in the user's terms, checks
# of the OU statistics, and the tables that compare and tidy fits.

test_that("OU statistics are matched by name, refused when misnamed or impossible", {
  set.seed(2)
  sim <- thmm_simulate(300, G = cbind(level = c(-2, 4), rate = c(1, 2)), init = c(0.5, 0.5),
                       trans = iface_trans2, model = "ou", kappa = 0.5)
  ref <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = 0.5)
  swapped <- thmm_fit(sim$O[, c(2, 1, 3, 4)], nstates = 2, model = "ou", kappa = 0.5)
  expect_identical(swapped$G, ref$G)
  expect_identical(swapped$loglik, ref$loglik)
  expect_identical(colnames(swapped$O), colnames(sim$O))
  # unnamed columns are read in order, as before
  expect_identical(thmm_fit(unname(sim$O), nstates = 2, model = "ou", kappa = 0.5)$G, ref$G)
  misnamed <- sim$O
  colnames(misnamed)[3] <- "x2"
  expect_error(thmm_fit(misnamed, nstates = 2, model = "ou", kappa = 0.5),
               "named increment, int_x, int_x2, int_x_dx (or unnamed, in that order), not increment, int_x, x2, int_x_dx",
               fixed = TRUE)
  bad <- sim$O
  bad[5, "int_x2"] <- -1
  expect_error(thmm_fit(bad, nstates = 2, model = "ou", kappa = 0.5),
               "'int_x2' (the time integral of x^2 over each stretch), must not be negative: row 5",
               fixed = TRUE)
})

test_that("states count as identical against the data's spread, not the values' size", {
  set.seed(1)
  expect_no_warning(far <- thmm_fit(faithful$waiting + 1e8, nstates = 2, model = "gaussian"))
  expect_equal(unname(diff(far$G[, 1])), 25, tolerance = 0.05)
  # equal means with different variances are two states, not one
  expect_no_warning(thmm_fit(c(rnorm(100, sd = 0.5), rnorm(100, sd = 2)), G = c(0, 0),
                             variances = c(0.25, 4), model = "gaussian", maxit = 0))
  expect_warning(thmm_fit(faithful$waiting + 1e8, G = c(1e8 + 70, 1e8 + 70), kappa = 1 / 72),
                 "states 1 and 2 are identical")
})

test_that("data the arithmetic cannot carry, and empty or zero-sized requests, are named plainly", {
  set.seed(1)
  cases <- list(
    list(quote(thmm_fit(faithful$waiting * 1e160, 2)),
         "'O' column 'V1' is too large for double precision arithmetic"),
    list(quote(thmm_fit(faithful$waiting * 1e-300, 2, model = "gaussian")),
         "'O' column 'V1' varies too little for double precision arithmetic"),
    list(quote(thmm_fit(data.frame(w = faithful$waiting * 1e-200), 2)), "'O' column 'w' varies too little"),
    list(quote(thmm_fit(list(a = rnorm(10), b = numeric(0)), 2)),
         "'O' sequence 'b' has no rows"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  # scales the arithmetic carries are fitted as before
  set.seed(1)
  small <- thmm_fit(faithful$waiting * 1e-150, 2)
  set.seed(1)
  # (the convergence test is relative to a log-likelihood shifted by the scale)
  expect_equal(unname(small$G) * 1e150, unname(thmm_fit(faithful$waiting, 2)$G),
               tolerance = 1e-3)
  fit <- thmm_fit(faithful$waiting, G = c(55, 80), kappa = 1 / 72)
  none <- simulate(fit, nsim = 0)
  expect_length(none, 0L)
  expect_false(is.null(attr(none, "seed")))
  # the k-means start's give-up warning is the start's own business
  expect_silent(Velmora:::quiet_kmeans(warning("Quick-TRANSfer stage steps exceeded maximum (= 500000)")))
  expect_warning(Velmora:::quiet_kmeans(warning("another")), "another")
})

test_that("the squared-distance model says once when columns' spreads differ tenfold", {
  set.seed(1)
  expect_message(fit <- thmm_fit(faithful, 2),
                 "differ in spread by 11.9 times \\(sd of eruptions 1.14, of waiting 13.6\\).*model = \"gaussian\"")
  expect_silent(suppressMessages(thmm_fit(faithful, 2)))
  set.seed(1)
  expect_silent(thmm_fit(scale(faithful), 2))
  expect_silent(thmm_fit(faithful, 2, model = "gaussian"))
})

test_that("stationary_distribution() takes a fit", {
  set.seed(1)
  fit <- thmm_fit(faithful$waiting, nstates = 2)
  pi <- stationary_distribution(fit)
  expect_equal(as.vector(pi %*% fit$trans), unname(pi), tolerance = 1e-12)
  expect_identical(pi, stationary_distribution(fit$trans))
  expect_named(pi, c("state1", "state2"))
})

test_that("anova() tests nested fits by their likelihood ratio", {
  set.seed(1)
  shared <- thmm_fit(faithful$waiting, nstates = 2)
  set.seed(1)
  per_state <- thmm_fit(faithful$waiting, nstates = 2, model = "gaussian")
  tab <- anova(per_state, shared)
  expect_s3_class(tab, "anova")
  expect_identical(rownames(tab), c("shared", "per_state"))
  expect_identical(tab$npar, c(6L, 7L))
  chisq <- 2 * (as.numeric(logLik(per_state)) - as.numeric(logLik(shared)))
  expect_equal(tab$Chisq[2], chisq)
  expect_equal(tab$`Pr(>Chisq)`[2], 1 - pchisq(chisq, 1))
  expect_equal(tab$AIC, c(AIC(shared), AIC(per_state)))
  expect_error(anova(shared), "at least two fits")
  expect_error(anova(shared, thmm_fit(faithful$waiting[-1], G = c(55, 80))),
               "fit 2 has other data")
})

test_that("tidy, glance and augment read a fit as tables", {
  skip_if_not_installed("generics")
  set.seed(1)
  fit <- thmm_fit(faithful$waiting, nstates = 2)
  td <- generics::tidy(fit, se = FALSE)
  expect_identical(names(td), c("term", "estimate"))
  expect_identical(td$estimate[td$term == "G[state2, V1]"], unname(fit$G[2, 1]))
  expect_identical(td$estimate[td$term == "trans[state1 -> state2]"], fit$trans[1, 2])
  full <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(names(full), c("term", "estimate", "std.error", "conf.low", "conf.high"))
  expect_equal(full$std.error, summary(fit)$coefficients$std.error)
  gl <- generics::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_equal(gl$AIC, AIC(fit))
  expect_identical(gl$nobs, 272L)
  au <- generics::augment(fit)
  expect_identical(names(au), c("sequence", "time", "V1", ".state", ".prob_state1", ".prob_state2"))
  expect_identical(au$.state, fit$states)
  # a frame fitted from `data`, given back in its own order, lines up with the fit
  d <- data.frame(day = rep(1:2, each = 136), minute = rep(136:1, 2), w = faithful$waiting)
  set.seed(1)
  by_day <- thmm_fit(data = d, response = "w", id = "day", time = "minute", nstates = 2)
  mine <- generics::augment(by_day, data = d)
  expect_identical(mine$w, unname(by_day$O[, 1]))
  expect_identical(mine$minute, by_day$frame$times)
})
