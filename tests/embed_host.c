// A host that embeds Python (built and run by test_processes.py): a thread of its own calls into
// the package, call after call, until the host finalises the interpreter. The interpreter ends
// that thread where it takes the GIL back; the host then cancels it, as a host does with a thread
// it no longer trusts, and joins it. Prints "joined" and exits 0 when the join ends in time.
#define _GNU_SOURCE
#include <Python.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static volatile int inside = 0;

static void *assess(void *arg) {
  (void)arg;
  PyGILState_STATE state = PyGILState_Ensure();
  PyRun_SimpleString("import numpy as np\n"
                     "import loopguard.cycle_scan as cs\n"
                     "x = 20 + np.sin(np.arange(400_000) / 50.0)\n");
  inside = 1;
  // Each call spends nearly all its time in the package with the GIL released.
  PyRun_SimpleString("while True:\n    cs.cycle_scan_v12(x)\n");
  PyGILState_Release(state);
  return NULL;
}

int main(void) {
  Py_Initialize();
  PyRun_SimpleString("import threading"); // this thread is the interpreter's main thread
  PyThreadState *main_state = PyEval_SaveThread();
  pthread_t thread;
  if (pthread_create(&thread, NULL, assess, NULL) != 0)
    return 2;
  while (!inside)
    usleep(1000);
  usleep(200000);
  PyEval_RestoreThread(main_state);
  if (Py_FinalizeEx() != 0)
    return 3;
  pthread_cancel(thread);
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 30;
  if (pthread_timedjoin_np(thread, NULL, &until) != 0) {
    fprintf(stderr, "the thread was not joined within 30 s\n");
    return 1;
  }
  puts("joined");
  return 0;
}
