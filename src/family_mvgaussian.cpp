/* The mvgaussian family: a multivariate normal with a full covariance matrix
 * per state over the columns of its group. Parameters per state: the K
 * means, then the lower triangle of the covariance column by column
 * ((1,1), (2,1), ..., (K,1), (2,2), ...). A row with some coordinates
 * missing is scored by the marginal density of the observed ones; the
 * M-step is the exact EM for them: each missing coordinate enters the sums
 * through its conditional expectation given the observed ones, and its
 * products through their conditional covariance as well. The sums are taken
 * about the current means, so the covariance forms without cancellation.
 * Cholesky factors are plain loops in a fixed order. */
#include "family.h"
#include "core_math.h"

#include <cmath>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Columns a group may span: the factors live on the stack. */
static const int max_columns = 16;

static int mvgaussian_parameter_columns(int columns)
{
    return columns >= 1 && columns <= max_columns ? columns + columns * (columns + 1) / 2 : -1;
}

/* Mass, then the first and the second moments about the current means. */
static idx mvgaussian_statistics_size(const column_group *g, int S, const family_context *)
{
    const idx K = g->columns;
    return (idx) S * (1 + K + K * K);
}

/* The full covariance of state j (K x K, column major) from its triangle. */
static void unpack_covariance(const double *params, int S, int j, int K, double *sigma)
{
    int at = K;
    for (int c = 0; c < K; c++)
        for (int r = c; r < K; r++) {
            const double v = params[j + (idx) at * S];
            sigma[r + c * K] = v;
            sigma[c + r * K] = v;
            at++;
        }
}

/* Lower Cholesky factor of the m x m matrix a (leading dimension m) into l;
 * 0 where it is not positive definite. */
static int cholesky(const double *a, int m, double *l)
{
    for (int j = 0; j < m; j++) {
        double s = a[j + j * m];
        for (int k = 0; k < j; k++)
            s -= l[j + k * m] * l[j + k * m];
        if (!(s > 0))
            return 0;
        const double d = std::sqrt(s);
        l[j + j * m] = d;
        for (int i = j + 1; i < m; i++) {
            double v = a[i + j * m];
            for (int k = 0; k < j; k++)
                v -= l[i + k * m] * l[j + k * m];
            l[i + j * m] = v / d;
        }
        for (int i = 0; i < j; i++)
            l[i + j * m] = 0.0;
    }
    return 1;
}

/* z = l^-1 r, then (with back) z = l^-T z. */
static void forward_solve(const double *l, int m, double *z)
{
    for (int i = 0; i < m; i++) {
        double v = z[i];
        for (int k = 0; k < i; k++)
            v -= l[i + k * m] * z[k];
        z[i] = v / l[i + i * m];
    }
}

static void back_solve(const double *l, int m, double *z)
{
    for (int i = m - 1; i >= 0; i--) {
        double v = z[i];
        for (int k = i + 1; k < m; k++)
            v -= l[k + i * m] * z[k];
        z[i] = v / l[i + i * m];
    }
}

/* The factor of one state's covariance over the observed coordinates of a
 * pattern of rows, with what the conditional expectations need; rebuilt
 * only when the pattern changes. */
struct pattern_factor {
    unsigned mask;
    int m;                          /* observed coordinates */
    int ok;
    int obs[max_columns], mis[max_columns];
    double l[max_columns * max_columns];
    double half_log_det;            /* sum of log diagonal of l */
    double cond[max_columns * max_columns];   /* missing x missing covariance */
};

