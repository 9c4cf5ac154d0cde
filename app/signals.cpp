#include "app/signals.h"

#include <pthread.h>

#include <ctime>

namespace velmora::app {

SignalWatcher::SignalWatcher() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  watcher_ = std::thread([this] {
    const timespec tick{0, 100'000'000};
    while (!done_.load()) {
      if (sigtimedwait(&signals_, nullptr, &tick) < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++count_;
      }
      arrived_.notify_all();
    }
  });
}

SignalWatcher::~SignalWatcher() {
  done_.store(true);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int SignalWatcher::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

int SignalWatcher::wait_for(int seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, timeout, [&] { return count_ > seen; });
  return count_;
}

}  // namespace velmora::app
