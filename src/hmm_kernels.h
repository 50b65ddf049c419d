/*
 * Numerical kernels of the fit, shared between the source files of the library.
 *
 * Layouts (all column-major, indices from 0):
 *   state table       rows x S doubles with leading dimension ld >= rows,
 *                     entry [t, j] at t + j*ld
 *   transition table  S x S doubles, entry [from, to] at from + to*S; the
 *                     recursions read one per step through row_transitions
 *   parameter matrix  S x C doubles, entry [j, c] at j + c*S
 *
 * A set of sequences is stored one sequence after another in the rows of the
 * data and of every state table; a kernel that works on one sequence is given
 * pointers to its first row and the leading dimension of the whole table, so
 * a sequence is a slice and nothing is copied.
 *
 * Every kernel takes raw arrays with explicit counts, allocates nothing and
 * reports nothing: non-finite values propagate, and the driver judges only the
 * log-likelihood.
 */
#ifndef VELMORA_HMM_KERNELS_H
#define VELMORA_HMM_KERNELS_H

/* Fits must agree bit for bit everywhere, so no product may be fused with a sum
 * into one FMA instruction (GCC fuses by default wherever the target has FMA). */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cstddef>

typedef std::ptrdiff_t idx;

/* The long kernels (over a sequence's rows, S x S work per row) look at
 * *stop at every row and return early once it is set: the fit is being
 * abandoned and their results are not read. NULL never stops. */
static inline int stop_requested(const int *stop)
{
    return stop && __atomic_load_n(stop, __ATOMIC_RELAXED);
}

/* ---- log-space primitives ---- */

/* log(sum(exp(values[0 .. count-1]))), shifted by the strict running maximum. */
double log_sum_exp(const double *values, int count);

/* log(p) for p > 0; minus infinity for zero, negative and NaN. */
double safe_log(double p);

/* ---- emissions ---- */

/* Each group of columns of O is scored by its emission family (family.h);
 * compute_log_emission there sums the groups into the emission table. */
struct column_group;
struct family_context;

/* ---- transition tables as the recursions read them ---- */

struct transition_model;

/* The transition tables of the steps of one sequence: matrix(rows, t) is the
 * table of the step from row t to row t + 1 of the sequence, as logs or as
 * probabilities. A model with one table for every step returns it as it is;
 * one that forms a table per step writes it to the scratch, so the pointer
 * holds until the next call. transition_model.h makes these views. */
struct row_transitions {
    const double *(*matrix)(const row_transitions *rows, int t);
    const transition_model *model;
    const double *table;   /* the one table of every step, when there is one */
    idx first;             /* the sequence's first row among all rows */
    int linear;            /* probabilities rather than logs */
    double *scratch;       /* the calling worker's own */
};

/* ---- one sequence: forward-backward, posterior, transitions, Viterbi ---- */

/* Fills log_alpha for the n rows of one sequence and returns its
 * log-likelihood. lse_terms: S doubles of scratch. Needs n >= 1. */
double forward_pass(const double *log_init, const row_transitions *log_trans,
                    const double *log_emission, idx ld, int n, int S,
                    double *lse_terms, double *log_alpha, const int *stop);

/* Fills log_beta for the n rows of one sequence; independent of the forward
 * pass, so the two may run at once. */
void backward_pass(const row_transitions *log_trans, const double *log_emission, idx ld,
                   int n, int S, double *lse_terms, double *log_beta, const int *stop);

/* Posterior state table of one sequence from its forward-backward pass. */
void state_posterior(const double *log_alpha, const double *log_beta, double loglik,
                     idx ld, int n, int S, double *posterior);

/* Rows of a posterior state table whose sum misses 1 by more than
 * posterior_row_tolerance are recomputed as exp(alpha + beta - their own
 * log-sum); returns how many. lse_terms: S doubles of scratch. */
extern const double posterior_row_tolerance;
int renormalise_posterior_rows(const double *log_alpha, const double *log_beta, idx ld,
                               int n, int S, double *lse_terms, double *posterior);

/* Expected transitions into state i of one sequence under one transition
 * table for every step (column i of the table of counts, S entries, cleared
 * first): entry j sums, over t = 1 .. n-1 ascending, the probability of j at
 * t-1 and i at t. */
