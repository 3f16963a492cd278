// Real forward FFT with numpy's conventions: rfft is the unnormalised forward transform of n
// real samples into n/2 + 1 complex bins, rfftfreq the bin frequencies k / (n * d).
//
// Any length n >= 1, in O(n log n) with a set-up of O(n) (fft.cpp): a self-sorting mixed-radix
// transform for lengths whose prime factors are small, Bluestein's convolution on a smooth
// length for lengths with large prime factors (for the whole length, or for each of the
// sub-transforms left after splitting by a prime factor), chosen by an estimate of their cost.
// Plans are kept across calls in a bounded cache shared by every module and thread of the process;
// a new length costs about what a repeated one does. Results are the same bits on every machine
// (see fft_engine.hpp).
#pragma once

#include "numeric/pool.hpp"
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lg::num {

// numpy.fft.rfft(in) for n = in.size() >= 1, written into out[0 .. n/2]; `in` is left
// unchanged. (The buffers may be PoolArray storage or any other.)
void rfft_aligned(const double *in, std::complex<double> *out, std::size_t n);

// numpy.fft.rfft of any buffer: out receives n/2 + 1 bins (resized; empty for no sample).
void rfft(std::span<const double> in, pooled_vector<std::complex<double>> &out);

// numpy.fft.rfftfreq(n, d) for integers n >= 1, d >= 1: k * (1.0 / (n * d)), k = 0 .. n/2.
inline double rfftfreq_step(std::int64_t n, std::int64_t d) { return 1.0 / (double)(n * d); }
void rfftfreq(std::int64_t n, std::int64_t d, std::span<double> out);

} // namespace lg::num
