// Shared helpers of the package: the task decorator that merges task results into the workflow
// dictionaries, the run-time logging decorator, NaN repair, run search and analysis windows.
#include "numeric/nan_fill.hpp"
#include "numeric/pool.hpp"
#include "numeric/runs.hpp"
#include "numeric/windows.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/capacity.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace {

using namespace lg::prelude;
using namespace nb::literals;
using num::RunSearch;
using num::Span3;

// ---------------------------------------------------------------------------------------------
// Constants and algorithms

constexpr double kExactIntLimit = 9007199254740992.0; // 2^53: integers exact in a double
constexpr double kSlowCallSeconds = 0.1;              // timer: slower calls are logged as info
constexpr std::size_t kGcPauseRows = 4096; // run lists longer than this are made without the GC

bool fits_exact(long long v) { return double(v) <= kExactIntLimit && double(v) >= -kExactIntLimit; }

// Starts and ends of 0/1 flags' differences (flags padded with 0 at both ends): starts where
// the difference is 1, ends where it is -1 (plus end_shift).
struct FlagEdges {
  num::pooled_vector<std::int64_t> starts, ends;
};
FlagEdges flag_edges(std::span<const std::int64_t> flag_diff, std::int64_t end_shift) {
  FlagEdges e;
  for (std::size_t k = 0; k < flag_diff.size(); ++k) {
    if (flag_diff[k] == 1)
      e.starts.push_back(std::int64_t(k));
    else if (flag_diff[k] == -1)
      e.ends.push_back(std::int64_t(k) + end_shift);
  }
  return e;
}

// Candidate runs from starts and ends paired in order (the shorter list ends the pairing).
num::pooled_vector<Span3> paired_runs(const FlagEdges &e) {
  num::pooled_vector<Span3> runs;
  for (std::size_t k = 0; k < e.starts.size() && k < e.ends.size(); ++k)
    runs.push_back({e.starts[k], e.ends[k], e.ends[k] - e.starts[k]});
  return runs;
}

// The gaps of [0, n) around runs in index order (touching runs leave none between them).
num::pooled_vector<Span3> gaps_of(const num::pooled_vector<Span3> &runs, std::int64_t n) {
  num::pooled_vector<std::int64_t> s, e;
  for (const Span3 &r : runs) {
    s.push_back(r.start);
    e.push_back(r.end);
  }
  return num::keep_runs(s, e, n, -HUGE_VAL).gaps;
}

std::int64_t length_sum(const num::pooled_vector<Span3> &rows) {
  std::int64_t t = 0;
  for (const Span3 &r : rows)
    t += r.length;
  return t;
}

// np.cumsum(x) of float64 samples: one running sum, left to right.
void running_sum(std::span<const double> x, std::span<double> out) {
  double acc = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    acc = k == 0 ? x[0] : acc + x[k];
    out[k] = acc;
  }
}

