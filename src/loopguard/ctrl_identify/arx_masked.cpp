// ARX regression rows over a whole record under a keep-mask: cut samples become NaN and every
// row that reads a NaN is dropped, so each surviving row keeps its absolute sample index.
#include "loopguard/ctrl_identify/common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

struct Order {
  std::ptrdiff_t na, nb, nk;
};

// Running count of NaN samples: c[i] = number of NaN among x[0 .. i-1].
num::pooled_vector<std::size_t> nan_prefix(const double *x, std::size_t n) {
  num::pooled_vector<std::size_t> c(n + 1);
  c[0] = 0;
  for (std::size_t i = 0; i < n; ++i)
    c[i + 1] = c[i] + (std::isnan(x[i]) ? 1 : 0);
  return c;
}

// Rows of target m = first .. n-1 that read no NaN: y(m), y(m-1) .. y(m-na) and
// u(m-nk) .. u(m-nk-nb+1). Returns the kept targets in ascending order.
num::pooled_vector<std::int64_t> kept_targets(const double *y, const double *u, std::size_t n,
                                              const Order &o) {
  num::pooled_vector<std::int64_t> kept;
  const std::ptrdiff_t first = std::max(o.na, o.nb + o.nk - 1);
  if ((std::ptrdiff_t)n <= first)
    return kept;
  const auto cy = nan_prefix(y, n), cu = nan_prefix(u, n);
  for (std::ptrdiff_t m = first; m < (std::ptrdiff_t)n; ++m) {
    // y over [m - na, m], u over [m - nk - nb + 1, m - nk] (empty when nb is 0).
    if (cy[m + 1] != cy[m - o.na])
      continue;
    if (o.nb > 0 && cu[m - o.nk + 1] != cu[m - o.nk - o.nb + 1])
      continue;
    kept.push_back(m);
  }
  return kept;
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Order entries up to which the rows are built here; a larger entry leaves no row, and the
// row builder makes its empty triple.
constexpr long long kMaxOrder = 1LL << 40;

// The structure [na, nb, nk] when it is a list or tuple whose first three entries are plain
// integers from 0 to kMaxOrder; anything else is left to the row builder's own rules.
std::optional<Order> plain_order(nb::handle order) {
  if (!(rt::is_exact<nb::list>(order) || rt::is_exact<nb::tuple>(order)) || nb::len(order) < 3)
    return std::nullopt;
  long long v[3];
  for (int i = 0; i < 3; ++i) {
    nb::object e = rt::item(order, i);
    if (!(rt::is_exact<nb::int_>(e) || rt::is_np_integer(e)) || !nb::try_cast(e, v[i]) ||
        v[i] < 0 || v[i] > kMaxOrder)
      return std::nullopt;
  }
  return Order{(std::ptrdiff_t)v[0], (std::ptrdiff_t)v[1], (std::ptrdiff_t)v[2]};
}

Rows build_rows(const double *y, const double *u, std::size_t n, const Order &o) {
  const num::pooled_vector<std::int64_t> kept =
      rt::unlocked_for(n, [&] { return kept_targets(y, u, n, o); });
  const npy_intp rows = (npy_intp)kept.size(), cols = (npy_intp)(o.na + o.nb);
  rt::Array<double> fai = rt::new_matrix<double>(rows, cols, false);
  rt::Array<double> yt = rt::new_matrix<double>(rows, 1, false);
  rt::Array<std::int64_t> yi = rt::new_matrix<std::int64_t>(rows, 1, false);
  rt::unlocked_for(n, [&] {
    for (npy_intp r = 0; r < rows; ++r) {
      const std::int64_t m = kept[(std::size_t)r];
      double *row = fai.ptr + r * cols;
      for (std::ptrdiff_t j = 0; j < o.na; ++j)
        row[j] = -y[m - 1 - j];
      for (std::ptrdiff_t j = 0; j < o.nb; ++j)
        row[o.na + j] = u[m - o.nk - j];
      yt.ptr[r] = y[m];
      yi.ptr[r] = m;
    }
  });
  return {fai.obj, yt.obj, yi.obj};
}

// Drops, with numpy's own operations, every row of a regression triple whose regressors or
// target hold a NaN (for triples that the module's row builder did not make itself).
Rows drop_nan_rows(const Rows &t) {
  nb::object nan_arr = lib.full_like.reach()(t.y_index, false).attr("reshape")(-1).object();
  nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
  auto or_columns = [&](nb::handle m) {
    nb::object isnan = lib.isnan.call_object(m);
    const long long ncol = rt::as_long_long(rt::item(m.attr("shape"), 1));
    // No rows: each column's OR changes nothing, however many columns there are.
    if (nb::len(isnan) == 0 && nb::len(nan_arr) == 0)
      return;
    for (long long k = 0; k < ncol; ++k)
      nan_arr |= isnan[nb::make_tuple(all, k)];
  };
  or_columns(t.fai);
  or_columns(t.y);
  nb::object keep = rt::compare(nan_arr, nb::int_(0), Py_EQ);
  nb::object key = nb::make_tuple(keep, all);
  return {t.fai[key], t.y[key], t.y_index[key]};
}

void mask_1d(rt::Array<double> &x, const rt::Array<std::int64_t> &keep) {
  if (x.n != keep.n)
    rt::raise(PyExc_IndexError,
              "boolean index did not match indexed array along axis 0; size of axis is %zd but "
              "size of corresponding boolean axis is %zd",
              (Py_ssize_t)x.n, (Py_ssize_t)keep.n);
  for (std::size_t i = 0; i < x.n; ++i)
    if (keep.ptr[i] == 0)
      x.ptr[i] = std::numeric_limits<double>::quiet_NaN();
}

} // namespace

