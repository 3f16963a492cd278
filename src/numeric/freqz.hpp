// Frequency response of a digital filter at given frequencies, as scipy.signal.freqz(b, a, w)
// computes it for an array of frequencies.
#pragma once

#include <complex>
#include <span>

namespace lg::num {

// h[i] = B(z) / A(z) at z^-1 = exp(-1j * w'), w' = 2 * pi * w[i] / fs (fs = 2 * pi: w in
// radians per sample). Both polynomials are evaluated by Horner's rule from the highest
// power, with numpy's complex product and quotient. b and a non-empty.
void freqz(std::span<const double> b, std::span<const double> a, std::span<const double> w,
           double fs, std::span<std::complex<double>> h);
// The same for complex coefficients. The frequencies then take the coefficients' complex type
// before they are scaled, 2 * pi * w / fs in complex arithmetic, as scipy scales them.
void freqz(std::span<const std::complex<double>> b, std::span<const std::complex<double>> a,
           std::span<const double> w, double fs, std::span<std::complex<double>> h);

// numpy's complex quotient (Smith's method, as numpy's divide loop computes it).
std::complex<double> np_cdiv(std::complex<double> p, std::complex<double> q);

} // namespace lg::num
