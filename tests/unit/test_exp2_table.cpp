// Powers of two from their tables against the direct calls, inside the tables' ranges and
// beyond them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "decoder/dsp/exp2_table.h"

namespace {

// k through a volatile: calls with it are never folded by the compiler, whose own exp2 can
// differ from the library's in the last bit.
int opaque(int k)
{
    volatile int argument = k;
    return argument;
}

// The direct formula at run time.
double direct(int k)
{
    return std::exp2(opaque(k) / 4.0);
}

float opaque(float x)
{
    volatile float argument = x;
    return argument;
}

template <typename T>
bool same_bits(T a, T b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Exp2Quarter, EveryTableEntryIsTheDirectCall)
{
    const double* table = exp2_quarter_table();
    int differing = 0;
    for (int k = EXP2_QUARTER_MIN; k <= EXP2_QUARTER_MAX; ++k) {
        if (!same_bits(exp2_quarter(k, table), direct(k))) {
            ++differing;
            ADD_FAILURE() << "k " << k << ": " << exp2_quarter(k, table) << " vs " << direct(k);
        }
    }
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(exp2_quarter(0, table), 1.0);
    EXPECT_EQ(exp2_quarter(4, table), 2.0);
    EXPECT_EQ(exp2_quarter(-8, table), 0.25);
}

TEST(Exp2Quarter, OutsideTheTableTheDirectCall)
{
    const double* table = exp2_quarter_table();
    // Just past each end, and the extremes of 16-bit scale factors (2^8191.75 overflows to
    // infinity, 2^-8192 underflows to zero).
    const int ks[] = {EXP2_QUARTER_MIN - 1, EXP2_QUARTER_MAX + 1, -32768, 32767, -4000, 4000};
    for (int k : ks) {
        EXPECT_TRUE(same_bits(exp2_quarter(opaque(k), table), direct(k))) << "k " << k;
    }
    EXPECT_EQ(exp2_quarter(opaque(32767), table), HUGE_VAL);
    EXPECT_EQ(exp2_quarter(opaque(-32768), table), 0.0);
}

TEST(Exp2Half, EveryTableEntryIsTheDirectCall)
{
    const float* table = exp2_half_table();
    int differing = 0;
    for (int j = EXP2_HALF_MIN; j <= EXP2_HALF_MAX; ++j) {
        const float x = opaque(float(j) * 0.5f);
        if (!same_bits(exp2_half(x, table), std::exp2(x))) {
            ++differing;
            ADD_FAILURE() << "x " << x << ": " << exp2_half(x, table) << " vs " << std::exp2(x);
        }
    }
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(exp2_half(opaque(0.0f), table), 1.0f);
    EXPECT_EQ(exp2_half(opaque(-2.0f), table), 0.25f);
    EXPECT_EQ(exp2_half(opaque(80.0f), table), 0x1p80f);
}

TEST(Exp2Half, OffTheTableTheDirectCall)
{
    const float* table = exp2_half_table();
    // Between the half steps, and just past each end of the range.
    const float xs[] = {0.25f, -0.75f, 3.1f, 79.75f, -80.5f, 80.5f, 100.0f, -150.0f, 1e-30f};
    for (float x : xs) {
        const float v = opaque(x);
        EXPECT_TRUE(same_bits(exp2_half(v, table), std::exp2(v))) << "x " << x;
    }
}

}  // namespace
