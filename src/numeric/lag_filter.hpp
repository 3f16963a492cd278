// Linear recursive filtering as scipy.signal.lfilter computes it for real float64 data, and the
// zero-phase (forwards, then backwards) smoothing built on it.
#pragma once

#include <cstddef>
#include <span>

namespace lg::num {

// y = scipy.signal.lfilter(b, a, x) started from rest (no initial conditions), for a of at
// least two coefficients with a[0] != 0: b and a are padded with zeros to one length m and
// divided by a[0], then the transposed direct form II recursion
//   y[i] = z[0] + b[0]*x[i];
//   z[k] = z[k+1] + x[i]*b[k+1] - y[i]*a[k+1]  (k < m-2);  z[m-2] = x[i]*b[m-1] - y[i]*a[m-1]
// runs over the samples from z = 0. x and y have one length and must not overlap.
void lfilter_from_rest(std::span<const double> b, std::span<const double> a,
                       std::span<const double> x, std::span<double> y);

// Zero-phase smoothing of y (n >= 1 samples) into out (n samples): the series minus its first
// sample is filtered forwards and the first sample added back; the result is reversed, filtered
// the same way from its own first sample, and reversed again. Starting each pass at the series'
// own level avoids a start-up transient.
void two_sided_filter(std::span<const double> b, std::span<const double> a,
                      std::span<const double> y, std::span<double> out);

} // namespace lg::num
