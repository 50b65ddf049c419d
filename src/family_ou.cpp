/* The Ornstein-Uhlenbeck drift family over path statistics: per stretch the
 * increment, the integrals of x and x^2 and the stochastic integral of x dx
 * (four columns), and optionally the stretch's duration (a fifth). Its score
 * is the log-likelihood ratio of the drift level - rate * x against the
 * driftless diffusion of variance 1 / (2 kappa), kappa fixed for the fit. */
#include "family.h"
#include "family_moments.h"

#include <cmath>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

static int ou_parameter_columns(int columns)
{
    return columns == 4 || columns == 5 ? 2 : -1;
}

/* Mass per state, then a weighted sum per statistic and state. */
static idx ou_statistics_size(const column_group *g, int S, const family_context *)
{
    return (idx) S + (idx) g->columns * S;
}

static int group_has_gaps(const column_group *g, const int *gaps)
{
    if (!gaps)
        return 0;
    for (int c = 0; c < g->columns; c++)
        if (gaps[g->column[c]])
            return 1;
    return 0;
}

struct ou_columns {
    const double *o0, *o1, *o2, *o3, *durations;
};

static ou_columns columns_of(const column_group *g, const double *O, idx ldO)
{
    ou_columns c;
    c.o0 = O + (idx) g->column[0] * ldO;
    c.o1 = O + (idx) g->column[1] * ldO;
    c.o2 = O + (idx) g->column[2] * ldO;
    c.o3 = O + (idx) g->column[3] * ldO;
    c.durations = g->columns == 5 ? O + (idx) g->column[4] * ldO : NULL;
    return c;
}

static bool stretch_missing(const ou_columns &c, int t)
{
    return std::isnan(c.o0[t]) || std::isnan(c.o1[t]) || std::isnan(c.o2[t]) ||
           std::isnan(c.o3[t]) || (c.durations && std::isnan(c.durations[t]));
}

/* The a^2/2 term and the b/2 correction of a stretch grow with its duration
 * (one without durations). */
static inline double stretch_score(const ou_columns &c, int t, double a, double b, double p,
                                   double q, double r, double h, double ou_divisor)
{
    double v = c.o0[t] * a;
    v = v - c.o3[t] * b;
    if (c.durations)
        v = v - p * c.durations[t];
    else
        v = v - p;
    v = v + c.o1[t] * q;
    v = v - c.o2[t] * r;
    return c.durations ? v / ou_divisor + h * c.durations[t] : v / ou_divisor + h;
}

static void ou_log_density(const column_group *g, const family_context *ctx, const double *O,
                           idx ldO, int n, int S, const double *params, int add,
                           double *log_emission, idx ld)
{
    const ou_columns c = columns_of(g, O, ldO);
    const int gaps = group_has_gaps(g, ctx->gaps);
    const double ou_divisor = ctx->ou_divisor;
    for (int j = 0; j < S; j++) {
        const double a = params[j], b = params[j + S];
        const double p = (a * 0.5) * a;
        const double q = a * b;
        const double r = b * (b * 0.5);
        const double h = b * 0.5;
        double *e = log_emission + (idx) j * ld;
        if (add) {
            /* A stretch with a missing statistic carries no evidence. */
            for (int t = 0; t < n; t++)
                if (!(gaps && stretch_missing(c, t)))
                    e[t] = e[t] + stretch_score(c, t, a, b, p, q, r, h, ou_divisor);
            continue;
        }
        for (int t = 0; t < n; t++)
            e[t] = stretch_score(c, t, a, b, p, q, r, h, ou_divisor);
        if (gaps)
            for (int t = 0; t < n; t++)
                if (stretch_missing(c, t))
                    e[t] = 0.0;
    }
}

static void ou_accumulate(const column_group *g, const family_context *ctx, const double *O,
                          idx ldO, const double *p, int n, int S, int j, double weight,
                          const double *, double *stats)
{
    const ou_columns oc = columns_of(g, O, ldO);
    double *mass = stats, *sums = stats + S;
    const int columns = g->columns;
    if (!group_has_gaps(g, ctx->gaps)) {
        mass[j] = weight;
        for (int c = 0; c < columns; c++) {
            const double *column = O + (idx) g->column[c] * ldO;
            double s = 0.0;
            for (int t = 0; t < n; t++)
                s += p[t] * column[t];
            sums[j + (idx) c * S] = s;
        }
        return;
    }
    /* Moments from the complete stretches only. */
    double w = 0.0;
    for (int t = 0; t < n; t++)
        if (!stretch_missing(oc, t))
            w += p[t];
    mass[j] = w;
    for (int c = 0; c < columns; c++) {
        const double *column = O + (idx) g->column[c] * ldO;
        double s = 0.0;
        for (int t = 0; t < n; t++)
            if (!stretch_missing(oc, t))
                s += p[t] * column[t];
        sums[j + (idx) c * S] = s;
    }
}

static double non_negative_rate(double candidate)
{
    if (!R_finite(candidate))
        return 0.0;
    if (candidate < 0)
        return 0.0;
    return candidate;
}

/* With durations the score of a stretch of length tau carries a^2 tau / 2 and
 * b tau / 2; setting its derivatives to zero with the mean duration d gives
 *   b = ((m0 m1 / d + (sigma^2 / 2) d) - m3) / (m2 - m1 m1 / d),
 *   a = (m1 b + m0) / d,
 * which is the unit-time update when every duration is 1. Half the
 * diffusion variance enters: the rate that maximises the score carries it,
 * so the M-step maximises exactly what the E-step scores. */
static void ou_solve(const column_group *g, const family_context *ctx, const double *stats,
                     int S, double *params, double *)
{
    const double *mass = stats, *sums = stats + S;
    const double half_variance = ctx->ou_divisor * 0.5;
    const int timed = g->columns == 5;
    for (int j = 0; j < S; j++) {
        const double w = mass[j];
        if (w <= 0)
            continue;
        const double m0 = sums[j] / w;
        const double m1 = sums[j + (idx) S] / w;
        const double m2 = sums[j + 2 * (idx) S] / w;
        const double m3 = sums[j + 3 * (idx) S] / w;
        double rate;
        if (timed) {
            const double d = sums[j + 4 * (idx) S] / w;
            const double spread = m2 - (m1 * m1) / d;
            rate = non_negative_rate(
                spread > 0 ? (((m0 * m1) / d + half_variance * d) - m3) / spread : 0.0);
            params[j] = (m1 * rate + m0) / d;
        } else {
            const double spread = m2 - m1 * m1;
            rate = non_negative_rate(
                spread > 0 ? ((m0 * m1 + half_variance) - m3) / spread : 0.0);
            params[j] = m1 * rate + m0;
        }
        params[j + S] = rate;
    }
}

extern const emission_family ou_family = {
    "ou",
    ou_parameter_columns,
    "OU model requires 4 statistics (and optionally a duration) and 2 parameters per state",
    0,
    0,
    0,
    ou_statistics_size,
    ou_log_density,
    ou_accumulate,
    ou_solve,
    NULL,
};
