#include "core/text.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python.h"

namespace velmora::core {
namespace {

using testing::run_python;

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

// "v" (valid) or "i", then the decoded code points in hexadecimal: the form the oracle prints.
std::string describe_decoding(std::string_view bytes) {
  std::ostringstream out;
  out << (is_valid_utf8(bytes) ? 'v' : 'i');
  std::size_t pos = 0;
  while (pos < bytes.size())
    out << ' ' << std::hex << static_cast<std::uint32_t>(next_code_point(bytes, pos));
  return out.str();
}

TEST(Utf8, DecodesLikePythonsReplaceDecoder) {
  std::vector<std::string> cases = {
      "",
      "plain ascii",
      "\xe4\xb8\xad\xe6\x96\x87",                                                  // 中文
      "\xf0\x9f\x98\x80",                                                          // U+1F600
      "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",  // bounds
      "\xc0\x80",                                                                  // overlong NUL
      "\xc1\xbf",                                                                  // overlong
      "\xe0\x80\x80",      // overlong three-byte
      "\xe0\x9f\xbf",      // overlong three-byte, top
      "\xf0\x80\x80\x80",  // overlong four-byte
      "\xf0\x8f\xbf\xbf",  // overlong four-byte, top
      "\xed\xa0\x80",      // surrogate D800
      "\xed\xbf\xbf",      // surrogate DFFF
      "\xed\x9f\xbf",      // U+D7FF, valid
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80",
      "\xfe\xff",
      "\x80",  // stray continuation
      "a\xbf\xbf"
      "b",                         // stray continuations
      "\xe4\xb8",                  // truncated at the end
      "\xe4\xb8x",                 // truncated before ASCII
      "\xf0\x9f\x98",              // truncated four-byte
      "\xf0\x9f\x98\xe4\xb8\xad",  // truncated, then a valid character
      "\xc2",
      "\xe0\xa0",
      "\xf4\x8f\xbf",
      "\xc2\xc2\xa9",
  };
  // Random bytes drawn mostly from the lead and continuation ranges find the cases a table misses.
  std::mt19937 random(20240611);
  const std::string alphabet =
      "a\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xec\xed\xee\xef\xf0\xf1\xf3\xf4\xf5"
      "\xff";
  for (int i = 0; i < 3000; ++i) {
    std::string bytes(random() % 7, ' ');
    for (char& c : bytes) c = alphabet[random() % alphabet.size()];
    cases.push_back(bytes);
  }

  std::string input;
  for (const auto& c : cases) input += to_hex(c) + "\n";
  const std::string oracle = run_python(R"(
import sys
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip())
    try:
        data.decode('utf-8')
        flag = 'v'
    except UnicodeDecodeError:
        flag = 'i'
    print(' '.join([flag] + ['%x' % ord(ch) for ch in data.decode('utf-8', 'replace')]))
)",
                                        input);
  std::istringstream lines(oracle);
  for (const auto& bytes : cases) {
    SCOPED_TRACE(to_hex(bytes));
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(describe_decoding(bytes), want);
    // The same decoding drives the counting and the clean-up.
    std::string decoded;
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < bytes.size()) {
      append_utf8(decoded, next_code_point(bytes, pos));
      ++count;
    }
    EXPECT_EQ(sanitize_utf8(bytes), decoded);
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(bytes)));
    EXPECT_EQ(char_count(bytes), count);
  }
}

TEST(Utf8, EncodesEveryScalarValueAndReplacesTheRest) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp == 0xD800) cp = 0xE000;
    std::string bytes;
    append_utf8(bytes, cp);
    std::size_t pos = 0;
    ASSERT_EQ(next_code_point(bytes, pos), cp);
    ASSERT_EQ(pos, bytes.size());
    ASSERT_TRUE(is_valid_utf8(bytes));
  }
  for (char32_t cp :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string bytes;
    append_utf8(bytes, cp);
    EXPECT_EQ(bytes, "\xef\xbf\xbd");
  }
}

TEST(Text, IsSpaceMatchesPythonOverAllCodePoints) {
  std::istringstream oracle(run_python(R"(
for cp in range(0x110000):
    if chr(cp).isspace():
        print(cp)
)",
                                       ""));
  std::vector<char32_t> want;
  for (unsigned long cp = 0; oracle >> cp;) want.push_back(static_cast<char32_t>(cp));
  ASSERT_FALSE(want.empty());
  std::vector<char32_t> got;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (is_space(cp)) got.push_back(cp);
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(is_space(0x110000 + 0x20));
}

