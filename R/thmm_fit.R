#' Fit a hidden Markov model by EM and decode the Viterbi path
#'
#' Fits a hidden Markov model with `nstates` states to one or several
#' sequences of observations by expectation-maximisation (Baum-Welch), then
#' decodes the most likely state path of each sequence with the Viterbi
#' algorithm at the fitted parameters.
#'
#' @section Emission models:
#' \describe{
#'   \item{`"sqdist"`}{Each row of `O` is a vector of K statistics. State j
#'     scores observation t by \eqn{-\kappa \sum_k (O_{tk} - G_{jk})^2}: the
#'     log density of a Gaussian centred on row j of `G` with variance
#'     \eqn{1/(2\kappa)} in every coordinate, less its normalising constant
#'     (which the reported log-likelihood adds back). All states and
#'     statistics share that one variance, so put the statistics on a common
#'     scale first (for example with [scale()]). `G` holds the state centres
#'     and is re-estimated as posterior-weighted means.}
#'   \item{`"gaussian"`}{Each row of `O` is a vector of K statistics, and
#'     state j is a Gaussian with its own mean and its own variance in every
#'     coordinate (a diagonal covariance): `G` holds the means, `variances`
#'     the variances, both re-estimated as posterior-weighted means and
#'     posterior-weighted residual variances. States may then differ in
#'     spread alone, such as calm and volatile regimes of returns with the
#'     same mean. `kappa` is not used.}
#'   \item{`"ou"`}{Each row of `O` holds the four statistics of one stretch
#'     of a path that [ou_stats()] computes, and optionally a fifth column,
#'     the stretch's duration \eqn{\tau} (as `ou_stats(x, times = t)`
#'     returns it); without it every stretch lasts one time unit. State j is an
#'     Ornstein-Uhlenbeck drift \eqn{a_j - b_j x} with diffusion variance
#'     \eqn{\sigma^2 = 1/(2\kappa)} per unit time, and scores an observation by
#'     the log-likelihood ratio of its stretch of path under that drift against
#'     the driftless diffusion. `G` has two columns, the level term `a` and the
#'     rate `b` (re-estimated in closed form, with the rate kept non-negative);
#'     a state with `b > 0` reverts to the mean `a / b`. The terms of the score
#'     that grow with time are scaled by \eqn{\tau}, so stretches of unequal
#'     durations, such as those of an irregularly sampled path, are scored
#'     and fitted exactly; durations of 1 give the same bits as four
#'     columns.}
#' }
#' @section Families:
#' Besides the three models above, each column (or group of columns) may
#' follow its own emission family (see [thmm_family()]): `model = "poisson"`
#' fits counts, and `model = list(count = "poisson", z = "gaussian")` a
#' Poisson column `count` and a Gaussian column `z`, independent given the
#' state, whose log-likelihood is the sum of the two. Such a fit holds the
#' parameters by name in `params` (`fit$params$rate`, `fit$params$mean`,
#' `fit$params$variance`), their engine layout in `emission`, the groups in
#' `families`, and in `G` the state mean of every column that has one. Its
#' starting values come from k-means clusters of the columns (counts on a
#' log scale, each column scaled to unit spread); `G` is not taken, and
#' `kappa` must be given when the squared-distance or OU family is one of
#' several.
#'
#' @section Variances:
#' Under the squared-distance model `kappa = NULL` (the default) estimates
#' the common variance \eqn{1/(2\kappa)} with the other parameters: every
#' M-step sets \eqn{\kappa = m / (2 \sum_t \sum_j \gamma_{tj} d_{tj}^2)}
#' with \eqn{m} the number of observed values and \eqn{d_{tj}} the distance
#' of row t to the new centre of state j, which maximises the likelihood
#' given the centres. It starts from the same formula applied to the
#' starting clusters (\eqn{m} over twice their within-cluster sum of
#' squares). A number given as `kappa` is kept fixed instead.
#'
#' Under the OU model `kappa` is \eqn{1/(2\sigma^2)} for the diffusion
#' variance \eqn{\sigma^2} of the path, fixed during the fit. `kappa = NULL`
#' (the default) takes it from the path: \eqn{\kappa = 1 / (2
#' \hat\sigma^2)} with \eqn{\hat\sigma^2} the realised quadratic variation
#' per unit time that [ou_stats()] attaches to its result, pooled over the
#' sequences of a list `O` weighted by their time spans. `O` must then be the
#' output of [ou_stats()] or a list of such outputs (or the `O` of a single
#' sequence from [thmm_simulate()]), and the fit records where `kappa` came
#' from.
#'
#' Under the gaussian model the variances start from the spread of each
#' starting cluster about its centre (a cluster with fewer than two values
#' of a statistic takes the clusters' pooled spread), or from `variances`
#' when given. They are bounded below by `variance_floor`, by default
#' \eqn{10^{-4}} times the variance of each column of `O` over its observed
#' values (a standard deviation of 1\% of the data's spread; a column
#' without spread counts as unit variance). Without a floor a state that
#' settles on a few equal values would drive its variance to zero and the
#' likelihood to infinity; a fit whose variance ends at the floor warns.
#'
#' A state that loses all its posterior weight (below \eqn{10^{-6}} of an
#' observation) keeps the parameters it had, which the data no longer
#' inform; the fit warns, naming the state. Both warnings are also kept in
#' `notes` and shown by [print()]. Other starting values or fewer states
#' usually help.
#'
#' @section Arithmetic and threads:
#' `arithmetic = "scaled"` (the default) runs the forward-backward passes on
#' probabilities rescaled at every row, which is much faster than log space
#' and agrees with it to about \eqn{10^{-10}} relative; a sequence whose
#' scaled numbers fail (an underflow that rescaling cannot absorb) has its
#' E-step redone in log space in the same iteration, and the number of such
#' sequence E-steps is returned as `fallbacks`. `arithmetic = "log"` runs
#' every E-step in log space, the exact arithmetic of earlier versions.
#'
#' In log space, rounding grows with the length of a sequence and the scale
#' of its scores; a posterior row whose sum misses 1 by more than
#' \eqn{10^{-6}} (scores of \eqn{10^{12}} per squared unit can leave rows off
#' by tenths) is recomputed from its own log-sum, and the number of such
#' rows over all E-steps is returned as `renormalised`. Rows of ordinary
#' data are far inside that bound and keep the bits of earlier versions.
#'
#' `threads` worker threads share the E-step (sequences, and the forward and
#' backward passes and emissions within a sequence) and the sums of the
#' M-step. Partial sums are always pooled in the same order, so the results
#' are identical, bit for bit, for any number of threads. `threads = NULL`
#' takes `getOption("Velmora.threads")`, or else half the cores the machine
#' reports. A larger count is cut to the cores, and to the environment
#' variable `OMP_THREAD_LIMIT` where set, with a message once per session;
#' at most 2 are used under `R CMD check`. Each phase of the work runs on as
#' many of the threads as its size pays for, and a small one on the calling
#' thread alone (see `bench/RESULTS.md` for the crossover), so threads never
#' cost much on small data. Idle workers sleep; a process forked from one
#' that ran threaded fits (`parallel::mclapply()`, `future::multicore`)
#' starts its own workers; a system that refuses to start threads leaves the
#' fit fewer, with a warning. A user interrupt stops a fit within a fraction
#' of a second at any size.
#'
#' @section Covariates:
#' `X` holds further per-observation columns that do not enter the likelihood.
#' Under the squared-distance and gaussian models their posterior-weighted
#' state means are
#' re-estimated into `H`, a convenient way to describe the states by variables
#' that were not used to find them. Under the OU model `H` is returned as
#' given.
#'
#' @section Sequences and missing values:
#' Several sequences (tracks, individuals, days) share one set of parameters:
#' `G`, `H`, `init` and `trans`. Give them as a list, one element per sequence
#' (matrices or data frames with the same columns, or vectors), or as one
#' matrix, data frame or vector of all their rows one sequence after another
#' with the row count of each sequence in `lengths`. `X` takes the same form:
#' a list parallel to a list `O`, or one matrix with the rows of all
#' sequences. No transition is counted from the last row of one sequence to
#' the first of the next; `init` is re-estimated as the mean over the
#' sequences of the state probabilities of their first rows, and `trans` from
#' the transitions within sequences, pooled. A sequence may have a single
#' row.
#'
#' `NA` (or `NaN`) marks a value that was not observed, in `O` and in `X`.
#' Under the squared-distance and gaussian models a missing coordinate drops
#' out of the score; a row with no coordinate observed carries no evidence and its
#' states are inferred from its neighbours alone. Under the OU model a row
#' needs all four statistics, and a row missing any of them carries no
#' evidence; so does a row whose duration is missing. The centres are re-estimated from the observed values only.
#' Every sequence needs at least one observed row.
#'
#' @section Data frames:
#' Data often arrive as one long data frame, one row per reading, with a
#' column naming the sequence (a track, an individual, a day), a column
#' giving the time of the reading and the measurements. Give such a frame
#' as `data`, and name its columns: `id` the sequences, `time` the times,
#' and the measurements either as `response` (by default every other
#' column, less those named in `X`) or by a formula in place of `O`,
#' `y ~ 1` or `cbind(x, y) ~ 1`, whose left side may also transform them
#' (`log(y) ~ 1`). `X` then names covariate columns.
#'
#' The rows are sorted by id (in the order of the levels of a factor,
#' otherwise by value) and by time within an id, so they need not come in
#' order; times must increase strictly within each sequence (numbers,
#' dates or date-times). Without `time` the rows keep their order within an
#' id; without `id` the frame is one sequence. The fit keeps the sorted ids
#' and times as `frame` and hands them back: [as.data.frame.thmm()] has the
#' id and time columns under their own names, [viterbi_path()],
#' [posterior_probs()] and [predict.thmm()] with `by_sequence = TRUE` name
#' the sequences by their ids and each row by its time, [plot.thmm()] draws
#' one sequence against its times, and [predict.thmm()] takes new frames
#' with the same columns. All results follow the sorted order.
#'
#' Under the OU model a single measurement column is read as a path: each
#' sequence is cut by [ou_stats()] at its times (stretches of about one time
#' unit, in the unit of the time column: days for dates, seconds for
#' date-times; without `time`, one unit per row), so that irregular sampling
#' reaches the model as the durations of the stretches, and `kappa = NULL`
#' takes the diffusion variance from the paths. The fitted rows are then the
#' stretches, each timed by its start. Four or five columns are taken as the
#' statistics of [ou_stats()] themselves.
#'
#' A data frame given as `O` is fitted column by column; when some of its
#' column names look like an id or a time (`id`, `time`, `t`, `date`, ...),
#' the fit warns and shows how to declare them.
#'
#' @section Starting values:
#' When `G` is not given, the squared-distance and gaussian models start
#' from the centres
#' of a k-means clustering ([stats::kmeans()] with 10 random starts), ordered
#' by their first coordinate. The rows clustered are the complete rows of all
#' sequences; if fewer than `10 * nstates` rows are complete, the observed
#' rows with each missing value replaced by its column mean (for the start
#' only). Of more than 10,000 such rows, a random subsample of 10,000 is
#' clustered. The random starts and the subsample use R's random number
#' generator, so [set.seed()] makes a fit reproducible. The OU model starts
#' from `nstates` groups of observations cut at the quantiles of the path
#' integral (the mean level of each stretch) of the complete rows: one rate
#' `b` is estimated by least squares from all of them, and each group gets the level term
#' `a` that fits its own mean increment and mean level at that rate, so the
#' states start with the same rate and ordered mean levels. No random numbers
#' are used. When `H` is not given, it starts from the means of `X` within
#' the same clusters or groups. `init` starts uniform and `trans` with 0.9 on
#' its diagonal and the remaining 0.1 spread evenly over each row.
#'
#' @section Log-likelihood:
#' Under the squared-distance and gaussian models the log-likelihood is the
#' full Gaussian one, normalising constants included (for the
#' squared-distance model \eqn{(m/2) \log(\kappa/\pi)} is added to the sum
#' of the scores, \eqn{m} the number of observed values). Log-likelihoods,
#' [AIC()] and [BIC()] therefore compare fits of the same data across
#' numbers of states, values of `kappa` and these two models, and agree with
#' other software for Gaussian hidden Markov models at the same parameters.
#' Under the OU model the log-likelihood is the log-likelihood ratio against
#' the driftless diffusion with the same variance; it compares OU fits of the
#' same data with the same `kappa`. See [logLik.thmm()] for the count of free
#' parameters.
#'
#' @param O the observations, one row per time step: a numeric matrix, a data
#'   frame of numeric columns, or a numeric vector (a single statistic); or a
#'   list of these, one per sequence, with the same columns. Integer and
#'   logical values are converted to double; `NA` marks a missing value,
#'   infinite values are refused. Under the OU model, the four columns of
#'   [ou_stats()], or its five with a positive duration in the fifth, matched
#'   by their names when they are named. Data frames in a list with the same
#'   columns in another order are matched by name. With `data`, `O` may be a
#'   formula naming the measurement columns, or left out.
#' @param nstates number of hidden states; needed only when `G` is not given.
#' @param model emission model: `"sqdist"` (squared distance, one variance
#'   shared by all states), `"ou"` (Ornstein-Uhlenbeck drift) or
#'   `"gaussian"` (a mean and a variance per state and statistic), or any
#'   other family of [thmm_families()] (such as `"poisson"`) for every
#'   column; or a family per column, as a named list or named character
#'   vector matched by the column names of `O`, for example
#'   `list(count = "poisson", speed = "gaussian")`. A family over several
#'   columns is named as a group, `list(name, columns = c(...))`, for example
#'   `list(step = "poisson", path = list("ou", columns = c("increment",
#'   "integral", "square", "ito")))`; a family's options follow its name,
#'   `list(step = list("gamma", zero_mass = TRUE))` (see [thmm_family()]).
#'   A path at arbitrary times under `"ou_exact"` spans the three columns of
#'   [ou_steps()], and a long frame given as `data` with `model = "ou_exact"`
#'   gets them built per sequence; `"mvgaussian"` spans its columns with one
#'   full covariance per state,
#'   `list(velocity = list("mvgaussian", columns = c("dx", "dy")))`.
#'   Every column needs exactly one family;
#'   the columns are independent given the state. See the section Families.
#' @param kappa the emission weight \eqn{1/(2\sigma^2)}: `NULL` (the
#'   default) to estimate it under the squared-distance model, or to take it
#'   from the quadratic variation of the path under the OU model (see the
#'   section Variances); or a single finite positive number to keep it fixed.
#'   Not used by the gaussian model.
#' @param X optional covariates, one row per observation (matrix, data frame
#'   or vector, or a list parallel to a list `O`); see the Covariates section.
#' @param G optional starting emission parameters, one row per state: the
#'   state centres (`nstates` x `ncol(O)`) or, under the OU model, the level
#'   term and rate (`nstates` x 2). Under the gaussian model the state means
#'   (`nstates` x `ncol(O)`). With one statistic a vector is accepted.
#' @param H optional starting state means of `X` (`nstates` x `ncol(X)`).
#' @param init optional starting initial-state probabilities (length
#'   `nstates`, non-negative, summing to 1).
#' @param trans optional starting transition matrix (`nstates` x `nstates`,
#'   row = from-state, each row non-negative and summing to 1).
#' @param maxit largest number of EM iterations (a whole number, at least 0;
#'   0 evaluates the starting values without fitting).
#' @param minit number of EM iterations made before the convergence test may
#'   stop the fit.
#' @param tol relative convergence tolerance: the fit stops when the change
#'   of the log-likelihood is at most `tol * max(1, |loglik|)`.
#' @param verbose if `TRUE`, print one line per iteration.
#' @param lengths when `O` is one matrix, data frame or vector: the row counts
#'   of its sequences in order, positive whole numbers summing to its rows;
#'   by default one sequence. Names, if given, name the sequences.
#' @param nstart number of starting points; see [thmm_starts] for the
#'   random starts, the canonical state order and the warnings of a fit.
#' @param threads number of worker threads, a whole number of at least 1, or
#'   `NULL` for the default; see the section Arithmetic and threads. The
#'   results do not depend on it.
#' @param arithmetic `"scaled"` (the default) or `"log"`: the arithmetic of
#'   the E-step; see the section Arithmetic and threads.
#' @param variances gaussian model: optional starting variances, a positive
#'   matrix with the dimensions of the means (with one statistic, a vector).
#' @param variance_floor gaussian model: the lower bound of the variances,
#'   one positive number for all statistics or one per column of `O`; by
#'   default \eqn{10^{-4}} times each column's variance.
#' @param data optional: a long data frame, one row per reading, to take the
#'   observations from instead of `O` (which may then be a formula naming
#'   the measurements); see the section Data frames.
#' @param response with `data`: the names of the measurement columns; by
#'   default every column that is not `id`, `time` or in `X`.
#' @param id with `data`: the name of the column that says which sequence
#'   each row belongs to; by default all rows are one sequence.
#' @param time with `data`: the name of the column of the times of the
#'   readings (numbers, dates or date-times), strictly increasing within each
#'   sequence once sorted; by default the rows' order.
#' @param transition optional one-sided formula over `covariates` on which
#'   the transition probabilities depend, such as `~ temp`; see
#'   [thmm_transitions]. The transition from row t to row t + 1 uses the
#'   covariates of row t.
#' @param covariates with `transition`: a data frame with one row per row of
#'   the observations (all sequences one after another), or a list of data
#'   frames, one per sequence of a list `O`. With `data`, the columns of
#'   `data` itself by default, in the order of the fitted rows.
#'
#' @return An object of class `"thmm"`, a list with
#'   \item{G}{fitted emission parameters, one row per state: the centres,
#'     the gaussian means, or the OU level terms and rates.}
#'   \item{variances}{gaussian model only: the fitted variances, one row per
#'     state and one column per statistic, named like `G`.}
#'   \item{params}{the emission parameters by name, one matrix per kind with
#'     a row per state: `centre` (squared distance), `mean` and `variance`
#'     (gaussian), `level` and `rate` (OU), and for the other families their
#'     own (see [thmm_family()]).}
#'   \item{H}{fitted state means of `X`, or `NULL` without `X`.}
#'   \item{init, trans}{fitted initial distribution and transition matrix.}
#'   \item{posterior}{n x S matrix of state probabilities, each row given all
#'     data of its sequence.}
#'   \item{states}{decoded (Viterbi) state path, integers from 1, each
#'     sequence decoded on its own, all rows in order.}
#'   \item{loglik}{log-likelihood trace (summed over sequences), one value per
#'     E-step, the first at the starting values and the last at the fitted
#'     parameters.}
#'   \item{iter}{number of EM iterations made.}
#'   \item{converged}{`TRUE` if the tolerance test stopped the fit, `FALSE`
#'     if `maxit` did.}
#'   \item{viterbi.loglik}{log probability of the decoded path of each
#'     sequence (on the scale of the log-likelihood: normalised, or under the
#'     OU model a ratio against the driftless diffusion), named after the
#'     sequences.}
#'   \item{sequence.loglik}{log-likelihood of each sequence at the fitted
#'     parameters; they sum to the last value of `loglik`.}
#'   \item{call, model, n}{the call, the model name and the number of rows of
#'     all sequences.}
#'   \item{kappa, kappa.estimated}{`kappa` (the fitted value when it was
#'     estimated; `NULL` under the gaussian model) and whether it was
#'     estimated.}
#'   \item{kappa_from}{where an OU `kappa` came from when it was not given,
#'     `"the quadratic variation of the path"`; absent when it was given.}
#'   \item{arithmetic, threads, fallbacks, renormalised}{the arithmetic of
#'     the E-step, the number of threads used, the number of sequence
#'     E-steps that fell back from scaled to log-space arithmetic, and the
#'     number of log-space posterior rows renormalised.}
#'   \item{variance_floor}{gaussian model only: the floor of the variances,
#'     one per statistic.}
#'   \item{notes}{the texts of the warnings the fit gave (a state without
#'     posterior weight, a variance at its floor), or an empty vector.}
#'   \item{lengths}{the row count of each sequence, named after the sequences
#'     (the names of a list `O` or of `lengths`, otherwise `"1"`, `"2"`, and
#'     so on).}
#'   \item{sequence}{a factor giving the sequence of each row.}
#'   \item{observed}{a logical vector, `TRUE` for the rows that carry
#'     evidence; their number is [nobs()].}
#'   \item{O, X}{the observations and covariates as fitted: double matrices
#'     of all sequences' rows, one sequence after another.}
#'   \item{start}{the starting values `G`, `H`, `init` and `trans`, and
#'     `kappa` when it was estimated or `variances` under the gaussian
#'     model.}
#'   \item{control}{`maxit`, `minit` and `tol`.}
#'   \item{frame}{for a fit of `data`: the names of its `id`, `time` and
#'     `response` columns and the sorted `ids` and `times` of the fitted
#'     rows; otherwise `NULL`.}
#' Columns of `G` are named after the columns of `O` (under the OU model
#' `level` and `rate`), columns of `H` after those of `X`, and states
#' `state1`, `state2`, and so on. Columns without names are `V1`, `V2`, ...
#' (covariates `X1`, `X2`, ...), whether `O` is a vector, a matrix, a list of
#' sequences or one matrix cut by `lengths`.
#'
#' @seealso [thmm_fit_chunked()] for data in chunks; [summary.thmm()],
#'   [plot.thmm()], [predict.thmm()], [logLik.thmm()], [ou_stats()],
#'   [thmm_simulate()].
#' @examples
#' # Old Faithful waiting times: short and long waits. kappa is estimated:
#' # the common within-state standard deviation comes out near 6 minutes
#' set.seed(1)
#' fit <- thmm_fit(faithful$waiting, nstates = 2)
#' fit
#' sqrt(1 / (2 * fit$kappa))
#' summary(fit)
#' table(viterbi_path(fit))
#'
#' # Each state with its own variance: short waits vary more than long ones
#' set.seed(1)
#' gauss <- thmm_fit(faithful$waiting, nstates = 2, model = "gaussian")
#' coef(gauss)
#' sqrt(gauss$variances)
#'
#' # The log-likelihoods are normalised, so AIC compares numbers of states
#' # and the two models alike
#' fit3 <- thmm_fit(faithful$waiting, nstates = 3)
#' AIC(fit, fit3, gauss)
#'
#' # Calm and volatile regimes of returns with the same mean: only the
#' # gaussian model, with a variance per state, can tell them apart
#' set.seed(5)
#' vol <- thmm_simulate(600, G = c(0, 0), init = c(0.5, 0.5),
#'                      trans = matrix(c(0.98, 0.02, 0.02, 0.98), 2),
#'                      model = "gaussian", variances = c(0.5, 2)^2)
#' regimes <- thmm_fit(vol$O, nstates = 2, model = "gaussian")
#' sqrt(regimes$variances)
#' mean(viterbi_path(regimes) == vol$states)
#'
#' # An OU fit of a simulated two-state path
#' set.seed(2)
#' trans <- matrix(c(0.95, 0.05, 0.05, 0.95), 2, byrow = TRUE)
#' sim <- thmm_simulate(300, G = cbind(level = c(-2, 4), rate = c(1, 2)),
#'                      init = c(0.5, 0.5), trans = trans, model = "ou",
#'                      kappa = 0.5)
#' fit_ou <- thmm_fit(sim$O, nstates = 2, model = "ou", kappa = 0.5)
#' coef(fit_ou)
#' mean(viterbi_path(fit_ou) == sim$states)
#'
#' # Tracks of (time, position) sampled at irregular times: one ou_stats()
#' # per track, and kappa from the paths' quadratic variation
#' sim2 <- thmm_simulate(G = cbind(level = c(-2, 4), rate = c(1, 2)),
#'                       init = c(0.5, 0.5), trans = trans, model = "ou",
#'                       kappa = 0.5, times = list(c(0, cumsum(rexp(1500, 5))),
#'                                                 c(0, cumsum(rexp(1000, 5)))))
#' tracks <- data.frame(id = rep(c("a", "b"), lengths(sim2$times)),
#'                      time = unlist(sim2$times), position = unlist(sim2$path))
#'
#' O <- lapply(split(tracks, tracks$id), function(d) ou_stats(d$position, times = d$time))
#' fit_tracks_ou <- thmm_fit(O, nstates = 2, model = "ou", kappa = NULL)
#' fit_tracks_ou
#' # the same fit from the long frame directly
#' same_ou <- thmm_fit(data = tracks, response = "position", id = "id",
#'                     time = "time", nstates = 2, model = "ou")
#' all.equal(coef(same_ou), coef(fit_tracks_ou))
#' head(as.data.frame(same_ou))
#'
#' # A long frame of one measurement, and the formula form
#' set.seed(1)
#' geyser <- thmm_fit(waiting ~ 1, data = faithful, nstates = 2)
#' coef(geyser)
#'
#' # Three tracks of two statistics, fitted together; the second track lost
#' # its signal for a while and the third misses single readings
#' set.seed(3)
#' centres <- rbind(c(0, 0), c(3, 1))
#' track <- function(n, p) {
#'   s <- rep(c(1, 2, 1), times = round(n * p))
#'   centres[s, ] + matrix(rnorm(2 * length(s), sd = 0.5), ncol = 2,
#'                         dimnames = list(NULL, c("speed", "turn")))
#' }
#' track1 <- track(120, c(0.3, 0.4, 0.3))
#' track2 <- track(90, c(0.5, 0.3, 0.2))
#' track2[40:55, ] <- NA
#' track3 <- track(150, c(0.2, 0.2, 0.6))
#' track3[c(10, 70, 71), "turn"] <- NA
#' set.seed(4)
#' fit_tracks <- thmm_fit(list(track1, track2, track3), nstates = 2)
#' fit_tracks
#' table(fit_tracks$sequence, viterbi_path(fit_tracks))
#' # the same fit from one matrix cut by lengths
#' set.seed(4)
#' same <- thmm_fit(rbind(track1, track2, track3), nstates = 2,
#'                  lengths = c(120, 90, 150))
#' all.equal(coef(same), coef(fit_tracks))
#' @md
#' @export
thmm_fit <- function(O, nstates = NULL, model = c("sqdist", "ou", "gaussian"),
                     kappa = NULL, X = NULL, G = NULL, H = NULL, init = NULL,
                     trans = NULL, maxit = 500, minit = 0, tol = 1e-8, verbose = FALSE,
                     lengths = NULL, nstart = 1, threads = NULL,
                     arithmetic = c("scaled", "log"), variances = NULL,
                     variance_floor = NULL, data = NULL, response = NULL, id = NULL,
                     time = NULL, transition = NULL, covariates = NULL) {
  call <- match.call()
  if (!classic_model(model)) {
    if (!is.null(variances))
      stop("'variances' is for the gaussian model alone; a fit of families starts its variances from the data",
           call. = FALSE)
    return(fit_families(call, model, if (missing(O)) NULL else O, nstates, kappa, X, G, H,
                        init, trans, maxit, minit, tol, verbose, lengths, nstart, threads,
                        arithmetic, variance_floor, data, response, id, time,
                        transition, covariates))
  }
  model <- match_model(model)
  frame <- frame_input(if (missing(O)) NULL else O, data, response, id, time, X, lengths,
                       model)
  O <- frame$O
  X <- frame$X
  lengths <- frame$lengths
  covariates <- frame_covariates(covariates, transition, data, frame$info)
  data <- as_sequence_data(O, "O", lengths)
  if (model == "ou") data <- match_ou_columns(data)
  if (!is.null(X))
    X <- covariate_data(X, data)
  observed <- check_observations(data, X, model)
  check_data_scale(data$O, model)
  note_unequal_spreads(data$O, model)
  setup <- fit_spec(memory_view(data, X, observed, O), model, nstates = nstates,
                   kappa = kappa, G = G, H = H, init = init, trans = trans, maxit = maxit,
                   minit = minit, tol = tol, verbose = verbose, nstart = nstart,
                   threads = threads, arithmetic = arithmetic, variances = variances,
                   variance_floor = variance_floor)
  data$transition <- transition_spec(transition, covariates, data, setup$start$trans)
  native <- fit_from_starts(data, X, observed, setup)
  fit <- new_thmm(native, setup, call, memory_rows(data, X, observed, frame$info))
  fit$transition <- transition_object(native$transition, data$transition)
  for (note in fit$notes)
    warning(note, call. = FALSE)
  fit
}

