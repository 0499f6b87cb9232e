// The table of 2^(k/4), filled with the platform's own exp2 so that every value is the one
// the direct call gives.
#include "decoder/dsp/exp2_quarter.h"

namespace {

struct Exp2QuarterTable {
    double value[EXP2_QUARTER_SIZE];
};

}  // namespace

const double* exp2_quarter_table()
{
    static const Exp2QuarterTable table = [] {
        // The first argument goes through a volatile: the compiler would otherwise fill the
        // table at compile time with its own exp2, whose last bit can differ from the
        // library's (32-bit MinGW's x87 routine).
        volatile int first = EXP2_QUARTER_MIN;
        const int k0 = first;
        Exp2QuarterTable t;
        for (int i = 0; i < EXP2_QUARTER_SIZE; ++i) t.value[i] = std::exp2((i + k0) / 4.0);
        return t;
    }();
    return table.value;
}
