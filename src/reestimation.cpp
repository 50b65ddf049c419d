#include "hmm_kernels.h"

#include <cmath>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

static double column_sum(const double *column, int count)
{
    double s = 0.0;
    for (int t = 0; t < count; t++)
        s += column[t];
    return s;
}

static double weighted_column_sum(const double *weight, const double *column, int n)
{
    double s = 0.0;
    for (int t = 0; t < n; t++)
        s += weight[t] * column[t];
    return s;
}

/* The same sums over the rows where the column is observed. */
static double observed_weighted_sum(const double *weight, const double *column, int n)
{
    double s = 0.0;
    for (int t = 0; t < n; t++)
        if (!std::isnan(column[t]))
            s += weight[t] * column[t];
    return s;
}

static double observed_weight(const double *weight, const double *column, int n)
{
    double s = 0.0;
    for (int t = 0; t < n; t++)
        if (!std::isnan(column[t]))
            s += weight[t];
    return s;
}

/* Under OU a row is its four statistics and, when given, its duration. */
static bool complete_ou_row(const double *O, idx ldO, int columns, int t)
{
    for (int c = 0; c < columns; c++)
        if (std::isnan(O[t + (idx) c * ldO]))
            return false;
    return true;
}

static int ou_columns(int K)
{
    return K == 5 ? 5 : 4;
}

void make_stat_layout(int S, int K, int P, int model, int has_X, int residuals,
                      stat_layout *lay)
{
    const idx s = S, pairs = (idx) S * S;
    lay->S = S;
    lay->K = K;
    lay->P = P;
    lay->model = model;
    lay->has_X = has_X && model != MODEL_OU;
    lay->residuals = model != MODEL_OU && residuals;
    idx at = 0;
    lay->loglik = at;   at += 1;
    lay->first = at;    at += s;
    lay->leaving = at;  at += s;
    lay->xi = at;       at += pairs;
    lay->weight = at;   at += s;
    if (model == MODEL_OU) {
        lay->o_weight = at;  at += s;
        lay->o_sum = at;     at += ou_columns(K) * s;
    } else {
        lay->o_weight = at;  at += s * K;
        lay->o_sum = at;     at += s * K;
    }
    const idx rs = lay->residuals ? s * K : 0;
    lay->o_dev = at;   at += rs;
    lay->o_dev2 = at;  at += rs;
    /* Covariate means are a squared-distance and gaussian matter only. */
    const idx xs = has_X && model != MODEL_OU ? s * P : 0;
    lay->x_weight = at;  at += xs;
    lay->x_sum = at;     at += xs;
    lay->size = at;
}

/* Posterior-weighted sums of the columns of a source (n x C, leading
 * dimension lds) for one state, and the mass they rest on. */
static void accumulate_means(const double *p, int n, int S, int j, double weight,
                             const double *source, idx lds, int C, const int *missing,
                             double *mass, double *sums)
{
    for (int c = 0; c < C; c++) {
        const double *column = source + (idx) c * lds;
        const idx at = j + (idx) c * S;
        if (missing && missing[c]) {
            mass[at] = observed_weight(p, column, n);
            sums[at] = observed_weighted_sum(p, column, n);
        } else {
            mass[at] = weight;
            sums[at] = weighted_column_sum(p, column, n);
        }
    }
}

/* Weighted first and second moments of the deviations from the current
 * means: with them the M-step forms the residual sum of squares about the
 * new means without a second pass, and without the cancellation of raw
 * second moments. */
static void accumulate_residuals(const double *p, int n, int S, int j,
                                 const double *source, idx lds, int C,
                                 const double *centres, double *dev, double *dev2)
{
    for (int c = 0; c < C; c++) {
        const double *column = source + (idx) c * lds;
        const idx at = j + (idx) c * S;
        const double centre = centres[at];
        double s1 = 0.0, s2 = 0.0;
        for (int t = 0; t < n; t++) {
            if (std::isnan(column[t]))
                continue;
            const double d = column[t] - centre;
            s1 += p[t] * d;
            s2 += p[t] * (d * d);
        }
        dev[at] = s1;
        dev2[at] = s2;
    }
}

