/* The von Mises family: angles in radians, a mean direction and a
 * concentration per state and column, density exp(kappa cos(x - mu)) /
 * (2 pi I0(kappa)). The cosine is expanded as cos x cos mu + sin x sin mu, so
 * a row's sine and cosine are formed once for all states. The M-step is the
 * weighted maximum-likelihood fit: the direction of the weighted resultant,
 * and the concentration solving I1/I0(kappa) = its mean length. */
#include "family.h"
#include "core_math.h"
#include "core_trig.h"
#include "special_math.h"

#include <cmath>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

static int vonmises_parameter_columns(int columns)
{
    return 2 * columns;
}

/* Per state and column: the mass of the observed angles and the weighted
 * sums of their cosines and sines. */
static idx vonmises_statistics_size(const column_group *g, int S, const family_context *)
{
    return 3 * (idx) S * g->columns;
}

/* Rows in chunks of this many: their sines and cosines are formed once on
 * the stack, and every state then reads them (each row's value does not
 * depend on the chunking). */
enum { angle_chunk = 256 };

static void vonmises_log_density(const column_group *g, const family_context *ctx,
                                 const double *O, idx ldO, int n, int S,
                                 const double *params, int add, double *log_emission,
                                 idx ld)
{
    static const double log_two_pi = 1.8378770664093454835606594728112;
    const int K = g->columns;
    const int *gaps = ctx->gaps;
    double sines[angle_chunk], cosines[angle_chunk];
    if (!add)
        for (int j = 0; j < S; j++)
            memset(log_emission + (idx) j * ld, 0, (size_t) n * sizeof(double));
    for (int k = 0; k < K; k++) {
        const int col = g->column[k];
        const double *x = O + (idx) col * ldO;
        const int with_gaps = gaps && gaps[col];
        for (int from = 0; from < n; from += angle_chunk) {
            const int rows = n - from < angle_chunk ? n - from : angle_chunk;
            for (int r = 0; r < rows; r++)
                core_sincos(x[from + r], sines + r, cosines + r);
            for (int j = 0; j < S; j++) {
                const double concentration = params[j + (idx) (K + k) * S];
                double s, c;
                core_sincos(params[j + (idx) k * S], &s, &c);
                const double a = concentration * c, b = concentration * s;
                const double log_norm = log_two_pi + core_log_bessel_i0(concentration);
                double *e = log_emission + from + (idx) j * ld;
                for (int r = 0; r < rows; r++) {
                    if (with_gaps && std::isnan(x[from + r]))
                        continue;
                    e[r] = e[r] + ((a * cosines[r] + b * sines[r]) - log_norm);
                }
            }
        }
    }
}

static void vonmises_accumulate(const column_group *g, const family_context *,
                                const double *O, idx ldO, const double *p, int n, int S,
                                int j, double, const double *, double *stats)
{
    const idx cells = (idx) S * g->columns;
    for (int k = 0; k < g->columns; k++) {
        const double *x = O + (idx) g->column[k] * ldO;
        double mass = 0.0, sum_cos = 0.0, sum_sin = 0.0;
        for (int t = 0; t < n; t++) {
            if (std::isnan(x[t]))
                continue;
            double s, c;
            core_sincos(x[t], &s, &c);
            mass += p[t];
            sum_cos += p[t] * c;
            sum_sin += p[t] * s;
        }
        const idx at = j + (idx) k * S;
        stats[at] = mass;
        stats[cells + at] = sum_cos;
        stats[2 * cells + at] = sum_sin;
    }
}

/* A state whose angles all coincide has no finite concentration; it keeps
 * its own, as a state without mass keeps both values. */
static void vonmises_solve(const column_group *g, const family_context *, const double *stats,
                           int S, double *params, double *)
{
    const int K = g->columns;
    const idx cells = (idx) S * K;
    for (int k = 0; k < K; k++)
        for (int j = 0; j < S; j++) {
            const idx at = j + (idx) k * S;
            const double mass = stats[at];
            if (!(mass > 0))
                continue;
            const double c = stats[cells + at], s = stats[2 * cells + at];
            params[at] = core_atan2(s, c);
            const double kappa = vonmises_concentration(std::sqrt(c * c + s * s) / mass);
            if (kappa < R_PosInf)
                params[j + (idx) (K + k) * S] = kappa;
        }
}

extern const emission_family vonmises_family = {
    "vonmises",
    vonmises_parameter_columns,
    NULL,
    1,
    0,
    0,
    vonmises_statistics_size,
    vonmises_log_density,
    vonmises_accumulate,
    vonmises_solve,
    NULL,
};
