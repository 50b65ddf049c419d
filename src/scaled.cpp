/*
 * The scaled E-step: forward and backward probabilities in linear space,
 * normalised at every row, with the emissions exponentiated after each row's
 * largest log score is taken out. One exp per observation and state and one
 * log per observation replace the exp of every term of every log-sum-exp.
 *
 * Each kernel reports whether the scaled numbers still hold the answer; where
 * they do not (a normaliser that is zero, subnormal or not finite, a row
 * whose every state is impossible), the driver redoes that sequence in log
 * space.
 */
#include "hmm_kernels.h"
#include "core_math.h"

#include <cfloat>
#include <cmath>
#include <math.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

// NaN fails both comparisons. The lower bound also keeps 1 / c finite: the reciprocal of DBL_MIN
// is about 4.5e307, while that of the smallest subnormal overflows.
static inline int usable_normaliser(double c)
{
    return c >= DBL_MIN && c <= DBL_MAX;
}

void scaled_emissions(const double *log_emission, idx ld, int n, int S, double *row_max,
                      double *emission)
{
    for (int t = 0; t < n; t++) {
        double m = R_NegInf;
        for (int j = 0; j < S; j++) {
            const double e = log_emission[t + (idx) j * ld];
            if (e > m)
                m = e;
        }
        row_max[t] = m;
        for (int j = 0; j < S; j++) {
            const idx tj = t + (idx) j * ld;
            // The best state of a row gets exactly 1: scores -1000 and -1001 become 1 and 0.368.
            // If m is -Inf the row holds no usable numbers, which is why forward_scaled tests
            // row_max before reading it.
            emission[tj] = core_exp_scalar(log_emission[tj] - m);
        }
    }
}

// Here init and the transition matrices are plain probabilities, not logs. Returns 1 on success; 0
// means either unusable numbers or a stop request, so the caller must check stop to tell them
// apart. loglik is written only on success.
int forward_scaled(const double *init, const row_transitions *steps,
                   const double *emission, const double *row_max, idx ld, int n, int S,
                   double *scale, double *alpha, double *loglik, const int *stop)
{
    double ll = 0.0;
    for (int t = 0; t < n; t++) {
        if (stop_requested(stop))
            return 0;
        if (!std::isfinite(row_max[t]))
            return 0;
        const double *trans = t == 0 ? NULL : steps->matrix(steps, t - 1);
        double c = 0.0;
        for (int i = 0; i < S; i++) {
            double into = 0.0;
            if (t == 0) {
                into = init[i];
            } else {
                const double *into_i = trans + (idx) i * S;
                for (int j = 0; j < S; j++)
                    into += alpha[(t - 1) + (idx) j * ld] * into_i[j];
            }
            const idx ti = t + (idx) i * ld;
            const double a = into * emission[ti];
            alpha[ti] = a;
            c += a;
        }
        if (!usable_normaliser(c))
            return 0;
        const double inv = 1.0 / c;
        for (int i = 0; i < S; i++)
            alpha[t + (idx) i * ld] *= inv;
        scale[t] = c;
        // c is the row's likelihood given the past, without the factor exp(row_max). Adding
        // row_max restores it: c = 0.5 and row_max = -1000 add -1000.693.
        ll = ll + (core_log_scalar(c) + row_max[t]);
    }
    *loglik = ll;
    return 1;
}

// Scales each row to sum to 1 by its own total, not by the forward scale. The products alpha *
// beta therefore need the divisor from scaled_overlap before they are probabilities. Returns 0 on
// unusable numbers or a stop request.
int backward_scaled(const row_transitions *steps, const double *emission, idx ld, int n,
                    int S, double *beta, const int *stop)
{
    // Any positive constant would serve for the last row, since scaled_overlap divides it out
    // again; 1 / S keeps that row summing to 1 like the others.
    const double uniform = S > 0 ? 1.0 / S : 0.0;
    for (int j = 0; j < S; j++)
        beta[(n - 1) + (idx) j * ld] = uniform;
    for (int t = n - 2; t >= 0; t--) {
        if (stop_requested(stop))
            return 0;
        const double *trans = steps->matrix(steps, t);
        double d = 0.0;
        for (int i = 0; i < S; i++) {
            double v = 0.0;
            for (int j = 0; j < S; j++) {
                const idx next = (t + 1) + (idx) j * ld;
                v += trans[i + (idx) j * S] * (emission[next] * beta[next]);
            }
            beta[t + (idx) i * ld] = v;
            d += v;
        }
        if (!usable_normaliser(d))
            return 0;
        const double inv = 1.0 / d;
        for (int i = 0; i < S; i++)
            beta[t + (idx) i * ld] *= inv;
    }
    return 1;
}

// Stores each row's sum of alpha * beta, the divisor for posteriors and expected transitions. It
// needs both passes to have succeeded, and returns 0 if a row's sum cannot be divided by.
int scaled_overlap(const double *alpha, const double *beta, idx ld, int n, int S,
                   double *overlap)
{
    for (int t = 0; t < n; t++) {
        double r = 0.0;
        for (int i = 0; i < S; i++)
            r += alpha[t + (idx) i * ld] * beta[t + (idx) i * ld];
        if (!usable_normaliser(r))
            return 0;
        overlap[t] = r;
    }
    return 1;
}

void scaled_transitions_into(const double *alpha, const double *beta,
                             const double *emission, const double *trans,
                             const double *scale, const double *overlap, idx ld, int n,
                             int S, int i, double *xi_into_i)
{
    for (int j = 0; j < S; j++)
        xi_into_i[j] = 0.0;
    const double *into_i = trans + (idx) i * S;
    const double *emission_i = emission + (idx) i * ld;
    const double *beta_i = beta + (idx) i * ld;
    for (int t = 1; t < n; t++) {
        // Summed over all j and i, the unweighted terms of row t equal scale[t] * overlap[t],
        // because the forward step divided by scale[t]. Dividing by that product makes each row's
        // expected transitions sum to 1 over all state pairs.
        const double w = (emission_i[t] * beta_i[t]) / (scale[t] * overlap[t]);
        for (int j = 0; j < S; j++)
            xi_into_i[j] += (alpha[(t - 1) + (idx) j * ld] * into_i[j]) * w;
    }
}

void scaled_posterior_column(const double *alpha, const double *beta,
                             const double *overlap, int n, double *posterior)
{
    for (int t = 0; t < n; t++)
        posterior[t] = (alpha[t] * beta[t]) / overlap[t];
}
