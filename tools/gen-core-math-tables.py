#!/usr/bin/env python3
"""Writes the tables of src/core_math.cpp and the constants block of
src/core_math.h for Velmora's own exp and log.

Every value is worked out in 60-digit decimal arithmetic (Python's decimal
module rounds exp, ln and power correctly) and rounded once to double, so the
literals do not depend on the libm of the machine that ran this script. The
output is hex-float text, which every C++17 compiler reads exactly.

    python3 tools/gen-core-math-tables.py          # rewrite both files
    python3 tools/gen-core-math-tables.py --check  # fail if either is stale
"""
import decimal
import os
import struct
import sys
from decimal import Decimal as D

decimal.getcontext().prec = 60

EXP_N = 128   # exp: x = (e*128 + j) ln2/128 + r
LOG_N = 128   # log: 128 subintervals of the reduced argument

# The reduced log argument z = x / 2^k has bit patterns in
# [LOG_OFF, LOG_OFF + 2^52). The offset is 0.6875 moved down by half a
# subinterval so that 1.0 sits inside subinterval 80 rather than on its edge:
# that subinterval gets c = 1 exactly, and arguments near 1 then reduce with
# no table term to cancel against.
LOG_OFF = 0x3fe6000000000000 - (1 << 44)
LOG_ONE_INDEX = 80

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CPP = os.path.join(ROOT, "src", "core_math.cpp")
HDR = os.path.join(ROOT, "src", "core_math.h")
BEGIN = "/* BEGIN GENERATED CONSTANTS (tools/gen-core-math-tables.py) */"
END = "/* END GENERATED CONSTANTS */"

LN2 = D(2).ln()


def bits_to_double(u):
    return struct.unpack("<d", struct.pack("<Q", u))[0]


def to_double(v):
    # str -> float is correctly rounded in CPython, so this is round-to-nearest.
    f = float(str(v))
    # Guard against the decimal itself being a double-rounding hazard: the
    # result must be one of the two doubles that bracket v.
    assert abs(D(f) - v) <= abs(D(next_after(f, 1)) - v)
    assert abs(D(f) - v) <= abs(D(next_after(f, -1)) - v)
    return f


def next_after(f, direction):
    u = struct.unpack("<q", struct.pack("<d", f))[0]
    if f == 0.0:
        return 5e-324 if direction > 0 else -5e-324
    u += 1 if (direction > 0) == (f > 0) else -1
    return struct.unpack("<d", struct.pack("<q", u))[0]


def round_to_multiple(v, step_exp):
    """v rounded to the nearest multiple of 2^step_exp (ties to even)."""
    scaled = (v * D(2) ** (-step_exp)).to_integral_value(rounding=decimal.ROUND_HALF_EVEN)
    return scaled * D(2) ** step_exp


def round_to_bits(v, nbits):
    """v rounded to nbits significant bits."""
    e = 0
    while D(2) ** (e + 1) <= abs(v):
        e += 1
    while D(2) ** e > abs(v):
        e -= 1
    return round_to_multiple(v, e - nbits + 1)


def hexf(f):
    if f == 0.0:
        return "0x0p+0"
    return float.hex(f)


def exp_tables():
    scale, tail = [], []
    for j in range(EXP_N):
        v = D(2) ** (D(j) / D(EXP_N))
        hi = to_double(v)
        scale.append(hi)
        # Relative, so that the kernel can fold it into the polynomial sum.
        tail.append(to_double((v - D(hi)) / D(hi)))
    return scale, tail


def log_tables():
    invc, logc_hi, logc_lo = [], [], []
    for i in range(LOG_N):
        lo = D(bits_to_double(LOG_OFF + i * (1 << 45)))
        hi = D(bits_to_double(LOG_OFF + (i + 1) * (1 << 45)))
        if i == LOG_ONE_INDEX:
            assert lo < 1 < hi
            ic = D(1)
        else:
            # 27 significant bits: the kernel multiplies it by a 26-bit head
            # of the argument and needs that product exact.
            ic = round_to_bits(D(2) / (lo + hi), 27)
        lc = -ic.ln()
        # Multiples of 2^-42, like ln2's head, so that k*ln2_hi + logc_hi is
        # exact for every exponent k.
        h = round_to_multiple(lc, -42)
        invc.append(to_double(ic))
        assert D(invc[-1]) == ic
        logc_hi.append(to_double(h))
        assert D(logc_hi[-1]) == h
        logc_lo.append(to_double(lc - h))
    return invc, logc_hi, logc_lo


