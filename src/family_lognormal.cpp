/* The lognormal family: positive values whose logarithm is normal, with a
 * mean and a variance of the log per state and column (the means in the
 * first K columns of the group's parameters, the variances in the next K).
 * The density carries the Jacobian -log(y), so the likelihood is that of y
 * itself; the M-step is the gaussian one on log(y), with its variance floor. */
#include "family.h"
#include "family_moments.h"
#include "core_math.h"

#include <cmath>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

static int lognormal_parameter_columns(int columns)
{
    return 2 * columns;
}

/* Mass, sums of log(y), and deviations and squared deviations of log(y)
 * from the current means, per state and column. */
static idx lognormal_statistics_size(const column_group *g, int S, const family_context *)
{
    return 4 * (idx) S * g->columns;
}

static void lognormal_log_density(const column_group *g, const family_context *ctx,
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
        const double *y = O + (idx) col * ldO;
        const int with_gaps = gaps && gaps[col];
        /* log(y) and the Jacobian are the same in every state */
        for (int t = 0; t < n; t++) {
            if (with_gaps && std::isnan(y[t]))
                continue;
            const double ly = core_log_scalar(y[t]);
            for (int j = 0; j < S; j++) {
                const double mean = params[j + (idx) k * S];
                const double variance = params[j + (idx) (K + k) * S];
                const double d = ly - mean;
                double *e = log_emission + t + (idx) j * ld;
                *e = ((*e - (d * d) / (variance + variance)) -
                      0.5 * core_log_scalar(two_pi * variance)) - ly;
            }
        }
    }
}

static void lognormal_accumulate(const column_group *g, const family_context *ctx,
                                 const double *O, idx ldO, const double *p, int n, int S,
                                 int j, double, const double *params, double *stats)
{
    const int K = g->columns;
    const idx cells = (idx) S * K;
    for (int k = 0; k < K; k++) {
        const double *y = O + (idx) g->column[k] * ldO;
        const idx at = j + (idx) k * S;
        const double centre = params[at];
        double w = 0.0, s = 0.0, s1 = 0.0, s2 = 0.0;
        for (int t = 0; t < n; t++) {
            if (std::isnan(y[t]))
                continue;
            const double ly = core_log_scalar(y[t]);
            const double d = ly - centre;
            w += p[t];
            s += p[t] * ly;
            s1 += p[t] * d;
            s2 += p[t] * (d * d);
        }
        stats[at] = w;
        stats[cells + at] = s;
        stats[2 * cells + at] = s1;
        stats[3 * cells + at] = s2;
    }
    (void) ctx;
}

static void lognormal_solve(const column_group *g, const family_context *ctx,
                            const double *stats, int S, double *params, double *)
{
    const int K = g->columns;
    const idx cells = (idx) S * K;
    solve_centres(stats, stats + cells, stats + 2 * cells, stats + 3 * cells, S, K, params,
                  ctx->rss);
    for (int c = 0; c < K; c++) {
        const double bound = ctx->variance_floor[g->column[c]];
        for (int j = 0; j < S; j++) {
            const idx at = j + (idx) c * S;
            if (stats[at] <= 0)
                continue;
            double variance = ctx->rss[at] / stats[at];
            if (!(variance >= bound))
                variance = bound;
            params[j + (idx) (K + c) * S] = variance;
        }
    }
}

extern const emission_family lognormal_family = {
    "lognormal",
    lognormal_parameter_columns,
    NULL,
    1,
    1,
    0,
    lognormal_statistics_size,
    lognormal_log_density,
    lognormal_accumulate,
    lognormal_solve,
    NULL,
};
