// 2^(k/4) for integer k, the gain of noise energies and intensity positions.
#pragma once

#include <cmath>

// Table range: noise energies and intensity positions of real streams lie well inside it;
// a corrupt stream's 16-bit values outside it take the direct formula.
constexpr int EXP2_QUARTER_MIN = -512;
constexpr int EXP2_QUARTER_MAX = 511;
constexpr int EXP2_QUARTER_SIZE = EXP2_QUARTER_MAX - EXP2_QUARTER_MIN + 1;

// The process-wide table whose entry k - EXP2_QUARTER_MIN is std::exp2(k / 4.0), bit for
// bit: filled with that very call on the first call (thread-safe), read-only afterwards.
// Some platforms' exp2 is many times slower than a load (32-bit MinGW's is an x87
// routine), and the decoder needs one per noise or intensity band.
const double* exp2_quarter_table();

// Returns std::exp2(k / 4.0): from table (exp2_quarter_table()) inside [EXP2_QUARTER_MIN,
// EXP2_QUARTER_MAX], and the call itself outside.
inline double exp2_quarter(int k, const double* table)
{
    const unsigned i = unsigned(k - EXP2_QUARTER_MIN);
    return i < unsigned(EXP2_QUARTER_SIZE) ? table[i] : std::exp2(k / 4.0);
}
