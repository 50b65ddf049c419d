/* Posterior-weighted moments shared by the families whose statistics are
 * means (and residual sums about them) of each column per state. */
#ifndef VELMORA_FAMILY_MOMENTS_H
#define VELMORA_FAMILY_MOMENTS_H

#include "hmm_kernels.h"

double column_sum(const double *column, int count);

/* Per column c of a group (column[c] in the source, leading dimension lds;
 * column NULL: columns 0 .. C-1): mass[j + c S] the posterior mass of the
 * rows where it is observed, sums[j + c S] their weighted sum. gaps: per
 * source column, NULL for none; a complete column takes the plain sums. */
void accumulate_means(const double *p, int n, int S, int j, double weight,
                      const double *source, idx lds, int C, const int *column,
                      const int *gaps, double *mass, double *sums);

/* Weighted first and second moments of the deviations from the current
 * means centres[j + c S]: with them the M-step forms the residual sum of
 * squares about the new means without a second pass, and without the
 * cancellation of raw second moments. */
void accumulate_residuals(const double *p, int n, int S, int j, const double *source,
                          idx lds, int C, const int *column, const double *centres,
                          double *dev, double *dev2);

/* dest[j + c S] = sums / mass where the mass is positive. */
void solve_means(const double *mass, const double *sums, int S, int C, double *dest);

/* New means into means[j + c S]; with dev and dev2 (else NULL), the residual
 * sums about them into rss (S x C). */
void solve_centres(const double *mass, const double *sums, const double *dev,
                   const double *dev2, int S, int C, double *means, double *rss);

#endif
