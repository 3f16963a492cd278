// Controller phase at the loop's typical frequency and the integral index it gives.
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/freqz.hpp"
#include "numeric/interp.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

using cplx = std::complex<double>;

constexpr long long kConstantRun = 20;     // samples: shortest constant run of the output
constexpr long long kLeastStretch = 500;   // samples: stretches between runs longer than this
constexpr long long kCutAtStart = 20;      // samples dropped at a stretch's start
constexpr long long kCutAtEnd = 5;         // samples dropped at a stretch's end
constexpr long long kModelTaps = 50;       // taps of the integral controller model
constexpr double kShare = 0.7;             // share of the band the typical bins hold
constexpr long long kLongestPeriod = 7200; // samples at TS 1: lowest frequency searched
constexpr long long kMostFitErrorPct = 15; // model fit error up to which the index is given

// The phase in degrees of h.
double degrees(cplx h) { return std::atan2(h.imag(), h.real()) * (180 / M_PI); }

// Integral index of a phase in [-90, 90] degrees: 1 at -90 falling to 0 at 0 (numpy's interp).
double integral_index(double angle) {
  static constexpr double kXp[2] = {-90.0, 0.0}, kFp[2] = {1.0, 0.0};
  double v;
  num::interp({&angle, 1}, kXp, kFp, {&v, 1});
  return v;
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Whether numpy converts x to an array of complex numbers.
bool is_complex(nb::handle x) { return rt::array_info(rt::as_any_array(x))->kind == 'c'; }

template <class T> rt::Array<T> coefficients(nb::handle x) {
  rt::Array<T> c = rt::as_array<T>(x);
  if (c.ndim != 1 || c.n == 0)
    rt::raise(PyExc_ValueError, "controller model coefficients must be non-empty 1-D arrays");
  return c;
}

// Item 0 of the response (item 1) of signal.freqz: its value, and for a replaced signal.freqz
// the item itself.
struct Response {
  cplx h;
  nb::object item;
};

// A list of Python ints.
nb::list int_list(std::initializer_list<long> v) {
  nb::list l;
  for (long x : v)
    l.append(x);
  return l;
}

// The terms of the controller model dict that the phase reads, in this order: `param1` (as a
// numerator and a denominator), `Gain_sign`, `MV_sim_error_pct`.
struct ModelTerms {
  std::vector<nb::object> param;
  nb::object gain_sign, err_pct;
};

ModelTerms model_terms(nb::handle d1) {
  ModelTerms t;
  t.param = rt::unpack(nb::object(d1["param1"]), 2, rt::Shortfall::need_more);
  t.gain_sign = d1["Gain_sign"];
  t.err_pct = d1["MV_sim_error_pct"];
  return t;
}

} // namespace

} // namespace lg::ctrl_identify

template <> struct lg::rt::FromPy<lg::ctrl_identify::Response> {
  static lg::ctrl_identify::Response convert(nb::object o) {
    std::vector<nb::object> wh = rt::unpack(o, 2, rt::Shortfall::need_more);
    nb::object h0 = rt::item(wh[1], 0);
    // complex(h0) with the C API's number rules (__complex__, else __float__): nanobind has no
    // such conversion.
    const Py_complex c = PyComplex_AsCComplex(h0.ptr());
    if (c.real == -1.0 && PyErr_Occurred())
      rt::raise_current();
    return {{c.real, c.imag}, std::move(h0)};
  }
};

