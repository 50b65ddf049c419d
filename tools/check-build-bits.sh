#!/usr/bin/env bash
# Builds the package three ways -- R's own flags, -O0, and -O3 -mavx2 -mfma
# (the build where any contracted multiply-add or vendor math would show) --
# runs the seeded battery of bench/identity.R with each, and fails unless
# every fit is identical() to the one from R's own flags.
#
#   bash tools/check-build-bits.sh        # or: make build-bits
set -euo pipefail
cd "$(dirname "$0")/.."
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-build-bits.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
[ -n "${KEEP:-}" ] && trap - EXIT && echo "work area: $WORK"

tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' --exclude='*.Rcheck' \
    --exclude='Velmora_*.tar.gz' -cf - . | tar -xf - -C "$WORK"


build() {  # name, CXXFLAGS
  mkdir -p "$WORK/lib-$1"
  printf 'CXXFLAGS = %s\nCXX17FLAGS = %s\n' "$2" "$2" > "$WORK/Makevars-$1"
  rm -f "$WORK"/src/*.o "$WORK"/src/*.so
  R_MAKEVARS_USER="$WORK/Makevars-$1" "$R" CMD INSTALL --preclean --no-multiarch \
    -l "$WORK/lib-$1" "$WORK" > "$WORK/install-$1.log" 2>&1 ||
    { cat "$WORK/install-$1.log"; exit 1; }
}

build default "$("$R" CMD config CXXFLAGS)"
build O0 "-O0 -g"
build O3fma "-O3 -mavx2 -mfma"

"$RSCRIPT" bench/identity.R save "$WORK/lib-default" "$WORK/battery.rds"
status=0
for flavour in O0 O3fma; do
  echo "== $flavour"
  "$RSCRIPT" bench/identity.R compare "$WORK/lib-$flavour" "$WORK/battery.rds" || status=1
done
exit $status
