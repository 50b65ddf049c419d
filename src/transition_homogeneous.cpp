/* One transition table for every step of every sequence: the expected
 * transition counts pooled over sequences, each row divided by its sum. */
#include "transition_model.h"
#include "core_math.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

// Adds nothing to the statistics block: homogeneous_solve reads only the pooled counts at lay->xi
// and lay->leaving, whereas the logit model appends its gradient and curvature here.
static void homogeneous_layout(transition_model *tm, stat_layout *lay)
{
    (void) tm;
    (void) lay;
}

// Refreshes both derived tables from tm->trans. homogeneous_solve changes tm->trans alone, so this
// has to run again after it, or the next pass would still use the old probabilities.
static void homogeneous_prepare(transition_model *tm)
{
    const idx pairs = (idx) tm->S * tm->S;
    for (idx q = 0; q < pairs; q++)
        tm->log_trans[q] = safe_log(tm->trans[q]);
    // Taken from the stored logs, not copied from trans, so linear entries can differ from trans
    // in the last bits.
    for (idx q = 0; q < pairs; q++)
        tm->lin_trans[q] = core_exp_scalar(tm->log_trans[q]);
}

// Ignores the step and hands back the same pointer each time, so nothing is rebuilt per row.
static const double *the_table(const row_transitions *rows, int t)
{
    (void) t;
    return rows->table;
}

static void homogeneous_steps(const transition_model *tm, idx first, int linear,
                              double *scratch, row_transitions *out)
{
    out->matrix = the_table;
    out->model = tm;
    out->table = linear ? tm->lin_trans : tm->log_trans;
    out->first = first;
    out->linear = linear;
    out->scratch = scratch;
}

/* Column i of the expected counts: the transitions into state i. */
static void homogeneous_collect(const transition_model *tm, const stat_layout *lay,
                                const sequence_pass *pass, int i, double *scratch,
                                double *block)
{
    (void) scratch;
    const int S = tm->S;
    // Column-major storage: with S = 3 and i = 2 the counts fill entries 6 to 8 of xi, so
    // different i write disjoint columns.
    double *xi_into_i = block + lay->xi + (idx) i * S;
    if (pass->log_space)
        expected_transitions_into(pass->log_emission, pass->log_alpha, pass->log_beta,
                                  tm->log_trans, pass->loglik, pass->ld, pass->n, S, i,
                                  xi_into_i);
    else
        scaled_transitions_into(pass->alpha, pass->beta, pass->emission, tm->lin_trans,
                                pass->scale, pass->overlap, pass->ld, pass->n, S, i,
                                xi_into_i);
}

/* A row without mass leaving it keeps its previous values. */
static void homogeneous_solve(transition_model *tm, const stat_layout *lay,
                              const double *total)
{
    const int S = tm->S;
    const double *leaving = total + lay->leaving, *xi = total + lay->xi;
    double *trans = tm->trans;
    for (int i = 0; i < S; i++) {
        if (leaving[i] <= 0)
            continue;
        double row_sum = 0.0;
        for (int j = 0; j < S; j++)
            row_sum += xi[i + (idx) j * S];
        // Guards the division separately, since the row's xi can sum to zero even where leaving[i]
        // is positive. For S = 2, counts 3 and 1 give 0.75 and 0.25.
        if (row_sum <= 0)
            continue;
        /* Dividing by the row's own expected count makes the row sum to 1. */
        for (int j = 0; j < S; j++)
            trans[i + (idx) j * S] = xi[i + (idx) j * S] / row_sum;
    }
}

static const transition_ops homogeneous_ops = {
    homogeneous_layout, homogeneous_prepare, homogeneous_steps, homogeneous_collect,
    homogeneous_solve
};

// Keeps the pointer to trans, so homogeneous_solve overwrites the caller's matrix in place. The
// two derived tables are uninitialised until homogeneous_prepare runs, and R reclaims them when
// the .Call returns.
void homogeneous_transitions(double *trans, int S, int threads, transition_model *tm)
{
    (void) threads;
    const idx pairs = (idx) S * S;
    tm->ops = &homogeneous_ops;
    tm->S = S;
    tm->scratch_size = 0;
    tm->scratch = NULL;
    tm->trans = trans;
    tm->log_trans = (double *) R_alloc((size_t) pairs, sizeof(double));
    tm->lin_trans = (double *) R_alloc((size_t) pairs, sizeof(double));
    tm->Q = 0;
    tm->design = NULL;
    tm->ld_design = 0;
    tm->coef = NULL;
    tm->role = NULL;
    tm->stats_at = 0;
    tm->solve_scratch = NULL;
}
