// Typical frequency of two signals: the strongest bins of their cross spectrum over one
// segment spanning the record, taken until they hold a requested share of the band.
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/cabs.hpp"
#include "numeric/csd.hpp"
#include "numeric/reduce.hpp"
#include "numeric/strongest.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <optional>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

using cplx = std::complex<double>;

constexpr double kLeastBandTotal = 1e-06; // the band's magnitude total is at least this
// Integers up to this magnitude compare with a double as the double they convert to.
constexpr long long kExactIntegers = 1LL << 53;

// The band of the spectrum [f_min, f_max] (limits inclusive) with its magnitudes and their
// total (added one by one, at least 1e-06).
struct Band {
  num::pooled_vector<double> f, mag;
  num::pooled_vector<cplx> pxy;
  double total = 0.0;
};

// The band is gathered at the front of the spectrum's own vectors, which it takes over: no
// second copy of a long spectrum is made.
Band band_of(num::pooled_vector<double> f, num::pooled_vector<cplx> pxy, double f_min,
             double f_max) {
  Band b;
  // The band gathered, then its magnitudes taken and added up in order.
  std::size_t m = 0;
  for (std::size_t k = 0; k < f.size(); ++k)
    if (f_min <= f[k] && f[k] <= f_max) {
      f[m] = f[k];
      pxy[m] = pxy[k];
      ++m;
    }
  f.resize(m);
  pxy.resize(m);
  b.mag.resize(m);
  num::hypot_each(pxy.data(), m, b.mag.data());
  double sum = 0.0;
  for (const double v : b.mag)
    sum += v;
  b.total = kLeastBandTotal > sum ? kLeastBandTotal : sum;
  b.f = std::move(f);
  b.pxy = std::move(pxy);
  return b;
}

// The chosen bins in the order chosen, and the magnitude-weighted mean of their frequencies
// (numpy's average: pairwise sums of frequency times weight and of the weights).
struct Choice {
  num::pooled_vector<std::size_t> peaks;
  double peak_energy = 0.0;
  double typical_f = 0.0;
  bool no_weight = false; // the chosen weights sum to zero
};

// A bin order handed in from outside (a replaced np.argsort, reversed): positions as given,
// a negative one counting from the end, an out-of-range one refused when the selection reaches
// it (numpy's IndexError).
struct GivenOrder {
  num::pooled_vector<long long> positions;
};

// The weighted mean of the chosen bins' frequencies.
void average_chosen(const Band &b, Choice &c) {
  num::pooled_vector<double> fw(c.peaks.size()), w(c.peaks.size());
  for (std::size_t i = 0; i < c.peaks.size(); ++i) {
    w[i] = b.mag[c.peaks[i]];
    fw[i] = b.f[c.peaks[i]] * w[i];
  }
  const double scl = num::sum(w);
  c.no_weight = scl == 0.0;
  c.typical_f = num::sum(fw) / scl;
}

