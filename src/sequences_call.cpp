#include "hmm_kernels.h"
#include "workspace.h"
#include "control_list.h"
#include "transition_call.h"
#include "worker_pool.h"
#include "family.h"

#include <cmath>
#include <limits.h>
#include <stdio.h>
#include <string.h>

/* Observed coordinates of O in all (as a double: it may pass 2^31) and half
 * of them per sequence and group, for the constants of the likelihood. */
static double count_observed(const double *O, int N, int K, int nseq, const int *start,
                             const int *length, const column_group *groups, int ngroups,
                             double *half_count)
{
    double total = 0.0;
    for (int s = 0; s < nseq; s++) {
        double count = 0.0;
        for (int g = 0; g < ngroups; g++) {
            double in_group = 0.0;
            for (int c = 0; c < groups[g].columns; c++) {
                const double *column = O + (idx) groups[g].column[c] * N + start[s];
                for (int t = 0; t < length[s]; t++)
                    if (!std::isnan(column[t]))
                        in_group += 1.0;
            }
            half_count[(idx) s * ngroups + g] = in_group * 0.5;
            count += in_group;
        }
        total += count;
    }
    (void) K;
    return total;
}

static int is_double_matrix(SEXP x)
{
    return TYPEOF(x) == REALSXP && Rf_isMatrix(x);
}

static int double_matrix_of(SEXP x, int rows, int cols)
{
    return is_double_matrix(x) && Rf_nrows(x) == rows && Rf_ncols(x) == cols;
}

/* 'trans' itself is the transition model's to check. */
static void check_init(SEXP init, int S)
{
    if (TYPEOF(init) != REALSXP || Rf_xlength(init) != S)
        Rf_error("'init' or 'trans' has the wrong dimensions");
}

/* Sequence lengths as first rows and lengths, checked to tile the N rows. */
static void read_lengths(SEXP lengths, int N, int *nseq)
{
    if (TYPEOF(lengths) != INTSXP || Rf_xlength(lengths) < 1 ||
        Rf_xlength(lengths) > N)
        Rf_error("'lengths' must be an integer vector of sequence lengths summing to the rows of 'O'");
    const int *len = INTEGER(lengths);
    const R_xlen_t count = Rf_xlength(lengths);
    long long total = 0;
    for (R_xlen_t s = 0; s < count; s++) {
        if (len[s] == NA_INTEGER || len[s] < 1)
            Rf_error("'lengths' must be positive integers");
        total += len[s];
    }
    if (total != N)
        Rf_error("'lengths' must sum to the rows of 'O'");
    *nseq = (int) count;
}

/* Per column: whether any value is NaN (R's NA included). */
static int *missing_flags(const double *data, int N, int C)
{
    int *flags = (int *) R_alloc(C > 0 ? (size_t) C : 1, sizeof(int));
    for (int c = 0; c < C; c++) {
        const double *column = data + (idx) c * N;
        int gap = 0;
        for (int t = 0; t < N && !gap; t++)
            gap = std::isnan(column[t]);
        flags[c] = gap;
    }
    return flags;
}

/* Checks a call's arguments and sets up its copies, result objects and work
 * tables; the entries below share it. */
/* The workers a fit asked for, started now: a system that refuses some
 * leaves the fit fewer, with a warning. */
static void start_workers(em_controls *ctl)
{
    const int cores = pool_processors();
    const int wanted = ctl->threads < cores ? ctl->threads : cores;
    const int usable = pool_prepare(wanted);
    ctl->threads = wanted;
    /* One thread needs no worker: the phases then run on this one. */
    if (usable >= wanted || wanted == 1)
        return;
    ctl->threads = usable < 1 ? 1 : usable;
    Rf_warningcall(R_NilValue, "only %d of the %d worker threads asked for could be started; "
                   "the fit runs on %d", usable, wanted, ctl->threads);
}

