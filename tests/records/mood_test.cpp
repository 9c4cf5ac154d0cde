/*
 * Checks the conversion of one mood item, given as JSON, into the record stored for it. Most cases
 * go through mood_record, which gives no record for an item without an identifier and otherwise
 * one object that combines the item's own fields with its photos, people and comments. Results are
 * compared as a whole line, as a fragment of that line or as a single member, depending on how
 * much of the record a case concerns. Bad input is told apart by error type: TypeError for a wrong
 * shape, ValueError for a value that cannot be read.
 */
#include "records/mood.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "records/social.h"
#include "support/random_json.h"

namespace velmora::records {
namespace {

using core::Json;

// The record as one line of stored JSON (member order included), or "absent".
std::string record_line(const char* mood) {
  // Errors from parsing or from mood_record are not caught here, so "absent" means an empty result
  // and nothing else. It cannot be confused with a record, whose line starts with a brace.
  const std::optional<Json> record = mood_record(core::parse_json(mood));
  return record ? core::dump_line(*record) : "absent";
}

TEST(MoodRecord, BuildsTheWholeVisibleRecordInStoredOrder) {
  // Several inputs are there to be passed over: the top-level nickname loses to name, the text in
  // likelist is skipped, and the empty nickname of the first comment gives way to its name. The
  // reply has no create_time and the second comment has no content, which shows their defaults,
  // null and "".
  const char* mood = R"({
    "tid": "abc", "content": "hi", "created_time": 1700000000, "uin": 10001,
    "name": "Me", "nickname": "ignored",
    "pic": [{"url1": "https://a.qpic.cn/1", "smallurl": "//a.qpic.cn/s"}],
    "likelist": ["not an object", {"uin": "7", "name": "Liker"}],
    "commentlist": [
      {"uin": 8, "nickname": "", "name": "Named", "content": "c1", "create_time": 1700000001,
       "list_3": [{"uin": "9", "nickname": "R", "content": "r1"}]},
      {"uin": 9, "nickname": "Nick"}
    ]})";
  // The comparison is exact, so adding, renaming or moving a member of the record breaks it. The
  // two counts have different defaults: without likenum, like_count is 0 although one like is
  // listed, while comment_count without cmtnum is the number of comments, 2 here, with the reply
  // not counted.
  EXPECT_EQ(
      record_line(mood),
      R"({"source": "visible", "record_key": "abc", "source_id": "abc", "content": "hi", )"
      R"("published_at": "2023-11-14T22:13:20+00:00", )"
      R"("photos": [["https://a.qpic.cn/1", "https://a.qpic.cn/s"]], )"
      R"("author": {"uin": "10001", "nickname": "Me"}, )"
      R"("likes": [{"uin": "7", "nickname": "Liker"}], )"
      R"("comments": [{"uin": "8", "nickname": "Named", "content": "c1", "time": 1700000001, )"
      R"("replies": [{"uin": "9", "nickname": "R", "content": "r1", "time": null}]}, )"
      R"({"uin": "9", "nickname": "Nick", "content": "", "time": null, "replies": []}], )"
      R"("like_count": 0, "comment_count": 2})");
}

// Null, 0, false and empty text all count as no identifier. A number that does count is stored as
// text, so 123 becomes "123" in both record_key and source_id.
TEST(MoodRecord, NeedsAnIdentifier) {
  struct Case {
    const char* mood;
    const char* key;  // nullptr: absent
  } cases[] = {
      {R"({"content": "x"})", nullptr},
      {R"({"tid": null})", nullptr},
      {R"({"tid": 0})", nullptr},
      {R"({"tid": ""})", nullptr},
      {R"({"tid": false})", nullptr},
      {R"({"tid": 123})", R"("record_key": "123", "source_id": "123")"},
      {R"({"tid": "0"})", R"("record_key": "0", "source_id": "0")"},  // text "0" is not empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mood);
    const std::string line = record_line(c.mood);
    if (c.key == nullptr) {
      EXPECT_EQ(line, "absent");
    } else {
      // Each expected fragment spans two neighbouring members, so this also requires source_id to
      // follow record_key directly.
      EXPECT_NE(line.find(c.key), std::string::npos) << line;
    }
  }
}

