// The FFT kernels for the baseline instruction set (two doubles a vector: SSE2 on x86-64), and
// the choice between them and the AVX2 build, made once when the library loads.
#include "numeric/fft_engine.hpp"

#define LG_FFT_ISA baseline
#define LG_FFT_LANES 2
#include "numeric/fft_kernels.hpp"

namespace lg::num::fft_engine {

const Kernels baseline_kernels = {
    "baseline",
    baseline::pass,
    baseline::half_pass,
    baseline::deinterleave,
    baseline::split_real,
    baseline::chirp_real,
    baseline::chirp_complex,
    baseline::conj_product,
    baseline::unchirp,
    baseline::unchirp_interleaved,
};

namespace {
const Kernels *const chosen = [] {
  const Kernels *k = avx2_kernels();
  return k ? k : &baseline_kernels;
}();
} // namespace

const Kernels &active_kernels() { return *chosen; }

} // namespace lg::num::fft_engine
