/* Sine, cosine and atan2 (core_trig.h says what each returns). */
#include "core_trig.h"
#include "core_math.h"

#include <cstdint>

/* A fused multiply-add rounds once where the code below expects two roundings,
 * and the exact sums and products below rely on each rounding, so no product
 * may be contracted into a sum. */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

/* BEGIN GENERATED CONSTANTS (tools/gen-core-trig-constants.py) */
/* atan fit error (relative, max over 1000 points): 7.9e-26. */
/* (-1)^(j+1) / (2j+3)!, j = 8 .. 0 (highest power of r^2 first) */
static const double sin_series[9] = {
    -0x1.2f49b46814157p-57, 0x1.952c77030ad4ap-49, -0x1.ae7f3e733b81fp-41,
    0x1.6124613a86d09p-33, -0x1.ae64567f544e4p-26, 0x1.71de3a556c734p-19,
    -0x1.a01a01a01a01ap-13, 0x1.1111111111111p-7, -0x1.5555555555555p-3,
};
/* (-1)^j / (2j+4)!, j = 8 .. 0 (highest power of r^2 first) */
static const double cos_series[9] = {
    0x1.e542ba4020225p-62, -0x1.6827863b97d97p-53, 0x1.ae7f3e733b81fp-45,
    -0x1.93974a8c07c9dp-37, 0x1.1eed8eff8d898p-29, -0x1.27e4fb7789f5cp-22,
    0x1.a01a01a01a01ap-16, -0x1.6c16c16c16c17p-10, 0x1.5555555555555p-5,
};
/* (atan(s) - s) / s^3 in z = s^2, |s| <= 7/16, highest power first */
static const double atan_series[17] = {
    -0x1.bb442808574eep-8, 0x1.2a63c6ed3bbf3p-6, -0x1.c44161b8a97a6p-6,
    0x1.0ff92583e6de8p-5, -0x1.2d47e16e33ba3p-5, 0x1.475be00e4f262p-5,
    -0x1.64232f0e8eeebp-5, 0x1.86179511f50dep-5, -0x1.af285eb466f87p-5,
    0x1.e1e1e143a75bap-5, -0x1.1111110e5edc3p-4, 0x1.3b13b13b034e6p-4,
    -0x1.745d1745d1329p-4, 0x1.c71c71c71c712p-4, -0x1.2492492492492p-3,
    0x1.999999999999ap-3, -0x1.5555555555555p-2,
};
/* for atan(c), c = 0, 1/2, 1: atan(c), pi/2 - atan(c), pi - atan(c), pi/2 + atan(c) */
static const double atan_offset_hi[12] = {
    0x0.0p+0, 0x1.921fb54442d18p+0, 0x1.921fb54442d18p+1, 0x1.921fb54442d18p+0,
    0x1.dac670561bb4fp-2, 0x1.1b6e192ebbe44p+0, 0x1.56c6e7397f5aep+1, 0x1.0468a8ace4df6p+1,
    0x1.921fb54442d18p-1, 0x1.921fb54442d18p-1, 0x1.2d97c7f3321d2p+1, 0x1.2d97c7f3321d2p+1,
};
/* each of them minus its double */
static const double atan_offset_lo[12] = {
    0x0.0p+0, 0x1.1a62633145c07p-54, 0x1.1a62633145c07p-53, 0x1.1a62633145c07p-54,
    0x1.a2b7f222f65e2p-56, 0x1.b1b466a88828ep-54, 0x1.660b64ece6f4bp-53, 0x1.0620bf7406affp-55,
    0x1.1a62633145c07p-55, 0x1.1a62633145c07p-55, 0x1.a79394c9e8a0ap-54, 0x1.a79394c9e8a0ap-54,
};
/* the bits of 2/pi after the point, 32 to a word */
static const std::uint32_t two_over_pi_bits[40] = {
    0xa2f9836eU, 0x4e441529U, 0xfc2757d1U, 0xf534ddc0U, 0xdb629599U, 0x3c439041U,
    0xfe5163abU, 0xdebbc561U, 0xb7246e3aU, 0x424dd2e0U, 0x06492eeaU, 0x09d1921cU,
    0xfe1deb1cU, 0xb129a73eU, 0xe88235f5U, 0x2ebb4484U, 0xe99c7026U, 0xb45f7e41U,
    0x3991d639U, 0x835339f4U, 0x9c845f8bU, 0xbdf9283bU, 0x1ff897ffU, 0xde05980fU,
    0xef2f118bU, 0x5a0a6d1fU, 0x6d367ecfU, 0x27cb09b7U, 0x4f463f66U, 0x9e5fea2dU,
    0x7527bac7U, 0xebe5f17bU, 0x3d0739f7U, 0x8a5292eaU, 0x6bfb5fb1U, 0x1f8d5d08U,
    0x56033046U, 0xfc7b6babU, 0xf0cfbc20U, 0x9af4361dU,
};
static const double pio2_1 = 0x1.921fb54400000p+0; /* pi/2, its leading 33 bits */
static const double pio2_2 = 0x1.0b4611a600000p-34; /* the next 33 bits */
static const double pio2_3 = 0x1.3198a2e000000p-69; /* the next 33 bits */
static const double pio2_4 = 0x1.b839a252049c1p-104; /* the rest, rounded */
static const double pio2_hi = 0x1.921fb54442d18p+0; /* pi/2 rounded */
static const double pio2_lo = 0x1.1a62633145c07p-54; /* pi/2 minus pio2_hi */
static const double two_over_pi = 0x1.45f306dc9c883p-1; /* 2/pi */
static const double pi_rounded = 0x1.921fb54442d18p+1; /* pi */
static const double pio4_rounded = 0x1.921fb54442d18p-1; /* pi/4 */
static const double three_pio4_rounded = 0x1.2d97c7f3321d2p+1; /* 3 pi/4 */
/* END GENERATED CONSTANTS */


