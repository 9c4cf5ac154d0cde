#include "core/time.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <exception>

#include "core/errors.h"

namespace velmora::core {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using std::chrono::year_month_day;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

std::string two_digits(unsigned value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// ---- ISO 8601 as Python 3.11's datetime.fromisoformat reads it ----
//
// CPython scans the UTF-8 bytes of the text with a few quirks that decide what is accepted (a
// time part may end in ".Z", digits past the sixth fraction digit are skipped up to any
// character when an offset follows, the text is read as NUL-terminated in places). The scanner
// below reproduces those rules; tests compare it with python3 on many texts.

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The byte at `pos`, or NUL past the end, as CPython sees its NUL-terminated buffer.
char at(std::string_view s, std::size_t pos) {
  return pos < s.size() ? s[pos] : '\0';
}

// Reads `count` digits at `pos` into `value` (appending to it); false when one is missing.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& value) {
  for (std::size_t i = 0; i < count; ++i) {
    const char c = at(s, pos++);
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

std::size_t count_code_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Where the date ends and the one-character separator begins; the date forms differ in length
// (YYYY-MM-DD, YYYYMMDD, YYYY-Www, YYYYWww, YYYY-Www-D, YYYYWwwD).
std::optional<std::size_t> find_separator(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 7) return 7;
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;
    if (n > 8 && s[8] == '-') {
      if (n == 9) return std::nullopt;
      // "YYYY-Www-12..." is read as a week date followed by a time.
      if (n > 10 && is_digit(s[10])) return 8;
      return 10;
    }
    return 8;
  }
  if (s[4] == 'W') {
    std::size_t end = 7;
    while (end < n && is_digit(s[end])) ++end;
    if (end < 9) return end;
    return end % 2 == 0 ? 7 : 8;
  }
  return 8;
}

struct Fields {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, micros = 0;
};

bool is_leap(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

bool iso_week_to_date(int iso_year, int week, int weekday, Fields& out) {
  const sys_days jan1{std::chrono::year{iso_year} / 1 / 1};
  // Monday = 0 ... Sunday = 6.
  const int jan1_weekday = static_cast<int>(std::chrono::weekday{jan1}.iso_encoding()) - 1;
  if (week <= 0 || week >= 53) {
    // Years that start on a Thursday, and leap years that start on a Wednesday, have 53 weeks.
    const bool long_year = jan1_weekday == 3 || (jan1_weekday == 2 && is_leap(iso_year));
    if (week != 53 || !long_year) return false;
  }
  if (weekday <= 0 || weekday >= 8) return false;
  sys_days monday = jan1 - days{jan1_weekday};
  if (jan1_weekday > 3) monday += days{7};
  const year_month_day ymd{monday + days{(week - 1) * 7 + weekday - 1}};
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return true;
}

bool parse_date(std::string_view s, std::size_t length, Fields& out) {
  std::size_t pos = 0;
  int year = 0;
  if (!read_digits(s, pos, 4, year)) return false;
  const bool dashed = at(s, pos) == '-';
  if (dashed) ++pos;
  if (at(s, pos) == 'W') {
    ++pos;
    int week = 0, weekday = 0;
    if (!read_digits(s, pos, 2, week)) return false;
    if (pos < length) {
      if (dashed && at(s, pos++) != '-') return false;
      if (!read_digits(s, pos, 1, weekday)) return false;
    } else {
      weekday = 1;
    }
    return iso_week_to_date(year, week, weekday, out);
  }
  out.year = year;
  if (!read_digits(s, pos, 2, out.month)) return false;
  if (dashed && at(s, pos++) != '-') return false;
  return read_digits(s, pos, 2, out.day);
}

enum class Clock { kBad, kEnd, kMore };

// HH[:?MM[:?SS]][{.,}f+] from `pos` up to `end`. kMore when something other than the end of the
// text follows (an offset, or junk), which the caller judges.
Clock read_clock(std::string_view s, std::size_t pos, std::size_t end, int (&out)[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  bool colons = true;
  for (int i = 0; i < 3; ++i) {
    if (!read_digits(s, pos, 2, out[i])) return Clock::kBad;
    const char c = at(s, pos++);
    if (i == 0) colons = c == ':';
    if (pos >= end) return c != '\0' ? Clock::kMore : Clock::kEnd;
    if (colons && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (colons) return Clock::kBad;
    --pos;
  }
  const std::size_t count = std::min<std::size_t>(end - pos, 6);
  if (!read_digits(s, pos, count, out[3])) return Clock::kBad;
  static constexpr std::array<int, 6> kScale{100000, 10000, 1000, 100, 10, 1};
  out[3] *= kScale[count - 1];
  while (is_digit(at(s, pos))) ++pos;
  return at(s, pos) != '\0' ? Clock::kMore : Clock::kEnd;
}

// The time after the separator; false when Python would refuse it.
bool parse_time(std::string_view s, Fields& out, std::optional<std::int64_t>& offset_micros) {
  const std::size_t n = s.size();
  std::size_t zone = 0;
  do {
    const char c = at(s, zone);
    if (c == 'Z' || c == '+' || c == '-') break;
  } while (++zone < n);

  int clock[4];
  const Clock time = read_clock(s, 0, zone, clock);
  if (time == Clock::kBad) return false;
  out.hour = clock[0];
  out.minute = clock[1];
  out.second = clock[2];
  out.micros = clock[3];
  if (zone == n) return time == Clock::kEnd;
  if (at(s, zone) == 'Z') {
    offset_micros = 0;
    return at(s, zone + 1) == '\0';
  }
  const int sign = at(s, zone) == '-' ? -1 : 1;
  if (read_clock(s, zone + 1, n, clock) != Clock::kEnd) return false;
  const std::int64_t whole = clock[0] * 3600 + clock[1] * 60 + clock[2];
  // A zero offset in whole seconds is UTC, whatever fraction was written.
  offset_micros = whole == 0 ? 0 : sign * (whole * kMicrosPerSecond + clock[3]);
  return true;
}

// The byte length of the UTF-8 character whose first byte is `lead`, judged as CPython does.
std::size_t utf8_length(unsigned char lead) {
  if ((lead & 0x80) == 0) return 1;
  switch (lead & 0xF0) {
    case 0xE0:
      return 3;
    case 0xF0:
      return 4;
    default:
      return 2;
  }
}

// ---- Zones ----

const date::time_zone& shanghai() {
  static const date::time_zone* const zone = [] {
    try {
      return date::locate_zone(std::string(kDisplayZone));
    } catch (const std::exception& e) {
      throw IOError(std::string("time zone database: ") + e.what());
    }
  }();
  return *zone;
}

// Beyond this many seconds from the epoch no date lies within years 1-9999; checking it first
// keeps the calendar conversions below from overflowing.
constexpr std::int64_t kEpochLimit = 253'402'300'800LL + 2 * kSecondsPerDay;

std::string python_offset(std::int64_t offset_seconds) {
  // Python writes %z as +HHMM, with seconds only when there are any.
  const char sign = offset_seconds < 0 ? '-' : '+';
  const std::int64_t magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  std::string text(1, sign);
  text += two_digits(static_cast<unsigned>(magnitude / 3600));
  text += two_digits(static_cast<unsigned>(magnitude / 60 % 60));
  if (magnitude % 60 != 0) text += two_digits(static_cast<unsigned>(magnitude % 60));
  return text;
}

std::string strftime_text(const std::string& format, const std::tm& fields) {
  // strftime returns 0 both for "too small" and for an empty result: a trailing sentinel tells
  // them apart.
  const std::string guarded = format + '.';
  std::string buffer(guarded.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::size_t written =
        std::strftime(buffer.data(), buffer.size(), guarded.c_str(), &fields);
    if (written > 0) {
      buffer.resize(written - 1);
      return buffer;
    }
    buffer.resize(buffer.size() * 4);
  }
  throw ValueError("strftime format too long");
}

std::string format_zoned(Micros when, std::string_view format) {
  const sys_seconds second = floor<seconds>(when);
  const auto epoch = second.time_since_epoch().count();
  if (epoch < -kEpochLimit || epoch > kEpochLimit) throw ValueError("year is out of range");
  const date::sys_info info = shanghai().get_info(second);
  // The wall clock, counted like an instant so the civil calendar applies.
  const sys_seconds wall = second + info.offset;
  const sys_days day = floor<days>(wall);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  if (year < 1 || year > 9999) throw ValueError("year is out of range");
  const std::chrono::hh_mm_ss<seconds> clock{wall - day};

  // Python fills %f, %z and %Z itself before handing the rest to the C library.
  std::string rewritten;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      rewritten += format[i];
      continue;
    }
    const char directive = format[++i];
    if (directive == 'f') {
      const auto fraction = (when - second).count();
      char digits[8];
      std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(fraction));
      rewritten += digits;
    } else if (directive == 'z') {
      rewritten += python_offset(info.offset.count());
    } else if (directive == 'Z') {
      for (const char c : info.abbrev) {
        if (c == '%') rewritten += '%';
        rewritten += c;
      }
    } else {
      rewritten += '%';
      rewritten += directive;
    }
  }

  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  fields.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  fields.tm_hour = static_cast<int>(clock.hours().count());
  fields.tm_min = static_cast<int>(clock.minutes().count());
  fields.tm_sec = static_cast<int>(clock.seconds().count());
  fields.tm_wday = static_cast<int>(std::chrono::weekday{day}.c_encoding());
  fields.tm_yday = static_cast<int>((day - sys_days{ymd.year() / 1 / 1}).count());
  fields.tm_isdst = info.save != minutes{0} ? 1 : 0;
  return strftime_text(rewritten, fields);
}

// Seconds since the epoch of the wall clock that `localtime` shows at `instant`, read as UTC.
std::int64_t local_reading(std::int64_t instant) {
  const std::time_t t = static_cast<std::time_t>(instant);
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) throw ValueError("timestamp out of range for platform");
  const sys_days day{std::chrono::year{fields.tm_year + 1900} /
                     static_cast<unsigned>(fields.tm_mon + 1) /
                     static_cast<unsigned>(fields.tm_mday)};
  return day.time_since_epoch().count() * kSecondsPerDay + fields.tm_hour * 3600 +
         fields.tm_min * 60 + fields.tm_sec;
}

}  // namespace

