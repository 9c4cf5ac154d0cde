/*
 * Checks splitting, joining, resolving and percent coding of URLs. For splitting and form encoding
 * the expected answers come from Python's urllib at run time: the inputs go to a script in one
 * batch, and its output is compared with what the C++ functions give for the same inputs, in the
 * same order. The other tests use fixed tables, among them the cases where the splitter is meant
 * to differ from Python. Running the oracle tests therefore needs a working Python.
 */
#include "core/url.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "support/python.h"

#include "core/errors.h"

namespace velmora::core {
namespace {

using nlohmann::json;

using testing::run_python;

// The parts both splitters give, in the oracle's shape: the error message, or
// [scheme, authority, path, query, fragment, host, has user, port or null].
json describe(std::string_view url) {
  try {
    const SplitUrl s = split_url(url);
    // The port is text, not a number, and may be absent. Absent becomes JSON null, which is also
    // how Python's None arrives from the script.
    return {s.scheme,   s.authority, s.path,         s.query,
            s.fragment, s.host,      s.has_userinfo, s.port ? json(*s.port) : json(nullptr)};
  } catch (const ValueError& e) {
    // The message is part of the comparison, so a failing split must raise ValueError with the
    // same words as Python, not merely fail.
    return {"error", e.what()};
  }
}

// What Python's urlsplit says about each URL of a JSON list.
std::vector<json> python_split(const std::vector<std::string>& urls) {
  // The script reads `_hostinfo[1]` instead of `port`, because `port` converts to an integer and
  // raises on text such as "abc". Testing `username` against None keeps an empty user before "@"
  // apart from no user at all.
  const json answer = json::parse(run_python(R"(
import json, sys, urllib.parse
out = []
for url in json.load(open(sys.argv[1], encoding='utf-8')):
    try:
        r = urllib.parse.urlsplit(url)
        out.append([r.scheme, r.netloc, r.path, r.query, r.fragment, r.hostname or '',
                    r.username is not None, r._hostinfo[1]])
    except ValueError as e:
        out.append(['error', str(e)])
print(json.dumps(out))
)",
                                             json(urls).dump()));
  return answer.get<std::vector<json>>();
}

TEST(SplitUrl, AgreesWithPythonsUrlsplit) {
  const std::vector<std::string> urls = {
      "",
      "http://user:pw@Host.COM:8080/p/a?q=1#f",
      "HTTPS://X.QPIC.CN/psc?/V50x/b&ek=1",
      "//host/path",
      "http://h?",
      "http://h/p?q?r#f#g",
      "http://a@b@c:1/",  // user information runs to the last "@"
      "http://@host/",
      "http://host:/",
      "http://host:abc/",
      "http://h:8080:90/",
      "http://ho st/",
      "http://中文.COM/",
      "mailto:a@b.c",
      "1http://x/",  // a scheme starts with a letter
      "ht_tp://x/",
      "h+t.t-p://x/",
      "a/b:c",
      "http:",
      "http://",
      "http:p",
      "?q#f",
      "#f",
      "http://[::1]:80/",
      "http://[::1]:80:90/",
      "http://[::FFFF:1.2.3.4]/x",
      "http://[2001:DB8::A]:443",
      "http://[v1.fe]/",
      "http://[v7.A:b]/",
      "http://[fe80::1%25eth0]/",
      "http://[FE80::A%Eth0]:8/",
      "http://[::1]@h/",
      "http://u]@[::1]/",
      // Failures:
      "http://[::1/",
      "http://::1]/",
      "http://[1.2.3.4]/",
      "http://[abc]/",
      "http://[v1.]/",
      "http://[V1.a]/",
      "http://[vg.a]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1::2::3]/",
      "http://[::1%]/",
      "http://[x]@h/",
      "http://u[@h/",
  };
  const std::vector<json> want = python_split(urls);
  // Stops the test if the counts differ, since the loop below indexes `want` by the position in
  // `urls`.
  ASSERT_EQ(want.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(describe(urls[i]), want[i]);
  }
}

// Random texts shaped like IPv6 addresses (groups, "::", IPv4 tails, zones) in brackets: the
// grammar has too many corners for a hand-written table.
TEST(SplitUrl, JudgesBracketedAddressesLikePython) {
  // The fixed seed gives the same addresses on each run. Taking remainders of the raw generator
  // output, not using a standard distribution, keeps the choices the same across standard
  // libraries too.
  std::mt19937 random(7);
  const auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(options.begin()[random() % options.size()]);
  };
  std::vector<std::string> urls;
  for (int i = 0; i < 3000; ++i) {
    // Between 0 and 9 groups, so that lists too short, exactly right and too long for the eight
    // groups of an IPv6 address all come up.
    std::vector<std::string> groups(random() % 10);
    for (auto& group : groups) group = pick({"0", "1", "ab", "fFfF", "0000", "12345", "", "g"});
    // Index of the group that "::" goes in front of. One time in three it is one past the last
    // index the loop reaches, so no "::" is written. For the groups 1 and ab, a gap of 1 gives
    // "1::ab", 2 gives "1:ab::" and 3 gives "1:ab".
    const std::size_t gap = random() % 3 == 0 ? groups.size() + 1 : random() % (groups.size() + 1);
    std::string text;
    // Runs one step past the last group so that a gap at the very end still gets its "::" before
    // the break.
    for (std::size_t g = 0; g <= groups.size(); ++g) {
      if (g == gap) text += "::";
      if (g == groups.size()) break;
      if (g > 0 && g != gap) text += ":";
      text += groups[g];
    }
    if (random() % 3 == 0) {
      if (!text.empty() && !text.ends_with(':')) text += ":";
      text += pick({"1.2.3.4", "255.0.0.255", "256.1.1.1", "01.1.1.1", "1.2.3", "1.2.3.4.5"});
    }
    if (random() % 10 == 0) text += pick({"%eth0", "%", "%a%b", "%25X"});
    if (random() % 20 == 0) text += pick({"::", ":", "::1"});
    urls.push_back("http://[" + text + "]:1/");
  }
  const std::vector<json> want = python_split(urls);
  ASSERT_EQ(want.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(describe(urls[i]), want[i]);
  }
}

