// scipy.signal.detrend of one series.
#pragma once

#include "numeric/reduce.hpp"

#include <span>

namespace lg::num {

// type="linear": the series minus its least-squares straight line over the sample positions,
// written into out (which may alias in). n = in.size() >= 1. scipy refuses data holding NaN or
// infinity: then nothing is written and false is returned. Finite samples of any magnitude are
// fitted: where a sum would leave the doubles, the fit is run on the samples scaled down by a
// power of two. With `result_extent`, the extent of the result is found in the same pass that
// writes it.
bool detrend_linear(std::span<const double> in, std::span<double> out,
                    Extent *result_extent = nullptr);

// type="constant": the series minus its mean (numpy's mean), written into out (which may alias
// in). Non-finite samples propagate as numpy's arithmetic does.
void detrend_constant(std::span<const double> in, std::span<double> out);

} // namespace lg::num
