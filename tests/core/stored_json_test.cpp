/*
 * Holds read_stored to parse_json: for a given text both must throw ValueError, or both must yield
 * values that dump to the same line. Random documents and one very large page extend the fixed
 * list. StoredRecord is then checked with a single record reused across good and bad texts, so a
 * value left over from an earlier read would show up as a wrong answer.
 */
#include "core/stored_json.h"

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "support/random_json.h"

namespace velmora::core {
namespace {

// What parse_json gives for `text`, or nullopt when it refuses it.
std::optional<Json> general(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const ValueError&) {
    // Only ValueError counts as a refusal; another exception escapes and fails the test.
    return std::nullopt;
  }
}

TEST(ReadStored, ReadsAsTheGeneralReader) {
  // The list does not say which texts are valid, since parse_json decides that in the loop below.
  // The bracket texts nest 300 and 600 levels deep to probe the depth limit.
  const std::vector<std::string> texts = {"null",
                                          "0",
                                          "-0",
                                          "9223372036854775807",
                                          "9223372036854775808",
                                          "-9223372036854775808",
                                          "18446744073709551616",
                                          "1.0",
                                          "-0.0",
                                          "1e400",
                                          "NaN",
                                          "Infinity",
                                          R"("\ud83d\ude00")",
                                          R"("\ud83d")",
                                          R"("\u0000")",
                                          "\"\xed\xa0\x80\"",
                                          R"({"a": 1, "a": [2], "b": {"c": 1.5, "c": 2}})",
                                          R"({"k\u0065y": "v", "key": "w"})",
                                          R"([{"x": 0.5}, 1])",
                                          std::string(300, '[') + std::string(300, ']'),
                                          std::string(600, '[') + std::string(600, ']'),
                                          "[1,]",
                                          "{\"a\":1}x",
                                          " ",
                                          "\"\x01\""};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const std::optional<Json> want = general(text);
    if (want) {
      // Dumped text is the stricter comparison: as floating-point numbers NaN differs from itself,
      // while -0.0 equals 0.0.
      EXPECT_EQ(dump_line(read_stored(text)), dump_line(*want));
    } else {
      EXPECT_THROW(read_stored(text), ValueError);
    }
  }
  std::mt19937 random(3);
  for (int i = 0; i < 300; ++i) {
    // The text is already dump_line output, so reading and dumping it again must reproduce it
    // exactly.
    const std::string text = dump_line(testing::random_json(random, {"uin", "content", "likes"}));
    EXPECT_EQ(dump_line(read_stored(text)), text);
  }
}

// A page larger than the room a thread's parser keeps, then small texts, each read whole.
TEST(ReadStored, ReadsOnAfterATextLargerThanItKeepsRoomFor) {
  // 6 << 20 is 6,291,456 characters in a single string member.
  const std::string big = "{\"html\": \"" + std::string(6 << 20, 'x') + "\", \"more\": true}";
  const Json read = read_stored(big);
  EXPECT_EQ(read.at("html").get_ref<const std::string&>().size(), std::size_t{6} << 20);
  EXPECT_EQ(dump_line(read_stored(R"({"a": [1, "b"]})")), R"({"a": [1, "b"]})");
  EXPECT_THROW(read_stored("{"), ValueError);
}

// The position here is the index passed to has, value and text: 0 is likes, 1 is title, 2 is time.
constexpr std::string_view kNames[] = {"likes", "title", "time"};

TEST(StoredRecord, FindsTheLastOfRepeatedMembersAndDecodesOnlyOnAsk) {
  StoredRecord record(kNames);
  struct Case {
    const char* text;
    const char* likes;  // dump_line of value(0), "absent" when has(0) is false
    std::optional<std::string_view> title;
    const char* time;
  } cases[] = {
      {R"({"likes": [1], "other": {"deep": [1.5]}, "likes": [{"uin": "2"}], "title": "t"})",
       R"([{"uin": "2"}])", "t", "absent"},
      {R"({"title": 5, "time": 1.25})", "absent", std::nullopt, "1.25"},
      {R"({"time": NaN, "likes": null})", "null", std::nullopt, "NaN"},  // parse_json's form
      {R"({"time": 18446744073709551615})", "absent", std::nullopt, "18446744073709551615"},
      {"{}", "absent", std::nullopt, "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The first case leaves the title "t" behind; the second has the number 5 there, so text(1)
    // must become nullopt.
    record.read(c.text);
    EXPECT_EQ(record.has(0) ? dump_line(record.value(0)) : "absent", c.likes);
    EXPECT_EQ(record.text(1), c.title);
    EXPECT_EQ(record.has(2) ? dump_line(record.value(2)) : "absent", c.time);
  }
  // Valid JSON that is not an object is refused too. The member "a" is not in kNames, yet its bad
  // number or bad UTF-8 must still be noticed.
  for (const char* bad : {"[]", "1", "\"x\"", "{", R"({"a": 01})", "{\"a\": \"\xff\"}", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(record.read(bad), ValueError);
  }
  record.read(R"({"title": "again"})");  // usable after a failure
  EXPECT_EQ(record.text(1), "again");
}

}  // namespace
}  // namespace velmora::core
