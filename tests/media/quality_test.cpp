/*
 * Pins down how a photo's candidate URLs become an ordered download list and how a saved photo is
 * recognised as already checked. Raw values are cleaned, filtered and expanded by candidates();
 * attempts() cuts that expansion to four URLs, and fingerprint() hashes it. needs_quality_check()
 * compares the stored hash with one for the current candidates, so a change in the expansion makes
 * a saved photo due again. Most tests are tables of input and wanted output, and one compares the
 * hash with what Python computes.
 */
#include "media/quality.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "support/child.h"

namespace velmora::media {
namespace {

using core::Json;
using List = std::vector<std::string>;

const std::string kEmptyListDigest = core::sha256_hex("[]");

// A URL containing "/psc" gets a variant in which each "/b", "/m", "/s" or "/n" that ends the URL
// or stands before "?" or "&" becomes "/q". All variants come first in input order, then the
// cleaned originals, and a repeated URL keeps only its first place. Values that are not strings,
// and URLs with another host, scheme or a user name, are dropped without an error.
TEST(Candidates, PutsHighResolutionVariantsFirstThenBaseUrls) {
  struct Case {
    Json values;
    List want;
  } cases[] = {
      {{"http://a.qpic.cn/psc?/V50x/b&ek=1&kp=1"},
       {"https://a.qpic.cn/psc?/V50x/q&ek=1&kp=1", "https://a.qpic.cn/psc?/V50x/b&ek=1&kp=1"}},
      // JSON-escaped slashes and HTML-escaped ampersands are cleaned first.
      {{R"(https:\/\/a.qpic.cn\/psc?\/x\/m&amp;ek=1)"},
       {"https://a.qpic.cn/psc?/x/q&ek=1", "https://a.qpic.cn/psc?/x/m&ek=1"}},
      {{" //a.qpic.cn/psc/s?x/n&y/b"},
       {"https://a.qpic.cn/psc/q?x/q&y/q", "https://a.qpic.cn/psc/s?x/n&y/b"}},
      // Already high resolution: listed once, in the high-resolution group.
      {{"https://b.qpic.cn/x", "https://a.qpic.cn/psc?/x/q"},
       {"https://a.qpic.cn/psc?/x/q", "https://b.qpic.cn/x"}},
      {{"https://a.qpic.cn/psc?/x/c"}, {"https://a.qpic.cn/psc?/x/c"}},
      {{"https://a.qpic.cn/photo/x/b"}, {"https://a.qpic.cn/photo/x/b"}},
      {{"https://a.qpic.cn/psc/x/Q", "https://a.qpic.cn/psc/x/B"},
       {"https://a.qpic.cn/psc/x/Q", "https://a.qpic.cn/psc/x/B"}},  // markers are lower case
      {{"https://a.qpic.cn/psc/bb", "https://a.qpic.cn/psc/b/x", "https://a.qpic.cn/psc/b#f"},
       {"https://a.qpic.cn/psc/bb", "https://a.qpic.cn/psc/b/x", "https://a.qpic.cn/psc/b#f"}},
      {{"http://a.qpic.cn/x", "https://a.qpic.cn/x"}, {"https://a.qpic.cn/x"}},
      {{"HTTP://a.qpic.cn/x"}, {"HTTP://a.qpic.cn/x"}},  // the prefix test is exact
      {{"https://a.qpic.cn/psc/1/b", "https://a.qpic.cn/p/2", "https://a.qpic.cn/psc/3/m"},
       {"https://a.qpic.cn/psc/1/q", "https://a.qpic.cn/psc/3/q", "https://a.qpic.cn/psc/1/b",
        "https://a.qpic.cn/p/2", "https://a.qpic.cn/psc/3/m"}},
      {{"https://a.qpic.cn/psc/1/b", "https://a.qpic.cn/psc/1/q"},
       {"https://a.qpic.cn/psc/1/q", "https://a.qpic.cn/psc/1/b"}},
      {{1, nullptr, Json::array({"https://a.qpic.cn/x"}), "https://example.com/psc/b",
        "https://a.qpic.cn/ac/x", "https://u@a.qpic.cn/x", "ftp://a.qpic.cn/x"},
       {}},
      {Json::array(), {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.dump());
    EXPECT_EQ(candidates(c.values), c.want);
  }
  // Null counts as an empty list, but an object is an error. So is a URL with an unclosed IPv6
  // bracket, which throws instead of being skipped.
  EXPECT_THROW(candidates(Json::object()), core::TypeError);
  EXPECT_THROW(candidates(Json::array({"https://[::1/psc/b"})), core::ValueError);
}

// At most four URLs are tried. If the first four all carry "/q" and a later one does not, that
// later one takes the fourth place: 1/q, 2/q, 3/q, 4/q, 1/b becomes 1/q, 2/q, 3/q, 1/b. With no
// such URL the first four stay as they are.
TEST(Attempts, KeepsOneAttemptForAUrlWithoutTheHighResolutionMarker) {
  const std::string p = "https://a.qpic.cn/psc/";
  struct Case {
    Json values;
    List want;
  } cases[] = {
      // Six candidates whose first five expanded entries carry "/q".
      {{p + "1/q", p + "2/q", p + "3/q", p + "4/q", p + "5/q", "https://a.qpic.cn/6"},
       {p + "1/q", p + "2/q", p + "3/q", "https://a.qpic.cn/6"}},
      {{p + "1/b", p + "2/b", p + "3/b", p + "4/b"}, {p + "1/q", p + "2/q", p + "3/q", p + "1/b"}},
      {{p + "1/q", p + "2/q", p + "3/q", p + "4/q", p + "5/q"},
       {p + "1/q", p + "2/q", p + "3/q", p + "4/q"}},
      {{p + "1/b", p + "2/b"}, {p + "1/q", p + "2/q", p + "1/b", p + "2/b"}},
      {{"https://a.qpic.cn/1", "https://a.qpic.cn/2", "https://a.qpic.cn/3", "https://a.qpic.cn/4",
        "https://a.qpic.cn/5"},
       {"https://a.qpic.cn/1", "https://a.qpic.cn/2", "https://a.qpic.cn/3",
        "https://a.qpic.cn/4"}},
      // The fallback test reads every URL, "/psc" or not.
      {{p + "1/q", p + "2/q", p + "3/q", "https://a.qpic.cn/4/q", "https://a.qpic.cn/5/q",
        "https://a.qpic.cn/6"},
       {p + "1/q", p + "2/q", p + "3/q", "https://a.qpic.cn/6"}},
      {{p + "1/b"}, {p + "1/q", p + "1/b"}},
      {{"https://example.com/x"}, {}},
      {Json::array(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.dump());
    EXPECT_EQ(attempts(c.values), c.want);
  }
}

TEST(Fingerprint, HashesTheExpansionAndEmptyIsTheDigestOfBrackets) {
  // The literal pins the digest itself, so a change in the hash helper cannot shift both sides of
  // the later comparisons together.
  EXPECT_EQ(kEmptyListDigest, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(fingerprint(Json::array()), kEmptyListDigest);
  // Neither value survives the filter, so this hashes like an empty list.
  EXPECT_EQ(fingerprint(Json::array({"https://example.com/x", 3})), kEmptyListDigest);
  const Json photo = {"http://a.qpic.cn/psc/x/b"};
  EXPECT_NE(fingerprint(photo), kEmptyListDigest);
  // The hashed text has a space after the comma, as Python's json.dumps writes it by default; a
  // compact form would give another digest.
  EXPECT_EQ(fingerprint(photo),
            core::sha256_hex(R"(["https://a.qpic.cn/psc/x/q", "https://a.qpic.cn/psc/x/b"])"));
  // Lists with the same expansion share the fingerprint.
  EXPECT_EQ(fingerprint(photo), fingerprint({"https://a.qpic.cn/psc/x/b", "//a.qpic.cn/psc/x/q"}));
}

TEST(Fingerprint, MatchesPythonJsonDumpsOfTheExpansion) {
  const std::vector<Json> lists = {
      {"https://a.qpic.cn/\xe7\x85\xa7\xe7\x89\x87/psc?/x/b&t=\x7f"},
      {"https://a.qpic.cn/\xf0\x9f\x98\x80\"q\\x\t\x01", "//b.qpic.cn/caf\xc3\xa9/m"},
      {"https://photo.store.qq.com/a/b?c=%E4%BD%A0&d=\xe2\x80\xa8"},
      {"https://a.qpic.cn/psc/1/b", "https://a.qpic.cn/psc/2/s", "https://a.qpic.cn/3"},
  };
  // The inner block closes the stream, so the lines are on disk before Python opens the file.
  const std::string path = ::testing::TempDir() + "media_fingerprint_cases.jsonl";
  {
    std::ofstream file(path, std::ios::binary);
    for (const Json& list : lists) {
      Json expanded = Json::array();
      for (const std::string& url : candidates(list)) expanded.push_back(url);
      file << core::dump_line(expanded) << '\n';
    }
  }
  const std::string command =
      "python3 -c 'import hashlib, json, sys\n"
      "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "    print(hashlib.sha256(json.dumps(json.loads(line)).encode()).hexdigest())' " +
      path;
  // As a shell runs it, its errors on the test's own standard error.
  testing::Child python({"/bin/sh", "-c", command}, testing::Environment::inherited(),
                        {.out = testing::Stream::pipe()});
  // Output is read to its end before waiting, since a child stuck on a full pipe would never exit.
  const std::string output = python.read_all();
  python.wait();
  std::string want;
  // Python's print ends each digest with a newline, so the wanted side adds one too.
  for (const Json& list : lists) want += fingerprint(list) + "\n";
  EXPECT_EQ(output, want);
  std::remove(path.c_str());
}

// An empty list still needs its own digest stored to count as done, and a matching digest does not
// help while the state is pending or failed.
TEST(NeedsQualityCheck, OnlyASavedSlotWithTheCurrentFingerprintIsDone) {
  const Json list = {"https://a.qpic.cn/psc/x/b"};
  Json merged = list;
  merged.push_back("https://b.qpic.cn/y");
  const std::string checked = fingerprint(list);
  struct Case {
    std::string state;
    std::optional<std::string> quality_checked;
    Json candidates;
    bool want;
  } cases[] = {
      {"saved", checked, list, false},
      {"saved", checked, merged, true},  // one more candidate was merged in
      {"saved", fingerprint(merged), merged, false},
      {"saved", std::nullopt, list, true},
      {"saved", kEmptyListDigest, Json::array(), false},
      {"pending", checked, list, true},
      {"failed", checked, list, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " " + c.candidates.dump());
    EXPECT_EQ(needs_quality_check(c.state, c.quality_checked, core::dump_ascii(c.candidates)),
              c.want);
    Json row = {{"state", c.state},
                {"quality_checked", c.quality_checked ? Json(*c.quality_checked) : Json(nullptr)},
                {"candidates", core::dump_ascii(c.candidates)}};
    EXPECT_EQ(needs_quality_check(row), c.want);
    // A row may hold its candidates as JSON text or as a parsed array, with the same answer.
    row["candidates"] = c.candidates;
    EXPECT_EQ(needs_quality_check(row), c.want);
  }
  // Cut-off JSON text is an error, not a reason to check again.
  EXPECT_THROW(needs_quality_check("saved", checked, "[\"x\""), core::ValueError);
  EXPECT_THROW(needs_quality_check(Json{{"state", 1}}), core::TypeError);
}

}  // namespace
}  // namespace velmora::media
