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
// thread that holds no thread state of an interpreter that is ending, the thread stops there for
// good, before any cleanup of that frame runs (the frames deeper than it are the interpreter's,
// which clean up nothing). The process then ends around it as it would around a thread blocked
// in C code, with the host's own status. Every other unwind is the C++ personality's, unchanged.
#include <Python.h>

#include <unistd.h>
#include <unwind.h>

namespace {

// The interpreter is finalising (or has finalised) and this thread has no thread state: the
// unwind is the interpreter ending the thread.
bool ended_by_interpreter() {
#if PY_VERSION_HEX >= 0x030d0000
  return PyThreadState_GetUnchecked() == nullptr && (Py_IsFinalizing() || !Py_IsInitialized());
#else
  return _PyThreadState_UncheckedGet() == nullptr && (_Py_IsFinalizing() || !Py_IsInitialized());
#endif
}

[[noreturn]] void stay_here() {
  for (;;)
    pause();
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
    stay_here();
  return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

} // extern "C"
