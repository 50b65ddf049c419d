/*
 * Turns a named R list of fit options into an em_controls and ties its column groups to the data.
 * read_controls checks the names, reads the values and sets up either the groups in the list or
 * one group of the model's family with its column count still open. resolve_groups must follow
 * once the size of O is known: it fills in or checks the columns and gives each group its slice of
 * the columns of G. Bad input ends in Rf_error, which does not return, and the group arrays come
 * from R_alloc, so R reclaims them and nothing is freed here.
 */
#include "control_list.h"
#include "family.h"

#include <limits.h>
#include <string.h>

/* The options of a fit of many sequences, each read once by name; the first
 * six are required (model unless groups name the families), the others have
 * defaults (renormalise: log-space posterior rows that drifted from summing
 * to 1 are renormalised). */
static const char *const control_names[] = {"model", "kappa", "maxit", "minit", "tol",
                                            "verbose", "threads", "estimate_kappa",
                                            "normalise", "variance_floor", "arithmetic",
                                            "filtered", "groups", "renormalise"};
/* Far beyond any machine's cores; keeps the per-worker scratch bounded. */
static const int max_threads = 1024;
// Derived from the table, so adding a name to control_names is enough for check_control_names to
// accept it.
static const int n_control = sizeof control_names / sizeof control_names[0];

/* NULL when the list has no element of that name. */
static SEXP find_entry(SEXP control, const char *name)
{
    // A non-empty list must have names before it gets here, since STRING_ELT needs a character
    // vector; check_control_names and read_groups see to that. An empty list needs none because
    // the loop does not run. The first match wins.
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

// Logical values are accepted beside doubles and integers, so a flag may be given as TRUE or as 1.
// Strings, NULL and longer vectors are refused before any conversion.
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
    // Rf_asInteger returns NA_INTEGER for NA, for NaN and for doubles outside the range of int, so
    // this one test refuses them all.
    if (value == NA_INTEGER)
        Rf_error("'control' element '%s' must be a whole number", name);
    return value;
}

static double control_real(SEXP control, const char *name)
{
    return Rf_asReal(scalar_entry(control, name));
}

// An absent flag counts as 0 and any non-zero integer as 1. NA is refused by control_int instead
// of being taken as true.
static int control_flag(SEXP control, const char *name)
{
    if (!find_entry(control, name))
        return 0;
    return control_int(control, name) != 0;
}

// Runs before any lookup, because find_entry relies on the names being there. An empty list passes
// here and is refused at the first required entry.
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
        // Compares with the earlier names alone, which finds each pair once. Without this,
        // find_entry would silently use the first of two equal names and ignore the second.
        for (R_xlen_t k = 0; k < i; k++)
            if (strcmp(name, CHAR(STRING_ELT(names, k))) == 0)
                Rf_error("'control' has the element '%s' more than once", name);
    }
}

static const char *const groups_shape =
    "'control' element 'groups' must be a list of groups, each a list of 'family' (a "
    "name) and 'columns' (the columns of 'O' it reads, from 1)";

static SEXP group_entry(SEXP group, const char *name)
{
    if (TYPEOF(group) != VECSXP)
        Rf_error("%s", groups_shape);
    SEXP value = find_entry(group, name);
    if (!value || Rf_getAttrib(group, R_NamesSymbol) == R_NilValue)
        Rf_error("%s", groups_shape);
    return value;
}

/* The optional 'levels' of a group: per column its number of levels, a
 * positive integer each. */
static const int *group_levels(SEXP group, int columns)
{
    SEXP levels = find_entry(group, "levels");
    // Absence is not an error here: resolve_groups refuses the group later if its family cannot do
    // without the levels.
    if (!levels)
        return NULL;
    if (TYPEOF(levels) != INTSXP || Rf_xlength(levels) != columns)
        Rf_error("'control' element 'groups': 'levels' must be an integer vector with one "
                 "count per column of its group");
    const int *given = INTEGER(levels);
    int *value = (int *) R_alloc((size_t) columns, sizeof(int));
    for (int c = 0; c < columns; c++) {
        if (given[c] == NA_INTEGER || given[c] < 1)
            Rf_error("'control' element 'groups': 'levels' must be positive whole numbers");
        value[c] = given[c];
    }
    return value;
}

/* The families of the groups and their columns as given (from 1); checked
 * against O by resolve_groups. */
