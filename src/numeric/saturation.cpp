#include "numeric/saturation.hpp"
#include "numeric/windows.hpp"

#include <algorithm>

namespace lg::num {

namespace {

constexpr std::int64_t kSaturated = 1, kFree = 100;

// x[lo:hi] = v with slice bounds already within [0, n].
void fill_range(std::int64_t *x, std::int64_t lo, std::int64_t hi, std::int64_t v) {
  if (lo < hi)
    std::fill(x + lo, x + hi, v);
}

} // namespace

void mark_long_auto(std::span<const double> mode, std::span<const Span3> runs, std::int64_t min_len,
                    std::int64_t *marks) {
  for (const Span3 &r : runs)
    if (mode[r.start] == 1 && r.length >= min_len)
      fill_range(marks, r.start, r.end, 1);
}

pooled_vector<Span3> auto_stretches(std::span<const std::int64_t> marks) {
  pooled_vector<Span3> out;
  for (const Span3 &r : const_runs(marks, 2.0).runs)
    if (marks[r.start] == 1)
      out.push_back(r);
  return out;
}

Extremes scan_extremes(std::span<const double> x) {
  Extremes e{x[0], x[0]};
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i] > e.max)
      e.max = x[i];
    if (x[i] < e.min)
      e.min = x[i];
  }
  return e;
}

pooled_vector<std::int64_t> saturation_window_starts(std::int64_t m, std::int64_t window) {
  const std::int64_t count = m / window + 1;
  pooled_vector<std::int64_t> starts(static_cast<std::size_t>(count));
  linspace_floor(0.0, static_cast<double>(m - window), count, starts.data());
  return starts;
}

void mark_extreme_runs(std::span<const double> x, Extremes ext, std::span<const Span3> runs,
                       std::int64_t join_gap, std::int64_t *sat) {
  pooled_vector<Span3> extreme;
  for (const Span3 &r : runs) {
    const double v = x[r.start];
    if (v == ext.max || v == ext.min)
      extreme.push_back(r);
  }
  for (std::size_t k = 0; k < extreme.size(); ++k) {
    const Span3 &a = extreme[k];
    fill_range(sat, a.start, a.end, kSaturated);
    if (k + 1 == extreme.size())
      break;
    const Span3 &b = extreme[k + 1];
    // A short gap between two holds at the same extreme value counts as saturated too.
    if (b.start - a.end <= join_gap && x[b.start] == x[a.start])
      fill_range(sat, a.end, b.start, kSaturated);
  }
}

namespace {

template <class M>
void saturation_scores_of(std::span<const double> op, std::span<const M> mode, std::int64_t window,
                          std::int64_t join_gap, std::int64_t *scores) {
  const auto n = static_cast<std::int64_t>(op.size());
  // The long automatic runs, neighbouring ones joined: the runs of 1 that marking them in a
  // record of zeros gives (mark_long_auto), found without forming the marks. They score 100,
  // every other sample 1, each sample written once.
  pooled_vector<Span3> marked;
  for (const Span3 &r : const_runs(mode, 2.0).runs)
    if (mode[r.start] == 1 && r.length >= window)
      append_joined(marked, r.start, r.end);
  std::int64_t at = 0;
  for (const Span3 &m : marked) {
    fill_range(scores, at, m.start, kSaturated);
    fill_range(scores, m.start, m.end, kFree);
    at = m.end;
  }
  fill_range(scores, at, n, kSaturated);
  // The stretches searched for saturation: the runs of constant marks (two samples at least)
  // whose marks are 1 (auto_stretches).
  pooled_vector<Span3> stretches;
  for (const Span3 &m : marked)
    if (m.length >= 2)
      stretches.push_back(m);

  for (const Span3 &st : stretches) {
    const std::span<const double> x = op.subspan(st.start, st.length);
    const Extremes ext = scan_extremes(x);
    std::int64_t *sat = scores + st.start; // 100 throughout the stretch
    for (std::int64_t t : saturation_window_starts(st.length, window)) {
      pooled_vector<Span3> runs = const_runs(x.subspan(t, window), 2.0).runs;
      for (Span3 &r : runs) {
        r.start += t;
        r.end += t;
      }
      mark_extreme_runs(x, ext, runs, join_gap, sat);
    }
  }
}

} // namespace

void saturation_scores(std::span<const double> op, std::span<const double> mode,
                       std::int64_t window, std::int64_t join_gap, std::int64_t *scores) {
  saturation_scores_of(op, mode, window, join_gap, scores);
}

void saturation_scores(std::span<const double> op, std::span<const std::int64_t> mode,
                       std::int64_t window, std::int64_t join_gap, std::int64_t *scores) {
  saturation_scores_of(op, mode, window, join_gap, scores);
}

} // namespace lg::num
