# Shared fixtures for the tests of the R interface.

iface_trans2 <- matrix(c(0.95, 0.05, 0.10, 0.90), 2, byrow = TRUE)

# Fitted states carry arbitrary labels; order them by the first parameter
# column so that they line up with the simulated truth.
iface_state_order <- function(fit) order(fit$G[, 1])

# Log-likelihood by the scaled forward recursion in linear space, written
# independently of the native log-space code.
iface_forward_loglik <- function(init, trans, log_emission) {
  shift <- apply(log_emission, 1, max)
  B <- exp(log_emission - shift)
  alpha <- init * B[1, ]
  total <- log(sum(alpha)) + shift[1]
  alpha <- alpha / sum(alpha)
  for (t in seq_len(nrow(B))[-1]) {
    alpha <- as.vector(alpha %*% trans) * B[t, ]
    total <- total + log(sum(alpha)) + shift[t]
    alpha <- alpha / sum(alpha)
  }
  unname(total)
}

iface_sqdist_scores <- function(O, G, kappa) {
  sapply(seq_len(nrow(G)), function(j)
    -kappa * rowSums((O - matrix(G[j, ], nrow(O), ncol(O), byrow = TRUE))^2))
}

# Log-likelihood ratio of a unit stretch under drift a - b x against no drift,
# diffusion variance 1 / (2 kappa), Ito correction folded into b / 2.
iface_ou_scores <- function(O, G, kappa) {
  sapply(seq_len(nrow(G)), function(j) {
    a <- G[j, 1]; b <- G[j, 2]
    2 * kappa * (a * O[, 1] + a * b * O[, 2] - b^2 / 2 * O[, 3] - b * O[, 4] - a^2 / 2) + b / 2
  })
}
