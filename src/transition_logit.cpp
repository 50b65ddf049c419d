/*
 * Transition tables from the covariates of each row: for origin state i a
 * multinomial logit over the destinations, one of them (the diagonal unless
 * it is a structural zero) the reference with eta = 0, structural zeros at
 * minus infinity. The table of the step from row t to row t + 1 is formed
 * from row t's covariates whenever a pass needs it, so no table is stored
 * per row.
 *
 * The M-step has no closed form. Each origin row takes one bounded Newton
 * step on the expected complete-data log-likelihood Q: its gradient and the
 * fixed bound of its curvature (Boehning's: the multinomial's covariance is
 * at most A = (I - 11'/(M + 1)) / 2 for M free destinations, so the
 * negative Hessian is at most A (x) sum_t w_t z_t z_t', w_t the mass leaving
 * i at row t) are both sums over rows, gathered per sequence in the E-step
 * passes and pooled like every other statistic. Stepping by the inverse of
 * the bound, 2 (I + 11') G C^-1, maximises a minorant of Q that touches it
 * at the current coefficients, so Q, and with it the log-likelihood, cannot
 * decrease.
 */
#include "transition_model.h"
#include "core_math.h"

#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Rows of a sequence whose exponentials go through one batch. */
static const int collect_rows = 16;

/* Row i of the table at the covariates z (column stride ldz): eta of every
 * destination, shifted by the row's strict maximum so that no exponent is
 * positive and nothing overflows however large the covariates; minus
 * infinity for a zero. The exponentials of a row then sum to at least 1
 * (the maximum's own). */
static void logit_shift(const transition_model *tm, const double *z, idx ldz, int i,
                        double *shifted)
{
    const int S = tm->S, Q = tm->Q;
    const idx pairs = (idx) S * S;
    double m = R_NegInf;
    for (int j = 0; j < S; j++) {
        const int role = tm->role[i + (idx) j * S];
        double eta = 0.0;
        if (role == TRANSITION_ZERO) {
            eta = R_NegInf;
        } else if (role == TRANSITION_FREE) {
            const double *c = tm->coef + i + (idx) j * S;
            for (int q = 0; q < Q; q++)
                eta += c[q * pairs] * z[q * ldz];
        }
        shifted[j] = eta;
        if (eta > m)
            m = eta;
    }
    for (int j = 0; j < S; j++)
        shifted[j] = tm->role[i + (idx) j * S] == TRANSITION_ZERO ? R_NegInf : shifted[j] - m;
}

static double row_sum(const double *weight, int S)
{
    double sum = 0.0;
    for (int j = 0; j < S; j++)
        sum += weight[j];
    return sum;
}

static void logit_layout(transition_model *tm, stat_layout *lay)
{
    const idx S = tm->S, Q = tm->Q;
    lay->transition = lay->size;
    tm->stats_at = lay->size;
    lay->size += S * S * Q + S * Q * Q;
}

static void logit_prepare(transition_model *tm)
{
    (void) tm;
}

/* The whole table of one step; its S x S exponentials go through one batch
 * (the same bits as one by one). */
static const double *row_table(const row_transitions *rows, int t)
{
    const transition_model *tm = rows->model;
    const int S = tm->S;
    const idx pairs = (idx) S * S;
    double *table = rows->scratch, *shifted = table + pairs, *weight = shifted + pairs;
    const double *z = tm->design + rows->first + t;
    for (int i = 0; i < S; i++)
        logit_shift(tm, z, tm->ld_design, i, shifted + (idx) i * S);
    core_exp_batch(shifted, weight, (int) pairs);
    for (int i = 0; i < S; i++) {
        const double *w = weight + (idx) i * S, *sh = shifted + (idx) i * S;
        const double sum = row_sum(w, S);
        if (rows->linear) {
            for (int j = 0; j < S; j++)
                table[i + (idx) j * S] = w[j] / sum;
        } else {
            const double log_sum = core_log_scalar(sum);
            for (int j = 0; j < S; j++)
                table[i + (idx) j * S] = sh[j] - log_sum;
        }
    }
    return table;
}

static void logit_steps(const transition_model *tm, idx first, int linear, double *scratch,
                        row_transitions *out)
{
    out->matrix = row_table;
    out->model = tm;
    out->table = NULL;
    out->first = first;
    out->linear = linear;
    out->scratch = scratch;
}

/* One step's share of origin i: its expected counts, and the gradient and
 * the weighted cross-products of the covariates z (stride ld_design) it left
 * from. weight: the row's exponentials, sum: their sum. */