static void accumulate_ou(const double *p, int n, int S, int j, double weight,
                          const double *O, idx ldO, int columns, int gaps, double *mass,
                          double *sums)
{
    if (!gaps) {
        mass[j] = weight;
        for (int c = 0; c < columns; c++)
            sums[j + (idx) c * S] = weighted_column_sum(p, O + (idx) c * ldO, n);
        return;
    }
    /* Moments from the complete stretches only. */
    double w = 0.0;
    for (int t = 0; t < n; t++)
        if (complete_ou_row(O, ldO, columns, t))
            w += p[t];
    mass[j] = w;
    for (int c = 0; c < columns; c++) {
        const double *column = O + (idx) c * ldO;
        double s = 0.0;
        for (int t = 0; t < n; t++)
            if (complete_ou_row(O, ldO, columns, t))
                s += p[t] * column[t];
        sums[j + (idx) c * S] = s;
    }
}

void accumulate_state(const stat_layout *lay, const sequence_view *seq, int j,
                      const int *o_missing, const int *x_missing, double *block)
{
    const int S = lay->S, n = seq->n;
    const double *p = seq->posterior + (idx) j * seq->ld;
    block[lay->first + j] = p[0];
    /* The last observation has no successor, so it leaves no mass. */
    block[lay->leaving + j] = column_sum(p, n - 1);
    const double weight = column_sum(p, n);
    block[lay->weight + j] = weight;
    if (lay->model == MODEL_OU)
        accumulate_ou(p, n, S, j, weight, seq->O, seq->ldO, ou_columns(lay->K),
                      o_missing && o_missing[0],
                      block + lay->o_weight, block + lay->o_sum);
    else
        accumulate_means(p, n, S, j, weight, seq->O, seq->ldO, lay->K, o_missing,
                         block + lay->o_weight, block + lay->o_sum);
    if (lay->residuals)
        accumulate_residuals(p, n, S, j, seq->O, seq->ldO, lay->K, seq->centres,
                             block + lay->o_dev, block + lay->o_dev2);
    if (lay->has_X && lay->model != MODEL_OU)
        accumulate_means(p, n, S, j, weight, seq->X, seq->ldX, lay->P, x_missing,
                         block + lay->x_weight, block + lay->x_sum);
}

void pool_statistics(const stat_layout *lay, const double *block, int first,
                     double *total)
{
    if (first) {
        memcpy(total, block, (size_t) lay->size * sizeof(double));
        return;
    }
    for (idx q = 0; q < lay->size; q++)
        total[q] = total[q] + block[q];
}

static void solve_init(const stat_layout *lay, const double *total, int nseq,
                       double *init)
{
    const double *first = total + lay->first;
    for (int j = 0; j < lay->S; j++)
        init[j] = first[j] / nseq;
}

static void solve_means(const double *mass, const double *sums, int S, int C, double *dest)
{
    for (int c = 0; c < C; c++) {
        for (int j = 0; j < S; j++) {
            const idx at = j + (idx) c * S;
            const double w = mass[at];
            if (w <= 0)
                continue;
            dest[at] = sums[at] / w;
        }
    }
}

/* With durations the score of a stretch of length tau carries a^2 tau / 2 and
 * b tau / 2; setting its derivatives to zero with the mean duration d gives
 *   b = ((m0 m1 / d + (sigma^2 / 2) d) - m3) / (m2 - m1 m1 / d),
 *   a = (m1 b + m0) / d,
 * which is the unit-time update when every duration is 1 (d = 1 exactly, and
 * every product and quotient by it is exact). */
static void solve_ou_durations(const double *mass, const double *sums, int S,
                               double ou_divisor, double *G)
{
    const double half_variance = ou_divisor * 0.5;
    for (int j = 0; j < S; j++) {
        const double w = mass[j];
        if (w <= 0)
            continue;
        const double m0 = sums[j] / w;
        const double m1 = sums[j + (idx) S] / w;
        const double m2 = sums[j + 2 * (idx) S] / w;
        const double m3 = sums[j + 3 * (idx) S] / w;
        const double d = sums[j + 4 * (idx) S] / w;

        const double spread = m2 - (m1 * m1) / d;
        const double candidate =
            spread > 0 ? (((m0 * m1) / d + half_variance * d) - m3) / spread : 0.0;
        double rate;
        if (!R_finite(candidate))
            rate = 0.0;
        else if (candidate < 0)
            rate = 0.0;
        else
            rate = candidate;

        G[j] = (m1 * rate + m0) / d;
        G[j + S] = rate;
    }
}