static void prepare_sequences(SEXP O, SEXP X, SEXP lengths, SEXP G, SEXP H, SEXP init,
                              SEXP trans, SEXP control, em_controls *ctl,
                              em_workspace *ws, transition_model *transitions,
                              fit_copies *copies, SEXP *posterior, SEXP *states,
                              int *nprotect)
{
    read_controls(control, ctl);
    start_workers(ctl);

    if (!is_double_matrix(O))
        Rf_error("'O' must be a double matrix");
    const int N = Rf_nrows(O), K = Rf_ncols(O);
    if (Rf_xlength(O) != (R_xlen_t) N * K)
        Rf_error("'O' has the wrong dimensions");
    if (N < 1)
        Rf_error("'O' must have at least one row");
    const int has_X = !Rf_isNull(X);
    if (has_X && (!is_double_matrix(X) || Rf_nrows(X) != N ||
                  Rf_xlength(X) != (R_xlen_t) N * Rf_ncols(X)))
        Rf_error("'X' must be NULL or a double matrix with the rows of 'O'");
    const int P = has_X ? Rf_ncols(X) : 0;
    int nseq;
    read_lengths(lengths, N, &nseq);

    if (!is_double_matrix(G) || Rf_nrows(G) < 1)
        Rf_error("'G' must be a double matrix with one row per state");
    const int S = Rf_nrows(G);
    resolve_groups(ctl, K, Rf_ncols(G));
    if (Rf_xlength(G) != (R_xlen_t) S * Rf_ncols(G))
        Rf_error("'G' has the wrong dimensions");
    if (has_X && (!double_matrix_of(H, S, P) || Rf_xlength(H) != (R_xlen_t) S * P))
        Rf_error("'H' has the wrong dimensions");
    check_init(init, S);
    read_transitions(trans, S, N, ctl->threads, transitions);

    memset(ws, 0, sizeof *ws);
    ws->N = N;
    ws->K = K;
    ws->S = S;
    ws->P = P;
    ws->nseq = nseq;
    ws->seq_length = INTEGER(lengths);
    int *start = (int *) R_alloc((size_t) nseq, sizeof(int));
    for (int s = 0, row = 0; s < nseq; s++) {
        start[s] = row;
        row += ws->seq_length[s];
    }
    ws->seq_start = start;
    ws->O = REAL(O);
    ws->X = has_X ? REAL(X) : NULL;
    ws->o_missing = missing_flags(ws->O, N, K);
    ws->x_missing = has_X ? missing_flags(ws->X, N, P) : NULL;
    ws->kappa = ctl->kappa;
    double *half_count =
        (double *) R_alloc((size_t) nseq * ctl->ngroups, sizeof(double));
    ws->observed_values = count_observed(ws->O, N, K, nseq, start, ws->seq_length,
                                         ctl->groups, ctl->ngroups, half_count);
    ws->seq_half_count = half_count;
    ws->variance_floor = groups_need_variance_floor(ctl->groups, ctl->ngroups)
                             ? variance_floor(control, K) : NULL;

    copy_parameters(G, H, init, trans, has_X, copies, nprotect);
    read_transitions(copies->trans, S, N, ctl->threads, transitions);
    ws->transitions = transitions;
    allocate_workspace(copies, ctl, ws, posterior, states, nprotect);

}

/*
 * .Call entry: fits one HMM to a set of sequences by log-space EM and decodes
 * each sequence's Viterbi path.
 *
 *   O        N x K double matrix: the sequences' rows one after another; NaN
 *            (R's NA included) marks a missing value
 *   X        NULL, or N x P double matrix of covariates, missing values alike
 *   lengths  integer vector of the sequences' row counts, each >= 1, sum N
 *   G        S x C starting emission parameters: each group's block of
 *            columns in group order (squared distance: K centres; OU: level
 *            and rate over 4 statistics, or 5 with each row's duration;
 *            gaussian: K means, then K variances)
 *   H        S x P starting covariate means when X is given; otherwise ignored
 *   init     S starting initial probabilities, shared by every sequence
 *   trans    S x S starting transitions, row = from-state
 *   control  named list: model (0 squared distance, 1 OU, 2 gaussian:
 *            one family over every column; may be left out when groups
 *            are given), kappa, maxit, minit, tol, verbose; optional groups
 *            (a list of list(family = name, columns = integer columns of O
 *            from 1), giving every column to one group; the log emission
 *            is the sum of the groups' in order), threads (>= 1,
 *            default 1, capped at the processors online; fewer, with a
 *            warning, when the system refuses to start more; the results
 *            are the same bits for every count),
 *            estimate_kappa (squared distance), normalise (report the
 *            squared-distance likelihood with its Gaussian constant; implied
 *            by estimate_kappa), variance_floor (gaussian: K positive
 *            doubles, where a family reads it), arithmetic (0 log space, the default; 1 scaled, with
 *            log space for any sequence whose scaled numbers fail), filtered
 *            (also return the state probabilities given the past only),
 *            renormalise (log-space posterior rows that drifted from
 *            summing to 1 are renormalised, and counted); no other names
 *
 * Types, shapes and the control list are checked; values are not
 * range-checked, and a non-finite log-likelihood is the one numerical failure
 * reported. G, H, init and trans are fitted in copies, never in place.
 */
