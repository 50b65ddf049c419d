/* The control list of the set-of-sequences entries: every option is read
 * here, once, by name. */
#ifndef VELMORA_CONTROL_LIST_H
#define VELMORA_CONTROL_LIST_H

#include "hmm_kernels.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Checks the list's names and fills ctl; ends with an R error naming the
 * element at the first bad one. */
void read_controls(SEXP control, em_controls *ctl);

/* Gives a group named by the model code every column of O, checks that the
 * groups share the K columns of O, one group each, and that the families
 * take their columns, and sets their parameter blocks, which must fill the
 * G_columns of G; ends with an R error otherwise. */
void resolve_groups(em_controls *ctl, int K, int G_columns);

/* The columns of O the groups read: given by the groups, or for a model code
 * the fewest whose parameters take G_columns (the entry that sees no O). */
int columns_of_parameters(const em_controls *ctl, int G_columns);

/* The K lower bounds of the gaussian variances, one per column of O. */
const double *variance_floor(SEXP control, int K);

#endif
