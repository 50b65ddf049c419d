/* The poisson family, the template for new families: counts, a rate per
 * state and column, re-estimated in closed form as the posterior-weighted
 * mean count. Its statistics are those of family_moments.h; its log
 * density y log(rate) - rate - log(y!) carries the full constant, so its
 * likelihood is the one other software reports. */
#include "family.h"
#include "family_moments.h"
#include "core_math.h"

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

/* log(y!) for a count y >= 0: the sum of logs up to 30, beyond it Stirling's
 * series for log Gamma(y + 1), whose first omitted term is below 1e-16
 * there. Both in our own log, so the bits are the same on every machine. */
static double log_factorial(double y)
{
    if (y < 31.0) {
        double s = 0.0;
        for (int i = 2; i <= (int) y; i++)
            s += core_log_scalar((double) i);
        return s;
    }
    static const double half_log_two_pi = 0.91893853320467274178032973640562;
    const double x = y + 1.0;
    const double inv = 1.0 / x, inv2 = inv * inv;
    const double series =
        inv * (1.0 / 12.0 - inv2 * (1.0 / 360.0 - inv2 * (1.0 / 1260.0 - inv2 * (1.0 / 1680.0))));
    return (((x - 0.5) * core_log_scalar(x) - x) + half_log_two_pi) + series;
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
            const double lf = log_factorial(y[t]);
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
