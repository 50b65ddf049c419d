#!/usr/bin/env bash
# Compiles one program over src/core_math.h and src/special_math.cpp three
# ways -- R's own compiler and flags, -O0, and -O3 -mavx2 -mfma -- runs each
# over the same seeded battery of arguments for core_exp and core_log, scalar
# and batch, and for the special functions and M-step solvers of
# special_math.h, and for the sine, cosine and atan2 of core_trig.h, and
# fails unless all three give the same bits (and each batch form the bits of
# its scalar form, core_sincos those of core_sin and core_cos). -mfma is the
# build in which a contracted multiply-add would show.
#
#   bash tools/check-math-bits.sh          # COUNT=1000000 arguments by default
set -euo pipefail
cd "$(dirname "$0")/.."

R=${R:-R}
COUNT=${COUNT:-1000000}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-math-bits.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

cat > "$WORK/dump.cpp" <<'CPP'
// Writes, for a seeded battery of arguments, the bits of core_exp and
// core_log (scalar, then batch), then those of the special functions and
// solvers, to stdout; exits 1 if a batch result differs from the scalar one.
#include "core_math.h"
#include "core_trig.h"
#include "special_math.h"
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static std::uint64_t state = 20240611;
static std::uint64_t next_u64()
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

int main(int argc, char **argv)
{
    const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::vector<double> x(n);
    for (long i = 0; i < n; i++) {
        const double u = (double) (next_u64() >> 11) * 0x1p-53;
        switch (i % 4) {
        case 0: x[i] = -760.0 + 1480.0 * u; break;        // the whole exp range and past it
        case 1: x[i] = -40.0 * u; break;                  // the fit's shifted terms
        case 2: {                                         // any bit pattern: log's range, NaNs
            std::uint64_t b = next_u64();
            std::memcpy(&x[i], &b, 8);
            break;
        }
        default: x[i] = 1.0 + (u - 0.5) * 0x1p-5; break; // log near 1
        }
    }
    const double special[] = {0.0, -0.0, 1.0, -1.0, 1.0 / 0.0, -1.0 / 0.0, 0x1p-1074, 0x1p-1022,
                              709.78, 709.79, -745.13, -745.14, -708.4};
    for (unsigned k = 0; k < sizeof special / sizeof *special && k < (unsigned) n; k++)
        x[k * 7] = special[k];

    std::vector<double> es(n), eb(n), ls(n), lb(n);
    for (long i = 0; i < n; i++) {
        es[i] = core_exp(x[i]);
        ls[i] = core_log(x[i]);
    }
    // odd count, so the padded last block runs as well
    core_exp_batch(x.data(), eb.data(), (int) n);
    core_log_batch(x.data(), lb.data(), (int) n);
    if (std::memcmp(es.data(), eb.data(), n * 8) != 0 || std::memcmp(ls.data(), lb.data(), n * 8) != 0) {
        std::fprintf(stderr, "batch and scalar results differ\n");
        return 1;
    }
    std::fwrite(es.data(), 8, n, stdout);
    std::fwrite(ls.data(), 8, n, stdout);
    std::fwrite(eb.data(), 8, n, stdout);
    std::fwrite(lb.data(), 8, n, stdout);

    // The special functions are slower: a quarter as many arguments, drawn
    // over their own ranges, each run through every function.
    const long m = n / 4 + 1;
    std::vector<double> a(m), b(m), out(m);
    for (long i = 0; i < m; i++) {
        const double u = (double) (next_u64() >> 11) * 0x1p-53;
        const double v = (double) (next_u64() >> 11) * 0x1p-53;
        switch (i % 6) {
        case 0: a[i] = 30.0 * u; break;                       // around the zeros and poles
        case 1: a[i] = -30.0 * u; break;                      // reflection
        case 2: {                                             // any bit pattern
            std::uint64_t bits = next_u64();
            std::memcpy(&a[i], &bits, 8);
            break;
        }
        case 3: a[i] = std::ldexp(1.0 + u, (int) (v * 2000.0) - 1000); break;  // wide, positive
        case 4: a[i] = 1.0 - std::ldexp(u, -(int) (v * 50.0)); break;        // near 1 from below
        default: a[i] = 5.0 + 40.0 * u; break;                // the Bessel switch at 20
        }
        b[i] = std::ldexp(1.0 + v, (int) (u * 40.0) - 10);    // nu_prev for the t update
    }
    a[0] = 0.0; a[1] = -0.0; a[2] = 1.0 / 0.0; a[3] = -1.0 / 0.0; a[4] = 1.0; a[5] = 2.0;
    double (*const unary[])(double) = {core_lgamma, core_digamma, core_trigamma, core_log1p,
                                       core_log_bessel_i0, core_bessel_ratio_i1_i0,
                                       gamma_shape_from_log_ratio, vonmises_concentration};
    for (auto fn : unary) {
        for (long i = 0; i < m; i++)
            out[i] = fn(a[i]);
        std::fwrite(out.data(), 8, m, stdout);
    }
    for (long i = 0; i < m; i++)
        out[i] = student_t_df_update(-1.0 - std::ldexp(a[i] < 0 ? -a[i] : a[i], -4), b[i]);
    std::fwrite(out.data(), 8, m, stdout);

    // Sine, cosine and atan2: the same count, over both argument reductions
    // and every quadrant of atan2.
    std::vector<double> s(m), c(m), s2(m), c2(m);
    for (long i = 0; i < m; i++) {
        const double u = (double) (next_u64() >> 11) * 0x1p-53;
        const double v = (double) (next_u64() >> 11) * 0x1p-53;
        const double sign = (next_u64() & 1) ? -1.0 : 1.0;
        switch (i % 5) {
        case 0: a[i] = sign * 10.0 * u; break;                            // the first turns
        case 1: a[i] = sign * 0x1p20 * u; break;                          // Cody-Waite
        case 2: a[i] = (double) (long) (sign * 0x1p21 * u) * 1.5707963267948966; break; // near k pi/2
        case 3: a[i] = sign * std::ldexp(1.0 + u, (int) (v * 1043.0) - 20); break; // exact reduction
        default: {                                                         // any bit pattern
            std::uint64_t bits = next_u64();
            std::memcpy(&a[i], &bits, 8);
            break;
        }
        }
        b[i] = (i % 3 == 2) ? a[i] * (0.5 + v)
                            : sign * std::ldexp(1.0 + v, (int) (u * 200.0) - 100);  // the abscissa
    }
    const double edge[] = {0.0, -0.0, 1.0 / 0.0, -1.0 / 0.0, 0x1p-1074, 1.0};
    for (unsigned k = 0; k < 36 && k < (unsigned) m; k++) {
        a[k] = edge[k % 6];
        b[k] = edge[k / 6];
    }
    for (long i = 0; i < m; i++) {
        s[i] = core_sin(a[i]);
        c[i] = core_cos(a[i]);
        core_sincos(a[i], &s2[i], &c2[i]);
        out[i] = core_atan2(a[i], b[i]);
    }
    if (std::memcmp(s.data(), s2.data(), m * 8) != 0 || std::memcmp(c.data(), c2.data(), m * 8) != 0) {
        std::fprintf(stderr, "core_sincos differs from core_sin and core_cos\n");
        return 1;
    }
    std::fwrite(s.data(), 8, m, stdout);
    std::fwrite(c.data(), 8, m, stdout);
    std::fwrite(out.data(), 8, m, stdout);
    return 0;
}
CPP