// The bins are taken strongest first (or in the given order) until reached(share of the band)
// holds.
template <class Reached>
Choice choose(const Band &b, const Reached &reached, const GivenOrder *given = nullptr) {
  Choice c;
  auto take = [&](std::size_t idx) {
    c.peak_energy += b.mag[idx];
    c.peaks.push_back(idx);
    return reached(c.peak_energy / b.total);
  };
  if (given) {
    const auto n = (long long)b.mag.size();
    for (long long p : given->positions)
      if (take((std::size_t)element_index(p, n)))
        break;
  } else {
    num::StrongestFirst order(b.mag, reached.threshold() * b.total);
    while (!order.empty())
      if (take(order.next()))
        break;
  }
  average_chosen(b, c);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Python surface

// share >= threshold, as numpy's float64 compares with the threshold object. A float or a
// small int compares as a double, without the interpreter; any other object through it.
class ShareTest {
public:
  explicit ShareTest(nb::handle threshold) : obj_(threshold) {
    long long v = 0;
    if (rt::is_exact<nb::float_>(threshold)) {
      plain_ = rt::as_double(threshold);
    } else if (std::optional<double> d = rt::np_scalar<double>(threshold)) {
      plain_ = *d;
    } else if (rt::is_exact<nb::int_>(threshold) && nb::try_cast(threshold, v) &&
               v >= -kExactIntegers && v <= kExactIntegers) {
      plain_ = (double)v;
    }
  }
  bool plain() const { return plain_.has_value(); }
  // The threshold as a double, NaN when only the interpreter compares it.
  double threshold() const { return plain_.value_or(std::numeric_limits<double>::quiet_NaN()); }
  bool operator()(double share) const {
    if (plain_)
      return share >= *plain_;
    return rt::np_float64(share) >= obj_;
  }

private:
  nb::handle obj_;
  std::optional<double> plain_;
};

// The cross spectrum (f, Pxy) of the two signals.
struct Spectrum {
  num::pooled_vector<double> f;
  num::pooled_vector<cplx> pxy;
};

// The band and the bins chosen from it, or nullopt when the chosen bins hold no energy.
struct Search {
  Band band;
  Choice choice;
  nb::object typical_f; // what a replaced np.average returned
  nb::object typical() const {
    return typical_f.is_valid() ? typical_f : rt::np_float64(choice.typical_f);
  }
};

// np.argsort(Pxy2_abs)[::-1] as a replaced np.argsort gives it.
GivenOrder given_order(const Band &b) {
  return {replaced_argsort_reversed(rt::to_array<double>(b.mag))};
}

// np.average(f2[peak_indices], weights=Pxy2_abs[peak_indices]) as the module's np reaches it:
// empty for numpy's own (the choice holds the mean), else what the replaced one returned.
nb::object average_of(const Band &b, const Choice &c) {
  auto chosen = [&](const num::pooled_vector<double> &v) {
    rt::Array<double> out = rt::new_array<double>(c.peaks.size());
    for (std::size_t i = 0; i < c.peaks.size(); ++i)
      out.ptr[i] = v[c.peaks[i]];
    return std::move(out.obj);
  };
  return lib.average.call([] { return nb::object(); }, [&] { return chosen(b.f); },
                          rt::keyword("weights", [&] { return chosen(b.mag); }));
}

std::optional<Search> search(nb::handle x_obj, nb::handle y_obj, nb::handle TS,
                             nb::handle threshold, nb::handle f_min_obj, nb::handle f_max_obj);

} // namespace

} // namespace lg::ctrl_identify

// The (f, Pxy) pair of a replaced signal.csd, as the band selection reads it.
template <> struct lg::rt::FromPy<lg::ctrl_identify::Spectrum> {
  static lg::ctrl_identify::Spectrum convert(nb::object result) {
    std::vector<nb::object> fp = rt::unpack(result, 2, rt::Shortfall::need_more);
    rt::Array<double> fa = rt::as_1d(fp[0], "the frequencies of the cross spectrum", LenOf::array);
    rt::Array<std::complex<double>> pa = rt::as_array<std::complex<double>>(fp[1]);
    if (pa.ndim != 1 || pa.n != fa.n)
      rt::raise(PyExc_IndexError,
                "boolean index did not match indexed array along axis 0; size of axis is %zd but "
                "size of corresponding boolean axis is %zd",
                (Py_ssize_t)(pa.ndim == 0 ? 0 : pa.shape(0)), (Py_ssize_t)fa.n);
    return {num::pooled_vector<double>(fa.ptr, fa.ptr + fa.n),
            num::pooled_vector<std::complex<double>>(pa.ptr, pa.ptr + pa.n)};
  }
};

