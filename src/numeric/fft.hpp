// Real forward FFT over FFTW (double precision) with numpy's conventions: rfft is the
// unnormalised forward transform of n real samples into n/2 + 1 complex bins, rfftfreq the bin
// frequencies k / (n * d).
//
// Plans are made once per length (FFTW_ESTIMATE) and kept in a bounded cache shared by the
// threads of one extension module. FFTW's planner is one state for the whole process, shared by
// every extension module that links this code, so it is guarded process-wide: FFTW's own
// thread-safe planner (set up by setup_fft_planner) locks one mutex around every plan creation
// and destruction in the process. Execution takes no lock (FFTW's new-array execute is
// thread-safe). Buffers passed to rfft_aligned must come from AlignedBuffer, so that every
// cached plan fits every buffer.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lg::num {

// A heap buffer with FFTW's SIMD alignment. Grows, never shrinks; contents are not kept.
template <class T> class AlignedBuffer {
public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t n) { reserve(n); }
  AlignedBuffer(const AlignedBuffer &) = delete;
  AlignedBuffer &operator=(const AlignedBuffer &) = delete;
  ~AlignedBuffer();
  // Makes room for n elements (at least one); the pointer may change.
  T *reserve(std::size_t n);
  T *data() const { return p_; }

private:
  T *p_ = nullptr;
  std::size_t cap_ = 0;
};

extern template class AlignedBuffer<double>;
extern template class AlignedBuffer<std::complex<double>>;

// Makes FFTW's planner thread-safe for the whole process. Every extension module calls it while
// it loads, before any of its functions can plan; repeated calls are harmless. Planning in a
// module that has not called it throws std::logic_error.
void setup_fft_planner();

// numpy.fft.rfft(in) for n = in.size() >= 1, written into out[0 .. n/2]. `in` and `out` must
// be AlignedBuffer storage; `in` is left unchanged.
void rfft_aligned(const double *in, std::complex<double> *out, std::size_t n);

// numpy.fft.rfft of any buffer: out receives n/2 + 1 bins (resized; empty for no sample).
void rfft(std::span<const double> in, std::vector<std::complex<double>> &out);

// numpy.fft.rfftfreq(n, d) for integers n >= 1, d >= 1: k * (1.0 / (n * d)), k = 0 .. n/2.
inline double rfftfreq_step(std::int64_t n, std::int64_t d) { return 1.0 / (double)(n * d); }
void rfftfreq(std::int64_t n, std::int64_t d, std::span<double> out);

} // namespace lg::num