# The sequences of an in-memory fit as new_thmm() records them.
memory_rows <- function(data, X, observed, frame = NULL) {
  list(columns = colnames(data$O), covariates = colnames(X), row_names = rownames(data$O),
       names = data$names, n = nrow(data$O), lengths = data$lengths,
       sequence = row_sequence(data$lengths, data$names), observed = observed,
       O = data$O, X = X, frame = frame)
}

match_model <- function(model) {
  choices <- c("sqdist", "ou", "gaussian")
  # an untouched default: the first of its choices
  if (is.character(model) && length(model) > 1L && all(model %in% choices))
    return(model[1])
  hit <- if (is.character(model) && length(model) == 1L) pmatch(model, choices) else NA
  if (is.na(hit))
    stop("'model' must be \"sqdist\", \"ou\" or \"gaussian\"", call. = FALSE)
  choices[hit]
}

# One model of old (or an abbreviation of one, or the untouched default) over
# every column: thmm_fit()'s own path.
classic_model <- function(model) {
  choices <- c("sqdist", "ou", "gaussian")
  if (!is.character(model) || !is.null(names(model))) return(FALSE)
  if (length(model) > 1L) return(all(model %in% choices))
  length(model) == 1L && !is.na(pmatch(model, choices))
}

model_code <- function(model) match(model, c("sqdist", "ou", "gaussian")) - 1L