def constants():
    ln2_n = LN2 / D(EXP_N)
    ln2_n_hi = round_to_multiple(ln2_n, -42)
    ln2_hi = round_to_multiple(LN2, -42)
    c = [
        ("VELMORA_EXP_INV_LN2_N", to_double(D(EXP_N) / LN2),
         "128/ln2"),
        ("VELMORA_EXP_LN2_N_HI", to_double(ln2_n_hi),
         "ln2/128, 35 bits: k times it is exact for |k| < 2^18"),
        ("VELMORA_EXP_LN2_N_LO", to_double(ln2_n - ln2_n_hi),
         "ln2/128 minus the head"),
        ("VELMORA_LOG_LN2_HI", to_double(ln2_hi),
         "ln2, 42 bits: k times it is exact for |k| < 2^11"),
        ("VELMORA_LOG_LN2_LO", to_double(LN2 - ln2_hi),
         "ln2 minus the head"),
    ]
    for n in range(2, 6):
        fact = 1
        for m in range(2, n + 1):
            fact *= m
        c.append(("VELMORA_EXP_C%d" % n, to_double(D(1) / D(fact)), "1/%d!" % n))
    for n in range(2, 8):
        sign = -1 if n % 2 == 0 else 1
        c.append(("VELMORA_LOG_C%d" % n, to_double(D(sign) / D(n)),
                  "%s1/%d" % ("-" if sign < 0 else "", n)))
    assert D(ln2_n_hi) * 2 ** 42 < 2 ** 35
    assert D(ln2_hi) * 2 ** 42 < 2 ** 42
    return c


def render_constants():
    lines = [BEGIN]
    for name, value, why in constants():
        lines.append("#define %s %s /* %s */" % (name, hexf(value), why))
    lines.append("#define VELMORA_LOG_OFF 0x%016xULL" % LOG_OFF)
    lines.append(END)
    return "\n".join(lines)


def render_array(kind, name, values):
    out = ["alignas(64) const %s %s[%d] = {" % (kind, name, len(values))]
    for k in range(0, len(values), 3):
        out.append("    " + ", ".join(hexf(v) for v in values[k:k + 3]) + ",")
    out.append("};")
    return "\n".join(out)


def render_cpp():
    scale, tail = exp_tables()
    invc, logc_hi, logc_lo = log_tables()
    parts = [
        "/* Generated by tools/gen-core-math-tables.py from 60-digit decimal",
        " * arithmetic; edit the script, not this file. */",
        '#include "core_math.h"',
        "",
        "/* 2^(j/128), nearest double. */",
        render_array("double", "velmora_exp_scale", scale),
        "",
        "/* (2^(j/128) - scale[j]) / scale[j]. */",
        render_array("double", "velmora_exp_tail", tail),
        "",
        "/* 1/c for subinterval i, 27 significant bits (exactly 1 for i = 80). */",
        render_array("double", "velmora_log_invc", invc),
        "",
        "/* -log(invc[i]) = log(c), rounded to a multiple of 2^-42 ... */",
        render_array("double", "velmora_log_logc_hi", logc_hi),
        "",
        "/* ... and the rest of it, nearest double. */",
        render_array("double", "velmora_log_logc_lo", logc_lo),
        "",
    ]
    return "\n".join(parts)


def header_with_constants(text):
    a = text.index(BEGIN)
    b = text.index(END) + len(END)
    return text[:a] + render_constants() + text[b:]


def main():
    check = "--check" in sys.argv[1:]
    with open(HDR) as f:
        hdr_old = f.read()
    hdr_new = header_with_constants(hdr_old)
    cpp_new = render_cpp()
    try:
        with open(CPP) as f:
            cpp_old = f.read()
    except FileNotFoundError:
        cpp_old = None
    if check:
        stale = [p for p, old, new in ((HDR, hdr_old, hdr_new), (CPP, cpp_old, cpp_new))
                 if old != new]
        for p in stale:
            print("stale: %s" % os.path.relpath(p, ROOT), file=sys.stderr)
        sys.exit(1 if stale else 0)
    with open(HDR, "w") as f:
        f.write(hdr_new)
    with open(CPP, "w") as f:
        f.write(cpp_new)


if __name__ == "__main__":
    main()
