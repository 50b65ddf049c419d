#!/usr/bin/env bash
# Builds Velmora with g++'s AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite against that build (the robustness, interrupt and
# determinism tests included; the child R processes they start load the same
# build). R itself is not rebuilt: the ASan runtime is preloaded into every R
# process, and leak detection is off because R keeps its own allocations until
# exit. Fails on any test failure and on any sanitizer report.
#
#   bash tools/check-sanitizers.sh            # or: make sanitizers
#   KEEP=1 bash tools/check-sanitizers.sh     # keep the build and logs
set -euo pipefail
cd "$(dirname "$0")/.."

CXX_BIN=${CXX_BIN:-g++}
RSCRIPT=${RSCRIPT:-Rscript}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-sanitizers.XXXXXX")
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$WORK"' EXIT; else echo "work area: $WORK"; fi

"$RSCRIPT" tools/install-deps.R testthat

libasan=$("$CXX_BIN" -print-file-name=libasan.so)
if [ ! -e "$libasan" ]; then
  echo "no ASan runtime found for $CXX_BIN (looked for libasan.so)" >&2
  exit 1
fi

# The package sources only: no git data, build products or check directories.
mkdir -p "$WORK/pkg" "$WORK/lib" "$WORK/reports"
tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' --exclude='*.Rcheck' \
    --exclude='Velmora_*.tar.gz' -cf - . | tar -xf - -C "$WORK/pkg"

# The package compiles as C++17, so CXX17FLAGS is what reaches the compiler;
# CXXFLAGS is set too in case the standard ever changes.
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cat > "$WORK/Makevars" <<EOF
CXX17FLAGS = -g -O1 $san
CXXFLAGS = -g -O1 $san
LDFLAGS = $san
EOF
# Loading the instrumented library needs the preloaded runtime, which the
# install step does not have, hence --no-test-load.
R_MAKEVARS_USER="$WORK/Makevars" R CMD INSTALL --no-test-load --no-multiarch \
  -l "$WORK/lib" "$WORK/pkg" > "$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; exit 1; }
if ! grep -q -- '-fsanitize=address' "$WORK/install.log"; then
  cat "$WORK/install.log"
  echo "the sanitizer flags did not reach the compiler" >&2
  exit 1
fi

status=0
(
  cd "$WORK/pkg/tests/testthat"
  export R_LIBS="$WORK/lib${R_LIBS:+:$R_LIBS}"
  export LD_PRELOAD="$libasan"
  export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$WORK/reports/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$WORK/reports/ubsan"
  "$RSCRIPT" -e '
    options(warn = 1)
    res <- testthat::test_dir(".", package = "Velmora", load_package = "installed",
                              reporter = "summary", stop_on_failure = FALSE)
    df <- as.data.frame(res)
    cat(sprintf("tests: %d expectations, %d failed, %d errors, %d skipped\n",
                sum(df$nb), sum(df$failed), sum(df$error), sum(df$skipped)))
    quit(status = if (sum(df$failed) + sum(df$error)) 1 else 0)'
) 2>&1 | tee "$WORK/tests.log" || status=$?

reports=$(find "$WORK/reports" -type f | sort)
if [ -n "$reports" ]; then
  echo "== sanitizer reports =="
  for f in $reports; do echo "-- $f"; cat "$f"; done
  status=1
fi
if grep -E -q 'runtime error|ERROR: AddressSanitizer' "$WORK/tests.log"; then
  echo "sanitizer report in the test output" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitizer check FAILED" >&2
  exit "$status"
fi
echo "sanitizer check passed: no AddressSanitizer or UndefinedBehaviorSanitizer report"
