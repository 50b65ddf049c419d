#!/usr/bin/env python3
"""Writes the constants block of src/special_math.cpp: the polynomial and
series coefficients behind core_lgamma, core_digamma, core_trigamma and the
Bessel functions.

Every value is worked out with mpmath at 40 significant digits (the fitted
functions at 120, where they cancel) and rounded once to double, so the
literals do not depend on the libm of the machine that ran this script. The
output is hex-float text, which every C++17 compiler reads exactly.

    python3 tools/gen-special-math-constants.py          # rewrite the block
    python3 tools/gen-special-math-constants.py --check  # fail if it is stale
"""
import os
import sys

import mpmath as mp

mp.mp.dps = 40

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CPP = os.path.join(ROOT, "src", "special_math.cpp")
BEGIN = "/* BEGIN GENERATED CONSTANTS (tools/gen-special-math-constants.py) */"
END = "/* END GENERATED CONSTANTS */"

# Polynomial fits on t in [-1/2, 1/2]: number of coefficients, each chosen so
# that the fit's relative error is below 1e-18 (checked below).
LGAMMA_NEAR1_N = 32
LGAMMA_NEAR2_N = 22
DIGAMMA_ROOT_N = 26
# Piecewise fits on [a, b], in t = (x - (a+b)/2) / (b - a), of the functions
# whose direct forms cancel: log(k) - digamma(k) for the gamma-shape solver,
# 1 - I1(x)/I0(x) for the von Mises one (and I1/I0 itself there).
LOG_MINUS_DIGAMMA_PIECES = [(1, 2), (2, 4), (4, 8), (8, 12)]
LOG_MINUS_DIGAMMA_N = 26
BESSEL_COMPLEMENT_PIECES = [(1, 2), (2, 4), (4, 6), (6, 8), (8, 12), (12, 16), (16, 20)]
BESSEL_COMPLEMENT_N = 22
# Asymptotic series: terms used at and above the switch points in the C++.
STIRLING_N = 9       # x >= 12
DIGAMMA_ASYM_N = 9   # x >= 12
TRIGAMMA_ASYM_N = 10 # x >= 12
BESSEL_ASYM_N = 32   # x >= 20
SINPI_N = 11         # |r| <= 1/4
COSPI_N = 11


def hexd(v):
    return float(v).hex()


def careful(fn):
    """fn(t) evaluated with 120 more digits: the fitted quotients cancel near
    their removable singularity."""
    def f(t):
        t = mp.mpf(t)
        with mp.extradps(120):
            return +fn(t)
    return f


def fit(fn, n, label):
    f = careful(fn)
    coef = mp.chebyfit(f, [-0.5, 0.5], n)
    return coef, check_fit(f, coef, n, label)


def check_fit(f, coef, n, label):
    grid = [t for t in mp.linspace(-0.5, 0.5, 1001) if t != 0]
    err = max(abs(mp.polyval(coef, t) - f(t)) / abs(f(t)) for t in grid)
    if err > 1e-18:
        raise SystemExit("%s: fit error %s with %d coefficients" % (label, mp.nstr(err, 3), n))
    return err


def piecewise(fn, pieces, n, label):
    rows, worst = [], mp.mpf(0)
    for a, b in pieces:
        mid, width = mp.mpf(a + b) / 2, mp.mpf(b - a)
        f = careful(lambda t, mid=mid, width=width: fn(mid + width * t))
        coef = mp.chebyfit(f, [-0.5, 0.5], n)
        worst = max(worst, check_fit(f, coef, n, "%s on [%d, %d]" % (label, a, b)))
        rows.append(coef)
    return rows, worst


def table(name, rows, comment):
    lines = ["/* %s */" % comment, "static const double %s[%d][%d] = {" % (name, len(rows), len(rows[0]))]
    for row in rows:
        body = array("x", row, "").split("\n")[2:-1]
        lines.append("    {")
        lines.extend("    " + b for b in body)
        lines.append("    },")
    lines.append("};")
    return "\n".join(lines)


def bernoulli_terms(n, scale):
    return [mp.bernoulli(2 * k) / scale(k) for k in range(1, n + 1)]


def bessel_asym(nu, n):
    """(-1)^k a_k(nu) of I_nu(x) ~ e^x / sqrt(2 pi x) sum_k (-1)^k a_k(nu) / x^k."""
    out, term = [], mp.mpf(1)
    for k in range(1, n + 1):
        term *= -(4 * nu * nu - (2 * k - 1) ** 2) / (mp.mpf(8) * k)
        out.append(term)
    return out


def array(name, values, comment):
    lines = ["/* %s */" % comment, "static const double %s[%d] = {" % (name, len(values))]
    row = []
    for v in values:
        row.append(hexd(v) + ",")
        if len(row) == 3:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return "\n".join(lines)


def scalar(name, value, comment):
    return "static const double %s = %s; /* %s */" % (name, hexd(value), comment)


