/*
 * Checks how feed cards, JSON objects holding an HTML fragment, are classified and turned into
 * stored records, and how HTML references in them are decoded. Small builders assemble markup from
 * a head line, a content block, name anchors and a comment list; two whole cards come from fixture
 * files instead. The markup goes through card() into record(), which gives a reason code and
 * perhaps a record, or straight into history_record(), the strict reader whose result record()
 * reuses. Most tests are tables of cases run in a loop with a trace naming the case. The reference
 * decoder is compared with Python's own at run time, so python3 must be available.
 */
#include "records/history.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/json.h"
#include "support/run.h"

namespace velmora::records {
namespace {

using core::Json;

// The account whose history is read. In the markup below 10001 therefore means "own", while 20002
// and 30003 are other people; changing it here without changing the markup and fixtures would turn
// own posts into foreign ones.
constexpr const char* kAccount = "10001";

std::string read_fixture(const std::string& name) {
  return testing::read_test_file("records/fixtures/" + name);
}

// A null abstime leaves the member out altogether rather than storing null, so tests that pass
// nothing exercise a card without a time of its own. Strings and numbers are stored with their
// JSON type, which the time tests rely on.
Json card(const std::string& html, Json abstime = nullptr) {
  Json result{{"html", html}, {"key", "feed-key"}};
  if (!abstime.is_null()) result["abstime"] = std::move(abstime);
  return result;
}

// ---- Building cards the way the feeds write them ----

// The head line: the actor (whose data-uin precedes the post's, so that the strict reader of
// history_record rejects the card) and the action.
std::string nick(const std::string& action) {
  // The data-uin of 20002 has to stay ahead of anything the callers append. With it gone, an own
  // post built from these helpers would satisfy the strict reader, and the deep-history rows would
  // no longer reach the code they are meant to test.
  return R"(<div class="f-single-head f-aside"><div class="f-nick"><a class="f-name q_namecard" )"
         R"(data-uin="20002" href="http://user.qzone.qq.com/20002">小明</a><span class="state">)" +
         action + "</span></div></div>";
}

// The attributes are pasted directly after the closing quote of class, so callers pass them with a
// leading space, as in ` data-tid="t1"`. The title is pasted unescaped, which lets it hold anchors
// and tags.
std::string content(const std::string& attributes, const std::string& title) {
  return R"(<div class="f-single-content f-wrap")" + attributes +
         R"(><div class="f-info"><div class="txt-box"><p class="txt-box-title ellipsis-one">)" +
         title + "</p></div></div></div>";
}

// The number appears in href and in link but not as a data-uin, so an anchor made here never
// supplies the first data-uin of a card. Rows that need a data-uin on the name write their own
// anchor.
std::string anchor(const std::string& uin, const std::string& name) {
  return R"(<a class="nickname name c_tx q_namecard" href="http://user.qzone.qq.com/)" + uin +
         R"(" link="nameCard_)" + uin + R"(">)" + name + "</a>";
}

// Goes after the content block, as a sibling inside the root item. The commenter's number is on
// the list item and again in the anchor, while the comment text follows the anchor after a
// full-width colon.
std::string comment_by(const std::string& uin) {
  return R"(<div class="f-single-foot"><div class="comments-list"><ul><li class="comments-item" )"
         R"(data-uin=")" +
         uin + R"(" data-nick="某人"><div class="comments-content">)" + anchor(uin, "某人") +
         "：好</div></li></ul></div></div>";
}

// The id is the same for every card built here, so two such cards agree on their root id. The
// record key test depends on this to show that other differences decide the key.
std::string li(const std::string& inner) {
  return R"(<li class="f-single f-s-s" id="fct_20002_311_0_1700000100_0_1">)" + inner + "</li>";
}

