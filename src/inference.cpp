#include "hmm_kernels.h"
#include "core_math.h"

#include <cmath>
#include <math.h>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* core_exp_scalar(x) for the terms of the sums below, bit for bit: exp(+-0) is
 * exactly 1, and every x below -750 (minus infinity included) gives exactly
 * +0 (exp underflows to 0 from -745.14 down), so these two common cases skip
 * the polynomial. NaN falls through. */
static inline double term_exp(double x)
{
    if (x == 0.0)
        return 1.0;
    if (x < -750.0)
        return 0.0;
    return core_exp_scalar(x);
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
    return m + core_log_scalar(s);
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
    return p > 0 ? core_log_scalar(p) : R_NegInf;
}

static void squared_distance_emission(const double *O, idx ldO, int n, int K, int S,
                                      const double *G, double kappa, const int *gaps,
                                      double *log_emission, idx ld)
{
    for (int j = 0; j < S; j++)
        memset(log_emission + (idx) j * ld, 0, (size_t) n * sizeof(double));
    for (int k = 0; k < K; k++) {
        const double *o = O + (idx) k * ldO;
        for (int j = 0; j < S; j++) {
            const double g = G[j + (idx) k * S];
            double *e = log_emission + (idx) j * ld;
            if (gaps && gaps[k]) {
                /* A coordinate that was not observed carries no distance. */
                for (int t = 0; t < n; t++) {
                    const double d = o[t] - g;
                    if (!std::isnan(o[t]))
                        e[t] = e[t] - d * d;
                }
            } else {
                for (int t = 0; t < n; t++) {
                    const double d = o[t] - g;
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

/* Independent normal coordinates per state: the means in the first K
 * columns of G, the variances in the next K. */
static void gaussian_emission(const double *O, idx ldO, int n, int K, int S,
                              const double *G, const int *gaps, double *log_emission,
                              idx ld)
{
    static const double two_pi = 6.283185307179586476925286766559;
    for (int j = 0; j < S; j++)
        memset(log_emission + (idx) j * ld, 0, (size_t) n * sizeof(double));
    for (int k = 0; k < K; k++) {
        const double *o = O + (idx) k * ldO;
        for (int j = 0; j < S; j++) {
            const double mean = G[j + (idx) k * S];
            const double variance = G[j + (idx) (K + k) * S];
            const double half_log = 0.5 * core_log_scalar(two_pi * variance);
            const double weight = 1.0 / (variance + variance);
            double *e = log_emission + (idx) j * ld;
            if (gaps && gaps[k]) {
                for (int t = 0; t < n; t++) {
                    const double d = o[t] - mean;
                    if (!std::isnan(o[t]))
                        e[t] = (e[t] - (d * d) * weight) - half_log;
                }
            } else {
                for (int t = 0; t < n; t++) {
                    const double d = o[t] - mean;
                    e[t] = (e[t] - (d * d) * weight) - half_log;
                }
            }
        }
    }
}

/* durations: NULL for unit-time stretches, else one per row; the a^2/2 term
 * and the b/2 correction of a stretch grow with its duration. */
static void ou_emission(const double *O, idx ldO, int n, int S, const double *G,
                        const double *durations, double ou_divisor, const int *gaps,
                        double *log_emission, idx ld)
{
    const double *o0 = O, *o1 = O + ldO, *o2 = O + 2 * ldO, *o3 = O + 3 * ldO;
    for (int j = 0; j < S; j++) {
        const double a = G[j], b = G[j + S];
        const double p = (a * 0.5) * a;
        const double q = a * b;
        const double r = b * (b * 0.5);
        const double h = b * 0.5;
        double *e = log_emission + (idx) j * ld;
        if (durations) {
            for (int t = 0; t < n; t++) {
                double v = o0[t] * a;
                v = v - o3[t] * b;
                v = v - p * durations[t];
                v = v + o1[t] * q;
                v = v - o2[t] * r;
                e[t] = v / ou_divisor + h * durations[t];
            }
        } else {
            for (int t = 0; t < n; t++) {
                double v = o0[t] * a;
                v = v - o3[t] * b;
                v = v - p;
                v = v + o1[t] * q;
                v = v - o2[t] * r;
                e[t] = v / ou_divisor + h;
            }
        }
        if (gaps && gaps[0]) {
            /* A stretch with a missing statistic carries no evidence. */
            for (int t = 0; t < n; t++)
                if (std::isnan(o0[t]) || std::isnan(o1[t]) || std::isnan(o2[t]) ||
                    std::isnan(o3[t]) || (durations && std::isnan(durations[t])))
                    e[t] = 0.0;
        }
    }
}

void compute_log_emission(int model, const double *O, idx ldO, int n, int K, int S,
                          const double *G, double kappa, double ou_divisor,
                          const int *gaps, double *log_emission, idx ld)
{
    if (model == MODEL_OU)
        ou_emission(O, ldO, n, S, G, K == 5 ? O + 4 * ldO : NULL, ou_divisor, gaps,
                    log_emission, ld);
    else if (model == MODEL_GAUSSIAN)
        gaussian_emission(O, ldO, n, K, S, G, gaps, log_emission, ld);
    else
        squared_distance_emission(O, ldO, n, K, S, G, kappa, gaps,
                                  log_emission, ld);
}

double forward_pass(const double *log_init, const row_transitions *steps,
                    const double *log_emission, idx ld, int n, int S,
                    double *lse_terms, double *log_alpha)
{
    for (int j = 0; j < S; j++)
        log_alpha[(idx) j * ld] = log_init[j] + log_emission[(idx) j * ld];
    for (int t = 1; t < n; t++) {
        const double *log_trans = steps->matrix(steps, t - 1);
        for (int i = 0; i < S; i++) {
            const double *into_i = log_trans + (idx) i * S;
            double m = R_NegInf;
            for (int j = 0; j < S; j++) {
                const double v = log_alpha[(t - 1) + (idx) j * ld] + into_i[j];
                lse_terms[j] = v;
                if (v > m)
                    m = v;
            }
            const idx ti = t + (idx) i * ld;
            log_alpha[ti] = sum_exp_shifted(lse_terms, S, m) + log_emission[ti];
        }
    }
    for (int j = 0; j < S; j++)
        lse_terms[j] = log_alpha[(n - 1) + (idx) j * ld];
    return log_sum_exp(lse_terms, S);
}

void backward_pass(const row_transitions *steps, const double *log_emission, idx ld,
                   int n, int S, double *lse_terms, double *log_beta)
{
    for (int j = 0; j < S; j++)
        log_beta[(n - 1) + (idx) j * ld] = 0.0;
    for (int t = n - 2; t >= 0; t--) {
        const double *log_trans = steps->matrix(steps, t);
        for (int i = 0; i < S; i++) {
            double m = R_NegInf;
            for (int j = 0; j < S; j++) {
                const idx next = (t + 1) + (idx) j * ld;
                const double v = (log_trans[i + (idx) j * S] + log_emission[next])
                                 + log_beta[next];
                lse_terms[j] = v;
                if (v > m)
                    m = v;
            }
            log_beta[t + (idx) i * ld] = sum_exp_shifted(lse_terms, S, m);
        }
    }
}

void state_posterior(const double *log_alpha, const double *log_beta, double loglik,
                     idx ld, int n, int S, double *posterior)
{
    for (int j = 0; j < S; j++) {
        const idx col = (idx) j * ld;
        for (int t = 0; t < n; t++)
            posterior[col + t] = term_exp((log_alpha[col + t] + log_beta[col + t]) - loglik);
    }
}

void expected_transitions_into(const double *log_emission, const double *log_alpha,
                               const double *log_beta, const double *log_trans,
                               double loglik, idx ld, int n, int S, int i,
                               double *xi_into_i)
{
    for (int j = 0; j < S; j++)
        xi_into_i[j] = 0.0;
    const double *into_i = log_trans + (idx) i * S;
    const double *emission_i = log_emission + (idx) i * ld;
    const double *beta_i = log_beta + (idx) i * ld;
    for (int t = 1; t < n; t++) {
        const double c = (emission_i[t] + beta_i[t]) - loglik;
        for (int j = 0; j < S; j++)
            xi_into_i[j] += term_exp((log_alpha[(t - 1) + (idx) j * ld] + into_i[j]) + c);
    }
}

double viterbi_decode(int n, int S, idx ld, const double *log_init,
                      const row_transitions *steps, const double *log_emission,
                      double *viterbi_score, int *back_pointer, int *states)
{
    for (int j = 0; j < S; j++) {
        viterbi_score[(idx) j * ld] = log_init[j] + log_emission[(idx) j * ld];
        back_pointer[(idx) j * ld] = 0;
    }
    for (int t = 1; t < n; t++) {
        const double *log_trans = steps->matrix(steps, t - 1);
        for (int i = 0; i < S; i++) {
            const double *into_i = log_trans + (idx) i * S;
            double best = R_NegInf;
            int arg = 0;
            for (int j = 0; j < S; j++) {
                const double v = into_i[j] + viterbi_score[(t - 1) + (idx) j * ld];
                if (v > best) {
                    best = v;
                    arg = j;
                }
            }
            const idx ti = t + (idx) i * ld;
            viterbi_score[ti] = best + log_emission[ti];
            back_pointer[ti] = arg;
        }
    }

    double best = R_NegInf;
    int arg = 0;
    for (int j = 0; j < S; j++) {
        const double v = viterbi_score[(n - 1) + (idx) j * ld];
        if (v > best) {
            best = v;
            arg = j;
        }
    }
    states[n - 1] = arg;
    for (int t = n - 2; t >= 0; t--)
        states[t] = back_pointer[(t + 1) + (idx) states[t + 1] * ld];
    for (int t = 0; t < n; t++)
        states[t] += 1;
    return best;
}

void filtered_probabilities(const double *log_alpha, idx ld, int n, int S,
                            double *filtered)
{
    for (int t = 0; t < n; t++) {
        double m = R_NegInf;
        for (int j = 0; j < S; j++)
            if (log_alpha[t + (idx) j * ld] > m)
                m = log_alpha[t + (idx) j * ld];
        double sum = 0.0;
        for (int j = 0; j < S; j++) {
            const double p = term_exp(log_alpha[t + (idx) j * ld] - m);
            filtered[t + (idx) j * ld] = p;
            sum += p;
        }
        for (int j = 0; j < S; j++)
            filtered[t + (idx) j * ld] /= sum;
    }
}
