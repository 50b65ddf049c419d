/* The gaussian family: independent normal coordinates per state, the means
 * in the first K columns of the group's parameters and the variances in the
 * next K, the normalising constant included; variances are bounded below by
 * the control's floor. */
#include "family.h"
#include "family_moments.h"
#include "core_math.h"

#include <cmath>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

static int gaussian_parameter_columns(int columns)
{
    return 2 * columns;
}

/* Mass, sums, deviations and squared deviations per state and column. */
static idx gaussian_statistics_size(const column_group *g, int S, const family_context *)
{
    return 4 * (idx) S * g->columns;
}

/* The first group clears the table; every group then subtracts its terms
 * column by column, so a later group simply carries on the sum. */
static void gaussian_log_density(const column_group *g, const family_context *ctx,
                                 const double *O, idx ldO, int n, int S,
                                 const double *params, int add, double *log_emission,
                                 idx ld)
{
    static const double two_pi = 6.283185307179586476925286766559;
    const int K = g->columns;
    const int *gaps = ctx->gaps;
    if (!add)
        for (int j = 0; j < S; j++)
            memset(log_emission + (idx) j * ld, 0, (size_t) n * sizeof(double));
    for (int k = 0; k < K; k++) {
        const int col = g->column[k];
        const double *o = O + (idx) col * ldO;
        for (int j = 0; j < S; j++) {
            const double mean = params[j + (idx) k * S];
            const double variance = params[j + (idx) (K + k) * S];
            const double half_log = 0.5 * core_log_scalar(two_pi * variance);
            const double weight = 1.0 / (variance + variance);
            double *e = log_emission + (idx) j * ld;
            if (gaps && gaps[col]) {
                for (int t = 0; t < n; t++) {
                    const double d = o[t] - mean;
                    if (!std::isnan(o[t]))
                        e[t] = (e[t] - (d * d) * weight) - half_log;
                }
            } else {
                for (int t = 0; t < n; t++) {
                    const double d = o[t] - mean;
                    e[t] = (e[t] - (d * d) * weight) - half_log;
                }
            }
        }
    }
}

static void gaussian_accumulate(const column_group *g, const family_context *ctx,
                                const double *O, idx ldO, const double *p, int n, int S,
                                int j, double weight, const double *params, double *stats)
{
    const idx cells = (idx) S * g->columns;
    accumulate_means(p, n, S, j, weight, O, ldO, g->columns, g->column, ctx->gaps, stats,
                     stats + cells);
    accumulate_residuals(p, n, S, j, O, ldO, g->columns, g->column, params,
                         stats + 2 * cells, stats + 3 * cells);
}

/* A floor keeps a state collapsing onto one point from driving the
 * likelihood to infinity; a state without mass keeps its variance. */
static void solve_variances(const column_group *g, const double *mass, const double *rss,
                            const double *floor, int S, double *params)
{
    const int K = g->columns;
    for (int c = 0; c < K; c++) {
        const double bound = floor[g->column[c]];
        for (int j = 0; j < S; j++) {
            const idx at = j + (idx) c * S;
            if (mass[at] <= 0)
                continue;
            double variance = rss[at] / mass[at];
            if (!(variance >= bound))
                variance = bound;
            params[j + (idx) (K + c) * S] = variance;
        }
    }
}

static void gaussian_solve(const column_group *g, const family_context *ctx,
                           const double *stats, int S, double *params, double *)
{
    const idx cells = (idx) S * g->columns;
    solve_centres(stats, stats + cells, stats + 2 * cells, stats + 3 * cells, S,
                  g->columns, params, ctx->rss);
    solve_variances(g, stats, ctx->rss, ctx->variance_floor, S, params);
}

extern const emission_family gaussian_family = {
    "gaussian",
    gaussian_parameter_columns,
    NULL,
    1,
    1,
    0,
    gaussian_statistics_size,
    gaussian_log_density,
    gaussian_accumulate,
    gaussian_solve,
    NULL,
};
