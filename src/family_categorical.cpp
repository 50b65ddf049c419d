/* The categorical family: each column holds level codes 0 .. L-1 (the R
 * layer codes a factor, character, logical or integer column so and keeps
 * the labels), and each state has a probability per level of each column,
 * re-estimated in closed form as the posterior share of the rows showing
 * that level. A level a state never shows gets probability 0 and keeps it.
 * The number of levels per column comes with the group ('levels' in the
 * control list), so the parameters of column k of the group start at the
 * sum of the levels of the columns before it, one parameter column per
 * level; the statistics are laid out the same way, a weighted count per
 * state and level. */
#include "family.h"
#include "hmm_kernels.h"

#include <climits>
#include <cmath>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Without levels the family cannot say its shape. */
static int categorical_parameter_columns(int)
{
    return -1;
}

static int categorical_group_parameter_columns(const column_group *g)
{
    if (!g->levels)
        return -1;
    long long total = 0;
    for (int k = 0; k < g->columns; k++) {
        if (g->levels[k] < 2)
            return -1;
        total += g->levels[k];
    }
    return total > INT_MAX / 2 ? -1 : (int) total;
}

static idx categorical_statistics_size(const column_group *g, int S, const family_context *)
{
    return (idx) S * categorical_group_parameter_columns(g);
}

/* The level of a code, or -1 for a value that is no level of the column
 * (the R layer never sends one; a direct call gets probability 0 for it
 * rather than a read out of bounds). */
static int level_of(double code, int levels)
{
    if (!(code >= 0) || !(code < levels))
        return -1;
    const int level = (int) code;
    return level == code ? level : -1;
}

static void categorical_log_density(const column_group *g, const family_context *ctx,
                                    const double *O, idx ldO, int n, int S,
                                    const double *params, int add, double *log_emission,
                                    idx ld)
{
    const int *gaps = ctx->gaps;
    idx offset = 0;
    for (int k = 0; k < g->columns; k++) {
        const int col = g->column[k];
        const int L = g->levels[k];
        const double *y = O + (idx) col * ldO;
        const int write = !add && k == 0;
        const int with_gaps = gaps && gaps[col];
        for (int t = 0; t < n; t++) {
            if (with_gaps && std::isnan(y[t])) {
                if (write)
                    for (int j = 0; j < S; j++)
                        log_emission[t + (idx) j * ld] = 0.0;
                continue;
            }
            const int level = level_of(y[t], L);
            for (int j = 0; j < S; j++) {
                const double v =
                    level < 0 ? R_NegInf : safe_log(params[j + (offset + level) * S]);
                double *e = log_emission + t + (idx) j * ld;
                *e = write ? v : *e + v;
            }
        }
        offset += L;
    }
}

static void categorical_accumulate(const column_group *g, const family_context *,
                                   const double *O, idx ldO, const double *p, int n, int S,
                                   int j, double, const double *, double *stats)
{
    idx offset = 0;
    for (int k = 0; k < g->columns; k++) {
        const int L = g->levels[k];
        const double *y = O + (idx) g->column[k] * ldO;
        for (int l = 0; l < L; l++)
            stats[j + (offset + l) * S] = 0.0;
        for (int t = 0; t < n; t++) {
            const int level = level_of(y[t], L);
            if (level >= 0)
                stats[j + (offset + level) * S] += p[t];
        }
        offset += L;
    }
}

static void categorical_solve(const column_group *g, const family_context *,
                              const double *stats, int S, double *params, double *)
{
    idx offset = 0;
    for (int k = 0; k < g->columns; k++) {
        const int L = g->levels[k];
        for (int j = 0; j < S; j++) {
            double mass = 0.0;
            for (int l = 0; l < L; l++)
                mass += stats[j + (offset + l) * S];
            if (!(mass > 0))
                continue;
            for (int l = 0; l < L; l++)
                params[j + (offset + l) * S] = stats[j + (offset + l) * S] / mass;
        }
        offset += L;
    }
}

extern const emission_family categorical_family = {
    "categorical",
    categorical_parameter_columns,
    NULL,
    1,
    0,
    0,
    categorical_statistics_size,
    categorical_log_density,
    categorical_accumulate,
    categorical_solve,
    NULL,
    categorical_group_parameter_columns,
};
