/*
 * Checks the timeline that is read from an archive: times, categories, merged likes and comments,
 * photo slots, filters, order and paging. The helpers timestamp, clean_content and shows_photo are
 * called directly; the other tests insert rows through the TimelineTest fixture and compare the
 * JSON page that timeline returns. Three tests run python3 and take its answers as the expected
 * ones. Tests that read naive times first fix the process time zone, which the Python child
 * inherits.
 */
#include "read/timeline.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/storage.h"
#include "core/json.h"
#include "read/pages.h"
#include "read/post_time.h"
#include "records/social.h"
#include "support/python.h"
#include "support/random_json.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace velmora::read {
namespace {

using core::Json;

// Sets TZ for the test process and the python3 it starts; restores it afterwards.
class ZoneScope {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // then makes the C library take up the new zone.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. The destructor then unsets it again, since a TZ set to an
  // empty text is a different state.
  std::optional<std::string> old_;
};

// Writes 32 lower-case hex digits, so the buffer needs 33 bytes with the closing null: 45 becomes
// thirty zeros and "2d". The zero padding makes text order equal number order, which the checks on
// posts with equal or no time rely on.
std::string id(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

// An archive filled row by row, so that ids, times and payloads are exactly what a case needs.
class TimelineTest : public ::testing::Test {
 protected:
  // The source id is the plain decimal number. Without a published time the post is dated by its
  // evidence, or not at all.
  void add_post(int n, const std::string& content = "x", Json published = nullptr) {
    archive.db.run("INSERT INTO posts VALUES (?, ?, ?, ?, '2024-01-01T00:00:00+00:00')", id(n),
                   std::to_string(n), content, published);
  }
  // A record that names no source is stored as "history" in the column, while its payload stays as
  // given. The key keeps counting across calls, so several records of one post stay separate rows.
  void add_evidence(int n, Json record) {
    static int key = 0;
    archive.db.run(
        "INSERT INTO evidence (post_id, source, record_key, payload) VALUES (?, ?, ?, ?)", id(n),
        record.value("source", "history"), std::to_string(++key), core::dump_line(record));
  }
  // The id is built from post and position, such as "m1_2", so that a test can update one slot by
  // name. Size and hash are fixed because expected texts spell them out.
  void add_media(int n, int position, const Json& candidates, const std::string& state = "saved") {
    archive.db.run(
        "INSERT INTO media (id, post_id, position, candidates, state, width, height, sha256) "
        "VALUES (?, ?, ?, ?, ?, 640, 480, ?)",
        "m" + std::to_string(n) + "_" + std::to_string(position), id(n), position,
        core::dump_ascii(candidates), state, std::string(64, 'a'));
  }
  // The default limit is larger than the number of posts any test here adds, so without a query
  // the whole timeline comes back as one page.
  Json page(const TimelineQuery& query = {.limit = 1000}) {
    archive::ReadTransaction read(archive.db);
    return timeline(archive.db, query);
  }
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  Json only_post() {
    const Json result = page();
    EXPECT_EQ(result["posts"].size(), 1u);
    return result["posts"][0];
  }

  // Declared before archive, which is opened in it, and therefore destroyed after it.
  testing::TempDir dir;
  archive::Archive archive{dir.path()};
};

// Numbers are cut to whole seconds and count only above zero: 1.9 gives 1, but 0.5 becomes 0 and
// is no time. Digit texts follow the same rule, so "000123" is 123 and "0000" is none. Values that
// do not fit a signed 64-bit integer are none as well, as number or as text.
TEST(Timestamp, NumbersDigitsAndOtherValues) {
  const Json nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Json value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {1600000000, 1600000000},
      {1.9, 1},
      {0.5, std::nullopt},
      {-5, std::nullopt},
      {0, std::nullopt},
      {"0", std::nullopt},
      {"000123", 123},
      {"0000", std::nullopt},
      {" 123", std::nullopt},
      {"１２３", std::nullopt},  // digits are ASCII only
      {nan, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {Json::array({1600000000}), std::nullopt},
      {Json::object(), std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::dump_line(c.value));
    EXPECT_EQ(timestamp(c.value), c.want);
  }
}

TEST(Timestamp, IsoTextsAgreeWithPython) {
  // Naive texts are local time: Shanghai's daylight saving years have both a gap and a fold.
  const ZoneScope zone("Asia/Shanghai");
  // Fractions are cut toward zero, so half a second before 1970 gives 0, and 1960 plus a quarter
  // second gives -315619199. Far dates show the rounding of a double: 32503680000.999999, in the
  // year 3000, is nearest to 32503680001 and yields that, while the 2019 text with the same
  // fraction still yields 1552000000.
  const std::vector<std::string> texts = {
      "2019-03-08T07:06:40+08:00",
      "2019-03-08T07:06:40.999999+08:00",
      "2020-01-01",
      "20200101T120000Z",
      "1969-12-31T23:59:59.5+00:00",
      "1960-01-01T00:00:00.25+00:00",
      "1988-04-17T02:30:00",  // skipped by the clock change
      "1988-09-11T01:30:00",  // repeated by the clock change
      "1988-07-01T12:00:00.5",
      "1950-01-01T00:00:00",
      "9999-12-31T23:59:59.999999+00:00",
      "3000-01-01T00:00:00.999999+00:00",
      "0001-01-01T00:00:00+00:00",
      "2020-13-01T00:00:00",
      "2020-02-30",
      "yesterday",
      "2020-01-01T00:00:00+24:00",
  };
  // A text that Python cannot parse or convert becomes null in the output, so the answers keep the
  // same positions as the inputs.
  const std::string script = R"(
import json, sys
from datetime import datetime
out = []
for text in json.load(open(sys.argv[1])):
    try:
        out.append(int(datetime.fromisoformat(text).timestamp()))
    except (ValueError, OverflowError, OSError):
        out.append(None)
print(json.dumps(out))
)";
  const Json want = core::parse_json(testing::run_python(script, Json(texts).dump()));
  // Stops here on a mismatch, because the loop indexes want by the position in texts.
  ASSERT_EQ(want.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const auto got = timestamp(Json(texts[i]));
    // No time is compared as JSON null, which is what the script prints for a rejected text. Here
    // 0 is a real answer and differs from null.
    EXPECT_EQ(got ? Json(*got) : Json(), want[i]);
  }
}

TEST(CleanContent, AgreesWithPythonLinesAndStrip) {
  // One literal is split after \x1c because a hex escape swallows every hex digit that follows it,
  // and the next character is an f.
  const std::vector<std::string> texts = {
      "  ：你好\n 世界 ",
      "：\n\n\n：正文",
      "甲：乙",
      "::x",
      ": \u3000 x",
      "\n\n:\n：\n  a\n\n\nb  \n\n",
      "a\rb\r\nc\vd\fe\x1c"
      "f\x1dg\x1eh\u0085i\u2028j\u2029k",
      "\x1f x \x1f",  // a separator that is white space but no line break
      "\u3000\u00a0 \t",
      ":",
      "",
      "：\r\n：\r\n",
      "x\xc2y",  // a stray byte is kept
  };
  // The rule in Python: strip each line, drop leading lines that are empty or a lone colon, then
  // remove one colon from the front of what is left. So "::x" keeps its second colon, and a colon
  // inside a line, as in "甲：乙", stays.
  const std::string script = R"(
import json, sys
def clean(text):
    lines = [line.strip() for line in text.splitlines()]
    while lines and lines[0] in ("", ":", "："):
        lines.pop(0)
    result = "\n".join(lines).strip()
    if result.startswith((":", "：")):
        result = result[1:].lstrip()
    return result
texts = [bytes.fromhex(t).decode("utf-8", "surrogateescape") for t in json.load(open(sys.argv[1]))]
print(json.dumps([clean(t).encode("utf-8", "surrogateescape").hex() for t in texts]))
)";
  // Texts travel as hex because one of them holds a stray byte that is not valid UTF-8 and could
  // not be carried as JSON text. On the Python side surrogateescape takes such a byte in and gives
  // it back unchanged.
  Json hex = Json::array();
  auto to_hex = [](const std::string& text) {
    std::string out;
    // The unsigned type matters for bytes above 0x7f: as a negative char, the shift would give a
    // negative index. 0xc2 gives 12 and 2, written "c2".
    for (const unsigned char c : text) {
      static const char* digits = "0123456789abcdef";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  for (const auto& text : texts) hex.push_back(to_hex(text));
  const Json want = core::parse_json(testing::run_python(script, hex.dump()));
  ASSERT_EQ(want.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(to_hex(clean_content(Json(texts[i]))), want[i]);
  }
  // Content need not be text: null reads as empty and a number as its digits.
  EXPECT_EQ(clean_content(nullptr), "");
  EXPECT_EQ(clean_content(5), "5");
}

// The argument is the JSON text of a candidate list, not a parsed value. One URL on a photo host
// is enough, wherever it stands in the list, but a photo host's name at the start of some other
// host does not count, nor does the /ac/ path. Text that is no JSON, or JSON that is no list,
// shows no photo.
TEST(ShowsPhoto, KeepsOnlyListsWithAPhotoHostUrl) {
  struct Case {
    const char* candidates;
    bool want;
  } cases[] = {
      {R"(["https://a.qpic.cn/x"])", true},
      {R"(["https://example.com/x", "//b.photo.store.qq.com/y"])", true},
      {R"(["https://example.com/x"])", false},
      {R"(["https://qpic.cn.evil.com/x"])", false},
      {R"(["https://a.qpic.cn/ac/x"])", false},
      {"[]", false},
      {R"([1, "https://a.qpic.cn/\u0078"])", true},  // the full reader's path
      {"not json", false},
      {R"({"a": 1})", false},
      {R"(["https://[::1/x", "https://a.qpic.cn/x"])", false},  // unsplittable URL first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidates);
    EXPECT_EQ(shows_photo(c.candidates), c.want);
  }
}

TEST_F(TimelineTest, PostWithoutEvidenceHasEveryFieldInOrder) {
  // Cleaning removes the colon line and the outer spaces. The content keeps the emoji code as
  // written, while its token has it in lower case.
  add_post(1, "：\n 你好[em]E12[/em] ", "2019-03-08T07:06:40+08:00");
  // Has no time, so it comes after the dated post, and its year label "未知" is left out of the list
  // of years.
  add_post(2, "");
  const Json result = page();
  EXPECT_EQ(
      core::dump_line(result),
      R"({"posts": [{"id": "00000000000000000000000000000001", "source_id": "1", "content": )"
      R"("你好[em]E12[/em]", "published_at": "2019-03-08T07:06:40+08:00", "created_at": )"
      R"("2024-01-01T00:00:00+00:00", "content_tokens": [{"type": "text", "text": "你好"}, )"
      R"({"type": "emoji", "code": "e12"}], "is_related": false, "category": "posts", "title": "", )"
      R"("notification_actions": [], "sort_time": 1552000000, "date": "2019年03月08日 07:06", )"
      R"("year": "2019", "time_basis": "published", "author": {}, "social_available": false, )"
      R"("likes": [], "like_count": 0, "comments": [], "comment_count": 0, "media": []}, )"
      R"({"id": "00000000000000000000000000000002", "source_id": "2", "content": "", )"
      R"("published_at": null, "created_at": "2024-01-01T00:00:00+00:00", "content_tokens": [], )"
      R"("is_related": false, "category": "posts", "title": "", "notification_actions": [], )"
      R"("sort_time": 0, "date": "时间待确认", "year": "未知", "time_basis": "unknown", )"
      R"("author": {}, "social_available": false, "likes": [], "like_count": 0, "comments": [], )"
      R"("comment_count": 0, "media": []}], "total": 2, "years": ["2019"], )"
      R"("category_counts": {"posts": 2, "interactions": 0, "gifts": 0, "blogs": 0}})");
}

TEST_F(TimelineTest, EffectiveTimeAndItsBasis) {
  // The publication time wins over interactions; without a usable one the smallest readable
  // interaction is taken. A sort_time of 0 stands for unknown, so a publication at exactly 1970
  // has no date, while -25200, seven hours earlier, is a valid time. Dates are shown in Shanghai
  // time: noon UTC in July 1988 is 21:00 there, with daylight saving.
  struct Case {
    const char* name;
    Json published;
    // Each value becomes an evidence record of its own, so the smallest has to be found across
    // records.
    std::vector<Json> interactions;
    std::int64_t sort_time;
    const char* basis;
    const char* date;
  } cases[] = {
      {"publication first",
       "2019-03-08T07:06:40+08:00",
       {100},
       1552000000,
       "published",
       "2019年03月08日 07:06"},
      {"smallest interaction, text or number",
       nullptr,
       {"1600000000", 1500000000, nullptr},
       1500000000,
       "interaction",
       "2017年07月14日 10:40"},
      {"unreadable interactions are ignored",
       nullptr,
       {0, "0", -5, "abc", Json::array()},
       0,
       "unknown",
       "时间待确认"},
      {"an unparseable publication counts as absent",
       "garbage",
       {1500000000},
       1500000000,
       "interaction",
       "2017年07月14日 10:40"},
      {"a millisecond value is no time", nullptr, {1600000000000LL}, 0, "unknown", "时间待确认"},
      {"a millisecond value does not hide a real one",
       nullptr,
       {1600000000000LL, "1500000000"},
       1500000000,
       "interaction",
       "2017年07月14日 10:40"},
      {"a publication at the epoch is none",
       "1970-01-01T00:00:00+00:00",
       {},
       0,
       "unknown",
       "时间待确认"},
      {"a publication no calendar shows",
       "9999-12-31T23:00:00-01:00",
       {1500000000},
       1500000000,
       "interaction",
       "2017年07月14日 10:40"},
      {"before 1970", "1969-12-31T12:00:00-05:00", {}, -25200, "published", "1970年01月01日 01:00"},
      {"daylight saving time in 1988",
       "1988-07-01T12:00:00+00:00",
       {},
       583761600,
       "published",
       "1988年07月01日 21:00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    add_post(++n, c.name, c.published);
    for (const Json& value : c.interactions) {
      add_evidence(n, {{"source", "history"}, {"interaction_time", value}});
    }
  }
  const Json posts = page()["posts"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page is ordered by time, not by case, so a post is found by its content, which is the
    // case name.
    const auto post = std::find_if(posts.begin(), posts.end(),
                                   [&](const Json& p) { return p["content"] == c.name; });
    ASSERT_NE(post, posts.end());
    EXPECT_EQ((*post)["sort_time"], c.sort_time);
    EXPECT_EQ((*post)["time_basis"], c.basis);
    EXPECT_EQ((*post)["date"], c.date);
    // The date begins with four ASCII digits, so its first four bytes are the year.
    EXPECT_EQ((*post)["year"], c.sort_time == 0 ? "未知" : std::string(c.date).substr(0, 4));
  }
}

TEST_F(TimelineTest, CategoryRelationTitleAndActions) {
  // Being mentioned or taking part makes a post related, and without a stated category it then
  // falls under interactions. A stated category goes first, and an unknown one is ignored. In the
  // last case the first category and the first title that is not empty win, and the actions lose
  // blanks and repeats and come out sorted: "评论" stands before "送礼" although it was stored later.
  struct Case {
    std::vector<Json> records;
    const char* category;
    bool related;
    const char* title;
    const char* actions;
  } cases[] = {
      {{}, "posts", false, "", "[]"},
      {{{{"relation", "mentioned"}}}, "interactions", true, "", "[]"},
      {{{{"relation", "participated"}}, {{"category", "posts"}}}, "posts", true, "", "[]"},
      {{{{"relation", "own"}}, {{"category", "bogus"}}}, "posts", false, "", "[]"},
      {{{{"category", "gifts"}, {"title", ""}, {"notification_action", "送礼"}},
        {{"category", "blogs"}, {"title", "日志"}, {"notification_action", "评论"}},
        {{"title", "后来"}, {"notification_action", "送礼"}},
        {{"notification_action", ""}}},
       "gifts",
       false,
       "日志",
       R"(["评论", "送礼"])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    add_post(++n);
    for (const Json& record : c.records) add_evidence(n, record);
  }
  const Json result = page();
  EXPECT_EQ(core::dump_line(result["category_counts"]),
            R"({"posts": 3, "interactions": 1, "gifts": 1, "blogs": 0})");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Json& post = result["posts"][i];  // untimed posts come in id order
    EXPECT_EQ(post["id"], id(static_cast<int>(i) + 1));
    EXPECT_EQ(post["category"], cases[i].category);
    EXPECT_EQ(post["is_related"], cases[i].related);
    EXPECT_EQ(post["title"], cases[i].title);
    EXPECT_EQ(core::dump_line(post["notification_actions"]), cases[i].actions);
  }
}

// The two main records overlap on purpose, so that each list has entries to merge and entries to
// keep apart.
TEST_F(TimelineTest, MergesLikesAndCommentsAcrossEvidence) {
  add_post(1);
  const Json person_a = {{"uin", "1"}, {"nickname", "甲"}};
  // The like by 乙 has no uin and can be matched by nickname alone. The plain string among the
  // likes is not an object and is dropped.
  add_evidence(1,
               {{"source", "visible"},
                {"author", Json::object()},
                {"likes", {person_a, {{"uin", ""}, {"nickname", "乙"}}, "not a like"}},
                {"comments",
                 {{{"uin", "3"},
                   {"nickname", "丙"},
                   {"content", "好@{uin:1,nick:甲,who:1}"},
                   {"time", 1600000000},
                   {"replies",
                    {{{"uin", "1"}, {"nickname", "甲"}, {"content", "[em]e1[/em]"}, {"time", 1}}}}},
                  {{"uin", "4"}, {"nickname", "丁"}, {"content", "早"}, {"time", "1600000001"}}}},
                {"like_count", "2"},
                {"comment_count", 1}});
  // A repeated like takes over the later nickname or extra field but keeps its place. The comment
  // by 丁 matches although its time is a number here and a text before. The one by 丙 has a date
  // text in place of the number, so it stays a second comment.
  add_evidence(1,
               {{"source", "history"},
                {"author", {{"uin", ""}, {"nickname", ""}}},
                {"likes",
                 {{{"uin", "1"}, {"nickname", "甲二"}},
                  {{"uin", ""}, {"nickname", "乙"}, {"extra", 1}},
                  {{"uin", "5"}, {"nickname", "戊"}}}},
                {"comments",
                 {{{"uin", "3"},
                   {"nickname", "丙"},
                   {"content", "好@{uin:1,nick:甲,who:1}"},
                   {"time", "2020年09月13日"},
                   {"reply_to", nullptr},
                   {"replies", Json::array()}},
                  {{"uin", "4"}, {"nickname", "丁丁"}, {"content", "早"}, {"time", 1600000001}}}},
                {"social_version", 2}});
  // Arrives after an author was already found, so it must change nothing.
  add_evidence(1, {{"source", "mobile"}, {"author", {{"uin", "9"}, {"nickname", "晚"}}}});
  const Json post = only_post();
  // The person object with empty fields is still the first non-empty author.
  EXPECT_EQ(core::dump_line(post["author"]), R"({"uin": "", "nickname": ""})");
  EXPECT_EQ(post["social_available"], true);
  EXPECT_EQ(core::dump_line(post["likes"]),
            R"([{"uin": "1", "nickname": "甲二"}, {"uin": "", "nickname": "乙", "extra": 1}, )"
            R"({"uin": "5", "nickname": "戊"}])");
  EXPECT_EQ(post["like_count"], 3);  // more merged likes than the record's "2"
  EXPECT_EQ(
      core::dump_line(post["comments"]),
      R"([{"uin": "3", "nickname": "丙", "content": "好@{uin:1,nick:甲,who:1}", "time": 1600000000, )"
      R"("replies": [{"uin": "1", "nickname": "甲", "content": "[em]e1[/em]", "time": 1, )"
      R"("content_tokens": [{"type": "emoji", "code": "e1"}]}], "content_tokens": [{"type": )"
      R"("text", "text": "好"}, {"type": "mention", "uin": "1", "nickname": "甲"}]}, )"
      R"({"uin": "4", "nickname": "丁丁", "content": "早", "time": 1600000001, "content_tokens": )"
      R"([{"type": "text", "text": "早"}], "replies": []}, )"
      R"({"uin": "3", "nickname": "丙", "content": "好@{uin:1,nick:甲,who:1}", "time": )"
      R"("2020年09月13日", "reply_to": null, "replies": [], "content_tokens": [{"type": "text", )"
      R"("text": "好"}, {"type": "mention", "uin": "1", "nickname": "甲"}]}])");
  // Three merged comments outnumber the 1 that the record states. The reply is not counted, or
  // this would be 4.
  EXPECT_EQ(post["comment_count"], 3);
}

TEST_F(TimelineTest, CountsAreTheLargestOfRecordsAndMergedLists) {
  // In the third case the text "7" beats 2.9, and the values that are no count, or are negative,
  // are passed over. In the last, a text too long for 64 bits and a text with a fraction both read
  // as nothing, which leaves 0.
  struct Case {
    std::vector<Json> counts;  // like_count and comment_count of each record
    int likes;                 // distinct likes, no comments
    std::int64_t like_count;
    std::int64_t comment_count;
  } cases[] = {
      {{12}, 3, 12, 12},
      {{}, 3, 3, 0},
      {{"7", 2.9, nullptr, "", "x", Json::array(), -4}, 1, 7, 7},
      {{"99999999999999999999999", "1.5"}, 0, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    add_post(++n);
    Json likes = Json::array();
    // Distinct uins keep the likes from being merged into one.
    for (int i = 0; i < c.likes; ++i) likes.push_back({{"uin", std::to_string(i)}});
    add_evidence(n, {{"likes", likes}, {"social_version", 2}});
    for (const Json& count : c.counts) {
      // One record per count, so the largest must be found across records as well as against the
      // merged list.
      add_evidence(n, {{"like_count", count}, {"comment_count", count}});
    }
  }
  const Json posts = page()["posts"];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(posts[i]["like_count"], cases[i].like_count);
    EXPECT_EQ(posts[i]["comment_count"], cases[i].comment_count);
  }
}

TEST_F(TimelineTest, OldHistoryEvidenceIsReadAgainFromItsMarkup) {
  const std::string markup =
      R"(<div class="f-nick"><a class="f-name">阿强</a><span class="state">赞了我的说说</span>)"
      R"(</div><li id="fct_777_311_0_1"></li><ul><li class="comments-item" data-uin="5" )"
      R"(data-nick="甲"><div class="comments-content"><a class="nickname">甲</a>：好看</div>)"
      R"(</li></ul>)";
  const Json stale = {{"uin", "999"}, {"nickname", "旧"}};
  struct Case {
    // Null means the field is left out. Only the number 2, also as 2.0, marks a record as current;
    // the text "2" does not, so that record is read again from its markup.
    Json version;
    bool reread;
  } cases[] = {{nullptr, true}, {1, true}, {"2", true}, {2, false}, {2.0, false}};
  int n = 0;
  for (const auto& c : cases) {
    add_post(++n);
    Json record = {{"source", "history"},
                   {"likes", {stale}},
                   {"comments", Json::array()},
                   {"evidence_html", markup}};
    if (!c.version.is_null()) record["social_version"] = c.version;
    add_evidence(n, record);
  }
  add_post(++n);  // empty markup is never read
  add_evidence(n, {{"likes", {stale}}, {"evidence_html", ""}});
  // Kept to show that reading the timeline writes nothing back: the payloads must be the same text
  // afterwards.
  const std::string before =
      core::dump_line(archive.db.rows("SELECT payload FROM evidence ORDER BY id"));

  // The expected likes come from the same parser that the archive's records use, so this test is
  // about when the markup is read, not about how it is parsed.
  const Json fresh = *records::history_social(markup);
  const Json posts = page()["posts"];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(posts[i]["likes"], cases[i].reread ? fresh["likes"] : Json::array({stale}));
    // The markup holds one comment and the stored list is empty, so the size tells which of the
    // two was used.
    EXPECT_EQ(posts[i]["comments"].size(), cases[i].reread ? 1u : 0u);
  }
  EXPECT_EQ(posts[std::size(cases)]["likes"], Json::array({stale}));
  EXPECT_EQ(core::dump_line(archive.db.rows("SELECT payload FROM evidence ORDER BY id")), before);
}

TEST_F(TimelineTest, KeepsOnlyPhotoSlotsOnPhotoHosts) {
  add_post(1, "两张");
  // Slots are added in the order 2, 0, 1 and must come back by position. Slot 2 qualifies through
  // its second candidate; slot 1 is dropped, and the others keep their position numbers.
  add_media(1, 2, {"https://example.com/a", "https://b.qpic.cn/late"}, "failed");
  add_media(1, 0, {"https://a.qpic.cn/first"}, "pending");
  add_media(1, 1, {"https://example.com/only"});
  add_post(2, "没有");
  add_media(2, 0, {"https://example.com/only"}, "failed");
  archive.db.run(
      "UPDATE media SET error = 'ValueError', failure_reasons = 'media_http_error:403' "
      "WHERE id = 'm1_2'");
  // A slot that is not failed shows no reasons, whatever the column holds.
  archive.db.run("UPDATE media SET failure_reasons = 'known_placeholder' WHERE id = 'm1_0'");

  const Json all = page();
  EXPECT_EQ(core::dump_line(all["posts"][0]["media"]),
            R"([{"id": "m1_0", "state": "pending", "position": 0, "error": null, "width": 640, )"
            R"("height": 480, "sha256": ")" +
                std::string(64, 'a') +
                R"(", "failure_reasons": null}, {"id": "m1_2", "state": "failed", "position": 2, )"
                R"("error": "ValueError", "width": 640, "height": 480, "sha256": ")" +
                std::string(64, 'a') + R"(", "failure_reasons": "media_http_error:403"}])");
  EXPECT_EQ(all["posts"][1]["media"], Json::array());

  // An archive that no writer of this version has upgraded yet reads as before, without reasons.
  archive.db.exec("ALTER TABLE media DROP COLUMN failure_reasons");
  // Entry 1 is slot 2, the failed one that showed a reason before the column was dropped.
  EXPECT_EQ(page()["posts"][0]["media"][1]["failure_reasons"], nullptr);
  const Json photos = page({.limit = 10, .photos_only = true});
  // The second post has a slot, but none on a photo host, so the photo filter leaves it out.
  EXPECT_EQ(photos["total"], 1);
  EXPECT_EQ(photos["posts"][0]["content"], "两张");
}

TEST_F(TimelineTest, FiltersSortAndPages) {
  // 45 posts: 40 dated in 2019 and 2020 (pairs share a time), 5 without time.
  for (int n = 1; n <= 45; ++n) {
    const bool dated = n <= 40;
    const std::string content = (n % 3 == 0 ? "猫" : "狗") + std::to_string(n);
    // The day is n % 10 / 2 + 1 in integer arithmetic, so 2, 3, 12 and 13 all fall on 2019-05-02
    // at noon, and their ids must decide the order among them.
    add_post(n, content,
             dated ? Json((n <= 20 ? "2019" : "2020") + std::string("-05-0") +
                          std::to_string(n % 10 / 2 + 1) + "T12:00:00+08:00")
                   : Json());
    // Gives 11 interactions, 4 to 44; the next line gives 9 posts with a photo, 5 to 45.
    if (n % 4 == 0) add_evidence(n, {{"relation", "mentioned"}});
    if (n % 5 == 0) add_media(n, 0, {"https://a.qpic.cn/" + std::to_string(n)});
  }
  const Json all = page();
  ASSERT_EQ(all["total"], 45);
  for (std::size_t i = 1; i < 45; ++i) {
    const Json& a = all["posts"][i - 1];
    const Json& b = all["posts"][i];
    const bool a_timed = a["time_basis"] != "unknown";
    const bool b_timed = b["time_basis"] != "unknown";
    // The required order: posts with a time first, then the later time first, then the smaller id.
    // Comparing the two bools with > is true only when a has a time and b has none.
    EXPECT_TRUE(a_timed > b_timed ||
                (a_timed == b_timed && (a["sort_time"] > b["sort_time"] ||
                                        (a["sort_time"] == b["sort_time"] && a["id"] < b["id"]))))
        << i;
  }
  EXPECT_EQ(all["posts"][44]["id"], id(45));
  EXPECT_EQ(core::dump_line(all["years"]), R"(["2020", "2019"])");

  // Kept for the loop below: the counts describe the whole archive and must stay the same under
  // every query.
  const Json counts = all["category_counts"];
  EXPECT_EQ(core::dump_line(counts),
            R"({"posts": 34, "interactions": 11, "gifts": 0, "blogs": 0})");
  // The total counts the matches before paging, shown what is left after offset and limit: with 45
  // matches, offset 30 leaves 15. Asking for the year "未知" finds nothing although five posts have
  // no time. "猫4" matches 42 and 45, both without time, so its list of years is empty.
  struct Case {
    TimelineQuery query;
    std::size_t total;
    std::size_t shown;
    const char* years;
  } cases[] = {
      {{.limit = 30, .offset = 30}, 45, 15, R"(["2020", "2019"])"},
      {{.limit = 30, .offset = 45}, 45, 0, R"(["2020", "2019"])"},
      {{.search = "猫", .limit = 100}, 15, 15, R"(["2020", "2019"])"},
      {{.search = "猫2", .limit = 100}, 3, 3, R"(["2020"])"},  // 21, 24 and 27
      // The year and photo filters leave `years` as search and category made it.
      {{.search = "猫2", .year = "2019", .limit = 100}, 0, 0, R"(["2020"])"},
      {{.year = "2019", .limit = 100}, 20, 20, R"(["2020", "2019"])"},
      {{.year = "未知", .limit = 100}, 0, 0, R"(["2020", "2019"])"},
      {{.limit = 100, .photos_only = true}, 9, 9, R"(["2020", "2019"])"},
      {{.limit = 100, .category = "interactions"}, 11, 11, R"(["2020", "2019"])"},
      {{.year = "2020", .limit = 100, .category = "interactions"}, 5, 5, R"(["2020", "2019"])"},
      // 4, 24, 40 and 44 (without time).
      {{.search = "4", .limit = 100, .category = "interactions"}, 4, 4, R"(["2020", "2019"])"},
      {{.search = "猫4", .limit = 100}, 2, 2, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.search + "|" + c.query.year + "|" + c.query.category);
    const Json result = page(c.query);
    EXPECT_EQ(result["total"], c.total);
    EXPECT_EQ(result["posts"].size(), c.shown);
    EXPECT_EQ(core::dump_line(result["years"]), c.years);
    EXPECT_EQ(result["category_counts"], counts);
    for (const Json& post : result["posts"]) {
      EXPECT_NE(post["content"].get<std::string>().find(c.query.search), std::string::npos);
    }
  }
}

// The payload is valid JSON but not an object. The whole read fails then; the record is not
// skipped.
TEST_F(TimelineTest, MalformedPayloadFailsAsValueError) {
  add_post(1);
  archive.db.run(
      "INSERT INTO evidence (post_id, source, record_key, payload) VALUES (?, 'x', 'k', '[1]')",
      id(1));
  EXPECT_THROW(page(), core::ValueError);
}

TEST_F(TimelineTest, TimesAgreeWithPythonZoneinfo) {
  // Daylight saving edges of 1986-91, interaction-time posts and a naive publication time read
  // in a zone of its own.
  const ZoneScope zone("America/New_York");
  // The first two are neighbouring seconds on either side of the change to daylight saving time in
  // 1986. The next two both show 01:30 on the Shanghai clock but lie an hour apart, because that
  // hour was repeated.
  const std::vector<Json> published = {"1986-05-04T01:59:59+08:00",   "1986-05-04T03:00:00+09:00",
                                       "1986-09-14T01:30:00+09:00",   "1986-09-14T01:30:00+08:00",
                                       "1988-04-17T02:30:00+08:00",   "1991-09-15T00:59:59+09:00",
                                       "2019-03-07T23:06:40+00:00",   "1988-09-11T01:30:00",
                                       "2024-02-29T16:00:00.9+00:00", "1969-12-31T12:00:00-05:00"};
  // These sit on the clock changes of 1986 and 1991, with 515527199 and 515527200 as the last
  // second before one and the first after it. The last value is in milliseconds and gives no time.
  const std::vector<Json> interactions = {515527199,   "515527200", 527014799,  527014800,
                                          "671565600", 684867599,   1e9 + 0.75, 1600000000000LL};
  int n = 0;
  for (const Json& text : published) add_post(++n, "p", text);
  for (const Json& value : interactions) {
    add_post(++n);
    add_evidence(n, {{"source", "mobile"}, {"interaction_time", value}});
    add_evidence(n, {{"source", "visible"}, {"interaction_time", 1}});  // not for statistics
  }
  // The script reads the same archive file and inherits TZ, so the naive publication time means
  // New York time on both sides.
  const testing::Outcome oracle = testing::run_command(
      "python3 '" + std::string(VELMORA_SOURCE_DIR) + "/tests/read/timeline_oracle.py' --expect '" +
      (dir.path() / "archive.sqlite3").string() + "'");
  ASSERT_EQ(oracle.status, 0);
  const Json want = core::parse_json(oracle.out);
  const Json result = page();
  Json got = Json::array();
  for (const Json& post : result["posts"]) {
    // Reduced to the fields the script prints, in the same order, because the comparison is made
    // on text. The ids are among them, so the order of the posts is compared too.
    got.push_back({{"id", post["id"]},
                   {"sort_time", post["sort_time"]},
                   {"date", post["date"]},
                   {"year", post["year"]},
                   {"time_basis", post["time_basis"]}});
  }
  EXPECT_EQ(core::dump_line(got), core::dump_line(want["posts"]));
  EXPECT_EQ(result["years"], want["years"]);
}

}  // namespace
}  // namespace velmora::read
