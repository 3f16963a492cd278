// Closed-loop controller identification: what the sources of the module share. The late names
// of the module namespace and the results read from replaced functions, the functions of the
// module as their C++ callers call them, the numpy and scipy functions reached through the
// module's `np` and `signal`, and the record helpers (runs, matrices, conversions).
#pragma once

#include "numeric/pool.hpp"
#include "runtime/prelude.hpp"
#include "workflow/run_lists.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace lg::ctrl_identify {

using namespace lg::prelude;
using namespace nb::literals;

// ---------------------------------------------------------------------------------------------
// Names looked up in the module namespace at the call (module.cpp binds them)

extern rt::LateName late_np, late_signal;
extern rt::LateName late_arx_FAI_gen2, late_arx_sliced_FAI_gen2, late_arx_sliced_FAI_gen3;
extern rt::LateName late_get_pid_matrix, late__estimate_PID_param, late_estimate_PID_param;
extern rt::LateName late__dMVsim_Integral, late_join_nan_array, late_PID_estimator;
extern rt::LateName late__model_sim, late__model_fit, late__model_fit2;
extern rt::LateName late_integral_controller_esitmator, late__fit2pid, late_find_typical_freq2;
extern rt::LateName late_const_index_v6, late_equal_index_v6;
// The built-in round, resolved when the module loads.
extern nb::handle builtin_round;

// ---------------------------------------------------------------------------------------------
// Small numeric rules the steps share

// numpy's sign of a double (NaN stays NaN).
inline double np_sign(double x) { return std::isnan(x) ? x : (x > 0.0) - (x < 0.0); }

// A sum added in order from the first value.
inline double sum_in_order(std::span<const double> v) {
  double total = 0.0;
  for (double x : v)
    total += x;
  return total;
}

// ---------------------------------------------------------------------------------------------
// Results of the module's functions as their callers read them (rt::FromPy below reads the
// result of a replaced function)

// The regression triple (FAI, Y, Y_index) of the row builders.
struct Rows {
  nb::object fai, y, y_index;
  nb::object tuple() const { return nb::make_tuple(fai, y, y_index); }
};
// (nb, PIDmatrix) of get_pid_matrix.
struct PidMatrix {
  nb::object taps, matrix;
};
// (error percentage, simulated output) of the model fits.
struct Fit {
  nb::object error_pct, sim;
};
// The pair of join_nan_array: the joined values (the item its callers read) and their sample
// indices.
struct Joined {
  nb::object values, index;
};
// The typical frequency and its share of the band (items 0 and 1 of find_typical_freq2); none
// when the chosen bins hold no energy.
struct TypicalFreq {
  nb::object freq, share_pct;
};
using FreqSearch = std::optional<TypicalFreq>;

// ---------------------------------------------------------------------------------------------
// The module's functions: the C++ form each caller takes directly, then the table's body

Rows arx_FAI_gen2(nb::handle data_y, nb::handle data_u, nb::handle order);
Rows arx_sliced_FAI_gen2(nb::handle data_y, nb::handle data_u, nb::handle order,
                         nb::handle sliceArr);
Rows arx_sliced_FAI_gen3(nb::handle data_y, nb::handle data_u, nb::handle order,
                         nb::handle slice_list, nb::handle detrend_type);
nb::object get_pid_matrix(nb::handle TS, nb::handle pid_type);
nb::object _estimate_PID_param(nb::handle dMVarr, nb::handle ERRarr, nb::handle TS,
                               nb::handle sliceArr, nb::handle pid_type,
                               nb::handle controller_delay);
nb::object estimate_PID_param(nb::handle dMVarr, nb::handle ERRarr, nb::handle TS,
                              nb::handle sliceArr, nb::handle pid_type);
nb::object _dMVsim_Integral(nb::handle MVarr, nb::handle Y_index, nb::handle dMVsim);
Joined join_nan_array(nb::handle arr, nb::handle method);
nb::object PID_estimator(nb::handle EVarr, nb::handle MVarr, nb::handle TS, nb::handle slice_list);
nb::object _model_sim(nb::handle num, nb::handle den, nb::handle u, nb::handle slice_list);
Fit _model_fit(nb::handle num, nb::handle den, nb::handle u, nb::handle yo, nb::handle slice_list);
Fit _model_fit2(nb::handle num, nb::handle den, nb::handle u, nb::handle yo, nb::handle slice_list);
// The result dict of a high-order controller model num/den: its fit to the runs through the
// module's _model_fit2 as bound now, the gain sign made after the fit.
nb::object high_order_result(nb::handle TS, const std::function<nb::object()> &gain_sign,
                             nb::handle num1, nb::handle den1, nb::handle EVarr, nb::handle MVarr,
                             nb::handle slice_list);
nb::object integral_controller_esitmator(nb::handle EVarr, nb::handle MVarr, nb::handle TS,
                                         nb::handle nb_, nb::handle slice_list);
FreqSearch typical_freq2_search(nb::handle x, nb::handle y, nb::handle TS, nb::handle threshold,
                                nb::handle f_min, nb::handle f_max);

