// One-dimensional linear interpolation as numpy's interp computes it.
#pragma once

#include <span>

namespace lg::num {

// np.interp(x, xp, fp, left, right) for float64 data: xp and fp of one length of at least 1
// (the caller checks both, as numpy raises for them), xp increasing, out of x's length.
// Reproduces numpy's steps: a NaN x gives itself; below xp[0] left, above xp[-1] right; on a
// sample point (and at xp[-1]) its fp value; between points the slope
// (fp[j+1] - fp[j]) / (xp[j+1] - xp[j]) times (x - xp[j]) plus fp[j], retried from the right
// point when that is NaN, and fp[j] when the retry is NaN too and both fp values are equal.
void interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp,
            double left, double right, std::span<double> out);
// The same with numpy's defaults left = fp[0], right = fp[-1].
void interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp,
            std::span<double> out);

} // namespace lg::num
