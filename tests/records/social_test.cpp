/*
 * Checks how uid reads a number from an HTML element and how history_social turns a card's markup
 * into a JSON result with likes, comments and a version. Most tests dump the result, or one part
 * of it, to a single line and compare that with the exact text expected, so key order and null
 * versus empty text count too. The last two tests look at the memo behind history_social: object
 * identity, eviction order and use from several threads. That memo outlives a single test, so both
 * clear it before they start.
 */
#include "records/social.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/python.h"

#include "core/html.h"
#include "core/json.h"

namespace velmora::records {
namespace {

using core::Json;

std::string read_fixture(const std::string& name) {
  return testing::read_test_file("records/fixtures/" + name);
}

std::string social_line(const std::string& markup) {
  return core::dump_line(*history_social(markup));
}

// The shared pointer is a temporary that lives until the whole expression ends, so the reference
// from at() is still valid while it is dumped.
std::string comments_line(const std::string& markup) {
  return core::dump_line(history_social(markup)->at("comments"));
}

// The order of sources shows in the rows: digits in data-uin, a name card in data-uin, uin, then
// link or href. For data-uin="abc" uin="x" link="nameCard_31" the first two attributes give no
// number, so the search reaches link and yields 31.
TEST(Uid, ReadsTheNumberOfAnElement) {
  struct Case {
    const char* element;
    const char* want;
  } cases[] = {
      {R"(<a data-uin="123" uin="456" href="http://user.qzone.qq.com/789">x</a>)", "123"},
      {R"(<a data-uin="" uin="456">x</a>)", "456"},
      // A name-card reference in data-uin yields its digits before uin is looked at.
      {R"(<a data-uin="nameCard_77" uin="456">x</a>)", "77"},
      {R"(<a data-uin="abc" uin="x" link="nameCard_31">x</a>)", "31"},
      {R"(<a href="http://user.qzone.qq.com/20002/mood">x</a>)", "20002"},
      {R"(<a href="https://user.qzone.qq.com/abc">x</a>)", ""},
      // The earliest reference followed by digits wins, whichever of the two it is.
      {R"(<a link="nameCard_x user.qzone.qq.com/55 nameCard_66">x</a>)", "55"},
      // link and href are searched, never taken whole; other hosts do not count.
      {R"(<a link="12345" href="http://other.qq.com/999">x</a>)", ""},
      {R"(<a data-uin="１２">x</a>)", ""},  // full-width digits are no decimal digits
      {R"(<a DATA-UIN="42">x</a>)", "42"},
      {"<span>x</span>", ""},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what tells which element failed.
    SCOPED_TRACE(c.element);
    const auto tree = core::parse_html(c.element);
    EXPECT_EQ(uid(tree->first_element()), c.want);
  }
  EXPECT_EQ(uid(nullptr), "");
}

// Both comments keep an empty replies list although one is nested in the other. The link between
// them is carried by reply_to instead, which names 30003 because the inner text opens with 回复 and
// a mention of that number.
TEST(HistorySocial, ReadsTheLikeAndEveryCommentOfACard) {
  // The outer comment's reply sits in its own comment list: it becomes a comment of its own, after
  // the outer one, and its text is not part of the outer content.
  EXPECT_EQ(social_line(read_fixture("own_mood_card.html")),
            R"({"likes": [{"uin": "20002", "nickname": "小明"}], "comments": [)"
            R"({"uin": "30003", "nickname": "小红", "content": "好呀 几点出发", )"
            R"("time": "11月15日 07:00", "reply_to": null, "replies": []}, )"
            R"({"uin": "10001", "nickname": "我自己", )"
            R"("content": "回复 @{uin:30003,nick:小红,who:1} ：六点", "time": "11月15日 07:05", )"
            R"("reply_to": {"uin": "30003", "nickname": "小红"}, "replies": []}], )"
            R"("social_version": 2})");
}

TEST(HistorySocial, OneLikeOnlyForALikeActionWithAnActor) {
  // The div is left open on purpose: rows that use this prefix put the action inside it and close
  // it themselves. The anchor's own nameCard_9 never shows up as the uin; the first row expects
  // 777, from the fct_ id, and the name without its surrounding blanks.
  const std::string actor =
      R"(<div class="f-nick"><a class="f-name q_namecard" link="nameCard_9"> 阿强 </a>)";
  struct Case {
    // Owns its text, since most rows are joined at run time and a plain pointer into such a
    // temporary would dangle.
    std::string markup;
    // The number needs an underscore after its digits: fct_777_311_0_1 gives 777, while fct_777
    // gives an empty uin. The like is kept even then, because only the actor and the action decide
    // whether there is one.
    const char* likes;
  } cases[] = {
      {actor + R"(<span class="state">赞了我的说说</span></div><li id="fct_777_311_0_1">)",
       R"([{"uin": "777", "nickname": "阿强"}])"},
      // "id=" may end a longer attribute name; the first fitting place counts.
      {actor + R"(<span class="state">赞</span></div><i data-id='fct_55_1'></i><i id="fct_66_">)",
       R"([{"uin": "55", "nickname": "阿强"}])"},
      {actor + R"(<span class="state">赞</span></div><i id="fct_abc_1"></i><i id="fct_12_0">)",
       R"([{"uin": "12", "nickname": "阿强"}])"},
      {actor + R"(<span class="state">赞了我的说说</span></div><i id="fct_777"></i>)",
       R"([{"uin": "", "nickname": "阿强"}])"},
      {R"(<span class="state">赞了我的说说</span><i id="fct_777_1"></i>)", "[]"},
      {actor + R"(<span class="state">评论了我的说说</span></div><i id="fct_777_1"></i>)", "[]"},
      // Only the first action is read.
      {actor + R"(<span class="state">转发</span><span class="state">赞</span></div>)", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markup);
    EXPECT_EQ(core::dump_line(history_social(c.markup)->at("likes")), c.likes);
  }
}

TEST(HistorySocial, CommentEdgeCases) {
  // The attributes are pasted right after the closing quote of class, so a non-empty value must
  // begin with a space.
  const auto item = [](const std::string& attributes, const std::string& body) {
    return "<ul><li class=\"comments-item\"" + attributes + "><div class=\"comments-content\">" +
           body + "</div></li></ul>";
  };
  // The number 4321 appears only in rows whose item has no data-uin, as the item's own attribute
  // wins. In the same way 甲 is the nickname only where data-nick is missing. The anchor and the
  // colon after it are cut from the content, and a comment left with nothing is dropped.
  const std::string author = R"(<a class="nickname" href="http://user.qzone.qq.com/4321">甲</a>)";
  // A numbered anchor becomes a mention with its leading @ signs removed and blanks around it: @@乙
  // with number 6 turns into @{uin:6,nick:乙,who:1}. 回复 is looked for in the text gathered before
  // an anchor. So where mention 1 is itself named 回复, nothing precedes it and it is not the
  // target, but mention 2 then finds the word and becomes reply_to.
  struct Case {
    const char* name;
    std::string markup;
    // A missing state element gives a null time, while one holding only a blank gives "".
    const char* comments;
  } cases[] = {
      {"only the author and a colon", item(R"( data-uin="5")", author + "："), "[]"},
      {"a mention without 回复 sets no reply_to",
       item(R"( data-uin="5" data-nick="甲")",
            author + R"(：问问<a class="nickname" data-uin="6">@@乙</a>看)"),
       R"([{"uin": "5", "nickname": "甲", "content": "问问 @{uin:6,nick:乙,who:1} 看", )"
       R"("time": null, "reply_to": null, "replies": []}])"},
      {"an anchor without a number stays text; uin is read when data-uin is empty",
       item(R"( data-uin="5" data-nick="甲")",
            author + R"(：<a class="nickname" data-uin="">@丙</a> 和 )" +
                R"(<a class="nickname" data-uin="" uin="66">@丁</a>)"),
       R"([{"uin": "5", "nickname": "甲", "content": "@丙 和 @{uin:66,nick:丁,who:1}", )"
       R"("time": null, "reply_to": null, "replies": []}])"},
      {"reply_to is the first numbered anchor, also after a name without number",
       item("", author + R"(：回复<a class="nickname">@无号</a><a class="nickname" )" +
                    R"(link="nameCard_7">@七</a><a class="nickname" data-uin="8">@八</a>：好)"),
       R"([{"uin": "4321", "nickname": "甲", "content": "回复 @无号 @{uin:7,nick:七,who:1} )"
       R"(@{uin:8,nick:八,who:1} ：好", "time": null, "reply_to": {"uin": "7", "nickname": "七"}, )"
       R"("replies": []}])"},
      {"回复 brought in by an earlier mention's name",
       item("", author + R"(：<a class="nickname" data-uin="1"><b>回</b> <b>复</b></a>)" +
                    R"(<a class="nickname" data-uin="2">乙</a>)"),
       R"([{"uin": "4321", "nickname": "甲", "content": "@{uin:1,nick:回复,who:1} )"
       R"(@{uin:2,nick:乙,who:1}", "time": null, "reply_to": {"uin": "2", "nickname": "乙"}, )"
       R"("replies": []}])"},
      {"the item's data-uin is kept even when it is no number",
       item(R"( data-uin="abc" data-nick="Nick")", author + "：hi"),
       R"([{"uin": "abc", "nickname": "Nick", "content": "hi", "time": null, )"
       R"("reply_to": null, "replies": []}])"},
      {"no author anchor and no attributes", item("", "：just text"),
       R"([{"uin": "", "nickname": "", "content": "just text", "time": null, )"
       R"("reply_to": null, "replies": []}])"},
      {"blanks, tabs and carriage returns collapse, a line break stays",
       item(R"( data-uin="5")", author + ": a \t  b\nc &#13;\t d "),
       R"([{"uin": "5", "nickname": "甲", "content": "a b\nc d", "time": null, )"
       R"("reply_to": null, "replies": []}])"},
      {"controls and thumbnails are no content; an empty time is empty text",
       item(R"( data-uin="5")",
            author + R"(：图<div class="comments-thumbnails"><img src="x">缩略</div>)"
                     R"(<div class="comments-op"><span class="state"> </span>)"
                     R"(<a>回复</a></div>)"),
       R"([{"uin": "5", "nickname": "甲", "content": "图", "time": "", )"
       R"("reply_to": null, "replies": []}])"},
      {"an item without a content container is read whole",
       R"(<li class="comments-item" data-uin="9"><a class="nickname">乙</a> : 直接写<div )"
       R"(class="comments-op"><span class="ui-mr10 state">昨天</span></div></li>)",
       R"([{"uin": "9", "nickname": "乙", "content": "直接写", "time": "昨天", )"
       R"("reply_to": null, "replies": []}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(comments_line(c.markup), c.comments);
  }
}

// The stray \xff byte comes out as the replacement character, and the rest of the comment is still
// read.
TEST(HistorySocial, EmptyAndBrokenMarkup) {
  EXPECT_EQ(social_line(""), R"({"likes": [], "comments": [], "social_version": 2})");
  // Unclosed elements, stray end tags and invalid UTF-8 are repaired, never refused.
  EXPECT_EQ(comments_line("</div><li class=comments-item data-uin=3><div class='comments-content'>"
                          "<a class=nickname>x</a>：hi \xff"),
            R"([{"uin": "3", "nickname": "x", "content": "hi �", "time": null, )"
            R"("reply_to": null, "replies": []}])");
  // A long run of stray < signs before one real tag must still end in the ordinary empty result.
  const std::string deep(200000, '<');
  EXPECT_EQ(social_line(deep + "div>"), R"({"likes": [], "comments": [], "social_version": 2})");
  std::string nested;
  // None of these lists is closed, so the elements nest 5000 deep; code that recursed once per
  // level would need that much stack.
  for (int i = 0; i < 5000; ++i) nested += "<div class=\"comments-list\">";
  EXPECT_EQ(social_line(nested), R"({"likes": [], "comments": [], "social_version": 2})");
}

TEST(HistorySocialMemo, SharesOneResultPerMarkupAndEvictsTheLeastRecentlyUsed) {
  // Entries left by earlier tests would take up room and shift the point at which eviction starts.
  clear_history_social_memo_for_testing();
  // Each number gives a distinct text, hence its own memo entry, and shows up again in both uin
  // and content.
  const auto markup = [](int i) {
    return "<li class=\"comments-item\" data-uin=\"" + std::to_string(i) + "\">：c" +
           std::to_string(i) + "</li>";
  };
  const std::shared_ptr<const Json> first = history_social(markup(0));
  const std::shared_ptr<const Json> second = history_social(markup(1));
  EXPECT_EQ(history_social(markup(0)), first);  // the same object: no second parse
  // Adds 8190 texts to the two already there, which fills the memo to exactly 8192 without
  // evicting.
  for (int i = 2; i < 8192; ++i) history_social(markup(i));
  EXPECT_EQ(history_social(markup(0)), first);  // 8192 texts fit; this use makes 0 recent
  history_social(markup(8192));                 // evicts 1, the least recently used
  // Tells use order from insertion order: text 0 went in first, so a memo that dropped the oldest
  // insertion would have lost it here.
  EXPECT_EQ(history_social(markup(0)), first);
  const std::shared_ptr<const Json> again = history_social(markup(1));
  // The test still holds second, so its address cannot be reused and a different pointer proves a
  // new parse.
  EXPECT_NE(again, second);
  EXPECT_EQ(*again, *second);
  // Results already handed out stay valid after the memo lets go of them.
  clear_history_social_memo_for_testing();
  EXPECT_EQ(first->at("comments").at(0).at("content"), "c0");
  EXPECT_NE(history_social(markup(0)), first);
}

TEST(HistorySocialMemo, IsSafeForConcurrentUse) {
  clear_history_social_memo_for_testing();
  // More distinct texts than the memo holds, so threads evict each other's entries while reading.
  constexpr int kTexts = 9000;
  constexpr int kThreads = 4;
  // Threads only count mismatches; the one expectation after the joins reports them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run. wrong can be a reference, as the
    // threads are joined before it goes out of scope.
    threads.emplace_back([t, &wrong] {
      for (int n = 0; n < kTexts; ++n) {
        // Threads walk the texts in different orders and share the first few hundred often.
        const int i = n % 3 == 0 ? n % 300 : (n * (t + 1) * 7919) % kTexts;
        const std::string markup = "<li class=\"comments-item\" data-uin=\"" + std::to_string(i) +
                                   "\">：text " + std::to_string(i) + "</li>";
        // This pointer keeps the result alive while comment refers into it, even if another thread
        // clears the memo meanwhile.
        const std::shared_ptr<const Json> social = history_social(markup);
        const Json& comment = social->at("comments").at(0);
        // Both values come from the same number, so a result handed out for the wrong text is
        // noticed.
        if (comment.at("uin") != std::to_string(i) ||
            comment.at("content") != "text " + std::to_string(i)) {
          ++wrong;
        }
        // Thread 0 empties the memo at n = 0, 2500, 5000 and 7500, while the others may be in the
        // middle of a lookup.
        if (t == 0 && n % 2500 == 0) clear_history_social_memo_for_testing();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmora::records
