// What the tests of the photo pipeline share: the progress calls a pipeline makes, recorded with
// the thread they came from, and readable failure output for counts and calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "media/parallel.h"

namespace velmora::media {

inline void PrintTo(const MediaCounts& counts, std::ostream* out) {
  *out << "{saved " << counts.saved << ", failed " << counts.failed << ", interrupted "
       << counts.interrupted << "}";
}

}  // namespace velmora::media

namespace velmora::testing {

struct Call {
  std::int64_t done, total, saved, failed;
  bool operator==(const Call&) const = default;
};

inline void PrintTo(const Call& call, std::ostream* out) {
  *out << "(" << call.done << ", " << call.total << ", " << call.saved << ", " << call.failed
       << ")";
}

// Progress calls as seen by the test; every call must come from the thread that made the recorder.
class Calls {
 public:
  media::Progress progress() {
    return [this](std::int64_t done, std::int64_t total, std::int64_t saved, std::int64_t failed) {
      if (std::this_thread::get_id() != owner_) ++foreign_;
      calls_.push_back({done, total, saved, failed});
    };
  }
  const std::vector<Call>& calls() const { return calls_; }
  int foreign() const { return foreign_.load(); }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
  std::vector<Call> calls_;
  std::atomic<int> foreign_ = 0;
};

}  // namespace velmora::testing