state_labels <- function(S) paste0("state", seq_len(S))

# Names the native result's matrices and its per-sequence values (the fits
# of emission families; thmm_fit() and thmm_fit_chunked() name theirs in
# new_thmm()).
label_fit <- function(native, data, X, model) {
  S <- nrow(native$G)
  labels <- state_labels(S)
  fit <- native
  dimnames(fit$G) <- list(labels, if (model == "ou") c("level", "rate") else colnames(data$O))
  if (!is.null(fit$variances)) dimnames(fit$variances) <- dimnames(fit$G)
  if (is.null(X)) {
    fit["H"] <- list(NULL)
  } else {
    dimnames(fit$H) <- list(labels, colnames(X))
  }
  fit$init <- stats::setNames(as.vector(fit$init), labels)
  dimnames(fit$trans) <- list(from = labels, to = labels)
  dimnames(fit$posterior) <- list(rownames(data$O), labels)
  names(fit$viterbi.loglik) <- data$names
  names(fit$sequence.loglik) <- data$names
  fit
}

# ---- argument checks ------------------------------------------------------

# Columns nobody named are V1, V2, ... (covariates X1, X2, ...), whatever
# the call looked like, so that the same data gives the same names as a
# vector, a matrix, a list of sequences or one matrix cut by `lengths`.
unnamed_columns <- function(arg, K) paste0(if (identical(arg, "X")) "X" else "V", seq_len(K))