CXX=$("$R" CMD config CXX17)
CXXSTD=$("$R" CMD config CXX17STD)
RFLAGS=$("$R" CMD config CXX17FLAGS)
status=0
for build in default O0 avx2fma; do
  case $build in
    default) flags="$RFLAGS" ;;
    O0)      flags="-O0" ;;
    avx2fma) flags="-O3 -mavx2 -mfma" ;;
  esac
  # shellcheck disable=SC2086
  $CXX $CXXSTD $flags -Isrc "$WORK/dump.cpp" src/core_math.cpp src/special_math.cpp src/core_trig.cpp -o "$WORK/dump-$build"
  "$WORK/dump-$build" "$((COUNT + 1))" > "$WORK/$build.bin" || status=1
  printf '%-8s %s  (%s %s)\n' "$build" "$(sha256sum < "$WORK/$build.bin" | cut -c1-16)" "$CXX" "$flags"
done
for build in O0 avx2fma; do
  if ! cmp -s "$WORK/default.bin" "$WORK/$build.bin"; then
    echo "bits differ between the default build and $build" >&2
    status=1
  fi
done
if [ "$status" = 0 ]; then
  echo "same bits in all builds, batch equal to scalar ($((COUNT + 1)) arguments each for exp and log," \
       "$(( (COUNT + 1) / 4 + 1 )) for each special function, solver, sin, cos and atan2)"
fi
exit $status