extern "C" SEXP C_thmm_fit_sequences(SEXP O, SEXP X, SEXP lengths, SEXP G, SEXP H,
                                     SEXP init, SEXP trans, SEXP control)
{
    em_controls ctl;
    em_workspace ws;
    transition_model transitions;
    fit_copies copies;
    SEXP posterior, states;
    int nprotect = 0;
    prepare_sequences(O, X, lengths, G, H, init, trans, control, &ctl, &ws, &transitions,
                      &copies, &posterior, &states, &nprotect);
    const int nseq = ws.nseq;
    SEXP filtered = R_NilValue;
    if (ctl.filtered) {
        filtered = PROTECT(Rf_allocMatrix(REALSXP, ws.N, ws.S));
        nprotect++;
        ws.filtered = REAL(filtered);
    }

    R_CheckUserInterrupt();

    em_outcome out;
    run_em(&ctl, &ws, &out);

    SEXP loglik = trace_vector(&out.trace, &nprotect);
    SEXP viterbi = PROTECT(Rf_allocVector(REALSXP, nseq));
    nprotect++;
    SEXP seq_loglik = PROTECT(Rf_allocVector(REALSXP, nseq));
    nprotect++;
    memcpy(REAL(viterbi), ws.viterbi_loglik, (size_t) nseq * sizeof(double));
    memcpy(REAL(seq_loglik), ws.seq_reported, (size_t) nseq * sizeof(double));

    const char *names[] = {"G", "H", "init", "trans", "posterior", "states", "loglik",
                           "iter", "converged", "viterbi.loglik", "sequence.loglik",
                           "kappa", "fallbacks", "filtered", "renormalised", ""};
    SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
    nprotect++;
    SET_VECTOR_ELT(result, 0, copies.G);
    SET_VECTOR_ELT(result, 1, copies.H);
    SET_VECTOR_ELT(result, 2, copies.init);
    SET_VECTOR_ELT(result, 3, copies.trans);
    SET_VECTOR_ELT(result, 4, posterior);
    SET_VECTOR_ELT(result, 5, states);
    SET_VECTOR_ELT(result, 6, loglik);
    SET_VECTOR_ELT(result, 7, Rf_ScalarInteger(out.iter));
    SET_VECTOR_ELT(result, 8, Rf_ScalarLogical(out.converged));
    SET_VECTOR_ELT(result, 9, viterbi);
    SET_VECTOR_ELT(result, 10, seq_loglik);
    SET_VECTOR_ELT(result, 11, Rf_ScalarReal(ws.kappa));
    SET_VECTOR_ELT(result, 12, Rf_ScalarInteger(ws.fallbacks));
    SET_VECTOR_ELT(result, 13, filtered);
    SET_VECTOR_ELT(result, 14, Rf_ScalarInteger(ws.renormalised));
    UNPROTECT(nprotect);
    return result;
}

/* Where each part of a block starts (0-based): the state masses and
 * transitions, then each group's own statistics ("group1", ...), then the
 * covariate sums, and the block's size, so that R code can read the pooled
 * statistics without restating the layout. */
