/* Transition models from the arguments of the entry routines. */
#ifndef VELMORA_TRANSITION_CALL_H
#define VELMORA_TRANSITION_CALL_H

#include "transition_model.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* The copy of 'trans' a fit works in, protected (added to *nprotect). */
SEXP copy_transitions(SEXP trans, int *nprotect);

/* Checks 'trans' (a copy from copy_transitions) and sets up tm over it.
 * rows: the rows of the design a fit reads, or 0 where only the M-step runs
 * and no design is needed. Ends with an R error at the first fault. */
void read_transitions(SEXP trans, int S, idx rows, int threads, transition_model *tm);

#endif
