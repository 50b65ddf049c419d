#include "hmm_kernels.h"

#include <math.h>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

static void log_parameters(const double *init, const double *trans, int S,
                           double *log_init, double *log_trans)
{
    for (int j = 0; j < S; j++)
        log_init[j] = safe_log(init[j]);
    const idx pairs = (idx) S * S;
    for (idx q = 0; q < pairs; q++)
        log_trans[q] = safe_log(trans[q]);
}

static idx column_offset(const em_workspace *ws, int s)
{
    return ws->seq_start[s];
}

/* Emissions of every row, then one forward-backward pass per sequence; the
 * log-likelihood is the sum of the sequences' values in sequence order. */
static double expectation_step(const em_controls *ctl, em_workspace *ws,
                               double ou_divisor)
{
    const idx N = ws->N;
    log_parameters(ws->init, ws->trans, ws->S, ws->log_init, ws->log_trans);
    compute_log_emission(ctl->model, ws->O, N, ws->N, ws->K, ws->S, ws->G, ctl->kappa,
                         ou_divisor, ctl->skip_missing, ws->log_emission, N);
    double total = 0.0;
    for (int s = 0; s < ws->nseq; s++) {
        const idx at = column_offset(ws, s);
        const double ll = forward_backward(ws->log_init, ws->log_trans,
                                           ws->log_emission + at, N, ws->seq_length[s],
                                           ws->S, ws->lse_terms, ws->log_alpha + at,
                                           ws->log_beta + at);
        ws->seq_loglik[s] = ll;
        total = s == 0 ? ll : total + ll;
    }
    return total;
}

static void sequence_posterior(em_workspace *ws, int s)
{
    const idx at = column_offset(ws, s);
    state_posterior(ws->log_alpha + at, ws->log_beta + at, ws->seq_loglik[s], ws->N,
                    ws->seq_length[s], ws->S, ws->posterior + at);
}

/* One sequence's posterior, expected transitions and weighted sums into its
 * own block of statistics. */
static void sequence_statistics(em_workspace *ws, int s, double *block)
{
    const stat_layout *lay = &ws->stats;
    const idx N = ws->N, at = column_offset(ws, s);
    const int n = ws->seq_length[s];
    sequence_posterior(ws, s);
    block[lay->loglik] = ws->seq_loglik[s];
    expected_transitions(ws->log_emission + at, ws->log_alpha + at, ws->log_beta + at,
                         ws->log_trans, ws->seq_loglik[s], N, n, ws->S,
                         block + lay->xi);
    sequence_view view;
    view.n = n;
    view.O = ws->O + at;
    view.ldO = N;
    view.X = ws->X ? ws->X + at : NULL;
    view.ldX = N;
    view.posterior = ws->posterior + at;
    view.ld = N;
    accumulate_sequence(lay, &view, ws->o_missing, ws->x_missing, block);
}

static void maximisation_step(const em_controls *ctl, em_workspace *ws, double ou_divisor)
{
    for (int s = 0; s < ws->nseq; s++) {
        sequence_statistics(ws, s, ws->seq_stats);
        pool_statistics(&ws->stats, ws->seq_stats, s == 0, ws->pooled_stats);
    }
    (void) ctl;
    solve_parameters(&ws->stats, ws->pooled_stats, ws->nseq, ou_divisor, ws->G, ws->H,
                     ws->init, ws->trans);
}

static void decode_sequences(em_workspace *ws)
{
    const idx N = ws->N;
    for (int s = 0; s < ws->nseq; s++) {
        const idx at = column_offset(ws, s);
        sequence_posterior(ws, s);
        ws->viterbi_loglik[s] = viterbi_decode(ws->seq_length[s], ws->S, N, ws->log_init,
                                               ws->log_trans, ws->log_emission + at,
                                               ws->log_alpha + at, ws->back_pointer + at,
                                               ws->states + at);
    }
}

/* Doubles the trace's storage when it is full; the old block stays with R's
 * transient allocator until the call ends. */
static void trace_push(em_trace *trace, double value)
{
    if (trace->count == trace->capacity) {
        const int grown = trace->capacity == 0 ? 64
                          : trace->capacity < (1 << 29) ? 2 * trace->capacity
                          : 0x7fffffff;
        double *bigger = (double *) R_alloc((size_t) grown, sizeof(double));
        if (trace->count > 0)
            memcpy(bigger, trace->values, (size_t) trace->count * sizeof(double));
        trace->values = bigger;
        trace->capacity = grown;
    }
    trace->values[trace->count++] = value;
}

static void report_progress(int iter, const double *trace)
{
    if (iter == 0)
        Rprintf("iter %5d  loglik %.6g\n", 0, trace[0]);
    else
        Rprintf("iter %5d  loglik %.6g  change %.3g\n", iter, trace[iter],
                trace[iter] - trace[iter - 1]);
}

static int within_tolerance(double tol, const double *trace, int iter)
{
    const double change = fabs(trace[iter] - trace[iter - 1]);
    const double bound = tol * fmax(fabs(trace[iter]), 1.0);
    return bound >= change;
}

void run_em(const em_controls *ctl, em_workspace *ws, em_outcome *out)
{
    const double ou_divisor = 1.0 / (ctl->kappa + ctl->kappa);
    em_trace *trace = &out->trace;
    trace->count = 0;
    trace->capacity = 0;
    trace->values = NULL;
    int iter = 0;
    int converged;
    for (;;) {
        const double loglik = expectation_step(ctl, ws, ou_divisor);
        trace_push(trace, loglik);
        if (!R_finite(loglik))
            Rf_error("the log-likelihood is not finite at iteration %d; check the "
                     "starting values (zero initial or transition probabilities can "
                     "make the data impossible)", iter);
        if (ctl->verbose)
            report_progress(iter, trace->values);
        if (iter >= ctl->maxit) {
            converged = 0;
            break;
        }
        if (iter >= ctl->minit && iter != 0 &&
            within_tolerance(ctl->tol, trace->values, iter)) {
            converged = 1;
            break;
        }
        maximisation_step(ctl, ws, ou_divisor);
        iter++;
        R_CheckUserInterrupt();
    }

    out->iter = iter;
    out->converged = converged;
    decode_sequences(ws);
}
