/* The transition model of an entry routine's 'trans' argument: a double
 * S x S matrix is one table for every step; a list with the elements
 * "coefficients", "role" and "design" is the multinomial logit of each row's
 * covariates. Anything else is refused as a table of the wrong shape. */
#include "transition_call.h"

#include <string.h>

static const char *const wrong_shape = "'init' or 'trans' has the wrong dimensions";

static SEXP list_element(SEXP list, const char *name)
{
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP)
        return NULL;
    const R_xlen_t len = Rf_xlength(list);
    for (R_xlen_t i = 0; i < len; i++)
        if (strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(list, i);
    return NULL;
}

static int is_logit(SEXP trans)
{
    return TYPEOF(trans) == VECSXP && Rf_isNull(Rf_getAttrib(trans, R_DimSymbol)) &&
           !Rf_inherits(trans, "data.frame") && list_element(trans, "coefficients") != NULL;
}

SEXP copy_transitions(SEXP trans, int *nprotect)
{
    if (!is_logit(trans)) {
        SEXP copy = PROTECT(Rf_duplicate(trans));
        (*nprotect)++;
        return copy;
    }
    /* The coefficients are fitted in the copy; the design and the roles are
     * only read, and stay shared with the caller's list. */
    SEXP copy = PROTECT(Rf_shallow_duplicate(trans));
    (*nprotect)++;
    SEXP names = Rf_getAttrib(trans, R_NamesSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(trans); i++)
        if (strcmp(CHAR(STRING_ELT(names, i)), "coefficients") == 0)
            SET_VECTOR_ELT(copy, i, Rf_duplicate(VECTOR_ELT(trans, i)));
    return copy;
}

static void read_homogeneous(SEXP trans, int S, int threads, transition_model *tm)
{
    if (TYPEOF(trans) != REALSXP || !Rf_isMatrix(trans) || Rf_nrows(trans) != S ||
        Rf_ncols(trans) != S || Rf_xlength(trans) != (R_xlen_t) S * S)
        Rf_error("%s", wrong_shape);
    homogeneous_transitions(REAL(trans), S, threads, tm);
}

/* Every row must be able to go somewhere: a row of zeros would leave the
 * chain nowhere to be. A row with any entry that is not zero has exactly
 * one reference. */
static void check_roles(SEXP role, int S)
{
    if (TYPEOF(role) != INTSXP || !Rf_isMatrix(role) || Rf_nrows(role) != S ||
        Rf_ncols(role) != S || Rf_xlength(role) != (R_xlen_t) S * S)
        Rf_error("'trans' element 'role' must be an integer %d x %d matrix", S, S);
    const int *r = INTEGER(role);
    for (int i = 0; i < S; i++) {
        int references = 0;
        for (int j = 0; j < S; j++) {
            const int v = r[i + (idx) j * S];
            if (v != TRANSITION_ZERO && v != TRANSITION_FREE && v != TRANSITION_REFERENCE)
                Rf_error("'trans' element 'role' must hold 0 (zero), 1 (free) or 2 (reference)");
            references += v == TRANSITION_REFERENCE;
        }
        if (references != 1)
            Rf_error("'trans' element 'role' must have one reference (2) in every row");
    }
}

static void read_logit(SEXP trans, int S, idx rows, int threads, transition_model *tm)
{
    SEXP coef = list_element(trans, "coefficients");
    SEXP role = list_element(trans, "role");
    SEXP design = list_element(trans, "design");
    SEXP dim = coef ? Rf_getAttrib(coef, R_DimSymbol) : R_NilValue;
    if (!coef || TYPEOF(coef) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 3 ||
        INTEGER(dim)[0] != S || INTEGER(dim)[1] != S || INTEGER(dim)[2] < 1 ||
        Rf_xlength(coef) != (R_xlen_t) S * S * INTEGER(dim)[2])
        Rf_error("'trans' element 'coefficients' must be a double %d x %d x Q array, Q >= 1",
                 S, S);
    const int Q = INTEGER(dim)[2];
    if (!role)
        Rf_error("'trans' has no element 'role'");
    check_roles(role, S);
    const double *z = NULL;
    if (rows > 0) {
        if (!design || TYPEOF(design) != REALSXP || !Rf_isMatrix(design) ||
            Rf_nrows(design) != rows || Rf_ncols(design) != Q ||
            Rf_xlength(design) != (R_xlen_t) rows * Q)
            Rf_error("'trans' element 'design' must be a double matrix with the rows of "
                     "'O' and one column per coefficient");
        z = REAL(design);
        for (R_xlen_t q = 0; q < Rf_xlength(design); q++)
            if (!R_finite(z[q]))
                Rf_error("'trans' element 'design' must be finite");
    }
    logit_transitions(REAL(coef), INTEGER(role), z, rows, S, Q, threads, tm);
}

void read_transitions(SEXP trans, int S, idx rows, int threads, transition_model *tm)
{
    if (is_logit(trans))
        read_logit(trans, S, rows, threads, tm);
    else
        read_homogeneous(trans, S, threads, tm);
}