as_double_matrix <- function(value, arg, label = arg) {
  bad <- sprintf("'%s' must be a numeric matrix, a data frame of numeric columns or a numeric vector",
                 label)
  if (is.data.frame(value)) {
    ok <- vapply(value, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (!all(ok))
      stop(sprintf("%s: %s %s not numeric", bad,
                   paste0("'", names(value)[!ok], "'", collapse = ", "),
                   if (sum(!ok) == 1L) "is" else "are"), call. = FALSE)
    value <- as.matrix(value)
  }
  if (!(is.numeric(value) || is.logical(value)))
    stop(bad, call. = FALSE)
  if (is.null(dim(value))) {
    value <- matrix(as.double(value), ncol = 1L, dimnames = list(names(value), NULL))
  } else if (length(dim(value)) != 2L) {
    stop(bad, call. = FALSE)
  } else if (!is.double(value) || !all(names(attributes(value)) %in% c("dim", "dimnames"))) {
    # one copy, and none of a double matrix that is already plain
    names_in <- dimnames(value)
    value <- matrix(as.double(value), nrow(value), ncol(value))
    if (!is.null(names_in)) dimnames(value) <- names_in
  }
  if (is.null(colnames(value)) && ncol(value) > 0L)
    colnames(value) <- unnamed_columns(arg, ncol(value))
  value
}

is_single_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x)
}

