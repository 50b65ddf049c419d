/* The poisson family, the template for new families: counts, a rate per
 * state and column, re-estimated in closed form as the posterior-weighted
 * mean count. Its statistics are those of family_moments.h; its log
 * density y log(rate) - rate - log(y!) carries the full constant (log(y!)
 * by our own log-gamma), so its likelihood is the one other software
 * reports. */
#include "family.h"
#include "family_moments.h"
#include "core_math.h"
#include "special_math.h"

#include <cmath>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

static int poisson_parameter_columns(int columns)
{
    return columns;
}

/* Mass and weighted count per state and column. */
static idx poisson_statistics_size(const column_group *g, int S, const family_context *)
{
    return 2 * (idx) S * g->columns;
}

/* Each row's log(y!) is the same in every state, so it is formed once per
 * row and column. A missing count drops out of its row. */
static void poisson_log_density(const column_group *g, const family_context *ctx,
                                const double *O, idx ldO, int n, int S, const double *params,
                                int add, double *log_emission, idx ld)
{
    const int *gaps = ctx->gaps;
    for (int k = 0; k < g->columns; k++) {
        const int col = g->column[k];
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
            const double lf = core_lgamma(y[t] + 1.0);
            for (int j = 0; j < S; j++) {
                const double rate = params[j + (idx) k * S];
                const double count_term = y[t] > 0 ? y[t] * safe_log(rate) : 0.0;
                const double v = (count_term - rate) - lf;
                double *e = log_emission + t + (idx) j * ld;
                *e = write ? v : *e + v;
            }
        }
    }
}

static void poisson_accumulate(const column_group *g, const family_context *ctx,
                               const double *O, idx ldO, const double *p, int n, int S, int j,
                               double weight, const double *, double *stats)
{
    accumulate_means(p, n, S, j, weight, O, ldO, g->columns, g->column, ctx->gaps, stats,
                     stats + (idx) S * g->columns);
}

static void poisson_solve(const column_group *g, const family_context *, const double *stats,
                          int S, double *params, double *)
{
    solve_means(stats, stats + (idx) S * g->columns, S, g->columns, params);
}

extern const emission_family poisson_family = {
    "poisson",
    poisson_parameter_columns,
    NULL,
    1,
    0,
    0,
    poisson_statistics_size,
    poisson_log_density,
    poisson_accumulate,
    poisson_solve,
    NULL,
};