std::optional<Micros> IsoTime::instant() const {
  if (!offset_seconds) return std::nullopt;
  return local - seconds{*offset_seconds} - microseconds{offset_micros};
}

std::optional<IsoTime> parse_iso(std::string_view text) {
  if (count_code_points(text) < 7) return std::nullopt;
  const std::optional<std::size_t> separator = find_separator(text);
  if (!separator) return std::nullopt;
  Fields fields;
  if (!parse_date(text, *separator, fields)) return std::nullopt;
  std::optional<std::int64_t> offset_micros;
  if (text.size() > *separator) {
    const std::size_t time_start =
        *separator + utf8_length(static_cast<unsigned char>(text[*separator]));
    if (time_start > text.size()) return std::nullopt;
    if (!parse_time(text.substr(time_start), fields, offset_micros)) return std::nullopt;
  }

  if (fields.year < 1 || fields.year > 9999 || fields.month < 1 || fields.month > 12) {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year{fields.year},
                           std::chrono::month{static_cast<unsigned>(fields.month)},
                           std::chrono::day{static_cast<unsigned>(fields.day)}};
  if (fields.day < 1 || !ymd.ok()) return std::nullopt;
  if (fields.hour > 23 || fields.minute > 59 || fields.second > 59) return std::nullopt;
  if (offset_micros && (*offset_micros <= -kSecondsPerDay * kMicrosPerSecond ||
                        *offset_micros >= kSecondsPerDay * kMicrosPerSecond)) {
    return std::nullopt;
  }

  IsoTime result;
  result.local = Micros{sys_days{ymd}} + hours{fields.hour} + minutes{fields.minute} +
                 seconds{fields.second} + microseconds{fields.micros};
  if (offset_micros) {
    // Truncation toward zero keeps both parts with the offset's sign.
    result.offset_seconds = *offset_micros / kMicrosPerSecond;
    result.offset_micros = *offset_micros % kMicrosPerSecond;
  }
  return result;
}