check_kappa <- function(kappa) {
  if (!is_single_number(kappa) || !is.finite(kappa) || kappa <= 0)
    stop("'kappa' must be a single finite positive number", call. = FALSE)
  as.double(kappa)
}

check_count <- function(value, arg) {
  if (!is_single_number(value) || !is.finite(value) || value != round(value) ||
      value < 0 || value >= .Machine$integer.max)
    stop(sprintf("'%s' must be a single whole number, at least 0", arg), call. = FALSE)
  as.integer(value)
}

check_tol <- function(tol) {
  if (!is_single_number(tol) || tol < 0)
    stop("'tol' must be a single non-negative number", call. = FALSE)
  as.double(tol)
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    stop(sprintf("'%s' must be TRUE or FALSE", arg), call. = FALSE)
  value
}

resolve_nstates <- function(nstates, G, n_observed, model) {
  if (!is.null(nstates)) {
    if (!is_single_number(nstates) || !is.finite(nstates) ||
        nstates != round(nstates) || nstates < 1)
      stop("'nstates' must be a single whole number, at least 1", call. = FALSE)
    # before as.integer(), which turns 3e9 into NA
    if (is.null(G) && nstates > n_observed)
      stop("'nstates' must not exceed the number of observed rows (", n_observed, ")",
           call. = FALSE)
    if (nstates > .Machine$integer.max)
      stop(sprintf("'nstates' must be at most %d", .Machine$integer.max), call. = FALSE)
    nstates <- as.integer(nstates)
  }
  if (is.null(G)) {
    if (is.null(nstates))
      stop("'nstates' is needed when 'G' is not given", call. = FALSE)
    if (nstates > n_observed)
      stop("'nstates' must not exceed the number of observed rows (", n_observed, ")",
           call. = FALSE)
    return(nstates)
  }
  rows <- if (is.null(dim(G))) {
    if (model == "ou") 1L else length(G)
  } else {
    nrow(G)
  }
  if (!is.null(nstates) && nstates != rows)
    stop(sprintf("'nstates' (%d) does not match the rows of 'G' (%d)", nstates, rows),
         call. = FALSE)
  rows
}

