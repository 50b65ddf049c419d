// ns per call of libm exp/log, core_exp/core_log one at a time, and the batch
// forms, over the same 1e7 seeded arguments (best of 5 passes, after a warm-up
// pass). The arguments stream from memory in every variant, so the figures
// include the same load and store traffic. Printed as a markdown table.
//
// usage: exp_log_speed [arguments]   (default 10000000)
#include "core_math.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

static std::uint64_t rng_state = 42;
// One splitmix64 step: the counter and products wrap modulo 2^64, and the top 53 bits times 2^-53
// give a double in [0, 1). The fixed starting state runs on from one argument set to the next, so
// the same count reproduces the same arguments.
static double uniform01()
{
    std::uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return (double) ((z ^ (z >> 31)) >> 11) * 0x1p-53;
}

static volatile double sink;

template <class F>
static double best_ns(F run, const std::vector<double> &in, std::vector<double> &out)
{
    double best = 1e300;
    for (int pass = 0; pass <= 5; pass++) {
        const auto t0 = std::chrono::steady_clock::now();
        run(in.data(), out.data(), (int) in.size());
        const auto t1 = std::chrono::steady_clock::now();
        double acc = 0;
        // Sampling the output into a volatile keeps the results observable, so the optimiser
        // cannot drop the work in run. It happens after t1 and so stays out of the timing.
        for (std::size_t i = 0; i < out.size(); i += 4099)
            acc += out[i];
        sink = acc;
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / (double) in.size();
        if (pass > 0 && ns < best)
            best = ns;
    }
    return best;
}

int main(int argc, char **argv)
{
    const long n = argc > 1 ? std::atol(argv[1]) : 10000000L;
    struct { const char *fn, *label; double lo, hi; bool logscale; } sets[] = {
        {"exp", "[-30, 0] (the fit's shifted terms)", -30.0, 0.0, false},
        {"exp", "[-700, 700]", -700.0, 700.0, false},
        {"log", "[1, 64]", 1.0, 64.0, false},
        {"log", "[1e-300, 1e300] (log-uniform)", -300.0, 300.0, true},
    };
    std::vector<double> in(n), out(n);
    std::printf("| function | arguments | libm ns/call | core scalar ns/call | core batch ns/call |\n");
    std::printf("|---|---|---:|---:|---:|\n");
    for (const auto &s : sets) {
        for (long i = 0; i < n; i++) {
            const double v = s.lo + (s.hi - s.lo) * uniform01();
            // With logscale set, lo and hi are decimal exponents: v = -300 gives 1e-300 and v = 2
            // gives 100.
            in[i] = s.logscale ? std::pow(10.0, v) : v;
        }
        double libm, scalar, batch;
        // The first letter of fn selects the branch, so a new row must start with 'e' for exp;
        // anything else is timed as log. The scalar loops sit inside the lambdas, so run is called
        // once per pass in all three variants and the batch form gets the whole array in one call.
        if (s.fn[0] == 'e') {
            libm = best_ns([](const double *a, double *b, int m) { for (int i = 0; i < m; i++) b[i] = std::exp(a[i]); }, in, out);
            scalar = best_ns([](const double *a, double *b, int m) { for (int i = 0; i < m; i++) b[i] = core_exp(a[i]); }, in, out);
            batch = best_ns([](const double *a, double *b, int m) { core_exp_batch(a, b, m); }, in, out);
        } else {
            libm = best_ns([](const double *a, double *b, int m) { for (int i = 0; i < m; i++) b[i] = std::log(a[i]); }, in, out);
            scalar = best_ns([](const double *a, double *b, int m) { for (int i = 0; i < m; i++) b[i] = core_log(a[i]); }, in, out);
            batch = best_ns([](const double *a, double *b, int m) { core_log_batch(a, b, m); }, in, out);
        }
        std::printf("| %s | %s | %.2f | %.2f | %.2f |\n", s.fn, s.label, libm, scalar, batch);
        std::fflush(stdout);
    }
    return 0;
}
