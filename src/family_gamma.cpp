/* The gamma family: positive values (step lengths) with a mean and a
 * standard deviation per state and column, the parameterisation movement
 * models report (shape = (mean / sd)^2, rate = mean / sd^2). Two variants
 * share this file: "gamma", and "gamma_zero_mass", whose exact zeros carry a
 * probability per state and column beside the gamma density of the positive
 * values. The M-step is the weighted maximum-likelihood fit: the mean is the
 * weighted mean, the shape the root of log k - digamma k = log(weighted
 * mean) - weighted mean of log, and the zero mass the weighted share of the
 * zeros. Without zero mass the data hold no zeros (the R side refuses them),
 * so the two variants give the same bits on such data. */
#include "family.h"
#include "core_math.h"
#include "special_math.h"

#include <cmath>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Parameter columns: means, then sds, then (with zero mass) zero masses. */
static int gamma_parameter_columns(int columns)
{
    return 2 * columns;
}

static int gamma_zero_parameter_columns(int columns)
{
    return 3 * columns;
}

/* Per state and column: the mass of the positive values, their weighted sum
 * and weighted sum of logs, and (with zero mass) the mass of the zeros. */
static idx gamma_statistics_size(const column_group *g, int S, const family_context *)
{
    return 3 * (idx) S * g->columns;
}

static idx gamma_zero_statistics_size(const column_group *g, int S, const family_context *)
{
    return 4 * (idx) S * g->columns;
}

/* The state's terms of one column: log f(y) = constant + (shape - 1) log y
 * - rate y, plus log(1 - zero mass) for a positive value, log(zero mass)
 * for a zero. */
struct gamma_terms {
    double constant, shape_less_one, rate, log_zero, log_positive;
};

static gamma_terms state_terms(double mean, double sd, double zero_mass, int zero)
{
    gamma_terms t;
    const double ratio = mean / sd;
    const double shape = ratio * ratio;
    t.rate = mean / (sd * sd);
    t.constant = shape * core_log_scalar(t.rate) - core_lgamma(shape);
    t.shape_less_one = shape - 1.0;
    t.log_zero = zero ? safe_log(zero_mass) : R_NegInf;
    t.log_positive = zero ? core_log1p(-zero_mass) : 0.0;
    return t;
}

static void gamma_density(const column_group *g, const family_context *ctx, const double *O,
                          idx ldO, int n, int S, const double *params, int add,
                          double *log_emission, idx ld, int zero)
{
    const int K = g->columns;
    const int *gaps = ctx->gaps;
    if (!add)
        for (int j = 0; j < S; j++)
            memset(log_emission + (idx) j * ld, 0, (size_t) n * sizeof(double));
    for (int k = 0; k < K; k++) {
        const int col = g->column[k];
        const double *y = O + (idx) col * ldO;
        const int with_gaps = gaps && gaps[col];
        for (int j = 0; j < S; j++) {
            const gamma_terms s =
                state_terms(params[j + (idx) k * S], params[j + (idx) (K + k) * S],
                            zero ? params[j + (idx) (2 * K + k) * S] : 0.0, zero);
            double *e = log_emission + (idx) j * ld;
            for (int t = 0; t < n; t++) {
                if (with_gaps && std::isnan(y[t]))
                    continue;
                if (zero && y[t] == 0.0) {
                    e[t] = e[t] + s.log_zero;
                    continue;
                }
                const double v = (s.constant + s.shape_less_one * core_log(y[t])) - s.rate * y[t];
                e[t] = e[t] + (v + s.log_positive);
            }
        }
    }
}

static void gamma_log_density(const column_group *g, const family_context *ctx,
                              const double *O, idx ldO, int n, int S, const double *params,
                              int add, double *log_emission, idx ld)
{
    gamma_density(g, ctx, O, ldO, n, S, params, add, log_emission, ld, 0);
}

static void gamma_zero_log_density(const column_group *g, const family_context *ctx,
                                   const double *O, idx ldO, int n, int S,
                                   const double *params, int add, double *log_emission, idx ld)
{
    gamma_density(g, ctx, O, ldO, n, S, params, add, log_emission, ld, 1);
}

static void gamma_sums(const column_group *g, const double *O, idx ldO, const double *p, int n,
                       int S, int j, double *stats, int zero)
{
    const idx cells = (idx) S * g->columns;
    for (int k = 0; k < g->columns; k++) {
        const double *y = O + (idx) g->column[k] * ldO;
        double mass = 0.0, sum = 0.0, sum_log = 0.0, zeros = 0.0;
        for (int t = 0; t < n; t++) {
            if (std::isnan(y[t]))
                continue;
            if (y[t] == 0.0) {
                zeros += p[t];
                continue;
            }
            mass += p[t];
            sum += p[t] * y[t];
            sum_log += p[t] * core_log(y[t]);
        }
        const idx at = j + (idx) k * S;
        stats[at] = mass;
        stats[cells + at] = sum;
        stats[2 * cells + at] = sum_log;
        if (zero)
            stats[3 * cells + at] = zeros;
    }
}

static void gamma_accumulate(const column_group *g, const family_context *, const double *O,
                             idx ldO, const double *p, int n, int S, int j, double,
                             const double *, double *stats)
{
    gamma_sums(g, O, ldO, p, n, S, j, stats, 0);
}

static void gamma_zero_accumulate(const column_group *g, const family_context *,
                                  const double *O, idx ldO, const double *p, int n, int S,
                                  int j, double, const double *, double *stats)
{
    gamma_sums(g, O, ldO, p, n, S, j, stats, 1);
}

/* A state whose positive values are all equal has no finite shape; it keeps
 * its sd, as a state without mass keeps all its values. */
static void gamma_fit(const column_group *g, const double *stats, int S, double *params,
                      int zero)
{
    const int K = g->columns;
    const idx cells = (idx) S * K;
    for (int k = 0; k < K; k++)
        for (int j = 0; j < S; j++) {
            const idx at = j + (idx) k * S;
            const double mass = stats[at];
            if (zero) {
                const double all = mass + stats[3 * cells + at];
                if (all > 0)
                    params[j + (idx) (2 * K + k) * S] = stats[3 * cells + at] / all;
            }
            if (!(mass > 0))
                continue;
            const double mean = stats[cells + at] / mass;
            const double shape = gamma_shape_from_log_ratio(
                core_log_scalar(mean) - stats[2 * cells + at] / mass);
            params[at] = mean;
            if (shape > 0 && shape < R_PosInf)
                params[j + (idx) (K + k) * S] = mean / std::sqrt(shape);
        }
}

static void gamma_solve(const column_group *g, const family_context *, const double *stats,
                        int S, double *params, double *)
{
    gamma_fit(g, stats, S, params, 0);
}

static void gamma_zero_solve(const column_group *g, const family_context *,
                             const double *stats, int S, double *params, double *)
{
    gamma_fit(g, stats, S, params, 1);
}

extern const emission_family gamma_family = {
    "gamma",
    gamma_parameter_columns,
    NULL,
    1,
    0,
    0,
    gamma_statistics_size,
    gamma_log_density,
    gamma_accumulate,
    gamma_solve,
    NULL,
};

extern const emission_family gamma_zero_mass_family = {
    "gamma_zero_mass",
    gamma_zero_parameter_columns,
    NULL,
    1,
    0,
    0,
    gamma_zero_statistics_size,
    gamma_zero_log_density,
    gamma_zero_accumulate,
    gamma_zero_solve,
    NULL,
};
