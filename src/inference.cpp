/*
 * Log-space HMM kernels over n rows and S states: forward and backward recursions, posteriors,
 * expected transitions, Viterbi decoding and filtered probabilities. The per-row tables are
 * column-major with leading dimension ld, so row t of state j sits at t + j * ld, while a
 * transition matrix is S x S with entry from + to * S. The log-likelihood returned by forward_pass
 * normalises state_posterior and expected_transitions_into, so both recursions must have filled
 * their tables with the same parameters first. lse_terms is caller-owned scratch of S doubles,
 * overwritten for every state or row.
 */
#include "hmm_kernels.h"
#include "core_math.h"

#include <cmath>
#include <math.h>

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
    // An infinite m must return here, since subtracting it from an equal term would give NaN. An
    // empty list also ends here with -Inf.
    if (!std::isfinite(m))
        return m;
    double s = 0.0;
    for (int i = 0; i < count; i++)
        s += term_exp(values[i] - m);
    // The largest term contributes exactly 1, so s cannot underflow. Two values of -1000 give s =
    // 2 and -1000 + 0.693 = -999.307, though exp(-1000) itself is 0.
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
    // The comparison is false for NaN too, so zero, negative and NaN inputs all give -Inf.
    return p > 0 ? core_log_scalar(p) : R_NegInf;
}

// Sets log_alpha at (t, i) to the log joint probability of rows 0 to t and state i at row t, and
// returns the log-likelihood of the whole sequence. A stop request returns NaN and leaves the
// later rows unfilled. It needs n >= 1.
double forward_pass(const double *log_init, const row_transitions *steps,
                    const double *log_emission, idx ld, int n, int S,
                    double *lse_terms, double *log_alpha, const int *stop)
{
    for (int j = 0; j < S; j++)
        log_alpha[(idx) j * ld] = log_init[j] + log_emission[(idx) j * ld];
    for (int t = 1; t < n; t++) {
        if (stop_requested(stop))
            return R_NaN;
        // Matrix t - 1 governs the move from row t - 1 to row t; backward_pass and viterbi_decode
        // must use the same numbering.
        const double *log_trans = steps->matrix(steps, t - 1);
        for (int i = 0; i < S; i++) {
            const double *into_i = log_trans + (idx) i * S;
            double m = R_NegInf;
            for (int j = 0; j < S; j++) {
                const double v = log_alpha[(t - 1) + (idx) j * ld] + into_i[j];
                lse_terms[j] = v;
                // The strict test matches log_sum_exp's scan, and a NaN term never becomes the
                // maximum.
                if (v > m)
                    m = v;
            }
            const idx ti = t + (idx) i * ld;
            log_alpha[ti] = sum_exp_shifted(lse_terms, S, m) + log_emission[ti];
        }
    }
    // The last row is spread ld apart in memory, while log_sum_exp reads adjacent values.
    for (int j = 0; j < S; j++)
        lse_terms[j] = log_alpha[(n - 1) + (idx) j * ld];
    return log_sum_exp(lse_terms, S);
}

