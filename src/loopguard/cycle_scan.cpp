// Oscillation assessment: multi-scale windowed spectra of PV, OP and SP, per-sample and overall
// oscillation scores, the loop's typical period and its message, and the FFT peak search that
// the diagnosis reuses.
//
// The numeric work runs on plain structs: a segment's windows are scored with the GIL released
// and no Python object is made per window. The Python functions of the module build their
// dictionaries only where a caller sees them. Each helper that the module's functions call is
// looked up in the module at call time; while every one of them is still the original, the
// whole chain runs in C++, otherwise the replaced helper is called as a Python object.
#include "numeric/cabs.hpp"
#include "numeric/detrend.hpp"
#include "numeric/fft.hpp"
#include "numeric/interp.hpp"
#include "numeric/pool.hpp"
#include "numeric/reduce.hpp"
#include "numeric/rounding.hpp"
#include "numeric/simd.hpp"
#include "numeric/windows.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/capacity.hpp"
#include "workflow/entry.hpp"
#include "workflow/run_lists.hpp"
#include "workflow/tasks.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace lg::prelude;
using std::int64_t;

// A series (or window) whose largest and smallest samples differ by less than this is flat.
constexpr double kFlatSpan = 1e-05;
// Segments shorter than this are not analysed.
constexpr int64_t kMinSegment = 1024;

// =============================================================================================
// Spectrum and peak search of one series (fft_and_find_peak)

// Working storage for the spectra of one thread; grows to the longest series seen.
struct SpectrumWork {
  num::PoolArray<double> y;                  // decimated, then detrended series
  num::PoolArray<std::complex<double>> spec; // rfft (divided by n where it is kept)
  num::PoolArray<double> mag;                // |rfft / n|
  num::PoolArray<double> scaled;             // the series scaled down, for very large samples
};

// The numbers of one FFT peak result.
struct PeakSearch {
  int64_t n = 0;    // analysed samples
  int64_t step = 1; // decimation step (resampling_time)
  int64_t n_fft = 0;
  bool flat = false;
  // Normal path only from here.
  int64_t fn_low = 0, fn_high = 0; // bounds after the none defaults
  double total_energy = 1.0;
  int64_t fn0 = 1;
  double peak0_energy_pct = 0.0, freq0 = 1.0, peak0_abs = 0.0;
  double T_hat = 0.0; // whole number (1 / freq0 truncated), or infinity for freq0 0
  double fn0_float = 1.0;
  bool fn0_float_is_bin = false; // the pair was too weak: fn0_float is the bin itself
  double fn0_float_energy_pct = 0.0;
  int n_fnx = 0;
  int64_t fnx[3] = {0, 0, 0};
  double fnx_pct[3] = {0.0, 0.0, 0.0};
  double peak0_energy_pct2 = 0.0;
};

double value_span(const double *x, int64_t n) { return num::extent(x, n).span(); }
double value_span(std::span<const double> x) { return value_span(x.data(), (int64_t)x.size()); }

int64_t decimation_step(int64_t len, bool resample) {
  return resample ? std::max<int64_t>(len / 1000, 1) : 1;
}

// scipy's refusal of a series that its detrend cannot fit a line through.
const char *const kNotFinite = "array must not contain infs or NaNs";

// The first analysed sample of a series that is not finite: no straight line can be fitted
// through it, so no spectrum is taken. `at` counts from the first sample of the series the
// thrower was given; a caller that handed on a part of its own series moves it to its own count
// (at_offset), and the module's function that was called refuses the sample, naming the series
// as it knows it (refusing).
struct UnfitSample {
  int64_t at;
  double value;
};

// f() on the part of a series that starts at `offset`.
template <class F> decltype(auto) at_offset(int64_t offset, F &&f) {
  try {
    return f();
  } catch (UnfitSample &s) {
    s.at += offset;
    throw;
  }
}

// The power of two that a residue is scaled down by before its transform: 0 for the samples of
// every usual magnitude; for samples so large that the transform's partial sums could overflow
// (they may grow to about n^3 times the largest sample on Bluestein's path), enough to keep them
// inside the doubles. Every step of the transform commutes with the scaling, so the bins scaled
// back are the ones the same arithmetic gives without a bound on the exponent: infinite only
// where a bin itself leaves the doubles, as the library's transform gives them.
int transform_shift(const num::Extent &residue, int64_t n) {
  const double largest = std::max(std::fabs(residue.lo), std::fabs(residue.hi));
  if (!std::isfinite(largest) || largest == 0.0)
    return 0; // an overflowing residue is transformed as it is
  const int length_bits = std::ilogb((double)n) + 1;
  return std::max(std::ilogb(largest) + 1 + 3 * length_bits + 8 - 1023, 0);
}

// The scaled spectrum and its magnitudes of a residue with samples so large that its transform
// is taken on the residue scaled down by 2^shift: the bins are scaled back up (exact, or infinite
// where the bin exceeds the doubles), then multiplied by 1 / n as numpy multiplies a complex
// array by a real number (as the complex number (1 / n, 0), so an infinite part makes the other
// NaN).
void large_spectrum(const double *yd, int64_t n, int shift, SpectrumWork &w) {
  const std::size_t count = (std::size_t)n, bins = count / 2 + 1;
  double *scaled = w.scaled.reserve(count);
  const double down = std::ldexp(1.0, -shift), up = std::ldexp(1.0, shift);
  for (std::size_t i = 0; i < count; ++i)
    scaled[i] = yd[i] * down;
  std::complex<double> *sp = w.spec.data();
  num::rfft_aligned(scaled, sp, count);
  const double s = 1.0 / (double)n;
  double *mag = w.mag.data();
  for (std::size_t k = 0; k < bins; ++k) {
    const double re = sp[k].real() * up, im = sp[k].imag() * up;
    sp[k] = {re * s - im * 0.0, re * 0.0 + im * s};
    mag[k] = num::complex_abs(sp[k].real(), sp[k].imag());
  }
}

