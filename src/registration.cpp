/*
 * Tells R which native routines this library offers to .Call and closes off other ways of reaching
 * them. The declarations must agree with the definitions elsewhere, because C linkage carries no
 * argument types for the linker to compare.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

/* Defined in fit_call.cpp. */
extern "C" SEXP C_thmm_fit(SEXP O, SEXP X, SEXP G, SEXP H, SEXP init, SEXP trans,
                           SEXP model, SEXP kappa, SEXP maxit, SEXP minit, SEXP tol,
                           SEXP verbose);
/* Defined in sequences_call.cpp. */
extern "C" SEXP C_thmm_fit_sequences(SEXP O, SEXP X, SEXP lengths, SEXP G, SEXP H,
                                     SEXP init, SEXP trans, SEXP control);
extern "C" SEXP C_thmm_estep(SEXP O, SEXP X, SEXP lengths, SEXP G, SEXP H, SEXP init,
                             SEXP trans, SEXP control);
extern "C" SEXP C_thmm_solve(SEXP statistics, SEXP nseq, SEXP observed, SEXP G, SEXP H,
                             SEXP init, SEXP trans, SEXP control);

/* Defined in value_hash.cpp. */
extern "C" SEXP C_hash_doubles(SEXP values);

/* Defined in core_math_call.cpp. */
extern "C" SEXP C_core_exp(SEXP x, SEXP batch);
extern "C" SEXP C_core_log(SEXP x, SEXP batch);
/* Defined in worker_pool.cpp. */
extern "C" SEXP C_pool_shutdown(void);
/* Defined in special_math_call.cpp. */
extern "C" SEXP C_special_math(SEXP name, SEXP x, SEXP y);

// The number is the count of SEXP arguments, which R checks at each .Call; it must change together
// with the signature. The NULL row ends the table, so new entries go above it.
static const R_CallMethodDef call_routines[] = {
    {"C_thmm_fit", (DL_FUNC) &C_thmm_fit, 12},
    {"C_thmm_fit_sequences", (DL_FUNC) &C_thmm_fit_sequences, 8},
    {"C_thmm_estep", (DL_FUNC) &C_thmm_estep, 8},
    {"C_thmm_solve", (DL_FUNC) &C_thmm_solve, 8},
    {"C_hash_doubles", (DL_FUNC) &C_hash_doubles, 1},
    {"C_core_exp", (DL_FUNC) &C_core_exp, 2},
    {"C_core_log", (DL_FUNC) &C_core_log, 2},
    {"C_special_math", (DL_FUNC) &C_special_math, 3},
    {"C_pool_shutdown", (DL_FUNC) &C_pool_shutdown, 0},
    {NULL, NULL, 0}
};

// R runs this when it loads the library and finds it by name: the part after R_init_ must match
// the library's name.
extern "C" attribute_visible void R_init_Velmora(DllInfo *dll)
{
    R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
    // Turns off the search for symbols that are not in the table.
    R_useDynamicSymbols(dll, FALSE);
    // Makes R code pass the registered symbol objects; a routine name given as a string is
    // refused.
    R_forceSymbols(dll, TRUE);
}
