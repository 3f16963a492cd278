#include "numeric/fork_safe.hpp"

#include <pthread.h>

#include <system_error>

namespace lg::num {

// Every live ForkSafeMutex of this library, in a list guarded by its own mutex, which the fork
// handlers take first so that no mutex is added or removed while they walk the list.
struct ForkRegistry {
  std::mutex list_mutex;
  ForkSafeMutex *head = nullptr;

  static ForkRegistry &get() {
    static ForkRegistry *r = [] {
      auto *reg = new ForkRegistry; // never destroyed: mutexes may outlive static teardown
      if (int rc = pthread_atfork(prepare, release, release))
        throw std::system_error(rc, std::generic_category(), "pthread_atfork");
      return reg;
    }();
    return *r;
  }

  static void prepare() {
    ForkRegistry &r = get();
    r.list_mutex.lock();
    for (ForkSafeMutex *m = r.head; m; m = m->next_)
      m->m_.lock();
  }

  // Parent and child alike: the forking thread took every lock, and in the child it is the only
  // thread, so it releases them all.
  static void release() {
    ForkRegistry &r = get();
    for (ForkSafeMutex *m = r.head; m; m = m->next_)
      m->m_.unlock();
    r.list_mutex.unlock();
  }
};

ForkSafeMutex::ForkSafeMutex() {
  ForkRegistry &r = ForkRegistry::get();
  std::lock_guard<std::mutex> lock(r.list_mutex);
  next_ = r.head;
  if (next_)
    next_->prev_ = this;
  r.head = this;
}

ForkSafeMutex::~ForkSafeMutex() {
  ForkRegistry &r = ForkRegistry::get();
  std::lock_guard<std::mutex> lock(r.list_mutex);
  if (prev_)
    prev_->next_ = next_;
  else
    r.head = next_;
  if (next_)
    next_->prev_ = prev_;
}

} // namespace lg::num