// Decimates y by `step`, removes the least-squares line and, unless the residue is flat, takes
// the magnitudes of the scaled one-sided spectrum and their energy over bins 1 and up; the scaled
// spectrum itself is stored in w.spec when `keep_spectrum`. Throws ValueError as scipy does for
// an empty series, and UnfitSample for the first analysed sample that is not finite.
void spectrum(const double *y, int64_t len, int64_t step, SpectrumWork &w, PeakSearch &r,
              bool keep_spectrum = false) {
  if (len <= 0)
    throw nb::value_error("cannot reshape array of size 0 into shape (0,newaxis)");
  const int64_t n = (len + step - 1) / step;
  r.n = n;
  r.step = step;
  r.n_fft = n / 2 + 1;
  double *yd = w.y.reserve((std::size_t)n);
  const double *src = y; // the samples analysed: y itself, or its decimated copy
  if (step > 1) {
    for (int64_t i = 0; i < n; ++i)
      yd[i] = y[i * step];
    src = yd;
  }
  num::Extent residue;
  if (!num::detrend_linear({src, (std::size_t)n}, {yd, (std::size_t)n}, &residue)) {
    // Nothing was written: the samples are still there to name the first one.
    for (int64_t k = 0; k < n; ++k)
      if (!std::isfinite(src[k]))
        throw UnfitSample{k * step, src[k]};
    throw nb::value_error(kNotFinite);
  }
  r.flat = residue.span() < kFlatSpan;
  if (r.flat)
    return;

  std::complex<double> *sp = w.spec.reserve((std::size_t)r.n_fft);
  double *mag_out = w.mag.reserve((std::size_t)r.n_fft);
  const int shift = transform_shift(residue, n);
  if (shift == 0) {
    num::rfft_aligned(yd, sp, (std::size_t)n);
    if (keep_spectrum)
      num::scale_and_abs(sp, 1.0 / (double)n, mag_out, (std::size_t)r.n_fft);
    else
      num::scaled_abs(sp, 1.0 / (double)n, mag_out, (std::size_t)r.n_fft);
  } else {
    large_spectrum(yd, n, shift, w);
  }
  // np.sum(mag[1:] ** 2), the squares formed as the sum reads them.
  const double *mag = w.mag.data() + 1;
  r.total_energy = 0.0 + num::pairwise_sum_of2([mag](std::ptrdiff_t k) { return mag[k] * mag[k]; },
                                               [mag](std::ptrdiff_t k) {
                                                 const num::v2d v = num::load2(mag + k);
                                                 return v * v;
                                               },
                                               0, (std::ptrdiff_t)r.n_fft - 1);
}

// The contract of the peak search: 1 <= fn_low < fn_high <= n_fft - 1.
void check_bounds(int64_t lo, int64_t hi, int64_t n_fft) {
  if (!(lo >= 1 && lo < hi && hi <= n_fft - 1)) {
    std::string msg = "fft_and_find_peak: the peak search needs 1 <= fn_low < fn_high <= " +
                      std::to_string(n_fft - 1) + " (the last bin of " + std::to_string(n_fft) +
                      "), got fn_low=" + std::to_string(lo) + " and fn_high=" + std::to_string(hi);
    throw nb::value_error(msg.c_str());
  }
}

// Strongest bin of [lo, hi); the lowest of equal maxima.
int64_t strongest_bin(const double *mag, int64_t lo, int64_t hi) {
  int64_t best = lo;
  for (int64_t x = lo + 1; x < hi; ++x)
    if (mag[x] > mag[best])
      best = x;
  return best;
}

// Strongest pair of adjacent bins x, x + 1 with lo <= x < hi; the lowest x of equal sums.
int64_t strongest_pair(const double *mag, int64_t lo, int64_t hi) {
  int64_t best = lo;
  double best_sum = mag[lo] + mag[lo + 1];
  for (int64_t x = lo + 1; x < hi; ++x) {
    double s = mag[x] + mag[x + 1];
    if (s > best_sum) {
      best = x;
      best_sum = s;
    }
  }
  return best;
}

// A fractional peak that is not a number (a pair of bins that the transform left infinite or
// NaN): its floor has no integer, so the bins of its share cannot be found.
struct PeakNotFinite {
  double pos;
};
const char *const kPeakNotFinite = "fft_and_find_peak: the fractional peak is not a finite number";

struct FractionalPeak {
  double pos;
  bool is_bin; // the pair sums below 1e-6: pos is the bin x itself
};

// The weighted mean of x and x + 1 with the pair's magnitudes as weights, as numpy's average
// forms it: (x * a + (x + 1) * b) / (a + b).
FractionalPeak fractional_peak(const double *mag, int64_t x) {
  const double a = mag[x], b = mag[x + 1];
  if (a + b < 1e-6)
    return {(double)x, true};
  return {((double)x * a + (double)(x + 1) * b) / (a + b), false};
}

// Main-peak figures for bin fn0 (index already checked).
void main_peak(PeakSearch &r, const double *mag, int64_t fn0) {
  r.fn0 = fn0;
  const double a = mag[fn0];
  r.peak0_energy_pct = a * a / r.total_energy * 100.0;
  r.freq0 = (double)fn0 * num::rfftfreq_step(r.n, r.step);
  r.peak0_abs = a;
  r.T_hat = std::trunc(1.0 / r.freq0);
}

// Energy share of the bins around the fractional peak (bins i = floor, j = ceil, checked).
void fractional_share(PeakSearch &r, const double *mag, int64_t i, int64_t j) {
  r.fn0_float_energy_pct = (mag[i] * mag[i] + mag[j] * mag[j]) / r.total_energy * 100.0;
}

// Neighbours of the main peak that count with it: of fn0 -/+ 1 and 2 within the bounds, the two
// strongest, each when at least half the peak and four times the noise level (the weakest of
// fn0 -/+ 1..3 within the bounds). The peak's magnitude is read at `peak_index`, the element
// fn0 stands for (a negative fn0 counts from the end). Returns false when no noise candidate lies
// in the bounds.
bool neighbours(PeakSearch &r, const double *mag, int64_t peak_index) {
  const int64_t fn0 = r.fn0;
  auto inside = [&](int64_t b) { return r.fn_low <= b && b <= r.fn_high; };
  bool any = false;
  double noise = 0.0;
  for (int64_t d : {-3, -2, -1, 1, 2, 3}) {
    const int64_t b = fn0 + d;
    if (inside(b) && (!any || mag[b] < noise)) {
      noise = mag[b];
      any = true;
    }
  }
  if (!any)
    return false;
  int64_t cand[4];
  int nc = 0;
  for (int64_t d : {-2, -1, 1, 2})
    if (inside(fn0 + d))
      cand[nc++] = fn0 + d;
  std::stable_sort(cand, cand + nc, [&](int64_t p, int64_t q) { return mag[p] > mag[q]; });
  r.fnx[0] = fn0;
  r.n_fnx = 1;
  const double peak = mag[peak_index];
  for (int k = 0; k < std::min(nc, 2); ++k) {
    const double m = mag[cand[k]];
    if (m >= 0.5 * peak && m >= 4.0 * noise)
      r.fnx[r.n_fnx++] = cand[k];
  }
  double total = 0.0;
  for (int k = 0; k < r.n_fnx; ++k) {
    const double a = mag[k == 0 ? peak_index : r.fnx[k]];
    r.fnx_pct[k] = a * a / r.total_energy * 100.0;
    total = k == 0 ? r.fnx_pct[0] : total + r.fnx_pct[k];
  }
  r.peak0_energy_pct2 = total;
  return true;
}

// The whole search with the module's own peak locators. fn_low / fn_high < 0 stand for none.
PeakSearch peak_search(const double *y, int64_t len, bool resample, int64_t fn_low, int64_t fn_high,
                       SpectrumWork &w) {
  PeakSearch r;
  spectrum(y, len, decimation_step(len, resample), w, r);
  if (r.flat)
    return r;
  r.fn_low = fn_low < 0 ? 1 : fn_low;
  r.fn_high = fn_high < 0 ? r.n_fft - 1 : fn_high;
  check_bounds(r.fn_low, r.fn_high, r.n_fft);
  const double *mag = w.mag.data();
  main_peak(r, mag, strongest_bin(mag, r.fn_low, r.fn_high));
  FractionalPeak fp = fractional_peak(mag, strongest_pair(mag, r.fn_low, r.fn_high));
  if (!std::isfinite(fp.pos))
    throw PeakNotFinite{fp.pos};
  r.fn0_float = fp.pos;
  r.fn0_float_is_bin = fp.is_bin;
  fractional_share(r, mag, (int64_t)std::floor(fp.pos), (int64_t)std::ceil(fp.pos));
  neighbours(r, mag, r.fn0);
  return r;
}