static SEXP layout_offsets(const stat_layout *lay, int *nprotect)
{
    const int fixed_before = 4, count = fixed_before + lay->ngroups + 4;
    SEXP offsets = PROTECT(Rf_allocVector(INTSXP, count));
    (*nprotect)++;
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, count));
    (*nprotect)++;
    const char *before[] = {"first", "leaving", "xi", "weight"};
    const idx before_at[] = {lay->first, lay->leaving, lay->xi, lay->weight};
    for (int q = 0; q < fixed_before; q++) {
        INTEGER(offsets)[q] = (int) before_at[q];
        SET_STRING_ELT(labels, q, Rf_mkChar(before[q]));
    }
    char name[32];
    for (int g = 0; g < lay->ngroups; g++) {
        snprintf(name, sizeof name, "group%d", g + 1);
        INTEGER(offsets)[fixed_before + g] = (int) lay->groups[g].stat_offset;
        SET_STRING_ELT(labels, fixed_before + g, Rf_mkChar(name));
    }
    const char *after[] = {"x_weight", "x_sum", "transitions", "size"};
    const idx after_at[] = {lay->x_weight, lay->x_sum, lay->transition, lay->size};
    for (int q = 0; q < 4; q++) {
        INTEGER(offsets)[fixed_before + lay->ngroups + q] = (int) after_at[q];
        SET_STRING_ELT(labels, fixed_before + lay->ngroups + q, Rf_mkChar(after[q]));
    }
    Rf_setAttrib(offsets, R_NamesSymbol, labels);
    return offsets;
}

/*
 * .Call entry: one E-step of a fit of many sequences, for fits whose data is
 * split over processes. Arguments as for C_thmm_fit_sequences (maxit, minit,
 * tol and verbose are read but unused). Returns "statistics", a
 * stat-block-size x nseq matrix of each sequence's sufficient statistics,
 * "loglik" (their sum in order), "sequence.loglik", "observed" (observed
 * coordinates of O), "fallbacks", "layout" (where each part of a block
 * starts) and "renormalised". Pooling the columns in sequence order,
 * first column copied and the others added, and passing the total to
 * C_thmm_solve gives exactly the parameters of one step of the in-memory fit.
 * The squared-distance family gathers its residual moments only when
 * estimate_kappa is set.
 */
extern "C" SEXP C_thmm_estep(SEXP O, SEXP X, SEXP lengths, SEXP G, SEXP H, SEXP init,
                             SEXP trans, SEXP control)
{
    em_controls ctl;
    em_workspace ws;
    transition_model transitions;
    fit_copies copies;
    SEXP posterior, states;
    int nprotect = 0;
    prepare_sequences(O, X, lengths, G, H, init, trans, control, &ctl, &ws, &transitions,
                      &copies, &posterior, &states, &nprotect);
    SEXP blocks = PROTECT(Rf_allocMatrix(REALSXP, (int) ws.stats.size, ws.nseq));
    nprotect++;
    const double total = collect_statistics(&ctl, &ws, REAL(blocks));
    SEXP seq_loglik = PROTECT(Rf_allocVector(REALSXP, ws.nseq));
    nprotect++;
    memcpy(REAL(seq_loglik), ws.seq_reported, (size_t) ws.nseq * sizeof(double));
    const char *names[] = {"statistics", "loglik", "sequence.loglik", "observed",
                           "fallbacks", "layout", "renormalised", ""};
    SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
    nprotect++;
    SET_VECTOR_ELT(result, 0, blocks);
    SET_VECTOR_ELT(result, 1, Rf_ScalarReal(total));
    SET_VECTOR_ELT(result, 2, seq_loglik);
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal(ws.observed_values));
    SET_VECTOR_ELT(result, 4, Rf_ScalarInteger(ws.fallbacks));
    SET_VECTOR_ELT(result, 5, layout_offsets(&ws.stats, &nprotect));
    SET_VECTOR_ELT(result, 6, Rf_ScalarInteger(ws.renormalised));
    UNPROTECT(nprotect);
    return result;
}

