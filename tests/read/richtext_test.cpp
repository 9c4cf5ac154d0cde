/*
 * Checks how text with mention and emoji markup is cut into tokens and drawn as HTML. Fixed tables
 * pin the edge cases of the markup, and a second token test feeds random near-misses to both the
 * tokenizer and a Python script and compares the two outputs line by line. Token lists are
 * compared as dumped text, so key order and spacing count too. The HTML tests cover the fallbacks
 * for a person's name and the escaping of names, text and attribute values.
 */
#include "read/richtext.h"

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace velmora::read {
namespace {

using core::Json;

std::string tokens_line(std::string_view text) {
  return core::dump_line(tokens(text));
}

TEST(Tokens, SplitsTextAroundMentionsAndEmoji) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "[]"},
      {"plain", R"([{"type": "text", "text": "plain"}])"},
      {"a@{uin:123,nick:Bob,who:1}[em]e100[/em]b",
       R"([{"type": "text", "text": "a"}, {"type": "mention", "uin": "123", "nickname": "Bob"}, )"
       R"({"type": "emoji", "code": "e100"}, {"type": "text", "text": "b"}])"},
      {"@{uin:1,nick:,who:1}[em]e1[/em]",  // adjacent: no empty text between
       R"([{"type": "mention", "uin": "1", "nickname": ""}, {"type": "emoji", "code": "e1"}])"},
      {"@{UIN:1,Nick:x,WHO:22}[EM]E12[/Em]",
       R"([{"type": "mention", "uin": "1", "nickname": "x"}, {"type": "emoji", "code": "e12"}])"},
      // The name runs to the last ",who:" digits "}" before the next brace.
      {"@{uin:1,nick:a,who:1,who:2}",
       R"([{"type": "mention", "uin": "1", "nickname": "a,who:1"}])"},
      {"@{uin:1,nick:line\nbreak,who:1}",
       R"([{"type": "mention", "uin": "1", "nickname": "line\nbreak"}])"},
      {"@{uin:" + std::string(20, '9') + ",nick:n,who:1}",
       R"([{"type": "mention", "uin": "99999999999999999999", "nickname": "n"}])"},
      {"@{uin:" + std::string(21, '9') + ",nick:n,who:1}",
       R"([{"type": "text", "text": "@{uin:999999999999999999999,nick:n,who:1}"}])"},
      {"@{uin:1,nick:a{b,who:1}", R"([{"type": "text", "text": "@{uin:1,nick:a{b,who:1}"}])"},
      {"@{uin:1,nick:a,who:}", R"([{"type": "text", "text": "@{uin:1,nick:a,who:}"}])"},
      {"@{uin:,nick:a,who:1}", R"([{"type": "text", "text": "@{uin:,nick:a,who:1}"}])"},
      // A failed mention leaves a later one intact.
      {"@{uin:1,nick:@{uin:2,nick:n,who:1}",
       R"([{"type": "text", "text": "@{uin:1,nick:"}, )"
       R"({"type": "mention", "uin": "2", "nickname": "n"}])"},
      {"[em]e123456789[/em]", R"([{"type": "text", "text": "[em]e123456789[/em]"}])"},
      {"[em]100[/em][em]e[/em]", R"([{"type": "text", "text": "[em]100[/em][em]e[/em]"}])"},
      {"[em]e12345678[/em]", R"([{"type": "emoji", "code": "e12345678"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokens_line(c.text), c.want);
  }
  // A null value counts as no text, but a number is refused, not turned into its digits.
  EXPECT_EQ(core::dump_line(tokens(Json())), "[]");
  EXPECT_THROW(tokens(Json(5)), core::TypeError);
}

// Random texts of near-tokens (well-formed ones with parts dropped, doubled or swapped for other
// pieces) and loose pieces, compared with Python's re over the same pattern.
TEST(Tokens, AgreesWithPythonRegularExpressions) {
  const std::vector<std::string> loose = {"@", "{", "}", "a", "é", "\n",     " ",     "[",      "]",
                                          ",", ":", "e", "E", "7", ",who:1", "[/em]", "@{uin:1"};
  // The fixed seed repeats the same number sequence on each run, so a failure can be reproduced.
  std::mt19937 random(61);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[random() % from.size()];
  };
  // Repeats one digit 0 to most times, both ends included. With most = 22 a uin can come out empty
  // or longer than the 20 digits allowed, so both limits get hit.
  const auto digits = [&](std::size_t most) {
    return std::string(random() % (most + 1), static_cast<char>('0' + random() % 10));
  };
  // Each part is dropped, doubled or swapped with a chance of 1 in 24 apiece and kept in the other
  // 21 cases. A mention has 13 parts, so about (21/24)^13 = 18% pass untouched and the comparison
  // sees both matches and near-misses.
  const auto near = [&](std::vector<std::string> parts) {
    std::string text;
    for (const auto& part : parts) {
      switch (random() % 24) {
        case 0:
          break;  // dropped
        case 1:
          text += part + part;
          break;
        case 2:
          text += pick(loose);
          break;
        default:
          text += part;
      }
    }
    return text;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Zero to four pieces are joined; zero gives the empty text, for which both sides must print
    // [].
    for (auto n = random() % 5; n > 0; --n) {
      switch (random() % 3) {
        case 0:
          text += near({"@{", pick({"uin", "UIN", "uIn"}), ":", digits(22), ",",
                        pick({"nick", "NICK"}), ":", pick({"", "n", "a,who:2", "x\ny", "é"}), ",",
                        pick({"who", "WHO"}), ":", digits(2), "}"});
          break;
        case 1:
          text += near({"[", pick({"em", "EM", "eM"}), "]", pick({"e", "E"}), digits(10), "[/",
                        pick({"em", "Em"}), "]"});
          break;
        default:
          text += pick(loose);
      }
    }
    texts.push_back(text);
  }
  // re.A keeps \d and the case folding of re.I to ASCII. The default separators of json.dumps and
  // ensure_ascii=False give the same layout as dump_line, which lets the test compare lines as
  // plain strings.
  const char* script = R"(
import json, re, sys
TOKEN = re.compile(r"@\{uin:(\d{1,20}),nick:([^{}]*),who:\d+\}|\[em\](e\d{1,8})\[/em\]", re.I | re.A)
for line in sys.stdin:
    text, out, last = json.loads(line), [], 0
    for m in TOKEN.finditer(text):
        if m.start() > last: out.append({"type": "text", "text": text[last:m.start()]})
        if m.group(1) is not None: out.append({"type": "mention", "uin": m.group(1), "nickname": m.group(2)})
        else: out.append({"type": "emoji", "code": m.group(3).lower()})
        last = m.end()
    if last < len(text): out.append({"type": "text", "text": text[last:]})
    print(json.dumps(out, ensure_ascii=False))
)";
  std::string input;
  // Dumping as JSON escapes line breaks inside a text, so each text stays on one input line.
  for (const auto& text : texts) input += core::dump_line(Json(text)) + "\n";
  testing::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 opens it.
  std::ofstream(dir / "oracle.py", std::ios::binary) << script;
  const auto outcome =
      testing::run_command("python3 '" + (dir / "oracle.py").string() + "'", input);
  ASSERT_EQ(outcome.status, 0);
  std::istringstream lines(outcome.out);
  std::string want;
  for (const auto& text : texts) {
    // Stops at the first missing output line; going on would compare later texts with a stale
    // line.
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(tokens_line(text), want) << core::dump_line(Json(text));
  }
}

