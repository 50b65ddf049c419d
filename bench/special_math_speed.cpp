// ns per call of the special functions and solvers over arguments streamed
// from memory, best of 5 passes, printed as markdown table rows.
//
// usage: special_math_speed
#include "core_trig.h"
#include "special_math.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

static std::uint64_t st = 1;

static double u01()
{
    // The low bits of a generator modulo 2^64 have short periods; the shift below discards the
    // lowest 11 and keeps the 53 that fill a double.
    st = st * 6364136223846793005ULL + 1442695040888963407ULL;  // LCG, enough for timing
    return (double) (st >> 11) * 0x1p-53;
}

// Calls f on one element at a time and keeps the fastest pass. No pass is set aside as a warm-up:
// a slow first one simply loses to the minimum.
template <class F> double bench(F f, const std::vector<double> &x) {
    double best = 1e30, sink = 0;
    for (int rep = 0; rep < 5; rep++) {
        auto t0 = std::chrono::steady_clock::now();
        for (double v : x) sink += f(v);
        auto t1 = std::chrono::steady_clock::now();
        double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / x.size();
        if (ns < best) best = ns;
    }
    // Testing the sum makes its value matter, so the compiler cannot remove the timed calls. The
    // sum runs over all five passes.
    if (sink == 1.2345) std::printf("!");
    return best;
}
int main()
{
    std::printf("| function | arguments | ns/call |\n|---|---|---:|\n");
    const int n = 200000;
    std::vector<double> a(n), b(n), c(n), d(n);
    // c is log-uniform: u = 0 gives 1e-6, u = 0.5 gives 1 and u near 1 approaches 1e6. The other
    // three vectors are uniform.
    for (int i = 0; i < n; i++) { a[i] = 0.5 + 30 * u01(); b[i] = 40 * u01(); c[i] = 1e-6 * std::pow(1e12, u01()); d[i] = 0.999 * u01(); }
    std::printf("| lgamma | [0.5, 30.5] | %.0f |\n", bench(core_lgamma, a));
    std::printf("| digamma | [0.5, 30.5] | %.0f |\n", bench(core_digamma, a));
    std::printf("| trigamma | [0.5, 30.5] | %.0f |\n", bench(core_trigamma, a));
    std::printf("| log_bessel_i0 | [0, 40] | %.0f |\n", bench(core_log_bessel_i0, b));
    std::printf("| bessel_ratio_i1_i0 | [0, 40] | %.0f |\n", bench(core_bessel_ratio_i1_i0, b));
    std::printf("| gamma_shape_from_log_ratio | s in [1e-6, 1e6] | %.0f |\n", bench(gamma_shape_from_log_ratio, c));
    std::printf("| vonmises_concentration | rbar in [0, 0.999] | %.0f |\n", bench(vonmises_concentration, d));
    std::vector<double> e(n), f(n), g(n);
    for (int i = 0; i < n; i++) { e[i] = 3.14159 * (2 * u01() - 1); f[i] = 1e5 * (2 * u01() - 1); g[i] = 1e300 * u01(); }
    // std::sin is overloaded, so the template could not deduce its type from the bare name. The
    // pointer type picks the double version.
    double (*const libm_sin)(double) = std::sin;
    std::printf("| sin | [-pi, pi] | %.0f |\n", bench(core_sin, e));
    std::printf("| cos | [-pi, pi] | %.0f |\n", bench(core_cos, e));
    std::printf("| sin | [-1e5, 1e5] | %.0f |\n", bench(core_sin, f));
    std::printf("| sin | [0, 1e300] (exact reduction) | %.0f |\n", bench(core_sin, g));
    std::printf("| sin (the system libm, for comparison) | [-pi, pi] | %.0f |\n", bench(libm_sin, e));
    std::printf("| sin (the system libm, for comparison) | [0, 1e300] | %.0f |\n", bench(libm_sin, g));
    std::printf("| atan2 | y, x in [-1, 1] | %.0f |\n",
                bench([&](double v) { return core_atan2(v, 1.0 - 2.0 * v * v); }, e));
}
