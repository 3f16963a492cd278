// A thread the interpreter lets go while the package's frames are on its stack.
//
// A host can end while its daemon threads are inside the package. CPython 3.12 ends such a
// thread where it next takes the GIL back (after a numeric kernel, inside an import, inside
// Python code the package called), with pthread_exit, whose forced unwind then runs through the
// thread's C++ frames. None of the package's frames may act on it: a noexcept frame on the way
// (the GIL guard's destructor) terminates the process, and a destructor that drops a Python
// reference or sets an error touches the interpreter without a thread state while the main
// thread tears it down.
//
// So every library of the package is linked with --wrap=__gxx_personality_v0: its frames carry
// the personality below in front of the C++ one. When a forced unwind reaches one of them in a
// thread that holds no thread state while the interpreter is finalising (which it still reports
// after Py_FinalizeEx has returned), the unwind passes over the frame as over a C frame: none of
// its cleanups runs (what it holds is left as it is, as the interpreter leaves its own frames),
// and the C++ personality, which would terminate at a noexcept frame, is not asked. The thread
// then ends as it would inside C code: the process ends with the host's own status, and a host
// that joins the thread (an embedder that cancels it after Py_FinalizeEx) gets it back. Every
// other unwind is the C++ personality's, unchanged.
#include <Python.h>

#include <unwind.h>

namespace {

// The interpreter is finalising (or has finalised) and this thread has no thread state: the
// unwind is the interpreter ending the thread, or a host cancelling it after the end.
bool ended_by_interpreter() {
#if PY_VERSION_HEX >= 0x030d0000
  return PyThreadState_GetUnchecked() == nullptr && Py_IsFinalizing();
#else
  return _PyThreadState_UncheckedGet() == nullptr && _Py_IsFinalizing();
#endif
}

} // namespace

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception *exception,
                                                _Unwind_Context *context);

[[gnu::visibility("default")]] _Unwind_Reason_Code
__wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                            _Unwind_Exception_Class exception_class, _Unwind_Exception *exception,
                            _Unwind_Context *context) {
  if ((actions & _UA_FORCE_UNWIND) && ended_by_interpreter())
    return _URC_CONTINUE_UNWIND;
  return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

} // extern "C"
