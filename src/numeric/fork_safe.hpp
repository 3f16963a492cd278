// A mutex that a fork() never leaves held in the child.
//
// fork() copies only the calling thread: a lock held by another thread at that moment stays
// held in the child for ever, and the child's first use of it hangs. Every ForkSafeMutex of
// the process is therefore taken just before a fork and released just after it, in the parent
// and in the child (pthread_atfork), as the BLAS and OpenMP runtimes do with their own locks.
//
// Rules for the code a ForkSafeMutex guards: it takes no other lock and never waits for the
// interpreter (the thread that forks holds the GIL while it takes these locks), and it is
// short, since a fork waits for it.
#pragma once

#include <mutex>

namespace lg::num {

class ForkSafeMutex {
public:
  ForkSafeMutex();
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex &) = delete;
  ForkSafeMutex &operator=(const ForkSafeMutex &) = delete;

  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

private:
  friend struct ForkRegistry;
  std::mutex m_;
  ForkSafeMutex *prev_ = nullptr;
  ForkSafeMutex *next_ = nullptr;
};

} // namespace lg::num