std::string format_bookkeeping(Micros when) {
  const sys_days day = floor<days>(when);
  const year_month_day ymd{day};
  const std::chrono::hh_mm_ss<microseconds> clock{when - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string result = text;
  if (const auto fraction = clock.subseconds().count(); fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
    result += text;
  }
  return result + "+00:00";
}

std::string now() {
  return format_bookkeeping(floor<microseconds>(std::chrono::system_clock::now()));
}

std::string format_in_shanghai(std::int64_t epoch_seconds, std::string_view format) {
  if (epoch_seconds < -kEpochLimit || epoch_seconds > kEpochLimit) {
    throw ValueError("year is out of range");
  }
  return format_zoned(Micros{seconds{epoch_seconds}}, format);
}

std::string format_in_shanghai(Micros when, std::string_view format) {
  return format_zoned(when, format);
}

std::int64_t shanghai_offset(Micros when) {
  return shanghai().get_info(floor<seconds>(when)).offset.count();
}

Micros shanghai_to_utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                           std::chrono::day{day}};
  if (year < 1 || year > 9999 || !ymd.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    throw ValueError("invalid date or time");
  }
  const seconds wall =
      sys_days{ymd}.time_since_epoch() + hours{hour} + minutes{minute} + seconds{second};
  // In every case `first` is the right period: the earlier of two when the wall time repeats,
  // and the one before the change when the wall time was skipped.
  const date::local_info info = shanghai().get_info(date::local_seconds{wall});
  return Micros{wall - info.first.offset};
}

std::string format_local_now(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) throw IOError("localtime failed");
  return strftime_text(format, fields);
}

Micros local_to_utc(Micros wall) {
  // Python's own search: find u with local(u) == t, preferring the earlier solution, and for a
  // skipped wall time the one that uses the offset in force before the change.
  const sys_seconds whole = floor<seconds>(wall);
  const std::int64_t t = whole.time_since_epoch().count();
  if (t < -kEpochLimit || t > kEpochLimit) throw ValueError("year is out of range");
  const std::int64_t a = local_reading(t) - t;
  const std::int64_t u1 = t - a;
  const std::int64_t t1 = local_reading(u1);
  std::int64_t b;
  if (t1 == t) {
    const std::int64_t day_before = u1 - kSecondsPerDay;
    b = local_reading(day_before) - day_before;
    if (a == b) return wall - whole + Micros{seconds{u1}};
  } else {
    b = t1 - u1;
  }
  const std::int64_t u2 = t - b;
  std::int64_t u;
  if (local_reading(u2) == t) {
    u = u2;
  } else if (t1 == t) {
    u = u1;
  } else {
    u = std::max(u1, u2);
  }
  return wall - whole + Micros{seconds{u}};
}

}  // namespace velmora::core
