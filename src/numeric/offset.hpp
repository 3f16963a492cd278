// Setpoint tracking and the windowed static-offset score of PV against SP, with numpy's
// reductions (pairwise mean and std, NaN-propagating max and min).
#pragma once

#include "numeric/pool.hpp"
#include "numeric/runs.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace lg::num {

// Constant-SP runs of at least 120 samples and the gaps around them, together in index order:
// the stretches on which SP tracking is decided.
pooled_vector<Span3> setpoint_stretches(std::span<const double> sp);

// Sets state[start, end) = 1 for every stretch on which SP tracks PV: the mean of |sp - pv| over
// the stretch is strictly below 0.001 * std(pv of the stretch) when the stretch holds more than
// 300 samples and its own PV std exceeds 1 % of std(pv), else below 0.0001 * std(pv). Stretches
// must lie within [0, n); sp and pv have the same length n. Other samples are left as they are.
void mark_tracking(std::span<const double> sp, std::span<const double> pv,
                   std::span<const Span3> stretches, std::int64_t *state);

// The runs of 1 that mark_tracking leaves in a state of zeros, without forming the state: the
// tracked stretches in index order, neighbouring ones joined. The stretches must tile the record
// in index order (as setpoint_stretches gives them).
pooled_vector<Span3> tracked_runs(std::span<const double> sp, std::span<const double> pv,
                                  std::span<const Span3> stretches);

// Static-offset score of one window (1 to 100, not rounded): |mean(sp - pv)| against the smaller
// of the half range and three std of pv (at least 1e-6), scored 100 * 0.6^(ratio - 0.15) and
// clamped. The window must hold at least one sample.
double bias_window_score(std::span<const double> sp, std::span<const double> pv);

// A window [start, end) of samples.
struct Window {
  std::int64_t start, end;
};

// Per-sample scores: each sample takes the largest score of the windows that cover it. Windows
// lie within [0, n) and are not empty. Returns false when some sample is covered by no window
// (its entry is then -1).
bool windowed_bias_scores(std::span<const double> sp, std::span<const double> pv,
                          std::span<const Window> windows, double *out);
// The same scores truncated toward zero to int64 (numpy's astype): each sample takes the largest
// truncated score of its windows, which is the truncation of the largest score, since window
// scores are numbers from 1 to 100 and truncation keeps their order.
bool windowed_bias_scores(std::span<const double> sp, std::span<const double> pv,
                          std::span<const Window> windows, std::int64_t *out);

} // namespace lg::num
