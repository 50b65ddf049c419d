/*
 * exp and log of our own, built from IEEE double additions, multiplications
 * and integer bit operations alone, so that a fit gives the same bits on every
 * machine: the system libm differs between platforms and, with glibc, between
 * CPUs of one platform (it picks FMA or non-FMA code at load time).
 *
 *   core_exp(x), core_log(x)                   one argument
 *   core_exp_batch(in, out, count)             out[i] = core_exp(in[i])
 *   core_log_batch(in, out, count)             out[i] = core_log(in[i])
 *
 * The batch forms give exactly the bits of the scalar forms; they exist so
 * that the compiler can run the arithmetic on vector registers. in and out may
 * be the same array but must not overlap otherwise.
 *
 * Error below 1 ulp over the whole double range (about 0.51 ulp for normal
 * results; bench/EXP_LOG.md has the measurements). Special values follow
 * C99 Annex F: exp(+-0) = 1, exp(-Inf) = +0, exp(+Inf) = +Inf, overflow to
 * +Inf above 709.78, gradual underflow to subnormals and +0 below -745.13;
 * log(1) = +0, log(+-0) = -Inf, log(Inf) = Inf, log(x < 0) = NaN, subnormal
 * arguments in full precision. A NaN argument is returned as it came, payload
 * included, so R's NA stays NA.
 *
 * Everything here is static inline, for inlining into the kernels of any
 * translation unit; only the tables, defined in core_math.cpp, are shared.
 */
#ifndef VELMORA_CORE_MATH_H
#define VELMORA_CORE_MATH_H

/* A fused multiply-add rounds once where the code below expects two roundings,
 * which changes bits, so no product may be contracted into a sum. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

/* The reductions rely on exact IEEE rounding of every operation and on NaN and
 * infinity comparing as IEEE says; either flag breaks both. */
#if defined(__FAST_MATH__)
#error "core_math.h must not be compiled with -ffast-math"
#endif
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "core_math.h must not be compiled with -ffinite-math-only"
#endif

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>

/* Excess precision (x87) would round intermediate results differently. */
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0 && FLT_EVAL_METHOD != -1
#error "core_math.h needs double arithmetic evaluated in double (FLT_EVAL_METHOD 0)"
#endif

/* BEGIN GENERATED CONSTANTS (tools/gen-core-math-tables.py) */
#define VELMORA_EXP_INV_LN2_N 0x1.71547652b82fep+7 /* 128/ln2 */
#define VELMORA_EXP_LN2_N_HI 0x1.62e42fefc0000p-8 /* ln2/128, 35 bits: k times it is exact for |k| < 2^18 */
#define VELMORA_EXP_LN2_N_LO -0x1.c610ca86c3899p-44 /* ln2/128 minus the head */
#define VELMORA_LOG_LN2_HI 0x1.62e42fefa3800p-1 /* ln2, 42 bits: k times it is exact for |k| < 2^11 */
#define VELMORA_LOG_LN2_LO 0x1.ef35793c76730p-45 /* ln2 minus the head */
#define VELMORA_EXP_C2 0x1.0000000000000p-1 /* 1/2! */
#define VELMORA_EXP_C3 0x1.5555555555555p-3 /* 1/3! */
#define VELMORA_EXP_C4 0x1.5555555555555p-5 /* 1/4! */
#define VELMORA_EXP_C5 0x1.1111111111111p-7 /* 1/5! */
#define VELMORA_LOG_C2 -0x1.0000000000000p-1 /* -1/2 */
#define VELMORA_LOG_C3 0x1.5555555555555p-2 /* 1/3 */
#define VELMORA_LOG_C4 -0x1.0000000000000p-2 /* -1/4 */
#define VELMORA_LOG_C5 0x1.999999999999ap-3 /* 1/5 */
#define VELMORA_LOG_C6 -0x1.5555555555555p-3 /* -1/6 */
#define VELMORA_LOG_C7 0x1.2492492492492p-3 /* 1/7 */
#define VELMORA_LOG_OFF 0x3fe5f00000000000ULL
/* END GENERATED CONSTANTS */

/* The batch forms work through the arrays in blocks of this many elements, a
 * fixed trip count the vectoriser takes without a remainder loop. */
#define VELMORA_MATH_BLOCK 16

/* The block loops vectorise only with the whole kernel inlined into them,
 * and the kernels are past GCC's size limit for plain inline functions. */
#if defined(__GNUC__)
#define VELMORA_MATH_INLINE static inline __attribute__((always_inline))
#else
#define VELMORA_MATH_INLINE static inline
#endif

extern const double velmora_exp_scale[128];
extern const double velmora_exp_tail[128];
extern const double velmora_log_invc[128];
extern const double velmora_log_logc_hi[128];
extern const double velmora_log_logc_lo[128];