// =============================================================================================
// Window score (get_oscillation_score_v12, get_peak_score)

// Bounds of the energy share against the peak bin.
constexpr double kBinAxis[10] = {1, 2, 3, 4, 5, 6, 7, 12, 20, 40};
constexpr double kPctBoundA[10] = {100, 95, 85, 60, 55, 52, 50, 50, 50, 50};
constexpr double kPctBoundB[10] = {100, 100, 100, 95, 90, 90, 90, 90, 90, 90};

struct PeakScore {
  double score, range_low, range_high;
};

double interp1(double x, std::span<const double> xp, std::span<const double> fp) {
  double out;
  num::interp({&x, 1}, xp, fp, {&out, 1});
  return out;
}

PeakScore peak_score(double fn0, double energy_pct) {
  PeakScore s;
  s.range_low = interp1(fn0, kBinAxis, kPctBoundA);
  s.range_high = interp1(fn0, kBinAxis, kPctBoundB);
  const double xp[2] = {s.range_low, s.range_high}, fp[2] = {100.0, 1.0};
  s.score = interp1(energy_pct, xp, fp);
  return s;
}

// A strong peak that lies clearly between two bins in a window of fewer than ten cycles.
bool shorten_window(double f, double p) {
  return f < 10 && p >= 30 && std::fabs(f - num::round_half_even(f)) > 0.1;
}

// Samples dropped at the window's start so that it holds close to whole cycles. NaN when the
// fractional peak lies below bin 1 (the division then has no finite value).
double truncate_count(double f, int64_t len) {
  const double whole = std::floor(f);
  return num::round_half_even((f - whole) * ((double)len / whole));
}

struct WindowOutcome {
  double score;
  double T_hat;
};

// get_oscillation_score_v12 without the dictionary: the score and period of one window.
// `raw_span` is the window's np.max - np.min.
WindowOutcome score_window(const double *data, int64_t len, double raw_span, int64_t fn_low,
                           int64_t fn_high, bool auto_resample, SpectrumWork &w) {
  if (raw_span < kFlatSpan)
    return {100.0, 0.0};
  PeakSearch first = peak_search(data, len, auto_resample, fn_low, fn_high, w);
  PeakSearch chosen = first;
  if (shorten_window(first.fn0_float, first.fn0_float_energy_pct)) {
    const double t = truncate_count(first.fn0_float, len);
    if (!std::isfinite(t) || t < 0 || t >= (double)len)
      throw nb::value_error("get_oscillation_score_v12: no samples left after truncation");
    const int64_t cut = (int64_t)t;
    PeakSearch second = at_offset(
        cut, [&] { return peak_search(data + cut, len - cut, auto_resample, fn_low, fn_high, w); });
    if (second.peak0_energy_pct > first.peak0_energy_pct)
      chosen = second;
  }
  return {peak_score((double)chosen.fn0, chosen.peak0_energy_pct2).score, chosen.T_hat};
}

// =============================================================================================
// Window list (get_empty_oscl_mtx) and segment scoring (cycle_scan_v12)

struct Scale {
  int64_t nperseg;
  double overlap_ratio;
  int64_t fn_low, fn_high;
};
constexpr Scale kScales[5] = {{1024, 0.0, 7, 170},
                              {2048, 0.1, 7, 14},
                              {4096, 0.5, 7, 14},
                              {8192, 0.7, 7, 14},
                              {16384, 0.85, 7, 14}};
constexpr int64_t kWholeFnLow = 4;
// The least memory one row of a window list takes: a list of six items, two of them numpy
// integers of their own, and its place in the list.
constexpr double kWindowRowBytes = 160;
// The fn_high item of the top row of a segment that is not analysed (flat or short).
constexpr int64_t kUnanalysedFnHigh = 30;

// A window row: [start_index, end_index, fn_low, fn_high, score, T_hat].
struct Row {
  int64_t start, end;
  int64_t fn_low;
  int64_t fn_high; // -1: none (the whole-record row)
  int64_t score = 100;
  int64_t T_hat = 0;
};

// The window list of a segment of n samples, whole-record row last.
num::pooled_vector<Row> window_rows(int64_t n) {
  num::pooled_vector<Row> rows;
  for (const Scale &s : kScales) {
    if (n <= s.nperseg)
      continue;
    num::Windows w;
    if (num::split_windows(n, s.nperseg, s.overlap_ratio, w) != num::WindowStatus::ok)
      throw nb::value_error("cycle_scan: the analysis windows cannot be formed");
    for (std::size_t i = 0; i < w.start.size(); ++i)
      rows.push_back({w.start[i], w.end[i], s.fn_low, s.fn_high});
  }
  rows.push_back({0, n, kWholeFnLow, -1});
  return rows;
}

// A window's score or period as the integer it is rounded to (half to even).
int64_t round_to_int64(double v) {
  if (std::isnan(v))
    throw nb::value_error("cannot convert float NaN to integer");
  if (!std::isfinite(v))
    throw nb::value_error("cycle_scan: a window score or period is infinite");
  return (int64_t)num::round_half_even(v);
}

// The rows but the whole-record row (the last), in the order of their start: successive
// windows then share most of their samples, so a long segment is read through the cache once
// instead of once per scale. Each row is scored on its own, so the order changes no result.
num::pooled_vector<std::size_t> rows_by_start(const num::pooled_vector<Row> &rows) {
  num::pooled_vector<std::size_t> order(rows.empty() ? 0 : rows.size() - 1);
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return rows[a].start < rows[b].start || (rows[a].start == rows[b].start && a < b);
  });
  return order;
}

// Writes each sample's lowest candidate score into scores[0 .. n): the candidates are the rows
// scoring below 100, which painted from the highest score to the lowest leave each sample the
// lowest score that covers it; 100 where none covers a sample. The candidates are painted as
// that minimum, in the order of their start, so that the writes stay within a window's reach.
// Returns the top window, the first candidate of a stable sort by score (the lowest score, the
// earliest row of equal ones), or none without candidates. Every candidate lies within [0, n).
std::optional<std::size_t> paint_scores(const num::pooled_vector<Row> &rows, int64_t *scores,
                                        int64_t n) {
  std::optional<std::size_t> top;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].score < 100 && (!top || rows[i].score < rows[*top].score))
      top = i;
  if (!top) {
    std::fill(scores, scores + n, 100);
    return top;
  }
  // The whole-record row (the last) is painted with the first pass.
  const Row &whole = rows.back();
  const bool whole_first = whole.start == 0 && whole.end == n;
  std::fill(scores, scores + n, whole_first ? std::min<int64_t>(whole.score, 100) : 100);
  if (!whole_first && whole.score < 100)
    std::fill(scores + whole.start, scores + whole.end, whole.score);
  for (std::size_t i : rows_by_start(rows)) {
    const Row &r = rows[i];
    if (r.score < 100)
      for (int64_t k = r.start; k < r.end; ++k)
        scores[k] = std::min(scores[k], r.score);
  }
  return top;
}