Rows arx_sliced_FAI_gen2(nb::handle data_y, nb::handle data_u, nb::handle order,
                         nb::handle slice_arr) {
  if (slice_arr.is_none())
    return late_arx_FAI_gen2.call<Rows>([&] { return arx_FAI_gen2(data_y, data_u, order); }, data_y,
                                        data_u, order);

  if (!all_original(lib.array)) {
    // The mask and the series as np.array(x, dtype=...) returns them now, cut with numpy's
    // own operations.
    const rt::Reached array = lib.array.reach();
    nb::object mask = array.call_object(slice_arr, "dtype"_a = int_type());
    nb::object u = array.call_object(data_u, "dtype"_a = float_type());
    nb::object y = array.call_object(data_y, "dtype"_a = float_type());
    nb::object nan = nb::float_(std::numeric_limits<double>::quiet_NaN());
    nb::object cut = rt::compare(mask, nb::int_(0), Py_EQ);
    u[cut] = nan;
    y[cut] = nan;
    Rows rows =
        late_arx_FAI_gen2.call<Rows>([&] { return arx_FAI_gen2(y, u, order); }, y, u, order);
    return drop_nan_rows(rows);
  }

  // New arrays: the caller's series are never changed.
  auto mask = rt::as_array<std::int64_t>(slice_arr, rt::Convert::copy);
  auto u = rt::as_array<double>(data_u, rt::Convert::copy);
  auto y = rt::as_array<double>(data_y, rt::Convert::copy);
  // The copies are named as the series they copy, for the refusals of the row builder.
  const rt::NamedValue u_named(u.obj, rt::argument_name(data_u, "data_u"));
  const rt::NamedValue y_named(y.obj, rt::argument_name(data_y, "data_y"));
  const bool flat = mask.ndim == 1 && u.ndim == 1 && y.ndim == 1;
  if (flat) {
    mask_1d(u, mask);
    mask_1d(y, mask);
  } else {
    nb::object cut = rt::compare(mask.obj, nb::int_(0), Py_EQ);
    nb::object nan = nb::float_(std::numeric_limits<double>::quiet_NaN());
    u.obj[cut] = nan;
    y.obj[cut] = nan;
  }

  if (flat && all_original(late_arx_FAI_gen2, lib.zeros, lib.full_like, lib.isnan))
    if (auto o = plain_order(order))
      return build_rows(y.ptr, u.ptr, y.n, *o);
  Rows rows = late_arx_FAI_gen2.call<Rows>([&] { return arx_FAI_gen2(y.obj, u.obj, order); }, y.obj,
                                           u.obj, order);
  return drop_nan_rows(rows);
}

nb::object arx_sliced_FAI_gen2(FunctionObject &, Args a) {
  return arx_sliced_FAI_gen2(a[0], a[1], a[2], a[3]).tuple();
}

} // namespace lg::ctrl_identify
