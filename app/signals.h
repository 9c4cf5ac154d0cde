// SIGINT and SIGTERM as requests the program answers in its own time: while a watcher lives, the
// signals are blocked in every thread and counted by one thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <signal.h>

namespace velmora::app {

class SignalWatcher {
 public:
  // Blocks the signals in the calling thread (and so in every thread it starts later): create the
  // watcher before any other thread.
  SignalWatcher();
  ~SignalWatcher();  // restores the previous mask
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Signals received so far.
  int count() const;
  // Waits at most `timeout` for the count to exceed `seen`; gives the count.
  int wait_for(int seen, std::chrono::milliseconds timeout);

 private:
  sigset_t signals_{};
  sigset_t previous_{};
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  int count_ = 0;  // GUARDED_BY(mutex_)
  std::thread watcher_;
};

}  // namespace velmora::app