/* The NaN of sin(Inf): a fixed one rather than Inf - Inf, whose sign differs
 * between CPUs. */
const double nan_value = velmora_from_bits(0x7ff8000000000000ULL);

/* Below this sin x rounds to x and cos x to 1. */
const double tiny_angle = 0x1p-27;
/* Up to this |n| < 2^20, and n times each 33-bit part of pi/2 is exact. */
const double cody_waite_below = 0x1p20;

template <int N> double poly_highest_first(const double (&c)[N], double t)
{
    double p = c[0];
    for (int i = 1; i < N; i++)
        p = p * t + c[i];
    return p;
}

bool is_nan(double x) { return x != x; }
bool sign_bit(double x) { return (velmora_bits(x) >> 63) != 0; }
double abs_value(double x) { return velmora_from_bits(velmora_bits(x) & 0x7fffffffffffffffULL); }
double with_sign_of(double magnitude, double s)
{
    return velmora_from_bits((velmora_bits(magnitude) & 0x7fffffffffffffffULL) |
                             (velmora_bits(s) & 0x8000000000000000ULL));
}

/* a + b = s + e exactly (Knuth's two-sum). */
void two_sum(double a, double b, double *s, double *e)
{
    const double sum = a + b;
    const double bb = sum - a;
    *e = (a - (sum - bb)) + (b - bb);
    *s = sum;
}

/* a b = p + e exactly, by Veltkamp's split (|a|, |b| < 2^900). */
void two_product(double a, double b, double *p, double *e)
{
    const double split = 0x1p27 + 1.0;
    const double ca = split * a, cb = split * b;
    const double ah = ca - (ca - a), al = a - ah;
    const double bh = cb - (cb - b), bl = b - bh;
    const double prod = a * b;
    *e = ((ah * bh - prod) + ah * bl + al * bh) + al * bl;
    *p = prod;
}

/* The reduced argument: x = n pi/2 + hi + lo, |hi + lo| <= pi/4 (a little
 * more where x 2/pi rounds to the other n), lo below an ulp of hi. */
struct reduced {
    double hi, lo;
    unsigned quadrant;  /* n mod 4 */
};

/* |x| < 2^20: x - n P1 is exact (Sterbenz), n P2 and n P3 are exact, and
 * the two-sums keep what the cancellation leaves to 2^-100 of pi/2. */
reduced reduce_cody_waite(double x)
{
    const double y = x * two_over_pi;
    const double shift = 0x1p52;
    const double n = y >= 0 ? (y + shift) - shift : -((-y + shift) - shift);
    const double a = x - n * pio2_1;
    double s1, e1, s2, e2, hi, lo;
    two_sum(a, -(n * pio2_2), &s1, &e1);
    two_sum(s1, -(n * pio2_3), &s2, &e2);
    two_sum(s2, (e1 + e2) - n * pio2_4, &hi, &lo);
    const long q = (long) n;
    return reduced{hi, lo, (unsigned) (q & 3)};
}

