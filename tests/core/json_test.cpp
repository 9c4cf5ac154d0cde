// The reader, the writer's cases that JSON input cannot reach (invalid UTF-8, custom separators,
// depth built in code) and the value helpers. The writer's byte-exactness against json.dumps is
// checked by json_writer_oracle.py.
#include "core/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/errors.h"

namespace velmora::core {
namespace {

// Gives depth opening brackets, the inner text and as many closing ones. With nothing inside, the
// innermost array is empty, so nested(1) is [] and has depth 1.
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ParseJson, ReadsAsPythonDoes) {
  struct Case {
    std::string text;
    std::string written;  // dump_line of the result
  };
  const Case cases[] = {
      {R"({"b": 1, "a": [true, false, null], "c": {}})",
       R"({"b": 1, "a": [true, false, null], "c": {}})"},
      // A repeated key keeps its first position and takes its last value, as a dict does.
      {R"({"b": 1, "a": 2, "b": {"x": [3]}})", R"({"b": {"x": [3]}, "a": 2})"},
      {"[NaN, Infinity, -Infinity, {\"k\": NaN}]", R"([NaN, Infinity, -Infinity, {"k": NaN}])"},
      // Beyond the double range is infinite; below it is zero.
      {"[1e400, -1.5E+999, 1e-400, 0.000001e-400]", "[Infinity, -Infinity, 0.0, 0.0]"},
      // The words inside strings are text; numbers shaped like the reader's placeholder stay.
      {R"(["NaN", "-Infinity", 0E0, NaN, 0E0])", R"(["NaN", "-Infinity", 0.0, NaN, 0.0])"},
      {"[18446744073709551615, -9223372036854775808, -0, -0.0, 1.0, 1E2]",
       "[18446744073709551615, -9223372036854775808, 0, -0.0, 1.0, 100.0]"},
      {" \t\r\n\"\\u00e9\\ud83d\\ude00/\\/\\u0000\" ", "\"\xC3\xA9\xF0\x9F\x98\x80//\\u0000\""},
      {"\"\xE4\xB8\xAD\"", "\"\xE4\xB8\xAD\""},
      {nested(kMaxJsonDepth), nested(kMaxJsonDepth)},
      {"[\"" + nested(kMaxJsonDepth + 5) + "\"]", "[\"" + nested(kMaxJsonDepth + 5) + "\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_line(parse_json(c.text)), c.written) << c.text;
  }
}

// Numbers beyond the double range must still obey the grammar: 1e400 alone reads as infinity, but
// 01e400, 1.e400 and 1e400x are refused. The words NaN and Infinity get no leniency either: they
// need exact case, may not touch other characters and cannot be keys. The last case carries its
// length because a NUL would otherwise end the text early. Unlike parse_json5, this reader refuses
// a lone surrogate escape.
TEST(ParseJson, RejectsWhatPythonRejectsAsValueError) {
  const std::string_view cases[] = {
      "",
      "   ",
      "[1,]",
      "{'a': 1}",
      "{\"a\" 1}",
      "[1] x",
      "01",
      "nan",
      "infinity",
      "-NaN",
      "- Infinity",
      "--Infinity",
      "NaNx",
      "[NaN1]",
      "[1NaN]",
      "[Infinity.5]",
      "{NaN: 1}",
      "[1e400x]",
      "01e400",
      "[1.e400]",
      "-.5e999",
      "\"unterminated",
      "\"tab\there\"",
      "\"\\ud800\"",
      "\"\\x41\"",
      "\"\xFF\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xE4\xB8\"",
      "[\xE4\xB8\xAD]",
      "[NaN, \"\xFF\"]",
      std::string_view("[0,\0]", 5),
  };
  for (const auto text : cases) {
    EXPECT_THROW(parse_json(text), ValueError) << text;
  }
  EXPECT_THROW(parse_json(nested(kMaxJsonDepth + 1)), ValueError);
  // The object is a level too: one brace around kMaxJsonDepth brackets is one level too many.
  EXPECT_THROW(parse_json("{\"a\":" + nested(kMaxJsonDepth) + "}"), ValueError);
}

// The flag decides whether a single quote opens a string. For ['[[[', ']'] without it the brackets
// in quotes count, giving 1 + 3 = 4; with it they are text and the depth is 1. Double quotes work
// in both modes, and an escaped quote does not end its string. Surplus closing brackets do not
// push the count below zero, so ]]][[ gives 2.
TEST(NestingDepth, CountsBracketsOutsideStrings) {
  struct Case {
    std::string_view text;
    bool single_quotes;
    std::size_t depth;
  };
  const Case cases[] = {
      {"", false, 0},
      {"1", false, 0},
      {"[{}, [[]]]", false, 3},
      {R"(["[[[", {"a": "{{"}])", false, 2},
      {R"(["\"[[[", "\\", [1]])", false, 2},
      {"['[[[', ']']", false, 4},
      {"['[[[', ']']", true, 1},
      {R"(['\'[[', "'"])", true, 1},
      {"]]][[", false, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nesting_depth(c.text, c.single_quotes), c.depth) << c.text;
  }
}

// A sequence that starts validly but is cut off becomes one U+FFFD, as with E2 82 or F0 9F 98.
// Where the second byte is not allowed after the first, each byte is replaced separately: 80
// cannot follow F0, so F0 80 80 gives three. A real U+FFFD in the input stays a single one.
TEST(Dump, InvalidUtf8ReadsAsReplacementCharacter) {
  struct Case {
    std::string_view bytes;
    std::string_view ascii;  // json.dumps(bytes.decode("utf-8", "replace"))
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd")"},
      {"\xE2\x82x", R"("\ufffdx")"},
      {"\xF0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF0\x9F\x98", R"("\ufffd")"},
      {"\x80\x80", R"("\ufffd\ufffd")"},
      {"\xE0\xA0\x80", R"("\u0800")"},
      {"\xEF\xBF\xBD", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    // nlohmann stores string bytes without checking them, so the damage first matters when the
    // value is written.
    const Json value = std::string(c.bytes);
    EXPECT_EQ(dump_ascii(value), c.ascii) << c.ascii;
    // Without escaping, the same text with U+FFFD as UTF-8.
    std::string expected = dump_line(parse_json(c.ascii));
    EXPECT_EQ(dump_line(value), expected) << c.ascii;
  }
  // Keys must be repaired in the same way as values.
  Json object;
  object["k\xFF"] = 1;
  EXPECT_EQ(dump_line(object), "{\"k\xEF\xBF\xBD\": 1}");
}

// The value lists b before a, so the plain forms show that input order is kept and the sorted form
// shows a change. DEL (7F) is written raw by dump_line and dump_pretty but escaped by dump_ascii,
// and an empty container stays on one line even when indenting.
TEST(Dump, FormsAndSeparators) {
  const Json value = parse_json(R"({"b": [1, {}], "a": "\u00e9\u007f"})");
  EXPECT_EQ(dump_line(value), "{\"b\": [1, {}], \"a\": \"\xC3\xA9\x7F\"}");
  EXPECT_EQ(dump_ascii(value), R"({"b": [1, {}], "a": "\u00e9\u007f"})");
  EXPECT_EQ(dump_pretty(value),
            "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": \"\xC3\xA9\x7F\"\n}");

  DumpOptions compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  compact.sort_keys = true;
  EXPECT_EQ(dump(value, compact), "{\"a\":\"\xC3\xA9\x7F\",\"b\":[1,{}]}");

  // An indent of 0 is not the same as no indent: it still breaks lines, just without leading
  // spaces. No item separator is set here, and the comma is then followed directly by the newline.
  DumpOptions indent0;  // json.dumps(..., indent=0)
  indent0.indent = 0;
  EXPECT_EQ(dump(value, indent0), "{\n\"b\": [\n1,\n{}\n],\n\"a\": \"\xC3\xA9\x7F\"\n}");

  // An item separator set by the caller is written in full before the newline, so its space
  // remains at the end of the line after 1.
  DumpOptions spaced;  // json.dumps([1, [2]], indent=2, separators=(", ", ": "))
  spaced.indent = 2;
  spaced.item_separator = ", ";
  EXPECT_EQ(dump(parse_json("[1, [2]]"), spaced), "[\n  1, \n  [\n    2\n  ]\n]");
}

// Each round puts an object and an array inside the previous array, which makes 400001 levels,
// more than parse_json accepts. One stack frame for each level would risk a stack overflow here.
TEST(Dump, WritesDepthBuiltInCodeWithoutRecursion) {
  constexpr std::size_t kDepth = 200000;
  Json root = Json::array();
  Json* leaf = &root;
  for (std::size_t i = 0; i < kDepth; ++i) {
    leaf->push_back(Json::object());
    // The pointer stays valid because an array gets its single element before the pointer moves
    // into it and is not changed afterwards.
    leaf = &(*leaf)[0]["k"];
    *leaf = Json::array();
  }
  const std::string text = dump_line(root);
  // Each round adds the nine characters of {"k": []} to the two of the outer array, 1800002 in
  // total.
  EXPECT_EQ(text.size(), 2 + kDepth * std::string_view(R"({"k": []})").size());
  EXPECT_EQ(text.substr(0, 12), R"([{"k": [{"k")");
}

// Binary values are an nlohmann extension without a JSON form. This is a misuse by the caller and
// not bad input, hence TypeError rather than ValueError.
TEST(Dump, RefusesValuesThatAreNotJson) {
  EXPECT_THROW(dump(Json::binary({1, 2})), TypeError);
}

// Exponent form starts at 1e16 and below 1e-4, with at least two exponent digits. The digits are
// the fewest that read back as the same double: near 1234567890123456.7 doubles are 0.25 apart,
// the stored value ends in .75, and .8 is enough to find it again. Infinities and NaN get Python's
// repr names here, not the Infinity and NaN that the writer puts into JSON.
TEST(FloatRepr, MatchesPythonRepr) {
  struct Case {
    double value;
    std::string_view repr;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1e-7, "1e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {3e16, "3e+16"},
      {1.5e300, "1.5e+300"},
      {-1.5e-300, "-1.5e-300"},
      {5e-324, "5e-324"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_repr(c.value), c.repr);
  }
}

// Empty means false in the Python sense: null, false, any zero, and strings or containers without
// content. NaN, "0" and a single space are not empty. text_of gives a string without quotes, a
// float as float_repr does and a container in the form of dump_line.
TEST(ValueHelpers, EmptyOrElseAndTextOf) {
  struct Case {
    std::string_view json;
    bool empty;
    std::string_view text;
  };
  const Case cases[] = {
      {"null", true, "null"},
      {"false", true, "false"},
      {"true", false, "true"},
      {"0", true, "0"},
      {"0.0", true, "0.0"},
      {"-0.0", true, "-0.0"},
      {"NaN", false, "nan"},
      {"-12", false, "-12"},
      {"18446744073709551615", false, "18446744073709551615"},
      {"1e16", false, "1e+16"},
      {"\"\"", true, ""},
      {"\"0\"", false, "0"},
      {"\" \"", false, " "},
      {"[]", true, "[]"},
      {"{}", true, "{}"},
      {"[0]", false, "[0]"},
      {"{\"a\": \"\\u00e9\"}", false, "{\"a\": \"\xC3\xA9\"}"},
  };
  const Json fallback = "fallback";
  for (const auto& c : cases) {
    const Json value = parse_json(c.json);
    EXPECT_EQ(is_empty(value), c.empty) << c.json;
    // Comparing addresses proves that or_else hands back one of its two arguments and not a copy,
    // so its result is valid no longer than they are.
    EXPECT_EQ(&or_else(value, fallback), c.empty ? &fallback : &value) << c.json;
    EXPECT_EQ(text_of(value), c.text) << c.json;
  }
  // A null pointer is what member returns for a missing name, so its result can go straight into
  // is_empty.
  EXPECT_TRUE(is_empty(static_cast<const Json*>(nullptr)));
}

// A null value is treated as an object without members or as an empty list; other wrong types
// raise TypeError. member tells a missing name from a stored null, while member_or_null gives null
// for both.
TEST(ValueHelpers, MemberAccess) {
  const Json object = parse_json(R"({"a": 1, "b": null, "list": [1], "obj": {"x": 2}})");
  ASSERT_NE(member(object, "a"), nullptr);
  EXPECT_EQ(*member(object, "a"), 1);
  EXPECT_EQ(member(object, "missing"), nullptr);
  EXPECT_TRUE(member_or_null(object, "b").is_null());
  EXPECT_TRUE(member_or_null(object, "missing").is_null());
  EXPECT_EQ(member(Json(), "a"), nullptr);
  EXPECT_TRUE(member_or_null(Json(), "a").is_null());

  // Equal addresses show that an existing container is passed through and not copied.
  EXPECT_EQ(&as_list(object["list"]), &object["list"]);
  EXPECT_EQ(&as_object(object["obj"]), &object["obj"]);
  EXPECT_TRUE(as_list(Json()).is_array() && as_list(Json()).empty());
  EXPECT_TRUE(as_object(Json()).is_object() && as_object(Json()).empty());

  // Even values that count as empty, such as [], 0 and false, are refused; null alone is excused.
  // The try block is there to read the message, which must name the member that was asked for.
  for (const char* text : {"[]", "\"s\"", "0", "false"}) {
    const Json value = parse_json(text);
    try {
      member(value, "uin");
      ADD_FAILURE() << text;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("'uin'"), std::string::npos) << e.what();
    }
    EXPECT_THROW(member_or_null(value, "uin"), TypeError) << text;
    EXPECT_THROW(as_object(value), TypeError) << text;
  }
  for (const char* text : {"{}", "\"s\"", "0", "false"}) {
    EXPECT_THROW(as_list(parse_json(text)), TypeError) << text;
  }
}

}  // namespace
}  // namespace velmora::core
