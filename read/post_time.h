// Where a post's time is decided: the whole epoch seconds of a stored time value, which instants
// have a date that can be shown, and a post's effective time (its publication time, else its
// earliest interaction) with the display date, year and basis that follow from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velmora::read {

// The year shown for, and selecting, the posts without an effective time.
inline constexpr std::string_view kUnknownYear = "未知";

// Whole epoch seconds of a number, a text of ASCII digits or an ISO 8601 text (naive: the
// machine's local time). Numbers and digit texts give nullopt when 0 or less; an ISO text before
// 1970 gives a negative value and one at the epoch itself 0. nullopt for anything else (empty
// values, lists, objects, booleans, NaN, values beyond 64 bits). Never throws.
std::optional<std::int64_t> timestamp(const core::Json& value);

// Whether the Asia/Shanghai date of `epoch_seconds` lies within the years 1-9999, where dates can
// be shown (a millisecond value where seconds belong does not).
bool can_show(std::int64_t epoch_seconds);

// A post's effective time and what the timeline shows of it.
struct PostTime {
  bool timed = false;          // whether the post has an effective time
  std::int64_t sort_time = 0;  // the effective time; 0 without one
  std::string date;            // "%Y年%m月%d日 %H:%M" in Asia/Shanghai, or "时间待确认"
  std::string year;            // the year of `date`; empty without a time (shown as kUnknownYear)
  std::string_view basis;      // "published", "interaction" or "unknown"
};

// The time of a post stored with `published_at` whose evidence gives `first_interaction` (the
// earliest interaction time that can be shown): the publication time when it is positive and can
// be shown, else the interaction time, else none. Never throws.
PostTime post_time(const core::Json& published_at, std::optional<std::int64_t> first_interaction);

}  // namespace velmora::read