// Scores every row (the whole-record row first) and paints the per-sample scores into
// scores[0 .. x.size()). Returns the index of the top row, the whole-record row without
// candidates. Runs without the GIL.
std::size_t scan_rows(std::span<const double> x, const num::BlockExtents &extents,
                      num::pooled_vector<Row> &rows, int64_t *scores, SpectrumWork &w) {
  auto score_row = [&](Row &row, bool auto_resample) {
    WindowOutcome o = at_offset(row.start, [&] {
      return score_window(x.data() + row.start, row.end - row.start,
                          extents.of(row.start, row.end).span(), row.fn_low, row.fn_high,
                          auto_resample, w);
    });
    row.score = round_to_int64(o.score);
    row.T_hat = round_to_int64(o.T_hat);
  };
  score_row(rows.back(), false);
  for (std::size_t i : rows_by_start(rows))
    score_row(rows[i], true);
  return paint_scores(rows, scores, (int64_t)x.size()).value_or(rows.size() - 1);
}

// The top row of a scanned segment; `analysed` false for a flat or short segment, whose scores
// are all 100 and whose top row is [0, N, 4, 30, 100, N].
struct SegmentScan {
  bool analysed = false;
  bool whole = false; // the top row is the whole-record row
  Row top{};
};

// cycle_scan_v12's numeric work on a non-empty segment, with the module's own window chain:
// scores into out[0 .. x.size()). Runs without the GIL.
SegmentScan scan_native(std::span<const double> x, int64_t *out, SpectrumWork &w) {
  const auto n = (int64_t)x.size();
  if (n < kMinSegment) {
    std::fill(out, out + n, 100);
    return {};
  }
  const num::BlockExtents extents(x);
  if (extents.whole().span() < kFlatSpan) {
    std::fill(out, out + n, 100);
    return {};
  }
  num::pooled_vector<Row> rows = window_rows(n);
  const std::size_t top = scan_rows(x, extents, rows, out, w);
  return {true, top + 1 == rows.size(), rows[top]};
}

// Loop score thresholds of the oscillation message.
constexpr int64_t kSevereBelow = 70, kOscillatingBelow = 90;

// =============================================================================================
// Python surface
//
// Elements of objects that come from outside (the results of a rebound helper, the rows of a
// window list) are read and written as Python's `x[i]` does (rt::item, rt::set_item).

const char *const kMsgSevereCn = "回路存在严重振荡，典型振荡周期约为";
const char *const kMsgSevereEn =
    "The loop is severely oscillating, with a typical oscillation period of about ";
const char *const kMsgPlainCn = "回路存在振荡，典型振荡周期约为";
const char *const kMsgPlainEn =
    "The loop is oscillating, with a typical oscillation period of about ";

// Helpers the module's functions look up at call time.
rt::LateName late_equal_index_v6, late_get_subN, late_arg_peak1, late_arg_peak2,
    late_fft_and_find_peak, late_get_peak_score, late_get_oscillation_score_v12,
    late_get_empty_oscl_mtx, late_cycle_scan_v12;

// The windows of one scale as get_subN_start_end_array gives them: `starts, ends = result`, then
// the (start, end) pairs of zip(starts, ends), the objects themselves.
constexpr wf::RunRead kWindowSplit{
    .from = wf::From::windows, .take = wf::Take::unpack, .bounds = wf::Conv::object};
struct WindowBounds {
  num::pooled_vector<std::pair<nb::object, nb::object>> pairs;
};

// The score of get_peak_score's (score, rangeL, rangeH).
struct PeakScoreValue {
  nb::object score;
};

// What the oscillation task reads of a segment's scan: the scores (left empty where the C++ path
// wrote them in place) and the top window row.
struct SegmentScores {
  nb::object score_array;
  nb::object top_oscl_mtx;
};

} // namespace

// How the results of rebound helpers are read, one place per result type.
template <> struct lg::rt::FromPy<WindowBounds> {
  static WindowBounds convert(nb::object o) {
    WindowBounds b;
    wf::for_each_run(o, kWindowSplit, [&](wf::RunRow &&r) {
      b.pairs.emplace_back(std::move(r.start_obj), std::move(r.end_obj));
    });
    return b;
  }
};
template <> struct lg::rt::FromPy<PeakScoreValue> {
  static PeakScoreValue convert(nb::object o) { return {rt::item(o, 0)}; }
};
template <> struct lg::rt::FromPy<SegmentScores> {
  static SegmentScores convert(nb::object o) {
    nb::object scores = o["score_array"];
    return {std::move(scores), o["top_oscl_mtx"]};
  }
};

