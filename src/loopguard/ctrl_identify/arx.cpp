// ARX regression matrices of one series and of the runs of a record.
#include "loopguard/ctrl_identify/arx.hpp"
#include "loopguard/ctrl_identify/pyops.hpp"

#include "numeric/detrend.hpp"

#include <algorithm>
#include <vector>

namespace lg::ident {

namespace {

constexpr std::int64_t kMaxOrder = std::int64_t(1) << 40;

std::int64_t order_entry(nb::handle order, long i) {
  nb::object key = rt::py_int(i);
  nb::object v = rt::steal_or_throw(PyObject_GetItem(order.ptr(), key.ptr()));
  nb::object idx = rt::steal_or_throw(PyNumber_Index(v.ptr()));
  const long long x = PyLong_AsLongLong(idx.ptr());
  if (x == -1 && PyErr_Occurred())
    rt::raise_current();
  if (x < 0)
    rt::raise(PyExc_ValueError, "order entries must not be negative, got %lld", x);
  if (x > kMaxOrder)
    rt::raise(PyExc_OverflowError, "order entry %lld is too large", x);
  return x;
}

} // namespace

ArxOrder read_order(nb::handle order) {
  ArxOrder o;
  o.na = order_entry(order, 0);
  o.nb = order_entry(order, 1);
  o.nk = order_entry(order, 2);
  return o;
}

void check_input_length(std::size_t ny, std::size_t nu, const ArxOrder &o) {
  // The newest input of the last row is u(ny - 1 - nk).
  if (o.nb > 0 && o.rows((std::int64_t)ny) > 0 && (std::int64_t)ny - 1 - o.nk >= (std::int64_t)nu)
    rt::raise(PyExc_ValueError,
              "data_u holds %zd samples, fewer than the rows of data_y need (%lld)", nu,
              (long long)((std::int64_t)ny - o.nk));
}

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

namespace {

nb::object triple(rt::Array<double> &FAI, rt::Array<double> &Y, rt::Array<std::int64_t> &Yi) {
  return nb::make_tuple(FAI.obj, Y.obj, Yi.obj);
}

} // namespace

nb::object body_arx_FAI_gen2(rt::FunctionObject &, rt::Args a) {
  rt::Array<double> y = as_series(a[0], "data_y");
  rt::Array<double> u = as_series(a[1], "data_u");
  const ArxOrder o = read_order(a[2]);
  check_input_length(y.n, u.n, o);
  const std::int64_t h = o.rows((std::int64_t)y.n);
  rt::Array<double> FAI = zeros_2d<double>(h, o.cols());
  rt::Array<double> Y = zeros_2d<double>(h, 1);
  rt::Array<std::int64_t> Yi = zeros_2d<std::int64_t>(h, 1);
  arx_fill(y.span(), u.span(), o, 0, FAI.ptr, Y.ptr, Yi.ptr);
  return triple(FAI, Y, Yi);
}

namespace {

enum class Detrend { none, linear, constant };

Detrend read_detrend(nb::handle t) {
  for (auto [text, kind] :
       {std::pair{"linear", Detrend::linear}, std::pair{"constant", Detrend::constant}}) {
    nb::object s = rt::py_str(text);
    if (rt::compare(t, s, Py_EQ))
      return kind;
  }
  return Detrend::none;
}

void detrend(Detrend kind, std::vector<double> &v) {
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

// signal.detrend(run, type=detrend_type) through a replaced object; its result is the run.
std::vector<double> detrend_by(nb::handle f, const std::vector<double> &v, nb::handle type) {
  nb::object r = call(f, {rt::to_array<double>(v)}, {{"type", type}});
  rt::Array<double> d = as_series(r, "a detrended run");
  return std::vector<double>(d.ptr, d.ptr + d.n);
}

// Samples [start, end) of a series, cut at its end.
std::vector<double> cut(const rt::Array<double> &s, const Run &r) {
  const std::size_t b = std::min<std::size_t>(r.start, s.n);
  const std::size_t e = std::max(b, std::min<std::size_t>(r.end, s.n));
  return std::vector<double>(s.ptr + b, s.ptr + e);
}

} // namespace

nb::object body_arx_sliced_FAI_gen3(rt::FunctionObject &, rt::Args a) {
  nb::handle data_y = a[0], data_u = a[1], order = a[2];
  const Py_ssize_t len_u = PyObject_Length(data_u.ptr());
  if (len_u < 0)
    rt::raise_current();
  const std::vector<Run> runs = read_runs(a[3], len_u);
  const Detrend kind = read_detrend(a[4]);
  const ArxOrder o = read_order(order);
  rt::Array<double> y = as_series(data_y, "data_y");
  rt::Array<double> u = as_series(data_u, "data_u");

  struct RunSeries {
    std::vector<double> y, u;
    std::int64_t offset;
  };
  nb::object detrend_fn = kind == Detrend::none ? nb::object() : lib.detrend.get();
  const bool own_detrend = !detrend_fn.is_valid() || lib.detrend.is_original(detrend_fn);
  std::vector<RunSeries> series;
  series.reserve(runs.size());
  for (const Run &r : runs) {
    RunSeries p{cut(y, r), cut(u, r), r.start};
    if (own_detrend) {
      detrend(kind, p.y);
      detrend(kind, p.u);
    } else {
      p.y = detrend_by(detrend_fn, p.y, a[4]);
      p.u = detrend_by(detrend_fn, p.u, a[4]);
    }
    series.push_back(std::move(p));
  }

  nb::object gen2 = late.arx_FAI_gen2.get();
  if (!late.arx_FAI_gen2.is_original(gen2)) {
    // A replaced row builder: call it per run and stack what it returns.
    nb::list fais, ys, idxs;
    {
      rt::Array<double> F0 = zeros_2d<double>(0, o.cols());
      rt::Array<double> Y0 = zeros_2d<double>(0, 1);
      rt::Array<std::int64_t> I0 = zeros_2d<std::int64_t>(0, 1);
      fais.append(F0.obj);
      ys.append(Y0.obj);
      idxs.append(I0.obj);
    }
    for (const RunSeries &p : series) {
      nb::object res = gen2(rt::to_array<double>(p.y), rt::to_array<double>(p.u), order);
      nb::object f = res[0], yy = res[1], ii = res[2];
      nb::object off = rt::py_int(p.offset);
      ii = rt::steal_or_throw(PyNumber_InPlaceAdd(ii.ptr(), off.ptr()));
      fais.append(f);
      ys.append(yy);
      idxs.append(ii);
    }
    nb::object vstack = late.np.get().attr("vstack");
    return nb::make_tuple(vstack(fais), vstack(ys), vstack(idxs));
  }

  std::int64_t total = 0;
  for (const RunSeries &p : series) {
    check_input_length(p.y.size(), p.u.size(), o);
    total += o.rows((std::int64_t)p.y.size());
  }
  rt::Array<double> FAI = zeros_2d<double>(total, o.cols());
  rt::Array<double> Y = zeros_2d<double>(total, 1);
  rt::Array<std::int64_t> Yi = zeros_2d<std::int64_t>(total, 1);
  std::int64_t row = 0;
  for (const RunSeries &p : series) {
    arx_fill(p.y, p.u, o, p.offset, FAI.ptr + row * o.cols(), Y.ptr + row, Yi.ptr + row);
    row += o.rows((std::int64_t)p.y.size());
  }
  return triple(FAI, Y, Yi);
}

} // namespace lg::ident