namespace lg::ctrl_identify {

namespace {

// h[0] of signal.freqz(b, a, w) with w = np.array([typical_freq * 2 * pi]).reshape(-1), radians
// per sample.
Response response_at(nb::handle b_obj, nb::handle a_obj, nb::handle typical_freq) {
  double w = 0.0;
  // The frequencies as a replaced np.array made them; empty while numpy's own makes them here.
  nb::object w_obj = lib.array.call(
      [&] {
        w = rt::as_double(typical_freq) * 2 * M_PI;
        return nb::object();
      },
      [&] {
        nb::list value;
        value.append(typical_freq * nb::int_(2) * nb::float_(M_PI));
        return value;
      });
  if (w_obj.is_valid())
    w_obj = w_obj.attr("reshape")(-1);
  return lib.freqz.call<Response>(
      [&] {
        if (w_obj.is_valid()) {
          // The response at the first frequency given (numpy's IndexError when none is).
          rt::Array<double> ws = rt::as_1d(w_obj, "w", LenOf::array);
          if (ws.n == 0)
            raise_out_of_bounds(0, 0);
          w = ws.ptr[0];
        }
        Response r;
        if (is_complex(b_obj) || is_complex(a_obj)) {
          rt::Array<cplx> b = coefficients<cplx>(b_obj), a = coefficients<cplx>(a_obj);
          num::freqz(b.span(), a.span(), {&w, 1}, 2 * M_PI, {&r.h, 1});
        } else {
          rt::Array<double> b = coefficients<double>(b_obj), a = coefficients<double>(a_obj);
          num::freqz(b.span(), a.span(), {&w, 1}, 2 * M_PI, {&r.h, 1});
        }
        return r;
      },
      b_obj, a_obj,
      [&] {
        return w_obj.is_valid() ? w_obj : rt::to_array<double>(std::span<const double>(&w, 1));
      });
}

// A numpy complex128 scalar.
nb::object complex128(cplx v) {
  return rt::item(rt::to_array<cplx>(std::span<const cplx>(&v, 1)), 0);
}

} // namespace

nb::object controller_typical_angle_detection(FunctionObject &, Args a) {
  nb::handle EVarr = a[0], MVarr = a[1], TS = a[2], manual_data_slice = a[3], manual_period = a[4];
  nb::int_ minus_one(-1);
  nb::dict d;
  d["controller_integral_index"] = minus_one;
  d["data_slice"] = nb::list();
  d["typical_freq"] = minus_one;
  d["controller_typical_angle"] = minus_one;
  d["MV_sim_err_pct"] = minus_one;
  d["signal_typical_period"] = minus_one;

  // Slices: the stretches between constant runs of the output (at least 20 samples) longer
  // than 500 samples, less their first 20 and last 5 samples; or the caller's own list.
  nb::object data_slice;
  if (manual_data_slice.is_none()) {
    nb::object runs = late_const_index_v6.call_object(MVarr, kConstantRun);
    nb::list auto_slice;
    nb::int_ least(kLeastStretch), at_start(kCutAtStart), at_end(kCutAtEnd);
    wf::for_each_run(
        runs, {.from = wf::From::gaps, .bounds = wf::Conv::object, .length = wf::Conv::object},
        [&](wf::RunRow &&g) {
          if (g.length_obj > least)
            auto_slice.append(rt::list_of({g.start_obj + at_start, g.end_obj - at_end}));
        });
    data_slice = auto_slice;
  } else {
    data_slice = nb::borrow(manual_data_slice);
  }
  if (!rt::truth(data_slice))
    return d;

  // Integral controller model with 50 taps on the slices.
  nb::int_ taps(kModelTaps);
  nb::object d1 = late_integral_controller_esitmator.call(
      [&] { return integral_controller_esitmator(EVarr, MVarr, TS, taps, data_slice); }, EVarr,
      MVarr, TS, taps, data_slice);
  // The module's own model is a new dict that no one else sees: its terms are read now and the
  // dict let go, so that its simulated output (as long as the record) is freed before the
  // frequency search needs the memory. A replaced model's dict is read after the search.
  std::optional<ModelTerms> terms;
  // Not a call of the name: whether the dict just returned is the module's own.
  if (late_integral_controller_esitmator.is_original()) {
    terms = model_terms(d1);
    d1 = nb::object();
  }

  // Typical frequency (cycles per sample at TS 1) and period.
  nb::object typical_freq, period, peak_energy_pct;
  nb::int_ one(1);
  if (manual_period.is_none()) {
    nb::object f_min = one / (nb::int_(kLongestPeriod) / TS);
    nb::float_ threshold(kShare);
    nb::none f_max;
    FreqSearch found = late_find_typical_freq2.call<FreqSearch>(
        [&] { return typical_freq2_search(EVarr, MVarr, TS, threshold, f_min, f_max); }, EVarr,
        MVarr, TS, "threshold"_a = threshold, "f_min"_a = f_min);
    if (!found) {
      // No cross-spectrum energy in the band (SP equal to PV, a loop in perfect tracking):
      // no typical frequency exists, so nothing is estimated.
      d["data_slice"] = data_slice;
      d["MV_sim_err_pct"] = terms ? terms->err_pct : nb::object(d1["MV_sim_error_pct"]);
      d["peak_energy_pct"] = minus_one;
      return d;
    }
    typical_freq = found->freq;
    peak_energy_pct = found->share_pct;
    period = one / typical_freq;
  } else {
    // No frequency search: no share of the typical frequencies exists.
    period = nb::borrow(manual_period);
    typical_freq = one / (manual_period / TS);
    peak_energy_pct = minus_one;
  }

  // Model terms.
  if (!terms)
    terms = model_terms(d1);
  const std::vector<nb::object> &param = terms->param;
  nb::object gain_sign = terms->gain_sign;
  nb::object err_pct = terms->err_pct;

  // Phase of gain_sign * num / den at 2 pi typical_freq radians per sample, in degrees
  // (np.angle(h[0], deg=True)).
  nb::object num_signed = gain_sign * param[0];
  const Response response = response_at(num_signed, param[1], typical_freq);
  std::optional<double> angle; // computed here while np.angle is numpy's own
  nb::object angle_obj = lib.angle.call(
      [&] {
        angle = degrees(response.h);
        return rt::np_float64(*angle);
      },
      [&] { return response.item.is_valid() ? response.item : complex128(response.h); },
      "deg"_a = true);

  // Integral index, when the phase lies in [-90, 90] and the model fits within 15 percent
  // (np.interp(angle, [-90, 0], [1, 0])).
  const bool in_range = angle ? -90 <= *angle && *angle <= 90
                              : nb::int_(-90) <= angle_obj && angle_obj <= nb::int_(90);
  nb::object index = minus_one;
  if (in_range && err_pct <= nb::int_(kMostFitErrorPct)) {
    auto xp = [] { return int_list({-90, 0}); };
    auto fp = [] { return int_list({1, 0}); };
    if (angle)
      index = lib.interp.call([&] { return rt::np_float64(integral_index(*angle)); }, angle_obj, xp,
                              fp);
    else
      index = lib.interp.call_object(angle_obj, xp, fp);
  }

  d["controller_integral_index"] = index;
  d["data_slice"] = data_slice;
  d["typical_freq"] = typical_freq;
  d["controller_typical_angle"] = angle_obj;
  d["MV_sim_err_pct"] = err_pct;
  d["signal_typical_period"] = period;
  d["peak_energy_pct"] = peak_energy_pct;
  return d;
}

} // namespace lg::ctrl_identify
