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

// Largest order entry accepted (beyond it: OverflowError).
constexpr std::int64_t kMaxOrder = std::int64_t(1) << 40;

struct ArxOrder {
  std::int64_t na, nb, nk;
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

// Samples [start, end) of a series, cut at its end.
std::vector<double> cut(std::span<const double> s, const Run &r) {
  const std::size_t b = std::min<std::size_t>(r.start, s.size());
  const std::size_t e = std::max(b, std::min<std::size_t>(r.end, s.size()));
  return std::vector<double>(s.begin() + b, s.begin() + e);
}

// The output and input samples of one run, and the run's first sample.
struct RunSeries {
  std::vector<double> y, u;
  std::int64_t offset;
};

// ---------------------------------------------------------------------------------------------
// Python surface

// order[i] as a non-negative integer (index conversion).
std::int64_t order_entry(nb::handle order, long i) {
  nb::object v = order[nb::int_(i)];
  const long long x = rt::as_long_long(rt::steal_or_throw(PyNumber_Index(v.ptr())));
  if (x < 0)
    rt::raise(PyExc_ValueError, "order entries must not be negative, got %lld", x);
  if (x > kMaxOrder)
    rt::raise(PyExc_OverflowError, "order entry %lld is too large", x);
  return x;
}

ArxOrder read_order(nb::handle order) {
  return {order_entry(order, 0), order_entry(order, 1), order_entry(order, 2)};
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
      : fai(rt::new_matrix<double>(n, o.cols())), y(rt::new_matrix<double>(n, 1)),
        y_index(rt::new_matrix<std::int64_t>(n, 1)) {}
  Rows rows() const { return {fai.obj, y.obj, y_index.obj}; }
};

} // namespace

// A run detrended by a replaced signal.detrend: its result is the run.
struct Detrended {
  std::vector<double> v;
};

} // namespace lg::ctrl_identify

template <> struct lg::rt::FromPy<lg::ctrl_identify::Detrended> {
  static lg::ctrl_identify::Detrended convert(nb::object o) {
    rt::Array<double> d = rt::as_1d(o, "a detrended run", rt::LenOf::array);
    return {std::vector<double>(d.ptr, d.ptr + d.n)};
  }
};

namespace lg::ctrl_identify {

Rows arx_FAI_gen2(nb::handle data_y, nb::handle data_u, nb::handle order) {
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
  const std::vector<Run> runs = read_runs(slice_list, (std::int64_t)nb::len(data_u));
  const Detrend kind = read_detrend(detrend_type);
  const ArxOrder o = read_order(order);
  rt::Array<double> y = rt::as_1d(data_y, "data_y", LenOf::array);
  rt::Array<double> u = rt::as_1d(data_u, "data_u", LenOf::array);

  // Each run cut and, when asked, detrended (signal.detrend(run, type=detrend_type)).
  auto detrended = [&](std::vector<double> v) {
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
  std::vector<RunSeries> series;
  series.reserve(runs.size());
  for (const Run &r : runs) {
    std::vector<double> ry = detrended(cut(y.span(), r));
    std::vector<double> ru = detrended(cut(u.span(), r));
    series.push_back({std::move(ry), std::move(ru), r.start});
  }

  if (!late_arx_FAI_gen2.is_original()) {
    // A replaced row builder: called per run, its rows stacked below the empty triple.
    nb::list fais, ys, idxs;
    Rows empty = RowArrays(0, o).rows();
    fais.append(empty.fai);
    ys.append(empty.y);
    idxs.append(empty.y_index);
    for (const RunSeries &p : series) {
      nb::object ry = rt::to_array<double>(p.y), ru = rt::to_array<double>(p.u);
      Rows r =
          late_arx_FAI_gen2.call<Rows>([&] { return arx_FAI_gen2(ry, ru, order); }, ry, ru, order);
      r.y_index += nb::int_(p.offset);
      fais.append(r.fai);
      ys.append(r.y);
      idxs.append(r.y_index);
    }
    nb::object vstack = late_np.get().attr("vstack");
    return {vstack(fais), vstack(ys), vstack(idxs)};
  }

  // The module's own builder: every run's rows written into one triple.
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
