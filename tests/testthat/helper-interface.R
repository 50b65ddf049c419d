# Shared fixtures for the tests of the R interface.

iface_trans2 <- matrix(c(0.95, 0.05, 0.10, 0.90), 2, byrow = TRUE)

# Fitted states carry arbitrary labels; order them by the first parameter
# column so that they line up with the simulated truth.
iface_state_order <- function(fit) order(fit$G[, 1])