namespace {

using namespace nb::literals;

// Whether the window scoring can run in C++ from end to end.
bool window_chain_original() {
  return all_original(late_get_empty_oscl_mtx, late_get_subN, late_get_oscillation_score_v12,
                      late_fft_and_find_peak, late_arg_peak1, late_arg_peak2, late_get_peak_score);
}

// A fractional peak that is not a number, refused as numpy refuses the integer of its floor:
// ValueError for NaN, OverflowError for an infinity.
[[noreturn]] void raise_peak_not_finite(double pos) {
  rt::raise(std::isnan(pos) ? PyExc_ValueError : PyExc_OverflowError, "%s", kPeakNotFinite);
}

// f() as the module's function that was called, which refuses an unfit sample of the series it
// knows as `series`: ValueError naming the series and the sample, scipy's refusal as the cause.
// A fractional peak of its C++ chain that is not a number is refused as the peak search refuses
// it.
template <class F> decltype(auto) refusing(const char *series, wf::Advice advice, F &&f) {
  try {
    return f();
  } catch (const UnfitSample &s) {
    wf::refuse_sample(PyExc_ValueError, series, (Py_ssize_t)s.at, s.value, advice,
                      nb::handle(PyExc_ValueError)(kNotFinite));
  } catch (const PeakNotFinite &p) {
    raise_peak_not_finite(p.pos);
  }
}

// A Python int of a rounded score or period.
nb::object rounded_int(nb::handle v) {
  return rt::py_int_from_double(num::round_half_even(rt::as_double(v)));
}

// A window row [start_index, end_index, fn_low, fn_high, score, T_hat], a new list.
nb::list window_row(nb::handle start, nb::handle end, nb::handle fn_low, nb::handle fn_high,
                    nb::handle score, nb::handle period) {
  nb::list row;
  for (nb::handle item : {start, end, fn_low, fn_high, score, period})
    row.append(item);
  return row;
}

// ---------------------------------------------------------------------------------------------
// arg_peak2, arg_peak1

struct Bounds {
  int64_t lo, hi;
};

Bounds locator_bounds(const rt::Array<double> &mag, nb::handle fn_low, nb::handle fn_high,
                      bool low_none_is_one, const char *name) {
  const int64_t n = (int64_t)mag.n;
  int64_t lo = (low_none_is_one && fn_low.is_none()) ? 1 : rt::as_index(fn_low).exact();
  int64_t hi = fn_high.is_none() ? n - 1 : rt::as_index(fn_high).exact();
  if (!(lo >= 0 && lo < hi && hi <= n - 1))
    rt::raise(PyExc_ValueError,
              "%s: the search needs 0 <= fn_low < fn_high <= %lld (the last bin), got fn_low=%lld "
              "and fn_high=%lld",
              name, (long long)(n - 1), (long long)lo, (long long)hi);
  return {lo, hi};
}

rt::Array<double> magnitudes_of(nb::handle yfft_abs) {
  return as_1d(yfft_abs, "yfft_abs", LenOf::array);
}

// The fractional peak as arg_peak1 returns it: the bin itself as an int for a weak pair.
nb::object fractional_peak_object(const FractionalPeak &fp) {
  if (fp.is_bin)
    return nb::int_((long long)fp.pos);
  return rt::np_float64(fp.pos);
}

nb::object arg_peak2(FunctionObject &, Args a) {
  rt::Array<double> mag = magnitudes_of(a[0]);
  Bounds b = locator_bounds(mag, a[1], a[2], true, "arg_peak2");
  return nb::int_(strongest_bin(mag.ptr, b.lo, b.hi));
}

nb::object arg_peak1(FunctionObject &, Args a) {
  rt::Array<double> mag = magnitudes_of(a[0]);
  Bounds b = locator_bounds(mag, a[1], a[2], false, "arg_peak1");
  return fractional_peak_object(fractional_peak(mag.ptr, strongest_pair(mag.ptr, b.lo, b.hi)));
}

// ---------------------------------------------------------------------------------------------
// get_fn_start_end_list

nb::object get_fn_start_end_list(FunctionObject &, Args a) {
  nb::handle fn_low = a[0], fn_high = a[1];
  nb::list starts, ends;
  nb::object fn_end = nb::borrow(fn_high);
  for (;;) {
    nb::object fn_start = rt::py_int_from_double(std::ceil(rt::as_double(fn_end / nb::int_(2))));
    const bool stop = fn_start <= fn_low;
    ends.append(fn_end);
    if (stop) {
      starts.append(fn_low);
      break;
    }
    // Halving with rounding up settles on 1 (or 0 from below): once a band no longer shrinks,
    // the lower bound is out of reach and the split would never end.
    if (fn_start.equal(fn_end))
      rt::raise(PyExc_ValueError,
                "get_fn_start_end_list: the halving of fn_high=%R never reaches fn_low=%R "
                "(fn_low must be at least 1)",
                fn_high.ptr(), fn_low.ptr());
    starts.append(fn_start);
    fn_end = fn_start;
  }
  return nb::make_tuple(starts, ends);
}

// ---------------------------------------------------------------------------------------------
// fft_and_find_peak

template <class T> nb::object array_of(const T *v, std::size_t n) {
  return rt::to_array<T>({v, n});
}

nb::object fft_and_find_peak_impl(nb::handle y, nb::handle sampling_time, nb::handle fn_low_arg,
                                  nb::handle fn_high_arg, nb::handle resample_flag) {
  const bool resample = truth(resample_flag);
  rt::Array<double> ys = as_1d(y, "y", LenOf::array);
  const int64_t step = decimation_step((int64_t)ys.n, resample);
  SpectrumWork w;
  PeakSearch r;
  {
    nb::gil_scoped_release unlocked;
    spectrum(ys.ptr, (int64_t)ys.n, step, w, r, true);
  }

  nb::dict res;
  res["y_detrend"] = array_of(w.y.data(), (std::size_t)r.n);
  res["sampling_time"] = sampling_time;
  res["resampling_time"] = nb::int_(step);
  res["fn_low"] = fn_low_arg;
  res["fn_high"] = fn_high_arg;
  rt::Array<double> freqs = rt::new_array<double>((std::size_t)r.n_fft);
  num::rfftfreq(r.n, r.step, freqs.mut());
  res["freqs"] = freqs.obj;

  if (r.flat) {
    rt::Array<double> yfft = rt::zeros<double>((std::size_t)r.n_fft);
    yfft.ptr[0] = std::fabs(w.y.data()[0]);
    res["yfft"] = yfft.obj;
    res["yfft_abs"] = array_of(yfft.ptr, yfft.n);
    res["total_energy"] = nb::float_(1.0);
    res["fn0"] = nb::int_(1);
    res["peak0_energy_pct"] = nb::float_(0.0);
    res["peak0_energy_pct2"] = nb::float_(0.0);
    res["freq0"] = nb::float_(1.0);
    res["peak0_abs"] = nb::float_(0.0);
    res["T_hat"] = nb::float_(0.0);
    res["fn0_float"] = nb::float_(1.0);
    res["fn0_float_energy_pct"] = nb::float_(0.0);
    return res;
  }

  res["yfft"] = array_of(w.spec.data(), (std::size_t)r.n_fft);
  nb::object yfft_abs = array_of(w.mag.data(), (std::size_t)r.n_fft);
  res["yfft_abs"] = yfft_abs;
  res["total_energy"] = rt::np_float64(r.total_energy);

  nb::object fn_low = nb::borrow(fn_low_arg), fn_high = nb::borrow(fn_high_arg);
  if (fn_low.is_none()) {
    fn_low = nb::int_(1);
    res["fn_low"] = fn_low;
  }
  if (fn_high.is_none()) {
    fn_high = nb::int_(r.n_fft - 1);
    res["fn_high"] = fn_high;
  }
  r.fn_low = rt::as_index(fn_low).exact();
  r.fn_high = rt::as_index(fn_high).exact();
  check_bounds(r.fn_low, r.fn_high, r.n_fft);
  const double *mag = w.mag.data();

  // Main peak.
  nb::object fn0 = late_arg_peak2.call(
      [&] { return nb::int_(strongest_bin(mag, r.fn_low, r.fn_high)); }, yfft_abs, fn_low, fn_high);
  const int64_t fn0_raw = rt::as_index(fn0).exact();
  const int64_t fn0_index = element_index(fn0_raw, r.n_fft);
  main_peak(r, mag, fn0_index);
  r.fn0 = fn0_raw; // the neighbour search counts from the bin as returned
  res["fn0"] = fn0;
  res["peak0_energy_pct"] = rt::np_float64(r.peak0_energy_pct);
  res["freq0"] = rt::np_float64(r.freq0);
  res["peak0_abs"] = rt::np_float64(r.peak0_abs);
  res["T_hat"] = rt::py_int_from_double(r.T_hat);

  // Fractional peak.
  nb::object fn0_float = late_arg_peak1.call(
      [&] {
        return fractional_peak_object(
            fractional_peak(mag, strongest_pair(mag, r.fn_low, r.fn_high)));
      },
      yfft_abs, fn_low, fn_high);
  const double f = rt::as_double(fn0_float);
  if (!std::isfinite(f))
    raise_peak_not_finite(f);
  const int64_t lo_bin = element_index((int64_t)std::floor(f), r.n_fft);
  const int64_t hi_bin = element_index((int64_t)std::ceil(f), r.n_fft);
  fractional_share(r, mag, lo_bin, hi_bin);
  res["fn0_float"] = fn0_float;
  res["fn0_float_energy_pct"] = rt::np_float64(r.fn0_float_energy_pct);

  // Neighbour peaks.
  if (!neighbours(r, mag, fn0_index))
    rt::raise(PyExc_ValueError, "min() iterable argument is empty");
  nb::list fnx, fnx_pct;
  for (int k = 0; k < r.n_fnx; ++k) {
    fnx.append(k == 0 ? fn0 : nb::object(nb::int_(r.fnx[k])));
    fnx_pct.append(rt::np_float64(r.fnx_pct[k]));
  }
  res["fnx_list"] = fnx;
  res["fnx_energy_pct_list"] = fnx_pct;
  res["peak0_energy_pct2"] = rt::np_float64(r.peak0_energy_pct2);
  return res;
}

nb::object fft_and_find_peak(FunctionObject &, Args a) {
  return refusing("y", wf::Advice::finite,
                  [&] { return fft_and_find_peak_impl(a[0], a[1], a[2], a[3], a[4]); });
}

// ---------------------------------------------------------------------------------------------
// get_peak_score, get_oscillation_score_v12

nb::object get_peak_score(FunctionObject &, Args a) {
  const PeakScore s = peak_score(rt::as_double(a[0]), rt::as_double(a[1]));
  return nb::make_tuple(rt::np_float64(s.score), rt::np_float64(s.range_low),
                        rt::np_float64(s.range_high));
}

// The score of get_peak_score(fn0, pct), through the module's current get_peak_score.
nb::object score_of(nb::handle fn0, nb::handle pct) {
  return late_get_peak_score
      .call<PeakScoreValue>(
          [&] {
            return PeakScoreValue{
                rt::np_float64(peak_score(rt::as_double(fn0), rt::as_double(pct)).score)};
          },
          fn0, pct)
      .score;
}

nb::object oscillation_score(nb::dict d, nb::handle debug_flag) {
  nb::object data = d["data"];
  rt::Array<double> xs = rt::as_array<double>(data);
  if (xs.n == 0)
    raise_empty_reduction("maximum");
  if (value_span(xs.span()) < kFlatSpan) {
    d["score"] = nb::int_(100);
    d["T_hat"] = nb::int_(0);
    return nb::none();
  }
  nb::object st = d["sampling_time"];
  nb::object lo = d["fn_low"];
  nb::object hi = d["fn_high"];
  nb::object resample = d["auto_resample"];
  auto fft = [&](nb::handle y) {
    return late_fft_and_find_peak.call(
        [&] { return fft_and_find_peak_impl(y, st, lo, hi, resample); }, y, st, lo, hi,
        "resample_flag"_a = resample);
  };

  nb::object fft1 = fft(data);
  fft1["truncate_flag"] = nb::bool_(false);
  fft1["truncate_length"] = nb::int_(0);
  const double f = rt::as_double(fft1["fn0_float"]);
  const double p = rt::as_double(fft1["fn0_float_energy_pct"]);

  nb::object chosen = fft1;
  if (shorten_window(f, p)) {
    const auto len = (Py_ssize_t)nb::len(data);
    nb::object cut = rt::py_int_from_double(truncate_count(f, len));
    nb::object tail = nb::slice(cut, nb::none(), nb::none());
    nb::object fft2 =
        at_offset(rt::slice_indices(tail, len).start, [&] { return fft(data[tail]); });
    fft2["truncate_flag"] = nb::bool_(true);
    fft2["truncate_length"] = cut;
    if (truth(debug_flag)) {
      d["fft1"] = fft1;
      d["fft2"] = fft2;
    }
    nb::object share2 = fft2["peak0_energy_pct"], share1 = fft1["peak0_energy_pct"];
    if (share2 > share1)
      chosen = fft2;
  } else if (truth(debug_flag)) {
    d["fft1"] = fft1;
    d["fft2"] = nb::none();
  }
  nb::object fn0 = chosen["fn0"];
  nb::object multi = score_of(fn0, chosen["peak0_energy_pct2"]);
  nb::object single = score_of(fn0, chosen["peak0_energy_pct"]);
  d.update(chosen);
  d["score"] = multi;
  d["multi_peak_score"] = multi;
  d["single_peak_score"] = single;
  return nb::none();
}

nb::object get_oscillation_score_v12(FunctionObject &, Args a) {
  return refusing("d[\"data\"]", wf::Advice::finite,
                  [&] { return oscillation_score(nb::borrow<nb::dict>(a[0]), a[1]); });
}

// ---------------------------------------------------------------------------------------------
// get_empty_oscl_mtx

// N as an exact int, refused as an enforced annotation refuses anything else.
void require_exact_int(const char *pname, nb::handle v) {
  if (!rt::is_exact<nb::int_>(v))
    rt::raise_wrong_type(pname, "int", v.ptr(), nb::isinstance<nb::int_>(v));
}

// The windows of one scale, placed as get_subN_start_end_array places them.
WindowBounds scale_windows(int64_t n, const Scale &s) {
  num::Windows w;
  if (num::split_windows(n, s.nperseg, s.overlap_ratio, w) != num::WindowStatus::ok)
    rt::raise(PyExc_ZeroDivisionError, "division by zero");
  WindowBounds b;
  for (std::size_t i = 0; i < w.start.size(); ++i)
    b.pairs.emplace_back(rt::np_int64(w.start[i]), rt::np_int64(w.end[i]));
  return b;
}

nb::object empty_oscl_mtx(nb::handle N) {
  const int64_t n = rt::as_long_long(N);
  // A list longer than the machine can hold is refused before its first row is made. The check
  // runs ahead of the calls, so it counts the windows of the module's own split only: a rebound
  // split decides its own windows.
  if (late_get_subN.is_original()) {
    int64_t rows = 1;
    for (const Scale &s : kScales)
      if (n > s.nperseg)
        rows += num::window_count(n, s.nperseg, s.overlap_ratio);
    wf::require_memory((double)rows * kWindowRowBytes, "a window list of " + std::to_string(rows) +
                                                           " rows (N = " + std::to_string(n) + ")");
  }
  nb::list mtx;
  for (const Scale &s : kScales) {
    if (!(n > s.nperseg))
      continue;
    const WindowBounds windows =
        late_get_subN.call<WindowBounds>([&] { return scale_windows(n, s); }, N,
                                         nb::int_(s.nperseg), "overlap_ratio"_a = s.overlap_ratio);
    for (const auto &[start, end] : windows.pairs)
      mtx.append(window_row(start, end, nb::int_(s.fn_low), nb::int_(s.fn_high), nb::int_(100),
                            nb::none()));
  }
  mtx.append(
      window_row(nb::int_(0), N, nb::int_(kWholeFnLow), nb::none(), nb::int_(100), nb::none()));
  return mtx;
}

nb::object get_empty_oscl_mtx(FunctionObject &, Args a) {
  require_exact_int("N", a[0]);
  return empty_oscl_mtx(a[0]);
}

// ---------------------------------------------------------------------------------------------
// cycle_scan_v12

// The top row of a native scan as the list cycle_scan_v12 gives: [0, N, 4, 30, 100, N] for an
// unanalysed segment.
nb::object top_row(const SegmentScan &scan, int64_t n) {
  nb::object nn = nb::int_(n);
  if (!scan.analysed)
    return window_row(nb::int_(0), nn, nb::int_(kWholeFnLow), nb::int_(kUnanalysedFnHigh),
                      nb::int_(100), nn);
  const Row &t = scan.top;
  nb::object start = scan.whole ? nb::object(nb::int_(0)) : rt::np_int64(t.start);
  nb::object end = scan.whole ? nn : rt::np_int64(t.end);
  nb::object fn_high = t.fn_high < 0 ? nb::none() : nb::object(nb::int_(t.fn_high));
  return window_row(start, end, nb::int_(t.fn_low), fn_high, nb::int_(t.score), nb::int_(t.T_hat));
}

// Segment scoring through the module's helpers as bound now: the window list of
// get_empty_oscl_mtx, each row scored by get_oscillation_score_v12 on a window dictionary of its
// own and its rounded score and period written back into the row; the per-sample scores are
// painted into out[0 .. n) as on the C++ path. Returns the top row.
nb::object scan_generic(nb::handle xv, int64_t n, int64_t *out) {
  nb::object N = nb::int_(n);
  nb::object mtx = late_get_empty_oscl_mtx.call([&] { return empty_oscl_mtx(N); }, N);
  const std::size_t count = nb::len(mtx);
  auto score_row = [&](nb::handle row, bool auto_resample) {
    nb::object start = rt::item(row, 0), end = rt::item(row, 1);
    nb::dict d;
    d["data"] = xv[nb::slice(start, end, nb::none())];
    d["fn_low"] = rt::item(row, 2);
    d["fn_high"] = rt::item(row, 3);
    d["start_index"] = start;
    d["end_index"] = end;
    d["sampling_time"] = nb::int_(1);
    d["auto_resample"] = nb::bool_(auto_resample);
    late_get_oscillation_score_v12.call(
        [&] {
          try {
            return oscillation_score(d, nb::bool_(false));
          } catch (UnfitSample &s) {
            s.at += rt::slice_indices(nb::slice(start, end, nb::none()), (Py_ssize_t)n).start;
            throw;
          }
        },
        d);
    rt::set_item(row, 4, rounded_int(d["score"]));
    rt::set_item(row, 5, rounded_int(d["T_hat"]));
  };
  nb::object last = rt::item(mtx, -1);
  score_row(last, false);
  for (std::size_t i = 0; i + 1 < count; ++i)
    score_row(rt::item(mtx, (Py_ssize_t)i), true);

  // The rows as the painting reads them: the score of each, the samples of each candidate.
  num::pooled_vector<Row> rows(count);
  std::vector<nb::object> row_objects(count);
  for (std::size_t i = 0; i < count; ++i) {
    nb::object row = rt::item(mtx, (Py_ssize_t)i);
    rows[i].score = rt::as_long_long(rt::item(row, 4));
    if (rows[i].score < 100) {
      auto [start, stop, step, length] =
          nb::slice(rt::item(row, 0), rt::item(row, 1), nb::none()).compute((std::size_t)n);
      rows[i].start = start;
      rows[i].end = start + (int64_t)length;
    }
    row_objects[i] = std::move(row);
  }
  const std::optional<std::size_t> top = paint_scores(rows, out, n);
  return top ? row_objects[*top] : last;
}

// Segment scoring of XV (already converted to a float64 series) through the module's current
// helpers; scores into out[0 .. n). The module's own chain runs without the GIL, in `w`'s
// buffers.
nb::object scan_segment(const rt::Array<double> &xv, int64_t *out, SpectrumWork &w) {
  const auto n = (int64_t)xv.n;
  if (n == 0)
    raise_empty_reduction("maximum");
  if (window_chain_original()) {
    SegmentScan scan;
    {
      nb::gil_scoped_release unlocked;
      scan = scan_native(xv.span(), out, w);
    }
    return top_row(scan, n);
  }
  if (value_span(xv.span()) < kFlatSpan || n < kMinSegment) {
    std::fill(out, out + n, 100);
    return top_row({}, n);
  }
  return scan_generic(xv.obj, n, out);
}

rt::Array<double> segment_of(nb::handle xv) { return as_1d(xv, "XV", LenOf::array); }

nb::object cycle_scan_v12(FunctionObject &, Args a) {
  rt::Array<double> xv = segment_of(a[0]);
  rt::Array<int64_t> scores = rt::new_array<int64_t>(xv.n);
  SpectrumWork w;
  nb::object top =
      refusing("XV", wf::Advice::finite, [&] { return scan_segment(xv, scores.ptr, w); });
  nb::dict res;
  res["error_code"] = nb::int_(0);
  res["warning"] = nb::int_(0);
  res["score_array"] = scores.obj;
  res["top_oscl_mtx"] = top;
  return res;
}

// ---------------------------------------------------------------------------------------------
// Task_19_v2

struct SignalRecord {
  rt::Array<int64_t> scores;      // N samples, 0 outside load periods
  nb::object typical_period = {}; // the period of the last period's top window
  double score = 0.0;             // the rounded mean of the scores above 0
};

// Scores one load period of one signal into its record, through the module's cycle_scan_v12;
// an unfit sample counts from the signal's first sample, and a period the scan cannot take is
// named as the signal.
void scan_period(SignalRecord &rec, nb::handle signal, const char *name, const num::Span3 &period,
                 SpectrumWork &w) {
  nb::object seg = slice_of(signal, period.start, period.end);
  const rt::NamedValue named(seg, name);
  const SegmentScores got = late_cycle_scan_v12.call<SegmentScores>(
      [&] {
        rt::Array<double> x = segment_of(seg);
        const num::Span3 at = slice_span(period.start, period.end, (Py_ssize_t)rec.scores.n);
        const int64_t first =
            slice_span(period.start, period.end, (Py_ssize_t)nb::len(signal)).start;
        if ((int64_t)x.n == at.length)
          return SegmentScores{
              {}, at_offset(first, [&] { return scan_segment(x, rec.scores.ptr + at.start, w); })};
        // rec.scores[s1:s2] = scores, with numpy's broadcasting of a single value.
        num::pooled_vector<int64_t> v(x.n);
        nb::object top = at_offset(first, [&] { return scan_segment(x, v.data(), w); });
        paste(rec.scores.ptr + at.start, at.length, v.data(), (Py_ssize_t)v.size());
        return SegmentScores{{}, std::move(top)};
      },
      seg);
  if (got.score_array.is_valid())
    wf::put_scores(rec.scores, period.start, period.end, got.score_array);
  rec.typical_period = rt::item(got.top_oscl_mtx, 5);
}

// divmod(a, b) of Python numbers. nanobind has no divmod: the number protocol's own call gives
// the object's __divmod__, where `//` and `%` apart would ask two other methods.
std::pair<nb::object, nb::object> divmod(nb::handle a, long long b) {
  std::vector<nb::object> qr =
      rt::unpack(steal_or_throw(PyNumber_Divmod(a.ptr(), nb::int_(b).ptr())), 2);
  return {std::move(qr[0]), std::move(qr[1])};
}

// The typical period as whole hours, minutes and seconds: 45sec, 2min5sec, 1h0min0sec.
nb::object period_text(nb::handle seconds) {
  const nb::str sec("sec"), min("min"), h("h");
  if (seconds < nb::int_(60))
    return nb::str(seconds) + sec;
  auto [m, s] = divmod(seconds, 60);
  if (seconds < nb::int_(3600))
    return nb::str(m) + min + nb::str(s) + sec;
  auto [hours, m2] = divmod(m, 60);
  return nb::str(hours) + h + nb::str(m2) + min + nb::str(s) + sec;
}

nb::object Task_19_v2(FunctionObject &, Args a) {
  nb::handle SP = a[0], OP = a[1], PV = a[2], loop_state_array = a[3];
  const std::size_t n = nb::len(PV);
  const num::pooled_vector<num::Span3> periods =
      wf::load_periods(late_equal_index_v6, loop_state_array);
  if (rt::asserts_enabled() && periods.empty())
    rt::assertion_failed();
  // Every sample of a load period receives its score: only the samples outside them are zeroed.
  SignalRecord pv{wf::zeros_outside(n, periods)};
  SignalRecord op{wf::zeros_outside(n, periods)};
  SignalRecord sp{wf::zeros_outside(n, periods)};
  // The overall scores: the means of the samples above 0, rounded half to even. Each is taken
  // as soon as the signal's last period is scanned, while its scores are still in cache.
  auto overall = [](SignalRecord &r) {
    nb::gil_scoped_release unlocked;
    r.score = num::round_half_even(num::mean_of_positive(r.scores.span()));
  };
  SpectrumWork w; // the spectra's buffers, shared by every period of the three signals
  struct Scanned {
    SignalRecord *rec;
    nb::handle signal;
    const char *name;
  };
  for (std::size_t k = 0; k < periods.size(); ++k) {
    const bool last = k + 1 == periods.size();
    for (const Scanned &s :
         {Scanned{&pv, PV, "PV"}, Scanned{&op, OP, "OP"}, Scanned{&sp, SP, "SP"}}) {
      refusing(s.name, wf::Advice::finite_or_missing,
               [&] { scan_period(*s.rec, s.signal, s.name, periods[k], w); });
      if (last)
        overall(*s.rec);
    }
  }
  SignalRecord *recs[3] = {&pv, &op, &sp};
  if (periods.empty())
    for (SignalRecord *r : recs)
      overall(*r);

  // The loop signal has the lowest overall score; the earlier signal wins a tie.
  nb::object scores[3];
  for (int k = 0; k < 3; ++k)
    scores[k] = rt::py_int_from_double(recs[k]->score);
  int loop = 0;
  for (int k : {1, 2})
    if (recs[k]->score < recs[loop]->score)
      loop = k;

  nb::object text = period_text(recs[loop]->typical_period);
  nb::object msg_cn = nb::str(""), msg_en = nb::str("");
  const double L = recs[loop]->score;
  if (L < kOscillatingBelow) {
    const bool severe = L < kSevereBelow;
    msg_cn = nb::str(severe ? kMsgSevereCn : kMsgPlainCn) + text + nb::str("。");
    msg_en = nb::str(severe ? kMsgSevereEn : kMsgPlainEn) + text + nb::str(". ");
  }

  return wf::task_return(wf::task_dict({{"PV_oscillation_score", scores[0]},
                                        {"PV_oscillation_score_array", pv.scores.obj},
                                        {"OP_oscillation_score", scores[1]},
                                        {"OP_oscillation_score_array", op.scores.obj},
                                        {"SP_oscillation_score", scores[2]},
                                        {"SP_oscillation_score_array", sp.scores.obj},
                                        {"Typical_oscillation_period", recs[loop]->typical_period},
                                        {"LOOP_oscillation_score_array", recs[loop]->scores.obj},
                                        {"LOOP_oscillation_score", scores[loop]},
                                        {"task_msg_CN", msg_cn},
                                        {"task_msg_EN", msg_en}}));
}

} // namespace