TEST(Text, LettersAndDigitsByUnicodeCategory) {
  struct Case {
    char32_t cp;
    bool alpha;
    bool alnum;
  } cases[] = {
      {U'a', true, true},          {U'Z', true, true},
      {U'5', false, true},         {U'_', false, false},
      {U' ', false, false},        {U'@', false, false},
      {U'é', true, true},          {U'中', true, true},
      {U'ǅ', true, true},  // Lt
      {U'ʰ', true, true},          {U'٣', false, true},
      {U'Ⅻ', false, true},                                     // Lm, Nd, Nl
      {U'²', false, true},         {U'\u0301', false, false},  // No; a combining mark
      {U'\uFFFD', false, false},   {U'\U0001F600', false, false},
      {U'\U00020000', true, true}, {0x110000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    EXPECT_EQ(is_alpha(c.cp), c.alpha);
    EXPECT_EQ(is_alnum(c.cp), c.alnum);
  }
}

TEST(Text, StripsUnicodeWhiteSpaceByCodePoint) {
  struct Case {
    std::string text;
    std::string both;
    std::string left;
    std::string right;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\r\v\f", "", "", ""},
      {"\xe3\x80\x80 a b\xc2\xa0\n", "a b", "a b\xc2\xa0\n", "\xe3\x80\x80 a b"},
      {"\xe2\x80\xa8x\xe2\x80\xa9\xc2\x85", "x", "x\xe2\x80\xa9\xc2\x85", "\xe2\x80\xa8x"},
      {"\x1c\x1dx\x1e\x1f", "x", "x\x1e\x1f", "\x1c\x1dx"},
      // Zero-width space and the Mongolian vowel separator are not white space for Python.
      {"\xe2\x80\x8bx\xe1\xa0\x8e", "\xe2\x80\x8bx\xe1\xa0\x8e", "\xe2\x80\x8bx\xe1\xa0\x8e",
       "\xe2\x80\x8bx\xe1\xa0\x8e"},
      // Invalid bytes read as U+FFFD, which stays; a broken sequence ending in 0xA0 is no NBSP.
      {" \xe3\x80 ", "\xe3\x80", "\xe3\x80 ", " \xe3\x80"},
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
      // A space right after broken bytes still ends the text; a look-alike suffix does not.
      {"x\xf0\xe3\x80\x80", "x\xf0", "x\xf0\xe3\x80\x80", "x\xf0"},
      {"\x80\x80\xc2\xa0", "\x80\x80", "\x80\x80\xc2\xa0", "\x80\x80"},
      {"x\xe2\x80\xa0", "x\xe2\x80\xa0", "x\xe2\x80\xa0", "x\xe2\x80\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_hex(c.text));
    EXPECT_EQ(strip(c.text), c.both);
    EXPECT_EQ(lstrip(c.text), c.left);
    EXPECT_EQ(rstrip(c.text), c.right);
  }
}

TEST(Text, CutsAndCountsCodePoints) {
  struct Case {
    std::string text;
    std::size_t count;
    std::size_t n;
    std::string cut;
  } cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 0, ""},
      {"中文abc", 5, 2, "中文"},
      {"中文abc", 5, 9, "中文abc"},
      {"\xf0\x9f\x98\x80x", 2, 1, "\xf0\x9f\x98\x80"},
      // Each maximal invalid subpart is one character and is cut as written.
      {"\xe4\xb8\xe4\xb8\xad", 2, 1, "\xe4\xb8"},
      {"\xed\xa0\x80z", 4, 3, "\xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_hex(c.text));
    EXPECT_EQ(char_count(c.text), c.count);
    EXPECT_EQ(cut(c.text, c.n), c.cut);
  }
}

TEST(Text, LowersAsciiOnly) {
  EXPECT_EQ(ascii_lower("HeLLo-Q.QPIC.CN É\xff"), "hello-q.qpic.cn É\xff");
}

TEST(Text, HtmlEscapesAmpersandFirstAndBothQuotes) {
  EXPECT_EQ(html_escape("a&amp;<b class=\"x\">it's</b> 中"),
            "a&amp;amp;&lt;b class=&quot;x&quot;&gt;it&#x27;s&lt;/b&gt; 中");
  EXPECT_EQ(html_escape(""), "");
}

}  // namespace
}  // namespace velmora::core
