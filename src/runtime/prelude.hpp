// The names every module source uses without qualification. A module opens its anonymous
// namespace with `using namespace lg::prelude;`; a declaration of its own in that namespace
// takes precedence over a name brought in here.
//
// Which helper for which need (one way to do each thing; each is documented where defined):
//
// - A name looked up at call time: rt::LateName for the module's own namespace, rt::LateAttr
//   for a library function below one (np.linalg.lstsq). Call it with late.call<R>(native,
//   args...) where the step has a C++ path, late.call_object<R>(args...) where it has none,
//   late.reach() where it is called several times; pick a whole algorithm with
//   all_original(a, b, ...). A bare is_original() branch only where the paths do something
//   other than calling the name, with a one-line reason. A replaced function's result is read
//   in one place, a specialisation of rt::FromPy<R> (runtime.hpp).
// - A call of host code (a callable the host gave, the host's own modules, its loggers and
//   streams): in an rt::HostCall scope around the call alone; a late name's object path opens
//   one itself (runtime.hpp).
// - An element of an outside object, Python's o[i]: rt::item(o, i) and rt::set_item; keys that
//   are not integers through nanobind's o[key] (pyops.hpp).
// - An integer an object stands for (__index__): rt::as_index, read by the rule the use needs
//   (exact, clamped, sized); a slice bound: slice_bound (runtime.hpp, pyops.hpp).
// - An array argument: rt::as_array<T> with a Convert mode, numpy's own type with
//   rt::as_any_array; what an argument is before converting it: rt::is_exact_array<T>,
//   rt::exact_array<T> (a view of its own memory), rt::exact_strided<T>, rt::array_info,
//   rt::np_scalar<T> (numpy.hpp); exact built-in types: rt::is_exact<T> (pyops.hpp).
// - A run search's (total, runs, gaps), a bare run list, a window split's (starts, ends): the
//   one reader, wf::read_run_list / wf::for_each_run, told in a wf::RunRead what to read and how
//   (workflow/run_lists.hpp).
// - Unpacking with the interpreter's texts: unpack, its Shortfall mode for the older texts.
// - Work without the GIL: a scoped `nb::gil_scoped_release` block where the whole body is
//   numeric, rt::unlocked_for(elements, f) where the size decides (one threshold,
//   rt::kUnlockedFrom) (runtime.hpp).
// - Raising: rt::raise with the interpreter's texts, rt::raise_instance for `raise exc`.
#pragma once

#include "runtime/numpy.hpp"
#include "runtime/pyops.hpp"
#include "runtime/runtime.hpp"

namespace lg::prelude {

namespace nb = nanobind;
namespace rt = lg::rt;
namespace num = lg::num;

// Function table rows and bodies.
using rt::Args;
using rt::Check;
using rt::dict_param;
using rt::FunctionObject;
using rt::Param;

// Late names: the check over several of them (their calls are members).
using rt::all_original;

// What nanobind does not give with Python's own semantics: truth and comparison as an `if`
// statement takes them, zip, unpacking with the interpreter's texts.
using rt::for_each_pair;
using rt::if_compare;
using rt::int_equals;
using rt::steal_or_throw;
using rt::truth;
using rt::unpack;

// Slices and indexes.
using rt::element_index;
using rt::set_slice;
using rt::slice;
using rt::slice_bound;
using rt::slice_of;
using rt::slice_span;

// Records and numpy's rules and messages for the checks done in C++.
using rt::as_1d;
using rt::broadcast_length;
using rt::check_assignable;
using rt::LenOf;
using rt::paste;
using rt::raise_assign_broadcast;
using rt::raise_broadcast;
using rt::raise_empty_reduction;
using rt::raise_out_of_bounds;

} // namespace lg::prelude