static void logit_accumulate(const transition_model *tm, const double *z, int i,
                             const double *count, const double *weight, double sum,
                             double *xi, double *grad, double *curv)
{
    const int S = tm->S, Q = tm->Q;
    const idx pairs = (idx) S * S, ldz = tm->ld_design;
    double w = 0.0;
    for (int j = 0; j < S; j++) {
        xi[i + (idx) j * S] += count[j];
        w += count[j];
    }
    for (int j = 0; j < S; j++) {
        if (tm->role[i + (idx) j * S] != TRANSITION_FREE)
            continue;
        const double residual = count[j] - w * (weight[j] / sum);
        for (int q = 0; q < Q; q++)
            grad[i + (idx) j * S + q * pairs] += residual * z[q * ldz];
    }
    for (int r = 0; r < Q; r++) {
        const double wz = w * z[r * ldz];
        for (int q = 0; q < Q; q++)
            curv[i + (q + (idx) r * Q) * S] += wz * z[q * ldz];
    }
}

/* Origin i's share of a sequence: row i of the expected counts, the gradient
 * of Q in the coefficients of row i, sum_t (xi_tij - w_t p_tij) z_t, and
 * the weighted cross-products sum_t w_t z_t z_t' of its curvature bound,
 * all summed over the steps in row order. The exponentials of a block of
 * steps go through one batch. */
static void logit_collect(const transition_model *tm, const stat_layout *lay,
                          const sequence_pass *pass, int i, double *scratch, double *block)
{
    const int S = tm->S, Q = tm->Q;
    const idx pairs = (idx) S * S, ld = pass->ld;
    double *xi = block + lay->xi, *grad = block + tm->stats_at;
    double *curv = grad + pairs * Q;
    for (int j = 0; j < S; j++)
        xi[i + (idx) j * S] = 0.0;
    for (int q = 0; q < Q; q++)
        for (int j = 0; j < S; j++)
            grad[i + (idx) j * S + q * pairs] = 0.0;
    for (idx q = 0; q < (idx) Q * Q; q++)
        curv[i + q * S] = 0.0;

    const int B = collect_rows;
    double *shifted = scratch, *weights = shifted + (idx) B * S;
    double *terms = weights + (idx) B * S, *counts = terms + (idx) B * S;
    double *sums = counts + (idx) B * S;
    for (int first = 1; first < pass->n; first += B) {
        const int rows = pass->n - first < B ? pass->n - first : B;
        for (int b = 0; b < rows; b++)
            logit_shift(tm, tm->design + pass->first + (first + b - 1), tm->ld_design, i,
                        shifted + (idx) b * S);
        core_exp_batch(shifted, weights, rows * S);
        for (int b = 0; b < rows; b++) {
            const int t = first + b;
            const double *weight = weights + (idx) b * S, *sh = shifted + (idx) b * S;
            double *count = counts + (idx) b * S;
            const double sum = row_sum(weight, S);
            sums[b] = sum;
            if (pass->log_space) {
                const double log_sum = core_log_scalar(sum);
                const double from = pass->log_alpha[(t - 1) + (idx) i * ld] - pass->loglik;
                for (int j = 0; j < S; j++) {
                    const idx tj = t + (idx) j * ld;
                    terms[(idx) b * S + j] = (from + (sh[j] - log_sum)) +
                                             (pass->log_emission[tj] + pass->log_beta[tj]);
                }
            } else {
                const double from = pass->alpha[(t - 1) + (idx) i * ld];
                const double norm = pass->scale[t] * pass->overlap[t];
                for (int j = 0; j < S; j++) {
                    const idx tj = t + (idx) j * ld;
                    count[j] = (from * (weight[j] / sum)) *
                               ((pass->emission[tj] * pass->beta[tj]) / norm);
                }
            }
        }
        if (pass->log_space)
            core_exp_batch(terms, counts, rows * S);
        for (int b = 0; b < rows; b++)
            logit_accumulate(tm, tm->design + pass->first + (first + b - 1), i,
                             counts + (idx) b * S, weights + (idx) b * S, sums[b], xi, grad,
                             curv);
    }
}

/* Cholesky factor of the Q x Q matrix C (column-major) into L; a column that
 * the earlier ones already explain to a relative 1e-10, or one without
 * weight, is left out (active[q] = 0), which factors the submatrix of the
 * others. */
