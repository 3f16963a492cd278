// The dominant angular frequency of one signal: the strongest bins of its scaled spectrum,
// taken until they hold more than a share of the energy above a lower limit, averaged with
// their energies as weights.
#include "loopguard/ctrl_identify/common.hpp"
#include "loopguard/ctrl_identify/pyops.hpp"
#include "numeric/fft.hpp"
#include "numeric/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <optional>
#include <vector>

namespace lg::ident {

namespace {

struct Pick {
  double average;
  std::vector<std::complex<double>> spectrum;
  std::vector<double> omega;
  bool no_weight; // the chosen energies sum to zero
};

// scale * X as numpy multiplies a real scalar into a complex array (the scalar promoted to
// complex): (s*re - 0*im, s*im + 0*re).
std::complex<double> scaled(double s, std::complex<double> x) {
  return {s * x.real() - 0.0 * x.imag(), s * x.imag() + 0.0 * x.real()};
}

// The bins of the scaled spectrum whose angular frequency (cycles times 2 pi) is at least
// min_omega, in ascending frequency. fft_bins and cycles have one entry per bin.
Pick pick_bins(const std::vector<std::complex<double>> &fft_bins, const std::vector<double> &cycles,
               double scale, double threshold, double min_omega) {
  std::vector<std::complex<double>> Y;
  std::vector<double> w;
  for (std::size_t k = 0; k < fft_bins.size(); ++k) {
    const double omega = (cycles[k] * 2.0) * std::numbers::pi;
    if (omega >= min_omega) {
      Y.push_back(scaled(scale, fft_bins[k]));
      w.push_back(omega);
    }
  }
  std::vector<double> energy(Y.size());
  double total = 0.0;
  for (std::size_t i = 0; i < Y.size(); ++i) {
    const double mag = std::hypot(Y[i].real(), Y[i].imag());
    energy[i] = mag * mag;
    total += energy[i];
  }

  // Strongest first (NaN counts as the largest energy, as in an ascending sort that is then
  // reversed). A heap hands out the bins in that order, so only the bins taken are ordered.
  auto weaker = [&](std::size_t a, std::size_t b) {
    const double x = energy[a], z = energy[b];
    return x < z || (!std::isnan(x) && std::isnan(z));
  };
  std::vector<std::size_t> heap(energy.size());
  std::iota(heap.begin(), heap.end(), std::size_t(0));
  std::make_heap(heap.begin(), heap.end(), weaker);

  std::vector<std::size_t> chosen;
  double acc = 0.0;
  for (auto end = heap.end(); end != heap.begin(); --end) {
    std::pop_heap(heap.begin(), end, weaker);
    const std::size_t idx = *(end - 1);
    acc += energy[idx];
    chosen.push_back(idx);
    if (acc / total > threshold)
      break;
  }

  Pick p;
  std::vector<double> wts(chosen.size()), prod(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    wts[i] = energy[chosen[i]];
    prod[i] = w[chosen[i]] * wts[i];
    p.spectrum.push_back(Y[chosen[i]]);
    p.omega.push_back(w[chosen[i]]);
  }
  const double scl = lg::num::sum(wts);
  p.no_weight = scl == 0.0;
  p.average = lg::num::sum(prod) / scl;
  return p;
}

} // namespace

nb::object body_find_typical_freq(rt::FunctionObject &, rt::Args a) {
  nb::handle yarr = a[0], TS = a[2];
  const double threshold = to_double(a[1]), min_omega = to_double(a[3]);
  const Py_ssize_t n = rt::length_of(yarr);
  if (n == 0)
    rt::raise(PyExc_ZeroDivisionError, "division by zero");
  const double scale = 1.0 / (double)n;

  // Spectrum np.fft.rfft(yarr) and bin frequencies np.fft.rfftfreq(N, TS): numpy's own in C++,
  // or the module's replaced functions.
  std::vector<std::complex<double>> fft_bins;
  std::vector<double> cycles;
  rt::Array<double> y;
  nb::object rfft = lib.rfft.get();
  const bool own_rfft = lib.rfft.is_original(rfft);
  if (own_rfft) {
    y = rt::as_array<double>(yarr);
    if (y.ndim != 1)
      rt::raise(PyExc_ValueError,
                "find_typical_freq takes a one-dimensional signal, got %d dimensions", y.ndim);
  } else {
    rt::Array<std::complex<double>> r = rt::as_array<std::complex<double>>(call(rfft, {yarr}));
    fft_bins.assign(r.ptr, r.ptr + r.n);
  }
  nb::object rfftfreq = lib.rfftfreq.get();
  const bool own_rfftfreq = lib.rfftfreq.is_original(rfftfreq);
  // rfftfreq's step 1.0 / (n * TS), in Python's integer and float arithmetic.
  const double step =
      own_rfftfreq ? to_double(div(rt::py_float(1.0), mul(rt::py_int(n), TS))) : 0.0;
  if (!own_rfftfreq) {
    rt::Array<double> r = rt::as_array<double>(call(rfftfreq, {rt::py_int(n), TS}));
    cycles.assign(r.ptr, r.ptr + r.n);
  }

  Pick p;
  bool mismatch = false;
  {
    std::optional<nb::gil_scoped_release> release;
    if ((std::size_t)n > (std::size_t(1) << 15))
      release.emplace();
    if (own_rfft)
      lg::num::rfft(y.span(), fft_bins);
    if (own_rfftfreq) {
      cycles.resize((std::size_t)n / 2 + 1);
      for (std::size_t k = 0; k < cycles.size(); ++k)
        cycles[k] = (double)k * step;
    }
    mismatch = fft_bins.size() != cycles.size();
    if (!mismatch)
      p = pick_bins(fft_bins, cycles, scale, threshold, min_omega);
  }
  if (mismatch)
    rt::raise(PyExc_IndexError,
              "boolean index did not match indexed array along axis 0; size of axis is %zd but "
              "size of corresponding boolean axis is %zd",
              (Py_ssize_t)fft_bins.size(), (Py_ssize_t)cycles.size());
  if (p.no_weight)
    rt::raise(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
  return tuple_of({rt::np_float64(p.average), rt::to_array<std::complex<double>>(p.spectrum),
                   rt::to_array<double>(p.omega)});
}

} // namespace lg::ident