// (ret[n-1:] - [0, ret[:-n]...]) / n of running sums: the means of the windows of n samples.
void window_means(std::span<const double> ret, std::size_t n, std::span<double> out) {
  const double dn = double(n);
  for (std::size_t j = 0; j < out.size(); ++j) {
    const double window_sum = j == 0 ? ret[n - 1] : ret[j + n - 1] - ret[j - 1];
    out[j] = window_sum / dn;
  }
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Names the module reads at call time.
rt::LateName late_time, late_logger, late_functools, late_np, late_processing;

// A run list's row [a, b, c].
nb::list list3(nb::handle a, nb::handle b, nb::handle c) { return rt::list_of({a, b, c}); }

// slice(None, None): the whole sequence.
nb::slice full_slice() { return nb::slice(nb::none(), nb::none(), nb::handle()); }

// NaN repair ----------------------------------------------------------------------------------

// The repair's steps on any sequence, through numpy: used for everything but a writeable 1-D
// float64 array, so that other inputs pass or fail exactly as numpy decides.
void nan_fill_generic(nb::handle arr, std::size_t n) {
  const rt::Reached np = late_np.reach();
  const rt::Reached mask = np.attr("isnan")(arr);
  if (!rt::truth(mask.attr("any")().object()))
    return;
  const rt::Reached valid(~mask.object(), mask.is_original());
  if (!rt::truth(valid.attr("any")().object())) {
    arr[full_slice()] = nb::float_(0.0);
    return;
  }
  nb::object idx = np.attr("where")(valid, np.attr("arange")(n), 0).object();
  np.attr("maximum").attr("accumulate")(idx, "out"_a = idx);
  nb::object first_valid = valid.attr("argmax")().object();
  arr[full_slice()] = nb::object(arr[idx]);
  if (rt::as_long_long(first_valid) > 0)
    arr[nb::slice(nb::none(), first_valid, nb::handle())] = nb::object(arr[first_valid]);
}

nb::object nan_forward_fill_1d_inplace(FunctionObject &, Args a) {
  nb::handle arr = a[0];
  const std::size_t n = nb::len(arr);
  if (n == 0)
    return nb::none();
  // The kernel reads native doubles in place: a byte-swapped float64 ('>f8' here) goes through
  // numpy.
  if (auto a = rt::exact_strided<double>(arr)) {
    num::nan_forward_fill(a->ptr, a->n, a->stride);
    return nb::none();
  }
  nan_fill_generic(arr, n);
  return nb::none();
}

// Task decorator and run-time logging decorator ----------------------------------------------

// Adds the entry `key` of the task's dictionary (0 when absent) to d3[total_key].
void add_code(nb::handle d3, nb::handle task_dict, const char *total_key, const char *key) {
  nb::object total = d3[total_key]; // read before the removal
  nb::object code = task_dict.attr("pop")(key, 0);
  d3[total_key] = total + code;
}

// One call of the wrapper that task_decorator2 returns: run the task, then merge its codes into
// d3, its published values into d1 and its loop-property updates into d2, for each of the
// three dictionaries the caller passed under its keyword.
nb::object task_wrapper(FunctionObject &self, Args a) {
  nb::handle task = rt::closure_of(self);
  nb::dict kwargs = nb::borrow<nb::dict>(a[1]);
  nb::object value;
  {
    const rt::HostCall host(task);
    value = task(*a[0], **kwargs);
  }
  nb::object task_dict = rt::item(value, 0);
  nb::object update = rt::item(value, 1);

  if (kwargs.contains("d3")) {
    nb::object d3 = kwargs["d3"];
    add_code(d3, task_dict, "error_code_all", "error_code");
    add_code(d3, task_dict, "warning_code_all", "warning");
    d3["work_flow_ctrl"] = task_dict.attr("pop")("work_flow_ctrl", 0);
  }
  if (kwargs.contains("d1")) {
    nb::object d1 = kwargs["d1"];
    nb::list keys_list(d1.attr("keys")());
    nb::dict published;
    for (nb::handle entry : task_dict.attr("items")()) {
      nb::object k = rt::item(entry, 0);
      if (rt::contains(keys_list, k))
        published[k] = rt::item(entry, 1);
    }
    d1.attr("update")(published);
  }
  if (kwargs.contains("d2") && nb::len(update) > 0)
    nb::object(kwargs["d2"]).attr("update")(update);
  return value;
}

// functools.wraps(wrapped)(wrapper), with functools as the module binds it now.
nb::object wraps(nb::handle wrapper, nb::handle wrapped) {
  return late_functools.attr("wraps")(wrapped)(wrapper).object();
}

nb::object task_decorator2(FunctionObject &self, Args a) {
  nb::handle task = a[0];
  nb::object wrapper =
      rt::make_function({.name = "wrapper",
                         .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
                         .body = task_wrapper,
                         .qualname = "task_decorator2.<locals>.wrapper",
                         .closure = nb::borrow(task)},
                        rt::module_of(self));
  return wraps(wrapper, task);
}

nb::object timer_wrapper(FunctionObject &self, Args a) {
  nb::handle func = rt::closure_of(self);
  nb::object begin = late_time.attr("perf_counter")().object();
  nb::object value;
  {
    const rt::HostCall host(func);
    value = func(*a[0], **a[1]);
  }
  nb::object end = late_time.attr("perf_counter")().object();
  nb::object run_time = end - begin;
  nb::str name(func.attr("__name__"));
  nb::object logger = late_logger.get();
  const rt::HostCall logging; // the host's handlers
  if (run_time > nb::float_(kSlowCallSeconds))
    logger.attr("info")(nb::str("{} finished in {:.2f} seconds.").format(name, run_time));
  else
    logger.attr("debug")(nb::str("{} finished.").format(name));
  return value;
}

nb::object timer(FunctionObject &self, Args a) {
  nb::handle func = a[0];
  nb::object wrapper =
      rt::make_function({.name = "wrapper",
                         .params = {rt::var_args("args"), rt::var_kwargs("kwargs")},
                         .body = timer_wrapper,
                         .qualname = "timer.<locals>.wrapper",
                         .closure = nb::borrow(func)},
                        rt::module_of(self));
  return wraps(wrapper, func);
}

// Run search ----------------------------------------------------------------------------------

// The run-list triple of the current searches. Bounds that come from a run are np.int64, the
// record's edges 0 and n plain ints; a gap's length is np.int64 as soon as one bound is. A
// gap shares its bound objects with the neighbouring runs.
nb::object runs_to_lists(const num::pooled_vector<Span3> &runs, std::int64_t n) {
  // Collecting young objects millions of times over would cost a third of the time.
  rt::GcPause pause(runs.size() > kGcPauseRows);
  nb::list run_list, gap_list;
  nb::object prev_end = nb::int_(0);
  std::int64_t prev_end_v = 0, total = 0;
  for (const Span3 &r : runs) {
    nb::object start = rt::np_int64(r.start), end = rt::np_int64(r.end);
    run_list.append(list3(start, end, rt::np_int64(r.length)));
    if (r.start - prev_end_v > 0)
      gap_list.append(list3(prev_end, start, rt::np_int64(r.start - prev_end_v)));
    total += r.length;
    prev_end = std::move(end);
    prev_end_v = r.end;
  }
  if (n - prev_end_v > 0) {
    nb::object len = runs.empty() ? nb::int_(n - prev_end_v) : rt::np_int64(n - prev_end_v);
    gap_list.append(list3(prev_end, nb::int_(n), len));
  }
  nb::object total_obj = runs.empty() ? nb::int_(0) : rt::np_int64(total);
  return nb::make_tuple(total_obj, run_list, gap_list);
}

// A plain number that the fast paths can use as a double exactly as numpy would compare or
// subtract it: a float, a numpy float64, an integer within +-2^53 (and a bool when allowed).
std::optional<double> plain_double(nb::handle o, bool allow_bool) {
  if (rt::is_exact<nb::float_>(o))
    return nb::cast<double>(o);
  if (auto d = rt::np_scalar<double>(o))
    return d;
  if (nb::isinstance<nb::bool_>(o)) {
    if (!allow_bool)
      return std::nullopt;
    return o.is(nb::handle(Py_True)) ? 1.0 : 0.0;
  }
  long long v = 0;
  if (rt::is_exact<nb::int_>(o)) {
    if (!nb::try_cast(o, v))
      return std::nullopt;
  } else if (auto i = rt::np_scalar<std::int64_t>(o)) {
    v = *i;
  } else {
    return std::nullopt;
  }
  if (!fits_exact(v))
    return std::nullopt;
  return double(v);
}

// An integer c that int64 samples can be compared with in integer arithmetic.
std::optional<std::int64_t> plain_int64(nb::handle o) {
  long long v = 0;
  if (rt::is_exact<nb::int_>(o) && nb::try_cast(o, v))
    return v;
  return rt::np_scalar<std::int64_t>(o);
}

// A minimum run length as a double that orders exactly like the object against any run
// length: plain numbers only; an integer too large for a double becomes +-infinity.
std::optional<double> length_value(nb::handle o) {
  if (rt::is_exact<nb::int_>(o)) {
    long long v = 0;
    if (!nb::try_cast(o, v)) // beyond the long long range
      return o > nb::int_(0) ? HUGE_VAL : -HUGE_VAL;
    return double(v); // run lengths are below 2^53, so rounding cannot change an order
  }
  return plain_double(o, true);
}

// Keeps the candidate runs for which `x >= length_threshold` (at_least) or `x < ...` holds
// (x the run length as np.int64), or for which it fails when `negate` is set; plain numbers
// are compared in C++.
enum class Keep : std::uint8_t { at_least, below };
num::pooled_vector<Span3> filter_runs(const num::pooled_vector<Span3> &cand,
                                      nb::handle length_threshold, Keep keep, bool negate) {
  num::pooled_vector<Span3> kept;
  if (cand.empty())
    return kept;
  const std::optional<double> t = length_value(length_threshold);
  for (const Span3 &r : cand) {
    bool c;
    if (t) {
      const double x = double(r.length);
      c = keep == Keep::at_least ? x >= *t : x < *t;
    } else {
      nb::object x = rt::np_int64(r.length);
      c = keep == Keep::at_least ? x >= length_threshold : x < length_threshold;
    }
    if (c != negate)
      kept.push_back(r);
  }
  return kept;
}

// A record given as an exact ndarray of one dimension whose samples the kernels take as they
// are: float64 and bool as doubles, int64 as integers.
struct FastRecord {
  bool ok = false;
  bool is_int = false;
  rt::Array<double> d;
  rt::Array<std::int64_t> i;
  std::size_t size() const { return is_int ? i.n : d.n; }
};

FastRecord fast_record(nb::handle arr) {
  FastRecord r;
  if (rt::is_exact_array<double>(arr) || rt::is_exact_array<bool>(arr)) {
    r.d = rt::as_array<double>(arr);
    r.ok = true;
  } else if (rt::is_exact_array<std::int64_t>(arr)) {
    r.i = rt::as_array<std::int64_t>(arr);
    r.ok = r.is_int = true;
  }
  return r;
}

// Candidate runs from the differences of 0-padded 0/1 flags; unequal counts of starts and ends
// fail the assertion `count_message` (bare when null).
num::pooled_vector<Span3> runs_from_flag_diff(nb::handle flag_diff, std::int64_t end_shift,
                                              const char *count_message = nullptr) {
  rt::Array<std::int64_t> fd = rt::as_array<std::int64_t>(flag_diff);
  const FlagEdges e = flag_edges(fd.span(), end_shift);
  if (rt::asserts_enabled() && e.starts.size() != e.ends.size())
    rt::assertion_failed(count_message);
  return paired_runs(e);
}

// The step flags of any record through numpy itself, for inputs the kernels do not take:
// np.where(np.abs(np.diff(s)) <= tol, 1, 0), padded with a 0 at each end, differenced.
num::pooled_vector<Span3> const_candidates_generic(nb::handle s, nb::handle tol,
                                                   const char *count_message = nullptr) {
  const rt::Reached np = late_np.reach();
  nb::object absdiff = np.attr("abs")(np.attr("diff")(s)).object();
  nb::object cond = rt::compare(absdiff, tol, Py_LE);
  nb::object flag = np.attr("where")(cond, 1, 0).object();
  nb::object padded = np.attr("hstack")(nb::make_tuple(0, flag, 0)).object();
  return runs_from_flag_diff(np.attr("diff")(padded).object(), 1, count_message);
}

// The sample flags of any record through numpy: np.where(np.abs(s - c) <= tol, 1, 0), padded
// by np.insert at both ends, differenced.
num::pooled_vector<Span3> equal_candidates_generic(nb::handle s, nb::handle c, nb::handle tol) {
  const rt::Reached np = late_np.reach();
  nb::object absdev = np.attr("abs")(s - c).object();
  nb::object cond = rt::compare(absdev, tol, Py_LE);
  nb::object flag = np.attr("where")(cond, 1, 0).object();
  nb::list where;
  where.append(0);
  where.append(nb::len(flag));
  nb::object padded = np.attr("insert")(flag, where, nb::make_tuple(0, 0)).object();
  return runs_from_flag_diff(np.attr("diff")(padded).object(), 0);
}

// The search of a fast record: the kernels filter by length themselves when the threshold is
// a plain number; otherwise every candidate comes back and the caller filters.
std::optional<num::pooled_vector<Span3>> const_fast(const FastRecord &rec, nb::handle tol_obj,
                                                    double length_threshold) {
  auto tol = plain_double(tol_obj, true);
  if (!rec.ok || !tol)
    return std::nullopt;
  RunSearch r = rt::unlocked_for(rec.size(), [&] {
    return rec.is_int ? num::const_runs(rec.i.span(), length_threshold, *tol)
                      : num::const_runs(rec.d.span(), length_threshold, *tol);
  });
  return std::move(r.runs);
}

std::optional<num::pooled_vector<Span3>> equal_fast(const FastRecord &rec, nb::handle c_obj,
                                                    nb::handle tol_obj, double length_threshold) {
  auto tol = plain_double(tol_obj, true);
  if (!rec.ok || !tol)
    return std::nullopt;
  const std::size_t size = rec.size();
  if (rec.is_int) {
    if (auto ci = plain_int64(c_obj)) {
      RunSearch r = rt::unlocked_for(
          size, [&] { return num::equal_runs(rec.i.span(), *ci, length_threshold, *tol); });
      return std::move(r.runs);
    }
    if (auto cd = plain_double(c_obj, false)) {
      // int64 samples against a float (an integer c was taken above): numpy subtracts in
      // float64.
      RunSearch r = rt::unlocked_for(size, [&] {
        return num::equal_runs_as_double(rec.i.span(), *cd, length_threshold, *tol);
      });
      return std::move(r.runs);
    }
    return std::nullopt;
  }
  auto cd = plain_double(c_obj, false);
  if (!cd)
    return std::nullopt;
  RunSearch r = rt::unlocked_for(
      size, [&] { return num::equal_runs(rec.d.span(), *cd, length_threshold, *tol); });
  return std::move(r.runs);
}

// equal_index_v6's result as it hands it back: `a, b, c = result`, returned as (a, b, c).
struct RunTriple {
  nb::object tuple;
};

} // namespace

