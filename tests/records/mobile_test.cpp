/*
 * Checks how items of the mobile feed become stored records and how photos are collected from
 * nested content. Feeds are written as JSON text, parsed, and passed to mobile_record() or
 * mobile_photos(); the results are compared as serialized lines, which also fixes member order and
 * value types. Items of other authors or without an id give no record, while wrong shapes in the
 * account's own items raise typed errors. A run over random items and a very deeply nested one
 * cover input that no table lists.
 */
#include "records/mobile.h"

#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "support/random_json.h"

namespace velmora::records {
namespace {

using core::Json;

// Turns "no record" into the word absent, so the tables can hold both outcomes as plain strings.
// Invalid JSON in a feed would fail in the parser before the reader is reached.
std::string record_line(const char* feed, std::string_view uin = "10001") {
  const std::optional<Json> record = mobile_record(core::parse_json(feed), uin);
  return record ? core::dump_line(*record) : "absent";
}

std::string photos_line(const char* content) {
  return core::dump_line(mobile_photos(core::parse_json(content)));
}

TEST(MobileRecord, BuildsTheWholeMobileRecordInStoredOrder) {
  // The numeric uin comes out as the string "10001", while dates keep the type they had. In the
  // first picture the address with /ac/ is left out. In the second, "-1" is placed before "0"
  // despite its position, and its address starting with // gains https:. The comment with a null
  // user stays as an empty entry, and main_comment is appended last.
  const char* feed = R"({
    "comm": {"feedskey": "fk", "time": 1700000000},
    "original": {
      "cell_userinfo": {"user": {"uin": 10001, "nickname": "Me"}},
      "cell_id": {"cellid": "cid"},
      "cell_summary": {"summary": "hello"},
      "cell_pic": {"picdata": [
        {"photourl": {"1": {"url": "https://a.qpic.cn/1"}, "0": {"url": "https://a.qpic.cn/ac/0"}}},
        {"busi_param": {"0": "https://a.qpic.cn/2b", "-1": "//a.qpic.cn/2a"}}]},
      "cell_comment": {
        "comments": [{"user": {"uin": "7", "nickname": "C"}, "content": "c1", "date": 1700000001},
                     {"user": null}],
        "main_comment": {"user": {"uin": 8}, "content": "main", "date": "1700000002"}}
    }})";
  EXPECT_EQ(
      record_line(feed),
      R"({"source": "mobile", "record_key": "fk", "source_id": "cid", "published_at": null, )"
      R"("interaction_time": 1700000000, "content": "hello", )"
      R"("photos": [["https://a.qpic.cn/1"], ["https://a.qpic.cn/2a", "https://a.qpic.cn/2b"]], )"
      R"("author": {"uin": "10001", "nickname": "Me"}, )"
      R"("comments": [{"uin": "7", "nickname": "C", "content": "c1", "time": 1700000001, )"
      R"("replies": []}, {"uin": "", "nickname": "", "content": "", "time": null, "replies": []}, )"
      R"({"uin": "8", "nickname": "", "content": "main", "time": "1700000002", "replies": []}]})");
}

