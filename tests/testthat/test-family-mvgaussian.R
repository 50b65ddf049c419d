# The mvgaussian family: its log-likelihood (marginal densities over the
# observed coordinates) against a forward recursion written in plain R, the
# fit as a fixed point an optimiser cannot improve, one column as the
# gaussian family, recovery, the split E-step, bad input.

mv_forward <- function(logE, lengths, init, trans) {
  ends <- cumsum(lengths)
  total <- 0
  for (s in seq_along(lengths)) {
    prior <- init
    for (t in (ends[s] - lengths[s] + 1):ends[s]) {
      shift <- max(logE[t, ])
      a <- prior * exp(logE[t, ] - shift)
      total <- total + log(sum(a)) + shift
      prior <- as.vector((a / sum(a)) %*% trans)
    }
  }
  total
}

# log N(x_o; mu_o, Sigma_oo) per row and state, by solve() and determinant().
mv_logE <- function(O, means, covs) {
  vapply(seq_len(nrow(means)), function(j) vapply(seq_len(nrow(O)), function(t) {
    o <- which(!is.na(O[t, ]))
    if (!length(o)) return(0)
    V <- covs[[j]][o, o, drop = FALSE]
    r <- O[t, o] - means[j, o]
    -0.5 * (length(o) * log(2 * pi) + as.numeric(determinant(V)$modulus) +
              sum(r * solve(V, r)))
  }, 0), numeric(nrow(O)))
}

mv_simulate <- function(n, means, covs, trans, seed) {
  set.seed(seed)
  s <- integer(n)
  s[1] <- 1L
  for (t in seq_len(n - 1)) s[t + 1] <- sample.int(nrow(means), 1, prob = trans[s[t], ])
  x <- matrix(vapply(s, function(j) means[j, ] + drop(rnorm(ncol(means)) %*% chol(covs[[j]])),
                     numeric(ncol(means))), n, ncol(means), byrow = TRUE)
  colnames(x) <- c("dx", "dy", "dz")[seq_len(ncol(means))]
  list(O = x, states = s)
}

tri <- function(m) m[lower.tri(m, diag = TRUE)]
sticky <- matrix(c(0.95, 0.05, 0.04, 0.96), 2, byrow = TRUE)
covs3 <- list(matrix(c(1, 0.6, 0.2, 0.6, 2, -0.4, 0.2, -0.4, 1.5), 3),
              matrix(c(0.5, -0.2, 0, -0.2, 1, 0.3, 0, 0.3, 0.8), 3))
means3 <- rbind(c(0, 1, -1), c(2, -1, 0.5))

test_that("the log-likelihood is the forward recursion over marginal densities", {
  sim <- mv_simulate(300, means3, covs3, sticky, 1)
  O <- sim$O
  O[sample(length(O), 120)] <- NA
  O[5, ] <- NA
  lengths <- c(100, 1, 199)
  means <- means3 + 0.2
  covs <- lapply(covs3, function(m) m * 1.1)
  G <- cbind(means, rbind(tri(covs[[1]]), tri(covs[[2]])))
  want <- mv_forward(mv_logE(O, means, covs), lengths, c(0.3, 0.7), sticky)
  for (arithmetic in 0:1) {
    got <- .Call(Velmora:::C_thmm_fit_sequences, O, NULL, as.integer(lengths), G, NULL,
                 c(0.3, 0.7), sticky,
                 list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
                      arithmetic = arithmetic, variance_floor = rep(1e-6, 3),
                      groups = list(list(family = "mvgaussian", columns = 1:3))))
    expect_equal(got$loglik, want, tolerance = 1e-12)
  }
})

test_that("with gaps the fit is a fixed point that an optimiser does not improve", {
  sim <- mv_simulate(250, means3[, 1:2], lapply(covs3, `[`, 1:2, 1:2), sticky, 2)
  O <- sim$O
  O[sample(length(O), 50)] <- NA
  fit <- thmm_fit(O, nstates = 2, model = "mvgaussian", tol = 1e-13, maxit = 5000)
  expect_true(fit$converged)
  expect_true(all(diff(fit$loglik) > -1e-9 * abs(fit$loglik[-1])))
  p <- fit$params
  # the means and the Cholesky factors of the covariances, free
  at <- function(theta) {
    means <- matrix(theta[1:4], 2)
    covs <- lapply(1:2, function(j) {
      L <- matrix(c(theta[4 + 3 * j - 2], theta[4 + 3 * j - 1], 0, theta[4 + 3 * j]), 2)
      L %*% t(L)
    })
    mv_forward(mv_logE(O, means, covs), 250, fit$init, fit$trans)
  }
  chol_lower <- function(j) tri(t(chol(mvgaussian_covariance(fit)[, , j])))
  theta <- c(p$mean, chol_lower(1), chol_lower(2))
  expect_equal(as.numeric(logLik(fit)), at(theta), tolerance = 1e-10)
  best <- optim(theta, at, control = list(fnscale = -1, reltol = 1e-14, maxit = 600))
  expect_lte(best$value - as.numeric(logLik(fit)), 1e-6)
})

test_that("over one column it is the gaussian family", {
  sim <- mv_simulate(300, cbind(c(-1, 2)), list(matrix(1), matrix(0.3)), sticky, 3)
  O <- sim$O
  O[sample(300, 30)] <- NA
  set.seed(4)
  mv <- thmm_fit(O, nstates = 2, model = "mvgaussian")
  set.seed(4)
  plain <- thmm_fit(O, nstates = 2, model = list(dx = "gaussian"))
  expect_equal(as.numeric(logLik(mv)), as.numeric(logLik(plain)), tolerance = 1e-10)
  expect_equal(unname(mv$params$covariance), unname(plain$params$variance), tolerance = 1e-8)
  expect_equal(unname(mv$params$mean), unname(plain$params$mean), tolerance = 1e-8)
})

