/*
 * Checks parse_json5 by holding its result against the same value written as strict JSON, so
 * nlohmann's own parser supplies the expected side. Tests of accepted text are mostly tables of
 * text pairs run through expect_parses. Tests of refused text demand a ValueError, and one of them
 * also pins the message with its line and column. Non-finite numbers have no strict JSON form and
 * are checked by value instead. The tests share no state, so a new case just goes into the table
 * that fits it.
 */
#include "core/json5.h"

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"

namespace velmora::core {
namespace {

// Expected values are written as strict JSON and compared through nlohmann's dump, which tells
// integers from floats ("5" vs "5.0"), keeps member order and shows -0.0.
struct Valid {
  std::string json5;
  std::string json;
};

// Has to return void: FAIL() leaves the function with a plain return, so after a parse error the
// comparison is not reached. The trace adds the JSON5 text to a failure, which tells table entries
// apart. An exception from Json::parse is not caught here; it would mean that the expected text
// itself is not strict JSON.
void expect_parses(const Valid& c) {
  SCOPED_TRACE(c.json5);
  Json value;
  try {
    value = parse_json5(c.json5);
  } catch (const ValueError& e) {
    FAIL() << e.what();
  }
  EXPECT_EQ(value.dump(), Json::parse(c.json).dump());
}

// The raw string keeps the backslash at the end of the lineBreaks row together with its newline,
// so the parser sees a line continuation and joins the two halves. The point in 8675309. makes
// that number a float although it has no fraction digits, hence 8675309.0 on the expected side.
TEST(Json5, ReadsSpecExampleDocument) {
  expect_parses({R"({
  // comments
  unquoted: 'and you can quote me on that',
  singleQuotes: 'I can use "double quotes" here',
  lineBreaks: "Look, Mom! \
No \\n's!",
  hexadecimal: 0xdecaf,
  leadingDecimalPoint: .8675309, andTrailing: 8675309.,
  positiveSign: +1,
  trailingComma: 'in objects', andIn: ['arrays',],
  "backwardsCompatible": "with JSON",
})",
                 R"({"unquoted": "and you can quote me on that",
  "singleQuotes": "I can use \"double quotes\" here", "lineBreaks": "Look, Mom! No \\n's!",
  "hexadecimal": 912559, "leadingDecimalPoint": 0.8675309, "andTrailing": 8675309.0,
  "positiveSign": 1, "trailingComma": "in objects", "andIn": ["arrays"],
  "backwardsCompatible": "with JSON"})"});
}