TEST(MoodRecord, PublishedAtIsUtcSecondsFromCreatedTime) {
  struct Case {
    // Both sides are Json so that one table can mix null, numbers, text and lists. Empty values of
    // each kind mean that no time is known and give null. The last two rows are the outermost
    // seconds accepted, the start of year 1 and the end of year 9999; the next test goes one
    // second past each.
    Json created_time;
    Json want;
  } cases[] = {
      {nullptr, nullptr},
      {0, nullptr},
      {"", nullptr},
      {Json::array(), nullptr},
      {1700000000, "2023-11-14T22:13:20+00:00"},
      {"1700000000", "2023-11-14T22:13:20+00:00"},
      {" 1700000000\n", "2023-11-14T22:13:20+00:00"},
      {"0", "1970-01-01T00:00:00+00:00"},  // a non-empty text
      {-1, "1969-12-31T23:59:59+00:00"},
      {"-1", "1969-12-31T23:59:59+00:00"},
      {1.9, "1970-01-01T00:00:01+00:00"},  // truncated toward zero
      {-1.9, "1969-12-31T23:59:59+00:00"},
      // Shanghai had DST in 1987; the stored time is UTC whatever the zone did.
      {544000000, "1987-03-29T07:06:40+00:00"},
      {-62135596800, "0001-01-01T00:00:00+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created_time.dump());
    const auto record = mood_record(Json{{"tid", "t"}, {"created_time", c.created_time}});
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("published_at"), c.want);
  }
}

TEST(MoodRecord, RefusesCreatedTimesThatAreNoWholeSeconds) {
  // Text must be a whole number from end to end, so "1.5" is refused although the number 1.9 is
  // accepted and truncated. An underscore has to stand between digits. The last value, 2^64 - 1,
  // must not wrap to -1 in a signed conversion, since -1 is a valid time one second before 1970.
  const Json values[] = {"1.5",
                         "12a",
                         "+",
                         "1_",
                         "_1",
                         "1e9",
                         1e20,
                         -1e20,
                         253402300800,
                         "-62135596801",
                         "99999999999999999999999999",
                         18446744073709551615u};
  for (const Json& value : values) {
    SCOPED_TRACE(value.dump());
    EXPECT_THROW(mood_record(Json{{"tid", "t"}, {"created_time", value}}), core::ValueError);
  }
  // Python's int() spelling of whole numbers is accepted.
  EXPECT_EQ(mood_record(Json{{"tid", "t"}, {"created_time", "+1_0"}})->at("published_at"),
            "1970-01-01T00:00:10+00:00");
  // A non-empty object is the wrong kind of value rather than a badly written number, hence the
  // other error type. An empty list, by contrast, was taken as no time above.
  EXPECT_THROW(mood_record(Json{{"tid", "t"}, {"created_time", {{"a", 1}}}}), core::TypeError);
}

TEST(MoodRecord, PhotoCandidatesFollowTheSourceOrderOnce) {
  struct Case {
    const char* name;
    const char* pic;
    // The outer list has one entry per photo and each inner list holds that photo's candidates in
    // order of preference. That order does not come from the input: the first case writes "0"
    // before "-1" in busi_param, yet the URL under "-1" comes first.
    const char* want;
  } cases[] = {
      {"object rawUrl comes after busi_param and photourl",
       R"([{"rawUrl": {"url": "https://a.qpic.cn/raw"}, "smallurl": "https://a.qpic.cn/s",
            "busi_param": {"0": "https://a.qpic.cn/b0", "-1": "https://a.qpic.cn/b1"},
            "photourl": {"9": {"url": "https://a.qpic.cn/p9"}, "1": {"url": "https://a.qpic.cn/p1"},
                         "2": "https://a.qpic.cn/not-an-object"}}])",
       R"([["https://a.qpic.cn/b1", "https://a.qpic.cn/b0", "https://a.qpic.cn/p9", )"
       R"("https://a.qpic.cn/p1", "https://a.qpic.cn/raw", "https://a.qpic.cn/s"]])"},
      {"text forms first, then sizes from large to small",
       R"([{"url": "https://a.qpic.cn/u", "url3": {"url": "https://a.qpic.cn/3"},
            "originalUrl": "https://a.qpic.cn/o", "rawUrl": "https://a.qpic.cn/r"}])",
       R"([["https://a.qpic.cn/r", "https://a.qpic.cn/o", "https://a.qpic.cn/3", )"
       R"("https://a.qpic.cn/u"]])"},
      {"one URL met three times is kept once, first",
       R"([{"url1": "https://a.qpic.cn/x", "rawUrl": "https://a.qpic.cn/x",
            "photourl": {"0": {"url": "https://a.qpic.cn/x"}}, "url": "https://a.qpic.cn/y"}])",
       R"([["https://a.qpic.cn/x", "https://a.qpic.cn/y"]])"},
      {"protocol-relative gains https:, /ac/ paths are dropped",
       R"([{"url2": " //a.qpic.cn/p ", "url1": "https://a.qpic.cn/ac/x",
            "url": "https://a.qpic.cn/y?u=/ac/"}])",
       R"([["https://a.qpic.cn/p", "https://a.qpic.cn/y?u=/ac/"]])"},
      {"a photo without usable URL takes no position",
       R"([{"url": "https://a.qpic.cn/1"}, {"url": 5, "busi_param": "x", "smallurl": "ftp://x/y"},
           {"url": "https://a.qpic.cn/3"}])",
       R"([["https://a.qpic.cn/1"], ["https://a.qpic.cn/3"]])"},
      {"empty pic", R"("")", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pic value is parsed on its own, so a case can also give something other than a list,
    // such as the empty text that yields no photos.
    const Json mood = {{"tid", "t"}, {"pic", core::parse_json(c.pic)}};
    EXPECT_EQ(core::dump_line(mood_record(mood)->at("photos")), c.want);
  }
}

