/* R access to the special functions, the M-step solvers and the
 * trigonometric functions, for the tests: the families call them from C++
 * directly. */
#include "core_trig.h"
#include "special_math.h"

#include <cstring>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

typedef double (*unary_fn)(double);
typedef double (*binary_fn)(double, double);

static const struct {
    const char *name;
    unary_fn fn;
} unary_table[] = {
    {"lgamma", core_lgamma},
    {"digamma", core_digamma},
    {"trigamma", core_trigamma},
    {"log1p", core_log1p},
    {"log_bessel_i0", core_log_bessel_i0},
    {"bessel_ratio_i1_i0", core_bessel_ratio_i1_i0},
    {"gamma_shape_from_log_ratio", gamma_shape_from_log_ratio},
    {"vonmises_concentration", vonmises_concentration},
    {"sin", core_sin},
    {"cos", core_cos},
};

static const struct {
    const char *name;
    binary_fn fn;
} binary_table[] = {
    {"student_t_df_update", student_t_df_update},
    {"atan2", core_atan2},
};

/*
 * name: a string, one of the names above; x: double vector; y: double
 * vector of length 1 or length(x), read only by the two-argument functions,
 * as their second argument: nu_prev of "student_t_df_update", and the
 * abscissa of "atan2" (fn(x[i], y[i]) = atan2(x[i], y[i]), as R's
 * atan2(y, x) reads). Returns a double vector as long as x.
 */
extern "C" SEXP C_special_math(SEXP name, SEXP x, SEXP y)
{
    if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1 || STRING_ELT(name, 0) == NA_STRING)
        Rf_error("special_math: name must be a string");
    if (TYPEOF(x) != REALSXP || TYPEOF(y) != REALSXP)
        Rf_error("special_math: x and y must be double vectors");
    const char *nm = CHAR(STRING_ELT(name, 0));
    const R_xlen_t n = XLENGTH(x), ny = XLENGTH(y);
    unary_fn fn = NULL;
    binary_fn fn2 = NULL;
    for (size_t i = 0; i < sizeof unary_table / sizeof *unary_table && !fn; i++)
        if (std::strcmp(nm, unary_table[i].name) == 0)
            fn = unary_table[i].fn;
    for (size_t i = 0; i < sizeof binary_table / sizeof *binary_table && !fn2; i++)
        if (std::strcmp(nm, binary_table[i].name) == 0)
            fn2 = binary_table[i].fn;
    if (!fn && !fn2)
        Rf_error("special_math: unknown function '%s'", nm);
    if (fn2 && ny != 1 && ny != n)
        Rf_error("special_math: y must have length 1 or length(x)");

    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    const double *in = REAL(x), *in2 = REAL(y);
    double *res = REAL(out);
    for (R_xlen_t i = 0; i < n; i++)
        res[i] = fn2 ? fn2(in[i], in2[ny == 1 ? 0 : i]) : fn(in[i]);
    UNPROTECT(1);
    return out;
}
