// The dominant angular frequency of one signal: the strongest bins of its scaled spectrum,
// taken until they hold more than a share of the energy above a lower limit, averaged with
// their energies as weights.
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/cabs.hpp"
#include "numeric/fft.hpp"
#include "numeric/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <optional>
#include <vector>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

// scale * X as numpy multiplies a real scalar into a complex array (the scalar promoted to
// complex): (s*re - 0*im, s*im + 0*re).
std::complex<double> scaled(double s, std::complex<double> x) {
  return {s * x.real() - 0.0 * x.imag(), s * x.imag() + 0.0 * x.real()};
}

// The bins of the scaled spectrum whose angular frequency (cycles times 2 pi) is at least
// min_omega, in ascending frequency, with their energies and the energies' total (added in
// order from 0).
struct Bins {
  num::pooled_vector<std::complex<double>> Y;
  num::pooled_vector<double> w, energy;
  double total = 0.0;
};

// fft_bins and cycles have one entry per bin.
Bins bins_from(const num::pooled_vector<std::complex<double>> &fft_bins,
               const num::pooled_vector<double> &cycles, double scale, double min_omega) {
  Bins b;
  for (std::size_t k = 0; k < fft_bins.size(); ++k) {
    const double omega = (cycles[k] * 2.0) * std::numbers::pi;
    if (omega >= min_omega) {
      b.Y.push_back(scaled(scale, fft_bins[k]));
      b.w.push_back(omega);
    }
  }
  b.energy.resize(b.Y.size());
  num::hypot_each(b.Y.data(), b.Y.size(), b.energy.data()); // the magnitudes, squared below
  for (std::size_t i = 0; i < b.Y.size(); ++i) {
    const double mag = b.energy[i];
    b.energy[i] = mag * mag;
    b.total += b.energy[i];
  }
  return b;
}

// The bins taken strongest first until they hold more than `threshold` of the total. NaN
// counts as the largest energy, as in an ascending sort that is then reversed; a heap hands
// out the bins in that order, so only the bins taken are ordered.
num::pooled_vector<std::size_t> strongest(const Bins &b, double threshold) {
  const num::pooled_vector<double> &energy = b.energy;
  auto weaker = [&](std::size_t a, std::size_t c) {
    const double x = energy[a], z = energy[c];
    return x < z || (!std::isnan(x) && std::isnan(z));
  };
  num::pooled_vector<std::size_t> heap(energy.size());
  std::iota(heap.begin(), heap.end(), std::size_t(0));
  std::make_heap(heap.begin(), heap.end(), weaker);

  num::pooled_vector<std::size_t> chosen;
  double acc = 0.0;
  for (auto end = heap.end(); end != heap.begin(); --end) {
    std::pop_heap(heap.begin(), end, weaker);
    const std::size_t idx = *(end - 1);
    acc += energy[idx];
    chosen.push_back(idx);
    if (acc / b.total > threshold)
      break;
  }
  return chosen;
}

struct Pick {
  double average;
  num::pooled_vector<std::complex<double>> spectrum;
  num::pooled_vector<double> omega;
  bool no_weight; // the chosen energies sum to zero
};

// The chosen bins' spectrum values and angular frequencies, and the energy-weighted mean of
// the frequencies.
Pick pick(const Bins &b, const num::pooled_vector<std::size_t> &chosen) {
  Pick p;
  num::pooled_vector<double> wts(chosen.size()), prod(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    wts[i] = b.energy[chosen[i]];
    prod[i] = b.w[chosen[i]] * wts[i];
    p.spectrum.push_back(b.Y[chosen[i]]);
    p.omega.push_back(b.w[chosen[i]]);
  }
  const double scl = lg::num::sum(wts);
  p.no_weight = scl == 0.0;
  p.average = lg::num::sum(prod) / scl;
  return p;
}