test_that("means and covariances are recovered from rows with missing coordinates", {
  sim <- mv_simulate(3000, means3, covs3, sticky, 5)
  O <- sim$O
  O[sample(length(O), 900)] <- NA
  set.seed(5)
  fit <- thmm_fit(O, nstates = 2, model = list(v = list("mvgaussian", columns = colnames(O))))
  expect_equal(unname(fit$params$mean), means3, tolerance = 0.08)
  covs <- mvgaussian_covariance(fit)
  expect_equal(dimnames(covs)[[1]], colnames(O))
  for (j in 1:2) expect_equal(unname(covs[, , j]), covs3[[j]], tolerance = 0.12)
  expect_gt(mean(viterbi_path(fit) == sim$states), 0.95)
  expect_identical(attr(logLik(fit), "df"), as.integer(1 + 2 + 2 * (3 + 6)))
  again <- simulate(fit, seed = 1)[[1]]
  expect_equal(cor(again$O[again$states == 1, ], use = "complete.obs")[1, 2],
               cov2cor(covs3[[1]])[1, 2], tolerance = 0.15)
  r <- residuals(fit)
  expect_lt(abs(mean(r, na.rm = TRUE)), 0.1)
  expect_true(all(is.finite(sqrt(diag(vcov(fit)))[1:18])))
})

test_that("the split E-step pools to the in-memory fit", {
  sim <- mv_simulate(300, means3, covs3, sticky, 6)
  O <- sim$O
  O[sample(length(O), 60)] <- NA
  lengths <- c(120L, 80L, 100L)
  ctl <- list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
              variance_floor = rep(1e-6, 3),
              groups = list(list(family = "mvgaussian", columns = 1:3)))
  p <- list(G = cbind(means3 + 0.3, rbind(tri(diag(3)), tri(diag(3)))), init = c(0.5, 0.5),
            trans = sticky)
  mem <- .Call(Velmora:::C_thmm_fit_sequences, O, NULL, lengths, p$G, NULL, p$init, p$trans,
               utils::modifyList(ctl, list(maxit = 4L)))
  for (it in 1:4) {
    e1 <- .Call(Velmora:::C_thmm_estep, O[1:200, ], NULL, lengths[1:2], p$G, NULL, p$init,
                p$trans, ctl)
    e2 <- .Call(Velmora:::C_thmm_estep, O[201:300, ], NULL, lengths[3], p$G, NULL, p$init,
                p$trans, ctl)
    blocks <- cbind(e1$statistics, e2$statistics)
    pooled <- Reduce(`+`, lapply(seq_len(ncol(blocks)), function(k) blocks[, k]))
    p <- .Call(Velmora:::C_thmm_solve, pooled, 3L, e1$observed + e2$observed, p$G, NULL,
               p$init, p$trans, ctl)
  }
  expect_identical(p[c("G", "init", "trans")], mem[c("G", "init", "trans")])
})

test_that("a collapsing state keeps a positive definite covariance; bad groups are refused", {
  O <- cbind(dx = c(rep(1, 50), rnorm(50)), dy = c(rep(2, 50), rnorm(50)))
  fit <- thmm_fit(O, nstates = 2, model = "mvgaussian")
  for (j in 1:2)
    expect_gt(min(eigen(mvgaussian_covariance(fit)[, , j])$values), 0)
  wide <- matrix(rnorm(170), 10, 17, dimnames = list(NULL, paste0("c", 1:17)))
  expect_error(thmm_fit(wide, nstates = 2, model = "mvgaussian"), "between 1 and 16 columns")
  expect_error(mvgaussian_covariance(thmm_fit(O[, 1], nstates = 2, model = list(V1 = "gaussian"))),
               "no such mvgaussian group")
})

test_that("depmixS4 gives the same log-likelihood at the same parameters", {
  skip_if_not_installed("depmixS4")
  suppressPackageStartupMessages(requireNamespace("depmixS4"))
  sim <- mv_simulate(300, means3[, 1:2], lapply(covs3, `[`, 1:2, 1:2), sticky, 7)
  df <- data.frame(x1 = sim$O[, 1], x2 = sim$O[, 2])
  G <- rbind(c(0.1, 0.9, 1.1, 0.5, 1.8), c(2.1, -0.8, 0.6, -0.1, 0.9))
  trans <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  response <- lapply(1:2, function(j)
    list(depmixS4::MVNresponse(cbind(x1, x2) ~ 1, data = df, pstart = G[j, ])))
  transition <- lapply(1:2, function(j)
    depmixS4::transInit(~1, nstates = 2, data = df, pstart = trans[j, ]))
  prior <- depmixS4::transInit(~1, ns = 2, pstart = c(0.3, 0.7), data = data.frame(1))
  mod <- depmixS4::makeDepmix(response = response, transition = transition, prior = prior,
                              homogeneous = FALSE)
  ours <- .Call(Velmora:::C_thmm_fit_sequences, sim$O, NULL, 300L, G, NULL, c(0.3, 0.7),
                trans, list(kappa = 1, maxit = 0L, minit = 0L, tol = 0, verbose = 0L,
                            variance_floor = rep(1e-6, 2),
                            groups = list(list(family = "mvgaussian", columns = 1:2))))
  expect_equal(ours$loglik, as.numeric(depmixS4::logLik(mod)), tolerance = 1e-10)
})