template <> struct lg::rt::FromPy<RunTriple> {
  static RunTriple convert(nb::object result) {
    std::vector<nb::object> v = unpack(result, 3);
    return {nb::make_tuple(v[0], v[1], v[2])};
  }
};

namespace {

// _start_end_index_processing on candidate runs, as the module binds it now: the module's own
// function runs in C++; a replacement is called with the start and end index arrays.
template <class R>
R process_candidates(const num::pooled_vector<Span3> &cand, std::int64_t n,
                     nb::handle length_threshold) {
  auto bounds = [&](std::int64_t Span3::*field) {
    rt::Array<std::int64_t> a = rt::new_array<std::int64_t>(cand.size());
    for (std::size_t k = 0; k < cand.size(); ++k)
      a.ptr[k] = cand[k].*field;
    return std::move(a.obj);
  };
  return late_processing.call<R>(
      [&] {
        return R{runs_to_lists(filter_runs(cand, length_threshold, Keep::at_least, false), n)};
      },
      [&] { return bounds(&Span3::start); }, [&] { return bounds(&Span3::end); }, n,
      length_threshold);
}

nb::object const_index_v6(FunctionObject &, Args a) {
  nb::handle s = a[0], length_threshold = a[1], tol = a[2];
  nb::object arr = rt::as_any_array(s);
  FastRecord rec = fast_record(arr);
  if (auto thr = length_value(length_threshold); thr && all_original(late_processing)) {
    if (auto runs = const_fast(rec, tol, *thr))
      return runs_to_lists(*runs, nb::len(s));
  }
  num::pooled_vector<Span3> cand;
  if (auto runs = const_fast(rec, tol, -HUGE_VAL))
    cand = std::move(*runs);
  else
    cand = const_candidates_generic(arr, tol);
  return process_candidates<nb::object>(cand, nb::len(s), length_threshold);
}

nb::object equal_index_v6(FunctionObject &, Args a) {
  nb::handle c = a[1], length_threshold = a[2], tol = a[3];
  nb::object s = nb::borrow(a[0]);
  if (rt::is_exact<nb::list>(s)) // a list is copied into a new array
    s = rt::as_any_array(s, rt::Convert::keep_copy);
  FastRecord rec = fast_record(s);
  if (auto thr = length_value(length_threshold); thr && all_original(late_processing)) {
    if (auto runs = equal_fast(rec, c, tol, *thr))
      return runs_to_lists(*runs, nb::len(s));
  }
  num::pooled_vector<Span3> cand;
  if (auto runs = equal_fast(rec, c, tol, -HUGE_VAL))
    cand = std::move(*runs);
  else
    cand = equal_candidates_generic(s, c, tol);
  return process_candidates<RunTriple>(cand, nb::len(s), length_threshold).tuple;
}

// _start_end_index_processing over any two sequences of run bounds, element by element, as
// the Python objects they hold.
nb::object start_end_index_processing(FunctionObject &, Args a) {
  nb::handle start_index = a[0], end_index = a[1], N = a[2], length_threshold = a[3];
  if (rt::asserts_enabled() && nb::len(start_index) != nb::len(end_index))
    rt::assertion_failed();
  nb::object total = nb::int_(0);
  nb::list run_list;
  rt::for_each_pair(start_index, end_index, [&](nb::object ks, nb::object ke) {
    nb::object x = ke - ks;
    if (x >= length_threshold) {
      run_list.append(list3(ks, ke, x));
      total = total + x;
    }
  });
  // The record's edges as entries [-1, 0, 1] and [N, N + 1, 1] around the kept runs.
  nb::int_ one(1);
  nb::list lead = list3(nb::int_(-1), nb::int_(0), one);
  nb::list trail = list3(N, N + one, one);
  nb::list gap_list;
  const std::size_t m = run_list.size();
  for (std::size_t k = 0; k <= m; ++k) {
    nb::object prev = k == 0 ? lead : nb::object(run_list[k - 1]);
    nb::object next = k == m ? trail : nb::object(run_list[k]);
    nb::object prev_end = prev[1], next_start = next[0];
    if (next_start - prev_end > nb::int_(0))
      gap_list.append(list3(prev_end, next_start, next_start - prev_end));
  }
  return nb::make_tuple(total, run_list, gap_list);
}

// Older run searches: the same flags, results as int64 arrays ---------------------------------

nb::object int64_rows(const num::pooled_vector<Span3> &rows) {
  rt::Array<std::int64_t> arr = rt::new_matrix<std::int64_t>((std::int64_t)rows.size(), 3);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    arr.ptr[3 * k] = rows[k].start;
    arr.ptr[3 * k + 1] = rows[k].end;
    arr.ptr[3 * k + 2] = rows[k].length;
  }
  return std::move(arr.obj);
}

