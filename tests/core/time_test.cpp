/*
 * Checks the parsing, formatting and zone conversion of times, partly against fixed answers and
 * partly against Python's datetime and zoneinfo. The comparing tests build a list of request
 * lines, send the whole list to one run of the kOracle script through ask_python, and match
 * answers to inputs by index, so the order of requests must follow the order of the inputs. Random
 * inputs come from generators with fixed seeds, so a failing case comes back on the next run. The
 * tests of local time change the TZ variable of the whole process through LocalZone and put it
 * back when the object dies.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/python.h"

namespace velmora::core {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

// Answers each request line with one line, using Python's datetime and zoneinfo:
//   iso HEX              -> "naive|aware Y-M-D H:M:S.us [offset_us]" or "error"
//   fmt MICROS HEX       -> strftime in Asia/Shanghai of the instant
//   shanghai Y M D H M S -> epoch microseconds of that wall time (fold=0)
//   local Y M D H M S    -> epoch seconds of a naive time in the process's local zone
constexpr const char* kOracle = R"PY(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
zone = ZoneInfo("Asia/Shanghai")
epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
def micros(td):
    return (td.days * 86400 + td.seconds) * 10**6 + td.microseconds
for line in open(sys.argv[1], encoding="ascii").read().splitlines():
    kind, *args = line.split(" ")
    if kind == "iso":
        try:
            d = datetime.fromisoformat(bytes.fromhex(args[0]).decode("utf-8"))
        except ValueError:
            print("error")
            continue
        text = "%d-%d-%d %d:%d:%d.%d" % (d.year, d.month, d.day, d.hour, d.minute, d.second,
                                        d.microsecond)
        off = d.utcoffset()
        print(("naive " + text) if off is None else ("aware %s %d" % (text, micros(off))))
    elif kind == "fmt":
        d = epoch + timedelta(microseconds=int(args[0]))
        print(d.astimezone(zone).strftime(bytes.fromhex(args[1]).decode("utf-8")))
    elif kind == "shanghai":
        y, m, dd, h, mi, s = map(int, args)
        print(micros(datetime(y, m, dd, h, mi, s, tzinfo=zone) - epoch))
    elif kind == "local":
        y, m, dd, h, mi, s = map(int, args)
        print(int(datetime(y, m, dd, h, mi, s).timestamp()))
)PY";

// The oracle reads its file as ASCII and splits requests at line ends and spaces, so texts and
// formats that may hold spaces, NUL or non-ASCII bytes travel as hex. An empty text becomes an
// empty last field, which the script still finds after the space.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    // The loop variable is unsigned so that high bytes give indexes from 0 to 15: 0xC3 becomes
    // "c3". A signed char would shift to a negative index.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Joins the requests into one input, so the interpreter starts once per call instead of once per
// request. Answers come back in request order.
std::vector<std::string> ask_python(const std::vector<std::string>& requests) {
  std::string input;
  for (const auto& request : requests) input += request + '\n';
  const std::string output = testing::run_python(kOracle, input);
  std::vector<std::string> answers;
  std::string line;
  // An answer counts once its newline arrives; anything after the last newline is dropped and
  // shows up as a wrong count below.
  for (const char c : output) {
    if (c == '\n') {
      answers.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // ASSERT_EQ works only in functions returning void, so the count is checked with EXPECT_EQ. The
  // resize then pads a short result with empty strings, which lets callers index up to
  // requests.size() while the mismatch is still reported.
  EXPECT_EQ(answers.size(), requests.size());
  answers.resize(requests.size());
  return answers;
}

// Builds a time point from calendar fields without any zone. Tests use it for UTC instants as well
// as for wall times, such as IsoTime::local or the argument of local_to_utc.
Micros at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
  return Micros{sys_days{std::chrono::year{y} / m / d}} + std::chrono::hours{hh} +
         std::chrono::minutes{mm} + seconds{ss} + microseconds{us};
}

// Same unit as the oracle's "shanghai" answers, so both sides compare as decimal text.
std::int64_t epoch_micros(Micros t) {
  return t.time_since_epoch().count();
}

// Our reading of a text in the oracle's answer form.
std::string describe(std::string_view text) {
  const std::optional<IsoTime> parsed = parse_iso(text);
  if (!parsed) return "error";
  // floor rounds towards the past, which keeps the time of day non-negative before 1970. One
  // second before the epoch gives day -1 and 23:59:59; truncation would give day 0 and a negative
  // clock.
  const auto day = std::chrono::floor<std::chrono::days>(parsed->local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<microseconds> clock{parsed->local - day};
  char buffer[96];
  // Fields are printed without padding, as the script's %d does, and the fraction is a plain count
  // of microseconds: ".5" in the text appears here as ".500000", but ".000042" as ".42".
  std::snprintf(buffer, sizeof buffer, "%d-%u-%u %d:%d:%d.%d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()));
  // A zero offset still counts as aware and prints " 0"; a text without an offset has none to
  // print.
  if (!parsed->offset_seconds) return std::string("naive ") + buffer;
  // The whole seconds and the microseconds of the offset add up to one signed number, as in the
  // script's micros(). For +05:30:15.5 that is 19815 * 1000000 + 500000 = 19815500000.
  return std::string("aware ") + buffer + " " +
         std::to_string(*parsed->offset_seconds * 1'000'000 + parsed->offset_micros);
}

// The fraction is left out when it is zero and otherwise has six digits, as isoformat() writes it.
// The case of -1 microsecond checks that times before the epoch borrow from the day before, and
// year 1 checks the padding to four digits.
TEST(Bookkeeping, WritesPythonIsoformatOfUtc) {
  const struct {
    Micros when;
    const char* text;
  } cases[] = {
      {at(2024, 3, 5, 7, 8, 9), "2024-03-05T07:08:09+00:00"},
      {at(2024, 3, 5, 7, 8, 9, 1), "2024-03-05T07:08:09.000001+00:00"},
      {at(2024, 12, 31, 23, 59, 59, 999999), "2024-12-31T23:59:59.999999+00:00"},
      {Micros{microseconds{-1}}, "1969-12-31T23:59:59.999999+00:00"},
      {at(1, 1, 1), "0001-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bookkeeping(c.when), c.text);
}

TEST(Bookkeeping, NowReadsBackAsUtcInstant) {
  const std::string text = now();
  const auto parsed = parse_iso(text);
  ASSERT_TRUE(parsed) << text;
  // Comparing the optional with 0 also fails when there is no offset at all, so this proves the
  // text is aware before instant() is dereferenced below.
  EXPECT_EQ(parsed->offset_seconds, 0);
  EXPECT_EQ(format_bookkeeping(*parsed->instant()), text);
  // The absolute difference allows for a clock that steps either way between the two readings.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *parsed->instant()),
            std::chrono::minutes{1});
}

TEST(ParseIso, InstantSubtractsTheOffset) {
  // The offset is what local time is ahead of UTC, so 08:00 at +05:30 is 02:30 UTC.
  const auto aware = parse_iso("2020-06-01T08:00:00+05:30");
  ASSERT_TRUE(aware);
  EXPECT_EQ(aware->local, at(2020, 6, 1, 8));
  EXPECT_EQ(aware->instant(), at(2020, 6, 1, 2, 30));

  // The hours of this offset are zero, so the sign must survive on the seconds and the fraction
  // alone: subtracting -1.25 s moves the instant forward to 08:00:01.25.
  const auto fractional = parse_iso("2020-06-01T08:00:00-00:00:01.25");
  ASSERT_TRUE(fractional);
  EXPECT_EQ(fractional->instant(), at(2020, 6, 1, 8, 0, 1, 250000));

  // Without an offset the instant is unknown, so instant() must be empty and not assume UTC or the
  // local zone.
  const auto naive = parse_iso("2020-06-01 08:00");
  ASSERT_TRUE(naive);
  EXPECT_FALSE(naive->offset_seconds);
  EXPECT_FALSE(naive->instant());
}

// Compares the verdict as well as the parsed fields. Texts holding a NUL are built with an
// explicit length, because the constructor from a C string would stop at the NUL and test a
// shorter text.
TEST(ParseIso, AcceptsAndRejectsExactlyWhatPythonDoes) {
  std::vector<std::string> texts = {
      // Date forms, alone and with times.
      "2020-01-01", "20200101", "2020-W01", "2020W01", "2020-W01-7", "2020W017", "2020-W53",
      "2021-W53", "2020-W00", "2020-W01-0", "2020-W01-8", "2020W01112", "2020W011T12", "2020W0112",
      "2020-W01-112:00", "2020-W01-1T00", "2020W01-1", "2020-W011", "2020-W1-1", "0001-W01-1",
      "9999-W52-5", "9999-W52-6", "0000-W52-7", "2020-0101", "202001-01", "2020-1-01",
      "2020-01-1T00", "20201W01", "2020W1",
      // Calendar limits.
      "2020-02-29", "2021-02-29", "2020-02-30", "2020-13-01", "2020-00-10", "2020-01-00",
      "2020-04-31", "0000-01-01", "0001-01-01", "9999-12-31T23:59:59.999999",
      // Separators: any one character, digits, NUL and non-ASCII included.
      "2020-01-01 12:00", "2020-01-01x12:00",
      "2020-01-01\xc3\xa9"
      "12:00",
      "2020-01-01\xf0\x9d\x84\x9e"
      "12:00",
      "2020-01-01512:00",
      std::string("2020-01-01\0"
                  "12:00",
                  16),
      "2020-01-01T", std::string("2020-01-01\0", 11), " 2020-01-01",
      "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef"
      "\xbc\x90-01-01",
      // Time forms.
      "2020-01-01T12", "2020-01-01T1", "2020-01-01T1200", "2020-01-01T120000",
      "2020-01-01T12:00:00.1234567", "2020-01-01T12:00:00,5", "2020-01-01T12:0",
      "2020-01-01T12:00:0", "2020-01-01T12:0000", "2020-01-01T1200:00", "2020-01-01T12.5",
      "2020-01-01T12:30.5", "2020-01-01T12,5", "2020-01-01T12,", "2020-01-01T12:00.",
      "2020-01-01T12:00:00.", "2020-01-01T12:00:00:5", "2020-01-01T12:00:00:00",
      "2020-01-01T12:00:00:", "2020-01-01T1200005", "2020-01-01T12000055", "2020-01-01T1:00",
      "2020-01-01T23:59:59", "2020-01-01T24:00", "2020-01-01T24:00:00", "2020-12-31T24:00",
      "2020-01-01T12:60", "2020-01-01T12:00:60", "2020-01-01T12:00:00.123456789",
      "2020-01-01T12:00:00.12345a", "2020-01-01T12:00:00.1234567a",
      std::string("2020-01-01T12:00\0", 17), std::string("2020-01-01T12\0:00", 17),
      std::string("2020-01-01T12:00:00.5\0x", 23),
      // Offsets.
      "2020-01-01T12:00:00Z", "2020-01-01T12Z", "2020-01-01T12:00:00.5Z", "2020-01-01T12:00:00.Z",
      "2020-01-01T12:00:00+0530", "2020-01-01T12:00:00+05", "2020-01-01T12:00:00-05:30",
      "2020-01-01T12:00:00+05:30:15.5", "2020-01-01T12:00:00+053000.5",
      "2020-01-01T12:00:00+05:30.5", "2020-01-01T12:00:00+24:00",
      "2020-01-01T12:00:00+23:59:59.999999", "2020-01-01T12:00:00-23:59:59.999999",
      "2020-01-01T12:00+23:59:60", "2020-01-01T12:00+00:99", "2020-01-01T12:00+05:30:99",
      "2020-01-01T12:00+00:00:00.5", "2020-01-01T12:00-00:00:00.5", "2020-01-01T12:00:00-00:00",
      "2020-01-01T12:00:00-0000", "2020-01-01T12:00:00+00", "2020-01-01T12:00:00+05:30:00.1234567",
      "2020-01-01T12:00:00+05:30:00.1234567x", "2020-01-01T12:00:00+05:30:00.",
      "2020-01-01T12:00:00+", "2020-01-01T12:00:00+5", "2020-01-01T12:00:00+050",
      "2020-01-01T12:00:00+05:", "2020-01-01T12:00:00+05:3", "2020-01-01T12:00:00+0530:00",
      "2020-01-01T12:00:00+05:3000", "2020-01-01T12:00:00+-05", "2020-01-01T12:00:00.+05",
      "2020-01-01T12:00:00Z ", "2020-01-01T12:00:00ZZ", "2020-01-01T12:00:00Z+05",
      "2020-01-01T12:00:00-05:00Z", "2020-01-01TZ", "2020-01-01T+05", "2020-01-01T12-05:00:00Z",
      "2020-01-01T12:00:00.1234567x+05:00", "2020-01-01T12:00:00.123456xyz+05:00",
      "2020-01-01T12:00:00.12345x+05:00", std::string("2020-01-01T12:00Z\0abc", 21),
      std::string("2020-01-01T12:00:00+05:00\0", 26),
      // Short and empty texts.
      "", "2020", "2020-01", "2020-1", "2020W0", "2020-W0", "2020-W01-"};

  // Mutations of well-formed texts reach the corners the list above misses.
  const std::vector<std::string> seeds = {"2020-01-01T12:34:56.789012+05:30", "20200101T123456,5Z",
                                          "2020-W05-3 09:15-0800", "2020W053T0915+08",
                                          "1988-07-01 01:02:03.4+09:00:00.5"};
  // The length 21 covers 19 ASCII characters and the two bytes of é; the NUL is added separately.
  // The two bytes are drawn independently, so edits can split or misplace them, which the check
  // after the edits filters out.
  const std::string alphabet = std::string("0123456789-:T.,+ZW \xc3\xa9", 21) + '\0';
  std::mt19937 random(20240607);
  for (int i = 0; i < 3000; ++i) {
    std::string text = seeds[random() % seeds.size()];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      // The range includes the position after the last character, so insertion can append. Adding
      // 1 also keeps the divisor above zero once an earlier edit has emptied the text.
      const std::size_t pos = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 4) {
        case 0:
          if (pos < text.size()) text.erase(pos, 1);
          break;
        case 1:
          text.insert(pos, 1, c);
          break;
        case 2:
          // At pos == size() this would overwrite the string's terminator, which is undefined for
          // anything but a NUL, so that draw changes nothing.
          if (pos < text.size()) text[pos] = c;
          break;
        default:
          // Cuts the text off at pos; pos never exceeds the size here, so nothing is padded.
          text.resize(pos);
      }
    }
    // Only whole UTF-8 characters: Python's text cannot hold broken ones.
    bool broken = false;
    // The seeds are ASCII, so 0xC3 and 0xA9 are the only high bytes possible. Each 0xC3 must be
    // followed by 0xA9 and each 0xA9 preceded by 0xC3. The byte is read as unsigned because a
    // signed char would never equal 0xC3.
    for (std::size_t k = 0; k < text.size(); ++k) {
      const unsigned char b = text[k];
      if (b == 0xC3) broken |= k + 1 >= text.size() || text[k + 1] != '\xa9';
      if (b == 0xA9) broken |= k == 0 || text[k - 1] != '\xc3';
    }
    if (!broken) texts.push_back(text);
  }

  std::vector<std::string> requests;
  for (const auto& text : texts) requests.push_back("iso " + hex(text));
  const std::vector<std::string> expected = ask_python(requests);
  int accepted = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(describe(texts[i]), expected[i]) << "text (hex) " << hex(texts[i]);
    // Counts Python's verdicts, not ours, so the totals below measure the inputs and not the
    // parser under test.
    accepted += expected[i] != "error";
  }
  // The mutations must exercise both answers, or the comparison proves little.
  EXPECT_GT(accepted, 300);
  EXPECT_GT(static_cast<int>(texts.size()) - accepted, 300);
}

// Covers both overloads: a time point in microseconds and a whole number of epoch seconds.
// Midnight UTC reads 09:00 in July 1988, under daylight saving time, but 08:00 in July 2020.
TEST(Shanghai, KnowsTheDaylightSavingYears) {
  EXPECT_EQ(shanghai_offset(at(1988, 7, 1)), 9 * 3600);
  EXPECT_EQ(shanghai_offset(at(1988, 1, 1)), 8 * 3600);
  EXPECT_EQ(shanghai_offset(at(2020, 7, 1)), 8 * 3600);
  EXPECT_EQ(format_in_shanghai(at(1988, 7, 1), "%Y-%m-%d %H:%M:%S %z %Z"),
            "1988-07-01 09:00:00 +0900 CDT");
  EXPECT_EQ(format_in_shanghai(at(2020, 7, 1), "%Y-%m-%d %H:%M:%S %z %Z"),
            "2020-07-01 08:00:00 +0800 CST");
  EXPECT_EQ(format_in_shanghai(std::int64_t{-1}, "%Y-%m-%d %H:%M:%S"), "1970-01-01 07:59:59");
  // %f pads to six digits, so 42 becomes 000042. The pair %% must be consumed first: "%%f" yields
  // a literal "%f", not a percent sign and a fraction.
  EXPECT_EQ(format_in_shanghai(at(2020, 7, 1, 0, 0, 0, 42), "[%f] 100%% %%f"), "[000042] 100% %f");
}

TEST(Shanghai, FormatsAsZoneinfoDoes) {
  std::mt19937_64 random(7);
  std::vector<std::int64_t> instants;
  // Uniform over 1970..2100, densely over the daylight saving years, and a few before 1970
  // (back to the local mean time of the 19th century).
  for (int i = 0; i < 300; ++i) instants.push_back(random() % 4'102'444'800LL);
  // Runs from late April 1986 to early January 1992, which brackets the daylight saving changes
  // between them.
  for (int i = 0; i < 200; ++i) instants.push_back(515'000'000 + random() % 180'000'000);
  // The cast comes before the minus because the generator's result is unsigned, and the negation
  // is meant to happen on a signed value.
  for (int i = 0; i < 30; ++i)
    instants.push_back(-static_cast<std::int64_t>(random() % 4'000'000'000LL));
  instants.push_back(-2'177'481'944);  // the second before the zone left local mean time

  const std::string format = "%Y-%m-%d %H:%M:%S";
  // Covers weekday, day of the year, offset, zone name and fraction. It is asked for 123
  // microseconds past the second, so %f has something to show.
  const std::string rich = "%a %j %z %Z %f|%y";
  std::vector<std::string> requests;
  // Two requests go out per instant, so the answers for instant i sit at 2 * i and 2 * i + 1.
  for (const auto t : instants) {
    requests.push_back("fmt " + std::to_string(t * 1'000'000) + " " + hex(format));
    requests.push_back("fmt " + std::to_string(t * 1'000'000 + 123) + " " + hex(rich));
  }
  const std::vector<std::string> expected = ask_python(requests);
  for (std::size_t i = 0; i < instants.size(); ++i) {
    const Micros when{seconds{instants[i]}};
    // The plain format goes through the overload taking seconds, the rich one through the overload
    // taking microseconds.
    EXPECT_EQ(format_in_shanghai(instants[i], format), expected[2 * i]) << instants[i];
    EXPECT_EQ(format_in_shanghai(when + microseconds{123}, rich), expected[2 * i + 1])
        << instants[i];
  }
}

// With fold=0 zoneinfo applies the offset in force before the change: +08:00 for a time skipped in
// spring, and +09:00, the first of the two passes, for a time repeated in autumn.
TEST(Shanghai, WallTimeToUtcAsZoneinfoFoldZero) {
  // Every half hour across each change of 1986-1991 (gaps and repeats), plus ordinary times.
  struct Wall {
    int y;
    unsigned m, d;
    int hh, mm;
  };
  std::vector<Wall> walls;
  const Wall changes[] = {{1986, 5, 4, 0, 0},  {1986, 9, 14, 0, 0}, {1987, 4, 12, 0, 0},
                          {1987, 9, 13, 0, 0}, {1988, 4, 17, 0, 0}, {1988, 9, 11, 0, 0},
                          {1989, 4, 16, 0, 0}, {1989, 9, 17, 0, 0}, {1990, 4, 15, 0, 0},
                          {1990, 9, 16, 0, 0}, {1991, 4, 14, 0, 0}, {1991, 9, 15, 0, 0}};
  for (const auto& c : changes) {
    // Walks from 00:00 to 03:30: half = 5 gives hour 2 and minute 5 % 2 * 30 = 30.
    for (int half = 0; half < 8; ++half) walls.push_back({c.y, c.m, c.d, half / 2, half % 2 * 30});
  }
  walls.push_back({1970, 1, 1, 0, 0});
  // Falls before the zone left local mean time, so its offset is not a whole number of hours.
  walls.push_back({1900, 6, 1, 12, 0});
  walls.push_back({2024, 2, 29, 23, 59});

  std::vector<std::string> requests;
  for (const auto& w : walls) {
    // The seconds are fixed at 7 here and in the call below; both must change together.
    requests.push_back("shanghai " + std::to_string(w.y) + " " + std::to_string(w.m) + " " +
                       std::to_string(w.d) + " " + std::to_string(w.hh) + " " +
                       std::to_string(w.mm) + " 7");
  }
  const std::vector<std::string> expected = ask_python(requests);
  for (std::size_t i = 0; i < walls.size(); ++i) {
    const auto& w = walls[i];
    EXPECT_EQ(std::to_string(epoch_micros(shanghai_to_utc(w.y, w.m, w.d, w.hh, w.mm, 7))),
              expected[i])
        << requests[i];
  }
}

TEST(Shanghai, RefusesWhatHasNoDate) {
  EXPECT_THROW(shanghai_to_utc(2021, 2, 29), ValueError);
  EXPECT_THROW(shanghai_to_utc(2021, 13, 1), ValueError);
  EXPECT_THROW(shanghai_to_utc(2021, 1, 1, 24), ValueError);
  EXPECT_THROW(shanghai_to_utc(0, 1, 1), ValueError);
  // This is 10000-01-01 00:00 UTC, one year past what Python's datetime can hold.
  EXPECT_THROW(format_in_shanghai(std::int64_t{253'402'300'800}, "%Y"), ValueError);
  // The extremes do not fit in 64 bits once multiplied by 1,000,000, so they must be refused
  // rather than wrapped into some plausible date.
  EXPECT_THROW(format_in_shanghai(INT64_MAX, "%Y"), ValueError);
  EXPECT_THROW(format_in_shanghai(INT64_MIN, "%Y"), ValueError);
  // The limit applies to the Shanghai date: 253402300800 - 28800 - 1 is the last second of 9999
  // there, though UTC still has eight hours of that year left.
  EXPECT_EQ(format_in_shanghai(std::int64_t{253'402'271'999}, "%Y-%m-%d %H:%M:%S"),
            "9999-12-31 23:59:59");
}

// Sets TZ for the life of the object, so the machine's local zone is known.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // Copies the value, because the pointer from getenv may go stale once setenv runs.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later
    // conversions.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means TZ was not set at all, which the destructor restores with unsetenv; an empty TZ
  // string would be a different setting.
  std::optional<std::string> old_;
};

TEST(LocalZoneTime, NaiveWallTimeToUtcAsPython) {
  // Must come before the Python run and the calls to local_to_utc, since both results depend on
  // the process's zone.
  LocalZone zone("America/New_York");
  // 2021-03-14 02:30 was skipped, 2021-11-07 01:30 happened twice.
  const int walls[][6] = {{2021, 3, 14, 1, 59, 59},  {2021, 3, 14, 2, 30, 0},
                          {2021, 3, 14, 3, 0, 0},    {2021, 11, 7, 0, 30, 0},
                          {2021, 11, 7, 1, 30, 0},   {2021, 11, 7, 2, 0, 0},
                          {1969, 7, 20, 20, 17, 40}, {2038, 1, 19, 3, 14, 8}};
  std::vector<std::string> requests;
  for (const auto& w : walls) {
    std::string request = "local";
    for (const int field : w) request += " " + std::to_string(field);
    requests.push_back(request);
  }
  const std::vector<std::string> expected = ask_python(requests);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto* w = walls[i];
    const Micros instant = local_to_utc(at(w[0], w[1], w[2], w[3], w[4], w[5], 250000));
    // The oracle truncates to whole seconds, so the quarter second is split off and checked on its
    // own. floor keeps that remainder positive for the 1969 entry too.
    const auto whole = std::chrono::floor<seconds>(instant);
    EXPECT_EQ(std::to_string(whole.time_since_epoch().count()), expected[i]) << requests[i];
    EXPECT_EQ(instant - whole, microseconds{250000}) << requests[i];
  }
}

TEST(LocalZoneTime, FormatsTheCurrentTimeInTheLocalZone) {
  LocalZone zone("Asia/Shanghai");
  // Retry once in case the minute turned between the two readings.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string local = format_local_now("%Y-%m-%d %H:%M");
    const std::string shanghai = format_in_shanghai(
        std::chrono::floor<microseconds>(std::chrono::system_clock::now()), "%Y-%m-%d %H:%M");
    // One agreeing pair is enough; the failure below is reached after both attempts differ.
    if (local == shanghai) return;
  }
  ADD_FAILURE() << "local time differs from Asia/Shanghai under TZ=Asia/Shanghai";
}

}  // namespace
}  // namespace velmora::core
