// Integral controller model: output increments regressed on the current and past control
// errors, over the denominator [1, -1].
#include "loopguard/ctrl_identify/common.hpp"

#include "numeric/lagged_lstsq.hpp"
#include "workflow/entry.hpp"

#include <cmath>
#include <optional>

namespace lg::ctrl_identify {

namespace {

// ---------------------------------------------------------------------------------------------
// Algorithms

// Taps up to which the rows are solved without forming them; beyond, the general path.
constexpr long long kMaxLaggedTaps = 512;

// numpy's refusal of a least-squares problem whose matrix holds NaN or infinity.
const char *const kNoConvergence = "SVD did not converge in Linear Least Squares";

// dMV(0) = 0, dMV(k) = MV(k) - MV(k-1): the increments with the first sample prepended.
void increments(std::span<const double> mv, std::span<double> dmv) {
  for (std::size_t k = 0; k < mv.size(); ++k)
    dmv[k] = mv[k] - mv[k == 0 ? 0 : k - 1];
}

// A sample of the control error that enters a row of the fit and is not finite.
struct UnfitSample {
  std::int64_t at;
  double value;
};

// The lowest-indexed unfit sample of the rows (fai, its columns the errors EV(m), EV(m - 1), ...
// of the row's sample m = y_index[r]) as the module's own row builder makes them; none when every
// entry is finite.
std::optional<UnfitSample> unfit_row_sample(const double *fai, std::int64_t rows, std::int64_t cols,
                                            const std::int64_t *y_index) {
  std::optional<UnfitSample> first;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t j = 0; j < cols; ++j) {
      const double v = fai[r * cols + j];
      if (!std::isfinite(v) && (!first || y_index[r] - j < first->at))
        first = UnfitSample{y_index[r] - j, v};
    }
  return first;
}

// ---------------------------------------------------------------------------------------------
// Python surface

// The least squares cannot take an error sample that is not finite: numpy's LinAlgError naming
// EVarr and the sample, the solver's own error as the cause.
[[noreturn]] void refuse_error_sample(const UnfitSample &s, nb::handle cause) {
  wf::refuse_sample(linalg_error().ptr(), "EVarr", (Py_ssize_t)s.at, s.value, wf::Advice::finite,
                    cause);
}

// The error series as the row builder reads it (np.array(x, dtype=float) of any container of
// real numbers), when it is one-dimensional and as long as the output; nothing otherwise, and
// where numpy refuses it: the general path then fails as its steps do.
std::optional<rt::Array<double>> error_series(nb::handle EVarr, std::size_t n) {
  std::optional<rt::Array<double>> ev;
  try {
    ev = rt::as_array<double>(EVarr);
  } catch (nb::python_error &e) {
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError))
      return std::nullopt;
    throw;
  }
  if (ev->ndim != 1 || ev->n != n)
    return std::nullopt;
  return ev;
}

// The least-squares coefficients of dMV(m) on EV(m), ..., EV(m - nb + 1) over the runs, solved
// from the two series without building the rows, when the rows are the module's own (row
// builders and the numpy functions of the rows, weights and solve not replaced, real errors as
// many as the outputs, an integer nb in range); the result equals np.linalg.lstsq(rows, targets,
// rcond=None)[0]. Every form of the same values (a list, another byte order, an object array
// ...) takes this path, so that it gives the same answer. False where the general path must run.
bool solve_own_rows(nb::handle EVarr, const rt::Array<double> &dmv, nb::handle nb_obj,
                    nb::handle slice_list, rt::Array<double> &num1) {
  if (!all_original(late_arx_sliced_FAI_gen3, late_arx_FAI_gen2, lib.lstsq, lib.ones, lib.sqrt,
                    lib.array, lib.zeros, lib.vstack))
    return false;
  long long taps = 0;
  if (!rt::is_exact<nb::int_>(nb_obj) || !nb::try_cast(nb_obj, taps) || taps < 1 ||
      taps > kMaxLaggedTaps)
    return false;
  std::optional<rt::Array<double>> converted = error_series(EVarr, dmv.n);
  if (!converted)
    return false;
  const rt::Array<double> &ev = *converted;

  const num::pooled_vector<Run> runs = read_runs(slice_list, (std::int64_t)dmv.n);
  num::pooled_vector<num::LagRun> lag_runs;
  lag_runs.reserve(runs.size());
  for (const Run &r : runs)
    lag_runs.push_back({r.start, r.end});
  num::LstsqResult res;
  bool ok;
  {
    nb::gil_scoped_release unlocked;
    ok = num::lagged_lstsq(ev.span(), dmv.span(), lag_runs, taps, num::LagPath::automatic, res);
  }
  if (!ok) {
    const std::int64_t at = num::first_unfit_sample(ev.span(), dmv.span(), lag_runs, taps);
    if (at >= 0)
      refuse_error_sample({at, ev.ptr[at]}, linalg_error()(kNoConvergence));
    rt::raise(linalg_error().ptr(), kNoConvergence);
  }
  num1 = rt::new_array<double>(res.x.size());
  std::copy(res.x.begin(), res.x.end(), num1.ptr);
  return true;
}

} // namespace

