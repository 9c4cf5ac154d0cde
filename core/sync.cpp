/*
 * A flag under a mutex: set() stays in force for later waits until clear(), and waiters recheck
 * it, so spurious wakeups do no harm.
 */
#include "core/sync.h"

namespace velmora::core {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  // Notified after unlocking, so woken threads need not block on the mutex.
  changed_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return set_; });
  return true;
}

bool Event::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

}  // namespace velmora::core
