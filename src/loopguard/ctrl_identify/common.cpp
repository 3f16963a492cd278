// What the sources of the module share: records and runs, the numpy and scipy functions
// reached through `np` and `signal` with the C++ kernels that serve them, and the reading of
// results of replaced functions.
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/lfilter.hpp"
#include "numeric/lstsq.hpp"

#include <algorithm>

namespace lg::ctrl_identify {

// ---------------------------------------------------------------------------------------------
// Records, runs and matrices

num::pooled_vector<Run> read_runs(nb::handle slice_list, std::int64_t whole_length) {
  // With a false list and a whole_length of 0 the result still holds one run, {0, 0}, so callers
  // have to accept a run without samples.
  num::pooled_vector<Run> runs;
  if (!rt::truth(slice_list)) {
    runs.push_back({0, whole_length});
    return runs;
  }
  // whole_length is not used for a true list: the runs keep the order of the list, and an end past
  // the record is not cut to it here.
  wf::for_each_run(slice_list, {.from = wf::From::rows, .nonnegative = true}, [&](wf::RunRow &&r) {
    runs.push_back({r.start, r.end});
  });
  return runs;
}

// ---------------------------------------------------------------------------------------------
// Library functions reached through np and signal

LibFunctions lib;

// Each path is resolved below late_np or late_signal, dots descending into submodules. A function
// added to LibFunctions needs its own line here before anything calls it.
void init_lib_functions() {
  lib.lstsq.init(late_np, "linalg.lstsq");
  lib.rfft.init(late_np, "fft.rfft");
  lib.rfftfreq.init(late_np, "fft.rfftfreq");
  lib.var.init(late_np, "var");
  lib.mean.init(late_np, "mean");
  lib.array.init(late_np, "array");
  lib.zeros.init(late_np, "zeros");
  lib.ones.init(late_np, "ones");
  lib.full_like.init(late_np, "full_like");
  lib.hstack.init(late_np, "hstack");
  lib.vstack.init(late_np, "vstack");
  lib.diff.init(late_np, "diff");
  lib.sqrt.init(late_np, "sqrt");
  lib.sign.init(late_np, "sign");
  lib.isnan.init(late_np, "isnan");
  lib.argsort.init(late_np, "argsort");
  lib.average.init(late_np, "average");
  lib.angle.init(late_np, "angle");
  lib.interp.init(late_np, "interp");
  lib.lfilter.init(late_signal, "lfilter");
  lib.lfiltic.init(late_signal, "lfiltic");
  lib.csd.init(late_signal, "csd");
  lib.freqz.init(late_signal, "freqz");
  lib.detrend.init(late_signal, "detrend");
}

// Reversing an ascending order gives positions from largest to smallest: for x = [3, 1, 2] argsort
// gives [1, 2, 0] and the result is [0, 2, 1]. Among equal values the reversal also flips the
// order that the sort gave them.
num::pooled_vector<long long> replaced_argsort_reversed(nb::handle x) {
  nb::object sorted = lib.argsort.call_object(x);
  nb::object reversed = sorted[nb::slice(nb::none(), nb::none(), nb::int_(-1))];
  num::pooled_vector<long long> positions;
  for (nb::handle idx : reversed)
    positions.push_back(rt::as_index(idx).exact());
  return positions;
}

// The handle is borrowed from the interpreter's static type object, so callers have no reference
// to release.
nb::handle float_type() { return (PyObject *)&PyFloat_Type; }
nb::handle int_type() { return (PyObject *)&PyLong_Type; }

// The result owns its reference. Callers that pass linalg_error().ptr() to a raise rely on the
// temporary living until that full expression ends.
nb::object linalg_error() { return rt::ModuleSetup::import("numpy.linalg").attr("LinAlgError"); }

nb::object lstsq_rcond_none(nb::handle a_obj, nb::handle b_obj) {
  return lib.lstsq.call(
      [&]() -> nb::object {
        rt::Array<double> a = rt::as_array<double>(a_obj);
        rt::Array<double> b = rt::as_array<double>(b_obj);
        // A 1-D b is solved as a single column (k = 1). The flag is kept so that x can go back to
        // shape (n,) at the end.
        const bool is_1d = b.ndim == 1;
        if (a.ndim != 2)
          rt::raise(linalg_error().ptr(),
                    "%d-dimensional array given. Array must be two-dimensional", a.ndim);
        // Both dimension checks come before the shapes are read, because shape(1) exists only for
        // a matrix.
        if (!is_1d && b.ndim != 2)
          rt::raise(linalg_error().ptr(),
                    "%d-dimensional array given. Array must be two-dimensional", b.ndim);
        const std::int64_t m = a.shape(0), n = a.shape(1);
        const std::int64_t m2 = b.shape(0), k = is_1d ? 1 : b.shape(1);
        // The solver gets one row count for both buffers, so this check keeps it from reading b
        // with the wrong length.
        if (m != m2)
          rt::raise(linalg_error().ptr(), "Incompatible dimensions");
        if (m == 0) {
          // No equation: the minimum-norm solution is zero, rank 0, no singular value. The
          // zeros come straight from the allocator, so even a model of very many parameters
          // (an order far beyond the record) costs nothing here.
          nb::object x = is_1d ? std::move(rt::zeros<double>((std::size_t)n).obj)
                               : std::move(rt::new_matrix<double>(n, k).obj);
          return nb::make_tuple(x, rt::zeros<double>(0).obj, rt::np_int32(0),
                                rt::zeros<double>(0).obj);
        }
        num::LstsqResult r;
        bool ok;
        {
          // Only raw buffers and plain C++ results are used in this block, while a and b keep the
          // arrays alive. The error is raised after the block because raising needs the
          // interpreter lock again.
          nb::gil_scoped_release unlocked;
          ok = num::lstsq(a.ptr, m, n, b.ptr, k, num::lstsq_default_rcond(m, n), r);
        }
        if (!ok)
          rt::raise(linalg_error().ptr(), "SVD did not converge in Linear Least Squares");
        nb::object x;
        if (is_1d) {
          x = rt::to_array<double>(r.x);
        } else {
          // The copy below fills the whole matrix in flat order, so r.x must hold its n * k values
          // in the matrix's own element order.
          rt::Array<double> x2 = rt::new_matrix<double>(n, k, false);
          std::copy(r.x.begin(), r.x.end(), x2.ptr);
          x = std::move(x2.obj);
        }
        return nb::make_tuple(x, rt::to_array<double>(r.residuals),
                              rt::np_int32((std::int32_t)r.rank), rt::to_array<double>(r.s));
      },
      "a"_a = a_obj, "b"_a = b_obj, "rcond"_a = nb::none());
}

// ---------------------------------------------------------------------------------------------
// Filters

void check_filter(const rt::Array<double> &b, const rt::Array<double> &a) {
  // Reads the shape only when a message needs it; %S then prints it as Python's str would.
  auto shape = [](const rt::Array<double> &v) { return v.obj.attr("shape"); };
  if (b.ndim != 1 || b.n == 0)
    rt::raise(PyExc_ValueError, "Parameter b is not a non-empty 1d array, since b.shape=%S!",
              shape(b).ptr());
  if (a.ndim != 1 || a.n == 0)
    rt::raise(PyExc_ValueError, "Parameter a is not a non-empty 1d array, since a.shape=%S!",
              shape(a).ptr());
  // The test applies only with feedback terms: a = [0, 1] is refused here, while a = [0] passes.
  if (a.n > 1 && a.ptr[0] == 0.0)
    rt::raise(PyExc_ValueError, "BUG: filter coefficient a[0] == 0 not supported yet");
}

nb::object lfilter_of(nb::handle b_obj, nb::handle a_obj, nb::handle x_obj) {
  return lib.lfilter.call(
      [&]() -> nb::object {
        rt::Array<double> b = rt::as_array<double>(b_obj);
        rt::Array<double> a = rt::as_array<double>(a_obj);
        rt::Array<double> x = rt::as_1d(x_obj, "x", LenOf::array);
        // Runs before the kernel, so num::lfilter never sees empty or multidimensional
        // coefficients.
        check_filter(b, a);
        // An empty x is refused only when a has one coefficient, the case scipy hands to a
        // convolution. With more coefficients an empty x gives an empty y.
        if (a.n == 1 && x.n == 0)
          rt::raise(PyExc_ValueError, "v cannot be empty");
        // The output is allocated while the interpreter lock is still held, since creating an
        // array needs it.
        rt::Array<double> y = rt::new_array<double>(x.n);
        {
          nb::gil_scoped_release unlocked;
          num::lfilter(b.span(), a.span(), x.span(), {}, y.mut(), {});
        }
        return std::move(y.obj);
      },
      b_obj, a_obj, x_obj);
}

} // namespace lg::ctrl_identify