// The gap rows, or an empty one-dimensional int64 array when there is no gap.
nb::object gap_rows(const num::pooled_vector<Span3> &gaps) {
  return gaps.empty() ? std::move(rt::zeros<std::int64_t>(0).obj) : int64_rows(gaps);
}

nb::object const_index_v5(FunctionObject &, Args a) {
  nb::handle U = a[0], length_threshold = a[1], tol = a[2];
  nb::object arr = rt::as_any_array(U);
  FastRecord rec = fast_record(arr);
  num::pooled_vector<Span3> cand;
  if (auto runs = const_fast(rec, tol, -HUGE_VAL))
    cand = std::move(*runs);
  else
    cand = const_candidates_generic(arr, tol, "Error at const_index, NO. 002.");
  const std::int64_t n = nb::len(U);
  // Short runs are those with length < length_threshold; every other run stays.
  num::pooled_vector<Span3> runs = filter_runs(cand, length_threshold, Keep::below, true);
  num::pooled_vector<Span3> gaps = gaps_of(runs, n);
  const std::int64_t total = length_sum(runs);
  if (rt::asserts_enabled()) {
    for (const Span3 &r : runs)
      if (!(r.start < r.end))
        rt::assertion_failed("Error at const_index, NO. 003.");
    if (!gaps.empty() && length_sum(gaps) + total != n)
      rt::assertion_failed("Error at const_index, NO. 004.");
    if (gaps.empty() && total != n)
      rt::assertion_failed("Error at const_index, NO. 005.");
  }
  nb::object total_obj = runs.empty() ? nb::int_(0) : rt::np_int64(total);
  return nb::make_tuple(total_obj, int64_rows(runs), gap_rows(gaps));
}

