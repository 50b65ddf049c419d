#include "hmm_kernels.h"

#include <math.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

typedef std::ptrdiff_t idx;

static void log_parameters(const double *init, const double *trans, int S,
                           double *log_init, double *log_trans)
{
    for (int j = 0; j < S; j++)
        log_init[j] = safe_log(init[j]);
    const idx pairs = (idx) S * S;
    for (idx q = 0; q < pairs; q++)
        log_trans[q] = safe_log(trans[q]);
}

static double expectation_step(const em_controls *ctl, const em_workspace *ws,
                               double ou_divisor)
{
    log_parameters(ws->init, ws->trans, ws->S, ws->log_init, ws->log_trans);
    compute_log_emission(ctl->model, ws->O, ws->n, ws->K, ws->S, ws->G,
                         ctl->kappa, ou_divisor, ws->log_emission);
    return forward_backward(ws->log_init, ws->log_trans, ws->log_emission, ws->n, ws->S,
                            ws->lse_terms, ws->log_alpha, ws->log_beta);
}

static void posterior_step(const em_workspace *ws, double loglik)
{
    posterior_and_xi(ws->log_emission, ws->log_alpha, ws->log_beta, ws->log_trans,
                     loglik, ws->n, ws->S, ws->posterior, ws->xi_sum);
}

static void maximisation_step(const em_controls *ctl, em_workspace *ws, double ou_divisor)
{
    update_init_trans(ws->posterior, ws->xi_sum, ws->n, ws->S, ws->init, ws->trans);
    sum_state_weights(ws->posterior, ws->n, ws->S, ws->state_weight);
    if (ctl->model == 1) {
        update_ou_params(ws->posterior, ws->O, ws->state_weight, ws->n, ws->S,
                         ou_divisor, ws->G);
        return;
    }
    weighted_state_means(ws->O, ws->n, ws->K, ws->posterior, ws->state_weight,
                         ws->S, ws->G);
    if (ws->X)
        weighted_state_means(ws->X, ws->n, ws->P, ws->posterior, ws->state_weight,
                             ws->S, ws->H);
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
    double *trace = ws->loglik_trace;
    int iter = 0;
    int converged;
    for (;;) {
        const double loglik = expectation_step(ctl, ws, ou_divisor);
        trace[iter] = loglik;
        if (!R_finite(loglik))
            Rf_error("the log-likelihood is not finite at iteration %d; check the "
                     "starting values (zero initial or transition probabilities can "
                     "make the data impossible)", iter);
        if (ctl->verbose)
            report_progress(iter, trace);
        if (iter >= ctl->maxit) {
            converged = 0;
            break;
        }
        if (iter >= ctl->minit && iter != 0 && within_tolerance(ctl->tol, trace, iter)) {
            converged = 1;
            break;
        }
        posterior_step(ws, loglik);
        maximisation_step(ctl, ws, ou_divisor);
        iter++;
        R_CheckUserInterrupt();
    }

    /* No M-step follows, so the expected transitions would go unread. */
    state_posterior(ws->log_alpha, ws->log_beta, trace[iter], ws->n, ws->S, ws->posterior);
    out->iter = iter;
    out->converged = converged;
    out->viterbi_loglik = viterbi_decode(ws->n, ws->S, ws->log_init, ws->log_trans,
                                         ws->log_emission, ws->log_alpha,
                                         ws->back_pointer, ws->states);
}

double viterbi_decode(int n, int S, const double *log_init, const double *log_trans,
                      const double *log_emission, double *viterbi_score,
                      int *back_pointer, int *states)
{
    for (int j = 0; j < S; j++) {
        viterbi_score[(idx) j * n] = log_init[j] + log_emission[(idx) j * n];
        back_pointer[(idx) j * n] = 0;
    }
    for (int t = 1; t < n; t++) {
        for (int i = 0; i < S; i++) {
            const double *into_i = log_trans + (idx) i * S;
            double best = R_NegInf;
            int arg = 0;
            for (int j = 0; j < S; j++) {
                const double v = into_i[j] + viterbi_score[(t - 1) + (idx) j * n];
                if (v > best) {
                    best = v;
                    arg = j;
                }
            }
            const idx ti = t + (idx) i * n;
            viterbi_score[ti] = best + log_emission[ti];
            back_pointer[ti] = arg;
        }
    }

    double best = R_NegInf;
    int arg = 0;
    for (int j = 0; j < S; j++) {
        const double v = viterbi_score[(n - 1) + (idx) j * n];
        if (v > best) {
            best = v;
            arg = j;
        }
    }
    states[n - 1] = arg;
    for (int t = n - 2; t >= 0; t--)
        states[t] = back_pointer[(t + 1) + (idx) states[t + 1] * n];
    for (int t = 0; t < n; t++)
        states[t] += 1;
    return best;
}
