/*
 * Turns posteriors into new parameters through one flat block of sufficient statistics per
 * sequence. make_stat_layout fixes the offsets, accumulate_state fills one state's share,
 * pool_statistics adds the blocks, and solve_parameters reads the total. Whatever depends on the
 * emission family goes through each group's family, which sees only its own stretch of the block.
 * Blocks can be pooled only if they were built with the same layout.
 */
#include "hmm_kernels.h"
#include "family.h"
#include "family_moments.h"

#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

// Offsets count doubles. With S = 2, loglik is at 0, first at 1, leaving at 3, xi at 5, weight at
// 9 and the first group at 11. The group offsets are written into the caller's array, which lay
// keeps pointing to, so it must outlive lay.
void make_stat_layout(int S, int K, int P, int has_X, int estimate_kappa,
                      column_group *groups, int ngroups, stat_layout *lay)
{
    const idx s = S, pairs = (idx) S * S;
    lay->S = S;
    lay->K = K;
    lay->P = P;
    lay->groups = groups;
    lay->ngroups = ngroups;
    /* Covariate means are kept only where every family has a use for them. */
    lay->has_X = has_X && groups_allow_covariate_means(groups, ngroups);
    family_context ctx;
    // Only estimate_kappa is set in this context, so statistics_size can depend on no other field
    // of it.
    memset(&ctx, 0, sizeof ctx);
    ctx.estimate_kappa = estimate_kappa;
    idx at = 0;
    lay->loglik = at;   at += 1;
    lay->first = at;    at += s;
    lay->leaving = at;  at += s;
    lay->xi = at;       at += pairs;
    lay->weight = at;   at += s;
    for (int g = 0; g < ngroups; g++) {
        groups[g].stat_offset = at;
        groups[g].stat_size = groups[g].family->statistics_size(groups + g, S, &ctx);
        at += groups[g].stat_size;
    }
    const idx xs = lay->has_X ? s * P : 0;
    lay->x_weight = at;  at += xs;
    lay->x_sum = at;     at += xs;
    // The transition part starts out empty, at the block's end. C_thmm_solve runs the transition
    // model's layout right after this, before it relies on the size.
    lay->transition = at;
    lay->size = at;
}

// Writes state j's own entries of first, leaving and weight, and hands the rest to the families.
// The loglik and xi parts are not filled here.
void accumulate_state(const stat_layout *lay, const family_context *ctx,
                      const sequence_view *seq, int j, const int *x_missing,
                      double *block)
{
    const int S = lay->S, n = seq->n;
    const double *p = seq->posterior + (idx) j * seq->ld;
    block[lay->first + j] = p[0];
    /* The last observation has no successor, so it leaves no mass. */
    block[lay->leaving + j] = column_sum(p, n - 1);
    // Unlike leaving, this includes the last row: posteriors 0.5, 0.2, 0.3 give leaving 0.7 and
    // weight 1.0.
    const double weight = column_sum(p, n);
    block[lay->weight + j] = weight;
    for (int g = 0; g < lay->ngroups; g++) {
        const column_group *group = lay->groups + g;
        group->family->accumulate(group, ctx, seq->O, seq->ldO, p, n, S, j, weight,
                                  seq->G + (idx) group->param_offset * S,
                                  block + group->stat_offset);
    }
    if (lay->has_X)
        accumulate_means(p, n, S, j, weight, seq->X, seq->ldX, lay->P, NULL, x_missing,
                         block + lay->x_weight, block + lay->x_sum);
}

// The first block is copied, so total needs no clearing. Floating-point sums depend on order, so
// blocks must be pooled in the same order to reproduce the same bits.
void pool_statistics(const stat_layout *lay, const double *block, int first,
                     double *total)
{
    if (first) {
        memcpy(total, block, (size_t) lay->size * sizeof(double));
        return;
    }
    for (idx q = 0; q < lay->size; q++)
        total[q] = total[q] + block[q];
}

static void solve_init(const stat_layout *lay, const double *total, int nseq,
                       double *init)
{
    const double *first = total + lay->first;
    // Each sequence adds a first row summing to about 1, so dividing by nseq gives a distribution.
    // Masses 0.9 and 0.5 from two sequences give 0.7.
    for (int j = 0; j < lay->S; j++)
        init[j] = first[j] / nseq;
}

// Overwrites the caller's parameters in place. H may be NULL when lay->has_X is 0, and is then
// left alone. Transitions are solved separately by the transition model.
void solve_parameters(const stat_layout *lay, const family_context *ctx, const double *total,
                      int nseq, double *G, double *H, double *init, double *kappa)
{
    solve_init(lay, total, nseq, init);
    for (int g = 0; g < lay->ngroups; g++) {
        const column_group *group = lay->groups + g;
        group->family->solve(group, ctx, total + group->stat_offset, lay->S,
                             G + (idx) group->param_offset * lay->S, kappa);
    }
    if (lay->has_X)
        solve_means(total + lay->x_weight, total + lay->x_sum, lay->S, lay->P, H);
}
