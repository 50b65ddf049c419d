// Prints, for seeded random arguments in each range, one line per argument:
// function, range label, argument(s) and result, numbers in hex-float text,
// for bench/special_math_accuracy.py to score against mpmath.
//
// usage: special_math_dump [arguments_per_range [functions]]
//   arguments_per_range: default 10000; functions: a comma-separated list of
//   the names in the first column (all by default).
#include "core_trig.h"
#include "special_math.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One stream feeds all the ranges in table order. A range skipped by the functions argument draws
// nothing, so the arguments a later range gets depend on which functions are listed as well as on
// the count.
static std::uint64_t rng_state = 0x5eed5eedULL;

static std::uint64_t next_u64()
{
    // splitmix64
    std::uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double's significand holds, so the conversion is exact and
// the result stays below 1.
static double uniform01() { return (double) (next_u64() >> 11) * 0x1p-53; }

enum sampling { UNIFORM, LOG_UNIFORM, ONE_MINUS_LOG_UNIFORM, SIGNED_LOG_UNIFORM, NEAR_HALF_PI_MULTIPLES };

// The meaning of lo and hi depends on how: bounds of the argument itself for UNIFORM and
// LOG_UNIFORM, of the distance d for ONE_MINUS_LOG_UNIFORM and SIGNED_LOG_UNIFORM, and of the
// integer k for NEAR_HALF_PI_MULTIPLES. The logarithmic kinds take log(lo), so their lo must be
// positive.
struct range {
    const char *fn;
    const char *label;
    double lo, hi;
    sampling how;
};

// Takes one uniform number per call, plus a second raw draw for the sign in SIGNED_LOG_UNIFORM.
// Adding or removing a draw here shifts the arguments of everything that follows in the stream.
static double draw(const range &r)
{
    const double u = uniform01();
    switch (r.how) {
    case UNIFORM:
        return r.lo + (r.hi - r.lo) * u;
    case LOG_UNIFORM:
        return std::exp(std::log(r.lo) + (std::log(r.hi) - std::log(r.lo)) * u);
    case ONE_MINUS_LOG_UNIFORM:  // 1 - d, d log-uniform in [lo, hi]
        return 1.0 - std::exp(std::log(r.lo) + (std::log(r.hi) - std::log(r.lo)) * u);
    case SIGNED_LOG_UNIFORM: {   // +-d, d log-uniform in [lo, hi]
        const double d = std::exp(std::log(r.lo) + (std::log(r.hi) - std::log(r.lo)) * u);
        return (next_u64() & 1) ? -d : d;
    }
    case NEAR_HALF_PI_MULTIPLES: // the double nearest k pi/2, k an integer in [lo, hi]
        // The + 1 gives hi the same share as the other integers. With lo = -2 and hi = 2, u = 0.5
        // gives floor(0.5) = 0 and u = 0.9 gives floor(2.5) = 2; without it, hi would never be
        // reached.
        return std::floor(r.lo + (r.hi - r.lo + 1) * u) * 1.5707963267948966;
    }
    return 0;
}

// Maps a name from the range table to its function. y matters just to t_df_update and atan2; the
// others ignore it. A name with no branch here aborts the program, so a new table row needs a
// matching line.
static double evaluate(const char *fn, double x, double y)
{
    if (!std::strcmp(fn, "lgamma")) return core_lgamma(x);
    if (!std::strcmp(fn, "digamma")) return core_digamma(x);
    if (!std::strcmp(fn, "trigamma")) return core_trigamma(x);
    if (!std::strcmp(fn, "log_bessel_i0")) return core_log_bessel_i0(x);
    if (!std::strcmp(fn, "bessel_ratio_i1_i0")) return core_bessel_ratio_i1_i0(x);
    if (!std::strcmp(fn, "gamma_shape_from_log_ratio")) return gamma_shape_from_log_ratio(x);
    if (!std::strcmp(fn, "vonmises_concentration")) return vonmises_concentration(x);
    if (!std::strcmp(fn, "t_df_update")) return student_t_df_update(x, y);
    if (!std::strcmp(fn, "sin")) return core_sin(x);
    if (!std::strcmp(fn, "cos")) return core_cos(x);
    if (!std::strcmp(fn, "atan2")) return core_atan2(x, y);
    std::abort();
}

// Compares whole entries, length first, so "sin" does not match an entry that merely begins with
// it. For the list "cos,sin" and the name "sin", the first entry fails, p moves 4 characters past
// the comma, and the second entry matches. The last entry has no comma, so p advances by its
// length alone and stops on the terminator. An empty entry matches nothing.
static bool listed(const char *list, const char *name)
{
    const std::size_t n = std::strlen(name);
    for (const char *p = list; *p;) {
        const char *end = std::strchr(p, ',');
        const std::size_t len = end ? (std::size_t) (end - p) : std::strlen(p);
        if (len == n && std::strncmp(p, name, n) == 0)
            return true;
        p += len + (end ? 1 : 0);
    }
    return false;
}

int main(int argc, char **argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 10000L;
    const char *only = argc > 2 ? argv[2] : NULL;
    // fn selects the function in evaluate and is also what the command-line list is matched
    // against. label is copied to the output as text and has no effect on the sampling, so it must
    // be kept in step with lo, hi and how by hand.
    const range ranges[] = {
        {"lgamma", "[1e-300, 1e-5] (log-uniform)", 1e-300, 1e-5, LOG_UNIFORM},
        {"lgamma", "[1e-5, 0.5]", 1e-5, 0.5, UNIFORM},
        {"lgamma", "[0.5, 1.5] (zero at 1)", 0.5, 1.5, UNIFORM},
        {"lgamma", "[1.5, 2.5] (zero at 2)", 1.5, 2.5, UNIFORM},
        {"lgamma", "[2.5, 12]", 2.5, 12.0, UNIFORM},
        {"lgamma", "[12, 1e300] (log-uniform)", 12.0, 1e300, LOG_UNIFORM},
        {"lgamma", "[-30, 0] (reflection)", -30.0, 0.0, UNIFORM},
        {"digamma", "[1e-300, 1e-5] (log-uniform)", 1e-300, 1e-5, LOG_UNIFORM},
        {"digamma", "[1e-5, 1]", 1e-5, 1.0, UNIFORM},
        {"digamma", "[1, 2] (zero at 1.4616)", 1.0, 2.0, UNIFORM},
        {"digamma", "[2, 12]", 2.0, 12.0, UNIFORM},
        {"digamma", "[12, 1e300] (log-uniform)", 12.0, 1e300, LOG_UNIFORM},
        {"digamma", "[-30, 0] (reflection)", -30.0, 0.0, UNIFORM},
        {"trigamma", "[1e-150, 1e-5] (log-uniform)", 1e-150, 1e-5, LOG_UNIFORM},
        {"trigamma", "[1e-5, 1]", 1e-5, 1.0, UNIFORM},
        {"trigamma", "[1, 12]", 1.0, 12.0, UNIFORM},
        {"trigamma", "[12, 1e300] (log-uniform)", 12.0, 1e300, LOG_UNIFORM},
        {"log_bessel_i0", "[1e-300, 1e-3] (log-uniform)", 1e-300, 1e-3, LOG_UNIFORM},
        {"log_bessel_i0", "[1e-3, 20]", 1e-3, 20.0, UNIFORM},
        {"log_bessel_i0", "[20, 1e4] (log-uniform)", 20.0, 1e4, LOG_UNIFORM},
        {"log_bessel_i0", "[1e4, 1e300] (log-uniform)", 1e4, 1e300, LOG_UNIFORM},
        {"bessel_ratio_i1_i0", "[1e-300, 1e-3] (log-uniform)", 1e-300, 1e-3, LOG_UNIFORM},
        {"bessel_ratio_i1_i0", "[1e-3, 20]", 1e-3, 20.0, UNIFORM},
        {"bessel_ratio_i1_i0", "[20, 1e4] (log-uniform)", 20.0, 1e4, LOG_UNIFORM},
        {"bessel_ratio_i1_i0", "[1e4, 1e300] (log-uniform)", 1e4, 1e300, LOG_UNIFORM},
        {"gamma_shape_from_log_ratio", "s in [1e-12, 1e12] (log-uniform)", 1e-12, 1e12, LOG_UNIFORM},
        {"vonmises_concentration", "rbar in [0, 0.5]", 0.0, 0.5, UNIFORM},
        {"vonmises_concentration", "rbar = 1 - d, d in [1e-12, 0.5] (log-uniform)", 1e-12, 0.5,
         ONE_MINUS_LOG_UNIFORM},
        {"t_df_update", "c = -1 - d, d in [1e-8, 10] (log-uniform); nu_prev in [0.1, 1000] (log-uniform)",
         1e-8, 10.0, LOG_UNIFORM},
        {"sin", "+-[1e-300, 1e-5] (log-uniform)", 1e-300, 1e-5, SIGNED_LOG_UNIFORM},
        {"sin", "[-pi/4, pi/4] (no reduction)", -0.7853981633974483, 0.7853981633974483, UNIFORM},
        {"sin", "[-1e5, 1e5] (Cody-Waite)", -1e5, 1e5, UNIFORM},
        {"sin", "[1e5, 2^20] (Cody-Waite)", 1e5, 0x1p20, UNIFORM},
        {"sin", "+-[2^20, 1e308] (log-uniform, exact reduction)", 0x1p20, 1e308, SIGNED_LOG_UNIFORM},
        {"sin", "k pi/2, k in [-2^21, 2^21] (near the zeros)", -0x1p21, 0x1p21, NEAR_HALF_PI_MULTIPLES},
        {"cos", "+-[1e-300, 1e-5] (log-uniform)", 1e-300, 1e-5, SIGNED_LOG_UNIFORM},
        {"cos", "[-pi/4, pi/4] (no reduction)", -0.7853981633974483, 0.7853981633974483, UNIFORM},
        {"cos", "[-1e5, 1e5] (Cody-Waite)", -1e5, 1e5, UNIFORM},
        {"cos", "[1e5, 2^20] (Cody-Waite)", 1e5, 0x1p20, UNIFORM},
        {"cos", "+-[2^20, 1e308] (log-uniform, exact reduction)", 0x1p20, 1e308, SIGNED_LOG_UNIFORM},
        {"cos", "k pi/2, k in [-2^21, 2^21] (near the zeros)", -0x1p21, 0x1p21, NEAR_HALF_PI_MULTIPLES},
        {"atan2", "y, x in [-1, 1]", -1.0, 1.0, UNIFORM},
        {"atan2", "abs(y), abs(x) in [1e-300, 1e300] (log-uniform, any signs)", 1e-300, 1e300, SIGNED_LOG_UNIFORM},
    };
    for (const range &r : ranges) {
        if (only && !listed(only, r.fn))
            continue;
        for (long i = 0; i < count; i++) {
            // y stays 0 for functions of one argument and is still printed, so each line has the
            // same five fields.
            double x = draw(r), y = 0.0;
            if (std::strcmp(r.fn, "t_df_update") == 0) {
                // The table's range describes d, and this turns it into the argument c = -1 - d: d
                // = 10 becomes -11. The second argument is then drawn log-uniformly between 0.1
                // and 1000 from the same stream.
                x = -1.0 - x;
                y = std::exp(std::log(0.1) + (std::log(1000.0) - std::log(0.1)) * uniform01());
            }
            // Both arguments of atan2 come from the same range, drawn independently, so signs and
            // magnitudes combine freely.
            if (std::strcmp(r.fn, "atan2") == 0)  // y in x, the abscissa in y
                y = draw(r);
            // Tabs separate the fields because the labels contain commas and spaces. %a writes a
            // finite double exactly, so the reader recovers the very argument and result with no
            // decimal rounding.
            std::printf("%s\t%s\t%a\t%a\t%a\n", r.fn, r.label, x, y, evaluate(r.fn, x, y));
        }
    }
    return 0;
}
