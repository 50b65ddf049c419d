#include "hmm_kernels.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

typedef std::ptrdiff_t idx;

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

void update_init_trans(const double *posterior, const double *xi_sum, int n, int S,
                       double *init, double *trans)
{
    for (int j = 0; j < S; j++)
        init[j] = posterior[(idx) j * n];

    for (int i = 0; i < S; i++) {
        /* The last observation has no successor, so it leaves no mass. */
        const double leaving = column_sum(posterior + (idx) i * n, n - 1);
        if (leaving <= 0)
            continue;
        double row_sum = 0.0;
        for (int j = 0; j < S; j++)
            row_sum += xi_sum[i + (idx) j * S];
        if (row_sum <= 0)
            continue;
        /* Dividing by the row's own expected count makes the row sum to 1. */
        for (int j = 0; j < S; j++)
            trans[i + (idx) j * S] = xi_sum[i + (idx) j * S] / row_sum;
    }
}

void sum_state_weights(const double *posterior, int n, int S, double *state_weight)
{
    for (int j = 0; j < S; j++)
        state_weight[j] = column_sum(posterior + (idx) j * n, n);
}

void weighted_state_means(const double *source, int n, int C,
                          const double *posterior, const double *state_weight,
                          int S, double *dest)
{
    for (int c = 0; c < C; c++) {
        const double *column = source + (idx) c * n;
        for (int j = 0; j < S; j++) {
            const double w = state_weight[j];
            if (w <= 0)
                continue;
            dest[j + (idx) c * S] = weighted_column_sum(posterior + (idx) j * n, column, n) / w;
        }
    }
}

void update_ou_params(const double *posterior, const double *O,
                      const double *state_weight, int n, int S,
                      double ou_divisor, double *G)
{
    /* Half the diffusion variance: the rate that maximises the OU score carries
     * it, so the M-step maximises exactly what the E-step scores. */
    const double half_variance = ou_divisor * 0.5;
    for (int j = 0; j < S; j++) {
        const double w = state_weight[j];
        if (w <= 0)
            continue;
        const double *p = posterior + (idx) j * n;
        const double m0 = weighted_column_sum(p, O, n) / w;
        const double m1 = weighted_column_sum(p, O + n, n) / w;
        const double m2 = weighted_column_sum(p, O + 2 * (idx) n, n) / w;
        const double m3 = weighted_column_sum(p, O + 3 * (idx) n, n) / w;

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