// The author is checked before the rest is read, which is why the malformed comment part of a
// foreign item does no harm. A cellid of 0 counts as no id, while 42 becomes "42" and also serves
// as the record key when feedskey is empty.
TEST(MobileRecord, KeepsOnlyTheAccountsOwnIdentifiedItems) {
  struct Case {
    const char* feed;
    const char* want;  // a piece of the record line, or "absent"
  } cases[] = {
      // Another author's item is absent even when the rest is malformed.
      {R"({"original": {"cell_userinfo": {"user": {"uin": "10002"}}, "cell_id": {"cellid": "c"},
           "cell_comment": [1]}})",
       "absent"},
      {R"({"original": {"cell_id": {"cellid": "c"}}})", "absent"},
      {R"({"original": {"cell_userinfo": {"user": {"uin": "10001"}}, "cell_id": {}}})", "absent"},
      {R"({"original": {"cell_userinfo": {"user": {"uin": "10001"}}, "cell_id": {"cellid": 0}}})",
       "absent"},
      {R"({"original": {"cell_userinfo": {"user": {"uin": "10001"}}, "cell_id": {"cellid": 42}},
           "comm": {"feedskey": ""}})",
       R"("record_key": "42", "source_id": "42", "published_at": null, "interaction_time": null, )"
       R"("content": "", "photos": [], "author": {"uin": "10001", "nickname": ""}, )"
       R"("comments": []})"},
      // Empty path members count as empty objects.
      {R"({"original": {"cell_userinfo": {"user": {"uin": "10001"}}, "cell_id": {"cellid": "c"},
           "cell_summary": "", "cell_comment": {"comments": 0, "main_comment": {"content": ""}}},
           "comm": []})",
       R"("content": "", "photos": [], "author": {"uin": "10001", "nickname": ""}, )"
       R"("comments": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed);
    const std::string line = record_line(c.feed);
    // Wrapped in a string_view to compare the characters; comparing two const char pointers would
    // compare addresses.
    if (std::string_view(c.want) == "absent") {
      EXPECT_EQ(line, "absent");
    } else {
      EXPECT_NE(line.find(c.want), std::string::npos) << line;
      // None of the feeds in this table contains the text "like", so finding it in the line would
      // mean the reader had added such a member itself.
      EXPECT_EQ(line.find("like"), std::string::npos) << "mobile records carry no likes";
    }
  }
}

// An object with at least one accepted address is a photo and its children are left alone; without
// one the walk goes on into its members. Comment, like, video and user parts are skipped at the
// top level and, as the inner cell_userinfo shows, further down too.
TEST(MobilePhotos, WalksContentDepthFirstAndTakesEachPhotoOnce) {
  // In the sharing row the second photo repeats /2 from the first, so it is dropped together with
  // its new address /3, and /4 follows as the second result. Merging would have put /3 into the
  // first photo.
  struct Case {
    const char* name;
    const char* content;
    const char* want;
  } cases[] = {
      {"depth first in member order",
       R"({"a": {"b": [{"busi_param": {"0": "https://a.qpic.cn/1"}}]},
           "c": {"busi_param": {"0": "https://a.qpic.cn/2"}}})",
       R"([["https://a.qpic.cn/1"], ["https://a.qpic.cn/2"]])"},
      {"a photo's children are not walked",
       R"([{"busi_param": {"-1": "https://a.qpic.cn/1"},
            "more": {"busi_param": {"0": "https://a.qpic.cn/2"}}}])",
       R"([["https://a.qpic.cn/1"]])"},
      {"a photo sharing one URL is dropped, not merged",
       R"([{"busi_param": {"-1": "https://a.qpic.cn/1", "0": "https://a.qpic.cn/2"}},
           {"photourl": {"x": {"url": "https://a.qpic.cn/3"}, "y": {"url": "https://a.qpic.cn/2"}}},
           {"photourl": {"x": {"url": "https://a.qpic.cn/4"}}}])",
       R"([["https://a.qpic.cn/1", "https://a.qpic.cn/2"], ["https://a.qpic.cn/4"]])"},
      {"skipped members hold no photos of the post",
       R"({"cell_comment": {"busi_param": {"0": "https://a.qpic.cn/c"}},
           "cell_like": [{"busi_param": {"0": "https://a.qpic.cn/l"}}],
           "cell_video": {"busi_param": {"0": "https://a.qpic.cn/v"}},
           "inner": {"cell_userinfo": {"busi_param": {"0": "https://a.qpic.cn/u"}}},
           "pics": [{"busi_param": {"0": "https://a.qpic.cn/p"}}]})",
       R"([["https://a.qpic.cn/p"]])"},
      {"only accepted URLs make a photo; an object without any is walked",
       R"({"busi_param": {"0": 5, "-1": "https://a.qpic.cn/ac/x"},
           "photourl": {"a": {"url": "https://a.qpic.cn/ac/y"}, "b": "https://a.qpic.cn/z"},
           "child": {"photourl": {"a": {"url": "https://a.qpic.cn/ok"}}}})",
       R"([["https://a.qpic.cn/ok"]])"},
      {"the content itself can be the photo", R"({"busi_param": {"0": "https://a.qpic.cn/1"}})",
       R"([["https://a.qpic.cn/1"]])"},
      {"scalars hold nothing", R"([1, "https://a.qpic.cn/1", null, true])", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(photos_line(c.content), c.want);
  }
}

