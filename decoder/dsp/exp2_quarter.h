// 2^(k/4) for integer k, the gain of noise energies and intensity positions.
#pragma once

// Table range: noise energies and intensity positions of real streams lie well inside it;
// a corrupt stream's 16-bit values outside it take the direct formula.
constexpr int EXP2_QUARTER_MIN = -512;
constexpr int EXP2_QUARTER_MAX = 511;

// Returns std::exp2(k / 4.0), bit for bit: from a table filled with that very call on the
// first use (thread-safe), and the call itself outside [EXP2_QUARTER_MIN, EXP2_QUARTER_MAX].
// Some platforms' exp2 is many times slower than a load (32-bit MinGW's is an x87 routine),
// and the decoder needs one per noise or intensity band.
double exp2_quarter(int k);
