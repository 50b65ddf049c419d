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

/* The gaussian model's K lower bounds of the variances. */
const double *variance_floor(SEXP control, int K);

#endif
