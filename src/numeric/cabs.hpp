// numpy's absolute value of complex128 numbers (np.abs), bit for bit as its vectorised loop
// computes it: the larger part times sqrt(1 + ratio^2), ratio = smaller / larger, with the
// square and the 1 added in one rounding (the fused multiply-add numpy uses wherever the
// processor has one); infinity where a part is infinite, NaN where a part is NaN (and none is
// infinite), 0 where both parts are 0.
#pragma once

#include <complex>
#include <cstddef>

namespace lg::num {

double complex_abs(double re, double im);

// Scales each z[k] by `scale` (both parts, in place), then out[k] = complex_abs(z[k]), for
// k < n. Where the processor has 256-bit vectors and fused multiply-add, four numbers are taken
// at a time; every lane computes exactly what complex_abs computes, so the results are the
// same on every machine.
void scale_and_abs(std::complex<double> *z, double scale, double *out, std::size_t n);
// The same magnitudes with z left as it is (where the scaled numbers are not needed).
void scaled_abs(const std::complex<double> *z, double scale, double *out, std::size_t n);

// out[k] = std::hypot(z[k].real(), z[k].imag()) for k < n, bit for bit as the C library's hypot
// gives it (Python's abs of a complex number). Where the processor has AVX2 and the C library's
// hypot is the one this module knows (checked when the library loads), four numbers of the usual
// magnitudes are taken at a time and the others one by one.
void hypot_each(const std::complex<double> *z, std::size_t n, double *out);

} // namespace lg::num