// Sets log_beta at (t, i) to the log probability of the rows after t given state i at row t. A
// stop request returns without a status and leaves the earlier rows unfilled, so the caller has to
// test stop itself before using the table.
void backward_pass(const row_transitions *steps, const double *log_emission, idx ld,
                   int n, int S, double *lse_terms, double *log_beta, const int *stop)
{
    // Nothing follows the last row, so its probability is 1, whose log is 0.
    for (int j = 0; j < S; j++)
        log_beta[(n - 1) + (idx) j * ld] = 0.0;
    for (int t = n - 2; t >= 0; t--) {
        if (stop_requested(stop))
            return;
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

// With log_alpha = -3, log_beta = -2 and loglik = -4.5, the posterior is exp(-0.5) = 0.607. Rows
// sum to 1 only up to rounding, which renormalise_posterior_rows can correct afterwards.
void state_posterior(const double *log_alpha, const double *log_beta, double loglik,
                     idx ld, int n, int S, double *posterior)
{
    for (int j = 0; j < S; j++) {
        const idx col = (idx) j * ld;
        for (int t = 0; t < n; t++)
            posterior[col + t] = term_exp((log_alpha[col + t] + log_beta[col + t]) - loglik);
    }
}

/* Rounding in log space grows with the sequence and with the scale of the
 * scores: rows of ordinary data stay far inside this, while scores of 1e12
 * and more leave rows off by tenths. */
const double posterior_row_tolerance = 1e-6;

// Rebuilds drifting rows from the log tables, not by dividing the posterior by its sum, so a row
// whose entries have all underflowed to 0 can still be recovered. Returns the number of rows
// rewritten.
int renormalise_posterior_rows(const double *log_alpha, const double *log_beta, idx ld,
                               int n, int S, double *lse_terms, double *posterior)
{
    int count = 0;
    for (int t = 0; t < n; t++) {
        double sum = 0.0;
        for (int j = 0; j < S; j++)
            sum += posterior[t + (idx) j * ld];
        // A sum of 1.2 is redone and one of 1.0000005 is kept. The negated test also skips a row
        // whose sum is NaN.
        if (!(fabs(sum - 1.0) > posterior_row_tolerance))
            continue;
        for (int j = 0; j < S; j++)
            lse_terms[j] = log_alpha[t + (idx) j * ld] + log_beta[t + (idx) j * ld];
        const double row_log_sum = log_sum_exp(lse_terms, S);
        // With no finite sum to divide by, the row keeps its values and is not counted.
        if (!std::isfinite(row_log_sum))
            continue;
        for (int j = 0; j < S; j++)
            posterior[t + (idx) j * ld] = term_exp(lse_terms[j] - row_log_sum);
        count++;
    }
    return count;
}

// Computes the expected number of moves from each state j into the single state i, summed over the
// sequence. One log_trans serves all steps, so this holds only for transitions that do not change
// with t. With n = 1 there are no moves and the result is all zeros.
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
        // These parts do not depend on j, so they are combined once per row.
        const double c = (emission_i[t] + beta_i[t]) - loglik;
        for (int j = 0; j < S; j++)
            xi_into_i[j] += term_exp((log_alpha[(t - 1) + (idx) j * ld] + into_i[j]) + c);
    }
}

// Returns the log score of the best path and writes that path to states, numbered from 1. A stop
// request returns NaN before states is touched.
double viterbi_decode(int n, int S, idx ld, const double *log_init,
                      const row_transitions *steps, const double *log_emission,
                      double *viterbi_score, int *back_pointer, int *states,
                      const int *stop)
{
    for (int j = 0; j < S; j++) {
        viterbi_score[(idx) j * ld] = log_init[j] + log_emission[(idx) j * ld];
        back_pointer[(idx) j * ld] = 0;
    }
    for (int t = 1; t < n; t++) {
        if (stop_requested(stop))
            return R_NaN;
        const double *log_trans = steps->matrix(steps, t - 1);
        for (int i = 0; i < S; i++) {
            const double *into_i = log_trans + (idx) i * S;
            double best = R_NegInf;
            int arg = 0;
            for (int j = 0; j < S; j++) {
                const double v = into_i[j] + viterbi_score[(t - 1) + (idx) j * ld];
                // Ties keep the lowest state: scores 3, 5, 5 give arg = 1. If every score is -Inf,
                // arg stays 0, so the back pointer is still a valid column.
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
    // Each step reads the predecessor stored for the state already chosen one row later, so the
    // walk must run backwards.
    for (int t = n - 2; t >= 0; t--)
        states[t] = back_pointer[(t + 1) + (idx) states[t + 1] * ld];
    // The shift to 1-based states waits until the walk is over, because the walk uses them as
    // 0-based column indices.
    for (int t = 0; t < n; t++)
        states[t] += 1;
    return best;
}

// Normalises each row of log_alpha by itself, giving state probabilities from rows 0 to t alone;
// log_beta is not involved.
void filtered_probabilities(const double *log_alpha, idx ld, int n, int S,
                            double *filtered)
{
    for (int t = 0; t < n; t++) {
        double m = R_NegInf;
        for (int j = 0; j < S; j++)
            if (log_alpha[t + (idx) j * ld] > m)
                m = log_alpha[t + (idx) j * ld];
        // Taking out the row maximum makes the largest term 1. Log values -1000 and -1001.0986
        // become 1 and 1/3, then 0.75 and 0.25 after division.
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