VELMORA_MATH_INLINE std::uint64_t velmora_bits(double d)
{
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

VELMORA_MATH_INLINE double velmora_from_bits(std::uint64_t u)
{
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

/*
 * Selects are bit masks, all ones or all zeros per lane, and the masks come
 * from sign bits rather than from comparisons. A comparison is a branch to
 * GCC until if-conversion, and by then other passes have specialised the
 * arithmetic for each side of it (for a clamped lane it is all constants) or
 * sunk it into the side that uses it; with trapping math on, GCC will not
 * if-convert arithmetic under a branch, and the loop stays scalar. SSE2 has no
 * 64-bit integer compare either, which rules out the bool-to-mask conversion.
 * Sign bits, shifts, subtractions and logic ops are plain data flow.
 */

/* All ones where the top bit of u is set. */
VELMORA_MATH_INLINE std::uint64_t velmora_top_mask(std::uint64_t u)
{
    return (std::uint64_t) 0 - (u >> 63);
}

/* All ones where a < b; a - b must not be NaN, and a == b gives +0 (never
 * -0) for the finite operands this is used on. */
VELMORA_MATH_INLINE std::uint64_t velmora_less_mask(double a, double b)
{
    return velmora_top_mask(velmora_bits(a - b));
}

/* All ones where u == 0. */
VELMORA_MATH_INLINE std::uint64_t velmora_zero_mask(std::uint64_t u)
{
    return velmora_top_mask((u - 1) & ~u);
}

/* All ones where x is NaN: its magnitude bits exceed those of infinity. */
VELMORA_MATH_INLINE std::uint64_t velmora_nan_mask(double x)
{
    const std::uint64_t mag = velmora_bits(x) & 0x7fffffffffffffffULL;
    return velmora_top_mask(0x7ff0000000000000ULL - mag);
}

VELMORA_MATH_INLINE double velmora_select(std::uint64_t m, double a, double b)
{
    return velmora_from_bits((velmora_bits(a) & m) | (velmora_bits(b) & ~m));
}

/* 2^(e + bias/128) * exp(r) for a clamped finite xc = (128 e + j) ln2/128 + r:
 * the reduction and polynomial that every argument runs, shared by the vector
 * and scalar forms; scale and scale * (tail + ...) come back for the
 * subnormal correction. */
VELMORA_MATH_INLINE double velmora_exp_reduced(double xc, double bias, double *scale_out,
                                               double *st_out)
{
    const double shift = 0x1.8p52;  /* adding it rounds to an integer, kept in the low bits */
    const double z = xc * VELMORA_EXP_INV_LN2_N;
    const double t = z + shift;
    const double kd = t - shift;
    /* kd * LN2_N_HI is exact and lies within a factor 2 of xc, so the first
     * subtraction is exact too. */
    const double r = (xc - kd * VELMORA_EXP_LN2_N_HI) - kd * VELMORA_EXP_LN2_N_LO;

    const std::uint64_t ki = velmora_bits(t + bias);   /* exact: t has unit spacing */
    const std::uint64_t j = ki & 127;
    /* The high bits of shift leave through the top of the left shift. */
    const std::uint64_t sbits = velmora_bits(velmora_exp_scale[j]) + ((ki >> 7) << 52);
    const double scale = velmora_from_bits(sbits);

    const double r2 = r * r;
    const double p = VELMORA_EXP_C2 + r * (VELMORA_EXP_C3 + r * (VELMORA_EXP_C4 + r * VELMORA_EXP_C5));
    const double tmp = velmora_exp_tail[j] + (r + r2 * p);
    const double st = scale * tmp;
    *scale_out = scale;
    *st_out = st;
    return scale + st;
}

/*
 * exp(x) = 2^e * 2^(j/128) * exp(r), |r| <= ln2/256, with k = 128 e + j the
 * nearest integer to x*128/ln2. The table gives 2^(j/128) as a double plus a
 * relative tail, and the result is scale + scale * (tail + r + r^2 p(r)) with
 * p the Taylor polynomial of degree 3 (truncation below 0.01 ulp).
 *
 * The argument is clamped first, NaN replaced by 0, so every lane works on a
 * finite value whose power of two the bit arithmetic can build; NaN is put
 * back at the end. Near the ends of the range 2^e
 * itself would not be a normal double, so e is moved by 64 towards zero and
 * the result multiplied by 2^-+64 at the end: that product is exact for normal
 * results and becomes 0 or Inf by itself past the limits, so no lane needs a
 * branch. Subnormal results take a select of their own (below).
 */
VELMORA_MATH_INLINE double core_exp(double x)
{
    const std::uint64_t is_nan = velmora_nan_mask(x);
    const double xn = velmora_select(is_nan, 0.0, x);
    /* +-Inf minus a bound is +-Inf, whose sign is right. */
    const double xl = velmora_select(velmora_less_mask(-746.0, xn), xn, -746.0);
    const double xc = velmora_select(velmora_less_mask(xl, 710.0), xl, 710.0);

    const std::uint64_t low = velmora_less_mask(xc, -704.0);
    const std::uint64_t high = velmora_less_mask(704.0, xc);
    const double bias = velmora_select(low, 8192.0, velmora_select(high, -8192.0, 0.0)); /* 64 * 128 */
    const double undo = velmora_select(low, 0x1p-64, velmora_select(high, 0x1p64, 1.0));
    double scale, st;
    const double y = velmora_exp_reduced(xc, bias, &scale, &st);

    /* A subnormal result would round twice, once in y and once in the product
     * by 2^-64. Adding 2^-958 (2^-1022 before the 2^-64) to y together with
     * its rounding error puts the one rounding on the subnormal grid instead. */
    const double tiny_lim = 0x1p-958;
    const double lo = (scale - y) + st;
    const double hi = tiny_lim + y;
    const double lo2 = ((tiny_lim - hi) + y) + lo;
    const double ysub = ((hi + lo2) - tiny_lim) * 0x1p-64;

    const double res = velmora_select(low & velmora_less_mask(y, tiny_lim), ysub, y * undo);
    return velmora_select(is_nan, x, res);
}

/* log(xs) + kadj * ln2 for a positive normal xs: the reduction and polynomial
 * that every ordinary argument runs, shared by the vector and scalar forms. */
VELMORA_MATH_INLINE double velmora_log_reduced(double xs, double kadj)
{
    const std::uint64_t ix = velmora_bits(xs);
    const std::uint64_t tmp = ix - VELMORA_LOG_OFF;
    const std::uint64_t i = (tmp >> 45) & 127;
    /* k + 1023 in [1, 2047], moved into a double's mantissa to convert it
     * with one subtraction, which vectorises where int64 conversion does not. */
    const std::uint64_t kb = (tmp + (1023ULL << 52)) >> 52;
    const double kd = (velmora_from_bits(0x4330000000000000ULL | kb) - (0x1p52 + 1023.0)) - kadj;
    const std::uint64_t iz = ix - (tmp & (0xfffULL << 52));
    const double z = velmora_from_bits(iz);
    const double zh = velmora_from_bits(iz & ~((1ULL << 27) - 1));
    const double zl = z - zh;

    const double invc = velmora_log_invc[i];
    const double th = zh * invc - 1.0;
    const double tl = zl * invc;
    const double tt = th + tl;

    const double a = kd * VELMORA_LOG_LN2_HI + velmora_log_logc_hi[i];
    /* Two two-sums, a + th then + tl: neither magnitude bounds the other, and
     * near 1 tl can be as large as th, so it must not be rounded on its own. */
    const double s1 = a + th;
    const double b1 = s1 - a;
    const double e1 = (a - (s1 - b1)) + (th - b1);
    const double s2 = s1 + tl;
    const double b2 = s2 - s1;
    const double e2 = (s1 - (s2 - b2)) + (tl - b2);

    const double t2 = tt * tt;
    const double q = VELMORA_LOG_C2 + tt * (VELMORA_LOG_C3 + tt * (VELMORA_LOG_C4 + tt * (VELMORA_LOG_C5
                     + tt * (VELMORA_LOG_C6 + tt * VELMORA_LOG_C7))));
    const double small = (kd * VELMORA_LOG_LN2_LO + velmora_log_logc_lo[i]) + t2 * q;
    return s2 + ((e1 + e2) + small);
}

/*
 * log(x) = k ln2 + log(c) + log1p(t), x = 2^k z, t = z/c - 1, |t| <= 2^-8,
 * where c is the centre of one of 128 subintervals of z and 1/c carries 27
 * bits. z is split into a 26-bit head and a tail; head * (1/c) is then exact
 * and so is its difference from 1, which makes t exact as a sum of two
 * doubles without an FMA. The subinterval around 1 has c = 1, so arguments
 * near 1 have no table term and lose nothing to cancellation.
 *
 * k ln2_hi + logc_hi is exact (both heads are multiples of 2^-42); adding the
 * two parts of t keeps their rounding errors, and all the small terms are
 * summed into those errors before the final addition, the only rounding that
 * counts at the ulp level.
 *
 * Zero, negative, infinite and NaN arguments run the arithmetic on 1.0 and
 * take their result from a select at the end; subnormal ones are scaled by
 * 2^52 into the normal range first.
 */
VELMORA_MATH_INLINE double core_log(double x)
{
    const double inf = std::numeric_limits<double>::infinity();
    /* A fixed NaN rather than one from 0/0, whose sign differs between CPUs. */
    const double nan = velmora_from_bits(0x7ff8000000000000ULL);
    const std::uint64_t bx = velmora_bits(x);
    /* Positive, finite and not zero: bx - 1 below the bits of DBL_MAX, as an
     * unsigned comparison made of a signed subtraction and the sign of bx - 1
     * (set for +0 and every negative). */
    const std::uint64_t v = bx - 1;
    const std::uint64_t ordinary = velmora_top_mask((v - 0x7fefffffffffffffULL) & ~v);
    const double xo = velmora_select(ordinary, x, 1.0);
    const std::uint64_t sub = velmora_top_mask(velmora_bits(xo) - 0x0010000000000000ULL);
    const double xs = velmora_select(sub, xo * 0x1p52, xo);
    const double kadj = velmora_select(sub, 52.0, 0.0);

    const double y = velmora_log_reduced(xs, kadj);

    const double special = velmora_select(velmora_zero_mask(bx & 0x7fffffffffffffffULL), -inf,
                                          velmora_select(velmora_zero_mask(bx ^ velmora_bits(inf)), inf,
                                                         velmora_select(velmora_nan_mask(x), x, nan)));
    return velmora_select(ordinary, y, special);
}

/*
 * Scalar forms with a branch to the ordinary case, for the recursions, whose
 * terms come one at a time: there the full select chain of the vector form
 * is latency on the critical path. The ordinary case runs exactly the
 * operations the vector form runs for it (no clamp, bias or subnormal fix
 * applies there), so both give the same bits.
 */
VELMORA_MATH_INLINE double core_exp_scalar(double x)
{
    if (!(x > -704.0 && x < 704.0))
        return core_exp(x);
    double scale, st;
    return velmora_exp_reduced(x, 0.0, &scale, &st) * 1.0;
}

VELMORA_MATH_INLINE double core_log_scalar(double x)
{
    /* Positive normal finite arguments only; the rest take the full form. */
    if (velmora_bits(x) - 0x0010000000000000ULL >= 0x7fe0000000000000ULL)
        return core_log(x);
    return velmora_log_reduced(x, 0.0);
}

/* One block of VELMORA_MATH_BLOCK elements, loaded into local storage first
 * so that in and out may coincide. */
static inline void velmora_exp_block(const double *in, double *out)
{
    double x[VELMORA_MATH_BLOCK], y[VELMORA_MATH_BLOCK];
    for (int k = 0; k < VELMORA_MATH_BLOCK; k++)
        x[k] = in[k];
    for (int k = 0; k < VELMORA_MATH_BLOCK; k++)
        y[k] = core_exp(x[k]);
    for (int k = 0; k < VELMORA_MATH_BLOCK; k++)
        out[k] = y[k];
}

static inline void velmora_log_block(const double *in, double *out)
{
    double x[VELMORA_MATH_BLOCK], y[VELMORA_MATH_BLOCK];
    for (int k = 0; k < VELMORA_MATH_BLOCK; k++)
        x[k] = in[k];
    for (int k = 0; k < VELMORA_MATH_BLOCK; k++)
        y[k] = core_log(x[k]);
    for (int k = 0; k < VELMORA_MATH_BLOCK; k++)
        out[k] = y[k];
}

/* The last partial block runs through a padded copy, so the vector code never
 * reads or writes past the caller's arrays. */
static inline void core_exp_batch(const double *in, double *out, int count)
{
    int i = 0;
    for (; i + VELMORA_MATH_BLOCK <= count; i += VELMORA_MATH_BLOCK)
        velmora_exp_block(in + i, out + i);
    if (i < count) {
        double pad[VELMORA_MATH_BLOCK] = {0};
        const int rest = count - i;
        std::memcpy(pad, in + i, rest * sizeof(double));
        velmora_exp_block(pad, pad);
        std::memcpy(out + i, pad, rest * sizeof(double));
    }
}

static inline void core_log_batch(const double *in, double *out, int count)
{
    int i = 0;
    for (; i + VELMORA_MATH_BLOCK <= count; i += VELMORA_MATH_BLOCK)
        velmora_log_block(in + i, out + i);
    if (i < count) {
        double pad[VELMORA_MATH_BLOCK];
        for (int k = 0; k < VELMORA_MATH_BLOCK; k++)
            pad[k] = 1.0;
        const int rest = count - i;
        std::memcpy(pad, in + i, rest * sizeof(double));
        velmora_log_block(pad, pad);
        std::memcpy(out + i, pad, rest * sizeof(double));
    }
}

#endif
