// The FFT kernels compiled for AVX2 (four doubles a vector), used where the processor has it.
// Only the instruction set differs from the baseline build: no fused multiply-add, the same
// expressions in the same order, so both give the same bits.
#include "numeric/fft_engine.hpp"

#if defined(__x86_64__) && defined(__GNUC__)

#pragma GCC push_options
#pragma GCC target("avx2")
#define LG_FFT_ISA avx2
#define LG_FFT_LANES 4
#include "numeric/fft_kernels.hpp"
#pragma GCC pop_options

namespace lg::num::fft_engine {

namespace {
const Kernels avx2_table = {
    "avx2",
    avx2::pass,
    avx2::half_pass,
    avx2::deinterleave,
    avx2::split_real,
    avx2::chirp_real,
    avx2::chirp_complex,
    avx2::conj_product,
    avx2::unchirp,
    avx2::unchirp_interleaved,
};
} // namespace

const Kernels *avx2_kernels() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &avx2_table : nullptr;
}

} // namespace lg::num::fft_engine

#else

namespace lg::num::fft_engine {
const Kernels *avx2_kernels() { return nullptr; }
} // namespace lg::num::fft_engine

#endif
