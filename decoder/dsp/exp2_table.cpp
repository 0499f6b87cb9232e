// The tables of powers of two, filled with the platform's own exp2 so that every value is
// the one the direct call gives.
#include "decoder/dsp/exp2_table.h"

namespace {

struct Exp2QuarterTable {
    double value[EXP2_QUARTER_SIZE];
};

struct Exp2HalfTable {
    float value[EXP2_HALF_SIZE];
};

// The table's first argument goes through a volatile: the compiler would otherwise fill
// the table at compile time with its own exp2, whose last bit can differ from the
// library's (32-bit MinGW's x87 routine).
int opaque(int first)
{
    volatile int value = first;
    return value;
}

}  // namespace

const double* exp2_quarter_table()
{
    static const Exp2QuarterTable table = [] {
        const int k0 = opaque(EXP2_QUARTER_MIN);
        Exp2QuarterTable t;
        for (int i = 0; i < EXP2_QUARTER_SIZE; ++i) t.value[i] = std::exp2((i + k0) / 4.0);
        return t;
    }();
    return table.value;
}

const float* exp2_half_table()
{
    static const Exp2HalfTable table = [] {
        const int j0 = opaque(EXP2_HALF_MIN);
        Exp2HalfTable t;
        for (int i = 0; i < EXP2_HALF_SIZE; ++i) t.value[i] = std::exp2(float(i + j0) * 0.5f);
        return t;
    }();
    return table.value;
}