/* Bits [pos, pos + 32) of the little-endian integer in limbs. */
std::uint32_t bits_at(const std::uint32_t *limbs, int pos)
{
    const int k = pos / 32, s = pos % 32;
    const std::uint64_t pair = (std::uint64_t) limbs[k] | ((std::uint64_t) limbs[k + 1] << 32);
    return (std::uint32_t) (pair >> s);
}

/* Any finite |x| >= 2^20 (so x = m 2^e with m < 2^53 and e >= -32): x 2/pi
 * mod 4 in integer arithmetic from the 224 bits of 2/pi that matter (the
 * ones before give multiples of 4, the ones after less than 2^-160), the
 * fraction kept to 128 bits, then times pi/2 in double-double. */
reduced reduce_exact(double x)
{
    const std::uint64_t b = velmora_bits(x);
    const std::uint64_t m = (b & 0xfffffffffffffULL) | 0x10000000000000ULL;
    const int e = (int) ((b >> 52) & 0x7ff) - 1075;
    /* bits j0 .. j0 + 223 of 2/pi (bit 1 the first after the point) */
    const int j0 = e - 1 > 1 ? e - 1 : 1;
    std::uint32_t window[7];
    for (int i = 0; i < 7; i++) {
        const int p = j0 - 1 + 32 * i, k = p / 32, s = p % 32;
        window[i] = s == 0 ? two_over_pi_bits[k]
                           : (two_over_pi_bits[k] << s) | (two_over_pi_bits[k + 1] >> (32 - s));
    }
    /* product = m window, little-endian limbs; x 2/pi = product 2^-shift mod 4 */
    std::uint32_t product[10] = {0};
    const std::uint64_t mpart[2] = {m & 0xffffffffULL, m >> 32};
    for (int h = 0; h < 2; h++) {
        std::uint64_t carry = 0;
        for (int i = 0; i < 7; i++) {
            const std::uint64_t t = mpart[h] * window[6 - i] + product[i + h] + carry;
            product[i + h] = (std::uint32_t) t;
            carry = t >> 32;
        }
        for (int i = 7 + h; carry != 0 && i < 10; i++) {
            const std::uint64_t t = (std::uint64_t) product[i] + carry;
            product[i] = (std::uint32_t) t;
            carry = t >> 32;
        }
    }
    const int shift = j0 + 223 - e;  /* 223 .. 256 */
    unsigned quadrant = bits_at(product, shift) & 3U;
    std::uint32_t f[4];  /* the fraction, most significant word first */
    for (int i = 0; i < 4; i++)
        f[i] = bits_at(product, shift - 32 * (i + 1));
    const bool upper_half = (f[0] >> 31) != 0;
    if (upper_half) {  /* fraction - 1: negate the 128-bit word */
        quadrant = (quadrant + 1) & 3U;
        std::uint64_t borrow = 1;
        for (int i = 3; i >= 0; i--) {
            const std::uint64_t t = (std::uint64_t) (std::uint32_t) ~f[i] + borrow;
            f[i] = (std::uint32_t) t;
            borrow = t >> 32;
        }
    }
    double h1, l1, h2, l2, fh, fl;
    two_sum(f[0] * 0x1p-32, f[1] * 0x1p-64, &h1, &l1);
    two_sum(h1, f[2] * 0x1p-96, &h2, &l2);
    two_sum(h2, (l1 + l2) + f[3] * 0x1p-128, &fh, &fl);
    /* (fh + fl) pi/2 */
    double p, pe, hi, lo;
    two_product(fh, pio2_hi, &p, &pe);
    two_sum(p, pe + (fh * pio2_lo + fl * pio2_hi), &hi, &lo);
    if (upper_half) {
        hi = -hi;
        lo = -lo;
    }
    if (x < 0) {
        hi = -hi;
        lo = -lo;
        quadrant = (4U - quadrant) & 3U;
    }
    return reduced{hi, lo, quadrant};
}

reduced reduce(double x)
{
    if (abs_value(x) <= pio4_rounded)
        return reduced{x, 0.0, 0U};
    return abs_value(x) < cody_waite_below ? reduce_cody_waite(x) : reduce_exact(x);
}