TEST(MobilePhotos, DeepNestingNeedsNoDeepStack) {
  Json content = {{"busi_param", {{"0", "https://a.qpic.cn/deep"}}}};
  // Wraps the value in one more array on each pass, 200,000 levels in the end. Moving it matters:
  // a copy would duplicate the whole chain built so far every time.
  for (int i = 0; i < 200000; ++i) content = Json::array({std::move(content)});
  // A walk that called itself per level would need 200,000 nested calls to reach the photo, so the
  // content has to be walked with a stack kept on the heap or something equivalent.
  EXPECT_EQ(core::dump_line(mobile_photos(content)), R"([["https://a.qpic.cn/deep"]])");
}

TEST(MobileRecord, WrongShapesFailAsTypeError) {
  // Where a comment or comm part is wrong, the item first names the account and a valid id,
  // because otherwise it would be absent before that part was read. Empty values such as "" or 0
  // pass as empty objects in the test above; here the values are non-empty and of the wrong type.
  const char* feeds[] = {
      "5",
      "null",
      R"({"original": [1]})",
      R"({"original": {"cell_userinfo": "someone"}})",
      R"({"original": {"cell_userinfo": {"user": {"uin": "10001"}}, "cell_id": {"cellid": "c"},
          "cell_comment": {"comments": [[1]]}}})",
      R"({"original": {"cell_userinfo": {"user": {"uin": "10001"}}, "cell_id": {"cellid": "c"},
          "cell_comment": {"comments": {"a": {}}}}})",
      R"({"original": {"cell_userinfo": {"user": {"uin": "10001"}}, "cell_id": {"cellid": "c"},
          "cell_comment": {"main_comment": "text"}}})",
      R"({"original": {"cell_userinfo": {"user": {"uin": "10001"}}, "cell_id": {"cellid": "c"},
          "cell_comment": {"comments": [{"user": [1]}]}}})",
      R"({"original": {"cell_userinfo": {"user": {"uin": "10001"}}, "cell_id": {"cellid": "c"}},
          "comm": [1]})",
  };
  for (const char* feed : feeds) {
    SCOPED_TRACE(feed);
    EXPECT_THROW(mobile_record(core::parse_json(feed), "10001"), core::TypeError);
  }
}

TEST(MobileRecord, MalformedItemsFailOnlyWithTypedErrors) {
  // The fixed seed produces the same items on every run, so a failure can be repeated.
  std::mt19937 random(20240612);
  for (int i = 0; i < 5000; ++i) {
    Json feed = testing::random_json(random, {"original", "cell_userinfo",
                                              "user",     "uin",
                                              "nickname", "cell_id",
                                              "cellid",   "cell_summary",
                                              "summary",  "cell_comment",
                                              "comments", "main_comment",
                                              "content",  "date",
                                              "comm",     "feedskey",
                                              "time",     "busi_param",
                                              "photourl", "url",
                                              "-1",       "0"});
    // Make most items the account's own so that the parser reads past the author check.
    if (feed.is_object() && feed.contains("original") && feed["original"].is_object()) {
      // Replaces whatever was generated with the number passed to mobile_record() below. The valid
      // id is set only for even i, so odd items keep their random cell_id or have none, and the id
      // checks are exercised as well.
      feed["original"]["cell_userinfo"] = {{"user", {{"uin", "1"}}}};
      if (i % 2 == 0) feed["original"]["cell_id"] = {{"cellid", "c"}};
    }
    try {
      // The record is ignored, since the outcome of a random item is not known in advance; what
      // counts is the kind of exception. Typed errors are an accepted answer to a malformed item.
      mobile_record(feed, "1");
    } catch (const core::Error&) {
    } catch (const std::exception& error) {
      // Reports the item with the message and lets the loop continue, so one run can show several
      // failing items.
      ADD_FAILURE() << core::dump_line(feed) << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace velmora::records