void expected_transitions_into(const double *log_emission, const double *log_alpha,
                               const double *log_beta, const double *log_trans,
                               double loglik, idx ld, int n, int S, int i,
                               double *xi_into_i);

/* Most probable path of one sequence into states (1-based, n ints); returns
 * its log probability. viterbi_score: state table (may be log_alpha's
 * storage); back_pointer: int state table of the same leading dimension.
 * Needs n >= 1 and S >= 1. */
double viterbi_decode(int n, int S, idx ld, const double *log_init,
                      const row_transitions *log_trans, const double *log_emission,
                      double *viterbi_score, int *back_pointer, int *states,
                      const int *stop);

/* State probabilities given the past only: each row of the forward table
 * normalised to sum 1 (n rows, state table). */
void filtered_probabilities(const double *log_alpha, idx ld, int n, int S,
                            double *filtered);

/* ---- one sequence in scaled linear space ---- */

/* Per row of a block of rows: row_max = the largest log emission (strict
 * scan), emission = exp(log_emission - row_max), a state table. */
void scaled_emissions(const double *log_emission, idx ld, int n, int S, double *row_max,
                      double *emission);

/* Forward probabilities normalised to sum 1 in every row (alpha), with the
 * normalisers in scale (n) and the log-likelihood sum(log(scale) + row_max).
 * init and trans are probabilities. Returns 0 where scaling loses the answer
 * (a normaliser zero, subnormal or not finite, a row with no finite score). */
int forward_scaled(const double *init, const row_transitions *trans,
                   const double *emission, const double *row_max, idx ld, int n, int S,
                   double *scale, double *alpha, double *loglik, const int *stop);

/* Backward probabilities normalised to sum 1 in every row; independent of the
 * forward pass. Returns 0 where a normaliser is unusable. */
int backward_scaled(const row_transitions *trans, const double *emission, idx ld, int n,
                    int S, double *beta, const int *stop);

/* overlap[t] = sum over states of alpha * beta, the normaliser of row t's
 * posterior. Returns 0 where one is unusable. */
int scaled_overlap(const double *alpha, const double *beta, idx ld, int n, int S,
                   double *overlap);

/* Expected transitions into state i (S entries, cleared first), from the
 * scaled tables of one sequence under one transition table for every step,
 * summed over t = 1 .. n-1 ascending. */
void scaled_transitions_into(const double *alpha, const double *beta,
                             const double *emission, const double *trans,
                             const double *scale, const double *overlap, idx ld, int n,
                             int S, int i, double *xi_into_i);

/* One posterior column (n rows) from the scaled columns of its state. */
void scaled_posterior_column(const double *alpha, const double *beta,
                             const double *overlap, int n, double *posterior);

/* ---- sufficient statistics: accumulate per sequence, pool, solve ---- */

/* Where each statistic lives in one flat block of doubles. A block holds the
 * statistics of one sequence or the pooled statistics of many: the parts of
 * the chain, then each column group's own part (at its stat_offset), then
 * the covariate means. */
struct stat_layout {
    int S, K, P, has_X;
    column_group *groups;
    int ngroups;
    idx loglik;       /* 1: log-likelihood */
    idx first;        /* S: posterior of the first row */
    idx leaving;      /* S: posterior mass of rows with a successor */
    idx xi;           /* S x S: expected transitions (the transition model
                         may add statistics of its own past the end) */
    idx weight;       /* S: posterior mass of all rows */
    idx x_weight;     /* S x P: mass of the rows where X is observed */
    idx x_sum;        /* S x P: posterior-weighted sums of X */
    idx transition;   /* the transition model's own statistics, if any, to size */
    idx size;
};

/* Sets each group's stat_offset and stat_size and the layout around them;
 * estimate_kappa decides what the families that can re-estimate kappa
 * gather. */
void make_stat_layout(int S, int K, int P, int has_X, int estimate_kappa,
                      column_group *groups, int ngroups, stat_layout *lay);

/* The data of one sequence: its rows of O and X (leading dimensions ldO and
 * ldX) and of the posterior table. */
struct sequence_view {
    int n;
    const double *O;
    idx ldO;
    const double *X;
    idx ldX;
    const double *posterior;
    idx ld;
    const double *G;          /* S x C current parameters */
};

/* Fills the statistics of state j in the block (all but the log-likelihood
 * and the expected transitions, which the E-step writes itself); each entry
 * of a block belongs to one state, so states can be filled at once.
 * x_missing: per column of X, whether any value is NaN, so complete columns
 * take the plain sums. */