static void build_factor(const double *sigma, int K, unsigned mask, int with_conditional,
                         pattern_factor *f)
{
    f->mask = mask;
    int m = 0, u = 0;
    for (int k = 0; k < K; k++) {
        if (mask & (1u << k))
            f->obs[m++] = k;
        else
            f->mis[u++] = k;
    }
    f->m = m;
    double a[max_columns * max_columns];
    for (int c = 0; c < m; c++)
        for (int r = 0; r < m; r++)
            a[r + c * m] = sigma[f->obs[r] + f->obs[c] * K];
    f->ok = cholesky(a, m, f->l);
    if (!f->ok)
        return;
    double h = 0.0;
    for (int i = 0; i < m; i++)
        h += core_log_scalar(f->l[i + i * m]);
    f->half_log_det = h;
    if (!with_conditional || u == 0)
        return;
    /* cond = sigma_mm - v_a . v_b with v_a = l^-1 sigma_{o,a} */
    double v[max_columns * max_columns];
    for (int a2 = 0; a2 < u; a2++) {
        double *va = v + a2 * m;
        for (int i = 0; i < m; i++)
            va[i] = sigma[f->obs[i] + f->mis[a2] * K];
        forward_solve(f->l, m, va);
    }
    for (int b = 0; b < u; b++)
        for (int a2 = 0; a2 < u; a2++) {
            double s = sigma[f->mis[a2] + f->mis[b] * K];
            for (int i = 0; i < m; i++)
                s -= v[i + a2 * m] * v[i + b * m];
            f->cond[a2 + b * u] = s;
        }
}

static unsigned row_mask(const column_group *g, const double *O, idx ldO, const int *gaps,
                         int t, int K)
{
    unsigned mask = 0;
    for (int k = 0; k < K; k++) {
        const int col = g->column[k];
        if (!(gaps && gaps[col] && std::isnan(O[t + (idx) col * ldO])))
            mask |= 1u << k;
    }
    return mask;
}

static void mvgaussian_log_density(const column_group *g, const family_context *ctx,
                                   const double *O, idx ldO, int n, int S, const double *params,
                                   int add, double *log_emission, idx ld)
{
    static const double log_two_pi = 1.8378770664093454835606594728112;
    const int K = g->columns;
    double sigma[max_columns * max_columns], z[max_columns];
    pattern_factor f;
    for (int j = 0; j < S; j++) {
        unpack_covariance(params, S, j, K, sigma);
        f.mask = 0;
        f.m = -1;
        double *e = log_emission + (idx) j * ld;
        for (int t = 0; t < n; t++) {
            const unsigned mask = row_mask(g, O, ldO, ctx->gaps, t, K);
            if (mask == 0) {
                if (!add)
                    e[t] = 0.0;
                continue;
            }
            if (f.m < 0 || mask != f.mask)
                build_factor(sigma, K, mask, 0, &f);
            double v;
            if (!f.ok) {
                v = -HUGE_VAL;
            } else {
                for (int i = 0; i < f.m; i++) {
                    const int k = f.obs[i];
                    z[i] = O[t + (idx) g->column[k] * ldO] - params[j + (idx) k * S];
                }
                forward_solve(f.l, f.m, z);
                double q = 0.0;
                for (int i = 0; i < f.m; i++)
                    q += z[i] * z[i];
                v = -0.5 * ((f.m * log_two_pi + q) + 2.0 * f.half_log_det);
            }
            e[t] = add ? e[t] + v : v;
        }
    }
}

