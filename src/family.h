/*
 * Emission families: the one interface through which the engine scores and
 * re-estimates observations. A fit holds a list of column groups; each group
 * is one family over some columns of O, with its own block of columns in the
 * parameter matrix and its own block in the statistics. The log emission of a
 * row is the sum over groups in group order: the first group writes the
 * table, later groups add to it, so a fit of one group gives exactly the bits
 * of that family alone. The driver, the kernels, threads, the arithmetic and
 * the entry routines never ask which family they run.
 *
 * How to add a family ("name"):
 *   1. Write src/family_name.cpp defining `const emission_family name_family`
 *      with its hooks below (see family_poisson.cpp for a small template; the
 *      moment helpers of family_moments.h give means and residual sums).
 *   2. Declare it beside the others at the end of this header and add
 *      `&name_family` to the table in family_table.cpp. Nothing else in src/
 *      changes: the control list's `groups` element names it by its name.
 *   3. In R, add its description in R/families.R (parameter names, checks,
 *      starts, packing, order key, simulation, distribution function) and
 *      register it in the list of families there.
 * Keep every sum in a fixed order (rows ascending, columns in group order) so
 * its bits do not depend on threads or the machine.
 */
#ifndef VELMORA_FAMILY_H
#define VELMORA_FAMILY_H

#include "hmm_kernels.h"

struct emission_family;

/* One family over some columns of O. */
struct column_group {
    const emission_family *family;
    int columns;           /* columns of O it reads */
    const int *column;     /* their indices in O, from 0, in the family's order */
    int param_offset;      /* its first column in the S x C parameter matrix */
    int param_columns;     /* its columns there */
    idx stat_offset;       /* where its statistics start in a block */
    idx stat_size;         /* how many doubles they take */
    const int *levels;     /* per column, its number of levels where the
                              family counts them ('levels' of the group in
                              the control list); NULL otherwise */
};

/* What the hooks read besides a group's data and parameters; built by the
 * caller, read-only in the E-step (solve uses the scratch). */
struct family_context {
    double kappa;                   /* squared distance: the current scale */
    double ou_divisor;              /* OU: 1 / (2 kappa) of the fit, fixed */
    const int *gaps;                /* per column of O, whether it has NaN;
                                       NULL: NaN propagates */
    int estimate_kappa;             /* squared distance: re-estimate kappa */
    int normalise;                  /* add the family's optional constant */
    double observed_values;         /* observed coordinates of O, for kappa */
    const double *variance_floor;   /* per column of O, where a family asks */
    double *rss;                    /* S x columns scratch for solve */
};

struct emission_family {
    const char *name;
    /* Parameter columns per state for a group of this many data columns, or
     * -1 where the family cannot take that many. */
    int (*parameter_columns)(int columns);
    /* The refusal of a one-group fit with the wrong shape; NULL for
     * "'G' has the wrong dimensions". */
    const char *shape_message;
    int covariate_means;        /* whether X's state means are re-estimated */
    int needs_variance_floor;   /* reads the control element 'variance_floor' */
    int estimates_kappa;        /* can re-estimate kappa */
    /* Doubles of its statistics for S states. */
    idx (*statistics_size)(const column_group *g, int S, const family_context *ctx);
    /* Log density of rows 0 .. n-1 (O leading dimension ldO) for every state
     * into log_emission (leading dimension ld): written when add is 0, added
     * otherwise. A missing value drops out of its row. */
    void (*log_density)(const column_group *g, const family_context *ctx, const double *O,
                        idx ldO, int n, int S, const double *params, int add,
                        double *log_emission, idx ld);
    /* Weighted statistics of state j over one sequence (n rows, posterior
     * column p, whose sum is weight) into the group's part of a block. */
    void (*accumulate)(const column_group *g, const family_context *ctx, const double *O,
                       idx ldO, const double *p, int n, int S, int j, double weight,
                       const double *params, double *stats);
    /* The M-step of the group's parameters from pooled statistics; states
     * without mass keep their values. */
    void (*solve)(const column_group *g, const family_context *ctx, const double *stats,
                  int S, double *params, double *kappa);
    /* Added to a sequence's reported log-likelihood, given half its observed
     * coordinates in the group; NULL when the family has none. */
    double (*loglik_constant)(const family_context *ctx, double half_observed);
    /* Parameter columns per state of a group whose shape depends on more
     * than its column count (the levels of a categorical column), or -1
     * where it cannot take the group; NULL: parameter_columns decides. */
    int (*group_parameter_columns)(const column_group *g);
};

/* ---- the table ---- */

/* The family of that name, or NULL. */
const emission_family *find_family(const char *name);

/* The family of an old model code (0 squared distance, 1 OU, 2 gaussian), or
 * NULL. */
const emission_family *family_of_model(int model);

/* The families' names, comma separated, for messages. */
const char *family_names(void);

/* ---- groups ---- */

/* Whether any group's family has the property. */
int groups_need_variance_floor(const column_group *groups, int ngroups);
int groups_estimate_kappa(const column_group *groups, int ngroups);
int groups_allow_covariate_means(const column_group *groups, int ngroups);

/* The log emission of rows 0 .. n-1: the sum over groups in group order. */
void compute_log_emission(const column_group *groups, int ngroups,
                          const family_context *ctx, const double *O, idx ldO, int n,
                          int S, const double *G, double *log_emission, idx ld);

extern const emission_family sqdist_family;
extern const emission_family ou_family;
extern const emission_family gaussian_family;
extern const emission_family poisson_family;
extern const emission_family categorical_family;
extern const emission_family gamma_family;
extern const emission_family gamma_zero_mass_family;
extern const emission_family lognormal_family;
extern const emission_family vonmises_family;
extern const emission_family t_family;

#endif
