// Search for runs: maximal stretches of consecutive samples that stay constant from step to
// step, or that equal a given value, with the gaps between them.
#pragma once

#include "numeric/pool.hpp"
#include <cstdint>
#include <span>
#include <vector>

namespace lg::num {

// [start, end) of samples and its length (end - start).
struct Span3 {
  std::int64_t start, end, length;
};

// Appends [start, end) to runs kept in index order, joined to the last run when it ends where
// this one starts.
inline void append_joined(pooled_vector<Span3> &runs, std::int64_t start, std::int64_t end) {
  if (!runs.empty() && runs.back().end == start) {
    runs.back().end = end;
    runs.back().length = end - runs.back().start;
  } else {
    runs.push_back({start, end, end - start});
  }
}

struct RunSearch {
  std::int64_t total = 0;    // sum of the kept runs' lengths
  pooled_vector<Span3> runs; // kept runs, in index order
  pooled_vector<Span3> gaps; // the stretches in no kept run, in index order
};

// Runs where every step between neighbours is at most const_threshold in size (NaN steps are
// unequal); k equal steps make a run of k + 1 samples. Runs shorter than length_threshold are
// dropped into the gaps.
RunSearch const_runs(std::span<const double> s, double length_threshold,
                     double const_threshold = 1e-05);
// The same over integer samples; steps are exact differences (no wrap-around).
RunSearch const_runs(std::span<const std::int64_t> s, double length_threshold,
                     double const_threshold = 1e-05);

// Runs where every sample is within const_threshold of c (NaN never is).
RunSearch equal_runs(std::span<const double> s, double c, double length_threshold = 1,
                     double const_threshold = 1e-05);
// The same over integer samples and an integer c, with exact differences.
RunSearch equal_runs(std::span<const std::int64_t> s, std::int64_t c, double length_threshold = 1,
                     double const_threshold = 1e-05);
// Integer samples against a double c: each sample is taken as a double first (numpy's
// arithmetic of an int64 array with a float).
RunSearch equal_runs_as_double(std::span<const std::int64_t> s, double c,
                               double length_threshold = 1, double const_threshold = 1e-05);

// Keeps the candidate runs [start[i], end[i]) of at least length_threshold samples and builds
// the gaps over [0, n). Candidates are in increasing order and do not overlap.
RunSearch keep_runs(std::span<const std::int64_t> start, std::span<const std::int64_t> end,
                    std::int64_t n, double length_threshold);

} // namespace lg::num
