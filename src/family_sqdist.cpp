/* The squared-distance family: a row's score is -kappa times its squared
 * distance from the state's centre over the observed coordinates. kappa is
 * shared by the whole fit and may be re-estimated from the residual sums;
 * the Gaussian constant (m / 2) log(kappa / pi) is reported on request. */
#include "family.h"
#include "family_moments.h"
#include "core_math.h"

#include <cmath>
#include <math.h>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Statistics per state and column: mass, sums, and with kappa re-estimated
 * the deviations and squared deviations from the current centres. */
static int gathers_residuals(const family_context *ctx)
{
    return ctx->estimate_kappa;
}

static int sqdist_parameter_columns(int columns)
{
    return columns;
}

static idx sqdist_statistics_size(const column_group *g, int S, const family_context *ctx)
{
    return (gathers_residuals(ctx) ? 4 : 2) * (idx) S * g->columns;
}

/* The table is cleared and summed over columns, then scaled by kappa. */
static void write_scores(const column_group *g, double kappa, const double *O,
                         idx ldO, int n, int S, const double *G, const int *gaps,
                         double *log_emission, idx ld)
{
    const int K = g->columns;
    for (int j = 0; j < S; j++)
        memset(log_emission + (idx) j * ld, 0, (size_t) n * sizeof(double));
    for (int k = 0; k < K; k++) {
        const int col = g->column[k];
        const double *o = O + (idx) col * ldO;
        for (int j = 0; j < S; j++) {
            const double c = G[j + (idx) k * S];
            double *e = log_emission + (idx) j * ld;
            if (gaps && gaps[col]) {
                /* A coordinate that was not observed carries no distance. */
                for (int t = 0; t < n; t++) {
                    const double d = o[t] - c;
                    if (!std::isnan(o[t]))
                        e[t] = e[t] - d * d;
                }
            } else {
                for (int t = 0; t < n; t++) {
                    const double d = o[t] - c;
                    e[t] = e[t] - d * d;
                }
            }
        }
    }
    for (int j = 0; j < S; j++) {
        double *e = log_emission + (idx) j * ld;
        for (int t = 0; t < n; t++)
            e[t] = e[t] * kappa;
    }
}

/* A later group forms each cell's own score the same way and adds it. */
static void add_scores(const column_group *g, double kappa, const double *O, idx ldO,
                       int n, int S, const double *G, const int *gaps,
                       double *log_emission, idx ld)
{
    const int K = g->columns;
    for (int j = 0; j < S; j++) {
        double *e = log_emission + (idx) j * ld;
        for (int t = 0; t < n; t++) {
            double s = 0.0;
            for (int k = 0; k < K; k++) {
                const int col = g->column[k];
                const double o = O[t + (idx) col * ldO];
                const double d = o - G[j + (idx) k * S];
                if (!(gaps && gaps[col] && std::isnan(o)))
                    s = s - d * d;
            }
            e[t] = e[t] + s * kappa;
        }
    }
}

static void sqdist_log_density(const column_group *g, const family_context *ctx,
                               const double *O, idx ldO, int n, int S, const double *params,
                               int add, double *log_emission, idx ld)
{
    if (add)
        add_scores(g, ctx->kappa, O, ldO, n, S, params, ctx->gaps, log_emission, ld);
    else
        write_scores(g, ctx->kappa, O, ldO, n, S, params, ctx->gaps, log_emission, ld);
}

static void sqdist_accumulate(const column_group *g, const family_context *ctx,
                              const double *O, idx ldO, const double *p, int n, int S, int j,
                              double weight, const double *params, double *stats)
{
    const idx cells = (idx) S * g->columns;
    accumulate_means(p, n, S, j, weight, O, ldO, g->columns, g->column, ctx->gaps, stats,
                     stats + cells);
    if (gathers_residuals(ctx))
        accumulate_residuals(p, n, S, j, O, ldO, g->columns, g->column, params,
                             stats + 2 * cells, stats + 3 * cells);
}

/* kappa = m / (2 * residual sum of squares over states and coordinates); a
 * sum that is not positive and finite leaves kappa alone. */
static void solve_kappa(const double *rss, int S, int K, double observed_values,
                        double *kappa)
{
    double sum = 0.0;
    for (int c = 0; c < K; c++)
        for (int j = 0; j < S; j++)
            sum += rss[j + (idx) c * S];
    if (sum > 0 && R_finite(sum))
        *kappa = observed_values / (sum + sum);
}

static void sqdist_solve(const column_group *g, const family_context *ctx,
                         const double *stats, int S, double *params, double *kappa)
{
    const idx cells = (idx) S * g->columns;
    if (!gathers_residuals(ctx)) {
        solve_means(stats, stats + cells, S, g->columns, params);
        return;
    }
    solve_centres(stats, stats + cells, stats + 2 * cells, stats + 3 * cells, S,
                  g->columns, params, ctx->rss);
    solve_kappa(ctx->rss, S, g->columns, ctx->observed_values, kappa);
}

/* The score leaves out the Gaussian constant, the same for every state:
 * (m / 2) log(kappa / pi) for m observed coordinates. */
static double sqdist_loglik_constant(const family_context *ctx, double half_observed)
{
    return half_observed * core_log_scalar(ctx->kappa / M_PI);
}

extern const emission_family sqdist_family = {
    "sqdist",
    sqdist_parameter_columns,
    NULL,
    1,
    0,
    1,
    sqdist_statistics_size,
    sqdist_log_density,
    sqdist_accumulate,
    sqdist_solve,
    sqdist_loglik_constant,
};
