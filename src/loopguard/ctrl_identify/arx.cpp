// ARX regression matrices of one series and of the runs of a record: structure [na, nb, nk]
// and the triple (FAI, Y, Y_index).
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/detrend.hpp"

#include <algorithm>
#include <span>
#include <vector>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

// Order entries up to this are worked in 64-bit arithmetic. A larger entry leaves no row in
// any series that fits in memory, so it is held as kLargeOrder + 1, which gives no row either.
constexpr std::int64_t kLargeOrder = std::int64_t(1) << 60;

struct ArxOrder {
  std::int64_t na, nb, nk;
  nb::object cols_obj; // na + nb as Python adds the entries (the column count numpy is given)
  bool large = false;  // an entry above kLargeOrder
  // The first sample whose lags all lie inside the series.
  std::int64_t first() const { return na > nb + nk - 1 ? na : nb + nk - 1; }
  std::int64_t cols() const { return na + nb; }
  // Rows of a series of n samples.
  std::int64_t rows(std::int64_t n) const { return n > first() ? n - first() : 0; }
};

// Refuses an input too short for the rows of an output of ny samples: the newest input of the
// last row is u(ny - 1 - nk).
void check_input_length(std::size_t ny, std::size_t nu, const ArxOrder &o) {
  if (o.nb > 0 && o.rows((std::int64_t)ny) > 0 && (std::int64_t)ny - 1 - o.nk >= (std::int64_t)nu)
    rt::raise(PyExc_ValueError,
              "data_u holds %zd samples, fewer than the rows of data_y need (%lld)", nu,
              (long long)((std::int64_t)ny - o.nk));
}

// Writes the rows of output y and input u into FAI (rows x cols), Y and Y_index, indices
// offset by `offset`.
void arx_fill(std::span<const double> y, std::span<const double> u, const ArxOrder &o,
              std::int64_t offset, double *FAI, double *Y, std::int64_t *Y_index) {
  const std::int64_t n = (std::int64_t)y.size();
  const std::int64_t first = o.first(), cols = o.cols();
  for (std::int64_t m = first, r = 0; m < n; ++m, ++r) {
    double *row = FAI + r * cols;
    for (std::int64_t j = 0; j < o.na; ++j)
      row[j] = -y[std::size_t(m - 1 - j)];
    for (std::int64_t j = 0; j < o.nb; ++j)
      row[o.na + j] = u[std::size_t(m - o.nk - j)];
    Y[r] = y[std::size_t(m)];
    Y_index[r] = m + offset;
  }
}

enum class Detrend { none, linear, constant };

// signal.detrend(v, type=...) of a run in place, scipy's own.
void detrend(Detrend kind, num::pooled_vector<double> &v) {
  if (kind == Detrend::constant) {
    num::detrend_constant(v, v);
  } else if (kind == Detrend::linear) {
    // No line fits an empty run: the library refuses it when it shapes the run for the fit.
    if (v.empty())
      rt::raise(PyExc_ValueError, "cannot reshape array of size 0 into shape (0,newaxis)");
    if (!num::detrend_linear(v, v))
      rt::raise(PyExc_ValueError, "array must not contain infs or NaNs");
  }
}

// Samples [start, end) of a series, cut at its end.
num::pooled_vector<double> cut(std::span<const double> s, const Run &r) {
  const std::size_t b = std::min<std::size_t>(r.start, s.size());
  const std::size_t e = std::max(b, std::min<std::size_t>(r.end, s.size()));
  return num::pooled_vector<double>(s.begin() + b, s.begin() + e);
}

// The output and input samples of one run, and the run's first sample.
struct RunSeries {
  num::pooled_vector<double> y, u;
  std::int64_t offset;
};

// ---------------------------------------------------------------------------------------------
// Python surface

// order[i] as a non-negative integer (index conversion), and the Python int itself.
std::int64_t order_entry(nb::handle order, Py_ssize_t i, nb::object &value) {
  rt::Index entry = rt::as_index(rt::item(order, i));
  value = entry.obj;
  if (entry.value < 0)
    rt::raise(PyExc_ValueError, "order entries must not be negative, got %S", value.ptr());
  return entry.value > kLargeOrder ? kLargeOrder + 1 : entry.value;
}