static void read_groups(SEXP setup, em_controls *ctl)
{
    if (TYPEOF(setup) != VECSXP || Rf_xlength(setup) < 1 || Rf_xlength(setup) > INT_MAX / 2)
        Rf_error("%s", groups_shape);
    const int ngroups = (int) Rf_xlength(setup);
    // R_alloc does not clear the memory. The loop sets family, columns, column and levels;
    // param_offset and param_columns stay unset until resolve_groups fills them.
    column_group *groups = (column_group *) R_alloc((size_t) ngroups, sizeof(column_group));
    for (int g = 0; g < ngroups; g++) {
        SEXP group = VECTOR_ELT(setup, g);
        if (TYPEOF(group) != VECSXP || Rf_getAttrib(group, R_NamesSymbol) == R_NilValue)
            Rf_error("%s", groups_shape);
        SEXP family = group_entry(group, "family");
        SEXP columns = group_entry(group, "columns");
        if (TYPEOF(family) != STRSXP || Rf_xlength(family) != 1 ||
            STRING_ELT(family, 0) == NA_STRING || TYPEOF(columns) != INTSXP ||
            Rf_xlength(columns) < 1 || Rf_xlength(columns) > INT_MAX / 2)
            Rf_error("%s", groups_shape);
        const char *name = CHAR(STRING_ELT(family, 0));
        groups[g].family = find_family(name);
        if (!groups[g].family)
            Rf_error("'control' element 'groups' names an unknown family '%s' (the families "
                     "are %s)", name, family_names());
        groups[g].columns = (int) Rf_xlength(columns);
        int *column = (int *) R_alloc((size_t) groups[g].columns, sizeof(int));
        const int *given = INTEGER(columns);
        for (int c = 0; c < groups[g].columns; c++)
            column[c] = given[c] == NA_INTEGER ? -1 : given[c] - 1;
        groups[g].column = column;
        groups[g].levels = group_levels(group, groups[g].columns);
    }
    ctl->groups = groups;
    ctl->ngroups = ngroups;
}

/* One group of the model's family over every column, its columns set once
 * the columns of O are known. */
static void model_group(const emission_family *family, em_controls *ctl)
{
    column_group *group = (column_group *) R_alloc(1, sizeof(column_group));
    memset(group, 0, sizeof *group);
    group->family = family;
    // -1 marks columns not yet known, and resolve_groups and columns_of_parameters both test for
    // it. Groups read from the list have at least one column, so they cannot be mistaken for this
    // case.
    group->columns = -1;
    ctl->groups = group;
    ctl->ngroups = 1;
}

void read_controls(SEXP control, em_controls *ctl)
{
    check_control_names(control);
    ctl->calling_thread_only = 0;
    SEXP groups = find_entry(control, "groups");
    // model is needed when there are no groups, but if both are given it is still read and
    // checked, and read_groups then replaces the group made from it.
    if (!groups || find_entry(control, "model")) {
        const int model = control_int(control, "model");
        if (!family_of_model(model))
            Rf_error("'control' element 'model' must be 0 (squared distance), 1 (OU) or 2 (gaussian)");
        model_group(family_of_model(model), ctl);
    }
    ctl->kappa = control_real(control, "kappa");
    ctl->maxit = control_int(control, "maxit");
    // Refusing INT_MAX leaves maxit + 1 representable as an int.
    if (ctl->maxit < 0 || ctl->maxit == INT_MAX)
        Rf_error("'control' element 'maxit' must be a non-negative integer");
    ctl->minit = control_int(control, "minit");
    ctl->tol = control_real(control, "tol");
    ctl->verbose = control_int(control, "verbose");
    ctl->threads = find_entry(control, "threads") ? control_int(control, "threads") : 1;
    if (ctl->threads < 1 || ctl->threads > max_threads)
        Rf_error("'control' element 'threads' must be a whole number from 1 to %d",
                 max_threads);
    /* Every flag is read, so a bad value is refused whatever the families. */
    const int estimate_kappa = control_flag(control, "estimate_kappa");
    const int normalise = control_flag(control, "normalise");
    ctl->scaled = find_entry(control, "arithmetic") ? control_int(control, "arithmetic") : 0;
    if (ctl->scaled != 0 && ctl->scaled != 1)
        Rf_error("'control' element 'arithmetic' must be 0 (log space) or 1 (scaled)");
    ctl->filtered = control_flag(control, "filtered");
    ctl->renormalise = control_flag(control, "renormalise");
    // Must come before estimate_kappa is settled, since groups_estimate_kappa looks at the final
    // groups.
    if (groups)
        read_groups(groups, ctl);
    // The request holds only if groups_estimate_kappa agrees; otherwise it is dropped without an
    // error, and normalise then keeps the value the caller gave.
    ctl->estimate_kappa = estimate_kappa && groups_estimate_kappa(ctl->groups, ctl->ngroups);
    /* A kappa that moves makes only the normalised likelihood monotone. */
    ctl->normalise = ctl->estimate_kappa || normalise;
}