// Where RFC 3986 and Python part ways, the authority counts as unsplittable.
TEST(SplitUrl, RefusesBracketsThatDoNotEncloseTheWholeHost) {
  for (const char* url :
       {"http://a[::1]/", "http://[::1]x/", "http://[::1]x:80/", "http://h]x[::1]/",
        "http://[::1]:8]0/", "http://[v1.a%20b]/", "http://[v1.a[b]/"}) {
    SCOPED_TRACE(url);
    // Only the type of the error is checked here, as there is no Python message to match.
    EXPECT_THROW(split_url(url), ValueError);
  }
}

// An empty query or fragment differs from an absent one: "h?#" and "h" have the same empty texts
// but different flags. Joining needs those flags to give back the "?" and "#", so each case checks
// them and then the round trip.
TEST(SplitUrl, KeepsWhichPartsWerePresentAndJoinsBack) {
  struct Case {
    std::string url;
    bool authority, query, fragment;
  } cases[] = {
      {"http://h/p?q#f", true, true, true},
      {"http://h?#", true, true, true},
      {"http://h", true, false, false},
      {"http://", true, false, false},
      {"http:p", false, false, false},
      {"//h/p#", true, false, true},
      {"rel/p?q", false, true, false},
      {"", false, false, false},
      {"s://u@[v1.x]:9/a?b#c", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const SplitUrl parts = split_url(c.url);
    EXPECT_EQ(parts.has_authority, c.authority);
    EXPECT_EQ(parts.has_query, c.query);
    EXPECT_EQ(parts.has_fragment, c.fragment);
    EXPECT_EQ(join_url(parts), c.url);
  }
}

TEST(ResolveUrl, FollowsTheExamplesOfRfc3986) {
  const std::pair<const char*, const char*> cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      // Resolution never looks inside the authority.
      {"//[x/..", "http://[x/"},
  };
  for (const auto& [reference, want] : cases) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(resolve_url("http://a/b/c/d;p?q", reference), want);
  }
  // A base with an authority but an empty path gets a "/" before the merged reference; without it
  // the result would read "ag".
  EXPECT_EQ(resolve_url("http://a", "g"), "http://a/g");
  // A reference with just a fragment keeps the query of the base.
  EXPECT_EQ(resolve_url("http://a?x", "#f"), "http://a?x#f");
  // Merging gives "a/../../c". The first ".." removes "a", the second finds nothing left to
  // remove, and "/c" remains.
  EXPECT_EQ(resolve_url("s:a/b", "../../c"), "s:/c");  // RFC 3986 keeps the "/" here
}

TEST(FormEncode, MatchesPythonsQuotePlus) {
  // Each text travels to Python as one line of hex digits, because the raw bytes include line
  // breaks and NUL, which a line-based text input would not carry intact.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::vector<std::string> texts = {"", every_byte, "中文 ~*'()!", "a b+c&d=e/f?g#h%"};
  std::string input;
  for (const auto& text : texts) {
    // The byte must be unsigned: bytes from 0x80 up could otherwise be negative and index before
    // the digit table. 0x2f becomes "2f", high half first.
    for (unsigned char c : text) {
      input += "0123456789abcdef"[c >> 4];
      input += "0123456789abcdef"[c & 15];
    }
    // An empty text still yields a line of its own, so the script prints one result for each text.
    input += "\n";
  }
  const std::string want = run_python(R"(
import sys, urllib.parse
for line in open(sys.argv[1]):
    print(urllib.parse.quote_plus(bytes.fromhex(line.strip()), safe=''))
)",
                                      input);
  std::string got;
  for (const auto& text : texts) got += form_encode(text) + "\n";
  EXPECT_EQ(got, want);
}

// An escape needs "%" and two hex digits; anything else stays as it is, and a stray "%" does not
// swallow what follows, so "%%41" gives "%A". With `plus` set, a literal "+" becomes a space while
// one that comes from "%2B" stays: "a+b%2B" gives "a b+".
TEST(PercentDecode, DecodesValidEscapesOnly) {
  struct Case {
    std::string text;
    bool plus;
    std::string want;
  } cases[] = {
      {"%41%2a%2A", false, "A**"},
      {"%E4%B8%AD%e6%96%87", false, "中文"},
      {"%00x", false, std::string("\0x", 2)},
      {"%ff", false, "\xff"},  // bytes, not text
      {"%", false, "%"},
      {"a%4", false, "a%4"},
      {"%zz%4g", false, "%zz%4g"},
      {"%%41", false, "%A"},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text, c.plus), c.want);
  }
}

}  // namespace
}  // namespace velmora::core
