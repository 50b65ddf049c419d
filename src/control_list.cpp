#include "control_list.h"

#include <string.h>

/* The options of a fit of many sequences, each read once by name; the first
 * six are required, the others have defaults (renormalise: log-space
 * posterior rows that drifted from summing to 1 are renormalised). */
static const char *const control_names[] = {"model", "kappa", "maxit", "minit", "tol",
                                            "verbose", "threads", "estimate_kappa",
                                            "normalise", "variance_floor", "arithmetic",
                                            "filtered", "renormalise"};
/* Far beyond any machine's cores; keeps the per-worker scratch bounded. */
static const int max_threads = 1024;
static const int n_control = sizeof control_names / sizeof control_names[0];

/* NULL when the list has no element of that name. */
static SEXP find_entry(SEXP control, const char *name)
{
    SEXP names = Rf_getAttrib(control, R_NamesSymbol);
    const R_xlen_t len = Rf_xlength(control);
    for (R_xlen_t i = 0; i < len; i++)
        if (strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(control, i);
    return NULL;
}

static SEXP control_entry(SEXP control, const char *name)
{
    SEXP value = find_entry(control, name);
    if (!value)
        Rf_error("'control' has no element '%s'", name);
    return value;
}

static SEXP scalar_entry(SEXP control, const char *name)
{
    SEXP value = control_entry(control, name);
    const int type = TYPEOF(value);
    if ((type != REALSXP && type != INTSXP && type != LGLSXP) || Rf_xlength(value) != 1)
        Rf_error("'control' element '%s' must be a single number", name);
    return value;
}

static int control_int(SEXP control, const char *name)
{
    const int value = Rf_asInteger(scalar_entry(control, name));
    if (value == NA_INTEGER)
        Rf_error("'control' element '%s' must be a whole number", name);
    return value;
}

static double control_real(SEXP control, const char *name)
{
    return Rf_asReal(scalar_entry(control, name));
}

static int control_flag(SEXP control, const char *name)
{
    if (!find_entry(control, name))
        return 0;
    return control_int(control, name) != 0;
}

static void check_control_names(SEXP control)
{
    if (TYPEOF(control) != VECSXP)
        Rf_error("'control' must be a list");
    SEXP names = Rf_getAttrib(control, R_NamesSymbol);
    const R_xlen_t len = Rf_xlength(control);
    if (len > 0 && TYPEOF(names) != STRSXP)
        Rf_error("'control' must be a named list");
    for (R_xlen_t i = 0; i < len; i++) {
        const char *name = CHAR(STRING_ELT(names, i));
        int known = 0;
        for (int k = 0; k < n_control; k++)
            known = known || strcmp(name, control_names[k]) == 0;
        if (!known)
            Rf_error("'control' has an unknown element '%s'", name);
        for (R_xlen_t k = 0; k < i; k++)
            if (strcmp(name, CHAR(STRING_ELT(names, k))) == 0)
                Rf_error("'control' has the element '%s' more than once", name);
    }
}

void read_controls(SEXP control, em_controls *ctl)
{
    check_control_names(control);
    ctl->model = control_int(control, "model");
    if (ctl->model != MODEL_SQDIST && ctl->model != MODEL_OU && ctl->model != MODEL_GAUSSIAN)
        Rf_error("'control' element 'model' must be 0 (squared distance), 1 (OU) or 2 (gaussian)");
    ctl->kappa = control_real(control, "kappa");
    ctl->maxit = control_int(control, "maxit");
    if (ctl->maxit < 0 || ctl->maxit == INT_MAX)
        Rf_error("'control' element 'maxit' must be a non-negative integer");
    ctl->minit = control_int(control, "minit");
    ctl->tol = control_real(control, "tol");
    ctl->verbose = control_int(control, "verbose");
    ctl->threads = find_entry(control, "threads") ? control_int(control, "threads") : 1;
    if (ctl->threads < 1 || ctl->threads > max_threads)
        Rf_error("'control' element 'threads' must be a whole number from 1 to %d",
                 max_threads);
    /* Every flag is read, so a bad value is refused whatever the model. */
    const int estimate_kappa = control_flag(control, "estimate_kappa");
    const int normalise = control_flag(control, "normalise");
    ctl->estimate_kappa = ctl->model == MODEL_SQDIST && estimate_kappa;
    /* A kappa that moves makes only the normalised likelihood monotone. */
    ctl->normalise = ctl->estimate_kappa || normalise;
    ctl->scaled = find_entry(control, "arithmetic") ? control_int(control, "arithmetic") : 0;
    if (ctl->scaled != 0 && ctl->scaled != 1)
        Rf_error("'control' element 'arithmetic' must be 0 (log space) or 1 (scaled)");
    ctl->filtered = control_flag(control, "filtered");
    ctl->renormalise = control_flag(control, "renormalise");
}

/* Lower bounds of the gaussian variances, one per column of O. */
const double *variance_floor(SEXP control, int K)
{
    SEXP floor = find_entry(control, "variance_floor");
    if (!floor || TYPEOF(floor) != REALSXP || Rf_xlength(floor) != K)
        Rf_error("'control' element 'variance_floor' must be a double vector with one "
                 "value per column of 'O'");
    const double *value = REAL(floor);
    for (int k = 0; k < K; k++)
        if (!(value[k] > 0) || !R_finite(value[k]))
            Rf_error("'control' element 'variance_floor' must be positive and finite");
    return value;
}

