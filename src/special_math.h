/*
 * Special functions of our own for the emission densities and their M-steps,
 * built from IEEE double additions, multiplications and divisions, core_exp
 * and core_log (core_math.h) and nothing from the system libm except sqrt,
 * which IEEE 754 requires to be correctly rounded. Every machine therefore
 * gives the same bits (tools/check-math-bits.sh checks R's flags, -O0 and
 * -O3 -mavx2 -mfma). None of them calls R; all are pure functions of their
 * arguments, safe to call from any thread.
 *
 * Accuracy (bench/SPECIAL_MATH.md has the measurements): a few ulps of the
 * result, relative, over the ranges the families use.
 *
 *   core_lgamma(x)        log|Gamma(x)|. +Inf at 0, at the negative integers
 *                         and at +-Inf; negative non-integers by reflection
 *                         (absolute accuracy only near the zeros there).
 *   core_digamma(x)       psi(x); relative accuracy kept near its root
 *                         1.4616... NaN at 0, the negative integers and -Inf;
 *                         +Inf at +Inf; negative non-integers by reflection
 *                         (absolute accuracy only near the zeros there).
 *   core_trigamma(x)      psi'(x); 0 at +Inf, +Inf at 0, the negative
 *                         integers and -Inf, as R's trigamma; negative
 *                         non-integers by reflection.
 *   core_log1p(x)         log(1 + x) for x >= -1, accurate for tiny x.
 *   core_log_bessel_i0(x) log I0(x), even in x, no overflow for huge x
 *                         (log I0(x) ~ x - log(2 pi x) / 2).
 *   core_bessel_ratio_i1_i0(x)
 *                         A(x) = I1(x) / I0(x), odd in x: x/2 for tiny x,
 *                         1 - 1/(2x) for huge x, 1 at +Inf.
 * A NaN argument gives a NaN (the argument itself where it is returned as is).
 *
 * The inner solvers of the M-steps. Each runs a Newton iteration kept inside
 * a bracket that holds the root (a step leaving it is replaced by bisection),
 * so every iterate is admissible; at most 100 iterations, a fixed sequence of
 * operations for a given argument.
 *
 *   gamma_shape_from_log_ratio(s)
 *       the k > 0 with log(k) - digamma(k) = s, for s > 0; the gamma M-step
 *       with s = log(weighted mean) - weighted mean of log. The left side
 *       falls from +Inf to 0, so the root is unique; it lies in
 *       [1/(2s), 1/s]. s <= 0 (all values equal, or rounding at that limit)
 *       gives +Inf, s = +Inf gives 0.
 *   vonmises_concentration(rbar)
 *       the kappa >= 0 with A(kappa) = rbar, for 0 <= rbar < 1 (rbar the
 *       weighted mean resultant length); 0 at rbar = 0, +Inf for rbar >= 1,
 *       NaN for rbar < 0. A is increasing from 0 to 1, so the root is unique.
 *   student_t_df_update(c, nu_prev)
 *       the ECM update of Student's t degrees of freedom: the nu > 0 with
 *         -digamma(nu/2) + log(nu/2) + 1 + c
 *           + digamma((nu_prev + 1)/2) - log((nu_prev + 1)/2) = 0,
 *       where c = sum_i w_i (log u_i - u_i) / sum_i w_i over the E-step
 *       weights u_i = (nu_prev + 1) / (nu_prev + z_i^2) at the previous
 *       degrees of freedom nu_prev (z_i the standardised residuals). The
 *       digamma and log terms are taken at nu_prev, as the expected
 *       complete-data log-likelihood has them, which keeps the EM trace
 *       non-decreasing. c <= -1 always (log u - u <= -1); the solution is
 *       2 gamma_shape_from_log_ratio(s) with
 *       s = -1 - c + log((nu_prev+1)/2) - digamma((nu_prev+1)/2) > 0.
 *       +Inf when s <= 0 (the normal limit); nu_prev = +Inf is allowed;
 *       NaN for nu_prev <= 0 or a NaN argument.
 */
#ifndef VELMORA_SPECIAL_MATH_H
#define VELMORA_SPECIAL_MATH_H

double core_lgamma(double x);
double core_digamma(double x);
double core_trigamma(double x);
double core_log1p(double x);
double core_log_bessel_i0(double x);
double core_bessel_ratio_i1_i0(double x);

double gamma_shape_from_log_ratio(double s);
double vonmises_concentration(double rbar);
double student_t_df_update(double c, double nu_prev);

#endif
