// Repair of missing samples (NaN) in one signal.
#pragma once

#include <cstddef>

namespace lg::num {

// Forward-fills NaN in place over a strided view of n doubles: a NaN takes the last valid value
// before it, NaN before the first valid value take that value, and a signal without any valid
// value becomes all zeros. Infinities are valid values. Returns whether anything was written.
bool nan_forward_fill(double *data, std::ptrdiff_t n, std::ptrdiff_t stride_elems);

} // namespace lg::num