TEST(Json5, ReadsStrings) {
  const Valid cases[] = {
      {R"('abc')", R"("abc")"},
      {R"("a'b")", R"("a'b")"},
      {R"('a"b')", R"("a\"b")"},
      {R"('\' \" \\ \b \f \n \r \t \v \0')", R"("' \" \\ \b \f \n \r \t \u000b \u0000")"},
      {R"('\0a')", R"("\u0000a")"},
      {R"('\x41\xe9\x00')", R"("A\u00e9\u0000")"},
      {R"('\u00e9\u4E2D\uD83D\uDE00')", R"("\u00e9\u4e2d\ud83d\ude00")"},
      // Any other character escapes itself, multi-byte ones included.
      {R"('\a\q\/\é\中')", R"("aq/\u00e9\u4e2d")"},
      // Lone surrogates read as U+FFFD.
      {R"('\uD800x')", R"("\ufffdx")"},
      {R"('\uDC00')", R"("\ufffd")"},
      {R"('\uD800\u0041')", R"("\ufffdA")"},
      {R"('\uD800\uD800\uDC00')", R"("\ufffd\ud800\udc00")"},
      {R"('\uDE00\uD83D')", R"("\ufffd\ufffd")"},
      // Line continuations: LF, CR, CRLF, U+2028, U+2029.
      {"'a\\\nb\\\r\nc\\\rd\\\u2028e\\\u2029f'", R"("abcdef")"},
      // Raw U+2028/U+2029, tabs and other control characters are plain string content.
      {"'a\u2028b\u2029c\td\x01'", R"("a\u2028b\u2029c\td\u0001")"},
      {"'中文 ü'", R"("中文 ü")"},
  };
  for (const auto& c : cases) expect_parses(c);
}

// Integers stay integers as long as they fit 64 bits: 18446744073709551615 is kept exactly and one
// more becomes a float. An integer -0 loses its sign, but -0.0 keeps it. Ties in long hex numbers:
// doubles just below 2^65 are 4096 apart, so 0x1FFFFFFFFFFFFE800 lies halfway and goes to the even
// neighbour below, while ...E801 is past the middle and goes up. In the longest case the last 1,
// far below the rounding position, decides in the same way.
TEST(Json5, ReadsNumbers) {
  const Valid cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"+1", "1"},
      {"123", "123"},
      {".5", "0.5"},
      {"-.5", "-0.5"},
      {"5.", "5.0"},
      {"0.", "0.0"},
      {"1.e2", "100.0"},
      {"1e2", "100.0"},
      {"1E-2", "0.01"},
      {"+.5e+1", "5.0"},
      {"0.1", "0.1"},
      {"2.2250738585072011e-308", "2.2250738585072011e-308"},
      {"4.9406564584124654e-324", "4.9406564584124654e-324"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0.000000000000000000000000000000000000001e-300", "0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"0x1F", "31"},
      {"0X1f", "31"},
      {"-0XfF", "-255"},
      {"+0x10", "16"},
      {"0x0000000000000000000001", "1"},
      {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
      {"-0x8000000000000000", "-9223372036854775808"},
      {"-0x8000000000000001", "-9.223372036854775808e18"},
      {"0x10000000000000000", "1.8446744073709552e19"},
      // Beyond 64 bits: rounded to nearest, ties to even.
      {"0x1FFFFFFFFFFFFF800", "3.6893488147419103e19"},
      {"0x1FFFFFFFFFFFFE800", "3.6893488147419095e19"},
      {"0x1FFFFFFFFFFFFE801", "3.68934881474191e19"},
      {"-0x1FFFFFFFFFFFFE8000000000000000001", "-6.8056473384187685e38"},
      {"[1,-2,3.5]", "[1,-2,3.5]"},
  };
  for (const auto& c : cases) expect_parses(c);
}

// Checked by value because nlohmann's dump writes non-finite numbers as null, which would make
// infinity and NaN look alike. The last element is 16^400, or 2^1600, far above the largest
// double, so a long hex number must overflow to infinity just as 1e400 does.
TEST(Json5, ReadsNonFiniteNumbers) {
  const Json v =
      parse_json5("[Infinity, -Infinity, +Infinity, NaN, -NaN, +NaN, 1e400, -1e400, 0x1" +
                  std::string(400, '0') + "]");
  // Stops the test on a wrong size, since the indexes below rely on nine elements.
  ASSERT_EQ(v.size(), 9u);
  for (const auto& x : v) EXPECT_TRUE(x.is_number_float());
  const double inf = HUGE_VAL;
  EXPECT_EQ(v[0].get<double>(), inf);
  EXPECT_EQ(v[1].get<double>(), -inf);
  EXPECT_EQ(v[2].get<double>(), inf);
  // NaN is unequal to itself, so these need isnan rather than a comparison.
  EXPECT_TRUE(std::isnan(v[3].get<double>()));
  EXPECT_TRUE(std::isnan(v[4].get<double>()));
  EXPECT_TRUE(std::isnan(v[5].get<double>()));
  EXPECT_EQ(v[6].get<double>(), inf);
  EXPECT_EQ(v[7].get<double>(), -inf);
  EXPECT_EQ(v[8].get<double>(), inf);
}

// Decimal conversion must round exactly as strtod (behind nlohmann's parse) does.
TEST(Json5, RoundsDecimalsCorrectly) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(5);
  for (int i = 0; i < 3000; ++i) {
    // Up to 17 digits before the point, up to 20 after it and an exponent from -340 to 289. The
    // largest value is therefore just under 1e306, inside the double range, where nlohmann's parse
    // does not throw for overflow. The lower end reaches subnormals and zero, where rounding is
    // hardest to get right.
    std::string text = std::to_string(random() % 100000000000000000ull) + "." +
                       std::to_string(random()) + "e" +
                       std::to_string(static_cast<int>(random() % 630) - 340);
    ASSERT_EQ(parse_json5(text).dump(), Json::parse(text).dump()) << text;
  }
}

