/* The exact Ornstein-Uhlenbeck family: a path observed at arbitrary times,
 * dX = b (a - X) dt + sigma dW, each row scored by the Gaussian transition
 * density from the sample before it,
 *   x_t ~ N(a + (x_{t-1} - a) phi, sigma^2 (1 - phi^2) / (2 b)),
 *   phi = exp(-b dt),
 * in the state of row t (constant since the sample before). A row reads its
 * own three columns: the position, the position before it and the time
 * since then (ou_steps() in R builds them), so every row stands alone; the
 * first row of a sequence has no position before it and drops out.
 * Parameters per state: level a, rate b, sigma.
 *
 * The M-step. For a fixed rate the level and sigma^2 are a weighted least
 * squares in closed form; the rate enters every row through its own phi, so
 * no fixed set of sums is sufficient for it. The statistics therefore hold,
 * per state, the four sums that determine the profile over (a, sigma) at
 * each rate of a ladder around the current one, b exp(s) for s = 0 and
 * s = +-2, +-1, +-1/2, ..., +-2^-19; the M-step takes the ladder rate of the
 * highest profile (the current one unless another is strictly higher), then
 * its level and sigma. The expected log-likelihood never decreases, and a
 * fixed point has no ladder step that improves it: the rate is within a
 * relative 2^-19 of the profile's maximum. The sums are taken about the
 * current level to keep them free of cancellation. */
#include "family.h"
#include "core_math.h"

#include <cmath>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Ladder: the current rate, then the pairs +-2^(1-k), k = 0 .. steps - 1. */
static const int ladder_steps = 21;
static const int ladder_size = 1 + 2 * ladder_steps;
/* Per ladder rate: sum p log v, sum (p/v) c^2, sum (p/v) c y, sum (p/v) y^2. */
static const int ladder_sums = 4;

static int ou_exact_parameter_columns(int columns)
{
    return columns == 3 ? 3 : -1;
}

/* Mass per state, then its ladder sums. */
static idx ou_exact_statistics_size(const column_group *, int S, const family_context *)
{
    return (idx) S * (1 + (idx) ladder_size * ladder_sums);
}

static double ladder_offset(int m)
{
    if (m == 0)
        return 0.0;
    const int k = (m - 1) / 2;
    double step = 2.0;
    for (int i = 0; i < k; i++)
        step = step * 0.5;
    return (m - 1) % 2 == 0 ? step : -step;
}

/* 1 - exp(-u) for u >= 0 without the cancellation of small u. */
static inline double one_minus_exp(double u)
{
    if (u < 0.03) {
        double s = 1.0 - u / 8.0;
        s = 1.0 - (u / 7.0) * s;
        s = 1.0 - (u / 6.0) * s;
        s = 1.0 - (u / 5.0) * s;
        s = 1.0 - (u / 4.0) * s;
        s = 1.0 - (u / 3.0) * s;
        s = 1.0 - (u / 2.0) * s;
        return u * s;
    }
    return 1.0 - core_exp_scalar(-u);
}

/* The decay of a step of dt at rate b and the log of its variance factor
 * (1 - phi^2) / (2 b), given log(2 b). */
struct ou_step {
    double phi, c, spread, log_v;   /* spread = 1 - phi^2 */
};

static inline ou_step step_of(double b, double log_two_b, double dt)
{
    ou_step s;
    s.c = one_minus_exp(b * dt);
    s.phi = 1.0 - s.c;
    s.spread = s.c * (1.0 + s.phi);
    s.log_v = core_log_scalar(s.spread) - log_two_b;
    return s;
}

struct ou_exact_columns {
    const double *x, *previous, *dt;
};

static ou_exact_columns columns_of(const column_group *g, const double *O, idx ldO)
{
    ou_exact_columns c;
    c.x = O + (idx) g->column[0] * ldO;
    c.previous = O + (idx) g->column[1] * ldO;
    c.dt = O + (idx) g->column[2] * ldO;
    return c;
}

static inline bool step_missing(const ou_exact_columns &c, int t)
{
    return std::isnan(c.x[t]) || std::isnan(c.previous[t]) || std::isnan(c.dt[t]);
}

static void ou_exact_log_density(const column_group *g, const family_context *, const double *O,
                                 idx ldO, int n, int S, const double *params, int add,
                                 double *log_emission, idx ld)
{
    static const double log_two_pi = 1.8378770664093454835606594728112;
    const ou_exact_columns c = columns_of(g, O, ldO);
    for (int j = 0; j < S; j++) {
        const double a = params[j], b = params[j + S], sigma = params[j + 2 * (idx) S];
        const double two_b = b + b, sigma2 = sigma * sigma;
        const double log_two_b = core_log_scalar(two_b);
        const double log_sigma2 = core_log_scalar(sigma2);
        double *e = log_emission + (idx) j * ld;
        for (int t = 0; t < n; t++) {
            if (step_missing(c, t)) {
                if (!add)
                    e[t] = 0.0;
                continue;
            }
            const ou_step s = step_of(b, log_two_b, c.dt[t]);
            const double r = (c.x[t] - a) - (c.previous[t] - a) * s.phi;
            const double variance = (sigma2 * s.spread) / two_b;
            const double v = -0.5 * ((log_two_pi + (log_sigma2 + s.log_v)) + (r * r) / variance);
            e[t] = add ? e[t] + v : v;
        }
    }
}

/* The rows of a sequence go through the ladder a block at a time, the
 * observed ones gathered first so that the exponentials and logarithms run
 * in batches; each ladder sum still adds its rows in ascending order. */
static const int accumulate_rows = 256;

