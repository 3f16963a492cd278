// Valve saturation: samples where OP holds the largest or smallest value of a long automatic
// stretch, found window by window with the constant-run search.
#pragma once

#include "numeric/pool.hpp"
#include "numeric/runs.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace lg::num {

// Sets marks[start, end) = 1 for each run whose first mode sample equals 1 and that holds at
// least `min_len` samples (the long automatic stretches). Runs lie within [0, mode.size()) and
// marks has as many entries.
void mark_long_auto(std::span<const double> mode, std::span<const Span3> runs, std::int64_t min_len,
                    std::int64_t *marks);

// The runs of constant marks (at least two samples) whose first mark is 1, in index order.
pooled_vector<Span3> auto_stretches(std::span<const std::int64_t> marks);

// The largest and smallest value of a non-empty stretch as a plain scan finds them: the first
// sample, replaced by every later one that is strictly larger (smaller). A NaN is never taken
// after the first sample.
struct Extremes {
  double max, min;
};
Extremes scan_extremes(std::span<const double> x);

// Starts of the saturation windows of `window` samples over a stretch of m >= window samples:
// m // window + 1 values spread evenly from 0 to m - window (numpy linspace, floored).
pooled_vector<std::int64_t> saturation_window_starts(std::int64_t m, std::int64_t window);

// Marks one window's extreme runs in sat (entries of the stretch x): every run whose first
// sample equals the largest or the smallest value is set to 1, and so is the gap to the next
// extreme run when it holds at most `join_gap` samples and that run starts at the same value.
// Runs index x, lie within [0, x.size()) and are in index order.
void mark_extreme_runs(std::span<const double> x, Extremes ext, std::span<const Span3> runs,
                       std::int64_t join_gap, std::int64_t *sat);

// The whole scan of one record: scores[i] = 100 on long automatic stretches (mode runs of at
// least `window` samples starting at 1), 1 elsewhere and on the saturated samples inside them.
// op and mode have the same length; window >= 1.
void saturation_scores(std::span<const double> op, std::span<const double> mode,
                       std::int64_t window, std::int64_t join_gap, std::int64_t *scores);
// The same with integer mode samples, compared exactly. Equal to the scan of the samples taken
// as doubles: only runs of samples equal to 1 are marked, and such a run holds the same samples
// either way (no other integer, however large, lies within 1e-05 of 1).
void saturation_scores(std::span<const double> op, std::span<const std::int64_t> mode,
                       std::int64_t window, std::int64_t join_gap, std::int64_t *scores);

} // namespace lg::num
