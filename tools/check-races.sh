#!/usr/bin/env bash
# Data-race check of the worker pool: builds Velmora with g++'s
# ThreadSanitizer and runs a battery of threaded fits under it (every model,
# both arithmetics, 1 to 8 threads, many short sequences and one long one,
# the E-step entry, an interrupt-free fork), then builds it again with a race
# planted in the pool and checks that the same battery reports it. R itself
# is not rebuilt: the TSan runtime is preloaded, and address-space
# randomisation is turned off for the run, which TSan's memory layout needs
# on current kernels. Fails on any report from the clean build, and when the
# planted race goes unseen.
#
#   bash tools/check-races.sh            # or: make races
#   KEEP=1 bash tools/check-races.sh     # keep the builds and logs
set -euo pipefail
cd "$(dirname "$0")/.."

CXX_BIN=${CXX_BIN:-g++}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-races.XXXXXX")
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$WORK"' EXIT; else echo "work area: $WORK"; fi

libtsan=$("$CXX_BIN" -print-file-name=libtsan.so)
if [ ! -e "$libtsan" ]; then
  echo "no TSan runtime found for $CXX_BIN (looked for libtsan.so)" >&2
  exit 1
fi
norandom=()
if command -v setarch > /dev/null; then norandom=(setarch "$(uname -m)" -R); fi
# R's own binary, not the Rscript front end, which does not start under the
# preloaded runtime.
R_HOME_DIR=$(R RHOME)

mkdir -p "$WORK/pkg"
tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' --exclude='*.Rcheck' \
    --exclude='Velmora_*.tar.gz' -cf - . | tar -xf - -C "$WORK/pkg"

cat > "$WORK/battery.R" <<'BATTERY'
library(Velmora)
set.seed(7)
# large enough that every phase is shared among the workers rather than run
# on the calling thread
n <- 120000
state <- rep(rep(1:3, length.out = n / 60), each = 60)
O <- cbind(rnorm(n, c(0, 4, 8)[state]), rnorm(n, c(0, 3, 0)[state]))
O[sample(n, 500)] <- NA
many <- rep(60L, n / 60)
ou <- thmm_simulate(40000, G = cbind(c(-2, 4), c(1, 2)), init = c(0.5, 0.5),
                    trans = matrix(c(.95, .05, .05, .95), 2), model = "ou", kappa = 0.5)$O
fits <- 0
for (threads in c(1L, 2L, 3L, 8L)) for (arithmetic in c("scaled", "log")) {
  for (model in c("sqdist", "gaussian")) {
    thmm_fit(O, nstates = 3, model = model, lengths = many, threads = threads,
             arithmetic = arithmetic, maxit = 4, tol = 0)
    thmm_fit(O, nstates = 3, model = model, threads = threads, arithmetic = arithmetic,
             maxit = 4, tol = 0)
    fits <- fits + 2
  }
  thmm_fit(ou, nstates = 2, model = "ou", kappa = 0.5, lengths = rep(200L, 200),
           threads = threads, arithmetic = arithmetic, maxit = 4, tol = 0)
  fits <- fits + 1
}
fit <- thmm_fit(O, nstates = 3, lengths = many, threads = 4, maxit = 3, tol = 0)
invisible(predict(fit, newdata = O, lengths = many, threads = 4))
kids <- parallel::mclapply(1:2, function(i)
  thmm_fit(O, nstates = 3, lengths = many, threads = 2, maxit = 2, tol = 0)$loglik,
  mc.cores = 2)
stopifnot(!vapply(kids, inherits, NA, "try-error"))
cat("threaded fits run:", fits + 3, "\n")
BATTERY

# Builds the package with TSan (plus `extra` flags) and runs the battery;
# prints the number of TSan reports.
run_battery() {
  local name=$1 extra=$2
  mkdir -p "$WORK/$name/lib" "$WORK/$name/reports"
  local san="-fsanitize=thread -fno-omit-frame-pointer"
  cat > "$WORK/$name/Makevars" <<MAKEVARS
CXX17FLAGS = -g -O1 $san $extra
CXXFLAGS = -g -O1 $san $extra
LDFLAGS = $san
MAKEVARS
  R_MAKEVARS_USER="$WORK/$name/Makevars" R CMD INSTALL --preclean --no-test-load --no-multiarch \
    -l "$WORK/$name/lib" "$WORK/pkg" > "$WORK/$name/install.log" 2>&1 ||
    { cat "$WORK/$name/install.log" >&2; return 1; }
  grep -q -- '-fsanitize=thread' "$WORK/$name/install.log" ||
    { echo "the sanitizer flags did not reach the compiler" >&2; return 1; }
  R_LIBS="$WORK/$name/lib${R_LIBS:+:$R_LIBS}" LD_PRELOAD="$libtsan" \
    TSAN_OPTIONS="halt_on_error=0:exitcode=0:report_signal_unsafe=0:die_after_fork=0:log_path=$WORK/$name/reports/tsan" \
    R_HOME="$R_HOME_DIR" "${norandom[@]}" "$R_HOME_DIR/bin/exec/R" --vanilla -s \
    -f "$WORK/battery.R" > "$WORK/$name/run.log" 2>&1 ||
    { cat "$WORK/$name/run.log" >&2; return 1; }
  grep -h "threaded fits run" "$WORK/$name/run.log" >&2 || true
  cat "$WORK/$name"/reports/tsan* 2> /dev/null | grep -c "WARNING: ThreadSanitizer" || true
}

clean=$(run_battery clean "")
planted=$(run_battery planted "-DVELMORA_PLANTED_RACE")
echo "clean build: $clean ThreadSanitizer reports; planted race: $planted reports"
status=0
if [ "$clean" -ne 0 ]; then
  cat "$WORK"/clean/reports/tsan* >&2
  echo "race check FAILED: ThreadSanitizer reported races in the clean build" >&2
  status=1
fi
if [ "$planted" -eq 0 ]; then
  echo "race check FAILED: the planted race went unseen, so the check cannot bite" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "race check passed"
exit "$status"