/* sin(hi + lo) = sin hi + lo cos hi, |hi| <= pi/4 + a little */
double sin_kernel(double hi, double lo)
{
    const double z = hi * hi;
    return hi + (hi * z * poly_highest_first(sin_series, z) + lo * (1.0 - 0.5 * z));
}

/* cos(hi + lo) = cos hi - lo sin hi; 1 - z/2 split so that its rounding
 * error is added back. */
double cos_kernel(double hi, double lo)
{
    const double z = hi * hi;
    const double hz = 0.5 * z;
    const double w = 1.0 - hz;
    return w + (((1.0 - w) - hz) + (z * z * poly_highest_first(cos_series, z) - hi * lo));
}

double sin_of(const reduced &r)
{
    switch (r.quadrant) {
    case 0: return sin_kernel(r.hi, r.lo);
    case 1: return cos_kernel(r.hi, r.lo);
    case 2: return -sin_kernel(r.hi, r.lo);
    default: return -cos_kernel(r.hi, r.lo);
    }
}

double cos_of(const reduced &r)
{
    switch (r.quadrant) {
    case 0: return cos_kernel(r.hi, r.lo);
    case 1: return -sin_kernel(r.hi, r.lo);
    case 2: return -cos_kernel(r.hi, r.lo);
    default: return sin_kernel(r.hi, r.lo);
    }
}

bool is_finite(double x) { return abs_value(x) < 0x1p1023 * 2.0; }

/* atan(t) for 0 <= t <= 1 as offset + sign * atan(s), the offset picked by
 * the piece of t and the case of the caller (0: atan t; 1: pi/2 - atan t;
 * 2: pi - atan t; 3: pi/2 + atan t), with |s| <= 7/16. */
double atan_with_offset(double t, int which)
{
    int piece;
    double s;
    if (t <= 0.4375) {
        piece = 0;
        s = t;
    } else if (t <= 0.6875) {
        piece = 1;
        s = (2.0 * t - 1.0) / (2.0 + t);    /* (t - 1/2) / (1 + t/2) */
    } else {
        piece = 2;
        s = (t - 1.0) / (t + 1.0);
    }
    const double z = s * s;
    const double a = s + s * z * poly_highest_first(atan_series, z);
    const int k = 4 * piece + which;
    const double signed_a = (which == 1 || which == 2) ? -a : a;
    if (k == 0)
        return a;
    return atan_offset_hi[k] + (atan_offset_lo[k] + signed_a);
}

}  // namespace

void core_sincos(double x, double *sin_out, double *cos_out)
{
    if (!is_finite(x)) {
        *sin_out = *cos_out = is_nan(x) ? x : nan_value;
        return;
    }
    if (abs_value(x) < tiny_angle) {
        *sin_out = x;
        *cos_out = 1.0;
        return;
    }
    const reduced r = reduce(x);
    *sin_out = sin_of(r);
    *cos_out = cos_of(r);
}

double core_sin(double x)
{
    if (!is_finite(x))
        return is_nan(x) ? x : nan_value;
    if (abs_value(x) < tiny_angle)
        return x;
    return sin_of(reduce(x));
}

double core_cos(double x)
{
    if (!is_finite(x))
        return is_nan(x) ? x : nan_value;
    if (abs_value(x) < tiny_angle)
        return 1.0;
    return cos_of(reduce(x));
}

double core_atan2(double y, double x)
{
    if (is_nan(x) || is_nan(y))
        return x + y;
    const double ax = abs_value(x), ay = abs_value(y);
    const bool x_negative = sign_bit(x);
    if (ay == 0.0)  /* +-0, or +-pi from the negative side, -0 included */
        return x_negative ? with_sign_of(pi_rounded, y) : y;
    if (ax == 0.0)
        return with_sign_of(pio2_hi, y);
    if (!is_finite(x)) {
        if (!is_finite(y))
            return with_sign_of(x_negative ? three_pio4_rounded : pio4_rounded, y);
        return x_negative ? with_sign_of(pi_rounded, y) : with_sign_of(0.0, y);
    }
    if (!is_finite(y))
        return with_sign_of(pio2_hi, y);
    /* the ratio of the smaller to the larger never overflows */
    const bool steep = ay > ax;
    const double t = steep ? ax / ay : ay / ax;
    const int which = x_negative ? (steep ? 3 : 2) : (steep ? 1 : 0);
    return with_sign_of(atan_with_offset(t, which), y);
}