// Candidate runs of samples equal to c, for the older searches (no list conversion).
num::pooled_vector<Span3> equal_candidates(nb::handle s, nb::handle c, nb::handle tol) {
  FastRecord rec = fast_record(s);
  if (auto runs = equal_fast(rec, c, tol, -HUGE_VAL))
    return std::move(*runs);
  return equal_candidates_generic(s, c, tol);
}

nb::object equal_index_v5(FunctionObject &, Args a) {
  nb::handle s = a[0], c = a[1], length_threshold = a[2], tol = a[3];
  num::pooled_vector<Span3> cand = equal_candidates(s, c, tol);
  const std::int64_t n = nb::len(s);
  num::pooled_vector<Span3> runs = filter_runs(cand, length_threshold, Keep::at_least, false);
  num::pooled_vector<Span3> gaps = gaps_of(runs, n);
  return nb::make_tuple(rt::np_int64(length_sum(runs)), int64_rows(runs), int64_rows(gaps));
}

nb::object equal_index_v3(FunctionObject &, Args a) {
  nb::handle s = a[0], num = a[1], tol = a[2];
  num::pooled_vector<Span3> runs = equal_candidates(s, num, tol);
  num::pooled_vector<Span3> gaps = gaps_of(runs, nb::len(s));
  return nb::make_tuple(rt::np_int64(length_sum(runs)), int64_rows(runs), gap_rows(gaps));
}

