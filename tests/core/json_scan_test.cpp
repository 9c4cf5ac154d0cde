/*
 * Holds two JSON readers to their contracts: a walk over an object's members that leaves the
 * values as raw text, and a decoder for a single value. The walk is compared with literal members
 * and a list of malformed texts. The decoder is compared with parse_json, so the two have to
 * accept, refuse and produce the same, with results matched as dump_line text.
 */
#include "core/json_scan.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "support/random_json.h"

namespace velmora::core {
namespace {

TEST(ForEachMember, SkipsValuesButChecksStructure) {
  std::vector<std::string> seen;
  for_each_member(R"( {"a": {"x": [1, {"y": "}"}]}, "b\u0063": "q\"\\", "d": -1.5e+3, "e": [] } )",
                  [&](std::string_view key, std::string_view raw) {
                    seen.push_back(std::string(key) + "=" + std::string(raw));
                  });
  EXPECT_EQ(seen, (std::vector<std::string>{R"(a={"x": [1, {"y": "}"}]})", R"(bc="q\"\\")",
                                            "d=-1.5e+3", "e=[]"}));
  // Several of these are wrong only inside a value, such as 01 or [1,], so matching brackets alone
  // would let them through.
  for (const char* bad : {"", "[]", "{", R"({"a": })", R"({"a": [1, 2})", R"({"a": "x)",
                          R"({"a": "\q"})", "{\"a\": \"\x01\"}", R"({"a": 01})", R"({"a": 1} x)",
                          R"({"a": {"b" 1}})", R"({"a": [1,]})", R"({"a": tru})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(for_each_member(bad, [](std::string_view, std::string_view) {}), core::ValueError);
  }
  std::string deep(600, '[');
  EXPECT_THROW(for_each_member("{\"a\": " + deep + "}", [](auto, auto) {}), core::ValueError);
  // Long strings are skipped in words; every byte position of the quote must still be found.
  for (std::size_t length = 0; length < 20; ++length) {
    // With length 2 the value is "zz\"" and member n follows. Ending at the escaped quote would
    // leave a stray quote behind, so a count of two shows the right end was found.
    const std::string text = "{\"k\": \"" + std::string(length, 'z') + "\\\"\", \"n\": 1}";
    int members = 0;
    for_each_member(text, [&](auto, auto) { ++members; });
    EXPECT_EQ(members, 2) << length;
  }
}

TEST(DecodeMember, ReadsAsTheGeneralReader) {
  const std::vector<std::string> texts = {"null",
                                          "true",
                                          "false",
                                          "0",
                                          "-0",
                                          "123456789012345678",
                                          "1234567890123456789",
                                          "-12",
                                          "1.5",
                                          "1e3",
                                          "NaN",
                                          "-Infinity",
                                          R"("")",
                                          R"("plain 文字")",
                                          R"("q\"\\\/\b\f\n\r\t")",
                                          R"("\u00e9\u4e2d\ud83d\ude00")",
                                          R"("\ud83d")",
                                          R"("\ude00x")",
                                          R"([1, [2, [3, {}]], []])",
                                          R"({"a": 1, "b": {"c": [true, null]}})",
                                          R"({"a": 1, "a": 2, "b": 3})",
                                          R"({"a": [1], "b": {"x": 1, "x": [2]}, "a": {"y": {}}})",
                                          R"( [ "x" , { "k" : "v" } ] )",
                                          "01",
                                          "[1,]",
                                          R"({"a" 1})",
                                          "[",
                                          R"("\x")",
                                          "\"tab\tin\"",
                                          "\"\xff\"",
                                          "[1] 2",
                                          "tru",
                                          ""};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Stays empty when parse_json refuses the text, and decode_member must then refuse it too. A
    // change in what parse_json accepts therefore moves this test with it.
    std::optional<Json> want;
    try {
      want = core::parse_json(text);
    } catch (const core::ValueError&) {
    }
    if (want) {
      EXPECT_EQ(core::dump_line(decode_member(text)), core::dump_line(*want));
    } else {
      EXPECT_THROW(decode_member(text), core::ValueError);
    }
  }
  // Every value the writer can produce reads back the same.
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    const Json value = testing::random_json(random, {"uin", "nickname", "content", "replies"});
    const std::string text = core::dump_line(value);
    // Text is compared with text, so key order and number spelling have to survive the round trip
    // as well as the values.
    EXPECT_EQ(core::dump_line(decode_member(text)), text);
  }
}

}  // namespace
}  // namespace velmora::core
