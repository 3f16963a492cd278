// Zero-phase (forwards, then backwards) smoothing built on scipy's lfilter (numeric/lfilter.hpp).
#pragma once

#include <cstddef>
#include <span>

namespace lg::num {

// Zero-phase smoothing of y (n >= 1 samples) into out (n samples): the series minus its first
// sample is filtered forwards and the first sample added back; the result is reversed, filtered
// the same way from its own first sample, and reversed again. Starting each pass at the series'
// own level avoids a start-up transient.
void two_sided_filter(std::span<const double> b, std::span<const double> a,
                      std::span<const double> y, std::span<double> out);

} // namespace lg::num
