// Series with gaps: joining the kept samples of a series across its NaN gaps, and integrating
// simulated output increments back into an output series anchored on measured samples.
#include "loopguard/ctrl_identify/common.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Joining "unbias": the kept samples of a, each stretch after a gap shifted so that it starts
// at the last joined value before the gap (the first stretch keeps its values).
void join_unbias(const double *a, std::size_t n, num::pooled_vector<double> &values,
                 num::pooled_vector<std::int64_t> &index) {
  double b0 = kNaN, bias = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0 && !std::isnan(b0) && std::isnan(a[k - 1]) && !std::isnan(a[k]))
      bias = a[k] - b0;
    if (!std::isnan(a[k])) {
      values.push_back(a[k] - bias);
      index.push_back((std::int64_t)k);
      b0 = values.back();
    }
  }
}

// Joining "normal": the kept samples of a as they are.
void join_normal(const double *a, std::size_t n, num::pooled_vector<double> &values,
                 num::pooled_vector<std::int64_t> &index) {
  for (std::size_t k = 0; k < n; ++k)
    if (!std::isnan(a[k])) {
      values.push_back(a[k]);
      index.push_back((std::int64_t)k);
    }
}

// first_row[k]: the first row (in row order) whose position is k, or -1.
num::pooled_vector<std::int64_t> first_rows(const num::pooled_vector<std::int64_t> &pos,
                                            std::size_t n) {
  num::pooled_vector<std::int64_t> first(n, -1);
  for (std::size_t j = 0; j < pos.size(); ++j) {
    const std::int64_t k = pos[j];
    if (k >= 0 && (std::uint64_t)k < n && first[(std::size_t)k] < 0)
      first[(std::size_t)k] = (std::int64_t)j;
  }
  return first;
}

// The increments of the rows integrated into out (n samples, NaN-filled): at a covered sample
// k, the value at k - 1 plus the increment of k's first row, the value at k - 1 being the
// simulated one when k - 1 is covered and the measured mv[k - 1] otherwise. Returns the first
// row without an increment (-1 when every covered sample has one); the integration stops there.
std::int64_t integrate(const double *mv, std::size_t n, const num::pooled_vector<std::int64_t> &pos,
                       std::span<const double> inc, double *out) {
  const num::pooled_vector<std::int64_t> first = first_rows(pos, n);
  double mv0 = kNaN; // a covered first sample has no measured sample before it
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t j = first[k];
    if (j >= 0) {
      if ((std::size_t)j >= inc.size())
        return j;
      out[k] = mv0 + inc[(std::size_t)j];
      mv0 = out[k];
    } else {
      mv0 = mv[k];
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Row positions as integers. A position only ever matches a sample index when it equals it
// numerically: a fractional or NaN float position matches none, marked -1.
std::optional<num::pooled_vector<std::int64_t>> positions(nb::handle flat) {
  const std::optional<rt::ArrayInfo> info = rt::array_info(flat);
  if (!info)
    return std::nullopt;
  num::pooled_vector<std::int64_t> pos;
  if (info->kind == 'f') {
    auto f = rt::as_array<double>(flat);
    pos.resize(f.n);
    for (std::size_t j = 0; j < f.n; ++j) {
      const double v = f.ptr[j];
      pos[j] = (v >= 0.0 && v < 9.0e18 && v == std::floor(v)) ? (std::int64_t)v : -1;
    }
    return pos;
  }
  // Unsigned positions beyond the int64 range wrap to negative ones, which match no sample.
  if (info->integer() || info->kind == 'b') {
    auto i = rt::as_array<std::int64_t>(flat, rt::Convert::cast);
    pos.assign(i.ptr, i.ptr + i.n);
    return pos;
  }
  return std::nullopt;
}

// The integration exactly as Python evaluates it, for inputs the direct path does not take
// (another element type or shape of MVarr, positions of another type).
nb::object integrate_generic(nb::handle mv, nb::handle pos, nb::handle inc) {
  const rt::Reached np = late_np.reach();
  nb::object nan = nb::float_(kNaN);
  nb::object out = lib.full_like.call_object(mv, nan);
  const std::size_t n = nb::len(out);
  nb::object mv0 = nan; // a covered first sample has no measured sample before it
  for (std::size_t k = 0; k < n; ++k) {
    nb::int_ key(k);
    nb::object hit = rt::compare(pos, key, Py_EQ);
    nb::object ids = rt::item(np.attr("where")(hit).object(), 0);
    if (nb::len(ids) > 0) {
      nb::object row = rt::item(ids, 0);
      out[key] = mv0 + inc[row];
      mv0 = rt::item(out, (Py_ssize_t)k);
    } else {
      mv0 = rt::item(mv, (Py_ssize_t)k);
    }
  }
  return out;
}

} // namespace

Joined join_nan_array(nb::handle arr, nb::handle method) {
  const bool unbias = text_equals(method, "unbias");
  if (!unbias && !text_equals(method, "normal"))
    return {};
  auto x = rt::as_array<double>(arr, rt::Convert::cast);
  if (x.ndim == 0)
    rt::raise(PyExc_TypeError, "len() of unsized object");
  if (x.ndim != 1)
    rt::raise(PyExc_ValueError, "join_nan_array joins a one-dimensional series, got %d dimensions",
              x.ndim);
  num::pooled_vector<double> values;
  num::pooled_vector<std::int64_t> index;
  rt::unlocked_for(x.n, [&] {
    values.reserve(x.n);
    index.reserve(x.n);
    if (unbias)
      join_unbias(x.ptr, x.n, values, index);
    else
      join_normal(x.ptr, x.n, values, index);
  });
  return {rt::to_array<double>(values), rt::to_array<std::int64_t>(index)};
}

nb::object join_nan_array(FunctionObject &, Args a) {
  Joined j = join_nan_array(a[0], a[1]);
  if (!j.values.is_valid())
    return nb::none();
  return nb::make_tuple(j.values, j.index);
}

nb::object _dMVsim_Integral(nb::handle MVarr, nb::handle Y_index, nb::handle dMVsim) {
  nb::object pos_flat = Y_index.attr("reshape")(-1);
  nb::object inc_flat = dMVsim.attr("reshape")(-1);

  std::optional<num::pooled_vector<std::int64_t>> pos;
  const std::optional<rt::ArrayInfo> inc_info = rt::array_info(inc_flat);
  if (rt::is_exact_array<double>(MVarr) && inc_info && inc_info->real())
    pos = positions(pos_flat);
  if (!pos)
    return integrate_generic(MVarr, pos_flat, inc_flat);

  auto mv = rt::as_array<double>(MVarr);
  auto inc = rt::as_array<double>(inc_flat, rt::Convert::cast);
  const std::size_t n = mv.n;
  rt::Array<double> out = rt::full(n, kNaN);
  const std::int64_t bad_row =
      rt::unlocked_for(n, [&] { return integrate(mv.ptr, n, *pos, inc.span(), out.ptr); });
  if (bad_row >= 0)
    raise_out_of_bounds(bad_row, (long long)inc.n);
  return std::move(out.obj);
}

nb::object _dMVsim_Integral(FunctionObject &, Args a) { return _dMVsim_Integral(a[0], a[1], a[2]); }

} // namespace lg::ctrl_identify
