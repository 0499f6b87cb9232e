// Powers of two from tables: 2^(k/4) for integer k (the gain of noise energies and
// intensity positions, double) and 2^x for multiples x of 1/2 (SBR's envelope and noise
// levels, float). Some platforms' exp2 is many times slower than a load (32-bit MinGW's is
// an x87 routine), and the decoder needs one per band. Each table is filled with the
// library's own call on its first use (thread-safe) and read-only afterwards, so every
// value is, bit for bit, the direct call's.
#pragma once

#include <cmath>

// Quarter-step table range: noise energies and intensity positions of real streams lie
// well inside it; a corrupt stream's 16-bit values outside it take the direct formula.
constexpr int EXP2_QUARTER_MIN = -512;
constexpr int EXP2_QUARTER_MAX = 511;
constexpr int EXP2_QUARTER_SIZE = EXP2_QUARTER_MAX - EXP2_QUARTER_MIN + 1;

// The table whose entry k - EXP2_QUARTER_MIN is std::exp2(k / 4.0).
const double* exp2_quarter_table();

// Returns std::exp2(k / 4.0): from table (exp2_quarter_table()) inside [EXP2_QUARTER_MIN,
// EXP2_QUARTER_MAX], and the call itself outside.
inline double exp2_quarter(int k, const double* table)
{
    const unsigned i = unsigned(k - EXP2_QUARTER_MIN);
    return i < unsigned(EXP2_QUARTER_SIZE) ? table[i] : std::exp2(k / 4.0);
}

// Half-step table range, in halves: x = -80 .. 80, the range SBR clamps its exponents to.
constexpr int EXP2_HALF_MIN = -160;
constexpr int EXP2_HALF_MAX = 160;
constexpr int EXP2_HALF_SIZE = EXP2_HALF_MAX - EXP2_HALF_MIN + 1;

// The table whose entry j - EXP2_HALF_MIN is std::exp2(float(j) * 0.5f) (float).
const float* exp2_half_table();

// Returns std::exp2(x) (float) for finite x: from table (exp2_half_table()) where x is a
// multiple of 1/2 in [-80, 80], and the call itself elsewhere.
inline float exp2_half(float x, const float* table)
{
    const float twice = x * 2.0f;  // exact: a multiple of 1/2 becomes an integer
    if (twice >= float(EXP2_HALF_MIN) && twice <= float(EXP2_HALF_MAX)) {
        const int j = int(twice);
        if (float(j) == twice) return table[j - EXP2_HALF_MIN];
    }
    return std::exp2(x);
}