static void solve_ou(const double *mass, const double *sums, int S, double ou_divisor,
                     double *G)
{
    /* Half the diffusion variance: the rate that maximises the OU score carries
     * it, so the M-step maximises exactly what the E-step scores. */
    const double half_variance = ou_divisor * 0.5;
    for (int j = 0; j < S; j++) {
        const double w = mass[j];
        if (w <= 0)
            continue;
        const double m0 = sums[j] / w;
        const double m1 = sums[j + (idx) S] / w;
        const double m2 = sums[j + 2 * (idx) S] / w;
        const double m3 = sums[j + 3 * (idx) S] / w;

        const double spread = m2 - m1 * m1;
        const double candidate = spread > 0 ? ((m0 * m1 + half_variance) - m3) / spread : 0.0;
        double rate;
        if (!R_finite(candidate))
            rate = 0.0;
        else if (candidate < 0)
            rate = 0.0;
        else
            rate = candidate;

        G[j] = m1 * rate + m0;
        G[j + S] = rate;
    }
}

/* Residual sum of squares about the new mean: deviations were gathered
 * about the old one, and shifting them by delta is exact algebra. */
static double residual_square_sum(double dev, double dev2, double weight, double delta)
{
    return (dev2 - (delta + delta) * dev) + (delta * delta) * weight;
}

/* New means of O into G's first K columns; the residual sums about them into
 * rss (S x K) when the layout gathers residuals. */
static void solve_centres(const stat_layout *lay, const double *total, double *G,
                          double *rss)
{
    const int S = lay->S, K = lay->K;
    const double *mass = total + lay->o_weight, *sums = total + lay->o_sum;
    for (int c = 0; c < K; c++) {
        for (int j = 0; j < S; j++) {
            const idx at = j + (idx) c * S;
            const double old = G[at], w = mass[at];
            const double mean = w <= 0 ? old : sums[at] / w;
            if (lay->residuals)
                rss[at] = residual_square_sum(total[lay->o_dev + at], total[lay->o_dev2 + at],
                                              w, mean - old);
            G[at] = mean;
        }
    }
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

/* Variances of the gaussian model from the residual sums, bounded below by
 * the floor so that a state collapsing onto one point cannot drive the
 * likelihood to infinity; a state without mass keeps its variance. */
static void solve_variances(const stat_layout *lay, const double *total, const double *rss,
                            const double *floor, double *G)
{
    const int S = lay->S, K = lay->K;
    const double *mass = total + lay->o_weight;
    for (int c = 0; c < K; c++) {
        for (int j = 0; j < S; j++) {
            const idx at = j + (idx) c * S;
            if (mass[at] <= 0)
                continue;
            double variance = rss[at] / mass[at];
            if (!(variance >= floor[c]))
                variance = floor[c];
            G[j + (idx) (K + c) * S] = variance;
        }
    }
}

void solve_parameters(const stat_layout *lay, const double *total, int nseq,
                      const solve_options *opt, double *G, double *H, double *init,
                      double *kappa)
{
    solve_init(lay, total, nseq, init);
    if (lay->model == MODEL_OU) {
        if (lay->K == 5)
            solve_ou_durations(total + lay->o_weight, total + lay->o_sum, lay->S,
                               opt->ou_divisor, G);
        else
            solve_ou(total + lay->o_weight, total + lay->o_sum, lay->S, opt->ou_divisor, G);
        return;
    }
    if (lay->residuals) {
        double *rss = opt->rss;
        solve_centres(lay, total, G, rss);
        if (lay->model == MODEL_GAUSSIAN)
            solve_variances(lay, total, rss, opt->variance_floor, G);
        else if (opt->estimate_kappa)
            solve_kappa(rss, lay->S, lay->K, opt->observed_values, kappa);
    } else {
        solve_means(total + lay->o_weight, total + lay->o_sum, lay->S, lay->K, G);
    }
    if (lay->has_X)
        solve_means(total + lay->x_weight, total + lay->x_sum, lay->S, lay->P, H);
}
