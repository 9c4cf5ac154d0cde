#include "read/progress.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "core/errors.h"

namespace velmora::read {
namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// The shortest stretch a stage must have run, and the least units it must have done, before its
// rate says anything about the rest.
constexpr double kMinEstimateSeconds = 10.0;
constexpr std::int64_t kMinEstimateUnits = 5;

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A whole number from a double, saturating instead of overflowing.
std::int64_t saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return kMaxInt;
  if (value <= -9.2e18) return kMinInt;
  return static_cast<std::int64_t>(value);
}

// The integer a progress value means by `value`, truncating a real number as int() does.
std::int64_t integer_of(const core::Json& value, std::string_view what) {
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(kMaxInt) ? kMaxInt : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double n = value.get<double>();
    if (!std::isfinite(n))
      throw core::ValueError("progress " + std::string(what) + " is not finite");
    return saturate(std::trunc(n));
  }
  throw core::TypeError("progress " + std::string(what) + " must be a number");
}

// Whether a given total (null when not given) differs from the stored one. The comparison is on
// the given value itself, so 0 differs from "no total" although both store as no total.
bool total_differs(const core::Json& given, const std::optional<std::int64_t>& stored) {
  if (given.is_null()) return stored.has_value();
  if (!stored) return true;
  if (given.is_number_float()) return given.get<double>() != static_cast<double>(*stored);
  return integer_of(given, "total") != *stored;
}

// 100 * done / total to one decimal place, rounding the exact value of the double quotient to
// the nearest with ties to even (as Python's round(x, 1) does), then at most 100.
double percent_of(std::int64_t done, std::int64_t total) {
  const double quotient =
      static_cast<double>(static_cast<__int128>(done) * 100) / static_cast<double>(total);
  // to_chars with a precision rounds the exact binary value correctly, ties to even.
  char buffer[400];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, quotient, std::chars_format::fixed, 1);
  double rounded = quotient;
  if (written.ec == std::errc()) std::from_chars(buffer, written.ptr, rounded);
  return std::min(100.0, rounded);
}

}  // namespace

std::string_view stage_label(std::string_view key) {
  for (const auto& stage : STAGES) {
    if (stage.key == key) return stage.label;
  }
  return key;
}

TaskProgress::TaskProgress(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = monotonic_seconds;
  reset();
}

double TaskProgress::now() const {
  return clock_();
}

void TaskProgress::reset() {
  started_ = stage_started_ = now();
  ended_.reset();
  stage_ = "login";
  done_ = 0;
  total_.reset();
  baseline_ = 0;
}

void TaskProgress::update(const core::Json& value) {
  if (!value.is_object()) throw core::TypeError("progress value must be an object");
  const auto stage = value.find("stage");
  if (stage == value.end()) throw core::LookupError("stage");
  if (!stage->is_string()) throw core::TypeError("progress stage must be text");
  const auto done_member = value.find("done");
  const std::int64_t done =
      std::max<std::int64_t>(0, done_member == value.end() ? 0 : integer_of(*done_member, "done"));
  const auto total_member = value.find("total");
  static const core::Json kNoTotal;
  const core::Json& total = total_member == value.end() ? kNoTotal : *total_member;
  const std::int64_t total_value = integer_of(total, "total");

  const std::string& stage_key = stage->get_ref<const std::string&>();
  if (stage_key != stage_ || done < done_ || total_differs(total, total_)) {
    stage_started_ = now();
    baseline_ = done;
  }
  stage_ = stage_key;
  done_ = done;
  if (total_value != 0) {
    total_ = total_value;
  } else {
    total_.reset();
  }
}

void TaskProgress::finish() {
  ended_ = now();
}

core::Json TaskProgress::snapshot(bool active, std::string_view phase) const {
  const double at = ended_ ? *ended_ : now();
  const std::int64_t elapsed = std::max<std::int64_t>(0, saturate(std::trunc(at - started_)));

  core::Json percent = nullptr;
  core::Json eta = nullptr;
  if (total_) {
    percent = percent_of(done_, *total_);
    const std::int64_t units = done_ - baseline_;
    const double duration = at - stage_started_;
    if (active && units >= kMinEstimateUnits && duration >= kMinEstimateSeconds &&
        done_ < *total_) {
      const double estimate =
          duration / static_cast<double>(units) * static_cast<double>(*total_ - done_);
      // nearbyint under the default rounding mode rounds ties to even.
      eta = core::Json::array({std::max<std::int64_t>(1, saturate(std::nearbyint(estimate * 0.5))),
                               std::max<std::int64_t>(2, saturate(std::nearbyint(estimate * 2)))});
    }
  }

  const char* state = phase == "stopping" ? "stopping" : active ? "running" : "idle";
  core::Json snapshot = core::Json::object();
  snapshot["stage"] = stage_;
  snapshot["label"] = std::string(stage_label(stage_));
  snapshot["done"] = done_;
  snapshot["total"] = total_ ? core::Json(*total_) : core::Json(nullptr);
  snapshot["percent"] = std::move(percent);
  snapshot["elapsed"] = elapsed;
  snapshot["eta"] = std::move(eta);
  snapshot["state"] = state;
  return snapshot;
}

}  // namespace velmora::read