// The bins of np.fft.rfft as the step reads them (complex128, flattened).
struct FftBins {
  num::pooled_vector<std::complex<double>> v;
};

} // namespace

} // namespace lg::ctrl_identify

// ---------------------------------------------------------------------------------------------
// Python surface

template <> struct lg::rt::FromPy<lg::ctrl_identify::FftBins> {
  static lg::ctrl_identify::FftBins convert(nb::object o) {
    rt::Array<std::complex<double>> r = rt::as_array<std::complex<double>>(o);
    return {num::pooled_vector<std::complex<double>>(r.ptr, r.ptr + r.n)};
  }
};

namespace lg::ctrl_identify {

nb::object find_typical_freq(FunctionObject &, Args a) {
  nb::handle yarr = a[0], TS = a[2];
  const double threshold = rt::as_double(a[1]), min_omega = rt::as_double(a[3]);
  const std::size_t n = nb::len(yarr);
  if (n == 0)
    rt::raise(PyExc_ZeroDivisionError, "division by zero");
  const double scale = 1.0 / (double)n;

  // Spectrum np.fft.rfft(yarr) and bin frequencies np.fft.rfftfreq(N, TS).
  const FftBins bins = lib.rfft.call<FftBins>(
      [&] {
        rt::Array<double> y = rt::as_1d(yarr, "yarr", LenOf::array);
        FftBins b;
        rt::unlocked_for(n, [&] { num::rfft(y.span(), b.v); });
        return b;
      },
      yarr);
  nb::int_ n_obj(n);
  const Samples cycles = lib.rfftfreq.call<Samples>(
      [&] {
        // rfftfreq's step 1.0 / (n * TS), in Python's integer and float arithmetic.
        const double step = rt::as_double(nb::float_(1.0) / (n_obj * TS));
        Samples c{num::pooled_vector<double>(n / 2 + 1)};
        for (std::size_t k = 0; k < c.v.size(); ++k)
          c.v[k] = (double)k * step;
        return c;
      },
      n_obj, TS);

  const bool mismatch = bins.v.size() != cycles.v.size();
  if (mismatch)
    rt::raise(PyExc_IndexError,
              "boolean index did not match indexed array along axis 0; size of axis is %zd but "
              "size of corresponding boolean axis is %zd",
              (Py_ssize_t)bins.v.size(), (Py_ssize_t)cycles.v.size());
  Bins b;
  num::pooled_vector<std::size_t> chosen;
  const bool own_order = all_original(lib.argsort);
  rt::unlocked_for(n, [&] {
    b = bins_from(bins.v, cycles.v, scale, min_omega);
    if (own_order)
      chosen = strongest(b, threshold);
  });
  if (!own_order) {
    // np.argsort(y_energy)[::-1] of a replaced np.argsort, taken until the share is exceeded.
    const auto n = (long long)b.energy.size();
    double acc = 0.0;
    for (long long i : replaced_argsort_reversed(rt::to_array<double>(b.energy))) {
      const std::size_t k = (std::size_t)element_index(i, n);
      acc += b.energy[k];
      chosen.push_back(k);
      if (acc / b.total > threshold)
        break;
    }
  }
  const Pick p = pick(b, chosen);
  // np.average(wfft[peak_indices], weights=y_energy[peak_indices]).
  nb::object average = lib.average.call(
      [&] {
        if (p.no_weight)
          rt::raise(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
        return rt::np_float64(p.average);
      },
      [&] { return rt::to_array<double>(p.omega); }, rt::keyword("weights", [&] {
        num::pooled_vector<double> wts(chosen.size());
        for (std::size_t i = 0; i < chosen.size(); ++i)
          wts[i] = b.energy[chosen[i]];
        return rt::to_array<double>(wts);
      }));
  return nb::make_tuple(average, rt::to_array<std::complex<double>>(p.spectrum),
                        rt::to_array<double>(p.omega));
}

} // namespace lg::ctrl_identify