def block():
    x0 = mp.findroot(mp.digamma, mp.mpf("1.4616"))
    x0_hi = mp.mpf(float(x0))
    x0_lo = x0 - x0_hi
    near1, e1 = fit(lambda t: mp.loggamma(1 + t) / t, LGAMMA_NEAR1_N, "lgamma near 1")
    near2, e2 = fit(lambda t: mp.loggamma(2 + t) / t, LGAMMA_NEAR2_N, "lgamma near 2")
    root, e3 = fit(lambda t: mp.digamma(mp.mpf(1.5) + t) / (mp.mpf(1.5) + t - x0),
                   DIGAMMA_ROOT_N, "digamma near its root")
    lmd, e4 = piecewise(lambda k: mp.log(k) - mp.digamma(k), LOG_MINUS_DIGAMMA_PIECES,
                        LOG_MINUS_DIGAMMA_N, "log - digamma")
    bc, e5 = piecewise(lambda x: 1 - mp.besseli(1, x) / mp.besseli(0, x), BESSEL_COMPLEMENT_PIECES,
                       BESSEL_COMPLEMENT_N, "1 - I1/I0")
    stirling = bernoulli_terms(STIRLING_N, lambda k: 2 * k * (2 * k - 1))
    dig = bernoulli_terms(DIGAMMA_ASYM_N, lambda k: 2 * k)
    tri = bernoulli_terms(TRIGAMMA_ASYM_N, lambda k: 1)
    sinpi = [(-1) ** j * mp.pi ** (2 * j + 1) / mp.factorial(2 * j + 1) for j in range(SINPI_N)]
    cospi = [(-1) ** j * mp.pi ** (2 * j) / mp.factorial(2 * j) for j in range(COSPI_N)]
    i0 = bessel_asym(0, BESSEL_ASYM_N)
    i1 = bessel_asym(1, BESSEL_ASYM_N)
    parts = [
        BEGIN,
        "/* Fit errors (relative, max over 1000 points): lgamma near 1 %s, near 2 %s,"
        % (mp.nstr(e1, 2), mp.nstr(e2, 2)),
        " * digamma near its root %s, log - digamma %s, 1 - I1/I0 %s. */"
        % (mp.nstr(e3, 2), mp.nstr(e4, 2), mp.nstr(e5, 2)),
        array("lgamma_near1", near1,
              "lgamma(1 + t) / t, t in [-1/2, 1/2], highest power first"),
        array("lgamma_near2", near2,
              "lgamma(2 + t) / t, t in [-1/2, 1/2], highest power first"),
        array("digamma_near_root", root,
              "digamma(3/2 + t) / (3/2 + t - x0), t in [-1/2, 1/2], highest power first"),
        array("log_minus_digamma_upper", [b for a, b in LOG_MINUS_DIGAMMA_PIECES],
              "log(k) - digamma(k): upper ends of the pieces"),
        array("log_minus_digamma_mid", [(a + b) / 2 for a, b in LOG_MINUS_DIGAMMA_PIECES],
              "their midpoints"),
        array("log_minus_digamma_width", [b - a for a, b in LOG_MINUS_DIGAMMA_PIECES],
              "their widths"),
        table("log_minus_digamma_fit", lmd,
              "log(k) - digamma(k) on each piece, in t = (k - mid) / width, highest power first"),
        array("bessel_complement_upper", [b for a, b in BESSEL_COMPLEMENT_PIECES],
              "1 - I1(x)/I0(x): upper ends of the pieces"),
        array("bessel_complement_mid", [(a + b) / 2 for a, b in BESSEL_COMPLEMENT_PIECES],
              "their midpoints"),
        array("bessel_complement_width", [b - a for a, b in BESSEL_COMPLEMENT_PIECES],
              "their widths"),
        table("bessel_complement_fit", bc,
              "1 - I1(x)/I0(x) on each piece, in t = (x - mid) / width, highest power first"),
        scalar("digamma_root_hi", x0_hi, "x0, the positive root of digamma, head"),
        scalar("digamma_root_lo", x0_lo, "x0 minus the head"),
        array("stirling", stirling, "B_2k / (2k (2k - 1)), k = 1, 2, ..."),
        array("digamma_asym", dig, "B_2k / (2k), k = 1, 2, ..."),
        array("trigamma_asym", tri, "B_2k, k = 1, 2, ..."),
        array("sinpi_taylor", sinpi, "(-1)^j pi^(2j+1) / (2j+1)!, j = 0, 1, ..."),
        array("cospi_taylor", cospi, "(-1)^j pi^(2j) / (2j)!, j = 0, 1, ..."),
        array("bessel_i0_asym", i0,
              "I0(x) sqrt(2 pi x) e^-x ~ 1 + sum_k c_k / x^k: c_1, c_2, ..."),
        array("bessel_i0_minus_i1_asym", [a - b for a, b in zip(i0, i1)],
              "the same for (I0(x) - I1(x)) sqrt(2 pi x) e^-x, whose constant term is 0"),
        scalar("half_log_2pi_minus_half", mp.log(2 * mp.pi) / 2 - mp.mpf(1) / 2,
               "log(2 pi) / 2 - 1/2"),
        scalar("log_2pi", mp.log(2 * mp.pi), "log(2 pi)"),
        scalar("log_pi", mp.log(mp.pi), "log(pi)"),
        scalar("pi_squared", mp.pi ** 2, "pi^2"),
        scalar("pi_value", mp.pi, "pi"),
        END,
    ]
    return "\n".join(parts)


def main():
    with open(CPP) as f:
        text = f.read()
    start = text.index(BEGIN)
    stop = text.index(END) + len(END)
    new = text[:start] + block() + text[stop:]
    if "--check" in sys.argv:
        if new != text:
            raise SystemExit("src/special_math.cpp: generated constants are stale")
        return
    with open(CPP, "w") as f:
        f.write(new)


if __name__ == "__main__":
    main()
