/* R access to core_exp and core_log, for the tests: the fit calls them from
 * C++ directly. */
#include "core_math.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

typedef double (*scalar_fn)(double);
typedef void (*batch_fn)(const double *, double *, int);

static SEXP apply_core(SEXP x, SEXP batch, scalar_fn scalar, batch_fn block, const char *name)
{
    if (TYPEOF(x) != REALSXP)
        Rf_error("%s: x must be a double vector", name);
    if (TYPEOF(batch) != LGLSXP || XLENGTH(batch) != 1 || LOGICAL(batch)[0] == NA_LOGICAL)
        Rf_error("%s: batch must be TRUE or FALSE", name);
    const R_xlen_t n = XLENGTH(x);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    const double *in = REAL(x);
    double *res = REAL(out);
    if (LOGICAL(batch)[0]) {
        /* The batch forms count in int; long vectors go through in pieces. */
        const R_xlen_t piece = 1 << 20;
        for (R_xlen_t i = 0; i < n; i += piece)
            block(in + i, res + i, (int) (n - i < piece ? n - i : piece));
    } else {
        for (R_xlen_t i = 0; i < n; i++)
            res[i] = scalar(in[i]);
    }
    UNPROTECT(1);
    return out;
}

/* The one-argument forms the kernels call: their branch to the ordinary case
 * must not change a bit against the branch-free batch forms. */
static double exp_scalar(double x) { return core_exp_scalar(x); }
static double log_scalar(double x) { return core_log_scalar(x); }
static void exp_batch(const double *in, double *out, int count) { core_exp_batch(in, out, count); }
static void log_batch(const double *in, double *out, int count) { core_log_batch(in, out, count); }

extern "C" SEXP C_core_exp(SEXP x, SEXP batch)
{
    return apply_core(x, batch, exp_scalar, exp_batch, "core_exp");
}

extern "C" SEXP C_core_log(SEXP x, SEXP batch)
{
    return apply_core(x, batch, log_scalar, log_batch, "core_log");
}
