#include "hmm_kernels.h"

#include <cmath>
#include <math.h>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

typedef std::ptrdiff_t idx;

/* exp(x) for the terms of the sums below, bit for bit: exp(+-0) is exactly 1,
 * and every x below -750 (minus infinity included) gives exactly +0 (exp
 * underflows to 0 from -745.14 down), so these two cases skip the library
 * call. NaN falls through to exp. */
static inline double term_exp(double x)
{
    if (x == 0.0)
        return 1.0;
    if (x < -750.0)
        return 0.0;
    return exp(x);
}

/* log_sum_exp for a maximum m already found by the strict ascending scan, so
 * the recursions can find it while they form the terms. */
static inline double sum_exp_shifted(const double *values, int count, double m)
{
    if (!std::isfinite(m))
        return m;
    double s = 0.0;
    for (int i = 0; i < count; i++)
        s += term_exp(values[i] - m);
    return m + log(s);
}

double log_sum_exp(const double *values, int count)
{
    double m = R_NegInf;
    for (int i = 0; i < count; i++)
        if (values[i] > m)
            m = values[i];
    /* No finite maximum: every term is -Inf or NaN (result -Inf), or one is +Inf. */
    return sum_exp_shifted(values, count, m);
}

double safe_log(double p)
{
    return p > 0 ? log(p) : R_NegInf;
}

static void squared_distance_emission(const double *O, int n, int K, int S,
                                      const double *G, double kappa,
                                      double *log_emission)
{
    const idx cells = (idx) n * S;
    if (cells > 0)
        memset(log_emission, 0, (size_t) cells * sizeof(double));
    for (int k = 0; k < K; k++) {
        const double *o = O + (idx) k * n;
        for (int j = 0; j < S; j++) {
            const double g = G[j + (idx) k * S];
            double *e = log_emission + (idx) j * n;
            for (int t = 0; t < n; t++) {
                const double d = o[t] - g;
                e[t] = e[t] - d * d;
            }
        }
    }
    for (idx q = 0; q < cells; q++)
        log_emission[q] = log_emission[q] * kappa;
}

static void ou_emission(const double *O, int n, int S, const double *G,
                        double ou_divisor, double *log_emission)
{
    const double *o0 = O, *o1 = O + n, *o2 = O + 2 * (idx) n, *o3 = O + 3 * (idx) n;
    for (int j = 0; j < S; j++) {
        const double a = G[j], b = G[j + S];
        const double p = (a * 0.5) * a;
        const double q = a * b;
        const double r = b * (b * 0.5);
        const double h = b * 0.5;
        double *e = log_emission + (idx) j * n;
        for (int t = 0; t < n; t++) {
            double v = o0[t] * a;
            v = v - o3[t] * b;
            v = v - p;
            v = v + o1[t] * q;
            v = v - o2[t] * r;
            e[t] = v / ou_divisor + h;
        }
    }
}

void compute_log_emission(int model, const double *O, int n, int K, int S,
                          const double *G, double kappa, double ou_divisor,
                          double *log_emission)
{
    if (model == 1)
        ou_emission(O, n, S, G, ou_divisor, log_emission);
    else
        squared_distance_emission(O, n, K, S, G, kappa, log_emission);
}

double forward_backward(const double *log_init, const double *log_trans,
                        const double *log_emission, int n, int S,
                        double *lse_terms, double *log_alpha, double *log_beta)
{
    for (int j = 0; j < S; j++)
        log_alpha[(idx) j * n] = log_init[j] + log_emission[(idx) j * n];
    for (int t = 1; t < n; t++) {
        for (int i = 0; i < S; i++) {
            const double *into_i = log_trans + (idx) i * S;
            double m = R_NegInf;
            for (int j = 0; j < S; j++) {
                const double v = log_alpha[(t - 1) + (idx) j * n] + into_i[j];
                lse_terms[j] = v;
                if (v > m)
                    m = v;
            }
            const idx ti = t + (idx) i * n;
            log_alpha[ti] = sum_exp_shifted(lse_terms, S, m) + log_emission[ti];
        }
    }

    for (int j = 0; j < S; j++)
        log_beta[(n - 1) + (idx) j * n] = 0.0;
    for (int t = n - 2; t >= 0; t--) {
        for (int i = 0; i < S; i++) {
            double m = R_NegInf;
            for (int j = 0; j < S; j++) {
                const idx next = (t + 1) + (idx) j * n;
                const double v = (log_trans[i + (idx) j * S] + log_emission[next])
                                 + log_beta[next];
                lse_terms[j] = v;
                if (v > m)
                    m = v;
            }
            log_beta[t + (idx) i * n] = sum_exp_shifted(lse_terms, S, m);
        }
    }

    for (int j = 0; j < S; j++)
        lse_terms[j] = log_alpha[(n - 1) + (idx) j * n];
    return log_sum_exp(lse_terms, S);
}

void state_posterior(const double *log_alpha, const double *log_beta, double loglik,
                     int n, int S, double *posterior)
{
    const idx cells = (idx) n * S;
    for (idx k = 0; k < cells; k++)
        posterior[k] = term_exp((log_alpha[k] + log_beta[k]) - loglik);
}

void posterior_and_xi(const double *log_emission, const double *log_alpha,
                      const double *log_beta, const double *log_trans,
                      double loglik, int n, int S,
                      double *posterior, double *xi_sum)
{
    state_posterior(log_alpha, log_beta, loglik, n, S, posterior);

    const idx pairs = (idx) S * S;
    if (pairs > 0)
        memset(xi_sum, 0, (size_t) pairs * sizeof(double));
    if (S <= 0)
        return;
    for (int t = 1; t < n; t++) {
        for (int i = 0; i < S; i++) {
            const idx ti = t + (idx) i * n;
            const double c = (log_emission[ti] + log_beta[ti]) - loglik;
            const double *into_i = log_trans + (idx) i * S;
            double *xi_into_i = xi_sum + (idx) i * S;
            for (int j = 0; j < S; j++)
                xi_into_i[j] += term_exp((log_alpha[(t - 1) + (idx) j * n] + into_i[j]) + c);
        }
    }
}