// What record() made of a card: the reason, and for a record its source, category, relation,
// basis, source_id and content.
std::string summary(const std::string& html) {
  // Classifies against kAccount with no card time, since card() gets no second argument. Times
  // therefore play no part in the summaries.
  const Classification result = record(card(html), kAccount);
  if (!result.record) return result.reason;
  const Json& r = *result.record;
  std::string line = result.reason;
  for (const char* field : {"source", "category", "relation", "ownership_basis"}) {
    // A field the record does not have becomes an empty slot, so the positions stay fixed. A
    // strict record with only a source reads `id|history||||"t7"|：早`: three empty slots for
    // category, relation and basis, then the id.
    line += "|" + (r.contains(field) ? r.at(field).get<std::string>() : std::string());
  }
  // The id is written as JSON because it may be null: a clue shows null and a real id shows "t1"
  // in quotes, so the two cannot be confused.
  line += "|" + core::dump_line(r.at("source_id")) + "|" + r.at("content").get<std::string>();
  return line;
}

// Covers both ways to recognise another application. A first data-appid that is neither empty nor
// 311 decides by itself, even when the head speaks of a mood; otherwise the wording of the state
// spans counts. An album word alone gives true, but "在相册里发表了说说" names a mood as well and gives
// false. Empty markup is not another application.
TEST(NonMood, TellsOtherApplicationsApart) {
  struct Case {
    std::string markup;
    bool want;
  } cases[] = {
      {R"(<li data-appid="4">)" + nick("上传了照片") + "</li>", true},
      {R"(<li data-appid="202">)" + nick("评论了我的说说") + "</li>", true},
      // Only the first data-appid counts.
      {R"(<i data-appid="311"></i><i data-appid="4"></i>)" + nick("评论了我的说说"), false},
      {R"(<i data-appid=""></i>)" + nick("评论了我的说说"), false},
      {nick("上传了新相册"), true},
      {nick("在相册里发表了说说"), false},
      {nick("评论了") + R"(<span class="state">我的主页</span>)", true},
      {nick("给我留言"), true},
      {nick("提到了我"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the markup itself is put into the failure message to identify the
    // one that failed.
    SCOPED_TRACE(c.markup);
    EXPECT_EQ(non_mood(c.markup), c.want);
  }
}

// Runs one complete own post through the strict reader and then through record(), expecting the
// same result from both. The expected key is hashed from the fixture as read, so it follows the
// fixture, but the other values are literals that must be kept in step with it.
TEST(HistoryRecord, ReadsTheAccountsOwnMoodFromTheRawMarkup) {
  const std::string markup = read_fixture("own_mood_card.html");
  // The title loses its author and its mentions (not turned into tokens here); the img tag and the
  // script's trueSrc values on photo hosts give the photos, each URL once.
  const Json want{
      {"source", "history"},
      {"record_key", core::sha256_hex(markup)},
      {"source_id", "a1b2c3d4"},
      {"content", "：周末去爬山 & 看日出  一起吗！[em]e100[/em]"},
      {"published_at", nullptr},
      {"photos", Json::parse(R"([["https://a1.qpic.cn/psc?/V0/abc/b&ek=1",
                                  "https://a1.qpic.cn/psc?/V0/abc/m&ek=1"],
                                 ["https://b2.qpic.cn/psc?/V0/def/b"]])")},
      {"interaction_time", "1700000000"},
      {"evidence_html", markup},
      {"author", {{"uin", "10001"}, {"nickname", ""}}},
      {"likes", Json::parse(R"([{"uin": "20002", "nickname": "小明"}])")},
      {"comments", Json::parse(R"([{"uin": "30003", "nickname": "小红", "content": "好呀 几点出发",
                        "time": "11月15日 07:00", "reply_to": null, "replies": []},
                       {"uin": "10001", "nickname": "我自己",
                        "content": "回复 @{uin:30003,nick:小红,who:1} ：六点",
                        "time": "11月15日 07:05", "reply_to": {"uin": "30003", "nickname": "小红"},
                        "replies": []}])")},
      {"social_version", 2}};
  // The card's own time is 1, yet the expected interaction_time is "1700000000": a time found in
  // the markup takes precedence over abstime.
  const std::optional<Json> owned = history_record(card(markup, 1), kAccount);
  // Stops the test here when there is no record, because dereferencing an empty optional on the
  // next line would be undefined behaviour.
  ASSERT_TRUE(owned);
  // Comparing the serialized lines checks the order of the members and the JSON types along with
  // the values, so a number in place of a string also fails.
  EXPECT_EQ(core::dump_line(*owned), core::dump_line(want));

  const Classification classified = record(card(markup, 1), kAccount);
  EXPECT_EQ(classified.reason, "id");
  ASSERT_TRUE(classified.record);
  EXPECT_EQ(core::dump_line(*classified.record), core::dump_line(want));
}

