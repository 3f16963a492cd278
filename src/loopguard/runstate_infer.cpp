// Controller mode (from the host's mode codes or rebuilt from OP), auto rate and the operating
// state of the loop.
#include "numeric/pool.hpp"
#include "numeric/runs.hpp"
#include "numeric/saturation.hpp"
#include "runtime/numpy.hpp"
#include "runtime/prelude.hpp"
#include "workflow/run_lists.hpp"
#include "workflow/tasks.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace {

using namespace lg::prelude;

// ---------------------------------------------------------------------------------------------
// Algorithms: mode reconstruction from OP

constexpr double kLongPlateau = 300;  // samples: a plateau this long at an inner level is manual
constexpr double kStepPlateau = 180;  // samples: two such plateaus joined by one step are manual
constexpr double kMarginShare = 1000; // the level margin is this share of OP's span

// A plateau of OP as the run search reports it, with the positions it addresses in OP: `level`
// is the sample its level is read from, [begin, end) the samples it covers (Python's indexing
// and slicing rules applied to the reported start and end).
struct Plateau {
  std::int64_t start, end; // as reported
  std::size_t level, begin, stop;
};

struct Plateaus {
  num::pooled_vector<Plateau> runs;
  bool covers_all = false; // the plateaus' total length equals the record's length
};

Plateaus plateaus_of(const num::RunSearch &rs, std::size_t n) {
  Plateaus p;
  p.runs.reserve(rs.runs.size());
  for (const num::Span3 &r : rs.runs)
    p.runs.push_back(
        {r.start, r.end, (std::size_t)r.start, (std::size_t)r.start, (std::size_t)r.end});
  p.covers_all = rs.total == (std::int64_t)n;
  return p;
}

// Largest and smallest sample as the builtin max() and min() find them (num::scan_extremes: one
// comparison per element, a NaN in front stays, a NaN later on is passed over).
using num::Extremes;

void fill(std::span<std::int64_t> mode, std::size_t begin, std::size_t stop, std::int64_t v) {
  for (std::size_t i = begin; i < stop; ++i)
    mode[i] = v;
}

void set_manual(std::span<std::int64_t> mode, const Plateau &p) { fill(mode, p.begin, p.stop, 0); }

// Which rules of the two variants apply.
enum class Variant { v11, v10 };