check_init <- function(init, S) {
  if (!is.numeric(init) || length(init) != S)
    stop(sprintf("'init' must be a numeric vector of length %d", S), call. = FALSE)
  init <- as.double(init)
  if (anyNA(init) || any(init < 0) || abs(sum(init) - 1) > 1e-6)
    stop("'init' must be non-negative and sum to 1", call. = FALSE)
  init
}

check_trans <- function(trans, S) {
  if (is.data.frame(trans)) trans <- as.matrix(trans)
  if (!is.numeric(trans) || !is.matrix(trans) || any(dim(trans) != S))
    stop(sprintf("'trans' must be a %d x %d numeric matrix", S, S), call. = FALSE)
  trans <- matrix(as.double(trans), S, S)
  if (anyNA(trans) || any(trans < 0) || any(abs(rowSums(trans) - 1) > 1e-6))
    stop("'trans' rows must be non-negative and sum to 1", call. = FALSE)
  trans
}

check_G <- function(G, S, K, model) {
  want <- if (model == "ou") 2L else K
  if (is.data.frame(G)) G <- as.matrix(G)
  if (is.null(dim(G)) && is.numeric(G) && model != "ou" && K == 1L)
    G <- matrix(G, ncol = 1L)
  if (!is.numeric(G) || !is.matrix(G) || nrow(G) != S || ncol(G) != want) {
    what <- if (model == "ou") "2 columns (level and rate)" else
      sprintf("%d column%s (one per column of 'O')", K, if (K == 1L) "" else "s")
    stop(sprintf("'G' must be a numeric matrix with %d row%s and %s", S,
                 if (S == 1L) "" else "s", what), call. = FALSE)
  }
  G <- matrix(as.double(G), S, want)
  if (any(!is.finite(G)))
    stop("'G' must contain only finite values", call. = FALSE)
  G
}

