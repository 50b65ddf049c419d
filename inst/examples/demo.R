# A tour of Velmora through its public interface.
#
#   Rscript inst/examples/demo.R        (or: make demo)
#
# Fits the Old Faithful waiting times with the squared-distance model, chooses
# the number of states by AIC and BIC, sets it beside a gaussian model with a
# variance per state, then simulates a path that switches
# between two Ornstein-Uhlenbeck drifts and recovers them with the OU model,
# and last fits several simulated tracks with gaps together.
# The plots are written as PNG files into the directory named by the
# environment variable VELMORA_DEMO_DIR (default: the current directory).
library(Velmora)

out_dir <- Sys.getenv("VELMORA_DEMO_DIR", unset = ".")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
save_plot <- function(fit, file, ...) {
  path <- file.path(out_dir, file)
  grDevices::png(path, width = 900, height = 900, res = 110)
  plot(fit, ...)
  grDevices::dev.off()
  cat("  plot written to", path, "\n")
}
section <- function(title) cat("\n==== ", title, " ====\n\n", sep = "")

# ---------------------------------------------------------------------------
section("1. Old Faithful waiting times, squared-distance model")
# The squared-distance model is a Gaussian with variance 1 / (2 kappa) in each
# coordinate, the same for all states. kappa is estimated with the centres;
# waiting times come out varying by about 6 minutes around each of their
# typical values.
waiting <- datasets::faithful$waiting
set.seed(1)                                    # k-means starting values
fits <- lapply(1:4, function(S) thmm_fit(waiting, nstates = S))

# The log-likelihoods are normalised Gaussian ones, so AIC and BIC compare
# numbers of states, and models, on the same data.
choice <- data.frame(states = 1:4,
                     loglik = sapply(fits, function(f) as.numeric(logLik(f))),
                     df = sapply(fits, function(f) attr(logLik(f), "df")),
                     AIC = sapply(fits, AIC), BIC = sapply(fits, BIC))
print(choice, digits = 6, row.names = FALSE)
cat("\nBIC prefers", choice$states[which.min(choice$BIC)], "states.\n\n")

fit <- fits[[2]]
print(fit)
cat("\n")
print(summary(fit))
cat("\nHow to read it: 'State parameters' are the state centres (mean waiting\n",
    "time of each state); the transition matrix shows that a short wait is\n",
    "almost always followed by a long one, while a long wait is followed by\n",
    "either; the stationary distribution and the decoded-path occupancy agree\n",
    "on roughly one third short and two thirds long waits.\n", sep = "")
save_plot(fit, "velmora-faithful.png")

# A variance per state: short waits turn out more spread than long ones.
set.seed(1)
fit_gauss <- thmm_fit(waiting, nstates = 2, model = "gaussian")
cat("\nGaussian model, one mean and one standard deviation per state:\n")
print(summary(fit_gauss)$parameters, digits = 4)
print(AIC(fit, fit_gauss))

# Eruption durations did not enter the fit; as covariates their state means
# describe the two states.
fit_x <- thmm_fit(waiting, nstates = 2,
                  X = datasets::faithful[, "eruptions", drop = FALSE])
cat("\nState means of the waiting time and of the eruption duration:\n")
print(cbind(coef(fit_x), fit_x$H), digits = 4)

cat("\nDecoding new waiting times at the fitted parameters:\n")
new_waits <- c(52, 81, 77, 49, 90)
print(rbind(waiting = new_waits, state = predict(fit, newdata = new_waits)))

# ---------------------------------------------------------------------------
section("2. A path switching between two OU drifts")
# State 1 reverts to -2 at rate 1, state 2 to 2 at rate 2 (drift a - b x,
# so the level term is a = mean * rate). The diffusion variance per unit
# time is 1 / (2 kappa) = 0.5. thmm_simulate() integrates the path with 100
# Euler-Maruyama steps per unit and summarises each unit with ou_stats().
G_true <- cbind(level = c(-2, 4), rate = c(1, 2))
trans_true <- matrix(c(0.95, 0.05, 0.05, 0.95), 2, byrow = TRUE)
set.seed(2)
sim <- thmm_simulate(600, G = G_true, init = c(0.5, 0.5), trans = trans_true,
                     model = "ou", kappa = 1)
cat("Statistics of the first units (ou_stats columns):\n")
print(head(sim$O), digits = 4)

# The same statistics from the sampled path itself:
stopifnot(all.equal(sim$O, ou_stats(sim$path, steps_per_unit = 100)))

fit_ou <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = 1)
print(summary(fit_ou))
cat("\nTrue parameters:\n")
print(cbind(G_true, mean = G_true[, 1] / G_true[, 2]))
cat("\nDecoded against simulated states:\n")
print(table(decoded = viterbi_path(fit_ou), simulated = sim$states))
cat("\nHow to read it: 'mean' is the level a / b each state reverts to and\n",
    "'half_life' the time (in units) for a deviation from it to halve.\n", sep = "")
save_plot(fit_ou, "velmora-ou.png")

# Model choice works the same way for the OU model.
fit_ou3 <- thmm_fit(sim$O, nstates = 3, model = "ou", kappa = 1)
print(AIC(fit_ou, fit_ou3))
print(BIC(fit_ou, fit_ou3))

# ---------------------------------------------------------------------------
section("3. Several tracks with gaps, one model")
# Three tracks of two statistics share the centres and the transitions. Each
# track starts afresh from init; no transition is counted from one track to
# the next. The second track loses its signal for 30 steps and the third
# misses a fifth of its second statistic.
G_tracks <- rbind(c(0, 0), c(2, 1))
colnames(G_tracks) <- c("speed", "turn")
set.seed(3)
tracks <- thmm_simulate(c(300, 200, 250), G = G_tracks, init = c(0.5, 0.5),
                        trans = trans_true, kappa = 2)
O_tracks <- tracks$O
O_tracks[350:379, ] <- NA
third <- 501:750
O_tracks[sample(third, 50), "turn"] <- NA
fit_tracks <- thmm_fit(O_tracks, lengths = c(north = 300, east = 200, south = 250),
                       nstates = 2, kappa = 2)
print(summary(fit_tracks))
cat("\nDecoded against simulated states, per track:\n")
print(table(track = fit_tracks$sequence, agree = viterbi_path(fit_tracks) == tracks$states))
cat("\nHow to read it: the gap of the east track is decoded from the steps\n",
    "around it (its posterior is the chain's prediction from both sides), and\n",
    "nobs() counts only the ", nobs(fit_tracks), " rows that carry data.\n", sep = "")
save_plot(fit_tracks, "velmora-tracks.png", which = 2:3, sequence = "east")
