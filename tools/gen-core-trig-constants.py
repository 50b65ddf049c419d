#!/usr/bin/env python3
"""Writes the constants block of src/core_trig.cpp: the sine and cosine
series, the parts of pi/2 for the argument reduction, the bits of 2/pi for
the reduction of huge arguments, and the arctangent fit with its offsets.

Every value is worked out with mpmath at 60 significant digits (the fitted
arctangent quotient at 120 more, where it cancels) and rounded once to
double, so the literals do not depend on the libm of the machine that ran
this script. The output is hex-float text, which every C++17 compiler reads
exactly.

    python3 tools/gen-core-trig-constants.py          # rewrite the block
    python3 tools/gen-core-trig-constants.py --check  # fail if it is stale
"""
import os
import sys

import mpmath as mp

mp.mp.dps = 60

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CPP = os.path.join(ROOT, "src", "core_trig.cpp")
BEGIN = "/* BEGIN GENERATED CONSTANTS (tools/gen-core-trig-constants.py) */"
END = "/* END GENERATED CONSTANTS */"

# Taylor terms past the leading ones on |r| <= pi/4 (+ a little): the first
# term left out is below 2e-19 of the result.
SIN_N = 9   # sin r = r + r^3 S(r^2)
COS_N = 9   # cos r = 1 - r^2/2 + r^4 C(r^2)
# atan s = s + s^3 A(s^2) on |s| <= 7/16, A a Chebyshev fit in s^2.
ATAN_FROM = mp.mpf(7) / 16
ATAN_N = 17
# The 2/pi bits: enough 32-bit words for the largest double's exponent plus
# the window of 224 bits the reduction reads.
TWO_OVER_PI_WORDS = 40
# The arctangent offsets: atan(c) for the pieces t in [0, 7/16], [7/16, 11/16],
# [11/16, 1].
ATAN_CENTRES = [mp.mpf(0), mp.mpf(1) / 2, mp.mpf(1)]


def hexd(v):
    return float(v).hex()


def array(name, values, comment, per_row=3, fmt=hexd, ctype="double"):
    lines = ["/* %s */" % comment, "static const %s %s[%d] = {" % (ctype, name, len(values))]
    row = []
    for v in values:
        row.append(fmt(v) + ",")
        if len(row) == per_row:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return "\n".join(lines)


def scalar(name, value, comment):
    return "static const double %s = %s; /* %s */" % (name, hexd(value), comment)


def head_bits(v, bits):
    """v rounded toward zero to its leading `bits` significant bits."""
    e = int(mp.floor(mp.log(abs(v), 2)))
    scale = mp.mpf(2) ** (bits - 1 - e)
    return mp.floor(v * scale) / scale


def atan_fit():
    def g(z):
        z = mp.mpf(z)
        with mp.extradps(120):
            if z == 0:
                return mp.mpf(-1) / 3
            s = mp.sqrt(z)
            return +((mp.atan(s) - s) / (s * z))
    top = ATAN_FROM ** 2
    coef = mp.chebyfit(g, [0, top], ATAN_N)
    err = max(abs((mp.polyval(coef, z) - g(z)) * mp.sqrt(z) ** 3) / mp.atan(mp.sqrt(z))
              for z in mp.linspace(top / 1000, top, 1000))
    if err > 1e-18:
        raise SystemExit("atan fit: error %s with %d coefficients" % (mp.nstr(err, 3), ATAN_N))
    return coef, err


def hi_lo(v):
    hi = mp.mpf(float(v))
    return hi, mp.mpf(float(v - hi))


def block():
    pio2 = mp.pi / 2
    p1 = head_bits(pio2, 33)
    p2 = head_bits(pio2 - p1, 33)
    p3 = head_bits(pio2 - p1 - p2, 33)
    p4 = pio2 - p1 - p2 - p3
    sin_c = [(-1) ** (j + 1) / mp.factorial(2 * j + 3) for j in range(SIN_N)][::-1]
    cos_c = [(-1) ** j / mp.factorial(2 * j + 4) for j in range(COS_N)][::-1]
    frac = 2 / mp.pi
    with mp.workdps(TWO_OVER_PI_WORDS * 10 + 40):
        frac = 2 / mp.pi
        words = []
        for _ in range(TWO_OVER_PI_WORDS):
            frac *= 2 ** 32
            w = int(mp.floor(frac))
            words.append(w)
            frac -= w
    fit, err = atan_fit()
    # offsets by case: |y| <= |x| with x > 0, |y| > |x| with x > 0, then x < 0
    offsets_hi, offsets_lo = [], []
    for c in ATAN_CENTRES:
        a = mp.atan(c)
        for v in (a, mp.pi / 2 - a, mp.pi - a, mp.pi / 2 + a):
            hi, lo = hi_lo(v)
            offsets_hi.append(hi)
            offsets_lo.append(lo)
    pio2_hi, pio2_lo = hi_lo(pio2)
    parts = [
        BEGIN,
        "/* atan fit error (relative, max over 1000 points): %s. */" % mp.nstr(err, 2),
        array("sin_series", sin_c, "(-1)^(j+1) / (2j+3)!, j = %d .. 0 (highest power of r^2 first)" % (SIN_N - 1)),
        array("cos_series", cos_c, "(-1)^j / (2j+4)!, j = %d .. 0 (highest power of r^2 first)" % (COS_N - 1)),
        array("atan_series", fit, "(atan(s) - s) / s^3 in z = s^2, |s| <= 7/16, highest power first"),
        array("atan_offset_hi", offsets_hi,
              "for atan(c), c = 0, 1/2, 1: atan(c), pi/2 - atan(c), pi - atan(c), pi/2 + atan(c)",
              per_row=4),
        array("atan_offset_lo", offsets_lo, "each of them minus its double", per_row=4),
        array("two_over_pi_bits", words, "the bits of 2/pi after the point, 32 to a word",
              per_row=6, fmt=lambda w: "0x%08xU" % w, ctype="std::uint32_t"),
        scalar("pio2_1", p1, "pi/2, its leading 33 bits"),
        scalar("pio2_2", p2, "the next 33 bits"),
        scalar("pio2_3", p3, "the next 33 bits"),
        scalar("pio2_4", p4, "the rest, rounded"),
        scalar("pio2_hi", pio2_hi, "pi/2 rounded"),
        scalar("pio2_lo", pio2_lo, "pi/2 minus pio2_hi"),
        scalar("two_over_pi", 2 / mp.pi, "2/pi"),
        scalar("pi_rounded", mp.pi, "pi"),
        scalar("pio4_rounded", mp.pi / 4, "pi/4"),
        scalar("three_pio4_rounded", 3 * mp.pi / 4, "3 pi/4"),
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
            raise SystemExit("src/core_trig.cpp: generated constants are stale")
        return
    with open(CPP, "w") as f:
        f.write(new)


if __name__ == "__main__":
    main()