nb::object arx_FAI_gen2(FunctionObject &, Args);
nb::object arx_sliced_FAI_gen2(FunctionObject &, Args);
nb::object arx_sliced_FAI_gen3(FunctionObject &, Args);
nb::object get_pid_matrix(FunctionObject &, Args);
nb::object _estimate_PID_param(FunctionObject &, Args);
nb::object estimate_PID_param(FunctionObject &, Args);
nb::object _dMVsim_Integral(FunctionObject &, Args);
nb::object join_nan_array(FunctionObject &, Args);
nb::object PID_estimator(FunctionObject &, Args);
nb::object controller_esitmator(FunctionObject &, Args);
nb::object _model_sim(FunctionObject &, Args);
nb::object _model_fit(FunctionObject &, Args);
nb::object _model_fit2(FunctionObject &, Args);
nb::object integral_controller_esitmator(FunctionObject &, Args);
nb::object _fit2pid(FunctionObject &, Args);
nb::object pid_esitmator2(FunctionObject &, Args);
nb::object standard_PID_sim(FunctionObject &, Args);
nb::object standard_PID_fit(FunctionObject &, Args);
nb::object find_typical_freq(FunctionObject &, Args);
nb::object find_typical_freq2(FunctionObject &, Args);
nb::object controller_typical_angle_detection(FunctionObject &, Args);
nb::object Task_43(FunctionObject &, Args);

// ---------------------------------------------------------------------------------------------
// numpy and scipy functions reached through the module's `np` and `signal`

// A library function (np.linalg.lstsq, signal.csd ...) reached through the module's `np` or
// `signal` at the call: the runtime's LateAttr, one protocol with the module's own late names.
using LibFunction = rt::LateAttr;

struct LibFunctions {
  LibFunction lstsq, rfft, rfftfreq, var, mean;      // np.linalg.lstsq, np.fft.*, np.var, np.mean
  LibFunction array, zeros, ones, full_like;         // np.*: arrays made
  LibFunction hstack, vstack;                        // np.*: arrays joined
  LibFunction diff, sqrt, sign, isnan;               // np.*: element-wise
  LibFunction argsort, average, angle, interp;       // np.*: orders, means, phases
  LibFunction lfilter, lfiltic, csd, freqz, detrend; // signal.*
};
extern LibFunctions lib;
// Looks the library functions up through late_np and late_signal (the last load step).
void init_lib_functions();

// np.argsort(x)[::-1] of a replaced np.argsort, each position through the index conversion
// (bounds are checked where a position is read).
num::pooled_vector<long long> replaced_argsort_reversed(nb::handle x);

// The Python types float and int, as a step passes them for dtype=float and dtype=int.
nb::handle float_type();
nb::handle int_type();

// An array a step passes on: the object, with its float64 samples when it was made here (read
// from the object when a replaced numpy function made it).
struct Made {
  nb::object obj;
  rt::Array<double> arr;
  explicit Made(rt::Array<double> a) : obj(a.obj), arr(std::move(a)) {}
  explicit Made(nb::object o) : obj(std::move(o)) {}
  rt::Array<double> values() const { return arr.obj.is_valid() ? arr : rt::as_array<double>(obj); }
};

// Float64 samples of a result, flattened (numpy.asarray(x, dtype=float64).ravel()).
struct Samples {
  num::pooled_vector<double> v;
};

// np.linalg.lstsq(a=a, b=b, rcond=None) as the module's np reaches it. numpy's own: the tuple
// (x, residuals, rank, s) with numpy's shapes and types (x of shape (n,) for a 1-D b, residuals
// empty unless full rank and m > n, rank a numpy int32), numpy.linalg.LinAlgError as numpy
// raises it. A replaced one: whatever it returns.
nb::object lstsq_rcond_none(nb::handle a, nb::handle b);
// signal.lfilter(b, a, x) of a one-dimensional x as the module's signal reaches it.
nb::object lfilter_of(nb::handle b, nb::handle a, nb::handle x);
// The scipy errors for filter coefficients b and a converted to float64 (non-empty, 1-D,
// a[0] != 0 for an IIR filter).
void check_filter(const rt::Array<double> &b, const rt::Array<double> &a);
// numpy.linalg.LinAlgError.
nb::object linalg_error();

// ---------------------------------------------------------------------------------------------
// Records, runs and matrices

// h == "text".
inline bool text_equals(nb::handle h, const char *text) { return h.equal(nb::str(text)); }

// One run of a run list: item[0] and item[1] (start, end exclusive); further entries ignored.
// Bounds are read as slice bounds (integers, numpy integers; huge ends are clipped); negative
// bounds are refused with ValueError.
struct Run {
  std::int64_t start, end;
};
// The runs of a run list; a false list (empty, None) is the single run [0, whole_length).
num::pooled_vector<Run> read_runs(nb::handle slice_list, std::int64_t whole_length);

} // namespace lg::ctrl_identify

namespace lg::rt {

template <> struct FromPy<ctrl_identify::Rows> {
  static ctrl_identify::Rows convert(nb::object o);
};
template <> struct FromPy<ctrl_identify::PidMatrix> {
  static ctrl_identify::PidMatrix convert(nb::object o);
};
template <> struct FromPy<ctrl_identify::Fit> { static ctrl_identify::Fit convert(nb::object o); };
template <> struct FromPy<ctrl_identify::Joined> {
  static ctrl_identify::Joined convert(nb::object o);
};
template <> struct FromPy<ctrl_identify::FreqSearch> {
  static ctrl_identify::FreqSearch convert(nb::object o);
};
template <> struct FromPy<ctrl_identify::Samples> {
  static ctrl_identify::Samples convert(nb::object o);
};

} // namespace lg::rt