// ---------------------------------------------------------------------------------------------
// Results of replaced functions, each read in one place

namespace lg::rt {

using namespace lg::ctrl_identify;

Rows FromPy<Rows>::convert(nb::object o) {
  std::vector<nb::object> t = rt::unpack(o, 3, rt::Shortfall::need_more);
  return {std::move(t[0]), std::move(t[1]), std::move(t[2])};
}

// `nb, PIDmatrix = x`: an object that cannot be iterated raises the interpreter's unpacking
// TypeError (None for an unknown controller type), anything else unpacks as usual.
PidMatrix FromPy<PidMatrix>::convert(nb::object o) {
  rt::check_unpackable(o);
  std::vector<nb::object> p = rt::unpack(o, 2, rt::Shortfall::need_more);
  return {std::move(p[0]), std::move(p[1])};
}

Fit FromPy<Fit>::convert(nb::object o) {
  std::vector<nb::object> p = rt::unpack(o, 2, rt::Shortfall::need_more);
  return {std::move(p[0]), std::move(p[1])};
}

// Only item 0 is read and index stays an invalid object, so code that handles a replaced
// function's result must not use index.
Joined FromPy<Joined>::convert(nb::object o) { return {rt::item(o, 0), nb::object()}; }

// The items are read by position, so extra entries do no harm. The result always holds a value
// here, never the empty optional.
FreqSearch FromPy<FreqSearch>::convert(nb::object o) {
  nb::object freq = rt::item(o, 0);
  return TypicalFreq{std::move(freq), rt::item(o, 1)};
}

// The samples are copied out, so they stay valid after the source object is gone. The number of
// dimensions is not checked: a 2 by 3 array gives six samples.
Samples FromPy<Samples>::convert(nb::object o) {
  rt::Array<double> a = rt::as_array<double>(o);
  return {num::pooled_vector<double>(a.ptr, a.ptr + a.n)};
}

} // namespace lg::rt
