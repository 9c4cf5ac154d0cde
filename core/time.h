// Times as the system writes and reads them: bookkeeping times in UTC, ISO 8601 parsing as
// Python's datetime.fromisoformat accepts it, and display in Asia/Shanghai through the tz
// database (the zone had daylight saving time in 1986-91, so never a fixed +8).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// The bookkeeping form: "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", without the point and the digits
// when the fraction is exactly zero.
std::string format_bookkeeping(Micros when);
// format_bookkeeping of the current time.
std::string now();

// An ISO 8601 time as Python 3.11's datetime.fromisoformat reads it.
struct IsoTime {
  // The wall-clock fields read as if they were UTC (the local reading).
  Micros local;
  // The UTC offset in whole seconds, absent for a naive time.
  std::optional<std::int64_t> offset_seconds;
  // The microseconds of an offset written with a fraction ("+05:30:00.5"), same sign as the
  // offset; almost always 0.
  std::int64_t offset_micros = 0;
  // The instant, for an aware time: local - offset.
  std::optional<Micros> instant() const;
};
// Absent when Python's fromisoformat would raise. Never throws.
std::optional<IsoTime> parse_iso(std::string_view text);

// The zone in which dates are shown.
inline constexpr std::string_view kDisplayZone = "Asia/Shanghai";

// `epoch_seconds` formatted in Asia/Shanghai with a strftime format, as Python's
// datetime.strftime writes it (%f, %z and %Z included). Throws ValueError when the local date
// falls outside the years 1-9999, where Python's datetime fails too.
std::string format_in_shanghai(std::int64_t epoch_seconds, std::string_view format);
// The same for an instant with microseconds.
std::string format_in_shanghai(Micros when, std::string_view format);
// The offset of Asia/Shanghai from UTC at `when`, in seconds.
std::int64_t shanghai_offset(Micros when);
// The instant of a wall-clock time in Asia/Shanghai: the earlier one when ambiguous, and for a
// time skipped by a clock change the offset before the change (Python's zoneinfo with fold=0).
// Throws ValueError for fields that name no valid date and time.
Micros shanghai_to_utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                       int second = 0);

// The current time in the machine's local zone formatted with strftime (folder names, events).
std::string format_local_now(const char* format);
// The instant of a wall-clock time in the machine's local zone, as Python's timestamp() reads a
// naive datetime (fold=0: earlier when ambiguous, offset before the change in a gap).
Micros local_to_utc(Micros wall);

}  // namespace velmora::core
