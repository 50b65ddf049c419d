/* A fast 64-bit hash of the bit patterns of double vectors, so that a chunk
 * whose values changed between two EM iterations is told from one that did
 * not, even when the change keeps its sums (a sequence reversed, two values
 * swapped). Not cryptographic: it guards against accidents, not adversaries. */
#include <stdint.h>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

static const uint64_t odd_a = 0x9E3779B97F4A7C15ULL;
static const uint64_t odd_b = 0xBF58476D1CE4E5B9ULL;
static const uint64_t odd_c = 0x94D049BB133111EBULL;

static inline uint64_t finish(uint64_t h)
{
    h ^= h >> 30;
    h *= odd_b;
    h ^= h >> 27;
    h *= odd_c;
    h ^= h >> 31;
    return h;
}

/* Each value is mixed into one of four lanes in turn, so the multiplications
 * of neighbouring values do not wait on each other; a lane's state depends on
 * the order of its values, and the lanes are folded in a fixed order. */
static uint64_t hash_values(const double *x, R_xlen_t n, uint64_t seed)
{
    uint64_t lane[4] = {seed ^ odd_a, seed ^ odd_b, seed ^ odd_c, seed + odd_a};
    R_xlen_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int k = 0; k < 4; k++) {
            uint64_t v;
            memcpy(&v, x + i + k, sizeof v);
            lane[k] = (lane[k] ^ (v * odd_a)) * odd_b;
            lane[k] ^= lane[k] >> 29;
        }
    }
    uint64_t h = (uint64_t) n * odd_c;
    for (int k = 0; k < 4; k++)
        h = finish(h ^ lane[k]) + (uint64_t) k;
    for (; i < n; i++) {
        uint64_t v;
        memcpy(&v, x + i, sizeof v);
        h = finish(h ^ (v * odd_a));
    }
    return finish(h);
}

/*
 * .Call entry: one hash of a list of double vectors (NULL elements allowed),
 * in list order; the length of each vector enters the hash. Returns the
 * hash as a string of 16 hexadecimal digits.
 */
extern "C" SEXP C_hash_doubles(SEXP values)
{
    if (TYPEOF(values) != VECSXP)
        Rf_error("'values' must be a list of double vectors");
    uint64_t h = 0x2545F4914F6CDD1DULL;
    const R_xlen_t m = Rf_xlength(values);
    for (R_xlen_t j = 0; j < m; j++) {
        SEXP v = VECTOR_ELT(values, j);
        if (Rf_isNull(v)) {
            h = finish(h + odd_a);
            continue;
        }
        if (TYPEOF(v) != REALSXP)
            Rf_error("'values' element %d must be a double vector", (int) j + 1);
        h = hash_values(REAL(v), Rf_xlength(v), h);
    }
    char text[17];
    for (int k = 0; k < 16; k++)
        text[k] = "0123456789abcdef"[(h >> (60 - 4 * k)) & 0xF];
    text[16] = '\0';
    return Rf_mkString(text);
}
