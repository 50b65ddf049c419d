/*
 * Transition models: how the transition table of each step of a sequence is
 * formed, what a sequence contributes to its estimation, and the M-step.
 * One file per variant:
 *   transition_homogeneous.cpp  one table for every step
 *   transition_logit.cpp        a multinomial logit of each row's covariates
 * The driver holds a pointer to one model and calls its operations; it never
 * asks which model it holds. transition_call.cpp makes a model from the
 * 'trans' argument of an entry routine.
 */
#ifndef VELMORA_TRANSITION_MODEL_H
#define VELMORA_TRANSITION_MODEL_H

#include "hmm_kernels.h"

/* The E-step tables of one sequence that its transition statistics read,
 * each pointing at the sequence's first row (leading dimension ld). */
struct sequence_pass {
    int n;
    idx first;          /* the sequence's first row among all rows */
    idx ld;
    int log_space;      /* the log tables hold the answer, else the scaled ones */
    double loglik;      /* log space: the sequence's log-likelihood */
    const double *log_emission, *log_alpha, *log_beta;
    const double *alpha, *beta, *emission, *scale, *overlap;   /* scaled */
};

struct transition_ops {
    /* Grows a statistics layout by the model's own statistics. */
    void (*layout)(transition_model *tm, stat_layout *lay);
    /* The tables the next E-step reads, from the current parameters. */
    void (*prepare)(transition_model *tm);
    /* The steps of the sequence whose first row is `first`, as logs or as
     * probabilities; scratch: scratch_size doubles of the calling worker. */
    void (*steps)(const transition_model *tm, idx first, int linear, double *scratch,
                  row_transitions *out);
    /* What one sequence contributes through state i: clears and fills the
     * entries of the block that belong to i, so states can run at once. */
    void (*collect)(const transition_model *tm, const stat_layout *lay,
                    const sequence_pass *pass, int i, double *scratch, double *block);
    /* The M-step from statistics pooled over sequences. */
    void (*solve)(transition_model *tm, const stat_layout *lay, const double *total);
};

/* How an entry of a logit row is formed. */
enum transition_role { TRANSITION_ZERO = 0, TRANSITION_FREE = 1, TRANSITION_REFERENCE = 2 };

struct transition_model {
    const transition_ops *ops;
    int S;
    idx scratch_size;           /* doubles of scratch per worker */
    double *scratch;            /* threads x scratch_size */
    /* one table for every step */
    double *trans;              /* S x S probabilities, fitted in place */
    double *log_trans, *lin_trans;
    /* multinomial logit: entry [i, j] of the table of the step from row t is
     * exp(eta_ij) / sum_k exp(eta_ik), eta_ij = coef[i, j, ] . design[t, ] for
     * a free entry, 0 for the reference, minus infinity for a zero */
    int Q;                      /* columns of the design */
    const double *design;       /* rows x Q; NULL where only the M-step runs */
    idx ld_design;
    double *coef;               /* S x S x Q: [i, j, q] at i + j*S + q*S*S, in place */
    const int *role;            /* S x S transition_role values */
    idx stats_at;               /* gradient S x S x Q, then curvature S x Q x Q */
    double *solve_scratch;
};

/* Set up a model in R-allocated storage over tables the caller owns. */
void homogeneous_transitions(double *trans, int S, int threads, transition_model *tm);
void logit_transitions(double *coef, const int *role, const double *design, idx ld_design,
                       int S, int Q, int threads, transition_model *tm);

#endif