// Pins down what the strict reader accepts by scanning markup: a tid and the account's number, an
// application that is absent, empty or 311, and a closed title paragraph. Rows that break one of
// these conditions expect no record at all rather than a partial one.
TEST(HistoryRecord, RawMarkupRules) {
  // The closing tags are fixed, so title_tag has to open the paragraph that `</p>` ends. The row
  // with a pre tag uses this on purpose: a closing `</p>` is there, but no matching title
  // paragraph was opened.
  const auto own = [](const std::string& attributes, const std::string& title_tag,
                      const std::string& title) {
    return "<li class=\"f-single\"><div " + attributes + ">" + title_tag + title +
           "</p></div></li>";
  };
  const std::string ids = R"(data-tid="t1" data-uin="10001" data-appid="311")";
  const std::string title_tag = R"(<p class="txt-box-title">)";
  // Rows that leave out tid expect "t1". One row gives its own: `a&amp;b&#x31;` must come out as
  // "a&b1", since hexadecimal 31 is the character 1.
  struct Case {
    const char* name;
    std::string markup;
    const char* content;  // nullptr: absent
    const char* tid = "t1";
  } cases[] = {
      {"plain", own(ids, title_tag, " 今天 "), "今天"},
      {"no tid", own(R"(data-uin="10001")", title_tag, "x"), nullptr},
      {"another author", own(R"(data-tid="t1" data-uin="20002")", title_tag, "x"), nullptr},
      {"another application",
       own(R"(data-tid="t1" data-uin="10001" data-appid="202")", title_tag, "x"), nullptr},
      {"an empty application",
       own(R"(data-tid="t1" data-uin="10001" data-appid="")", title_tag, "x"), "x"},
      {"no title paragraph", own(ids, R"(<p class="txt-box">)", "x"), nullptr},
      {"a title never closed",
       R"(<i data-tid="t1" data-uin="10001"></i><p class="txt-box-title">x)", nullptr},
      {"a longer tag name is no p", own(ids, R"(<pre class="txt-box-title">)", "x"), nullptr},
      {"single quotes, other attributes first",
       own(ids, R"(<p id="t" class='ellipsis txt-box-title'>)", "x"), "x"},
      {"attribute names glued to a word do not count",
       own(R"(xdata-tid="bad" 中data-uin="bad" data-tid="t1" data-uin="10001")", title_tag, "x"),
       "x"},
      {"references in attributes are decoded",
       own(R"(data-tid="a&amp;b&#x31;" data-uin="10001")", title_tag, "x"), "x", "a&b1"},
      {"first occurrences may come from different elements",
       R"(<i data-tid="t1"></i><i data-tid="t2" data-uin="10001"></i><p class="txt-box-title">x</p>)",
       "x"},
      {"name anchors go with their text, other tags leave theirs, references decode after",
       own(ids, title_tag,
           R"(<a class="nickname" data-uin="10001">我</a>：看<a href="#">链接</a> &lt;b&gt;)"
           R"(<a class='q_namecard nickname'>@他</a><img src="x">好 )"),
       "：看链接 <b>好"},
      {"a name anchor never closed stays, its tag dropped",
       own(ids, title_tag, R"(前<a class="nickname">名字)"), "前名字"},
      {"line breaks inside stay", own(ids, title_tag, "一\n二"), "一\n二"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> owned = history_record(card(c.markup), kAccount);
    if (c.content == nullptr) {
      // The streamed part is evaluated only when the check fails, that is when a record exists, so
      // dereferencing the optional here does not touch an empty one.
      EXPECT_FALSE(owned) << core::dump_line(*owned);
      continue;
    }
    ASSERT_TRUE(owned);
    // In the name anchor row both nickname anchors vanish with their text, the plain link leaves
    // 链接, and `&lt;b&gt;` is decoded only after the tags are gone. Decoding first would turn it
    // into a tag and lose it from the expected "：看链接 <b>好".
    EXPECT_EQ(owned->at("content"), c.content);
    EXPECT_EQ(owned->at("source_id"), c.tid);
    // None of these rows has a data-abstime, and the strict reader reports that as an empty
    // string, not null. record() replaces the empty string, as the next test shows.
    EXPECT_EQ(owned->at("interaction_time"), "");
  }
  EXPECT_FALSE(history_record(Json(5), kAccount));  // not an object: no markup
}

// Shows the order in which the time is chosen: a filled data-abstime, then the card's abstime,
// then null. An empty attribute counts as none, so the second row falls through to 1700000400.
TEST(HistoryRecord, MissingTimeIsTheCardsTimeInRecord) {
  const auto own = [](const std::string& abstime) {
    return R"(<li class="f-single"><div data-tid="t1" data-uin="10001" )" + abstime +
           R"(><p class="txt-box-title">x</p></div></li>)";
  };
  struct Case {
    std::string markup;
    // Kept as Json so that the type survives: a number on the card must arrive as a number in the
    // record and a string as a string. Nothing is converted on the way.
    Json abstime;
    Json want;
  } cases[] = {
      {own(R"(data-abstime="1700000300")"), 5, "1700000300"},
      {own(R"(data-abstime="")"), 1700000400, 1700000400},
      {own(""), "1700000500", "1700000500"},
      {own(""), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    const Classification classified = record(card(c.markup, c.abstime), kAccount);
    ASSERT_EQ(classified.reason, "id");
    // Makes sure the card went through the strict reader. A record from one of the other readers
    // could carry the same time and hide a change of path.
    EXPECT_EQ(classified.record->at("source"), "history");
    EXPECT_EQ(classified.record->at("interaction_time"), c.want);
  }
}

// Covers the decision order of record() through whole summaries. Typed activities win over the
// strict reader, which wins over the ownership checks by body author, card owner and activity
// wording. Cards of others give a record when they mention the account or hold its comment, and
// otherwise end in a reason without a record.
TEST(Record, ReasonCodesAndOwnershipBases) {
  // Both attribute sets begin with a space because content() adds none. The tids differ, t1 for
  // the own post and t3 for the foreign one, so a summary shows which post its id came from.
  const std::string own_post = R"( data-tid="t1" data-uin="10001" data-appid="311")";
  const std::string their_post = R"( data-tid="t3" data-uin="20002" data-appid="311")";
  // The anchor's name starts with @, which makes it a mention rather than an author. In the
  // records it becomes the token `@{uin:10001,nick:我自己,who:1}`, and the leading colon, which only
  // separates the author from the text, is dropped.
  const std::string mention = "：和 " + anchor("10001", "@我自己") + " 出去玩";
  // The want string has the layout of summary(). In the two liked-post rows the post's t2 belongs
  // to 20002 and is not used as the id: the first ends as activity_clue with null, while the
  // second finds t9 on another element carrying the account's number and becomes "id".
  struct Case {
    const char* name;
    std::string markup;
    std::string want;
  } cases[] = {
      {"typed activity before the strict reader",
       R"(<li class="f-single" id="g1"><i name="feed_data" data-tid="t5" data-uin="10001" )"
       R"(data-appid="311"></i><div class="f-nick"><a class="f-name" link="nameCard_30003">小红)"
       R"(</a><span class="state">送我一份礼物</span></div><p class="txt-box-title">礼物</p></li>)",
       "typed_activity|activity-history|gifts|||\"gifts:" + core::sha256_hex("g1") +
           "\"|送我一份礼物"},
      {"the strict reader",
       R"(<li class="f-single" id="x"><div class="f-single-content" data-tid="t7" )"
       R"(data-uin="10001" data-appid="311"><p class="txt-box-title">)" +
           anchor("10001", "我自己") + "：早</p></div></li>",
       "id|history||||\"t7\"|：早"},
      {"body author",
       li(nick("评论了我的说说") +
          content(own_post, anchor("10001", "我自己") + "：今天 <b>晴</b>")),
       "id|deep-history|posts|own|body_author|\"t1\"|今天 晴"},
      {"card owner", li(nick("评论了说说") + content(own_post, "今天")),
       "id|deep-history|posts|own|card_owner|\"t1\"|今天"},
      {"a first anchor written as a mention is no author",
       li(nick("评论了说说") +
          content(own_post, R"(<a class="nickname" data-uin="30003">@小红</a> 看)")),
       "id|deep-history|posts|own|card_owner|\"t1\"|@{uin:30003,nick:小红,who:1} 看"},
      {"my mood activity without an owned tid",
       li(nick("赞了我的说说") + content(R"( data-tid="t2" data-uin="20002")", "今天")),
       "activity_clue|deep-history|posts|own|my_mood_activity|null|今天"},
      {"my mood activity with a tid on another element",
       li(nick("赞了我的说说") + content(R"( data-tid="t2" data-uin="20002")", "今天") +
          R"(<i data-tid="t9" data-uin="10001"></i>)"),
       "id|deep-history|posts|own|my_mood_activity|\"t9\"|今天"},
      {"mentioned", li(nick("提到了我") + content(their_post, anchor("20002", "小明") + mention)),
       "id|related-history|interactions|mentioned|mentioned_account|\"t3\"|"
       "和 @{uin:10001,nick:我自己,who:1} 出去玩"},
      {"mentioned by a token already in the text",
       li(nick("提到了我") +
          content(their_post, anchor("20002", "小明") + "：@{uin:10001,nick:我,who:1} 嗨")),
       "id|related-history|interactions|mentioned|mentioned_account|\"t3\"|@{uin:10001,nick:我,who:"
       "1} 嗨"},
      {"participated",
       li(nick("评论了说说") + content(their_post, anchor("20002", "小明") + mention) +
          comment_by("10001")),
       "id|related-history|interactions|participated|mentioned_account|\"t3\"|"
       "和 @{uin:10001,nick:我自己,who:1} 出去玩"},
      {"participated only",
       li(nick("评论了说说") + content(their_post, anchor("20002", "小明") + "：出去玩") +
          comment_by("10001")),
       "id|related-history|interactions|participated|mentioned_account|\"t3\"|出去玩"},
      {"other owner",
       li(nick("评论了说说") + content(their_post, anchor("20002", "小明") + "：出去玩") +
          comment_by("30003")),
       "other_owner"},
      {"unknown owner",
       li(nick("赞了说说") + content(R"( data-tid="t2" data-uin="20002")", "今天")),
       "unknown_owner"},
      {"a mention of someone else shows no owner",
       li(nick("评论了说说") + content(R"( data-tid="t2" data-uin="20002")",
                                       R"(<a class="nickname" data-uin="30003">@小红</a> 看)")),
       "unknown_owner"},
      {"empty title",
       li(nick("评论了我的说说") + content(own_post, anchor("10001", "我自己") + " ： ")),
       "empty_title"},
      {"missing title",
       li(nick("评论了我的说说") +
          R"(<div class="f-single-content" data-tid="t1" data-uin="10001">)"
          R"(<p class="info">x</p></div>)"),
       "missing_title"},
      {"another application by id",
       R"(<i data-appid="4"></i>)" + li(nick("评论了我的说说") + content(own_post, "今天")),
       "other_app"},
      {"an album", li(nick("上传了新照片到相册") + content(own_post, "今天")), "other_app"},
      {"the root's application",
       R"(<i data-appid="311"></i>)" +
           li(nick("评论了我的说说") +
              content(R"( data-tid="t1" data-uin="10001" data-appid="4")", "今天")),
       "other_app"},
      {"a guest book word without ownership by number",
       li(nick("评论了我的说说") + R"(<span class="state">留言</span>)" +
          content(R"( data-tid="t2" data-uin="20002")", "今天")),
       "other_app"},
      {"a related blog",
       li(nick("提到了我") + R"(<span class="state">日志 说说</span>)" +
          content(their_post, anchor("20002", "小明") + mention)),
       "other_app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One string per card compares reason, ownership and text together, so a failure prints
    // everything that was decided about the card and not just the first field that differs.
    EXPECT_EQ(summary(c.markup), c.want);
  }
}

// Checks all members of a related record and their order, with the social ones last. The key is a
// literal instead of being computed, so a change to the identity's parts, their order or the way
// they are written as JSON shows up here.
TEST(Record, BuildsTheWholeRelatedRecordInStoredOrder) {
  const std::string markup = read_fixture("related_card.html");
  // The card's time, 1699999999, is deliberately different from the expected 1699990000, which
  // proves that the markup's time was taken.
  const Classification classified = record(card(markup, "1699999999"), kAccount);
  EXPECT_EQ(classified.reason, "id");
  ASSERT_TRUE(classified.record);
  // The timestamp is the first digits-only data-abstime (an empty one is skipped); the key is the
  // SHA-256 of the identity ["", tid, actor, timestamp, content] written as JSON.
  const Json want{
      {"source", "related-history"},
      {"record_key", "1def006edbe2e1cfd3c03784375249636e414c1f39fd5e775050910df43bc2f4"},
      {"source_id", "t-20002-9"},
      {"content", "和 @{uin:10001,nick:我自己,who:1} 去看展 @路人"},
      {"published_at", nullptr},
      {"interaction_time", "1699990000"},
      {"photos", Json::parse(R"([["https://b1.qpic.cn/psc?/V1/xyz/m"]])")},
      {"evidence_html", markup},
      {"author", {{"uin", "20002"}, {"nickname", "小明"}}},
      {"category", "interactions"},
      {"relation", "participated"},
      {"ownership_basis", "mentioned_account"},
      {"likes", Json::array()},
      {"comments", Json::parse(R"([{"uin": "10001", "nickname": "我自己", "content": "好看",
                                    "time": null, "reply_to": null, "replies": []}])")},
      {"social_version", 2}};
  EXPECT_EQ(core::dump_line(*classified.record), core::dump_line(want));
}

TEST(Record, TimestampRules) {
  // The post belongs to the account but follows a head with another number, so these cards skip
  // the strict reader and test the time rules of the later ones. The extra elements come after the
  // content, inside the root item.
  const auto with_times = [](const std::string& elements) {
    return li(nick("评论了说说") + content(R"( data-tid="t1" data-uin="10001")", "今天") +
              elements);
  };
  // In the first row "abc" is passed over and "0" wins, although it looks like an empty value and
  // both 7 and the card's 9 are available. Full-width digits in the second row do not count as
  // digits, so the card's number is used.
  struct Case {
    std::string markup;
    Json abstime;
    Json want;
  } cases[] = {
      {with_times(R"(<i data-abstime="abc"></i><i data-abstime="0"></i><i data-abstime="7"></i>)"),
       9, "0"},
      {with_times(R"(<i data-abstime=""></i><i data-abstime="１２"></i>)"), 1700000000, 1700000000},
      {with_times(""), "1700000001", "1700000001"},
      {with_times(""), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    const Classification classified = record(card(c.markup, c.abstime), kAccount);
    ASSERT_TRUE(classified.record) << classified.reason;
    EXPECT_EQ(classified.record->at("interaction_time"), c.want);
  }
}

TEST(Record, RecordKeysFollowTheCardsIdentity) {
  // Uses EXPECT and an empty string for a card without a record, because the ASSERT macros can
  // only be used in functions returning void. The reason is printed to show why no record came
  // back.
  const auto key = [](const std::string& markup, Json abstime = nullptr) {
    const Classification classified = record(card(markup, std::move(abstime)), kAccount);
    EXPECT_TRUE(classified.record) << classified.reason;
    return classified.record ? classified.record->at("record_key").get<std::string>() : "";
  };
  const std::string post = content(R"( data-tid="t1" data-uin="10001")", "今天");
  // Root id, tid, actor, timestamp and content agree: the same key whatever else differs.
  EXPECT_EQ(key(li(nick("评论了说说") + post)), key(li(nick("赞了说说") + post) + "\n"));
  // Root id, tid, number and time are equal on both sides; only the text changes from 今天 to 明天. An
  // edited text thus gives a different key.
  EXPECT_NE(key(li(nick("评论了说说") + post)),
            key(li(nick("评论了说说") + content(R"( data-tid="t1" data-uin="10001")", "明天"))));
  // Without root id, tid and timestamp the whole markup is part of the identity.
  const std::string anonymous = R"(<div data-uin="10001"><p class="txt-box-title">今天</p></div>)";
  // A single trailing space is the only difference. With the markup in the identity this is enough
  // to change the key, unlike the trailing newline above, which had no effect on a card with a
  // root id and tid.
  EXPECT_NE(key(anonymous), key(anonymous + " "));
  // A timestamp alone is enough to leave the markup out.
  EXPECT_EQ(key(anonymous, 1700000000), key(anonymous + " ", 1700000000));
  // The same bare card is recognised as the account's own by its number but has no tid to name the
  // post, so it is kept as a clue with a null id and a null time.
  const Classification clue = record(card(anonymous), kAccount);
  EXPECT_EQ(clue.reason, "activity_clue");
  EXPECT_EQ(clue.record->at("source_id"), nullptr);
  EXPECT_EQ(clue.record->at("interaction_time"), nullptr);
}

// A card nested deeper than any the service writes is not read at all: its tree would take the
// tree builder seconds to minutes. It counts like a card that cannot be attributed, while a card
// nested less deep (and every ordinary card) reads as before.
TEST(Record, CardNestedTooDeepIsRejectedUnread) {
  const std::string markup = read_fixture("own_mood_card.html");
  // Deliberately cut before the closing quote, so that it also matches a title paragraph with
  // further class names after this one.
  const std::string title = "<p class=\"txt-box-title";
  // Without this check a changed fixture would make nested() pass npos to insert(), which throws
  // std::out_of_range instead of giving a readable failure.
  ASSERT_NE(markup.find(title), std::string::npos);
  // Puts the given number of opening spans directly before the title paragraph and never closes
  // them, so the title sits that many levels deeper than in the fixture while the rest of the
  // markup is unchanged.
  auto nested = [&](int depth) {
    std::string deep = markup;
    std::string wrapper;
    for (int i = 0; i < depth; ++i) wrapper += "<span>";
    return deep.insert(deep.find(title), wrapper);
  };
  const Classification ordinary = record(card(markup), kAccount);
  ASSERT_TRUE(ordinary.record);
  EXPECT_EQ(ordinary.reason, "id");

  // 400 extra levels must still be read and 1000 must not, so the limit may move between these two
  // without breaking the test. Comparing the content shows that the spans leave no trace in the
  // text.
  const Classification deep_but_readable = record(card(nested(400)), kAccount);
  EXPECT_EQ(deep_but_readable.reason, "id");
  ASSERT_TRUE(deep_but_readable.record);
  EXPECT_EQ(deep_but_readable.record->at("content"), ordinary.record->at("content"));

  // The larger depth adds 600,000 bytes of opening tags, six for each span. It also keeps the
  // rejection itself cheap, since a slow depth check would be noticeable here.
  for (const int depth : {1000, 100'000}) {
    SCOPED_TRACE(depth);
    const Classification rejected = record(card(nested(depth)), kAccount);
    EXPECT_FALSE(rejected.record);
    // The card still has the tid, number and title that made the ordinary one an "id" record, so
    // the depth limit must hold for cards the strict reader would accept too.
    EXPECT_EQ(rejected.reason, "unknown_owner");
  }
}

// Found by fuzzing: an unterminated numeric reference past Unicode made the content invalid UTF-8,
// which could not be stored.
TEST(Record, OverflowingReferenceGivesStorableText) {
  // This local variable hides the card() helper, and the object is passed to record() as it
  // stands. The title is never closed, which the strict reader refuses, so the text comes from a
  // later reader. All eight characters after `&#x` are hexadecimal digits, giving a value far
  // above the Unicode limit of 0x10FFFF.
  const Json card = {{"abstime", ""},
                     {"html",
                      "<li class=\"f-single\" data-tid=\"abc\" data-uin=\"271828\"><p "
                      "class=\"txt-box-title\">&#x999999cf"}};
  const Classification result = record(card, "271828");
  ASSERT_TRUE(result.record) << result.reason;
  EXPECT_EQ(result.record->at("content"), "\uFFFD");
  // dump() throws on invalid UTF-8, so this is the direct check that the text can be written out.
  // The replacement character expected above is valid.
  EXPECT_NO_THROW((void)result.record->dump());
}

// Separates a wrong JSON shape, which throws, from bad HTML, which does not. An item that is not
// an object, or an html member that is not a string, is a TypeError; history_record() by contrast
// just returns nothing for a bare number.
TEST(Record, MalformedCardsAreTypeErrors) {
  for (const char* item :
       {"5", "[1]", "\"<li>\"", "null", R"({"html": 12})", R"({"html": {"a": 1}})"}) {
    SCOPED_TRACE(item);
    EXPECT_THROW(record(core::parse_json(item), kAccount), core::TypeError);
  }
  // An object without html is not a shape error. It is read as a card with empty markup and ends
  // with an ordinary reason code.
  EXPECT_EQ(record(Json::object(), kAccount).reason, "missing_title");
  // Broken markup is never an error.
  for (const std::string& markup :
       {std::string("<p class=\"txt-box-title\"><a class=nickname data-uin=10001>x</a></b></p"),
        std::string("<li data-tid data-uin='10001'><p class=txt-box-title>\xff\xfe</p>"),
        std::string(100000, '<'),
        std::string("<p class=\"txt-box-title\">") + std::string(50000, '&')}) {
    // Only the absence of an exception is checked, not the reason. The long runs of `<` and `&`
    // offer a possible tag or reference start at every character, so a scanner that searches to
    // the end from each one would become very slow here.
    EXPECT_NO_THROW(record(card(markup), kAccount));
  }
}

TEST(HtmlUnescape, MatchesPythonsHtmlUnescape) {
  // The samples cover names with and without a semicolon, names that are only a prefix, and
  // numbers that are zero, surrogates, too large or not characters. `&notit;` must decode just its
  // known prefix and give "¬it;", while `&notin;` is a name of its own. `&#38;amp;` becomes
  // `&amp;` and is not decoded a second time.
  const std::vector<std::string> samples = {
      "&amp;",
      "&amp",
      "&ampx;",
      "&notit;",
      "&notin;",
      "&AMP;",
      "&Aacute",
      "&aacutex",
      "&zz;",
      "&lt&gt",
      "a&b",
      "&;",
      "& amp;",
      "&#;",
      "&#x;",
      "&#65;",
      "&#x41;",
      "&#X41",
      "&#0;",
      "&#13;",
      "&#128;",
      "&#129;",
      "&#x7f;",
      "&#xD800;",
      "&#1114112;",
      "&#99999999999999999999;",
      "&#xFFFE;",
      "&#x1FFFF;",
      "&#11;",
      "&#12;",
      "&#x10FFFF;",
      "&#xFDD0;",
      "&#38;amp;",
      "&amp;amp;",
      "&CounterClockwiseContourIntegral;",
      "&CounterClockwiseContourIntegralX;",
      "&é;",
      "&ampé",
      "&" + std::string(40, 'a'),
      "&nbsp;x",
      "&lt;b&gt;",
      "&#x00000041;",
      "&fjlig;",
      "&NotEqualTilde;",
      "&not&in;",
      "&\r&amp\n",
      "中&amp;文",
  };
  // All samples go through one Python process as a JSON array on standard input, which avoids
  // shell quoting and a start per sample. json.dumps escapes non-ASCII characters, so the answer
  // does not depend on the output encoding.
  const std::string python =
      "python3 -c 'import sys, json, html; "
      "print(json.dumps([html.unescape(s) for s in json.load(sys.stdin)]))'";
  const testing::Outcome outcome = testing::run_command(python, core::dump_line(Json(samples)));
  ASSERT_EQ(outcome.status, 0);
  const Json want = core::parse_json(outcome.out);
  // The loop indexes both lists by the same position, so their lengths have to agree before it
  // starts.
  ASSERT_EQ(want.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i]);
    EXPECT_EQ(html_unescape(samples[i]), want[i].get<std::string>());
  }
}

}  // namespace
}  // namespace velmora::records
