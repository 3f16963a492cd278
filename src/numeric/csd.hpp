// Cross spectral density by Welch's method, as scipy.signal.csd computes it with its default
// window ("hann", periodic), constant detrend per segment, one-sided spectrum of real data and
// mean averaging over segments.
#pragma once

#include "numeric/pool.hpp"

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace lg::num {

// The periodic Hann window of m points as scipy builds it: 0.5 + 0.5 cos(t) over
// t = linspace(-pi, pi, m + 1) without its last point; ones for m <= 1.
void hann_periodic(std::size_t m, std::span<double> out);

enum class CsdScaling { density, spectrum };

// scipy.signal.csd(x, y, fs=fs, nperseg=nperseg, scaling=...) with the other defaults
// (noverlap = nperseg // 2, nfft = nperseg). The shorter of x and y is zero-padded to the
// longer length n, which must be >= nperseg >= 1; segments start every nperseg - noverlap
// samples, (n - noverlap) // (nperseg - noverlap) of them. fs must be positive (the caller
// raises scipy's error). f receives nperseg / 2 + 1 frequencies k / (nperseg * (1 / fs)) and
// pxy the spectrum conj(X) Y at those frequencies.
void csd(std::span<const double> x, std::span<const double> y, double fs, std::size_t nperseg,
         CsdScaling scaling, pooled_vector<double> &f, pooled_vector<std::complex<double>> &pxy);

} // namespace lg::num
