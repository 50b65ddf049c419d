#!/usr/bin/env bash
# Builds bench/special_math_dump.cpp with R's C++ compiler and flags (those the
# package is built with) and scores its output against mpmath (python3 with
# mpmath), then times the functions with bench/special_math_speed.cpp: the
# markdown tables of bench/SPECIAL_MATH.md.
#
#   bash bench/special_math_accuracy.sh               # 10000 arguments per range
#   SPEED=0 bash bench/special_math_accuracy.sh       # accuracy only
#   COUNT=2000 JOBS=2 bash bench/special_math_accuracy.sh   # JOBS scoring processes (4)
#   ONLY=sin,cos,atan2 bash bench/special_math_accuracy.sh  # only these functions' ranges
set -euo pipefail
cd "$(dirname "$0")/.."

R=${R:-R}
COUNT=${COUNT:-10000}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-special-math.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

CXX=$("$R" CMD config CXX17)
CXXSTD=$("$R" CMD config CXX17STD)
FLAGS=$("$R" CMD config CXX17FLAGS)
echo "compiler: $CXX $CXXSTD $FLAGS ($($CXX --version | head -1))"
echo
# shellcheck disable=SC2086
$CXX $CXXSTD $FLAGS -Isrc bench/special_math_dump.cpp src/special_math.cpp src/core_math.cpp \
  src/core_trig.cpp -o "$WORK/dump"
# shellcheck disable=SC2086
"$WORK/dump" "$COUNT" ${ONLY:+"$ONLY"} > "$WORK/results.tsv"
JOBS=${JOBS:-4} python3 bench/special_math_accuracy.py < "$WORK/results.tsv"
if [ "${SPEED:-1}" != 0 ]; then
  echo
  # shellcheck disable=SC2086
  $CXX $CXXSTD $FLAGS -Isrc bench/special_math_speed.cpp src/special_math.cpp src/core_math.cpp \
    src/core_trig.cpp -o "$WORK/speed"
  "$WORK/speed"
fi
