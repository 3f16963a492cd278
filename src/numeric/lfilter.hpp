// Linear filtering as scipy.signal computes it: lfilter (direct form II transposed, the
// coefficients normalised by a[0]) and lfiltic (the filter state that reproduces a given input
// and output history).
#pragma once

#include <cstddef>
#include <span>

namespace lg::num {

// The state length of a filter: max(len(a), len(b)) - 1.
inline std::size_t lfilter_order(std::size_t nb, std::size_t na) { return (nb > na ? nb : na) - 1; }

// scipy.signal.lfilter(b, a, x, zi=zi) for float64 data, b and a non-empty.
//   zi: empty for a filter starting at rest, else the initial state of lfilter_order() values.
//   y: receives x.size() outputs (may not alias x).
//   zf: when non-empty, receives the final state (lfilter_order() values). When empty, only
//       the first x.size() + 1 entries of b, a and zi are read: a filter far longer than the
//       signal costs nothing in its length.
// With len(a) > 1 the samples run through the transposed direct form exactly as scipy's
// compiled loop does, after b and a are both divided by a[0] (which must not be 0: the caller
// raises scipy's error); with len(a) == 1 the output is the convolution of b / a[0] with x plus
// the state, as scipy computes that case.
void lfilter(std::span<const double> b, std::span<const double> a, std::span<const double> x,
             std::span<const double> zi, std::span<double> y, std::span<double> zf);

// scipy.signal.lfiltic(b, a, y, x): the state (lfilter_order() values, written to zi) after
// the filter produced the outputs y (newest first) from the inputs x (newest first). Missing
// history counts as 0; longer histories are cut. Sums are numpy's pairwise sums of the
// products. a must be non-empty and a[0] must not be 0 (the caller raises scipy's errors);
// a[0] != 1 divides the state. An empty b, which scipy's lfiltic takes (its lfilter refuses it),
// adds no input term: the state is then max(len(a) - 1, 0) values.
void lfiltic(std::span<const double> b, std::span<const double> a, std::span<const double> y,
             std::span<const double> x, std::span<double> zi);

} // namespace lg::num