ArxOrder read_order(nb::handle order) {
  nb::object na, nb_, nk;
  ArxOrder o{order_entry(order, 0, na), order_entry(order, 1, nb_), order_entry(order, 2, nk),
             na + nb_};
  o.large = o.na > kLargeOrder || o.nb > kLargeOrder || o.nk > kLargeOrder;
  return o;
}

// A zero-filled float64 matrix of n rows and the order's columns. Columns beyond what a size
// can hold get numpy's own refusal (no rows are asked for then).
rt::Array<double> fai_matrix(std::int64_t n, const ArxOrder &o) {
  if (!o.large)
    return rt::new_matrix<double>(n, o.cols());
  const rt::Index cols = rt::as_index(o.cols_obj);
  if (cols.overflow != 0)
    rt::raise(PyExc_ValueError, "Maximum allowed dimension exceeded");
  return rt::new_matrix<double>(n, cols.value);
}

Detrend read_detrend(nb::handle t) {
  if (text_equals(t, "linear"))
    return Detrend::linear;
  if (text_equals(t, "constant"))
    return Detrend::constant;
  return Detrend::none;
}

// A zero-filled triple of n rows.
struct RowArrays {
  rt::Array<double> fai, y;
  rt::Array<std::int64_t> y_index;
  RowArrays(std::int64_t n, const ArxOrder &o)
      : fai(fai_matrix(n, o)), y(rt::new_matrix<double>(n, 1)),
        y_index(rt::new_matrix<std::int64_t>(n, 1)) {}
  Rows rows() const { return {fai.obj, y.obj, y_index.obj}; }
};

} // namespace

// A run detrended by a replaced signal.detrend: its result is the run.
struct Detrended {
  num::pooled_vector<double> v;
};

} // namespace lg::ctrl_identify

template <> struct lg::rt::FromPy<lg::ctrl_identify::Detrended> {
  static lg::ctrl_identify::Detrended convert(nb::object o) {
    rt::Array<double> d = rt::as_1d(o, "a detrended run", rt::LenOf::array);
    return {num::pooled_vector<double>(d.ptr, d.ptr + d.n)};
  }
};