TEST(Json5, ReadsContainersAndNames) {
  const Valid cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"[ ]", "[]"},
      {"{a:1,}", R"({"a":1})"},
      {"[1,2,]", "[1,2]"},
      {"[[],[[]],{}]", "[[],[[]],{}]"},
      {"{a:[1,{b:null}],c:{},d:true,e:false}", R"({"a":[1,{"b":null}],"c":{},"d":true,"e":false})"},
      {"{$_a1:1,_:2,$:3,'q':4,\"d\":5}", R"({"$_a1":1,"_":2,"$":3,"q":4,"d":5})"},
      // Reserved words and literals are plain names.
      {"{null:1,true:2,if:3,Infinity:4,NaN:5}",
       R"({"null":1,"true":2,"if":3,"Infinity":4,"NaN":5})"},
      // Unicode letters (Lu Ll Lt Lo Nl) start names; Mn, Nd, Pc, ZWNJ and ZWJ continue them.
      {"{ü:1,名字:2,ǅx:3,ⅰ:4,a\u0301:5,a٣:6,a‿b:7,a\u200Cb\u200D:8}",
       "{\"ü\":1,\"名字\":2,\"ǅx\":3,\"ⅰ\":4,\"a\u0301\":5,\"a٣\":6,\"a‿b\":7,"
       "\"a\u200Cb\u200D\":8}"},
      {R"({\u0061b:1,a\u0030:2,\u0024:3,\u00fc\u0301:4})",
       R"({"ab":1,"a0":2,"$":3,"\u00fc\u0301":4})"},
      // A repeated name keeps its first position and takes the last value.
      {"{a:1,b:2,a:{x:[3]}}", R"({"a":{"x":[3]},"b":2})"},
      {"{a:1,'a':2,\"a\":3,\\u0061:4}", R"({"a":4})"},
  };
  for (const auto& c : cases) expect_parses(c);
}

// Forty distinct names come first, then k5 and k30 again and a new k40, so repeats must still be
// found when an object has many members.
TEST(Json5, RepeatedNamesInLargeObjects) {
  std::string text = "{";
  std::string json = "{";
  for (int i = 0; i < 40; ++i) {
    text += "k" + std::to_string(i) + ":" + std::to_string(i) + ",";
    // Writes the final values of k5 and k30 at their first positions, because that is where the
    // repeats appended after the loop must land. JSON allows no trailing comma, so the comma goes
    // before each member but the first.
    json += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" +
            (i == 5    ? "\"x\""
             : i == 30 ? "[1]"
                       : std::to_string(i));
  }
  text += "k5:'x',k30:[1],k40:40}";
  json += ",\"k40\":40}";
  expect_parses({text, json});
}

