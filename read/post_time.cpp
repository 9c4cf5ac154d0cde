#include "read/post_time.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/errors.h"
#include "core/time.h"

namespace velmora::read {
namespace {

using core::Json;

// The instants whose Asia/Shanghai date lies within the years 1-9999, where dates can be shown.
struct ShownRange {
  std::int64_t first;
  std::int64_t last;
};

const ShownRange& shown_range() {
  static const ShownRange range = [] {
    using std::chrono::seconds;
    const auto first = core::shanghai_to_utc(1, 1, 1);
    const auto last = core::shanghai_to_utc(9999, 12, 31, 23, 59, 59);
    return ShownRange{std::chrono::floor<seconds>(first).time_since_epoch().count(),
                      std::chrono::floor<seconds>(last).time_since_epoch().count()};
  }();
  return range;
}

// Python's int(x) of the float x = micros / 10**6 (a correctly rounded division), so that times
// far in the future truncate as Python's datetime.timestamp() does.
std::int64_t truncate_micros(std::int64_t micros) {
  const long double quotient = static_cast<long double>(micros) / 1e6L;
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(quotient)));
}

std::optional<std::int64_t> iso_timestamp(std::string_view text) {
  const std::optional<core::IsoTime> parsed = core::parse_iso(text);
  if (!parsed) return std::nullopt;
  try {
    using std::chrono::seconds;
    if (const std::optional<core::Micros> instant = parsed->instant()) {
      return truncate_micros(instant->time_since_epoch().count());
    }
    // Python reads a naive time in the machine's zone: whole seconds of the wall time, then the
    // microseconds added as a float.
    const core::Micros wall = parsed->local;
    const auto whole = std::chrono::floor<seconds>(wall);
    const std::int64_t base =
        std::chrono::floor<seconds>(core::local_to_utc(whole)).time_since_epoch().count();
    const double fraction = static_cast<double>((wall - whole).count()) / 1e6;
    return static_cast<std::int64_t>(std::trunc(static_cast<double>(base) + fraction));
  } catch (const core::Error&) {
    return std::nullopt;  // outside the dates the platform can convert
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool can_show(std::int64_t epoch_seconds) {
  const ShownRange& range = shown_range();
  return epoch_seconds >= range.first && epoch_seconds <= range.last;
}

std::optional<std::int64_t> timestamp(const Json& value) {
  if (value.is_number()) {
    const auto whole = core::whole_part(value);
    if (whole && *whole > 0) return whole;
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), is_digit)) {
    // Leading zeros do not make a number too large.
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
    const auto whole = first == text.size()
                           ? std::optional<std::int64_t>(0)
                           : core::digits_value(std::string_view(text).substr(first));
    if (whole && *whole > 0) return whole;
    return std::nullopt;
  }
  return iso_timestamp(text);
}

PostTime post_time(const Json& published_at, std::optional<std::int64_t> first_interaction) {
  std::optional<std::int64_t> published = timestamp(published_at);
  if (published && (*published == 0 || !can_show(*published))) published.reset();
  const std::optional<std::int64_t> effective = published ? published : first_interaction;
  PostTime time;
  if (effective) {
    time.timed = true;
    time.sort_time = *effective;
    time.date = core::format_in_shanghai(*effective, "%Y年%m月%d日 %H:%M");
    time.year = time.date.substr(0, time.date.find("年"));
  } else {
    time.date = "时间待确认";
  }
  time.basis = published ? "published" : first_interaction ? "interaction" : "unknown";
  return time;
}

}  // namespace velmora::read