check_H <- function(H, S, P) {
  if (is.data.frame(H)) H <- as.matrix(H)
  if (is.null(dim(H)) && is.numeric(H) && P == 1L)
    H <- matrix(H, ncol = 1L)
  if (!is.numeric(H) || !is.matrix(H) || nrow(H) != S || ncol(H) != P)
    stop(sprintf("'H' must be a numeric matrix with %d rows and %d columns", S, P),
         call. = FALSE)
  H <- matrix(as.double(H), S, P)
  if (any(!is.finite(H)))
    stop("'H' must contain only finite values", call. = FALSE)
  H
}

# ---- starting values -------------------------------------------------------

heavy_diagonal <- function(S, stay = 0.9) {
  if (S == 1L)
    return(matrix(1, 1, 1))
  trans <- matrix((1 - stay) / (S - 1), S, S)
  diag(trans) <- stay
  trans
}

# Starting values come from the observed rows of all sequences pooled (for
# the OU model the complete rows); rows without evidence would only pull the
# clusters towards nothing.
starting_values <- function(O, X, S, model, kappa, G, H, observed) {
  rows <- if (all(observed)) seq_len(nrow(O)) else which(observed)
  seen <- if (length(rows) == nrow(O)) O else O[rows, , drop = FALSE]
  groups <- NULL
  if (is.null(G)) {
    guess <- if (model == "ou") ou_start(seen, S, kappa) else kmeans_start(seen, S)
    G <- guess$G
    groups <- guess$groups
    if (!is.null(guess$rows)) rows <- rows[guess$rows]
  } else {
    G <- check_G(G, S, ncol(O), model)
  }
  if (!is.null(X)) {
    if (is.null(H)) {
      if (is.null(groups))
        groups <- nearest_centre(seen, G, model)
      H <- group_means(X[rows, , drop = FALSE], groups, S, colMeans(X, na.rm = TRUE))
    } else {
      H <- check_H(H, S, ncol(X))
    }
  }
  # the rows clustered and their clusters also give the starting spread
  list(G = G, H = H, rows = rows, groups = groups)
}

