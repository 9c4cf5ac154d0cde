// Stage progress of the running task as the front end shows it: the current stage with its label,
// done and total units of that stage alone, a percentage, the time elapsed since the task began
// and a range for the time the stage still needs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velmora::read {

struct StageInfo {
  std::string_view key;
  std::string_view label;
};

// The stages a task reports, in the order a collection run passes through them.
inline constexpr std::array<StageInfo, 7> STAGES = {{
    {"login", "扫码确认"},
    {"visible", "备份当前说说"},
    {"mobile", "补充互动与多图"},
    {"history", "查找历史线索"},
    {"deep", "深度扫描历史分段"},
    {"media", "保存图片"},
    {"export", "生成离线档案"},
}};

// The label of a stage key; an unknown key is its own label.
std::string_view stage_label(std::string_view key);

// Seconds as a real number; only differences between readings matter.
using Clock = std::function<double()>;

// Not thread-safe: the owner serialises every call (the controller does so under its lock).
class TaskProgress {
 public:
  // An empty clock means a monotonic clock. Resets at once.
  explicit TaskProgress(Clock clock = {});

  // A new task begins: stage "login", nothing done, no total.
  void reset();
  // `value` is an object with "stage" (text), optional "done" and "total" (integers). A stage
  // change, a falling done or a different total restarts the measure behind the estimate.
  // TypeError for a value of the wrong shape, LookupError without "stage".
  void update(const core::Json& value);
  // The task has ended: elapsed stops growing (a later finish moves the end).
  void finish();
  // {"stage", "label", "done", "total", "percent", "elapsed", "eta", "state"}, in that order.
  // The estimate needs `active`; state is "stopping" when `phase` is "stopping".
  core::Json snapshot(bool active, std::string_view phase) const;

 private:
  double now() const;

  Clock clock_;
  double started_ = 0;
  std::optional<double> ended_;
  std::string stage_;
  double stage_started_ = 0;
  std::int64_t done_ = 0;
  std::optional<std::int64_t> total_;
  std::int64_t baseline_ = 0;
};

}  // namespace velmora::read