// Analysis windows ----------------------------------------------------------------------------

// The two result arrays of `num` windows must fit the machine: refused at once otherwise, as
// numpy refuses an array it cannot allocate.
void require_window_arrays(double num, nb::handle N, nb::handle nperseg) {
  wf::require_memory(2.0 * 8.0 * num,
                     nb::str("the start and end arrays of {} windows (N = {}, nperseg = {})")
                         .format(nb::int_(num), N, nperseg)
                         .c_str());
}

[[noreturn]] void negative_nperseg(nb::handle nperseg) {
  rt::raise(PyExc_ValueError, "nperseg must not be negative, got %S", nperseg.ptr());
}

// The window split for counts beyond 2^53, on the Python integers themselves.
nb::object windows_generic(nb::handle N, nb::handle nperseg, double ratio) {
  const rt::Reached np = late_np.reach();
  if (nperseg >= N) {
    nb::list first, last;
    first.append(0);
    last.append(N);
    return nb::make_tuple(np.attr("array")(first).object(), np.attr("array")(last).object());
  }
  if (nperseg < nb::int_(0))
    negative_nperseg(nperseg);
  const double clamped = ratio > 0 ? std::fmin(ratio, 0.99) : 0.0;
  nb::object noverlap = (nb::float_(clamped) * nperseg).attr("__round__")();
  nb::object span = N - nperseg;
  nb::object q = span / (nperseg - noverlap);
  nb::object num = nb::int_(np.attr("ceil")(q).object()) + nb::int_(1);
  require_window_arrays(nb::cast<double>(nb::float_(num)), N, nperseg);
  nb::object start = np.attr("linspace")(0, span, num, "endpoint"_a = true,
                                         "dtype"_a = nb::handle((PyObject *)&PyLong_Type))
                         .object();
  return nb::make_tuple(start, start + nperseg);
}

