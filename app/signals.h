// SIGINT and SIGTERM as requests the program answers in its own time: while a watcher lives, the
// signals only count. A handler passes each one through a pipe to a thread of the watcher's own;
// they are blocked in the thread that made the watcher (and so in every thread it starts later),
// and a thread that a library started before main() (WebKit's allocator starts one) runs the
// same handler when the kernel picks it, so no signal ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <signal.h>

#include "core/files.h"

namespace velmora::app {

class SignalWatcher {
 public:
  // Installs the handler and blocks the signals in the calling thread: create the watcher before
  // any other thread of ours. One watcher at a time. `on_signal`, when given, runs on the
  // watcher's thread with the new count after each signal.
  explicit SignalWatcher(std::function<void(int count)> on_signal = {});
  ~SignalWatcher();  // restores the previous handlers and mask
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Signals received so far.
  int count_for_testing() const;
  // Waits at most `timeout` for the count to exceed `seen`; gives the count.
  int wait_for(int seen, std::chrono::milliseconds timeout);

 private:
  sigset_t signals_{};
  sigset_t previous_{};
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  core::Fd pipe_read_;
  core::Fd pipe_write_;  // the handler writes a byte per signal
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  int count_ = 0;  // GUARDED_BY(mutex_)
  std::thread watcher_;
};

}  // namespace velmora::app
