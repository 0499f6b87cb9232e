// 2^(k/4) from its table against the direct call, inside the table's range and beyond it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "decoder/dsp/exp2_quarter.h"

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

bool same_bits(double a, double b)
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

}  // namespace