static void ladder_block(const double *y0, const double *y1, const double *dt,
                         const double *p, int count, double rate, double *q)
{
    double u[accumulate_rows], phi[accumulate_rows], spread[accumulate_rows],
        log_spread[accumulate_rows];
    for (int i = 0; i < count; i++)
        u[i] = -(rate * dt[i]);
    core_exp_batch(u, phi, count);
    for (int i = 0; i < count; i++) {
        /* the series keeps 1 - phi accurate for small steps */
        const double c = -u[i] < 0.03 ? one_minus_exp(-u[i]) : 1.0 - phi[i];
        u[i] = c;
        phi[i] = 1.0 - c;
        spread[i] = c * (1.0 + phi[i]);
    }
    core_log_batch(spread, log_spread, count);
    const double two_rate = rate + rate;
    const double log_two_b = core_log_scalar(two_rate);
    double L = q[0], A = q[1], B = q[2], C = q[3];
    for (int i = 0; i < count; i++) {
        const double c = u[i];
        const double y = y0[i] - y1[i] * phi[i];
        const double pw = (p[i] * two_rate) / spread[i];
        L += p[i] * (log_spread[i] - log_two_b);
        A += (pw * c) * c;
        B += (pw * c) * y;
        C += pw * y * y;
    }
    q[0] = L;
    q[1] = A;
    q[2] = B;
    q[3] = C;
}

static void ou_exact_accumulate(const column_group *g, const family_context *, const double *O,
                                idx ldO, const double *p, int n, int S, int j, double,
                                const double *params, double *stats)
{
    const ou_exact_columns c = columns_of(g, O, ldO);
    const double a = params[j], b = params[j + S];
    double *mass = stats;
    double *sums = stats + S + (idx) j * ladder_size * ladder_sums;
    double rates[ladder_size];
    for (int m = 0; m < ladder_size; m++)
        rates[m] = b * core_exp_scalar(ladder_offset(m));
    memset(sums, 0, (size_t) ladder_size * ladder_sums * sizeof(double));
    double y0[accumulate_rows], y1[accumulate_rows], dt[accumulate_rows], w[accumulate_rows];
    double total = 0.0;
    int t = 0;
    while (t < n) {
        int count = 0;
        for (; t < n && count < accumulate_rows; t++) {
            if (step_missing(c, t))
                continue;
            y0[count] = c.x[t] - a;
            y1[count] = c.previous[t] - a;
            dt[count] = c.dt[t];
            w[count] = p[t];
            total += p[t];
            count++;
        }
        if (count == 0)
            continue;
        for (int m = 0; m < ladder_size; m++)
            ladder_block(y0, y1, dt, w, count, rates[m], sums + (idx) m * ladder_sums);
    }
    mass[j] = total;
}

/* The profile over (a, sigma) at one ladder rate: the level shift about the
 * current level and sigma^2 (bounded below so that the stationary variance
 * sigma^2 / (2 b) stays at least the floor), and the expected
 * log-likelihood up to terms that do not depend on the parameters. */
struct ou_profile {
    double shift, sigma2, value;
    int valid;
};

static ou_profile profile_at(const double *q, double w, double rate, double floor)
{
    ou_profile r;
    r.valid = 0;
    r.shift = 0.0;
    r.sigma2 = 0.0;
    r.value = 0.0;
    const double L = q[0], A = q[1], B = q[2], C = q[3];
    if (!(A > 0) || !R_finite(L) || !R_finite(B) || !R_finite(C))
        return r;
    r.shift = B / A;
    double rss = C - (B * B) / A;
    if (!(rss > 0))
        rss = 0.0;
    double sigma2 = rss / w;
    const double bound = (floor * 2.0) * rate;
    if (!(sigma2 >= bound))
        sigma2 = bound;
    if (!(sigma2 > 0) || !R_finite(sigma2))
        return r;
    r.sigma2 = sigma2;
    r.value = -0.5 * ((w * core_log_scalar(sigma2) + L) + rss / sigma2);
    r.valid = 1;
    return r;
}

static void ou_exact_solve(const column_group *g, const family_context *ctx,
                           const double *stats, int S, double *params, double *)
{
    const double *mass = stats;
    const double floor = ctx->variance_floor ? ctx->variance_floor[g->column[0]] : 0.0;
    for (int j = 0; j < S; j++) {
        const double w = mass[j];
        if (!(w > 0))
            continue;
        const double *sums = stats + S + (idx) j * ladder_size * ladder_sums;
        const double b = params[j + S];
        int best = -1;
        ou_profile chosen;
        double chosen_rate = b;
        for (int m = 0; m < ladder_size; m++) {
            const double rate = b * core_exp_scalar(ladder_offset(m));   /* as accumulated */
            const ou_profile pr = profile_at(sums + (idx) m * ladder_sums, w, rate, floor);
            if (!pr.valid)
                continue;
            if (best < 0 || pr.value > chosen.value) {
                best = m;
                chosen = pr;
                chosen_rate = rate;
            }
        }
        if (best < 0)
            continue;
        params[j] = params[j] + chosen.shift;
        params[j + S] = chosen_rate;
        params[j + 2 * (idx) S] = std::sqrt(chosen.sigma2);
    }
}

extern const emission_family ou_exact_family = {
    "ou_exact",
    ou_exact_parameter_columns,
    "the ou_exact family reads 3 columns (position, previous position, time step) and has 3 "
    "parameters per state",
    0,
    1,
    0,
    ou_exact_statistics_size,
    ou_exact_log_density,
    ou_exact_accumulate,
    ou_exact_solve,
    NULL,
};
