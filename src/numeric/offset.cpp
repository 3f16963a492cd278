#include "numeric/offset.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "numeric/simd.hpp"
#include "numeric/windows.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace lg::num {

namespace {

constexpr std::int64_t kTrackingMinRun = 120; // constant-SP runs shorter than this are gaps
constexpr std::int64_t kOwnSpreadAbove = 300; // longer stretches may use their own PV spread
constexpr double kOwnSpreadShare = 0.01;      // ... when it exceeds 1 % of the whole spread
constexpr double kOwnSpreadFactor = 0.001;    // threshold against the stretch's own spread
constexpr double kWholeSpreadFactor = 0.0001; // threshold against the whole PV spread

constexpr double kRatioFloor = 1e-6; // divisor floor of the offset ratio
constexpr double kRatioFree = 0.15;  // ratios up to this score 100

} // namespace

pooled_vector<Span3> setpoint_stretches(std::span<const double> sp) {
  RunSearch rs = const_runs(sp, static_cast<double>(kTrackingMinRun));
  pooled_vector<Span3> all;
  all.reserve(rs.runs.size() + rs.gaps.size());
  std::merge(rs.runs.begin(), rs.runs.end(), rs.gaps.begin(), rs.gaps.end(),
             std::back_inserter(all),
             [](const Span3 &a, const Span3 &b) { return a.start < b.start; });
  return all;
}

namespace {

// Whether SP tracks PV on a stretch: the mean of |sp - pv| over it strictly below 0.001 * std(pv
// of the stretch) when it holds more than 300 samples and its own PV std exceeds 1 % of pv_std,
// else below 0.0001 * pv_std.
bool tracks(std::span<const double> sp, std::span<const double> pv, const Span3 &st,
            double pv_std) {
  const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(st.end - st.start);
  const double *s = sp.data() + st.start;
  const double *p = pv.data() + st.start;
  // np.mean(|sp - pv|): the reduction from 0.0 over the pairwise sum, divided by n.
  const double mae =
      (0.0 + pairwise_sum_of2(
                 [s, p](std::ptrdiff_t i) { return std::fabs(s[i] - p[i]); },
                 [s, p](std::ptrdiff_t i) { return abs2(load2(s + i) - load2(p + i)); }, 0, len)) /
      static_cast<double>(len);
  const double pv_std_k = std_dev({p, static_cast<std::size_t>(len)});
  double threshold = kWholeSpreadFactor * pv_std;
  if (st.end - st.start > kOwnSpreadAbove && pv_std_k > kOwnSpreadShare * pv_std)
    threshold = kOwnSpreadFactor * pv_std_k;
  return mae < threshold;
}

} // namespace

void mark_tracking(std::span<const double> sp, std::span<const double> pv,
                   std::span<const Span3> stretches, std::int64_t *state) {
  if (stretches.empty())
    return;
  const double pv_std = std_dev(pv);
  for (const Span3 &st : stretches)
    if (tracks(sp, pv, st, pv_std))
      std::fill(state + st.start, state + st.end, std::int64_t(1));
}

pooled_vector<Span3> tracked_runs(std::span<const double> sp, std::span<const double> pv,
                                  std::span<const Span3> stretches) {
  pooled_vector<Span3> runs;
  if (stretches.empty())
    return runs;
  const double pv_std = std_dev(pv);
  for (const Span3 &st : stretches) {
    if (st.end <= st.start || !tracks(sp, pv, st, pv_std))
      continue;
    append_joined(runs, st.start, st.end);
  }
  return runs;
}

namespace {

// The score of a window whose PV spans `pv_span` (np.max - np.min, NaN when PV holds NaN).
double bias_score_of(std::span<const double> sp, std::span<const double> pv, double pv_span) {
  const double half_range = pv_span / 2;
  const double three_std = 3 * std_dev(pv);
  const double three_sigma = half_range < three_std ? half_range : three_std;
  const double *s = sp.data(), *p = pv.data();
  const double abs_bias = std::fabs(
      (0.0 + pairwise_sum_of2([s, p](std::ptrdiff_t i) { return s[i] - p[i]; },
                              [s, p](std::ptrdiff_t i) { return load2(s + i) - load2(p + i); }, 0,
                              std::ptrdiff_t(pv.size()))) /
      static_cast<double>(pv.size()));
  const double divisor = kRatioFloor > three_sigma ? kRatioFloor : three_sigma;
  const double ratio = abs_bias / divisor;
  const double a = -std::log(0.6);
  const double raw = 100 * std::exp(-a * (ratio - kRatioFree));
  const double low = raw > 1.0 ? raw : 1.0; // NaN scores 1
  return low < 100 ? low : 100;
}

} // namespace

double bias_window_score(std::span<const double> sp, std::span<const double> pv) {
  return bias_score_of(sp, pv, extent(pv.data(), std::ptrdiff_t(pv.size())).span());
}

namespace {

// Each sample the largest of its windows' scores, as `T`: doubles as they are, or int64
// truncated. The scores are taken in the windows' order from -1, each sample's as if every
// window in turn raised the samples it holds to its score; for windows in order, a stretch of
// samples held by the same windows takes the largest of their scores in one pass.
template <class T>
bool windowed_scores(std::span<const double> sp, std::span<const double> pv,
                     std::span<const Window> windows, T *out) {
  const std::size_t n = pv.size();
  // The windows overlap by nine tenths: their PV extents come from the extents of blocks.
  const BlockExtents pv_extents(pv);
  pooled_vector<T> scores(windows.size());
  for (std::size_t k = 0; k < windows.size(); ++k) {
    const Window &w = windows[k];
    const std::size_t len = static_cast<std::size_t>(w.end - w.start);
    const double score = bias_score_of(sp.subspan(w.start, len), pv.subspan(w.start, len),
                                       pv_extents.of(w.start, w.end).span());
    if constexpr (std::is_same_v<T, double>)
      scores[k] = score;
    else
      scores[k] = trunc_to<T>(score);
  }
  auto raise = [](T a, T b) { return a > b ? a : b; };
  auto start = [windows](std::size_t k) { return windows[k].start; };
  auto end = [windows](std::size_t k) { return windows[k].end; };
  if (windows_in_order(windows.size(), start, end)) {
    for_each_cover((std::int64_t)n, windows.size(), start, end,
                   [&](std::int64_t from, std::int64_t to, std::size_t first, std::size_t last) {
                     T v = T(-1);
                     for (std::size_t k = first; k < last; ++k)
                       v = raise(v, scores[k]);
                     std::fill(out + from, out + to, v);
                   });
  } else {
    std::fill(out, out + n, T(-1));
    for (std::size_t k = 0; k < windows.size(); ++k)
      for (std::int64_t i = windows[k].start; i < windows[k].end; ++i)
        out[i] = raise(out[i], scores[k]);
  }
  return std::all_of(out, out + n, [](T v) { return v >= 0; });
}

} // namespace

bool windowed_bias_scores(std::span<const double> sp, std::span<const double> pv,
                          std::span<const Window> windows, double *out) {
  return windowed_scores(sp, pv, windows, out);
}

bool windowed_bias_scores(std::span<const double> sp, std::span<const double> pv,
                          std::span<const Window> windows, std::int64_t *out) {
  return windowed_scores(sp, pv, windows, out);
}

} // namespace lg::num
