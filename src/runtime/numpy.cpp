// numpy conversions. This file loads numpy's C-API table for the package (the first module's
// load fills it).
#define LG_RT_NUMPY_IMPORT
#include "runtime/numpy.hpp"

#include "numeric/pool.hpp"

namespace lg::rt {

void init_numpy() {
  if (PyArray_ImportNumPyAPI() < 0)
    raise_current();
}

namespace {

// numpy's allocation policy for array data over the pool (a capsule made once, never freed: the
// arrays it made hold a reference to it).
PyDataMem_Handler pool_policy = {
    "loopguard_pool",
    1,
    {nullptr, [](void *, std::size_t size) { return num::pool_malloc(size); },
     [](void *, std::size_t count, std::size_t size) { return num::pool_calloc(count, size); },
     [](void *, void *p, std::size_t size) { return num::pool_realloc(p, size); },
     [](void *, void *p, std::size_t) { num::pool_free(p); }}};

PyObject *pool_handler() {
  static PyObject *capsule = [] {
    PyObject *c = PyCapsule_New(&pool_policy, "mem_handler", nullptr);
    if (!c)
      raise_current();
    return c;
  }();
  return capsule;
}

// The policy the host had when the thread's outermost call of the package began (held by that
// call's PooledArrays); null outside the package and in host code it calls back.
thread_local PyObject *host_policy = nullptr;

// numpy's policy set to `policy`, which the caller holds, the pending error kept as it is.
void set_back(PyObject *policy) noexcept {
  PyObject *pending = PyErr_GetRaisedException();
  PyObject *replaced = PyDataMem_SetHandler(policy);
  if (replaced)
    Py_DECREF(replaced);
  else
    PyErr_Clear(); // numpy's context variable could not be set back: nothing more to do here
  PyErr_SetRaisedException(pending);
}

} // namespace

// A module that works without numpy (and a process that never loaded it) has no numpy policy to
// switch: the scope then does nothing.
PooledArrays::PooledArrays() : previous_(nullptr), outer_host_(host_policy) {
  if (!PyArray_API)
    return;
  previous_ = PyDataMem_SetHandler(pool_handler());
  if (!previous_)
    raise_current();
  host_policy = previous_;
}

PooledArrays::~PooledArrays() {
  if (!previous_)
    return;
  host_policy = outer_host_;
  set_back(previous_);
  Py_DECREF(previous_);
}

void HostCall::enter() {
  depth_ = num::exchange_call_depth(0);
  active_ = true;
  host_ = host_policy;
  if (!host_)
    return; // numpy's policy is the host's already (or there is none)
  pooled_ = PyDataMem_SetHandler(host_);
  if (!pooled_) {
    num::exchange_call_depth(depth_);
    active_ = false;
    raise_current();
  }
  host_policy = nullptr; // a call of the package made in the host code notes its own
}

// (A thread that the interpreter ends while the host code runs, a daemon thread at exit, never
// gets here: it stops at the package's first frame on its way out, see thread_exit.cpp.)
void HostCall::leave() noexcept {
  if (pooled_) {
    set_back(pooled_);
    Py_DECREF(pooled_);
  }
  host_policy = host_;
  num::exchange_call_depth(depth_);
}

namespace {

// Whether numpy.asarray(x, dtype=float64) of the array x takes its values as they are, though
// numpy's safe rule refuses the cast: an object array (each element converted as float()
// converts it, as in a list) and a float wider than float64.
bool takes_as_float64(PyObject *x) {
  if (!PyArray_Check(x))
    return false;
  const PyArray_Descr *d = PyArray_DESCR((PyArrayObject *)x);
  return d->kind == 'O' || (d->kind == 'f' && PyDataType_ELSIZE(d) > (npy_intp)sizeof(double));
}

// The conversion itself, its errors numpy's.
nb::object convert(nb::handle x, int typenum, Convert how) {
  if (how == Convert::keep)
    return steal_or_throw(PyArray_FromAny(x.ptr(), nullptr, 0, 0, 0, nullptr));
  if (how == Convert::keep_copy)
    return steal_or_throw(PyArray_FromAny(x.ptr(), nullptr, 0, 0, NPY_ARRAY_ENSURECOPY, nullptr));
  PyArray_Descr *descr = PyArray_DescrFromType(typenum); // reference stolen below
  if (!descr)
    raise_current();
  int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;
  if (how == Convert::cast || (typenum == NPY_FLOAT64 && takes_as_float64(x.ptr())))
    flags |= NPY_ARRAY_FORCECAST;
  else if (how == Convert::copy)
    flags = NPY_ARRAY_DEFAULT | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_FORCECAST;
  return steal_or_throw(PyArray_FromAny(x.ptr(), descr, 0, 0, flags, nullptr));
}

// What the values of an array of the type number must be, for a named refusal.
const char *values_of(int typenum) {
  if (PyTypeNum_ISBOOL(typenum))
    return "must hold truth values";
  if (PyTypeNum_ISINTEGER(typenum))
    return "must hold integers";
  if (PyTypeNum_ISCOMPLEX(typenum))
    return "must hold numbers";
  return "must hold real numbers";
}

} // namespace

nb::object as_array_object(nb::handle x, int typenum, Convert how) {
  if (how == Convert::keep || how == Convert::keep_copy)
    return convert(x, typenum, how);
  return converting(x, values_of(typenum), [&] { return convert(x, typenum, how); });
}

nb::object new_matrix_object(std::int64_t rows, std::int64_t cols, int typenum, bool zero) {
  npy_intp dims[2] = {(npy_intp)rows, (npy_intp)cols};
  return steal_or_throw(zero ? PyArray_ZEROS(2, dims, typenum, 0)
                             : PyArray_SimpleNew(2, dims, typenum));
}

Array<double> as_1d(nb::handle x, const char *what, LenOf len) {
  const char *values = values_of(NPY_FLOAT64);
  Array<double> a = converting(
      x, values,
      [&] {
        if (len == LenOf::object)
          nb::len(x);
        Array<double> c = wrap_array<double>(convert(x, NPY_FLOAT64, Convert::asarray));
        if (len == LenOf::array && c.ndim == 0)
          raise(PyExc_TypeError, "len() of unsized object");
        return c;
      },
      what);
  if (a.ndim != 1)
    raise(PyExc_ValueError, "%s must be one-dimensional, got %d dimensions", argument_name(x, what),
          a.ndim);
  return a;
}

nb::object new_array_object(std::size_t n, int typenum, bool zero) {
  npy_intp dims[1] = {(npy_intp)n};
  PyObject *a = zero ? PyArray_ZEROS(1, dims, typenum, 0) : PyArray_SimpleNew(1, dims, typenum);
  return steal_or_throw(a);
}

namespace detail {

PyArrayObject *exact_probe(nb::handle h, int typenum, int ndim, int flags, bool native) {
  if (!PyArray_CheckExact(h.ptr()))
    return nullptr;
  auto *a = (PyArrayObject *)h.ptr();
  const int t = PyArray_TYPE(a);
  if (PyArray_NDIM(a) != ndim || (t != typenum && !PyArray_EquivTypenums(t, typenum)))
    return nullptr;
  if (!PyArray_CHKFLAGS(a, flags) || (native && !PyArray_ISNOTSWAPPED(a)))
    return nullptr;
  return a;
}

} // namespace detail

std::optional<ArrayInfo> array_info(nb::handle h) {
  if (!PyArray_Check(h.ptr()))
    return std::nullopt;
  auto *a = (PyArrayObject *)h.ptr();
  const int ndim = PyArray_NDIM(a);
  return ArrayInfo{PyArray_DESCR(a)->kind,
                   (int)PyArray_ITEMSIZE(a),
                   ndim,
                   {ndim > 0 ? (std::size_t)PyArray_DIM(a, 0) : 0,
                    ndim > 1 ? (std::size_t)PyArray_DIM(a, 1) : 0},
                   (bool)PyArray_CheckExact(a)};
}

bool is_np_integer(nb::handle h) { return PyArray_IsScalar(h.ptr(), Integer); }

bool is_real_scalar(nb::handle h) {
  PyObject *o = h.ptr();
  return PyFloat_Check(o) || PyLong_Check(o) || PyArray_IsScalar(o, Floating) ||
         PyArray_IsScalar(o, Integer) || PyArray_IsScalar(o, Bool);
}

namespace {
nb::object scalar(const void *v, int typenum) {
  PyArray_Descr *descr = PyArray_DescrFromType(typenum);
  if (!descr)
    raise_current();
  PyObject *s = PyArray_Scalar(const_cast<void *>(v), descr, nullptr);
  Py_DECREF(descr);
  return steal_or_throw(s);
}
} // namespace

// float64 and int64 scalars through numpy's own scalar allocation, without a descriptor look-up
// (run lists hold millions of them). np.int64 is the C long type on the supported platforms.
static_assert(sizeof(long) == 8, "np.int64 must be the C long type");
nb::object np_float64(double v) {
  PyObject *o = PyArrayScalar_New(Double);
  if (!o)
    raise_current();
  PyArrayScalar_ASSIGN(o, Double, v);
  return nb::steal(o);
}
nb::object np_int64(std::int64_t v) {
  PyObject *o = PyArrayScalar_New(Long);
  if (!o)
    raise_current();
  PyArrayScalar_ASSIGN(o, Long, v);
  return nb::steal(o);
}
nb::object np_int32(std::int32_t v) { return scalar(&v, NPY_INT32); }
nb::object np_bool(bool v) {
  npy_bool b = v ? NPY_TRUE : NPY_FALSE;
  return scalar(&b, NPY_BOOL);
}

} // namespace lg::rt