// The shown name is the nickname, then the uin, then a fixed phrase. The title accepts a uin only
// as 1 to 20 digits: 12a and a run of 21 ones still serve as the name but get the title for an
// unknown number.
TEST(PersonHtml, NamesAndTitlesThePerson) {
  struct Case {
    Json person;
    std::string prefix;
    const char* want;
  } cases[] = {
      {{{"uin", "123"}, {"nickname", "Bob"}},
       "",
       R"(<span class="person" title="QQ：123">Bob</span>)"},
      {{{"uin", 123}, {"nickname", ""}},
       "@",
       R"(<span class="person" title="QQ：123">@123</span>)"},
      {Json::object(), "", R"(<span class="person" title="QQ号未取得">空间好友</span>)"},
      {nullptr, "", R"(<span class="person" title="QQ号未取得">空间好友</span>)"},
      {{{"uin", "12a"}}, "", R"(<span class="person" title="QQ号未取得">12a</span>)"},
      {{{"uin", std::string(21, '1')}},
       "",
       R"(<span class="person" title="QQ号未取得">111111111111111111111</span>)"},
      {{{"uin", "1"}, {"nickname", R"(<b>&"it's")"}},
       "",
       R"(<span class="person" title="QQ：1">&lt;b&gt;&amp;&quot;it&#x27;s&quot;</span>)"},
      {{{"uin", "1"}, {"nickname", 42}}, "", R"(<span class="person" title="QQ：1">42</span>)"},
      {{{"uin", "1"}, {"nickname", "n"}},
       "<&>",
       R"(<span class="person" title="QQ：1">&lt;&amp;&gt;n</span>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.person.dump());
    EXPECT_EQ(person_html(c.person, c.prefix), c.want);
  }
  // Null is drawn like an empty object in the table; an array is a type error.
  EXPECT_THROW(person_html(Json::array()), core::TypeError);
}

TEST(RichHtml, EscapesTextAndDrawsTokens) {
  std::vector<std::string> asked;
  const EmojiResolver resolve = [&](std::string_view code) -> std::optional<std::string> {
    asked.emplace_back(code);
    // Three answers: a path, an empty path and none. The last two must both draw the placeholder.
    if (code == "e1") return "assets/emoji/e1.gif?a&b";
    if (code == "e2") return "";
    return std::nullopt;
  };
  EXPECT_EQ(
      rich_html("it's <x>@{uin:5,nick:<N>,who:1}[EM]E1[/em] & [em]e2[/em]|[em]e3[/em]!", resolve),
      R"(it&#x27;s &lt;x&gt;<span class="person" title="QQ：5">@&lt;N&gt;</span>)"
      R"(<img class="qq-emoji" alt="QQ表情" src="assets/emoji/e1.gif?a&amp;b"> &amp; )"
      R"(<span class="emoji-missing">〔表情〕</span>|)"
      R"(<span class="emoji-missing">〔表情〕</span>!)");
  // The resolver is asked once per emoji in text order, with the code already in lower case
  // although the markup said E1.
  EXPECT_EQ(asked, (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(rich_html("@{uin:1,nick:,who:1}", resolve),
            R"(<span class="person" title="QQ：1">@1</span>)");
  EXPECT_EQ(rich_html("", resolve), "");
}

}  // namespace
}  // namespace velmora::read
