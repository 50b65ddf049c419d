// The exp/log floor of one EM iteration: times only the libm exp and log calls
// that one iteration of the fit makes at a given n and S, grouped as the fit
// groups them, with every other cost (table traffic, maxima, gathers) removed.
//
//   forward and backward recursions: 2 (n - 1) S sums, each of S - 1 exp (the
//                                    maximum's own term is exp(0) = 1, which
//                                    the fit adds without a call) and one log
//   log-likelihood:                  one sum of S - 1 exp and one log
//   posterior:                       n S exp
//   expected transitions:            (n - 1) S^2 exp
//   log parameters:                  S + S^2 log
//
// usage: exp_floor n S reps  ->  prints "floor_seconds,exp_calls,log_calls"
// (median over reps, in CPU seconds like the other timings). The arguments lie
// in [-30, -0.001], the range of the fit's max-shifted terms where libm takes
// its ordinary path, and cycle through a cache-resident block so that memory
// never enters the figure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

static volatile double sink;

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: exp_floor n S reps\n");
        return 2;
    }
    const long n = std::atol(argv[1]);
    const long S = std::atol(argv[2]);
    const int reps = std::atoi(argv[3]);

    const long block_sums = 4096;
    std::vector<double> terms(block_sums * S);
    unsigned long state = 12345;
    for (long g = 0; g < block_sums; g++)
        for (long i = 0; i < S; i++) {
            state = state * 6364136223846793005UL + 1442695040888963407UL;
            const double u = (double) (state >> 11) * (1.0 / 9007199254740992.0);
            terms[g * S + i] = -30.0 * u - 1e-3;
        }
    std::vector<double> sums(block_sums);
    for (long g = 0; g < block_sums; g++)
        sums[g] = 1.0 + (double) (S - 1) * (double) (g % 97) / 97.0;

    std::vector<double> seconds;
    // repeat 0 only warms up the clock and caches
    for (int r = 0; r <= reps; r++) {
        const std::clock_t start = std::clock();
        double acc = 0.0;
        // log parameters
        for (long q = 0; q < S + S * S; q++)
            acc += std::log(sums[q % block_sums]);
        // forward, backward and the log-likelihood: 1 + S - 1 exp, then a log
        const long lse_calls = 2 * (n - 1) * S + 1;
        for (long c = 0; c < lse_calls; c++) {
            const double *x = &terms[(c % block_sums) * S];
            double s = 1.0;
            for (long i = 1; i < S; i++)
                s += std::exp(x[i]);
            acc += std::log(s);
        }
        // posterior: one exp per cell
        const long cells = n * S;
        const long span = block_sums * S;
        for (long k = 0; k < cells; k++)
            acc += std::exp(terms[k % span]);
        // expected transitions: S^2 accumulators, one exp per term
        std::vector<double> xi(S * S, 0.0);
        for (long t = 1; t < n; t++) {
            const double *x = &terms[(t % block_sums) * S];
            for (long i = 0; i < S; i++)
                for (long j = 0; j < S; j++)
                    xi[j + i * S] += std::exp(x[j] + x[i]);
        }
        for (double v : xi)
            acc += v;
        const std::clock_t stop = std::clock();
        sink = acc;
        if (r > 0)
            seconds.push_back((double) (stop - start) / CLOCKS_PER_SEC);
    }
    std::sort(seconds.begin(), seconds.end());
    const long exps = (2 * (n - 1) * S + 1) * (S - 1) + n * S + (n - 1) * S * S;
    const long logs = S + S * S + 2 * (n - 1) * S + 1;
    std::printf("%.6g,%ld,%ld\n", seconds[seconds.size() / 2], exps, logs);
    return 0;
}