// =============================================================================================
// Module load steps, in the order of the module's namespace.

NB_MODULE(cycle_scan, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_import("signal", "scipy.signal");
  mod.bind_from("loopguard.utilities", {"timer",
                                        {"equal_index_v6", late_equal_index_v6},
                                        "task_decorator2",
                                        {"get_subN_start_end_array", late_get_subN},
                                        "const_index_v6"});

  mod.def(
      {.name = "arg_peak1",
       .params = {Param("yfft_abs"), Param("fn_low", nb::int_(1)), Param("fn_high", nb::none())},
       .body = arg_peak1,
       .late = &late_arg_peak1});
  mod.def(
      {.name = "arg_peak2",
       .params = {Param("yfft_abs"), Param("fn_low", nb::int_(1)), Param("fn_high", nb::none())},
       .body = arg_peak2,
       .late = &late_arg_peak2});
  mod.def({.name = "get_fn_start_end_list",
           .params = {Param("fn_low"), Param("fn_high")},
           .body = get_fn_start_end_list});
  mod.def({.name = "fft_and_find_peak",
           .params = {Param("y"), Param("sampling_time"), Param("fn_low", nb::none()),
                      Param("fn_high", nb::none()), Param("resample_flag", nb::bool_(true))},
           .body = fft_and_find_peak,
           .late = &late_fft_and_find_peak});
  mod.def({.name = "get_peak_score",
           .params = {Param("fn0"), Param("energy_pct")},
           .body = get_peak_score,
           .late = &late_get_peak_score});
  mod.def(
      {.name = "get_oscillation_score_v12",
       .params = {Param("d").ann("dict", Check::exact_dict), Param("debug_flag", nb::bool_(false))},
       .body = get_oscillation_score_v12,
       .late = &late_get_oscillation_score_v12});
  mod.def({.name = "get_empty_oscl_mtx",
           .params = {Param("N").ann("int")},
           .body = get_empty_oscl_mtx,
           .late = &late_get_empty_oscl_mtx});
  mod.def({.name = "cycle_scan_v12",
           .params = {Param("XV"), rt::var_args("args"), rt::var_kwargs("kargs")},
           .body = cycle_scan_v12,
           .late = &late_cycle_scan_v12});
  mod.def_task({.name = "Task_19_v2",
                .params = {Param("SP"), Param("OP"), Param("PV"), Param("loop_state_array"),
                           dict_param("d1"), dict_param("d2"), dict_param("d3")},
                .body = Task_19_v2});
}
