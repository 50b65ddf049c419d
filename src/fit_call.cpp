#include "hmm_kernels.h"

#include <limits.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

typedef std::ptrdiff_t idx;

static double *double_table(idx count)
{
    return (double *) R_alloc((size_t) count, sizeof(double));
}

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
    ctl.model = Rf_asInteger(model);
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
    if (ctl.model == 1) {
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

    em_workspace ws;
    ws.n = n;
    ws.K = K;
    ws.S = S;
    ws.P = P;
    ws.O = REAL(O);
    ws.X = has_X ? REAL(X) : NULL;

    int nprotect = 0;
    SEXP G_fit = PROTECT(Rf_duplicate(G));
    nprotect++;
    SEXP H_fit = R_NilValue;
    if (has_X) {
        H_fit = PROTECT(Rf_duplicate(H));
        nprotect++;
    }
    SEXP init_fit = PROTECT(Rf_duplicate(init));
    nprotect++;
    SEXP trans_fit = PROTECT(Rf_duplicate(trans));
    nprotect++;
    ws.G = REAL(G_fit);
    ws.H = has_X ? REAL(H_fit) : NULL;
    ws.init = REAL(init_fit);
    ws.trans = REAL(trans_fit);

    SEXP posterior = PROTECT(Rf_allocMatrix(REALSXP, n, S));
    nprotect++;
    SEXP states = PROTECT(Rf_allocVector(INTSXP, n));
    nprotect++;
    SEXP trace = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) ctl.maxit + 1));
    nprotect++;
    ws.posterior = REAL(posterior);
    ws.states = INTEGER(states);
    ws.loglik_trace = REAL(trace);

    const idx cells = (idx) n * S, pairs = (idx) S * S;
    ws.log_emission = double_table(cells);
    ws.log_alpha = double_table(cells);
    ws.log_beta = double_table(cells);
    ws.log_init = double_table(S);
    ws.log_trans = double_table(pairs);
    ws.lse_terms = double_table(S);
    ws.state_weight = double_table(S);
    ws.xi_sum = double_table(pairs);
    ws.back_pointer = (int *) R_alloc((size_t) cells, sizeof(int));

    R_CheckUserInterrupt();

    em_outcome out;
    run_em(&ctl, &ws, &out);

    SEXP loglik = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) out.iter + 1));
    nprotect++;
    double *loglik_values = REAL(loglik);
    for (int i = 0; i <= out.iter; i++)
        loglik_values[i] = ws.loglik_trace[i];

    const char *names[] = {"G", "H", "init", "trans", "posterior", "states", "loglik",
                           "iter", "converged", "viterbi.loglik", ""};
    SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
    nprotect++;
    SET_VECTOR_ELT(result, 0, G_fit);
    SET_VECTOR_ELT(result, 1, has_X ? H_fit : G_fit);
    SET_VECTOR_ELT(result, 2, init_fit);
    SET_VECTOR_ELT(result, 3, trans_fit);
    SET_VECTOR_ELT(result, 4, posterior);
    SET_VECTOR_ELT(result, 5, states);
    SET_VECTOR_ELT(result, 6, loglik);
    SET_VECTOR_ELT(result, 7, Rf_ScalarInteger(out.iter));
    SET_VECTOR_ELT(result, 8, Rf_ScalarLogical(out.converged));
    SET_VECTOR_ELT(result, 9, Rf_ScalarReal(out.viterbi_loglik));
    UNPROTECT(nprotect);
    return result;
}