// A line comment ends at LF, CR, U+2028 or the end of the text. In the second case the ,3 after
// U+2028 is therefore read as content; if the comment ran on, the element 3 would be lost.
TEST(Json5, SkipsWhiteSpaceAndComments) {
  const Valid cases[] = {
      {"\uFEFF\u00A0\u3000\u2028\u2029\u1680\u2003\u202F\v\f\r\n\t {a\u2003:\u205F1}",
       R"({"a":1})"},
      {"/*a*/[/*b*/1/*c*/,//d\n2//e\u2028,3\r\n,/* 中文 **/]// end", "[1,2,3]"},
      {"// first\r{/**/}/*\n*/", "{}"},
      {"1//", "1"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(Json5, RejectsMalformedText) {
  // Some literals are split or given a length for the compiler's sake: "\x1C1" would be read as
  // one long hex escape, "\01" as one octal escape, and a string built without a length would end
  // at the NUL. The UTF-8 cases cover stray and cut-off bytes, overlong forms such as C0 AF, an
  // encoded surrogate (ED A0 80) and a value above U+10FFFF (F4 90 80 80).
  const std::string cases[] = {
      // structure
      "",
      "  ",
      "// only a comment",
      "/* unterminated",
      "/",
      "[",
      "{",
      "]",
      "}",
      "[1,",
      "{a:1,",
      "[,]",
      "{,}",
      "[1,,]",
      "[,1]",
      "{a:1,,}",
      "[1 2]",
      "{a:1 b:2}",
      "{a 1}",
      "{a:}",
      "{'a'}",
      "{1:2}",
      "{-a:1}",
      "{a-b:1}",
      "{[]:1}",
      "[1]]",
      "{}{}",
      "1 2",
      "{a:1}}",
      "[1}",
      "{a:1]",
      "undefined",
      "True",
      "nul",
      "nullx",
      "[truex]",
      std::string("\0"
                  "1",
                  2),
      // numbers
      "01",
      "-01",
      "00",
      "08",
      "1.2.3",
      ".",
      "+",
      "-",
      "1e",
      "1e+",
      ".e1",
      "0x",
      "0xg",
      "0x1g",
      "0x.1",
      "1a",
      "Infinityx",
      "infinity",
      "nan",
      "+-1",
      "--1",
      "1_000",
      "0b1",
      "0o7",
      "NaN1",
      "- 1",
      "0x1p3",
      "1.5x",
      // strings and escapes
      "'abc",
      "\"abc'",
      "'ab\ncd'",
      "'ab\rcd'",
      R"('\1')",
      R"('\9')",
      R"('\01')",
      R"('\x4')",
      R"('\x4g')",
      R"('\x')",
      R"('\u12')",
      R"('\u12G4')",
      R"('\u')",
      "'\\",
      "'\\u00",
      "'\\x4",
      // member names
      R"({\u0030a:1})",
      R"({a\u002D:1})",
      R"({\x61:1})",
      R"({\u00:1})",
      R"({a\u0020b:1})",
      R"({\uD83D\uDE00:1})",
      R"({\a:1})",
      "{a\u200B:1}",
      "{\u0301a:1}",
      // white space that JSON5 does not know
      "\u200B1",
      "1\u00AD",
      "\u00851",
      "\x1C"
      "1",
      // invalid UTF-8, in every place it can hide
      "'\xff'",
      "'\xc3'",
      "\xe2\x80",
      "// \xff\n1",
      "/* \xc0\xaf */1",
      "'\xed\xa0\x80'",
      "'\xf4\x90\x80\x80'",
      "'\xe0\x80\x80'",
      "\xef\xbb",
      "{\xc3\xa9\xff:1}",
      "'\\\xff'",
      "1\xff",
      "\xc3\xa9",
  };
  for (const auto& text : cases) {
    // Another exception type fails as well, so an error from inside the parser must not leak out
    // under its own type.
    EXPECT_THROW(parse_json5(text), ValueError) << text;
  }
}

// Positions count from 1. CRLF is one line break and a lone CR is another, so x is at 3:2. Columns
// count characters, not bytes: in ['é中', y] the y is the eighth character although it sits at a
// later byte. An error points to where the faulty item starts: the number's first digit, the
// backslash of an escape, the opening quote of an unterminated string.
TEST(Json5, ErrorNamesLineAndColumn) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  a: 01\n}", "JSON5: invalid number at 2:6"},
      {"[1,\r\n 2,\r x]", "JSON5: unexpected character 'x' at 3:2"},
      {"['é中', y]", "JSON5: unexpected character 'y' at 1:8"},
      {"[1,", "JSON5: unexpected end of input at 1:4"},
      {"'ab\\q\\1'", "JSON5: invalid escape at 1:6"},
      {"[\"ab", "JSON5: unterminated string at 1:2"},
      {"['\xc3\x28']", "JSON5: invalid UTF-8 at 1:3"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_json5(text);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      // The message is a std::string, so this compares text and not pointers.
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(Json5, LimitsNesting) {
  // Wraps the number 1 in the given count of containers; the number itself adds no level.
  const auto nested = [](int depth, const char* open, const char* close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // The limit itself is still accepted and one level more is refused, for arrays and objects
  // alike.
  EXPECT_NO_THROW(parse_json5(nested(kMaxJsonDepth, "[", "]")));
  EXPECT_NO_THROW(parse_json5(nested(kMaxJsonDepth, "{a:", "}")));
  EXPECT_THROW(parse_json5(nested(kMaxJsonDepth + 1, "[", "]")), ValueError);
  EXPECT_THROW(parse_json5(nested(kMaxJsonDepth + 1, "{a:", "}")), ValueError);
  // Unclosed brackets are an error anyway; the point is that such input ends in a ValueError and
  // does not exhaust the stack. The mixed case after it is well-formed and 200000 levels deep, so
  // there the limit alone refuses it.
  EXPECT_THROW(parse_json5(std::string(100000, '[')), ValueError);
  EXPECT_THROW(parse_json5(nested(100000, "{a:[", "]}")), ValueError);
}

}  // namespace
}  // namespace velmora::core