# k-means needs complete rows. When too few rows are complete to place the
# centres, the missing coordinates are filled with their column means, for
# the start only. Beyond `max_rows` rows a random subsample is clustered:
# ten k-means starts over millions of rows would take longer than the EM.
kmeans_start <- function(O, S, max_rows = 10000L) {
  if (S == 1L)
    return(list(G = matrix(colMeans(O, na.rm = TRUE), 1L), groups = rep(1L, nrow(O))))
  complete <- rowSums(is.na(O)) == 0L
  rows <- NULL
  if (!all(complete)) {
    if (sum(complete) >= 10L * S) {
      rows <- which(complete)
    } else {
      O <- fill_column_means(O)
    }
  }
  if (!is.null(rows)) O <- O[rows, , drop = FALSE]
  if (nrow(O) > max_rows) {
    pick <- sort(sample.int(nrow(O), max_rows))
    if (nrow(unique(O[pick, , drop = FALSE])) >= S) {
      O <- O[pick, , drop = FALSE]
      rows <- if (is.null(rows)) pick else rows[pick]
    }
  }
  distinct <- nrow(unique(O))
  if (distinct < S)
    stop(sprintf("'O' has %d distinct rows, fewer than the %d states asked for", distinct, S),
         call. = FALSE)
  # k-means cannot place as many centres as rows: each row is then a state
  if (nrow(O) == S)
    return(list(G = unname(O[order(O[, 1]), , drop = FALSE]),
                groups = rank(O[, 1], ties.method = "first"), rows = rows))
  km <- quiet_kmeans(stats::kmeans(O, centers = S, nstart = 10L, iter.max = 100L))
  ord <- order(km$centers[, 1])
  list(G = unname(km$centers[ord, , drop = FALSE]), groups = match(km$cluster, ord),
       rows = rows)
}

# Under the OU model the level term a that best fits observations with mean
# increment m0 and mean level m1 at rate b is m0 + b * m1; the rate is the
# least-squares (maximum-likelihood) rate of all observations together.
# With durations (a fifth mean m[5] = d) the moments are per stretch of mean
# length d, as in the engine's update; d = 1 gives the same bits.
ou_rate_level <- function(m, half_variance) {
  m <- unname(m)
  d <- if (length(m) > 4L) m[5] else 1
  spread <- m[3] - m[2]^2 / d
  rate <- if (spread > 0) (m[1] * m[2] / d + half_variance * d - m[4]) / spread else 0
  if (!is.finite(rate) || rate < 0) rate <- 0
  c(level = (m[1] + rate * m[2]) / d, rate = rate)
}

ou_start <- function(O, S, kappa) {
  half_variance <- 1 / (4 * kappa)
  pooled <- ou_rate_level(colMeans(O), half_variance)
  groups <- quantile_groups(ou_levels(O), S)
  G <- matrix(0, S, 2)
  for (j in seq_len(S)) {
    m <- colMeans(O[groups == j, , drop = FALSE])
    d <- if (ncol(O) > 4L) m[[5]] else 1
    G[j, ] <- c((m[1] + pooled[["rate"]] * m[2]) / d, pooled[["rate"]])
  }
  list(G = G, groups = groups)
}

# The mean level of each stretch: its path integral over its duration.
ou_levels <- function(O) if (ncol(O) > 4L) O[, 2] / O[, 5] else O[, 2]

# Ranks rather than quantile breaks, so that ties cannot leave a group empty.
quantile_groups <- function(x, S) {
  ranks <- rank(x, ties.method = "first")
  as.integer(ceiling(ranks * S / length(x)))
}

nearest_centre <- function(O, G, model) {
  if (model == "ou")
    return(quantile_groups(ou_levels(O), nrow(G)))
  # a coordinate that was not observed is no distance, as in the emission score
  d <- vapply(seq_len(nrow(G)), function(j) rowSums(sweep(O, 2, G[j, ])^2, na.rm = TRUE),
              numeric(nrow(O)))
  max.col(-matrix(d, nrow(O)), ties.method = "first")
}

# A group without an observed value of a covariate starts from its overall
# mean.
group_means <- function(X, groups, S, overall) {
  H <- matrix(0, S, ncol(X))
  for (j in seq_len(S)) {
    rows <- groups == j
    means <- if (any(rows)) colMeans(X[rows, , drop = FALSE], na.rm = TRUE) else overall
    H[j, ] <- ifelse(is.nan(means), overall, means)
  }
  H
}