void resolve_groups(em_controls *ctl, int K, int G_columns)
{
    column_group *groups = ctl->groups;
    const int ngroups = ctl->ngroups;
    // A family's own wording is used when it is the sole group; with several groups the mismatch
    // cannot be pinned on one family.
    const char *shape = ngroups == 1 && groups[0].family->shape_message
                            ? groups[0].family->shape_message
                            : "'G' has the wrong dimensions";
    if (groups[0].columns < 0) {
        // The model's group takes columns 0 to K - 1 in order. The size is at least 1 so that K =
        // 0 still yields a valid pointer.
        int *column = (int *) R_alloc(K > 0 ? (size_t) K : 1, sizeof(int));
        for (int k = 0; k < K; k++)
            column[k] = k;
        groups[0].columns = K;
        groups[0].column = column;
    } else {
        // Marks the columns already taken. The loop refuses repeats and indices out of range, so a
        // final count of K proves that none is left out. With K = 3, groups {0, 2} and {1} count 3
        // and pass, while {0, 2} alone counts 2 and is refused.
        int *seen = (int *) R_alloc(K > 0 ? (size_t) K : 1, sizeof(int));
        memset(seen, 0, (K > 0 ? (size_t) K : 1) * sizeof(int));
        long long given = 0;
        for (int g = 0; g < ngroups; g++)
            for (int c = 0; c < groups[g].columns; c++) {
                const int k = groups[g].column[c];
                if (k < 0 || k >= K || seen[k])
                    Rf_error("'control' element 'groups' must give every column of 'O' to "
                             "exactly one group");
                seen[k] = 1;
                given++;
            }
        if (given != K)
            Rf_error("'control' element 'groups' must give every column of 'O' to exactly "
                     "one group");
    }
    // The slices of G follow one another in group order: groups needing 2 and 3 parameter columns
    // start at 0 and 2, and G must then have 5. The sum is a long long checked after each
    // addition, so the next offset fits an int when it is stored.
    long long offset = 0;
    for (int g = 0; g < ngroups; g++) {
        const emission_family *family = groups[g].family;
        // A family whose parameter count depends on more than the number of columns, such as the
        // levels, supplies group_parameter_columns, which gets the whole group and takes
        // precedence. A negative result from either means that the family cannot take these
        // columns.
        const int cols = family->group_parameter_columns
                             ? family->group_parameter_columns(groups + g)
                             : family->parameter_columns(groups[g].columns);
        if (cols < 0 && family->group_parameter_columns)
            Rf_error("'control' element 'groups': family '%s' needs 'levels', at least 2 "
                     "per column", family->name);
        if (cols < 0) {
            if (ngroups == 1)
                Rf_error("%s", shape);
            Rf_error("'control' element 'groups': family '%s' cannot take %d columns",
                     groups[g].family->name, groups[g].columns);
        }
        groups[g].param_offset = (int) offset;
        groups[g].param_columns = cols;
        offset += cols;
        if (offset > INT_MAX)
            Rf_error("%s", shape);
    }
    if (offset != G_columns)
        Rf_error("%s", shape);
}

// Finds the number of columns of O from the controls and the width of G, and works before
// resolve_groups has run.
int columns_of_parameters(const em_controls *ctl, int G_columns)
{
    if (ctl->groups[0].columns >= 0) {
        int K = 0;
        for (int g = 0; g < ctl->ngroups; g++)
            K += ctl->groups[g].columns;
        return K;
    }
    /* One group without its columns given: the fewest columns whose
     * parameters fill G. */
    const emission_family *family = ctl->groups[0].family;
    // Searching upwards returns the smallest K that fits: a family with 2K parameter columns and a
    // G of 6 gives 3. The bound lets K exceed the width of G by up to 8 before the search gives
    // up.
    for (int K = 0; K <= G_columns + 8; K++)
        if (family->parameter_columns(K) == G_columns)
            return K;
    Rf_error("'G' has the wrong dimensions");
    return 0;
}

/* Lower bounds of the gaussian variances, one per column of O. */
const double *variance_floor(SEXP control, int K)
{
    // Needed whenever this function is called, although read_controls accepts a list without it.
    // The result points into the R vector itself, so it is valid only while that vector is
    // protected from collection.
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

