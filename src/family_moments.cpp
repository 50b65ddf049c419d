/*
 * Gathers posterior-weighted sums for one state at a time and turns them into new centres for all
 * states at once. The accumulate functions overwrite only the entries of state j in S x C tables
 * stored state-first, so every state must be gathered before a solve reads the tables. The
 * deviations must be taken about the same centres that solve_centres later finds in means, because
 * it derives the shift from those old values.
 */
#include "family_moments.h"

#include <cmath>

double column_sum(const double *column, int count)
{
    double s = 0.0;
    for (int t = 0; t < count; t++)
        s += column[t];
    return s;
}

static double weighted_column_sum(const double *weight, const double *column, int n)
{
    double s = 0.0;
    for (int t = 0; t < n; t++)
        s += weight[t] * column[t];
    return s;
}

/* The same sums over the rows where the column is observed. */
static double observed_weighted_sum(const double *weight, const double *column, int n)
{
    double s = 0.0;
    for (int t = 0; t < n; t++)
        if (!std::isnan(column[t]))
            s += weight[t] * column[t];
    return s;
}

static double observed_weight(const double *weight, const double *column, int n)
{
    double s = 0.0;
    for (int t = 0; t < n; t++)
        if (!std::isnan(column[t]))
            s += weight[t];
    return s;
}

void accumulate_means(const double *p, int n, int S, int j, double weight,
                      const double *source, idx lds, int C, const int *column,
                      const int *gaps, double *mass, double *sums)
{
    for (int c = 0; c < C; c++) {
        const int k = column ? column[c] : c;
        const double *values = source + (idx) k * lds;
        const idx at = j + (idx) c * S;
        // A column with gaps needs its own mass: dividing by the weight of all rows would pull its
        // mean towards zero.
        if (gaps && gaps[k]) {
            mass[at] = observed_weight(p, values, n);
            sums[at] = observed_weighted_sum(p, values, n);
        } else {
            // Taken as passed, so the caller's weight must equal the sum of p over the n rows.
            mass[at] = weight;
            sums[at] = weighted_column_sum(p, values, n);
        }
    }
}

void accumulate_residuals(const double *p, int n, int S, int j, const double *source,
                          idx lds, int C, const int *column, const double *centres,
                          double *dev, double *dev2)
{
    for (int c = 0; c < C; c++) {
        const double *values = source + (idx) (column ? column[c] : c) * lds;
        const idx at = j + (idx) c * S;
        const double centre = centres[at];
        double s1 = 0.0, s2 = 0.0;
        for (int t = 0; t < n; t++) {
            if (std::isnan(values[t]))
                continue;
            const double d = values[t] - centre;
            s1 += p[t] * d;
            s2 += p[t] * (d * d);
        }
        dev[at] = s1;
        dev2[at] = s2;
    }
}

void solve_means(const double *mass, const double *sums, int S, int C, double *dest)
{
    for (int c = 0; c < C; c++) {
        for (int j = 0; j < S; j++) {
            const idx at = j + (idx) c * S;
            const double w = mass[at];
            // Skipping avoids a division by zero and leaves the entry as the caller set it.
            if (w <= 0)
                continue;
            dest[at] = sums[at] / w;
        }
    }
}

/* Residual sum of squares about the new mean: deviations were gathered
 * about the old one, and shifting them by delta is exact algebra. */
static double residual_square_sum(double dev, double dev2, double weight, double delta)
{
    // Values 1 and 3 with weight 1 each, about an old mean of 0, give dev 4 and dev2 10; the new
    // mean 2 makes delta 2, and 10 - 4 * 4 + 4 * 2 = 2, the squares about 2.
    return (dev2 - (delta + delta) * dev) + (delta * delta) * weight;
}

void solve_centres(const double *mass, const double *sums, const double *dev,
                   const double *dev2, int S, int C, double *means, double *rss)
{
    for (int c = 0; c < C; c++) {
        for (int j = 0; j < S; j++) {
            const idx at = j + (idx) c * S;
            const double old = means[at], w = mass[at];
            // Without mass the old mean stays, so delta is 0 and rss is just dev2.
            const double mean = w <= 0 ? old : sums[at] / w;
            if (dev)
                rss[at] = residual_square_sum(dev[at], dev2[at], w, mean - old);
            means[at] = mean;
        }
    }
}
