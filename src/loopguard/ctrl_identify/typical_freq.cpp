// Typical frequency of two signals: the strongest bins of their cross spectrum over one
// segment spanning the record, taken until they hold a requested share of the band.
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/csd.hpp"
#include "numeric/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <optional>

namespace lg::ident {

namespace {

using cplx = std::complex<double>;

// share >= threshold, as numpy's float64 compares with the threshold object.
class ShareTest {
public:
  explicit ShareTest(nb::handle threshold) : obj_(threshold) {}
  bool reached(double share) {
    if (PyFloat_CheckExact(obj_.ptr()))
      return share >= PyFloat_AS_DOUBLE(obj_.ptr());
    nb::object s = rt::np_float64(share);
    return rt::compare(s, obj_, Py_GE);
  }

private:
  nb::handle obj_;
};

} // namespace

std::optional<nb::object> typical_freq2_if_energy(rt::Args a) {
  nb::handle x_obj = a[0], y_obj = a[1], TS = a[2], threshold = a[3], f_min_obj = a[4],
             f_max_obj = a[5];

  // Cross spectrum of one segment as long as x: csd(x, y, fs=1/TS, nperseg=len(x),
  // scaling="spectrum").
  nb::object one = rt::py_int(1);
  nb::object fs_obj = rt::steal_or_throw(PyNumber_TrueDivide(one.ptr(), TS.ptr()));
  const Py_ssize_t nperseg = PyObject_Length(x_obj.ptr());
  if (nperseg < 0)
    rt::raise_current();
  rt::Array<double> x = as_series(x_obj, "x");
  rt::Array<double> y = as_series(y_obj, "y");
  std::vector<double> f;
  std::vector<cplx> pxy;
  if (x.n > 0 && y.n > 0) {
    const double fs = rt::as_double(fs_obj);
    if (!(fs > 0)) {
      nb::object v = rt::py_float(fs);
      rt::raise(PyExc_ValueError, "Sampling frequency fs=%S must be positive!", v.ptr());
    }
    nb::gil_scoped_release unlocked;
    num::csd(x.span(), y.span(), fs, (std::size_t)nperseg, num::CsdScaling::spectrum, f, pxy);
  }

  // Band, limits inclusive; None stands for the first and the last frequency.
  double f_min, f_max;
  if (f_min_obj.is_none()) {
    if (f.empty())
      rt::raise_out_of_bounds(0, 0);
    f_min = f.front();
  } else {
    f_min = rt::as_double(f_min_obj);
  }
  if (f_max_obj.is_none()) {
    if (f.empty())
      rt::raise_out_of_bounds(-1, 0);
    f_max = f.back();
  } else {
    f_max = rt::as_double(f_max_obj);
  }
  std::vector<double> f2, mag;
  std::vector<cplx> p2;
  for (std::size_t k = 0; k < f.size(); ++k)
    if (f_min <= f[k] && f[k] <= f_max) {
      f2.push_back(f[k]);
      p2.push_back(pxy[k]);
      mag.push_back(std::hypot(pxy[k].real(), pxy[k].imag()));
    }

  // Total magnitude of the band (added one by one), at least 1e-06.
  double sum = 0.0;
  for (double v : mag)
    sum += v;
  const double total = 1e-06 > sum ? 1e-06 : sum;

  // Bins by descending magnitude (NaN first, as the reverse of numpy's ascending order);
  // among equal magnitudes the higher frequency first.
  std::vector<std::size_t> order(mag.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    const double a = mag[i], b = mag[j];
    return std::isnan(b) ? !std::isnan(a) : a < b;
  });
  std::reverse(order.begin(), order.end());

  ShareTest test(threshold);
  std::vector<std::size_t> peaks;
  double peak_energy = 0.0;
  for (std::size_t idx : order) {
    peak_energy += mag[idx];
    peaks.push_back(idx);
    if (test.reached(peak_energy / total))
      break;
  }

  // Magnitude-weighted mean frequency of the chosen bins (numpy's average).
  std::vector<double> fw(peaks.size()), w(peaks.size()), f_arr(peaks.size());
  std::vector<cplx> p_arr(peaks.size());
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    w[i] = mag[peaks[i]];
    f_arr[i] = f2[peaks[i]];
    fw[i] = f_arr[i] * w[i];
    p_arr[i] = p2[peaks[i]];
  }
  const double scl = num::sum(w);
  if (scl == 0.0)
    return std::nullopt;
  const double typical_f = num::sum(fw) / scl;
  const double pct = peak_energy / total * 100.0;
  return nb::make_tuple(rt::np_float64(typical_f), rt::np_float64(pct), rt::to_array<double>(f_arr),
                        rt::to_array<cplx>(p_arr));
}

nb::object body_find_typical_freq2(rt::FunctionObject &, rt::Args a) {
  std::optional<nb::object> r = typical_freq2_if_energy(a);
  if (!r)
    rt::raise(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
  return std::move(*r);
}

} // namespace lg::ident