namespace lg::ctrl_identify {

namespace {

std::optional<Search> search(nb::handle x_obj, nb::handle y_obj, nb::handle TS,
                             nb::handle threshold, nb::handle f_min_obj, nb::handle f_max_obj) {
  // Cross spectrum of one segment as long as x: csd(x, y, fs=1/TS, nperseg=len(x),
  // scaling="spectrum").
  nb::object fs_obj = nb::int_(1) / TS;
  const rt::NamedValue fs_named(fs_obj, rt::argument_name(TS, "TS")); // a TS fs cannot take
  const std::size_t nperseg = nb::len(x_obj);
  Spectrum spectrum = lib.csd.call<Spectrum>(
      [&] {
        Spectrum s;
        rt::Array<double> x = rt::as_1d(x_obj, "x", LenOf::array);
        rt::Array<double> y = rt::as_1d(y_obj, "y", LenOf::array);
        if (x.n > 0 && y.n > 0) {
          const double fs = rt::as_double(fs_obj);
          if (!(fs > 0))
            rt::raise(PyExc_ValueError, "Sampling frequency fs=%S must be positive!",
                      nb::float_(fs).ptr());
          nb::gil_scoped_release unlocked;
          num::csd(x.span(), y.span(), fs, nperseg, num::CsdScaling::spectrum, s.f, s.pxy);
        }
        return s;
      },
      x_obj, y_obj, "fs"_a = fs_obj, "nperseg"_a = nperseg, "scaling"_a = "spectrum");

  // Band limits, inclusive; None stands for the first and the last frequency.
  const bool min_none = f_min_obj.is_none(), max_none = f_max_obj.is_none();
  const double f_min = min_none ? 0.0 : rt::as_double(f_min_obj);
  const double f_max = max_none ? 0.0 : rt::as_double(f_max_obj);
  const ShareTest test(threshold);

  // Band and selection without the interpreter (unless the threshold or a replaced np.argsort
  // needs it).
  const bool own_order = all_original(lib.argsort);
  Search r;
  std::optional<Choice> choice;
  bool no_bins = false;
  {
    nb::gil_scoped_release unlocked;
    num::pooled_vector<double> &f = spectrum.f;
    no_bins = f.empty() && (min_none || max_none);
    if (!no_bins) {
      const double lo = min_none ? f.front() : f_min, hi = max_none ? f.back() : f_max;
      r.band = band_of(std::move(f), std::move(spectrum.pxy), lo, hi);
      if (test.plain() && own_order)
        choice = choose(r.band, test);
    }
  }
  if (no_bins)
    rt::raise_out_of_bounds(min_none ? 0 : -1, 0);
  if (!choice) {
    if (own_order) {
      choice = choose(r.band, test); // a threshold that only the interpreter compares
    } else {
      const GivenOrder given = given_order(r.band);
      choice = choose(r.band, test, &given);
    }
  }
  r.typical_f = average_of(r.band, *choice);
  if (!r.typical_f.is_valid() && choice->no_weight)
    return std::nullopt; // no energy among the chosen bins
  r.choice = std::move(*choice);
  return r;
}

double share_pct(const Search &s) { return s.choice.peak_energy / s.band.total * 100.0; }

} // namespace

FreqSearch typical_freq2_search(nb::handle x, nb::handle y, nb::handle TS, nb::handle threshold,
                                nb::handle f_min, nb::handle f_max) {
  std::optional<Search> s = search(x, y, TS, threshold, f_min, f_max);
  if (!s)
    return std::nullopt;
  return TypicalFreq{s->typical(), rt::np_float64(share_pct(*s))};
}

nb::object find_typical_freq2(FunctionObject &, Args a) {
  std::optional<Search> s = search(a[0], a[1], a[2], a[3], a[4], a[5]);
  if (!s)
    rt::raise(PyExc_ZeroDivisionError, "Weights sum to zero, can't be normalized");
  const num::pooled_vector<std::size_t> &peaks = s->choice.peaks;
  rt::Array<double> f_arr = rt::new_array<double>(peaks.size());
  rt::Array<cplx> p_arr = rt::new_array<cplx>(peaks.size());
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    f_arr.ptr[i] = s->band.f[peaks[i]];
    p_arr.ptr[i] = s->band.pxy[peaks[i]];
  }
  return nb::make_tuple(s->typical(), rt::np_float64(share_pct(*s)), f_arr.obj, p_arr.obj);
}

} // namespace lg::ctrl_identify