static void partial_cholesky(const double *C, int Q, double *L, int *active)
{
    for (idx q = 0; q < (idx) Q * Q; q++)
        L[q] = 0.0;
    for (int k = 0; k < Q; k++) {
        const double diagonal = C[k + (idx) k * Q];
        double d = diagonal;
        for (int l = 0; l < k; l++)
            d -= L[k + (idx) l * Q] * L[k + (idx) l * Q];
        active[k] = diagonal > 0 && R_finite(diagonal) && d > 1e-10 * diagonal;
        if (!active[k])
            continue;
        const double root = sqrt(d);
        L[k + (idx) k * Q] = root;
        for (int r = k + 1; r < Q; r++) {
            double v = C[r + (idx) k * Q];
            for (int l = 0; l < k; l++)
                v -= L[r + (idx) l * Q] * L[k + (idx) l * Q];
            L[r + (idx) k * Q] = v / root;
        }
    }
}

/* y = C^-1 g over the active columns (0 elsewhere), from the factor. */
static void cholesky_solve(const double *L, const int *active, int Q, const double *g,
                           idx g_stride, double *y)
{
    for (int k = 0; k < Q; k++) {
        if (!active[k]) {
            y[k] = 0.0;
            continue;
        }
        double v = g[k * g_stride];
        for (int l = 0; l < k; l++)
            v -= L[k + (idx) l * Q] * y[l];
        y[k] = v / L[k + (idx) k * Q];
    }
    for (int k = Q - 1; k >= 0; k--) {
        if (!active[k])
            continue;
        double v = y[k];
        for (int r = k + 1; r < Q; r++)
            v -= L[r + (idx) k * Q] * y[r];
        y[k] = v / L[k + (idx) k * Q];
    }
}

static void logit_solve(transition_model *tm, const stat_layout *lay, const double *total)
{
    (void) lay;
    const int S = tm->S, Q = tm->Q;
    const idx pairs = (idx) S * S;
    const double *grad = total + tm->stats_at, *curv = grad + pairs * Q;
    double *C = tm->solve_scratch, *L = C + (idx) Q * Q, *Y = L + (idx) Q * Q;
    double *shared = Y + (idx) S * Q;
    int *active = (int *) (shared + Q);
    for (int i = 0; i < S; i++) {
        int free_entries = 0;
        for (int j = 0; j < S; j++)
            free_entries += tm->role[i + (idx) j * S] == TRANSITION_FREE;
        if (free_entries == 0)
            continue;
        for (idx q = 0; q < (idx) Q * Q; q++)
            C[q] = curv[i + q * S];
        partial_cholesky(C, Q, L, active);
        for (int q = 0; q < Q; q++)
            shared[q] = 0.0;
        for (int j = 0; j < S; j++) {
            if (tm->role[i + (idx) j * S] != TRANSITION_FREE)
                continue;
            double *y = Y + (idx) j * Q;
            cholesky_solve(L, active, Q, grad + i + (idx) j * S, pairs, y);
            for (int q = 0; q < Q; q++)
                shared[q] += y[q];
        }
        for (int j = 0; j < S; j++) {
            if (tm->role[i + (idx) j * S] != TRANSITION_FREE)
                continue;
            const double *y = Y + (idx) j * Q;
            double *c = tm->coef + i + (idx) j * S;
            for (int q = 0; q < Q; q++)
                c[q * pairs] += 2.0 * (y[q] + shared[q]);
        }
    }
}

static const transition_ops logit_ops = {
    logit_layout, logit_prepare, logit_steps, logit_collect, logit_solve
};

void logit_transitions(double *coef, const int *role, const double *design, idx ld_design,
                       int S, int Q, int threads, transition_model *tm)
{
    tm->ops = &logit_ops;
    tm->S = S;
    /* a step's table with its shifted etas and exponentials, or the four
     * blocks of rows and the row sums of a sequence's statistics */
    const idx steps_size = 3 * (idx) S * S;
    const idx collect_size = 4 * (idx) collect_rows * S + collect_rows;
    tm->scratch_size = steps_size > collect_size ? steps_size : collect_size;
    tm->scratch = (double *) R_alloc((size_t) threads * tm->scratch_size, sizeof(double));
    tm->trans = NULL;
    tm->log_trans = NULL;
    tm->lin_trans = NULL;
    tm->Q = Q;
    tm->design = design;
    tm->ld_design = ld_design;
    tm->coef = coef;
    tm->role = role;
    tm->stats_at = 0;
    const idx solve_doubles = 2 * (idx) Q * Q + (idx) S * Q + Q + Q;
    tm->solve_scratch = (double *) R_alloc((size_t) solve_doubles, sizeof(double));
}
