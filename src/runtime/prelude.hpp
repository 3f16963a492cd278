// The names every module source uses without qualification. A module opens its anonymous
// namespace with `using namespace lg::prelude;`; a declaration of its own in that namespace
// takes precedence over a name brought in here.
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