// Marks manual samples in mode (all 1 on entry) by the plateau rules; fetch(length) runs the
// plateau search for plateaus of at least `length` samples. ext: OP's extremes; small_range:
// the level margin (v11 only).
template <class Fetch>
void mark_manual(Variant v, std::span<const double> op, std::span<std::int64_t> mode, Extremes ext,
                 double small_range, Fetch &&fetch) {
  // Long plateaus at an inner level.
  Plateaus long_plateaus = fetch(kLongPlateau);
  for (const Plateau &p : long_plateaus.runs) {
    const double level = op[p.level];
    const bool inner = v == Variant::v11
                           ? ext.min + small_range <= level && level <= ext.max - small_range
                           : ext.min < level && level < ext.max;
    if (inner)
      set_manual(mode, p);
  }
  // A record of long plateaus only.
  if (long_plateaus.covers_all)
    fill(mode, 0, mode.size(), 0);
  // Two plateaus joined by a single step.
  Plateaus step_plateaus = fetch(kStepPlateau);
  for (std::size_t idx = 1; idx < step_plateaus.runs.size(); ++idx) {
    const Plateau &before = step_plateaus.runs[idx - 1], &p = step_plateaus.runs[idx];
    if (before.end != p.start)
      continue;
    if (v == Variant::v10 || std::fabs(op[before.level] - op[p.level]) >= small_range) {
      set_manual(mode, before);
      set_manual(mode, p);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Algorithms: mode from the host's codes, auto rate and operating state

// 1 where the sample equals any of the codes, else 0.
void mode_from_codes(std::span<const double> mode, std::span<const double> codes,
                     std::span<std::int64_t> out) {
  for (std::size_t i = 0; i < mode.size(); ++i) {
    std::int64_t hit = 0;
    for (double c : codes)
      hit |= mode[i] == c ? 1 : 0;
    out[i] = hit;
  }
}

struct AutoCounts {
  std::int64_t auto_total = 0, manual_total = 0;
};

// Score per sample: 100 automatic, 1 manual, 0 where the mask is 0 (mask_stride 0 repeats one
// mask value for every sample).
template <class M>
AutoCounts score_samples(std::span<const M> mode_est, const double *mask, std::size_t mask_stride,
                         std::span<std::int64_t> score) {
  AutoCounts c;
  for (std::size_t i = 0; i < mode_est.size(); ++i) {
    std::int64_t s = mode_est[i] == 1 ? 100 : 1;
    if (mask[i * mask_stride] == 0)
      s = 0;
    score[i] = s;
    c.auto_total += s == 100;
    c.manual_total += s == 1;
  }
  return c;
}

// Share of automatic samples in percent, rounded half to even as the builtin round() does.
std::int64_t auto_rate_of(const AutoCounts &c) {
  const double share = (double)c.auto_total / (double)(c.auto_total + c.manual_total);
  return (std::int64_t)std::nearbyint(share * 100);
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Names the module reads at call time.
rt::LateName late_const_index_v6, late_rebuild_MODE_v11, late_MODE_AUTO, late_MODE_CAS;

// A run search's result as the plateau rules read it: `total, runs, gaps = result`, and of each
// run `start, end, length = run`, start and end taken by int().
struct ReportedRuns {
  nb::object total;
  num::pooled_vector<std::pair<std::int64_t, std::int64_t>> bounds;
};

} // namespace

template <> struct lg::rt::FromPy<ReportedRuns> {
  static ReportedRuns convert(nb::object result) {
    wf::RunList list = wf::read_run_list(
        result, {.from = wf::From::runs, .take = wf::Take::unpack, .bounds = wf::Conv::truncate});
    ReportedRuns r{std::move(list.total), {}};
    r.bounds.reserve(list.rows.size());
    for (const wf::RunRow &run : list.rows)
      r.bounds.emplace_back(run.start, run.end);
    return r;
  }
};

namespace {

ReportedRuns reported(const num::RunSearch &rs) {
  ReportedRuns r{nb::int_(rs.total), {}};
  for (const num::Span3 &s : rs.runs)
    r.bounds.emplace_back(s.start, s.end);
  return r;
}

// The plateaus of reported runs over a record of n samples: the level read at the start as
// Python indexes OP, the samples [start, end) as Python slices it.
Plateaus plateaus_in(const ReportedRuns &r, std::size_t n) {
  Plateaus p;
  p.covers_all = nb::int_(n).equal(r.total);
  const auto len = (std::int64_t)n;
  for (const auto &[start, end] : r.bounds) {
    const std::int64_t level = element_index(start, len);
    std::int64_t stop = end < 0 ? end + len : end;
    stop = stop < 0 ? 0 : (stop > len ? len : stop);
    p.runs.push_back({start, end, (std::size_t)level, (std::size_t)level, (std::size_t)stop});
  }
  return p;
}

// OP as a one-dimensional float64 array; `unsized` is the error for a zero-dimensional one.
rt::Array<double> op_array(nb::handle OP, const char *unsized) {
  rt::Array<double> a = rt::as_array<double>(OP);
  if (a.ndim == 0)
    rt::raise(PyExc_TypeError, "%s", unsized);
  if (a.ndim != 1)
    rt::raise(PyExc_ValueError, "OP must be one-dimensional, got %d dimensions", a.ndim);
  return a;
}

// Runs the plateau rules with the run search bound as const_index_v6 now: the native search
// without the GIL while it is the original; otherwise the bound object, called with OP as
// given for each plateau length.
void rebuild_mode(Variant v, nb::handle OP, std::span<const double> op,
                  std::span<std::int64_t> mode, Extremes ext, double small_range) {
  const std::size_t n = op.size();
  if (all_original(late_const_index_v6)) {
    nb::gil_scoped_release unlocked;
    mark_manual(v, op, mode, ext, small_range,
                [&](double length) { return plateaus_of(num::const_runs(op, length), n); });
    return;
  }
  mark_manual(v, op, mode, ext, small_range, [&](double length) {
    return plateaus_in(
        late_const_index_v6.call<ReportedRuns>(
            [&] { return reported(num::const_runs(op, length)); }, OP, nb::int_((long long)length)),
        n);
  });
}

[[noreturn]] void raise_empty_max() {
  rt::raise(PyExc_ValueError, "max() iterable argument is empty");
}

nb::object rebuild_v11(nb::handle OP) {
  rt::Array<double> op = op_array(OP, "iteration over a 0-d array");
  if (op.n == 0)
    raise_empty_max();
  rt::Array<std::int64_t> MODE_EST = rt::new_array<std::int64_t>(op.n);
  Extremes ext;
  {
    nb::gil_scoped_release unlocked;
    ext = num::scan_extremes(op.span());
    fill(MODE_EST.mut(), 0, op.n, ext.max == ext.min ? 0 : 1);
  }
  if (ext.max == ext.min)
    return std::move(MODE_EST.obj);
  const double small_range = (ext.max - ext.min) / kMarginShare;
  rebuild_mode(Variant::v11, OP, op.span(), MODE_EST.mut(), ext, small_range);
  return std::move(MODE_EST.obj);
}

nb::object rebuild_MODE_v11(FunctionObject &, Args a) { return rebuild_v11(a[0]); }

nb::object rebuild_MODE_v10(FunctionObject &, Args a) {
  nb::handle OP = a[0];
  rt::Array<double> op = op_array(OP, "len() of unsized object");
  rt::Array<std::int64_t> MODE_EST = rt::new_array<std::int64_t>(op.n);
  fill(MODE_EST.mut(), 0, op.n, 1);
  if (op.n == 0)
    raise_empty_max();
  const Extremes ext = num::scan_extremes(op.span());
  rebuild_mode(Variant::v10, OP, op.span(), MODE_EST.mut(), ext, 0.0);
  return nb::make_tuple(0, 0, MODE_EST.obj);
}

// Per-sample mode from the host's codes: 1 where the sample equals a code of MODE_AUTO or
// MODE_CAS (each distinct code once), else 0.
nb::object mode_from_host_codes(nb::handle MODE) {
  nb::set code_set(late_MODE_AUTO.get() + late_MODE_CAS.get());
  rt::Array<double> mode = rt::as_array<double>(MODE);
  if (mode.ndim != 1)
    rt::raise(PyExc_ValueError, "MODE must be one-dimensional, got %d dimensions", mode.ndim);

  num::pooled_vector<double> codes;
  std::vector<nb::object> other_codes; // compared by numpy itself
  for (nb::handle code : code_set) {
    if (rt::is_real_scalar(code))
      codes.push_back(rt::as_double(code));
    else
      other_codes.push_back(nb::borrow(code));
  }

  rt::Array<std::int64_t> MODE_EST = rt::new_array<std::int64_t>(mode.n);
  {
    nb::gil_scoped_release unlocked;
    mode_from_codes(mode.span(), codes, MODE_EST.mut());
  }
  for (const nb::object &code : other_codes) {
    nb::object eq = rt::compare(mode.obj, code, Py_EQ);
    rt::Array<bool> hit = rt::as_array<bool>(eq);
    if (hit.n != 1 && hit.n != mode.n)
      rt::raise(PyExc_ValueError, "comparison of MODE with a mode code gave %zu values", hit.n);
    const std::size_t stride = hit.n == 1 ? 0 : 1;
    for (std::size_t i = 0; i < mode.n; ++i)
      MODE_EST.ptr[i] |= hit.ptr[i * stride] ? 1 : 0;
  }
  return std::move(MODE_EST.obj);
}

template <class M>
AutoCounts score(const rt::Array<M> &mode_est, const rt::Array<double> &mask,
                 rt::Array<std::int64_t> &out) {
  std::size_t stride = 0;
  if (mask.ndim == 1) {
    if (mask.n != mode_est.n)
      rt::raise(PyExc_IndexError,
                "boolean index did not match indexed array along axis 0; size of axis is %zu "
                "but size of corresponding boolean axis is %zu",
                mode_est.n, mask.n);
    stride = 1;
  } else if (mask.ndim > 1) {
    rt::raise(PyExc_IndexError,
              "too many indices for array: array is 1-dimensional, but %d were indexed", mask.ndim);
  }
  nb::gil_scoped_release unlocked;
  return score_samples(mode_est.span(), mask.ptr, stride, out.mut());
}

nb::object Task_05_v3(FunctionObject &, Args a) {
  nb::handle OP = a[1], MODE = a[3], loop_state_array = a[4];

  const bool mode_sent = nb::len(MODE) > 0;
  nb::object MODE_EST = mode_sent ? mode_from_host_codes(MODE)
                                  : late_rebuild_MODE_v11.call([&] { return rebuild_v11(OP); }, OP);

  // Score and counts over the usable samples.
  rt::Array<double> mask = rt::as_array<double>(loop_state_array);
  AutoCounts counts;
  rt::Array<std::int64_t> OP_auto_score_array;
  if (std::optional<rt::Array<std::int64_t>> own = rt::exact_array<std::int64_t>(MODE_EST)) {
    OP_auto_score_array = rt::new_array<std::int64_t>(own->n);
    counts = score(*own, mask, OP_auto_score_array);
  } else {
    rt::Array<double> m = rt::as_array<double>(MODE_EST);
    if (m.ndim != 1)
      rt::raise(PyExc_ValueError, "MODE_EST must be one-dimensional, got %d dimensions", m.ndim);
    OP_auto_score_array = rt::new_array<std::int64_t>(m.n);
    counts = score(m, mask, OP_auto_score_array);
  }

  const std::int64_t valid_time = counts.auto_total + counts.manual_total;
  std::int64_t work_flow_ctrl = 0, auto_rate = 0, Loop_operating_state = 0;
  const char *task_msg_CN, *task_msg_EN;
  if (valid_time > 0) {
    auto_rate = auto_rate_of(counts);
    Loop_operating_state = auto_rate >= 50 ? 2 : 1;
  } else {
    work_flow_ctrl = 2;
  }
  switch (Loop_operating_state) {
  case 2:
    task_msg_CN = "回路自动。";
    task_msg_EN = "The loop is automatic. ";
    break;
  case 1:
    task_msg_CN = "回路手动。";
    task_msg_EN = "The loop is manual. ";
    break;
  default:
    task_msg_CN = "回路无效。";
    task_msg_EN = "The loop is invalid. ";
    break;
  }

  // work_flow_ctrl keeps its place among the control entries.
  return wf::task_return(
      wf::task_dict({{"work_flow_ctrl", nb::int_(work_flow_ctrl)},
                     {"MODE_EST", MODE_EST},
                     {"MODE", mode_sent ? MODE : nb::handle(MODE_EST)},
                     {"auto_est_score_array", OP_auto_score_array.obj},
                     {"mode_est_auto_rate", nb::int_(auto_rate)},
                     {"mode_est_auto_totaltime", nb::int_(counts.auto_total)},
                     {"mode_est_manual_totaltime", nb::int_(counts.manual_total)},
                     {"Loop_operating_state", nb::int_(Loop_operating_state)},
                     {"task_msg_CN", nb::str(task_msg_CN)},
                     {"task_msg_EN", nb::str(task_msg_EN)}}));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(runstate_infer, m) {
  rt::init_numpy();
  rt::ModuleSetup mod(m);
  mod.bind_import("np", "numpy");
  mod.bind_from("loopguard.utilities", {{"const_index_v6", late_const_index_v6}});
  mod.bind_from("loopguard.utilities",
                {"timer", "equal_index_v6", "task_decorator2", "get_subN_start_end_array"});
  mod.bind_from("loopguard.runstate_consts",
                {{"MODE_AUTO", late_MODE_AUTO}, {"MODE_CAS", late_MODE_CAS}});
  mod.def_task(
      {.name = "Task_05_v3",
       .params = {Param("SP"), Param("OP"), Param("PV"), Param("MODE"), Param("loop_state_array"),
                  dict_param("d1"), dict_param("d2"), dict_param("d3")},
       .body = Task_05_v3});
  mod.def(
      {.name = "rebuild_MODE_v11",
       .params = {Param("OP"), Param("data_sampling_time", nb::int_(1)).ann("int", Check::to_int)},
       .body = rebuild_MODE_v11,
       .late = &late_rebuild_MODE_v11});
  mod.def({.name = "rebuild_MODE_v10",
           .params = {Param("OP"), Param("data_sampling_time", nb::int_(1))},
           .body = rebuild_MODE_v10});
}
