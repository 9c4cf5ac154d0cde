// The deep-scan state as tests and benchmarks store it with collect::persist: one typed builder
// instead of a JSON literal in each place, so that the members and their order are written once.
//
// A scan's first stored state holds, in this order: tasks, index, page, next, requests, raw_cards,
// complete, rejected, last_digest, go_order. Later states may add last_error and
// consecutive_errors after them. Member order is part of the stored bytes: setting a member keeps
// its place, and a member the state lacks goes at the end, as the scan adds it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/json.h"

namespace velmora::testing {

// One scan task as the plan writes it: label, params, pages, kind ("feeds2" or "feeds3"), sparse.
inline core::Json scan_task(const std::string& label, core::Json params, int pages,
                            const std::string& kind = "feeds2", bool sparse = false) {
  return {{"label", label},
          {"params", std::move(params)},
          {"pages", pages},
          {"kind", kind},
          {"sparse", sparse}};
}

class ScanState {
 public:
  // The state a scan stores before its first page over `tasks` (already in task order): at the
  // first page of the first task, nothing counted, nothing rejected, go_order set.
  static ScanState fresh(core::Json tasks) {
    ScanState state = minimal(std::move(tasks));
    state.next(nullptr).requests(0).raw_cards(0).complete(false).rejected(core::Json::object());
    state.with("last_digest", nullptr).with("go_order", true);
    return state;
  }
  // Only the task list and the cursor's index and page (both 0), as a state from before go_order
  // and the benchmarks' states keep it.
  static ScanState minimal(core::Json tasks) {
    ScanState state;
    state.with("tasks", std::move(tasks)).index(0).page(0);
    return state;
  }

  // The position of the current task in "tasks".
  ScanState& index(std::int64_t value) { return with("index", value); }
  // The page of the current task that comes next, counting from 0.
  ScanState& page(std::int64_t value) { return with("page", value); }
  // The cursor of the next page (an offset or a time), or null at a task's start.
  ScanState& next(core::Json value) { return with("next", std::move(value)); }
  // The fetches made so far, either gateway.
  ScanState& requests(std::int64_t value) { return with("requests", value); }
  // The cards read so far.
  ScanState& raw_cards(std::int64_t value) { return with("raw_cards", value); }
  ScanState& complete(bool value) { return with("complete", value); }
  // Rejected cards counted by reason ({"other_app": 2}).
  ScanState& rejected(core::Json value) { return with("rejected", std::move(value)); }
  ScanState& last_error(core::Json value) { return with("last_error", std::move(value)); }
  ScanState& consecutive_errors(std::int64_t value) { return with("consecutive_errors", value); }

  // The state as collect::persist takes it.
  const core::Json& json() const { return state_; }

 private:
  ScanState() = default;
  ScanState& with(const std::string& name, core::Json value) {
    state_[name] = std::move(value);
    return *this;
  }

  core::Json state_ = core::Json::object();
};

}  // namespace velmora::testing
