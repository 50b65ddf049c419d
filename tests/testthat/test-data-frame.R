# Long data frames: the fit of a frame is the fit of the sequences split()
# makes of it by hand, whatever the order of its rows.

long_frame <- function(seed = 31) {
  set.seed(seed)
  n <- c(b = 70, a = 90, c = 60)
  sim <- thmm_simulate(unname(n), G = rbind(c(0, 5), c(3, 1)), init = c(0.5, 0.5),
                       trans = iface_trans2, kappa = 1)
  data.frame(track = rep(names(n), n),
             t = unlist(lapply(n, function(k) cumsum(rexp(k)))),
             speed = sim$O[, 1], turn = sim$O[, 2], light = rnorm(sum(n)))
}

test_that("a frame is sorted by id and time and fitted as the sequences split() gives", {
  d <- long_frame()
  d$turn[c(5, 100)] <- NA
  by_hand <- lapply(split(d, d$track), function(s) as.matrix(s[order(s$t), c("speed", "turn")]))
  set.seed(1)
  ref <- thmm_fit(by_hand, nstates = 2, model = "gaussian", maxit = 50)
  shuffled <- d[sample(nrow(d)), ]
  set.seed(1)
  fit <- thmm_fit(data = shuffled, response = c("speed", "turn"), id = "track", time = "t",
                  nstates = 2, model = "gaussian", maxit = 50)
  expect_identical(fit$G, ref$G)
  expect_identical(fit$loglik, ref$loglik)
  expect_identical(fit$lengths, c(a = 90L, b = 70L, c = 60L))
  # the formula form and the default response (all columns but keys and X)
  set.seed(1)
  form <- thmm_fit(cbind(speed, turn) ~ 1, data = shuffled, id = "track", time = "t",
                   nstates = 2, model = "gaussian", maxit = 50)
  expect_identical(form$G, ref$G)
  set.seed(1)
  rest <- thmm_fit(data = shuffled, id = "track", time = "t", X = "light", nstates = 2,
                   model = "gaussian", maxit = 50)
  expect_identical(colnames(rest$G), c("speed", "turn"))
  expect_identical(colnames(rest$H), "light")
  expect_identical(rest$G, ref$G)

  # ids and times come back with the results, in the sorted order
  sorted <- d[order(d$track, d$t), ]
  frame <- as.data.frame(fit)
  expect_identical(names(frame)[1:3], c("track", "t", "state"))
  expect_identical(frame$track, sorted$track)
  expect_identical(frame$t, sorted$t)
  expect_identical(frame$state, ref$states)
  paths <- viterbi_path(fit, by_sequence = TRUE)
  expect_named(paths, c("a", "b", "c"))
  expect_identical(names(paths$b), as.character(sorted$t[sorted$track == "b"]))
  expect_identical(unname(unlist(paths)), ref$states)
  expect_identical(rownames(posterior_probs(fit, by_sequence = TRUE)$c),
                   as.character(sorted$t[sorted$track == "c"]))
  expect_identical(rownames(fitted(fit, by_sequence = TRUE)$a),
                   as.character(sorted$t[sorted$track == "a"]))
  # new readings in the same columns, in any order, sorted the same way
  new <- shuffled[shuffled$track != "a", ]
  expect_identical(predict(fit, newdata = new, init = "fitted"),
                   predict(ref, newdata = by_hand[c("b", "c")], init = "fitted"))
  expect_named(predict(fit, newdata = new, by_sequence = TRUE), c("b", "c"))
  ahead <- predict(fit, h = 2)
  expect_identical(names(ahead)[1:2], c("track", "step"))
  expect_identical(ahead[-1], predict(ref, h = 2)[-1])
})

test_that("a factor id keeps its levels' order; without time the rows keep theirs", {
  x <- c(1, 2, 3, 10, 11, 12, 13)
  d <- data.frame(id = factor(c("z", "z", "z", "y", "y", "y", "y"), levels = c("z", "y")),
                  x = x)
  fit <- thmm_fit(data = d, id = "id", G = c(1, 11), kappa = 1)
  expect_identical(fit$lengths, c(z = 3L, y = 4L))
  expect_identical(unname(fit$O[, 1]), x)
  frame <- as.data.frame(fit)
  expect_identical(names(frame)[1:2], c("id", "time"))
  expect_identical(frame$time, c(1:3, 1:4))
  # no id: one sequence; dates order the rows and come back as dates
  days <- as.Date("2024-03-01") + c(3, 0, 2, 1)
  one <- thmm_fit(data = data.frame(day = days, y = c(4, 1, 3, 2)), time = "day",
                  G = c(1, 4), kappa = 1)
  expect_identical(unname(one$O[, 1]), c(1, 2, 3, 4))
  expect_identical(as.data.frame(one)$day, sort(days))
})

