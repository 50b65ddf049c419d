/* Storage of one fit, shared by the .Call entry routines: they own it, the
 * driver only works in it. Everything comes from R (protected objects and
 * R_alloc), so an error or interrupt leaves nothing to free by hand. */
#ifndef VELMORA_WORKSPACE_H
#define VELMORA_WORKSPACE_H

#include "hmm_kernels.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Copies of the fitted parameters, protected by the caller's count. */
struct fit_copies {
    SEXP G, H, init, trans;
};

/* Duplicates G, H (when given), init and trans, protecting each; adds the
 * number of protections to *nprotect. */
void copy_parameters(SEXP G, SEXP H, SEXP init, SEXP trans, int has_X,
                     fit_copies *copies, int *nprotect);

/* Points the workspace at the copies and the result objects, allocates the
 * work tables and the statistics blocks of ctl's groups (whose columns must
 * be resolved), per worker for ctl's threads and, when ctl says scaled, the
 * tables of the scaled E-step. ws->N, K, S, P, nseq, the sequence arrays and
 * the transition model (over copies->trans) must be set; posterior and
 * states are protected here. */
void allocate_workspace(const fit_copies *copies, const em_controls *ctl, em_workspace *ws,
                        SEXP *posterior, SEXP *states, int *nprotect);

/* A fresh double vector holding the trace's values, protected. */
SEXP trace_vector(const em_trace *trace, int *nprotect);

#endif
