#include "hmm_kernels.h"
#include "workspace.h"
#include "transition_model.h"
#include "worker_pool.h"
#include "family.h"

#include <limits.h>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

static bool storage_short(SEXP x, int rows, int cols)
{
    return Rf_xlength(x) < (R_xlen_t) rows * cols;
}

/*
 * .Call entry: fits the HMM by EM in log space and decodes the Viterbi path.
 *
 *   O      n x K double matrix of per-observation statistics (n >= 2); read only
 *   X      NULL, or n x P double matrix of covariates; read only
 *   G      S x K (model != 1) or S x 2 (model 1, K = 4) starting emission parameters
 *   H      S x P starting covariate means when X is given; otherwise ignored
 *   init   S starting initial probabilities (only the length is checked)
 *   trans  S x S starting transitions, row = from-state
 *   model, maxit, minit, verbose: first element as integer; kappa, tol: as double
 *
 * Only shapes (including that each matrix's storage covers its rows and
 * columns) and maxit are checked. Storage must be double: the data accessors
 * refuse anything else with R's own error. Values are not range-checked; a
 * non-finite log-likelihood is the one numerical failure reported.
 * G, H, init and trans are fitted in copies, never in place.
 */
extern "C" attribute_visible SEXP C_thmm_fit(SEXP O, SEXP X, SEXP G, SEXP H, SEXP init,
                                             SEXP trans, SEXP model, SEXP kappa,
                                             SEXP maxit, SEXP minit, SEXP tol, SEXP verbose)
{
    em_controls ctl;
    const int model_code = Rf_asInteger(model);
    ctl.maxit = Rf_asInteger(maxit);
    ctl.minit = Rf_asInteger(minit);
    ctl.verbose = Rf_asInteger(verbose);
    ctl.tol = Rf_asReal(tol);
    ctl.kappa = Rf_asReal(kappa);

    const int n = Rf_nrows(O), K = Rf_ncols(O), S = Rf_nrows(G);
    const bool has_X = !Rf_isNull(X);
    int P;
    if (has_X) {
        P = Rf_ncols(X);
        if (n < 2)
            Rf_error("at least two observations are required");
        if (Rf_nrows(X) != n)
            Rf_error("'O' and 'X' must have the same number of rows");
        if (Rf_nrows(H) != S)
            Rf_error("'H' has the wrong dimensions");
        if (Rf_ncols(H) != P)
            Rf_error("'H' has the wrong dimensions");
    } else {
        if (n < 2)
            Rf_error("at least two observations are required");
        P = K;
    }
    if (model_code == 1) {
        if (K != 4)
            Rf_error("OU model requires 4 statistics and 2 parameters per state");
        if (Rf_ncols(G) != 2)
            Rf_error("OU model requires 4 statistics and 2 parameters per state");
    } else if (Rf_ncols(G) != K) {
        Rf_error("'G' has the wrong dimensions");
    }
    if (Rf_length(init) != S)
        Rf_error("'init' or 'trans' has the wrong dimensions");
    if (Rf_nrows(trans) != S)
        Rf_error("'init' or 'trans' has the wrong dimensions");
    if (Rf_ncols(trans) != S)
        Rf_error("'init' or 'trans' has the wrong dimensions");
    /* An array with a zero extent past its second dimension keeps rows and
     * columns but holds no elements; reading it by rows and columns would run
     * past its storage. */
    if (storage_short(O, n, K))
        Rf_error("'O' has the wrong dimensions");
    if (has_X && storage_short(X, n, P))
        Rf_error("'X' has the wrong dimensions");
    if (storage_short(G, S, Rf_ncols(G)))
        Rf_error("'G' has the wrong dimensions");
    if (has_X && storage_short(H, S, P))
        Rf_error("'H' has the wrong dimensions");
    if (storage_short(trans, S, S))
        Rf_error("'init' or 'trans' has the wrong dimensions");
    /* The trace holds maxit + 1 values, so maxit + 1 must be a positive int;
     * NA arrives as INT_MIN. */
    if (ctl.maxit < 0 || ctl.maxit == INT_MAX)
        Rf_error("'maxit' must be a non-negative integer");

    /* Code 1 is the OU family; every other code the squared distance. */
    column_group group;
    memset(&group, 0, sizeof group);
    group.family = family_of_model(model_code == 1 ? 1 : 0);
    group.columns = K;
    int *columns = (int *) R_alloc(K > 0 ? (size_t) K : 1, sizeof(int));
    for (int k = 0; k < K; k++)
        columns[k] = k;
    group.column = columns;
    group.param_offset = 0;
    group.param_columns = Rf_ncols(G);
    ctl.groups = &group;
    ctl.ngroups = 1;
    ctl.threads = 1;
    ctl.estimate_kappa = 0;
    ctl.normalise = 0;
    ctl.scaled = 0;
    ctl.filtered = 0;
    ctl.renormalise = 0;
    /* The one-sequence entry runs wholly on R's thread and is interrupted
     * only after its set-up and after each M-step. */
    ctl.calling_thread_only = 1;

    /* One sequence of all n rows. */
    static const int first_row = 0;
    em_workspace ws;
    memset(&ws, 0, sizeof ws);
    ws.N = n;
    ws.K = K;
    ws.S = S;
    ws.P = P;
    ws.nseq = 1;
    ws.seq_start = &first_row;
    ws.seq_length = &n;
    ws.O = REAL(O);
    ws.X = has_X ? REAL(X) : NULL;
    ws.kappa = ctl.kappa;

    int nprotect = 0;
    fit_copies copies;
    copy_parameters(G, H, init, trans, has_X, &copies, &nprotect);
    transition_model transitions;
    homogeneous_transitions(REAL(copies.trans), S, ctl.threads, &transitions);
    ws.transitions = &transitions;
    SEXP posterior, states;
    allocate_workspace(&copies, &ctl, &ws, &posterior, &states, &nprotect);

    R_CheckUserInterrupt();

    em_outcome out;
    run_em(&ctl, &ws, &out);

    SEXP loglik = trace_vector(&out.trace, &nprotect);
    const char *names[] = {"G", "H", "init", "trans", "posterior", "states", "loglik",
                           "iter", "converged", "viterbi.loglik", ""};
    SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
    nprotect++;
    SET_VECTOR_ELT(result, 0, copies.G);
    SET_VECTOR_ELT(result, 1, has_X ? copies.H : copies.G);
    SET_VECTOR_ELT(result, 2, copies.init);
    SET_VECTOR_ELT(result, 3, copies.trans);
    SET_VECTOR_ELT(result, 4, posterior);
    SET_VECTOR_ELT(result, 5, states);
    SET_VECTOR_ELT(result, 6, loglik);
    SET_VECTOR_ELT(result, 7, Rf_ScalarInteger(out.iter));
    SET_VECTOR_ELT(result, 8, Rf_ScalarLogical(out.converged));
    SET_VECTOR_ELT(result, 9, Rf_ScalarReal(ws.viterbi_loglik[0]));
    UNPROTECT(nprotect);
    return result;
}