// Text "0" is a given count and is kept, whereas the number 0 is treated like a missing one. With
// two comments listed, cmtnum "0" therefore stays "0", but cmtnum 0 becomes 2.
TEST(MoodRecord, CountsStayAsTheServiceGaveThem) {
  struct Case {
    const char* extra;
    const char* want;
  } cases[] = {
      {"", R"("like_count": 0, "comment_count": 2)"},
      {R"(, "likenum": "0", "cmtnum": "0")", R"("like_count": "0", "comment_count": "0")"},
      {R"(, "likenum": 0, "cmtnum": 0)", R"("like_count": 0, "comment_count": 2)"},
      {R"(, "likenum": 5, "cmtnum": "7")", R"("like_count": 5, "comment_count": "7")"},
  };
  for (const auto& c : cases) {
    // The extra members are spliced in before the closing brace, so a non-empty one has to begin
    // with a comma.
    const std::string mood =
        std::string(R"({"tid": "t", "commentlist": [{"uin": 1}, {"uin": 2}])") + c.extra + "}";
    SCOPED_TRACE(mood);
    const std::string line = record_line(mood.c_str());
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
  }
}

TEST(MoodRecord, AuthorComesFromUinAndNameOnly) {
  // visible_social is called directly, which needs no tid. A lone nickname on the item leaves the
  // author's nickname empty.
  EXPECT_EQ(core::dump_line(visible_social(core::parse_json(R"({"nickname": "N"})"))["author"]),
            R"({"uin": "", "nickname": ""})");
  // For a person, an empty nickname falls back to name, and that value keeps its type: 3 stays a
  // number. A uin of 0 becomes empty text.
  EXPECT_EQ(core::dump_line(person(core::parse_json(R"({"uin": 0, "nickname": "", "name": 3})"))),
            R"({"uin": "", "nickname": 3})");
}

TEST(MoodRecord, WrongShapesFailAsTypeError) {
  // Emptiness is forgiven but a wrong kind is not: an empty text passes for pic elsewhere, while a
  // filled object fails here. Entries of pic, commentlist and list_3 must be objects, unlike those
  // of likelist, where a stray text is skipped.
  const char* moods[] = {
      "5",
      "null",
      R"(["tid"])",
      R"({"tid": "t", "pic": [["https://a.qpic.cn/x"]]})",
      R"({"tid": "t", "pic": [null]})",
      R"({"tid": "t", "pic": {"a": {"url": "https://a.qpic.cn/x"}}})",
      R"({"tid": "t", "likelist": 3})",
      R"({"tid": "t", "commentlist": ["text"]})",
      R"({"tid": "t", "commentlist": [{"list_3": [1]}]})",
      R"({"tid": "t", "commentlist": [{"list_3": {"a": 1}}]})",
  };
  for (const char* mood : moods) {
    SCOPED_TRACE(mood);
    EXPECT_THROW(mood_record(core::parse_json(mood)), core::TypeError);
  }
  // An authority that cannot be split is the URL rules' value error, passed on.
  EXPECT_THROW(mood_record(core::parse_json(R"({"tid": "t", "pic": [{"url": "https://[x/y"}]})")),
               core::ValueError);
}

// Whatever the shape of an item built from the fields the parser reads, only our own typed errors
// may come out, never a JSON library exception.
TEST(MoodRecord, MalformedItemsFailOnlyWithTypedErrors) {
  // The fixed seed gives the same sequence of items on each run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  for (int i = 0; i < 5000; ++i) {
    // The top level is random too, so some items are bare scalars or lists. The names "-1" and "0"
    // are sizes looked up inside busi_param and photourl.
    const Json mood = testing::random_json(
        random, {"tid",      "content",    "created_time", "uin",     "name",
                 "nickname", "pic",        "likelist",     "likenum", "commentlist",
                 "cmtnum",   "list_3",     "create_time",  "rawUrl",  "url",
                 "url1",     "busi_param", "photourl",     "-1",      "0"});
    // Both a returned record and a typed error are fine, so neither is checked further. Any other
    // standard exception is reported with the item that caused it, and the loop goes on to the
    // next item.
    try {
      mood_record(mood);
    } catch (const core::Error&) {
    } catch (const std::exception& error) {
      ADD_FAILURE() << core::dump_line(mood) << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace velmora::records
