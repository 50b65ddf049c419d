/* The table of emission families: a new family is one more line here. */
#include "family.h"

#include <string.h>

// Finds emission families by name or by old integer code, and answers yes-or-no questions about a
// set of column groups from their families' flags. Both lookups give NULL when nothing matches.
// compute_log_emission passes the groups in turn to their families' log_density, which build up
// one shared table.
static const emission_family *const families[] = {
    &sqdist_family,
    &ou_family,
    &gaussian_family,
    &poisson_family,
    &categorical_family,
    &gamma_family,
    &gamma_zero_mass_family,
    &lognormal_family,
    &vonmises_family,
    &t_family,
};
static const int n_families = sizeof families / sizeof families[0];

/* The old model codes, in code order. */
static const emission_family *const model_families[] = {
    &sqdist_family,
    &ou_family,
    &gaussian_family,
};
static const int n_models = sizeof model_families / sizeof model_families[0];

const emission_family *find_family(const char *name)
{
    for (int f = 0; f < n_families; f++)
        if (strcmp(families[f]->name, name) == 0)
            return families[f];
    return NULL;
}

const emission_family *family_of_model(int model)
{
    // The code is the index, so 1 gives ou_family; a negative code, R's integer NA included, gives
    // NULL.
    return model >= 0 && model < n_models ? model_families[model] : NULL;
}

const char *family_names(void)
{
    static char names[512];
    if (names[0])
        return names;
    size_t used = 0;
    for (int f = 0; f < n_families; f++) {
        const size_t len = strlen(families[f]->name);
        // The 3 covers the two-byte separator and the terminating zero; a name that does not fit
        // ends the list at a whole name.
        if (used + len + 3 >= sizeof names)
            break;
        if (f > 0) {
            memcpy(names + used, ", ", 2);
            used += 2;
        }
        memcpy(names + used, families[f]->name, len);
        used += len;
    }
    names[used] = '\0';
    return names;
}

int groups_need_variance_floor(const column_group *groups, int ngroups)
{
    for (int g = 0; g < ngroups; g++)
        if (groups[g].family->needs_variance_floor)
            return 1;
    return 0;
}

int groups_estimate_kappa(const column_group *groups, int ngroups)
{
    for (int g = 0; g < ngroups; g++)
        if (groups[g].family->estimates_kappa)
            return 1;
    return 0;
}

// All groups must agree here, so an empty set gives 1, where the two tests above give 0.
int groups_allow_covariate_means(const column_group *groups, int ngroups)
{
    for (int g = 0; g < ngroups; g++)
        if (!groups[g].family->covariate_means)
            return 0;
    return 1;
}

void compute_log_emission(const column_group *groups, int ngroups,
                          const family_context *ctx, const double *O, idx ldO, int n,
                          int S, const double *G, double *log_emission, idx ld)
{
    for (int g = 0; g < ngroups; g++) {
        const column_group *group = groups + g;
        // The first group (add = 0) overwrites the table and later ones add to it, so it needs no
        // clearing. With S = 3 and param_offset = 2 the group's parameters start at G + 6.
        group->family->log_density(group, ctx, O, ldO, n, S,
                                   G + (idx) group->param_offset * S, g > 0, log_emission,
                                   ld);
    }
}