void accumulate_state(const stat_layout *lay, const family_context *ctx,
                      const sequence_view *seq, int j, const int *x_missing,
                      double *block);

/* total <- block (first sequence) or total + block, element by element. */
void pool_statistics(const stat_layout *lay, const double *block, int first,
                     double *total);

/* The M-step from pooled statistics of nseq sequences: init, each
 * group's parameters in G (and kappa where a family re-estimates it), and the
 * covariate means H. Rows and states without mass keep their previous
 * values. */
void solve_parameters(const stat_layout *lay, const family_context *ctx, const double *total,
                      int nseq, double *G, double *H, double *init, double *kappa);

/* ---- driver ---- */

struct em_controls {
    column_group *groups;     /* the emission families over the columns of O */
    int ngroups;
    double kappa;
    int maxit;
    int minit;
    double tol;
    int verbose;
    int threads;              /* >= 1; results do not depend on it */
    int estimate_kappa;       /* kappa re-estimated by the family that can */
    int scaled;               /* scaled linear-space E-step, log space as fallback */
    int normalise;            /* add the families' optional constants */
    int filtered;             /* return the filtered state probabilities */
    int renormalise;          /* log-space posterior rows that drifted are renormalised */
    int calling_thread_only;  /* every phase on R's thread, no interrupt check inside one */
};

/* Everything one fit reads and writes; storage is owned by the caller. */
struct em_workspace {
    int N, K, S, P;           /* rows in all, columns, states, covariates */
    int nseq;
    const int *seq_start;     /* nseq first rows */
    const int *seq_length;    /* nseq lengths, each >= 1, summing to N */
    const double *O;          /* N x K */
    const double *X;          /* N x P, or NULL when absent */
    const int *o_missing;     /* K flags, or NULL: NaN propagates */
    double kappa;             /* current value; fitted when estimated */
    double observed_values;   /* observed coordinates of O */
    const double *seq_half_count;  /* nseq x groups: half the observed coordinates */
    const double *variance_floor;  /* K, where a family reads it */
    double *seq_reported;     /* nseq: log-likelihoods as reported */
    const int *x_missing;     /* P flags, or NULL */
    double *G, *H;            /* parameter copies; H is NULL when X is absent */
    double *init;
    transition_model *transitions;
    double *posterior;        /* N x S, the result matrix */
    double *filtered;         /* N x S when asked for, else NULL */
    int *states;              /* N */
    double *seq_loglik;       /* nseq */
    double *viterbi_loglik;   /* nseq */
    double *log_emission, *log_alpha, *log_beta;   /* N x S */
    int *back_pointer;                             /* N x S */
    double *log_init;                              /* S */
    stat_layout stats;
    int batch;                /* sequences whose statistics are held at once */
    double *seq_stats;        /* batch x stats.size: per-sequence statistics */
    double *pooled_stats;     /* stats.size */
    double *rss;              /* S x K */
    double *lse_terms;        /* threads x S: per-worker scratch */
    /* The scaled E-step (NULL otherwise): per row, the largest log emission
     * and then the posterior normaliser, and the forward normaliser; the
     * probabilities; per sequence, whether it went through log space. The
     * exponentiated emissions live in the posterior table until the
     * posterior replaces them. */
    double *row_max, *row_scale;
    double *lin_init;
    int *in_log_space;
    int fallbacks;
    int renormalised;         /* log-space posterior rows renormalised, all E-steps */
};

/* The log-likelihood trace, grown as the fit runs. */
struct em_trace {
    double *values;
    int count, capacity;
};

struct em_outcome {
    int iter;
    int converged;
    em_trace trace;
};

/* One E-step at the current parameters: the statistics of sequence s go to
 * column s of blocks (stats.size x nseq), its reported log-likelihood in the
 * loglik slot; returns their sum in sequence order. Pooling the columns in
 * order and solving is exactly one step of run_em. */
double collect_statistics(const em_controls *ctl, em_workspace *ws, double *blocks);

/* Runs EM to a stopping rule, then the final posterior and the decoding.
 * Leaves by an R error on a non-finite log-likelihood or on a user interrupt. */
void run_em(const em_controls *ctl, em_workspace *ws, em_outcome *out);

#endif
