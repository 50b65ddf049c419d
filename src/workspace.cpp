/*
 * Gives one fit its memory: duplicates of the parameters, the result objects and the work tables.
 * Copying comes first, since the workspace then points into those copies, and the trace is turned
 * into an R vector from its recorded values. Protections are added to the caller's count, which
 * the caller must release.
 */
#include "workspace.h"
#include "transition_call.h"

#include <string.h>

static double *double_table(idx count)
{
    return (double *) R_alloc((size_t) count, sizeof(double));
}

void copy_parameters(SEXP G, SEXP H, SEXP init, SEXP trans, int has_X,
                     fit_copies *copies, int *nprotect)
{
    copies->G = PROTECT(Rf_duplicate(G));
    (*nprotect)++;
    // Stays R_NilValue without covariates; has_X must agree with ws->X, which later decides
    // whether REAL() is taken of it.
    copies->H = R_NilValue;
    if (has_X) {
        copies->H = PROTECT(Rf_duplicate(H));
        (*nprotect)++;
    }
    copies->init = PROTECT(Rf_duplicate(init));
    (*nprotect)++;
    copies->trans = copy_transitions(trans, nprotect);
}

void allocate_workspace(const fit_copies *copies, const em_controls *ctl, em_workspace *ws,
                        SEXP *posterior, SEXP *states, int *nprotect)
{
    const int threads = ctl->threads;
    const int N = ws->N, S = ws->S;
    ws->G = REAL(copies->G);
    ws->H = ws->X ? REAL(copies->H) : NULL;
    ws->init = REAL(copies->init);

    *posterior = PROTECT(Rf_allocMatrix(REALSXP, N, S));
    (*nprotect)++;
    *states = PROTECT(Rf_allocVector(INTSXP, N));
    (*nprotect)++;
    ws->posterior = REAL(*posterior);
    ws->states = INTEGER(*states);

    const idx cells = (idx) N * S;
    ws->log_emission = double_table(cells);
    ws->log_alpha = double_table(cells);
    ws->log_beta = double_table(cells);
    ws->back_pointer = (int *) R_alloc((size_t) cells, sizeof(int));
    ws->log_init = double_table(S);
    ws->seq_loglik = double_table(ws->nseq);
    ws->viterbi_loglik = double_table(ws->nseq);
    make_stat_layout(S, ws->K, ws->P, ws->X != NULL, ctl->estimate_kappa, ctl->groups,
                     ctl->ngroups, &ws->stats);
    // The model appends its own statistics here, so this must precede every use of stats.size
    // below.
    ws->transitions->ops->layout(ws->transitions, &ws->stats);
    ws->rss = double_table((idx) S * ws->K);
    ws->seq_reported = double_table(ws->nseq);
    /* Enough sequences in flight that a batch of short ones pays for the
     * workers, few enough that the blocks stay within 32 MB whatever the
     * number of sequences. */
    const idx by_memory = ((idx) 1 << 22) / (ws->stats.size > 0 ? ws->stats.size : 1);
    // With 4096 statistics per sequence by_memory is 4194304 / 4096 = 1024; 8 threads ask for at
    // least 512, so 1024 is wanted, and 300 sequences would give a batch of 300.
    const idx wanted = by_memory > 64 * (idx) threads ? by_memory : 64 * (idx) threads;
    ws->batch = ws->nseq < wanted ? ws->nseq : (int) wanted;
    ws->seq_stats = double_table((idx) ws->batch * ws->stats.size);
    ws->pooled_stats = double_table(ws->stats.size);
    ws->lse_terms = double_table((idx) threads * S);
    // Without scaling these three pointers are left as the caller set them.
    if (ctl->scaled) {
        ws->row_max = double_table(N);
        ws->row_scale = double_table(N);
        ws->lin_init = double_table(S);
    }
    ws->in_log_space = (int *) R_alloc((size_t) 2 * ws->nseq, sizeof(int));
    ws->fallbacks = 0;
    ws->renormalised = 0;
}

SEXP trace_vector(const em_trace *trace, int *nprotect)
{
    SEXP loglik = PROTECT(Rf_allocVector(REALSXP, trace->count));
    (*nprotect)++;
    // An empty trace gives a vector of length zero, and its values are not read.
    if (trace->count > 0)
        memcpy(REAL(loglik), trace->values, (size_t) trace->count * sizeof(double));
    return loglik;
}