nb::object get_subN_start_end_array(FunctionObject &, Args a) {
  nb::handle N = a[0], nperseg = a[1];
  const double ratio = rt::as_double(a[2]);
  long long n = 0, seg = 0;
  if (!nb::try_cast(N, n) || !nb::try_cast(nperseg, seg) || !fits_exact(n) || !fits_exact(seg))
    return windows_generic(N, nperseg, ratio);
  const std::int64_t num = num::window_count(n, seg, ratio);
  if (num < 0) {
    if (seg < 0)
      negative_nperseg(nperseg);
    rt::raise(PyExc_ZeroDivisionError, "division by zero");
  }
  require_window_arrays((double)num, N, nperseg);
  rt::Array<std::int64_t> start = rt::new_array<std::int64_t>(std::size_t(num));
  rt::Array<std::int64_t> end = rt::new_array<std::int64_t>(std::size_t(num));
  rt::unlocked_for((std::size_t)num, [&] { num::window_bounds(n, seg, num, start.ptr, end.ptr); });
  return nb::make_tuple(start.obj, end.obj);
}

// Moving mean and decimation ------------------------------------------------------------------

// Running sums of any input: np.cumsum(a, dtype=float), in C++ for numeric ndarrays.
rt::Array<double> running_sums(nb::handle a) {
  nb::object arr = rt::as_any_array(a);
  if (const std::optional<rt::ArrayInfo> info = rt::array_info(arr); info->exact && info->real()) {
    rt::Array<double> x = rt::as_array<double>(arr);
    rt::Array<double> ret = rt::new_array<double>(x.n);
    running_sum(x.span(), ret.mut());
    return ret;
  }
  // Values numpy cannot sum as floats are refused naming the record.
  nb::object ret = rt::converting(
      a, "must hold real numbers",
      [&] {
        return late_np.attr("cumsum")(a, "dtype"_a = nb::handle((PyObject *)&PyFloat_Type))
            .object();
      },
      "a");
  return rt::as_array<double>(ret);
}

