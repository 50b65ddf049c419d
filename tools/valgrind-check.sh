#!/usr/bin/env bash
# valgrind memcheck of the native routines: runs, inside one R process under
# valgrind, every test file that calls them in that process (all but the
# robustness and interrupt tests, whose calls run in child R processes), then a
# batch of the robustness generator's malformed and extreme calls of each .Call
# routine (C_thmm_fit and C_thmm_fit_sequences) in-process.
# Fails when valgrind reports any error whose stack passes through Velmora's
# library; errors wholly inside R or the system libraries are counted and
# printed but do not fail the check (silence them with a suppression file).
# Test failures are reported but do not fail it either: at valgrind's speed a
# test with a time bound can fail without any memory fault (VALGRIND_TESTS=strict
# makes them count).
#
#   bash tools/valgrind-check.sh                      # or: make valgrind
#   VALGRIND_CASES=2000 bash tools/valgrind-check.sh  # robustness cases per routine (default 400)
#   VALGRIND_SUPP=my.supp bash tools/valgrind-check.sh
#   KEEP=1 bash tools/valgrind-check.sh               # keep the build and logs
#
# Takes 7 to 25 minutes on this machine, depending on its load: valgrind runs R
# some 30 times slower.
set -euo pipefail
cd "$(dirname "$0")/.."

RSCRIPT=${RSCRIPT:-Rscript}
CASES=${VALGRIND_CASES:-400}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-valgrind.XXXXXX")
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$WORK"' EXIT; else echo "work area: $WORK"; fi

if ! command -v valgrind > /dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
    apt-get install -y -qq valgrind > /dev/null
  else
    echo "valgrind is not installed" >&2
    exit 1
  fi
fi
"$RSCRIPT" tools/install-deps.R testthat

mkdir -p "$WORK/pkg" "$WORK/lib"
tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' --exclude='*.Rcheck' \
    --exclude='Velmora_*.tar.gz' -cf - . | tar -xf - -C "$WORK/pkg"
# Debug information for source lines in the reports; optimisation as usual.
printf 'CXX17FLAGS = -g -O2\nCXXFLAGS = -g -O2\n' > "$WORK/Makevars"
R_MAKEVARS_USER="$WORK/Makevars" R CMD INSTALL --no-multiarch -l "$WORK/lib" "$WORK/pkg" \
  > "$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; exit 1; }

cat > "$WORK/run.R" <<EOF
library(testthat)
setwd("$WORK/pkg/tests/testthat")
res <- as.data.frame(test_dir(".", package = "Velmora", load_package = "installed",
                              filter = "^(?!(robustness|interrupt)$)", perl = TRUE,
                              reporter = "summary", stop_on_failure = FALSE))
cat(sprintf("tests: %d files, %d expectations, %d failed, %d errors\n",
            length(unique(res\$file)), sum(res\$nb), sum(res\$failed), sum(res\$error)))
source("helper-robustness.R")
batches <- c(fit = 900000L, sequences = 1900000L)
for (routine in names(batches)) {
  log <- sprintf("$WORK/robustness-%s.tsv", routine)
  # Verbose cases print progress lines; they are not wanted here.
  invisible(capture.output(run_robustness_batch(batches[[routine]], 1L, $CASES, log,
                                                routine = routine)))
  rows <- read_robustness_log(log)
  rows <- rows[!rows\$outcome %in% c("start", "gc"), ]
  cat(sprintf("robustness cases of %s in-process: %d (%d errors, %d results), %d judged wrong\n",
              routine, nrow(rows), sum(rows\$outcome == "error"),
              sum(rows\$outcome == "result"), sum(nzchar(rows\$verdict))))
}
quit(status = if (sum(res\$failed) + sum(res\$error)) 3 else 0)
EOF

supp=()
if [ -n "${VALGRIND_SUPP:-}" ]; then supp=(--suppressions="$VALGRIND_SUPP"); fi
vg="valgrind --tool=memcheck --error-exitcode=42 --track-origins=yes --leak-check=no --num-callers=30 ${supp[*]:-} --log-file=$WORK/memcheck.%p.log"
status=0
R_LIBS="$WORK/lib${R_LIBS:+:$R_LIBS}" R -d "$vg" --vanilla --no-echo -f "$WORK/run.R" \
  2>&1 | tee "$WORK/run.log" || status=$?
# 42: valgrind saw errors; which of them are Velmora's is decided below.
if [ "$status" -eq 42 ]; then status=0; fi
if [ "$status" -eq 3 ]; then
  echo "some tests failed under valgrind (see above)"
  if [ "${VALGRIND_TESTS:-}" != strict ]; then status=0; fi
fi

# One report per error: the lines between two blank "==pid==" lines that
# start with the kind of error. It is Velmora's when its stack passes through the
# library (by name, by its routine, or by one of its source files).
awk '
  /^==[0-9]+== *$/ { if (block != "") flush(); next }
  { sub(/^==[0-9]+== /, ""); block = block $0 "\n" }
  function flush() {
    if (block ~ /^(Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination|Argument|Invalid free)/) {
      total++
      if (block ~ /Velmora\.so|C_thmm_fit|\((driver|fit_call|sequences_call|workspace|inference|reestimation|registration)\.cpp:[0-9]+\)/) { ours++; print "---- error in Velmora:\n" block > "/dev/stderr" }
    }
    block = ""
  }
  END { if (block != "") flush(); printf "valgrind: %d errors in all, %d in Velmora code\n", total, ours; exit (ours > 0) }
' "$WORK"/memcheck.*.log || status=1
grep -h "ERROR SUMMARY" "$WORK"/memcheck.*.log | sort | uniq -c

if [ "$status" -ne 0 ]; then
  echo "valgrind check FAILED" >&2
  exit "$status"
fi
echo "valgrind check passed: no memcheck error in Velmora code"
