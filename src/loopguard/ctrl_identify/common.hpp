// Conversions and numpy/scipy-compatible calls shared by the bodies of ctrl_identify.
//
// Kernels available (src/numeric): lstsq.hpp (numpy.linalg.lstsq), lfilter.hpp (scipy's
// lfilter and lfiltic), csd.hpp (scipy's csd with its default window), fft.hpp, detrend.hpp,
// reduce.hpp (numpy's pairwise sum, mean, var), interp.hpp.
#pragma once

#include "loopguard/ctrl_identify/bodies.hpp"
#include "runtime/numpy.hpp"
#include "runtime/pyops.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace lg::ident {

// numpy.asarray(x, dtype=float64) of a one-dimensional series; `what` names it in the error
// for another number of dimensions.
rt::Array<double> as_series(nb::handle x, const char *what);

// A new zero-filled C-contiguous 2-D array (float64 or int64 as T).
template <class T> rt::Array<T> zeros_2d(std::int64_t rows, std::int64_t cols);

// One run of a run list: item[0] and item[1] (start, end exclusive); further entries ignored.
// Bounds go through the index conversion (integers, numpy integers); huge ends are clipped;
// negative bounds are refused with ValueError.
struct Run {
  std::int64_t start, end;
};
Run read_run(nb::handle item);
// The runs of a run list; a false list (empty, None) is the single run [0, whole_length).
std::vector<Run> read_runs(nb::handle slice_list, std::int64_t whole_length);

// A numpy or scipy function that a step calls through the module's `np` or `signal`
// (np.linalg.lstsq, signal.csd ...), looked up at the call like the module's own names. While
// the object reached is the one reached at load, the step's C++ kernel serves the call;
// otherwise the step calls the object reached, with the step's arguments, and uses its result
// as the step uses the library's. The check costs a dictionary look-up, an attribute read per
// dot and a pointer compare.
class LibFunction {
public:
  // base: the module's late name (np or signal); path: the attributes below it ("linalg.lstsq").
  void init(const rt::LateName &base, const char *path);
  // The object reached now; the AttributeError Python raises when a step is missing.
  nb::object get() const;
  bool is_original(nb::handle f) const { return f.ptr() == original_; }

private:
  const rt::LateName *base_ = nullptr;
  std::vector<PyObject *> path_; // interned attribute names, kept for the life of the process
  PyObject *original_ = nullptr; // held, so that no later object can take its address
};

// The library functions that the steps name, bound once the module has loaded.
struct LibFunctions {
  LibFunction lstsq, rfft, rfftfreq, var, mean;      // np.linalg.lstsq, np.fft.*, np.var, np.mean
  LibFunction lfilter, lfiltic, csd, freqz, detrend; // signal.*
};
extern LibFunctions lib;
void init_lib_functions();

// np.linalg.lstsq(a=a, b=b, rcond=None) as the module's np reaches it. numpy's own: the tuple
// (x, residuals, rank, s) with numpy's shapes and types (x of shape (n,) for a 1-D b, residuals
// empty unless full rank and m > n, rank a numpy int32), numpy.linalg.LinAlgError as numpy
// raises it. A replaced one: whatever it returns.
nb::object lstsq_rcond_none(nb::handle a, nb::handle b);

// signal.lfilter(b, a, x) as the module's signal reaches it; scipy's own for one-dimensional
// float data: the output array.
nb::object lfilter_rest(nb::handle b, nb::handle a, nb::handle x);
// The scipy errors for filter coefficients b and a converted to float64 (non-empty, 1-D,
// a[0] != 0 for an IIR filter).
void check_filter(const rt::Array<double> &b, const rt::Array<double> &a);

// Calls `name` with positional arguments and trailing keyword arguments (kwnames names the
// last kwnames.size() values). The direct path hands all values to the body in order, so
// they must be the body's parameters in order with none left out.
nb::object call_late_kw(const rt::LateName &name, rt::Body body,
                        std::initializer_list<nb::handle> args,
                        std::initializer_list<const char *> kwnames);

// find_typical_freq2's result for its six arguments, or nullopt when the chosen bins hold no
// energy (the weighted mean frequency does not exist; the function itself raises then).
std::optional<nb::object> typical_freq2_if_energy(rt::Args a);

// Dictionary item helpers: d[key] = value and d[key] (KeyError as Python raises it).
using rt::get_item;
using rt::set_item;

} // namespace lg::ident
