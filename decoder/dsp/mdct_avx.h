// AVX forms (eight values per step) of the inverse MDCT's rotations and reordering for the
// filter banks' lengths N = 2048, 1024 and 256. Every output gets the operations of the SSE
// form (mdct.cpp) in the same order, so results are identical. Built with AVX enabled on
// x86 only; called only where fft_avx_supported says so (the plan's FFT has use_avx set).
#pragma once

// Whether N has the AVX forms below.
constexpr bool mdct_avx_length(int n)
{
    return n == 2048 || n == 1024 || n == 256;
}

// The post-rotation's blocks of eight entries hold, in lane i, the block's entry
// mdct_avx_lane(i): the order the FFT's last pass gives when each half of a vector takes
// two pairs of butterflies, in which the reordering's interleaves need no lane crossing.
// The post-rotation's twiddles are kept in that order too (MdctPlan's sincos_avx).
constexpr int mdct_avx_lane(int i)
{
    constexpr int order[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    return order[i];
}

// The pre-rotation of the N/2 coefficients X by the plan's sincos, as mdct.cpp's inverse_fft
// computes it, and in the same step the first pass of the N/4-point backward FFT (for 512
// points its radix-2 pass, for 256 and 64 points its first radix-4 pass), as the FFT
// computes it, with twiddles the FFT plan's: the rotated values go from registers into
// the butterflies. Writes the pass's result into out (split, N/4 values) and returns how
// many passes it ran (1).
template <int N>
int mdct_avx_pre_rotation_passes(const float* X, const float* sincos, const float* twiddles,
                                 float* out);

// The FFT's last pass (radix 4 over ido 1) from g, the result of its earlier passes (split,
// N/4 values), as the FFT computes it, then the post-rotation and the reordering into x
// (N samples) as mdct.cpp does them, in one: the last pass's results go from registers
// into the rotation. sincos_avx: the plan's twiddles in the lane order of mdct_avx_lane.
// y: N/2 floats of work space (32-bit code keeps the rotated values there).
template <int N>
void mdct_avx_post_rotation(const float* g, const float* sincos_avx, float* x, float* y);

// The same with the long window's synthesis, as mdct_inverse_overlap does it.
template <int N>
void mdct_avx_post_rotation_overlap(const float* g, const float* sincos_avx, const float* rise,
                                    const float* fall, float* overlap, float* out, float* y);