static void mvgaussian_accumulate(const column_group *g, const family_context *ctx,
                                  const double *O, idx ldO, const double *p, int n, int S, int j,
                                  double, const double *params, double *stats)
{
    const int K = g->columns;
    double *mass = stats;
    double *first = stats + S + (idx) j * K;
    double *second = stats + (idx) S * (1 + K) + (idx) j * K * K;
    double sigma[max_columns * max_columns], d[max_columns], w[max_columns];
    unpack_covariance(params, S, j, K, sigma);
    memset(first, 0, (size_t) K * sizeof(double));
    memset(second, 0, (size_t) K * K * sizeof(double));
    pattern_factor f;
    f.mask = 0;
    f.m = -1;
    const unsigned complete = (1u << K) - 1u;
    double total = 0.0;
    for (int t = 0; t < n; t++) {
        const unsigned mask = row_mask(g, O, ldO, ctx->gaps, t, K);
        if (mask == 0)
            continue;
        const double pt = p[t];
        total += pt;
        if (mask == complete) {
            for (int k = 0; k < K; k++)
                d[k] = O[t + (idx) g->column[k] * ldO] - params[j + (idx) k * S];
        } else {
            if (f.m < 0 || mask != f.mask)
                build_factor(sigma, K, mask, 1, &f);
            if (!f.ok)
                continue;
            for (int i = 0; i < f.m; i++) {
                const int k = f.obs[i];
                w[i] = O[t + (idx) g->column[k] * ldO] - params[j + (idx) k * S];
                d[k] = w[i];
            }
            forward_solve(f.l, f.m, w);
            back_solve(f.l, f.m, w);
            const int u = K - f.m;
            for (int a = 0; a < u; a++) {
                const int k = f.mis[a];
                double s = 0.0;
                for (int i = 0; i < f.m; i++)
                    s += sigma[k + f.obs[i] * K] * w[i];
                d[k] = s;
            }
            for (int b = 0; b < u; b++)
                for (int a = 0; a < u; a++)
                    second[f.mis[a] + f.mis[b] * K] += pt * f.cond[a + b * u];
        }
        for (int k = 0; k < K; k++)
            first[k] += pt * d[k];
        for (int c = 0; c < K; c++) {
            const double pc = pt * d[c];
            for (int r = 0; r < K; r++)
                second[r + c * K] += pc * d[r];
        }
    }
    mass[j] = total;
}

/* New means, and the covariance about them; its diagonal is bounded below by
 * the control's floor, and a matrix that is still not positive definite
 * gets the floor added to its diagonal until it is. */
static void mvgaussian_solve(const column_group *g, const family_context *ctx,
                             const double *stats, int S, double *params, double *)
{
    const int K = g->columns;
    double sigma[max_columns * max_columns], l[max_columns * max_columns], shift[max_columns];
    for (int j = 0; j < S; j++) {
        const double w = stats[j];
        if (!(w > 0))
            continue;
        const double *first = stats + S + (idx) j * K;
        const double *second = stats + (idx) S * (1 + K) + (idx) j * K * K;
        for (int k = 0; k < K; k++)
            shift[k] = first[k] / w;
        for (int c = 0; c < K; c++)
            for (int r = 0; r < K; r++)
                sigma[r + c * K] = second[r + c * K] / w - shift[r] * shift[c];
        for (int c = 0; c < K; c++)
            for (int r = c + 1; r < K; r++) {
                const double v = 0.5 * (sigma[r + c * K] + sigma[c + r * K]);
                sigma[r + c * K] = v;
                sigma[c + r * K] = v;
            }
        for (int k = 0; k < K; k++) {
            const double bound = ctx->variance_floor[g->column[k]];
            if (!(sigma[k + k * K] >= bound))
                sigma[k + k * K] = bound;
        }
        for (int attempt = 0; attempt < 60 && !cholesky(sigma, K, l); attempt++)
            for (int k = 0; k < K; k++)
                sigma[k + k * K] += ctx->variance_floor[g->column[k]];
        for (int k = 0; k < K; k++)
            params[j + (idx) k * S] = params[j + (idx) k * S] + shift[k];
        int at = K;
        for (int c = 0; c < K; c++)
            for (int r = c; r < K; r++) {
                params[j + (idx) at * S] = sigma[r + c * K];
                at++;
            }
    }
}

extern const emission_family mvgaussian_family = {
    "mvgaussian",
    mvgaussian_parameter_columns,
    NULL,
    1,
    1,
    0,
    mvgaussian_statistics_size,
    mvgaussian_log_density,
    mvgaussian_accumulate,
    mvgaussian_solve,
    NULL,
};
