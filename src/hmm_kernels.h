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

/* ---- log-space primitives ---- */

/* log(sum(exp(values[0 .. count-1]))), shifted by the strict running maximum. */
double log_sum_exp(const double *values, int count);

/* log(p) for p > 0; minus infinity for zero, negative and NaN. */
double safe_log(double p);

/* ---- emissions ---- */

enum emission_model { MODEL_SQDIST = 0, MODEL_OU = 1, MODEL_GAUSSIAN = 2 };

/* Fills rows 0 .. n-1 of log_emission (leading dimension ld) from the n rows
 * of O (leading dimension ldO, K columns) and G.
 * MODEL_OU: G is S x 2 (level, rate) and K = 4, or K = 5 with each row's
 * duration in the fifth column; ou_divisor = 1/(2 kappa).
 * MODEL_GAUSSIAN: G is S x 2K (means, then variances): the log density of
 * independent normal coordinates, normalising constant included.
 * otherwise: -kappa * squared distance, G is S x K.
 * gaps: per column of O (under OU one flag for any column), whether it has
 * NaN values, which then leave the distance (an OU row with any NaN scores 0);
 * NULL lets NaN propagate. Columns without gaps take the plain loop. */
void compute_log_emission(int model, const double *O, idx ldO, int n, int K, int S,
                          const double *G, double kappa, double ou_divisor,
                          const int *gaps, double *log_emission, idx ld);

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
                    double *lse_terms, double *log_alpha);

/* Fills log_beta for the n rows of one sequence; independent of the forward
 * pass, so the two may run at once. */
void backward_pass(const row_transitions *log_trans, const double *log_emission, idx ld,
                   int n, int S, double *lse_terms, double *log_beta);

/* Posterior state table of one sequence from its forward-backward pass. */
void state_posterior(const double *log_alpha, const double *log_beta, double loglik,
                     idx ld, int n, int S, double *posterior);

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
                      double *viterbi_score, int *back_pointer, int *states);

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
                   double *scale, double *alpha, double *loglik);

/* Backward probabilities normalised to sum 1 in every row; independent of the
 * forward pass. Returns 0 where a normaliser is unusable. */
int backward_scaled(const row_transitions *trans, const double *emission, idx ld, int n,
                    int S, double *beta);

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
 * statistics of one sequence or the pooled statistics of many. */
struct stat_layout {
    int S, K, P, model, has_X;
    int residuals;    /* whether o_dev and o_dev2 are gathered */
    idx loglik;       /* 1: log-likelihood */
    idx first;        /* S: posterior of the first row */
    idx leaving;      /* S: posterior mass of rows with a successor */
    idx xi;           /* S x S: expected transitions (the transition model
                         may add statistics of its own past the end) */
    idx weight;       /* S: posterior mass of all rows */
    idx o_weight;     /* S x K (OU: S): mass of the rows where O is observed */
    idx o_sum;        /* S x K (OU: S x 4, S x 5 with durations): weighted sums */
    idx o_dev;        /* S x K: weighted deviations from the current means */
    idx o_dev2;       /* S x K: weighted squared deviations from them */
    idx x_weight;     /* S x P: mass of the rows where X is observed */
    idx x_sum;        /* S x P: posterior-weighted sums of X */
    idx size;
};

void make_stat_layout(int S, int K, int P, int model, int has_X, int residuals,
                      stat_layout *lay);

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
    const double *centres;    /* S x K current means, the origin of o_dev */
};

/* Fills the statistics of state j in the block (all but the log-likelihood
 * and the expected transitions, which the E-step writes itself); each entry
 * of a block belongs to one state, so states can be filled at once.
 * o_missing and x_missing: per column of O (under OU one flag for any
 * column) and of X, whether any value is NaN, so complete columns take the
 * plain sums. */
void accumulate_state(const stat_layout *lay, const sequence_view *seq, int j,
                      const int *o_missing, const int *x_missing, double *block);

/* total <- block (first sequence) or total + block, element by element. */
void pool_statistics(const stat_layout *lay, const double *block, int first,
                     double *total);

/* What the M-step estimates besides init, trans and the means. */
struct solve_options {
    double ou_divisor;
    int estimate_kappa;              /* squared distance: re-estimate kappa */
    double observed_values;          /* observed coordinates, for kappa */
    const double *variance_floor;    /* gaussian: K lower bounds */
    double *rss;                     /* S x K scratch: residual sums of squares */
};

/* The M-step from pooled statistics of nseq sequences: init, and G
 * (and H) under the squared-distance model (with kappa when asked), the OU
 * level and rate, or the gaussian means and variances. Rows and states
 * without mass keep their previous values. */
void solve_parameters(const stat_layout *lay, const double *total, int nseq,
                      const solve_options *opt, double *G, double *H, double *init,
                      double *kappa);

/* ---- driver ---- */

struct em_controls {
    int model;
    double kappa;
    int maxit;
    int minit;
    double tol;
    int verbose;
    int threads;              /* >= 1; results do not depend on it */
    int estimate_kappa;       /* squared distance: kappa re-estimated */
    int scaled;               /* scaled linear-space E-step, log space as fallback */
    int normalise;            /* add the Gaussian constant of the sqdist score */
    int filtered;             /* return the filtered state probabilities */
};

/* Everything one fit reads and writes; storage is owned by the caller. */
struct em_workspace {
    int N, K, S, P;           /* rows in all, columns, states, covariates */
    int nseq;
    const int *seq_start;     /* nseq first rows */
    const int *seq_length;    /* nseq lengths, each >= 1, summing to N */
    const double *O;          /* N x K */
    const double *X;          /* N x P, or NULL when absent */
    const int *o_missing;     /* K flags (OU: 1 flag), or NULL: NaN propagates */
    double kappa;             /* current value; fitted when estimated */
    double observed_values;   /* observed coordinates of O */
    const double *seq_half_count;  /* nseq: half the observed coordinates */
    const double *variance_floor;  /* K, gaussian only */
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
