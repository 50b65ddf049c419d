// Maximum ulp error of core_exp and core_log against long double expl and
// logl, over seeded random arguments in each range, printed as a markdown
// table. The ulp is the spacing of doubles at the long double reference (the
// subnormal spacing 2^-1074 below DBL_MIN). "correctly rounded" counts results
// equal to the reference rounded to double; expl/logl carry 11 more bits than
// double, so that share can be off by a handful of hard cases per range.
//
// Every batch result is also compared with the scalar one, bit for bit.
//
// usage: exp_log_accuracy [arguments_per_range]   (default 10000000)
#include "core_math.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static std::uint64_t rng_state = 0x5eed5eedULL;

static std::uint64_t next_u64()
{
    // splitmix64
    std::uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

static double uniform01()
{
    return (double) (next_u64() >> 11) * 0x1p-53;
}

enum sampling { UNIFORM, LOG_UNIFORM, BITS_UNIFORM };

struct range {
    const char *fn;     // "exp" or "log"
    const char *label;
    double lo, hi;
    sampling how;
};

static double draw(const range &r)
{
    switch (r.how) {
    case UNIFORM:
        return r.lo + (r.hi - r.lo) * uniform01();
    case LOG_UNIFORM:
        return std::exp(std::log(r.lo) + (std::log(r.hi) - std::log(r.lo)) * uniform01());
    case BITS_UNIFORM: {
        // uniform over the doubles between lo and hi (both positive)
        std::uint64_t a, b;
        std::memcpy(&a, &r.lo, 8);
        std::memcpy(&b, &r.hi, 8);
        const std::uint64_t u = a + next_u64() % (b - a + 1);
        double d;
        std::memcpy(&d, &u, 8);
        return d;
    }
    }
    return 0;
}

static long double ulp_at(long double y)
{
    y = fabsl(y);
    if (y < (long double) DBL_MIN)
        return ldexpl(1.0L, -1074);
    int e;
    frexpl(y, &e);          // y = m 2^e, m in [0.5, 1)
    if (e > 1024)
        e = 1024;
    return ldexpl(1.0L, e - 53);
}

int main(int argc, char **argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 10000000L;
    const range ranges[] = {
        {"exp", "[-745, 0]", -745.0, 0.0, UNIFORM},
        {"exp", "[0, 709.78]", 0.0, 709.78, UNIFORM},
        {"exp", "[-1, 1]", -1.0, 1.0, UNIFORM},
        {"exp", "[-745.13, -708.4] (subnormal results)", -745.13, -708.4, UNIFORM},
        {"exp", "+-[1e-300, 1] (log-uniform magnitude)", 1e-300, 1.0, LOG_UNIFORM},
        {"log", "(0, 1]", 0.0, 1.0, UNIFORM},
        {"log", "[DBL_MIN, 1] (log-uniform)", DBL_MIN, 1.0, LOG_UNIFORM},
        {"log", "[1 - 2^-6, 1 + 2^-6]", 1.0 - 0x1p-6, 1.0 + 0x1p-6, UNIFORM},
        {"log", "[1, 64]", 1.0, 64.0, UNIFORM},
        {"log", "[64, 1e308] (log-uniform)", 64.0, 1e308, LOG_UNIFORM},
        {"log", "[2^-1074, DBL_MIN) (subnormal, uniform in bits)", 0x1p-1074, 0x1.ffffffffffffep-1023, BITS_UNIFORM},
    };

    std::printf("| function | range | arguments | max ulp | correctly rounded | worst argument |\n");
    std::printf("|---|---|---:|---:|---:|---|\n");
    const int chunk = 4096;
    std::vector<double> x(chunk), ys(chunk), yb(chunk);
    long mismatches = 0;
    for (const range &r : ranges) {
        const bool is_exp = r.fn[0] == 'e';
        long done = 0, exact = 0;
        double worst = 0, worst_x = 0;
        while (done < count) {
            const int m = (int) ((count - done) < chunk ? count - done : chunk);
            for (int i = 0; i < m; i++) {
                double v = draw(r);
                if (r.how == LOG_UNIFORM && is_exp && (next_u64() & 1))
                    v = -v;
                if (!is_exp && v == 0.0)
                    v = r.hi;       // (0, 1]: the open end
                x[i] = v;
            }
            if (is_exp) {
                for (int i = 0; i < m; i++) ys[i] = core_exp(x[i]);
                core_exp_batch(x.data(), yb.data(), m);
            } else {
                for (int i = 0; i < m; i++) ys[i] = core_log(x[i]);
                core_log_batch(x.data(), yb.data(), m);
            }
            for (int i = 0; i < m; i++) {
                if (std::memcmp(&ys[i], &yb[i], 8) != 0)
                    mismatches++;
                const long double ref = is_exp ? expl((long double) x[i]) : logl((long double) x[i]);
                const double err = (double) (fabsl((long double) ys[i] - ref) / ulp_at(ref));
                if (ys[i] == (double) ref)
                    exact++;
                if (err > worst) {
                    worst = err;
                    worst_x = x[i];
                }
            }
            done += m;
        }
        std::printf("| %s | %s | %ld | %.3f | %.4f%% | %a |\n", r.fn, r.label, count, worst,
                    100.0 * (double) exact / (double) count, worst_x);
        std::fflush(stdout);
    }
    if (mismatches) {
        std::printf("\nbatch and scalar results differ in %ld cases\n", mismatches);
        return 1;
    }
    return 0;
}