namespace lg::ctrl_identify {

namespace {

// The rows with np.array and np.zeros as the module's np reaches them now: the series are what
// np.array(x, dtype=float) returns, the triple is what np.zeros((h, 1)), np.zeros((h, 1),
// dtype=int) and np.zeros((h, na + nb)) return, with the rows written into it.
Rows arx_rows_through_library(nb::handle data_y, nb::handle data_u, nb::handle order) {
  const rt::Reached array = lib.array.reach();
  nb::object y_obj = array.call_object(data_y, "dtype"_a = float_type());
  nb::object u_obj = array.call_object(data_u, "dtype"_a = float_type());
  const ArxOrder o = read_order(order);
  rt::Array<double> y = rt::as_1d(y_obj, "data_y", LenOf::array);
  rt::Array<double> u = rt::as_1d(u_obj, "data_u", LenOf::array);
  check_input_length(y.n, u.n, o);
  const std::int64_t h = o.rows((std::int64_t)y.n);
  const rt::Reached zeros = lib.zeros.reach();
  nb::int_ h_obj(h);
  nb::object Y = zeros.call_object(nb::make_tuple(h_obj, 1));
  nb::object Y_index = zeros.call_object(nb::make_tuple(h_obj, 1), "dtype"_a = int_type());
  nb::object FAI = zeros.call_object(nb::make_tuple(h_obj, o.cols_obj));
  if (h > 0) {
    RowArrays r(h, o);
    arx_fill(y.span(), u.span(), o, 0, r.fai.ptr, r.y.ptr, r.y_index.ptr);
    FAI[nb::ellipsis()] = r.fai.obj;
    Y[nb::ellipsis()] = r.y.obj;
    Y_index[nb::ellipsis()] = r.y_index.obj;
  }
  return {FAI, Y, Y_index};
}

// The list [a, b].
nb::list pair(nb::handle a, nb::handle b) { return rt::list_of({a, b}); }

} // namespace

Rows arx_FAI_gen2(nb::handle data_y, nb::handle data_u, nb::handle order) {
  if (!all_original(lib.array, lib.zeros))
    return arx_rows_through_library(data_y, data_u, order);
  rt::Array<double> y = rt::as_1d(data_y, "data_y", LenOf::array);
  rt::Array<double> u = rt::as_1d(data_u, "data_u", LenOf::array);
  const ArxOrder o = read_order(order);
  check_input_length(y.n, u.n, o);
  const std::int64_t h = o.rows((std::int64_t)y.n);
  RowArrays r(h, o);
  arx_fill(y.span(), u.span(), o, 0, r.fai.ptr, r.y.ptr, r.y_index.ptr);
  return r.rows();
}

nb::object arx_FAI_gen2(FunctionObject &, Args a) { return arx_FAI_gen2(a[0], a[1], a[2]).tuple(); }

Rows arx_sliced_FAI_gen3(nb::handle data_y, nb::handle data_u, nb::handle order,
                         nb::handle slice_list, nb::handle detrend_type) {
  const num::pooled_vector<Run> runs = read_runs(slice_list, (std::int64_t)nb::len(data_u));
  const Detrend kind = read_detrend(detrend_type);
  const ArxOrder o = read_order(order);
  rt::Array<double> y = rt::as_1d(data_y, "data_y", LenOf::array);
  rt::Array<double> u = rt::as_1d(data_u, "data_u", LenOf::array);

  // Each run cut and, when asked, detrended (signal.detrend(run, type=detrend_type)).
  auto detrended = [&](num::pooled_vector<double> v) {
    if (kind == Detrend::none)
      return v;
    return lib.detrend
        .call<Detrended>(
            [&] {
              detrend(kind, v);
              return Detrended{std::move(v)};
            },
            [&] { return rt::to_array<double>(v); }, "type"_a = detrend_type)
        .v;
  };

  if (!all_original(late_arx_FAI_gen2, lib.array, lib.zeros, lib.vstack)) {
    // Run by run: detrended, its rows from the module's arx_FAI_gen2 as bound now, stacked
    // below the rows so far with np.vstack.
    // Not one call of the name: numpy's own vstack stacks all runs once at the end (the same
    // rows, one copy); a replaced one is called run by run, as the steps call it.
    const bool own_vstack = lib.vstack.is_original();
    Rows stacked = RowArrays(0, o).rows();
    nb::list fais, ys, idxs;
    fais.append(stacked.fai);
    ys.append(stacked.y);
    idxs.append(stacked.y_index);
    for (const Run &r : runs) {
      nb::object ry = rt::to_array<double>(detrended(cut(y.span(), r)));
      nb::object ru = rt::to_array<double>(detrended(cut(u.span(), r)));
      Rows ri =
          late_arx_FAI_gen2.call<Rows>([&] { return arx_FAI_gen2(ry, ru, order); }, ry, ru, order);
      ri.y_index += nb::int_(r.start);
      if (own_vstack) {
        fais.append(ri.fai);
        ys.append(ri.y);
        idxs.append(ri.y_index);
        continue;
      }
      const rt::Reached vstack = lib.vstack.reach();
      stacked.fai = vstack.call_object(pair(stacked.fai, ri.fai));
      stacked.y = vstack.call_object(pair(stacked.y, ri.y));
      stacked.y_index = vstack.call_object(pair(stacked.y_index, ri.y_index));
    }
    if (own_vstack) {
      const rt::Reached vstack = lib.vstack.reach();
      return {vstack.call_object(fais), vstack.call_object(ys), vstack.call_object(idxs)};
    }
    return stacked;
  }

  // The module's own builder: every run's rows written into one triple.
  num::pooled_vector<RunSeries> series;
  series.reserve(runs.size());
  for (const Run &r : runs) {
    num::pooled_vector<double> ry = detrended(cut(y.span(), r));
    num::pooled_vector<double> ru = detrended(cut(u.span(), r));
    series.push_back({std::move(ry), std::move(ru), r.start});
  }
  std::int64_t total = 0;
  for (const RunSeries &p : series) {
    check_input_length(p.y.size(), p.u.size(), o);
    total += o.rows((std::int64_t)p.y.size());
  }
  RowArrays out(total, o);
  std::int64_t row = 0;
  for (const RunSeries &p : series) {
    arx_fill(p.y, p.u, o, p.offset, out.fai.ptr + row * o.cols(), out.y.ptr + row,
             out.y_index.ptr + row);
    row += o.rows((std::int64_t)p.y.size());
  }
  return out.rows();
}

nb::object arx_sliced_FAI_gen3(FunctionObject &, Args a) {
  return arx_sliced_FAI_gen3(a[0], a[1], a[2], a[3], a[4]).tuple();
}

} // namespace lg::ctrl_identify