/*
 * .Call entry: the M-step from pooled statistics.
 *
 *   statistics  double vector, the pooled stat block of C_thmm_estep
 *   nseq        number of sequences pooled
 *   observed    observed coordinates of O in all (for kappa)
 *   G, H, init, trans  the parameters of the E-step (H NULL without X)
 *   control     as for C_thmm_fit_sequences; its groups (or its model)
 *               say the families: a model code alone means one group over
 *               the fewest columns its parameters take (OU: 4, so timed
 *               stretches need groups)
 *
 * Returns "G", "H", "init", "trans" and "kappa" after the step.
 */
extern "C" SEXP C_thmm_solve(SEXP statistics, SEXP nseq, SEXP observed, SEXP G, SEXP H,
                             SEXP init, SEXP trans, SEXP control)
{
    em_controls ctl;
    read_controls(control, &ctl);
    if (!is_double_matrix(G) || Rf_nrows(G) < 1)
        Rf_error("'G' must be a double matrix with one row per state");
    const int S = Rf_nrows(G), cols = Rf_ncols(G);
    if (Rf_xlength(G) != (R_xlen_t) S * cols)
        Rf_error("'G' has the wrong dimensions");
    const int K = columns_of_parameters(&ctl, cols);
    resolve_groups(&ctl, K, cols);
    const int has_X = !Rf_isNull(H);
    if (has_X && (!is_double_matrix(H) || Rf_nrows(H) != S ||
                  Rf_xlength(H) != (R_xlen_t) S * Rf_ncols(H)))
        Rf_error("'H' has the wrong dimensions");
    const int P = has_X ? Rf_ncols(H) : 0;
    check_init(init, S);
    transition_model transitions;
    read_transitions(trans, S, 0, 1, &transitions);
    const int count = Rf_asInteger(nseq);
    if (count == NA_INTEGER || count < 1)
        Rf_error("'nseq' must be a positive integer");
    stat_layout lay;
    make_stat_layout(S, K, P, has_X, ctl.estimate_kappa, ctl.groups, ctl.ngroups, &lay);
    transitions.ops->layout(&transitions, &lay);
    if (TYPEOF(statistics) != REALSXP || Rf_xlength(statistics) != lay.size)
        Rf_error("'statistics' must be a double vector of %d values", (int) lay.size);

    int nprotect = 0;
    fit_copies copies;
    copy_parameters(G, H, init, trans, has_X, &copies, &nprotect);
    /* The model over the copy, which the step fits in place. */
    read_transitions(copies.trans, S, 0, 1, &transitions);
    make_stat_layout(S, K, P, has_X, ctl.estimate_kappa, ctl.groups, ctl.ngroups, &lay);
    transitions.ops->layout(&transitions, &lay);
    double kappa = ctl.kappa;
    family_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.kappa = ctl.kappa;
    ctx.ou_divisor = 1.0 / (ctl.kappa + ctl.kappa);
    ctx.estimate_kappa = ctl.estimate_kappa;
    ctx.normalise = ctl.normalise;
    ctx.observed_values = Rf_asReal(observed);
    ctx.variance_floor = groups_need_variance_floor(ctl.groups, ctl.ngroups)
                             ? variance_floor(control, K) : NULL;
    ctx.rss = (double *) R_alloc((size_t) S * K > 0 ? (size_t) S * K : 1, sizeof(double));
    solve_parameters(&lay, &ctx, REAL(statistics), count, REAL(copies.G),
                     has_X ? REAL(copies.H) : NULL, REAL(copies.init), &kappa);
    transitions.ops->solve(&transitions, &lay, REAL(statistics));
    const char *names[] = {"G", "H", "init", "trans", "kappa", ""};
    SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
    nprotect++;
    SET_VECTOR_ELT(result, 0, copies.G);
    SET_VECTOR_ELT(result, 1, copies.H);
    SET_VECTOR_ELT(result, 2, copies.init);
    SET_VECTOR_ELT(result, 3, copies.trans);
    SET_VECTOR_ELT(result, 4, Rf_ScalarReal(kappa));
    UNPROTECT(nprotect);
    return result;
}
