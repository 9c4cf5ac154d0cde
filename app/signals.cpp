#include "app/signals.h"

#include <pthread.h>

#include <ctime>

namespace velmora::app {

SignalWatcher::SignalWatcher(std::function<void(int count)> on_signal) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  watcher_ = std::thread([this, on_signal = std::move(on_signal)] {
    const timespec tick{0, 100'000'000};
    while (!done_.load()) {
      if (sigtimedwait(&signals_, nullptr, &tick) < 0) continue;
      int count = 0;
      {
        std::lock_guard lock(mutex_);
        count = ++count_;
      }
      arrived_.notify_all();
      if (on_signal) on_signal(count);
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
