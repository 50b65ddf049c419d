/* The t family: Student's t per state and column, with a location, a scale
 * and degrees of freedom nu, the normalising constant included. Its M-step
 * is an ECM step: given the E-step's posterior and the current parameters,
 * each row's weight u = (nu + 1) / (nu + z^2) (z the standardised residual)
 * gives the location and scale in closed form, and nu then solves its own
 * equation with the expectations of that same E-step (student_t_df_update),
 * so each conditional step maximises the expected complete-data
 * log-likelihood and the EM trace does not fall. The squared scale is
 * bounded below by the control's floor, as the gaussian variances are.
 * nu = +Inf is the normal limit. */
#include "family.h"
#include "core_math.h"
#include "special_math.h"

#include <cmath>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Parameter columns: the K locations, then the K scales, then the K nu. */
static int t_parameter_columns(int columns)
{
    return 3 * columns;
}

/* Per state and column: the observed mass, the sum of p u, of p u d and of
 * p u d^2 (d the deviation from the current location), and of
 * p (log u - u). */
static const int t_statistics = 5;

static idx t_statistics_size(const column_group *g, int S, const family_context *)
{
    return t_statistics * (idx) S * g->columns;
}

static double t_log_constant(double scale, double nu)
{
    static const double log_pi = 1.1447298858494001741434273513530587;
    static const double half_log_two_pi = 0.91893853320467274178032973640562;
    if (!R_finite(nu))
        return -half_log_two_pi - core_log_scalar(scale);
    const double half_nu = 0.5 * nu;
    return ((core_lgamma(half_nu + 0.5) - core_lgamma(half_nu)) -
            0.5 * (core_log_scalar(nu) + log_pi)) -
           core_log_scalar(scale);
}

/* The log density less its constant at standardised residual z. */
static double t_kernel(double z, double nu)
{
    const double z2 = z * z;
    if (!R_finite(nu))
        return -0.5 * z2;
    return -(0.5 * (nu + 1.0)) * core_log1p(z2 / nu);
}

static void t_log_density(const column_group *g, const family_context *ctx, const double *O,
                          idx ldO, int n, int S, const double *params, int add,
                          double *log_emission, idx ld)
{
    const int K = g->columns;
    const int *gaps = ctx->gaps;
    for (int k = 0; k < K; k++) {
        const int col = g->column[k];
        const double *y = O + (idx) col * ldO;
        const int write = !add && k == 0;
        const int with_gaps = gaps && gaps[col];
        for (int j = 0; j < S; j++) {
            const double location = params[j + (idx) k * S];
            const double scale = params[j + (idx) (K + k) * S];
            const double nu = params[j + (idx) (2 * K + k) * S];
            const double constant = t_log_constant(scale, nu);
            double *e = log_emission + (idx) j * ld;
            for (int t = 0; t < n; t++) {
                if (with_gaps && std::isnan(y[t])) {
                    if (write)
                        e[t] = 0.0;
                    continue;
                }
                const double v = t_kernel((y[t] - location) / scale, nu) + constant;
                e[t] = write ? v : e[t] + v;
            }
        }
    }
}

/* The weight of a row in the E-step: the posterior mean of its precision
 * multiplier given its state. */
static double t_weight(double z, double nu)
{
    if (!R_finite(nu))
        return 1.0;
    return (nu + 1.0) / (nu + z * z);
}

static void t_accumulate(const column_group *g, const family_context *, const double *O,
                         idx ldO, const double *p, int n, int S, int j, double,
                         const double *params, double *stats)
{
    const int K = g->columns;
    const idx cells = (idx) S * K;
    for (int k = 0; k < K; k++) {
        const double *y = O + (idx) g->column[k] * ldO;
        const double location = params[j + (idx) k * S];
        const double scale = params[j + (idx) (K + k) * S];
        const double nu = params[j + (idx) (2 * K + k) * S];
        double mass = 0.0, su = 0.0, sud = 0.0, sud2 = 0.0, slog = 0.0;
        for (int t = 0; t < n; t++) {
            if (std::isnan(y[t]))
                continue;
            const double d = y[t] - location;
            const double u = t_weight(d / scale, nu);
            const double pu = p[t] * u;
            mass += p[t];
            su += pu;
            sud += pu * d;
            sud2 += pu * (d * d);
            slog += p[t] * (core_log_scalar(u) - u);
        }
        const idx at = j + (idx) k * S;
        stats[at] = mass;
        stats[at + cells] = su;
        stats[at + 2 * cells] = sud;
        stats[at + 3 * cells] = sud2;
        stats[at + 4 * cells] = slog;
    }
}

static void t_solve(const column_group *g, const family_context *ctx, const double *stats,
                    int S, double *params, double *)
{
    const int K = g->columns;
    const idx cells = (idx) S * K;
    for (int k = 0; k < K; k++) {
        const double bound = ctx->variance_floor[g->column[k]];
        for (int j = 0; j < S; j++) {
            const idx at = j + (idx) k * S;
            const double mass = stats[at], su = stats[at + cells];
            if (!(mass > 0) || !(su > 0))
                continue;
            const double sud = stats[at + 2 * cells], sud2 = stats[at + 3 * cells];
            const double delta = sud / su;
            /* the weighted squares about the new location, shifted exactly
             * from those about the old one */
            const double rss = (sud2 - (delta + delta) * sud) + (delta * delta) * su;
            double square = rss / mass;
            if (!(square >= bound))
                square = bound;
            double *location = params + at;
            double *scale = params + at + cells;
            double *nu = params + at + 2 * cells;
            const double next_nu = student_t_df_update(stats[at + 4 * cells] / mass, *nu);
            *location = *location + delta;
            *scale = std::sqrt(square);
            if (!std::isnan(next_nu))
                *nu = next_nu;
        }
    }
}

extern const emission_family t_family = {
    "t",
    t_parameter_columns,
    NULL,
    1,
    1,
    0,
    t_statistics_size,
    t_log_density,
    t_accumulate,
    t_solve,
    NULL,
    NULL,
};