nb::object moving_average(FunctionObject &, Args a) {
  rt::Array<double> ret = running_sums(a[0]);
  const rt::Index n_index = rt::as_index(a[1], rt::NotIndex::slice);
  const Py_ssize_t n = n_index.clamped();
  const auto L = (Py_ssize_t)ret.n;
  if (n < 0)
    rt::raise(PyExc_ValueError, "moving_average window n must not be negative, got %S",
              n_index.obj.ptr());
  if (n == 0) {
    // ret[0:] - ret[:-0]: the whole record against an empty slice.
    if (L == 1)
      raise_assign_broadcast(0, 1);
    if (L > 1)
      raise_broadcast(L, 0);
    return std::move(rt::new_array<double>(0).obj);
  }
  rt::Array<double> out = rt::new_array<double>(L >= n ? std::size_t(L - n + 1) : 0);
  window_means(ret.span(), std::size_t(n), out.mut());
  return std::move(out.obj);
}

nb::object XV_resample(FunctionObject &, Args a) {
  return a[0][nb::slice(nb::int_(0), nb::none(), a[1])];
}

const char *const kTaskDecorator2Doc =
    "将任务数据字典(task_return_dict)的同名key更新至最终输出字典(d1)。\n"
    "如果不想更新进输出字典，不要用同名的key。";

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(utilities, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("time", "time", &late_time);
  nb::object logging = mod.bind_import("logging", "logging");
  mod.bind_import("functools", "functools", &late_functools);
  mod.bind_import("np", "numpy", &late_np);
  mod.bind("logger", logging.attr("getLogger")("kx4.loopguard"), &late_logger);

  mod.def({.name = "nan_forward_fill_1d_inplace",
           .params = {Param("arr").ann("np.ndarray")},
           .body = nan_forward_fill_1d_inplace,
           .return_annotation = "None"});
  nb::object small = nb::float_(1e-05);
  mod.bind("SYS_SMALL_VALUE", small);
  mod.def({.name = "task_decorator2",
           .params = {Param("task")},
           .body = task_decorator2,
           .doc = kTaskDecorator2Doc});
  mod.def({.name = "timer", .params = {Param("func")}, .body = timer});
  mod.def(
      {.name = "get_subN_start_end_array",
       .params = {Param("N").ann("int", Check::to_int), Param("nperseg").ann("int", Check::to_int),
                  Param("overlap_ratio", nb::float_(0.5)).ann("float", Check::to_float)},
       .body = get_subN_start_end_array});
  mod.def({.name = "XV_resample",
           .params = {Param("XV"), Param("resampling_time", nb::int_(60))},
           .body = XV_resample});
  mod.def({.name = "moving_average",
           .params = {Param("a"), Param("n", nb::int_(3))},
           .body = moving_average});
  mod.def(
      {.name = "_start_end_index_processing",
       .params = {Param("start_index"), Param("end_index"), Param("N"), Param("length_threshold")},
       .body = start_end_index_processing,
       .late = &late_processing});
  mod.def({.name = "const_index_v6",
           .params = {Param("s"), Param("length_threshold"),
                      Param("const_threshold", nb::float_(1e-05))},
           .body = const_index_v6});
  mod.def({.name = "equal_index_v6",
           .params = {Param("s"), Param("c"), Param("length_threshold", nb::int_(1)),
                      Param("const_threshold", nb::float_(1e-05))},
           .body = equal_index_v6});
  mod.def({.name = "equal_index_v5",
           .params = {Param("s"), Param("c"), Param("length_threshold", nb::int_(1)),
                      Param("const_threshold", nb::float_(1e-05))},
           .body = equal_index_v5});
  mod.def({.name = "const_index_v5",
           .params = {Param("U"), Param("length_threshold"), Param("a_small_value", small)},
           .body = const_index_v5});
  mod.def({.name = "equal_index_v3",
           .params = {Param("a"), Param("num"), Param("a_small_value", small)},
           .body = equal_index_v3});
}
