/*
 * Checks how activity_record turns a card, a JSON object with markup under html and an optional
 * abstime, into a history record for one account, or into an empty optional when the card is not
 * kept. Most tests build their markup by joining head(), which supplies the actor and action, with
 * small fragments, and pass it through activity(), which wraps it with card(). Only the
 * whole-record test reads a fixture. The tests share constants and helpers but no mutable state,
 * so they can run in any order.
 */
#include "records/activities.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/python.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"

namespace velmora::records {
namespace {

using core::Json;

// The account the records are built for. Markup carrying this uin counts as the account's own,
// while 20002 stands for somebody else and 30003 is the actor written by head().
constexpr const char* kAccount = "10001";

std::string read_fixture(const std::string& name) {
  return testing::read_test_file("records/fixtures/" + name);
}

// A null abstime leaves the key out altogether, so the default models a card that has no time of
// its own.
Json card(const std::string& html, Json abstime = nullptr) {
  Json result{{"html", html}};
  if (!abstime.is_null()) result["abstime"] = std::move(abstime);
  return result;
}

// An empty result means the card was dropped, which is different from the TypeError thrown for
// malformed input.
std::optional<Json> activity(const std::string& html, Json abstime = nullptr) {
  return activity_record(card(html, std::move(abstime)), kAccount);
}

// The action line of a card: the actor and the action text.
std::string head(const std::string& action, const std::string& actor = "小红") {
  return R"(<div class="f-nick"><a class="f-name q_namecard" link="nameCard_30003">)" + actor +
         R"(</a><span class="state">)" + action + "</span></div>";
}

TEST(Categories, AreTheFourDisplayCategoriesInOrder) {
  // A fatal check, because the indexing below needs all four entries to exist.
  ASSERT_EQ(CATEGORIES.size(), 4u);
  EXPECT_EQ(CATEGORIES[0].key, "posts");
  EXPECT_EQ(CATEGORIES[0].label, "我的说说");
  EXPECT_EQ(CATEGORIES[1].key, "interactions");
  EXPECT_EQ(CATEGORIES[1].label, "与他人互动");
  EXPECT_EQ(CATEGORIES[2].key, "gifts");
  EXPECT_EQ(CATEGORIES[2].label, "礼物与游戏");
  EXPECT_EQ(CATEGORIES[3].key, "blogs");
  EXPECT_EQ(CATEGORIES[3].label, "我的日志");
}

TEST(ActivityRecord, BuildsTheWholeBlogRecordInStoredOrder) {
  const std::string markup = read_fixture("blog_card.html");
  // The card's abstime differs on purpose from the interaction_time expected below, 1698000000, so
  // a record that took the card's time would fail.
  const std::optional<Json> record = activity_record(card(markup, "1697000000"), kAccount);
  ASSERT_TRUE(record);
  // The head's picture lies outside the card's content and is no photo of the blog.
  const Json want{
      {"source", "activity-history"},
      {"record_key", "c11498eec8e1a3d947c336f7a81b040247d32ddf70233853ef8398e7128c7bd9"},
      {"source_id", "blog:10001:blog-77"},
      {"category", "blogs"},
      {"title", "秋天的第一杯奶茶"},
      {"excerpt", "今天喝到了秋天的第一杯奶茶。\n下次还来"},
      {"content", "秋天的第一杯奶茶\n今天喝到了秋天的第一杯奶茶。\n下次还来"},
      {"published_at", nullptr},
      {"interaction_time", "1698000000"},
      {"notification_action", "评论了我的日志"},
      {"sender", {{"uin", "30003"}, {"nickname", "小红"}}},
      {"author", {{"uin", "10001"}, {"nickname", "我自己"}}},
      {"photos", Json::parse(R"([["https://c3.qpic.cn/blog/abc/0"]])")},
      {"evidence_html", markup},
      {"likes", Json::array()},
      {"comments", Json::parse(R"([{"uin": "30003", "nickname": "小红", "content": "写得真好",
                                    "time": "10月23日 02:40", "reply_to": null,
                                    "replies": []}])")},
      {"social_version", 2}};
  // Comparing the serialized lines makes the order of the fields part of the check, not just their
  // values.
  EXPECT_EQ(core::dump_line(*record), core::dump_line(want));
}

// The first case names both a gift and the blog in its action and expects blogs, so the blog
// wording takes precedence. Gift words in the body count only for the official sender: the same
// birthday wish from 小红 yields no record.
TEST(ActivityRecord, CategoryComesFromTheAction) {
  const std::string own_meta = R"(<i name="feed_data" data-uin="10001"></i>)";
  struct Case {
    std::string markup;
    const char* category;  // nullptr: absent
    const char* action;
  } cases[] = {
      {head("送了礼物到我的日志") + own_meta, "blogs", "送了礼物到我的日志"},
      {head("给你寄了一张卡片"), "gifts", "给你寄了一张卡片"},
      {head("邀请你 玩游戏"), "gifts", "邀请你 玩游戏"},
      {head("评论了我的说说"), nullptr, nullptr},
      // An official account's wish names no gift in its action; the card's text does.
      {head("", "QQ空间官方") + "<p>祝你生日快乐</p>", "gifts", "官方祝福与礼物"},
      {head("发来消息", "QQ空间官方") + "<p>恭喜获得抽奖资格</p>", "gifts", "发来消息"},
      {head("", "QQ空间官方") + "<p>你好</p>", nullptr, nullptr},
      {head("", "小红") + "<p>生日快乐</p>", nullptr, nullptr},
      // The action of the nick line wins over an earlier state.
      {R"(<span class="state">评论</span>)" + head("送我一朵花"), "gifts", "送我一朵花"},
      {R"(<span class="state">送我一朵花</span>)", "gifts", "送我一朵花"},
      {"<p>礼物</p>", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    const std::optional<Json> record = activity(c.markup);
    if (c.category == nullptr) {
      // The message is evaluated only when the expectation fails, which is when the optional holds
      // a value, so the dereference is valid.
      EXPECT_FALSE(record) << core::dump_line(*record);
      continue;
    }
    // A failure here leaves the whole test, so the remaining cases are not run; the trace above
    // names the markup that stopped it.
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("category"), c.category);
    EXPECT_EQ(record->at("notification_action"), c.action);
    EXPECT_EQ(record->at("title"), c.action);  // no title paragraph: the action
  }
}

TEST(ActivityRecord, KeepsOnlyTheAccountsOwnBlogs) {
  // Builds a title paragraph whose nickname link carries the uin of the blog's author.
  const auto title = [](const std::string& uin) {
    return R"(<p class="txt-box-title"><a class="nickname" data-uin=")" + uin +
           R"(">作者</a>的日志 《标题》</p>)";
  };
  // An action saying 我的日志 settles ownership even when the title link says 20002, and the author's
  // uin is then the account's. Otherwise the title link, the feed_data node or a node with
  // data-tid must carry 10001. On feed_data, data-origuin outranks data-uin: 10001 over 20002 is
  // kept, 20002 over 10001 is dropped. With no such evidence the blog is dropped. The nickname
  // comes from the title link and is empty without one.
  struct Case {
    std::string markup;
    const char* author;  // nullptr: absent
  } cases[] = {
      {head("评论了日志") + title("20002"), nullptr},
      {head("评论了我的日志") + title("20002"), R"({"uin": "10001", "nickname": "作者"})"},
      {head("评论了日志") + title("10001"), R"({"uin": "10001", "nickname": "作者"})"},
      {head("评论了日志") + R"(<i name="feed_data" data-origuin="10001" data-uin="20002"></i>)",
       R"({"uin": "10001", "nickname": ""})"},
      {head("评论了日志") + R"(<i name="feed_data" data-uin="10001"></i>)",
       R"({"uin": "10001", "nickname": ""})"},
      {head("评论了日志") + R"(<i name="feed_data" data-origuin="20002" data-uin="10001"></i>)",
       nullptr},
      {head("评论了日志") + R"(<div data-tid="b1" data-uin="10001"></div>)",
       R"({"uin": "10001", "nickname": ""})"},
      {head("评论了日志"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    const std::optional<Json> record = activity(c.markup);
    if (c.author == nullptr) {
      EXPECT_FALSE(record);
    } else {
      ASSERT_TRUE(record);
      EXPECT_EQ(core::dump_line(record->at("author")), c.author);
    }
  }
}

// Text inside the first 《》 pair closed on one line wins. Failing that, a leading "…的日志 " prefix is
// cut off, so "小红的日志 周末随笔" gives "周末随笔". The prefix must begin on the paragraph's first line,
// which is why "第一行\n某人的日志 丙" stays whole. With neither, the full paragraph is the title.
TEST(ActivityRecord, BlogTitleFromTheTitleParagraph) {
  struct Case {
    const char* paragraph;
    const char* title;
  } cases[] = {
      {"小红的日志 周末随笔", "周末随笔"},
      {"随便写写", "随便写写"},
      {"前言《书名》后记《另一本》", "书名"},
      {"《未闭合 的日志 标题", "标题"},
      {"《上\n下》", "《上\n下》"},  // 《 and 》 on different lines
      {"《上\n《下》", "下"},
      {"甲的日志\n乙的日志 丙", "乙的日志 丙"},
      {"第一行\n某人的日志 丙", "第一行\n某人的日志 丙"},
      {"《》", "评论了我的日志"},  // an empty title becomes the action
      {"", "评论了我的日志"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paragraph);
    const std::optional<Json> record =
        activity(head("评论了我的日志") + R"(<p class="txt-box-title">)" + c.paragraph + "</p>");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("title"), c.title);
  }
}

TEST(ActivityRecord, ExcerptLinesAreDistinctAndNotRepeatedInContent) {
  // The same line appears twice inside the content block and a different one outside it. The
  // excerpt keeps one copy and ignores 外面. The title, taken from the action, equals that excerpt,
  // so content holds the text once instead of title plus excerpt.
  const std::optional<Json> gift =
      activity(head("送我礼物") + R"(<div class="f-single-content"><p class="info">送我礼物</p>)"
                                  R"(<p class="info">送我礼物</p></div><p class="info">外面</p>)");
  ASSERT_TRUE(gift);
  EXPECT_EQ(gift->at("excerpt"), "送我礼物");
  EXPECT_EQ(gift->at("content"), "送我礼物");
  // For a gift the author is the person who sent it, not the account.
  EXPECT_EQ(gift->at("author"), gift->at("sender"));
  EXPECT_EQ(core::dump_line(gift->at("sender")), R"({"uin": "30003", "nickname": "小红"})");
}

TEST(ActivityRecord, KeysAndPostIdentifiers) {
  // Two cards built here differ only in the id of the list item, and both refer to blog b9.
  const auto blog = [](const std::string& id) {
    return R"(<li class="f-single" id=")" + id + R"(">)" + head("评论了我的日志") +
           R"(<i name="feed_data" data-tid="b9" data-uin="10001"></i></li>)";
  };
  const std::optional<Json> first = activity(blog("fct_1"));
  const std::optional<Json> second = activity(blog("fct_2"));
  ASSERT_TRUE(first && second);
  // source_id identifies the blog and is shared by its cards, while record_key hashes the card's
  // id and so tells the two interactions apart.
  EXPECT_EQ(first->at("source_id"), "blog:10001:b9");
  EXPECT_EQ(second->at("source_id"), "blog:10001:b9");
  EXPECT_EQ(first->at("record_key"), core::sha256_hex("fct_1"));
  EXPECT_NE(first->at("record_key"), second->at("record_key"));

  // Without li.f-single the first element is the root; without its id the markup is the key.
  const std::string gift = R"(<div class="gift">)" + head("送我礼物") + "</div>";
  const std::optional<Json> keyed_by_markup = activity(gift);
  ASSERT_TRUE(keyed_by_markup);
  // The hash covers the markup exactly as passed in, so any change to its text gives a different
  // key.
  EXPECT_EQ(keyed_by_markup->at("record_key"), core::sha256_hex(gift));
  EXPECT_EQ(keyed_by_markup->at("source_id"), "gifts:" + core::sha256_hex(gift));
  const std::optional<Json> keyed_by_id =
      activity(R"(<div id="g7">)" + head("送我礼物") + "</div>");
  ASSERT_TRUE(keyed_by_id);
  EXPECT_EQ(keyed_by_id->at("record_key"), core::sha256_hex("g7"));

  // A blog without a tid is keyed like a gift.
  const std::string untagged = head("评论了我的日志") + R"(<i name="feed_data" data-uin="10001">)";
  const std::optional<Json> blog_without_tid = activity(untagged);
  ASSERT_TRUE(blog_without_tid);
  // The prefix is the category key, blogs, unlike the singular blog used when a tid is known.
  EXPECT_EQ(blog_without_tid->at("source_id"), "blogs:" + core::sha256_hex(untagged));
}

// A non-empty data-abstime wins over the card's value; an empty attribute counts as missing and
// falls through to the card, then to null.
TEST(ActivityRecord, InteractionTimeFromTheMetaNodeElseTheCard) {
  struct Case {
    std::string meta;
    Json abstime;
    Json want;
  } cases[] = {
      {R"(<i name="feed_data" data-abstime="123"></i>)", 456, "123"},
      {R"(<i name="feed_data"></i>)", 456, 456},
      {R"(<i name="feed_data" data-abstime=""></i>)", "789", "789"},
      {"", "789", "789"},
      {R"(<i name="feed_data" data-abstime=""></i>)", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta + " / " + core::dump_line(c.abstime));
    const std::optional<Json> record = activity(head("送我礼物") + c.meta, c.abstime);
    ASSERT_TRUE(record);
    // The value keeps its JSON type: the card's number 456 stays a number, while the attribute's
    // 123 is a string.
    EXPECT_EQ(record->at("interaction_time"), c.want);
    EXPECT_EQ(record->at("published_at"), nullptr);
  }
}

// A card that is not an object, or whose html is neither a string nor null, throws. A JSON string
// holding markup is still not a card.
TEST(ActivityRecord, MalformedCardsAreTypeErrors) {
  for (const char* item :
       {"5", "[]", "\"<li>\"", "null", R"({"html": 12})", R"({"html": ["x"]})"}) {
    SCOPED_TRACE(item);
    EXPECT_THROW(activity_record(core::parse_json(item), kAccount), core::TypeError);
  }
  // Missing, null and empty html are valid cards with nothing to record, so they give an empty
  // result instead of an error.
  for (const char* item : {"{}", R"({"html": null})", R"({"html": ""})"}) {
    SCOPED_TRACE(item);
    EXPECT_FALSE(activity_record(core::parse_json(item), kAccount));
  }
}

}  // namespace
}  // namespace velmora::records
