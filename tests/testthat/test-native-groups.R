# Column groups: a fit of several emission families, each over its own
# columns of O, reached through the control list's `groups` element.

groups_fit <- function(O, lengths, G, init, trans, groups = NULL, ...) {
  control <- utils::modifyList(list(kappa = 0.5, maxit = 0L, minit = 0L, tol = 0,
                                    verbose = 0L), list(...))
  if (!is.null(groups)) control$groups <- groups
  .Call(Velmora:::C_thmm_fit_sequences, O, NULL, as.integer(lengths), G, NULL, init, trans,
        control)
}

group <- function(family, columns) list(family = family, columns = as.integer(columns))

sticky_chain <- function(S, stay = 0.9) {
  A <- matrix((1 - stay) / (S - 1), S, S)
  diag(A) <- stay
  A
}

test_that("a family split into groups over its columns gives the bits of one group", {
  set.seed(3)
  O <- cbind(rnorm(200, rep(c(-2, 2), each = 50)), rnorm(200, rep(c(1, -1), each = 50)))
  O[sample(length(O), 30)] <- NA
  G <- cbind(c(-1, 1), c(0.5, -0.5), c(1, 2), c(1.5, 1))
  one <- groups_fit(O, c(120, 80), G, c(0.5, 0.5), sticky_chain(2), model = 2L, maxit = 8L,
                    variance_floor = c(1e-3, 1e-3), arithmetic = 1L)
  split <- groups_fit(O, c(120, 80), G[, c(1, 3, 2, 4)], c(0.5, 0.5), sticky_chain(2),
                      groups = list(group("gaussian", 1), group("gaussian", 2)), maxit = 8L,
                      variance_floor = c(1e-3, 1e-3), arithmetic = 1L)
  expect_identical(split$G, one$G[, c(1, 3, 2, 4)])
  expect_identical(split[c("loglik", "posterior", "trans", "states")],
                   one[c("loglik", "posterior", "trans", "states")])
})

test_that("a mixed fit scores the sum of its groups' log densities", {
  set.seed(5)
  n <- 150
  ou <- sim_ou_stats(n, a = c(-1, 2), b = c(1, 1), trans = sticky_chain(2), kappa = 0.5,
                     sub = 10L)$O
  y <- rnorm(n, 3)
  O <- cbind(y, ou)
  G <- cbind(c(0.5, 3.5), c(2, 1), c(-0.8, 1.5), c(0.7, 1.2))
  init <- c(0.3, 0.7)
  trans <- sticky_chain(2, 0.8)
  fit <- groups_fit(O, n, G, init, trans,
                    groups = list(group("gaussian", 1), group("ou", 2:5)),
                    variance_floor = rep(1e-3, 5))
  logE <- sapply(1:2, function(j) dnorm(y, G[j, 1], sqrt(G[j, 2]), log = TRUE)) +
    ref_emission(ou, G[, 3:4], 0.5, 1L)
  expect_equal(fit$loglik, ref_forward_backward(init, trans, logE)$loglik,
               tolerance = 1e-11)
})

test_that("the split E-step and M-step learn the groups from the control list", {
  set.seed(7)
  lengths <- c(70, 50, 90)
  O <- cbind(sim_ou_stats(sum(lengths), a = c(-2, 3), b = c(1, 2), trans = sticky_chain(2),
                          kappa = 0.5, sub = 10L)$O, runif(sum(lengths), 0.5, 1.5))
  O[sample(nrow(O), 10), 2] <- NA
  p <- list(G = cbind(c(-1, 2), c(0.6, 1.5)), H = NULL, init = c(0.5, 0.5),
            trans = sticky_chain(2))
  ctl <- list(kappa = 0.5, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
              groups = list(group("ou", 1:5)))
  mem <- do.call(groups_fit, c(list(O, lengths, p$G, p$init, p$trans),
                               utils::modifyList(ctl, list(maxit = 4L))))
  for (it in 1:4) {
    e <- .Call(Velmora:::C_thmm_estep, O, NULL, as.integer(lengths), p$G, NULL, p$init,
               p$trans, ctl)
    pooled <- Reduce(`+`, lapply(seq_len(ncol(e$statistics)), function(k) e$statistics[, k]))
    p <- .Call(Velmora:::C_thmm_solve, pooled, length(lengths), e$observed, p$G, NULL,
               p$init, p$trans, ctl)
  }
  expect_identical(p[c("G", "init", "trans")], mem[c("G", "init", "trans")])
  # a model code alone means unit-time OU stretches: the timed block is refused
  expect_error(.Call(Velmora:::C_thmm_solve, pooled, length(lengths), e$observed, p$G, NULL,
                     p$init, p$trans, utils::modifyList(ctl, list(groups = NULL, model = 1L))),
               "'statistics' must be a double vector of 21 values")
})

test_that("bad groups are refused with a message naming the fault", {
  O <- matrix(rnorm(40), 20, 2)
  G <- matrix(0, 2, 2)
  gaussian_G <- cbind(G, 1, 1)
  call <- function(groups, G = matrix(0, 2, 2))
    groups_fit(O, 20, G, c(0.5, 0.5), sticky_chain(2), groups = groups,
               variance_floor = c(1, 1))
  cases <- list(
    list(list(group("poissonn", 1:2)), G,
         "unknown family 'poissonn' \\(the families are sqdist, ou, gaussian"),
    list(list(group("sqdist", c(1, 1))), G, "every column of 'O' to exactly one group"),
    list(list(group("sqdist", 1)), G, "every column of 'O' to exactly one group"),
    list(list(group("sqdist", 1), group("sqdist", 3)), G,
         "every column of 'O' to exactly one group"),
    list(list(group("sqdist", 1), group("ou", 2)), G, "family 'ou' cannot take 1 columns"),
    list(list(group("sqdist", 1), group("gaussian", 2)), G, "'G' has the wrong dimensions"),
    list(list(group("ou", 1:2)), G, "OU model requires 4 statistics"),
    list(list(list(family = "sqdist")), G, "each a list of 'family'"),
    list(list(list(family = "sqdist", columns = c(1, 2))), G, "each a list of 'family'"),
    list("sqdist", G, "each a list of 'family'"),
    list(list(), G, "each a list of 'family'")
  )
  for (case in cases) expect_error(call(case[[1]], case[[2]]), case[[3]])
  expect_identical(call(list(group("gaussian", 2:1)), gaussian_G)$iter, 0L)
})