nb::object integral_controller_esitmator(nb::handle EVarr, nb::handle MVarr, nb::handle TS,
                                         nb::handle nb_obj, nb::handle slice_list) {
  // MVarr[0] first: an empty output fails with its own IndexError.
  nb::object first = rt::item(MVarr, 0);
  // Increments: np.diff(MVarr, prepend=MVarr[0]).
  rt::Array<double> dmv; // when made here
  const nb::object dmv_obj = lib.diff.call(
      [&] {
        rt::Array<double> mv = rt::as_1d(MVarr, "MVarr", LenOf::array);
        dmv = rt::new_array<double>(mv.n);
        {
          nb::gil_scoped_release unlocked;
          increments(mv.span(), dmv.mut());
        }
        return dmv.obj;
      },
      MVarr, "prepend"_a = first);

  // Rows: dMV(m) on EV(m), ..., EV(m - nb + 1), and their least-squares coefficients.
  rt::Array<double> num1;
  if (!dmv.obj.is_valid() || !solve_own_rows(EVarr, dmv, nb_obj, slice_list, num1)) {
    nb::object order = rt::list_of({nb::int_(0), nb_obj, nb::int_(0)});
    nb::object none = nb::none();
    Rows rows = late_arx_sliced_FAI_gen3.call<Rows>(
        [&] { return arx_sliced_FAI_gen3(dmv_obj, EVarr, order, slice_list, none); }, dmv_obj,
        EVarr, order, slice_list, "detrend_type"_a = none);

    nb::object res1;
    if (all_original(lib.ones, lib.sqrt)) {
      // Every sample weighs 1: the weighting only checks that each row's sample lies in EVarr.
      const auto n_ev = (std::int64_t)nb::len(EVarr);
      rt::Array<std::int64_t> idx = rt::as_array<std::int64_t>(rows.y_index);
      for (std::size_t i = 0; i < idx.n; ++i) {
        const std::int64_t j = idx.ptr[i];
        if (j >= n_ev || j < -n_ev)
          raise_out_of_bounds(j, n_ev);
      }
      try {
        res1 = lstsq_rcond_none(rows.fai, rows.y);
      } catch (nb::python_error &e) {
        // The rows of the module's own builder, refused by numpy's own solver: the sample is
        // found in them.
        if (all_original(late_arx_sliced_FAI_gen3, late_arx_FAI_gen2, lib.array, lib.zeros,
                         lib.vstack, lib.lstsq) &&
            e.matches(linalg_error())) {
          const rt::Array<double> fai = rt::as_array<double>(rows.fai);
          if (fai.ndim == 2 && (std::size_t)fai.shape(0) == idx.n)
            if (std::optional<UnfitSample> s =
                    unfit_row_sample(fai.ptr, fai.shape(0), fai.shape(1), idx.ptr))
              refuse_error_sample(*s, e.value());
        }
        throw;
      }
    } else {
      // W2 = np.sqrt(np.ones(len(EVarr))[Y_index.reshape(-1)].reshape(-1, 1)) as np reaches
      // them now, rows and targets weighted by it.
      nb::object weights = lib.ones.call_object(nb::len(EVarr));
      nb::object picked = weights[rows.y_index.attr("reshape")(-1)].attr("reshape")(-1, 1);
      nb::object w2 = lib.sqrt.call_object(picked);
      res1 = lstsq_rcond_none(w2 * rows.fai, w2 * rows.y);
    }
    rt::Array<double> sol = rt::as_array<double>(rt::item(res1, 0));
    num1 = rt::new_array<double>(sol.n);
    std::copy(sol.ptr, sol.ptr + sol.n, num1.ptr);
  }
  rt::Array<std::int64_t> den1 = rt::new_array<std::int64_t>(2);
  den1.ptr[0] = 1;
  den1.ptr[1] = -1;

  // Gain sign: np.sign of the taps' sum (the built-in sum, from the integer 0).
  auto gain_sign = [&]() -> nb::object {
    const double total = sum_in_order(num1.span());
    return lib.sign.call(
        [&] { return num1.n == 0 ? rt::np_int64(0) : rt::np_float64(np_sign(total)); },
        [&] { return num1.n == 0 ? nb::object(nb::int_(0)) : rt::np_float64(total); });
  };
  return high_order_result(TS, gain_sign, num1.obj, den1.obj, EVarr, MVarr, slice_list);
}

nb::object integral_controller_esitmator(FunctionObject &, Args a) {
  return integral_controller_esitmator(a[0], a[1], a[2], a[3], a[4]);
}

} // namespace lg::ctrl_identify
