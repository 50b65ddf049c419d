#!/usr/bin/env bash
# Builds bench/exp_log_accuracy.cpp and bench/exp_log_speed.cpp with R's C++
# compiler and flags (those the package is built with) and prints their
# markdown tables: the ulp error of core_exp/core_log against long double
# expl/logl, then ns per call beside libm.
#
#   bash bench/exp_log_accuracy.sh              # 1e7 arguments per range
#   COUNT=1000000 bash bench/exp_log_accuracy.sh
#   SPEED=0 bash bench/exp_log_accuracy.sh      # accuracy only
set -euo pipefail
cd "$(dirname "$0")/.."

R=${R:-R}
COUNT=${COUNT:-10000000}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-exp-log.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

CXX=$("$R" CMD config CXX17)
CXXSTD=$("$R" CMD config CXX17STD)
FLAGS=$("$R" CMD config CXX17FLAGS)
echo "compiler: $CXX $CXXSTD $FLAGS ($($CXX --version | head -1))"
echo
# shellcheck disable=SC2086
$CXX $CXXSTD $FLAGS -Isrc bench/exp_log_accuracy.cpp src/core_math.cpp -o "$WORK/accuracy"
"$WORK/accuracy" "$COUNT"
if [ "${SPEED:-1}" != 0 ]; then
  echo
  # shellcheck disable=SC2086
  $CXX $CXXSTD $FLAGS -Isrc bench/exp_log_speed.cpp src/core_math.cpp -o "$WORK/speed"
  "$WORK/speed" "$COUNT"
fi
