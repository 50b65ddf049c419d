#!/usr/bin/env python3
"""Scores the output of bench/special_math_dump.cpp against mpmath at 40
digits and prints a markdown table: per function and range, the largest
error in ulps of the reference (the spacing of doubles at it), the largest
relative and absolute errors, the share of results equal to the reference rounded to
double, and the worst argument. For the solvers the reference is the root
of the same equation, at the same double arguments, found by mpmath.

    special_math_dump 10000 | JOBS=4 python3 bench/special_math_accuracy.py

JOBS worker processes (default 4) score the lines.
"""
import os
import sys
from collections import OrderedDict
from multiprocessing import Pool

import mpmath as mp

mp.mp.dps = 40


def ratio(x):
    return mp.besseli(1, x) / mp.besseli(0, x)


def log_i0(x):
    # I0 = 1 + x^2/4 + ...: enough digits that the log of it keeps 40 of its own
    extra = int(-2 * mp.log10(x)) + 10 if x < 1 else 0
    with mp.extradps(extra):
        return +mp.log(mp.besseli(0, x))


def log_minus_digamma(k):
    return mp.log(k) - mp.digamma(k)


def bracketed_root(f, lo, hi):
    # 30 digits beyond the 40 kept, for the cancellation inside f
    with mp.extradps(30):
        return +mp.findroot(f, (lo, hi), solver="illinois", verify=False, maxsteps=400)


def gamma_shape(s):
    # log k - digamma k = s; the root lies in [1/(2s), 1/s]
    return bracketed_root(lambda k: log_minus_digamma(k) - s, 1 / (2 * s), 1 / s)


def vonmises(r):
    if r == 0:
        return mp.mpf(0)
    return bracketed_root(lambda k: ratio(k) - r, 2 * r, 2 * r / (1 - r * r))


def t_df(c, nu_prev):
    a = (nu_prev + 1) / 2
    s = -1 - c + log_minus_digamma(a)
    return 2 * gamma_shape(s)


REFERENCE = {
    "lgamma": lambda x, y: mp.log(abs(mp.gamma(x))) if x < 0 else mp.loggamma(x),
    "digamma": lambda x, y: mp.digamma(x),
    "trigamma": lambda x, y: mp.zeta(2, x) if x > 0 else mp.psi(1, x),
    "log_bessel_i0": lambda x, y: log_i0(x),
    "bessel_ratio_i1_i0": lambda x, y: ratio(x),
    "gamma_shape_from_log_ratio": lambda x, y: gamma_shape(x),
    "vonmises_concentration": lambda x, y: vonmises(x),
    "t_df_update": lambda x, y: t_df(x, y),
    # mpmath raises its working precision by the argument's magnitude to
    # reduce it, so the huge arguments are scored exactly too
    "sin": lambda x, y: mp.sin(x),
    "cos": lambda x, y: mp.cos(x),
    "atan2": lambda x, y: mp.atan2(x, y),
}


def ulp_at(r):
    a = abs(r)
    if a == 0:
        return mp.mpf(2) ** -1074
    e = int(mp.floor(mp.log(a, 2)))
    if mp.mpf(2) ** e > a:
        e -= 1
    if mp.mpf(2) ** (e + 1) <= a:
        e += 1
    return mp.mpf(2) ** max(e - 52, -1074)


def score(line):
    fn, label, xs, ys, rs = line.rstrip("\n").split("\t")
    x, y, ours = float.fromhex(xs), float.fromhex(ys), float.fromhex(rs)
    ref = REFERENCE[fn](mp.mpf(x), mp.mpf(y))
    err_ulp = float(abs(mp.mpf(ours) - ref) / ulp_at(ref))
    # relative error only for normal results: subnormal ones have fewer bits
    rel = float(abs(mp.mpf(ours) - ref) / abs(ref)) if abs(ref) >= mp.mpf(2) ** -1022 else 0.0
    return fn, label, x, err_ulp, rel, float(abs(mp.mpf(ours) - ref)), ours == float(ref)


def main():
    lines = sys.stdin.readlines()
    with Pool(int(os.environ.get("JOBS", "4"))) as pool:
        scored = pool.map(score, lines, chunksize=200)
    stats = OrderedDict()
    for fn, label, x, err_ulp, rel, err_abs, exact in scored:
        st = stats.setdefault((fn, label), [0, 0.0, 0.0, 0, None, 0.0])
        st[0] += 1
        if st[4] is None or err_ulp > st[1]:
            st[1], st[4] = err_ulp, x
        st[2] = max(st[2], rel)
        st[3] += exact
        st[5] = max(st[5], err_abs)
    print("| function | range | arguments | max ulp | max relative | max absolute | correctly rounded"
          " | worst argument |")
    print("|---|---|---:|---:|---:|---:|---:|---|")
    for (fn, label), (n, worst, rel, exact, wx, err_abs) in stats.items():
        print("| %s | %s | %d | %.2f | %.1e | %.1e | %.2f%% | %s |"
              % (fn, label, n, worst, rel, err_abs, 100.0 * exact / n, float.hex(wx)))


if __name__ == "__main__":
    main()
