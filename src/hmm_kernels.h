/*
 * Numerical kernels of the fit, shared between the source files of the library.
 *
 * Layouts (all column-major, indices from 0):
 *   state table       n x S doubles, entry [t, j] at t + j*n
 *   transition table  S x S doubles, entry [from, to] at from + to*S
 *   parameter matrix  S x C doubles, entry [j, c] at j + c*S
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

/* ---- log-space primitives ---- */

/* log(sum(exp(values[0 .. count-1]))), shifted by the strict running maximum. */
double log_sum_exp(const double *values, int count);

/* log(p) for p > 0; minus infinity for zero, negative and NaN. */
double safe_log(double p);

/* ---- emissions ---- */

/* Fills the n x S state table log_emission from O (n x K) and G.
 * model 1: OU score, G is S x 2 (level, rate) and K = 4; ou_divisor = 1/(2 kappa).
 * any other model: -kappa * squared distance, G is S x K. */
void compute_log_emission(int model, const double *O, int n, int K, int S,
                          const double *G, double kappa, double ou_divisor,
                          double *log_emission);

/* ---- forward-backward ---- */

/* Fills log_alpha and log_beta (state tables) and returns the log-likelihood.
 * lse_terms: S doubles of scratch. Needs n >= 2. */
double forward_backward(const double *log_init, const double *log_trans,
                        const double *log_emission, int n, int S,
                        double *lse_terms, double *log_alpha, double *log_beta);

/* Posterior state table alone, from one forward-backward pass. */
void state_posterior(const double *log_alpha, const double *log_beta, double loglik,
                     int n, int S, double *posterior);

/* Posterior state table and expected transition counts xi_sum (transition
 * table) from one forward-backward pass with log-likelihood loglik. */
void posterior_and_xi(const double *log_emission, const double *log_alpha,
                      const double *log_beta, const double *log_trans,
                      double loglik, int n, int S,
                      double *posterior, double *xi_sum);

/* ---- re-estimation ---- */

/* init <- posterior row 0; each trans row with positive leaving mass and
 * positive expected count <- xi_sum row / its sum. */
void update_init_trans(const double *posterior, const double *xi_sum, int n, int S,
                       double *init, double *trans);

/* state_weight[j] <- sum over all t of posterior[t, j]. */
void sum_state_weights(const double *posterior, int n, int S, double *state_weight);

/* dest (S x C) <- posterior-weighted column means of source (n x C), for every
 * state whose weight is positive (or NaN); other states keep their rows. */
void weighted_state_means(const double *source, int n, int C,
                          const double *posterior, const double *state_weight,
                          int S, double *dest);

/* OU level and rate per state (G is S x 2) from the weighted means of O (n x 4).
 * ou_divisor is the diffusion variance 1/(2 kappa) of the emission score. */
void update_ou_params(const double *posterior, const double *O,
                      const double *state_weight, int n, int S,
                      double ou_divisor, double *G);

/* ---- decoding ---- */

/* Most probable path into states (1-based, n ints); returns its log probability.
 * viterbi_score: n x S doubles (may be log_alpha's storage); back_pointer: n x S
 * ints. Needs n >= 2 and S >= 1. */
double viterbi_decode(int n, int S, const double *log_init, const double *log_trans,
                      const double *log_emission, double *viterbi_score,
                      int *back_pointer, int *states);

/* ---- driver ---- */

struct em_controls {
    int model;
    double kappa;
    int maxit;
    int minit;
    double tol;
    int verbose;
};

/* Everything one fit reads and writes; storage is owned by the caller. */
struct em_workspace {
    int n, K, S, P;
    const double *O;          /* n x K */
    const double *X;          /* n x P, or NULL when absent */
    double *G, *H;            /* parameter copies; H is NULL when X is absent */
    double *init, *trans;
    double *posterior;        /* n x S, the result matrix */
    int *states;              /* n */
    double *loglik_trace;     /* maxit + 1 */
    double *log_emission, *log_alpha, *log_beta;   /* n x S */
    double *log_init, *log_trans;                  /* S, S x S */
    double *lse_terms, *state_weight, *xi_sum;     /* S, S, S x S */
    int *back_pointer;                             /* n x S */
};

struct em_outcome {
    int iter;
    int converged;
    double viterbi_loglik;
};

/* Runs EM to a stopping rule, then the final posterior and the decoding.
 * Leaves by an R error on a non-finite log-likelihood or on a user interrupt. */
void run_em(const em_controls *ctl, em_workspace *ws, em_outcome *out);

#endif
