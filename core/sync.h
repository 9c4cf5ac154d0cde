// A settable event with timed waits, shared between threads (stop and refresh requests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora::core {

class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until set; true when the event is set.
  bool wait();
  // Waits at most `timeout`; true when the event is set.
  bool wait_for(std::chrono::steady_clock::duration timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;  // guarded by mutex_
};

}  // namespace velmora::core
