/*
 * Sine, cosine and the two-argument arctangent of our own, for the angular
 * families (von Mises), built from IEEE double additions, multiplications
 * and divisions and integer operations, nothing from the system libm, whose
 * results differ between machines (it picks FMA variants at load time).
 * Every machine therefore gives the same bits (tools/check-math-bits.sh
 * checks R's flags, -O0 and -O3 -mavx2 -mfma). None of them calls R; all
 * are pure functions of their arguments, safe to call from any thread.
 * bench/SPECIAL_MATH.md has the measured accuracy.
 *
 *   core_sin(x), core_cos(x), core_sincos(x, &s, &c)
 *       for every finite x; core_sincos gives the bits of core_sin and
 *       core_cos. The argument is reduced to r = x - n pi/2, |r| <= pi/4
 *       (a little more at the rounding of n), as a sum of two doubles:
 *       for |x| < 2^20 (about 1.05e6) by Cody-Waite with pi/2 in four parts
 *       (three of 33 bits, so n times each is exact), beyond that by an
 *       exact reduction against 1280 bits of 2/pi in integer arithmetic
 *       (slower, same accuracy up to the largest double). Within an ulp
 *       or so everywhere, relative, also near the zeros.
 *       sin(+-0) = +-0, cos(+-0) = 1; +-Inf and NaN give NaN.
 *   core_atan2(y, x)
 *       the angle of (x, y) in [-pi, pi], with the special cases of C99
 *       (Annex F): atan2(+-0, +0 or x > 0) = +-0, atan2(+-0, -0 or x < 0)
 *       = +-pi, atan2(y, +-0) = +-pi/2 for y != 0, atan2(+-y, -Inf) = +-pi
 *       and atan2(+-y, +Inf) = +-0 for finite y > 0, atan2(+-Inf, x) =
 *       +-pi/2 for finite x, atan2(+-Inf, -Inf) = +-3pi/4, atan2(+-Inf,
 *       +Inf) = +-pi/4, NaN if either is NaN.
 */
#ifndef VELMORA_CORE_TRIG_H
#define VELMORA_CORE_TRIG_H

double core_sin(double x);
double core_cos(double x);
void core_sincos(double x, double *sin_out, double *cos_out);
double core_atan2(double y, double x);

#endif