test_that("a path under the OU model is cut at its own times, track by track", {
  set.seed(5)
  sim <- thmm_simulate(G = cbind(level = c(-2, 4), rate = c(1, 2)), init = c(0.5, 0.5),
                       trans = iface_trans2, model = "ou", kappa = 0.5,
                       times = list(c(0, cumsum(rexp(400, 5))), c(0, cumsum(rexp(300, 5)))))
  tracks <- data.frame(id = rep(c("a", "b"), lengths(sim$times)),
                       time = unlist(sim$times), position = unlist(sim$path))
  O <- lapply(split(tracks, tracks$id), function(d) ou_stats(d$position, times = d$time))
  ref <- thmm_fit(O, nstates = 2, model = "ou")
  fit <- thmm_fit(data = tracks[nrow(tracks):1, ], response = "position", id = "id",
                  time = "time", nstates = 2, model = "ou")
  expect_identical(fit$G, ref$G)
  expect_identical(fit$kappa, ref$kappa)
  frame <- as.data.frame(fit)
  expect_identical(frame$time, unlist(lapply(O, attr, "start_time"), use.names = FALSE))
  expect_identical(as.character(frame$id), rep(c("a", "b"), vapply(O, nrow, 1L)))
  expect_error(thmm_fit(data = transform(tracks, position = replace(position, 3, NA)),
                        response = "position", id = "id", time = "time", nstates = 2,
                        model = "ou"),
               "'position' has missing values in sequence 'a'")
})

test_that("frames that cannot be read say which column is at fault", {
  d <- data.frame(id = c(1, 1, 2, 2), t = c(1, 2, 1, 1), x = c(1, 2, 3, 4),
                  s = letters[1:4])
  cases <- list(
    list(quote(thmm_fit(data = d, response = "x", id = "id", time = "t", nstates = 1)),
         "the time column 't' must increase within each sequence: sequence '2' has time 1 twice"),
    list(quote(thmm_fit(data = d, response = "y", nstates = 1)), "there is no column 'y'"),
    list(quote(thmm_fit(data = d, response = "s", nstates = 1)), "'s' is not numeric"),
    list(quote(thmm_fit(data = d, id = "track", nstates = 1)), "there is no column 'track'"),
    list(quote(thmm_fit(data = transform(d, id = c(1, NA, 2, 2)), response = "x",
                        id = "id", nstates = 1)), "the id column 'id' must not have missing"),
    list(quote(thmm_fit(x ~ id, data = d, nstates = 1)), "right side of the formula must be 1"),
    list(quote(thmm_fit(x ~ 1, nstates = 1)), "a formula needs 'data'"),
    list(quote(thmm_fit(d$x, data = d, nstates = 1)), "either as 'O' or as 'data'"),
    list(quote(thmm_fit(data = d, response = "x", lengths = c(2, 2), nstates = 1)),
         "'lengths' is not used with 'data'"),
    list(quote(thmm_fit(d$x, id = "id", nstates = 1)), "'id' names columns of 'data'"),
    list(quote(thmm_fit(nstates = 1)), "'O' is needed"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
})

test_that("a frame passed as O with key-like columns is fitted with a warning that says how to declare them", {
  d <- data.frame(ID = rep(1:2, each = 20), time = c(1:20, 1:20), value = faithful$waiting[1:40])
  # (and the squared-distance model notes the columns' unequal spreads)
  expect_warning(suppressMessages(thmm_fit(d, G = cbind(c(1, 2), c(5, 15), c(55, 80)), kappa = 0.1)),
                 "'ID', 'time' that look like an id or a time.*thmm_fit\\(data = O, response = \"value\", id = \"ID\", time = \"time\"")
  expect_silent(thmm_fit(d["value"], G = c(55, 80), kappa = 0.1))
})
