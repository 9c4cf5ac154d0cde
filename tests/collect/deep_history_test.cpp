#include "collect/deep_history.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/sqlite.h"
#include "archive/storage.h"
#include "collect/fake_steps.h"
#include "collect/trial.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/time.h"
#include "records/history.h"
#include "support/python.h"
#include "support/run.h"
#include "support/scan_state.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::collect {
namespace {

using core::Json;
using ::testing::ElementsAre;
using testing::scan_task;
using testing::ScanState;

// The plan written out in Python, straight in its final order, with zoneinfo for the dates:
// input {"now_us": epoch microseconds, "target": T, "max": M}.
constexpr const char* kPlanOracle = R"py(
import json, sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

zone = ZoneInfo("Asia/Shanghai")
args = json.load(open(sys.argv[1]))
now = datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(microseconds=args["now_us"])
now = now.astimezone(zone)
T, M = args["target"], args["max"]

def first_of(y, m):
    return int(datetime(y, m, 1, tzinfo=zone).timestamp())

def t(label, params, pages, kind="feeds2", sparse=False):
    return {"label": label, "params": params, "pages": pages, "kind": kind, "sparse": sparse}

out = [t("顺序分页", {"offset": 0}, 100)]
for label, start, end, step, pages in [
        ("稀疏深扫", 700, min(6000, M), 100, 10), ("加密2500–3200", 2500, min(3200, M), 25, 5),
        ("加密4500–5500", 4500, min(5500, M), 50, 5), ("深层offset", 6000, M, 100, 10),
        ("超细offset", 5500, min(15000, M), 20, 4), ("远端offset", 15000, M, 250, 3)]:
    out += [t(label, {"offset": o}, pages, sparse=True) for o in range(start, end + 1, step)]
for y in range(now.year, T - 1, -1):
    out.append(t(f"{y}年下半年", {"begin_time": first_of(y, 7), "end_time": first_of(y + 1, 1) - 1,
                                 "offset": 0}, 15))
    out.append(t(f"{y}年上半年", {"begin_time": first_of(y, 1), "end_time": first_of(y, 7) - 1,
                                 "offset": 0}, 15))
for v in range(4):
    out += [t(f"set={v}", {"offset": o, "set": v}, 5)
            for o in [0, 800, 1500, 2200, 3000, 4000, 5000, 6000, 8000, 10000, 12000, 15000, 20000]
            if o <= M]
for s in range(2):
    out += [t(f"scope={s}", {"offset": o, "scope": s}, 6)
            for o in [0, 3000, 6000, 9000, 12000, 15000, 20000] if o <= M]
points = [int(now.replace(microsecond=0).timestamp())]
for y in range(now.year, T - 1, -1):
    for m in (10, 7, 4, 1):
        p = first_of(y, m)
        if p <= points[0] and p not in points:
            points.append(p)
for p in points:
    label = "时间游标 " + datetime.fromtimestamp(p, zone).strftime("%Y-%m")
    out.append(t(label, {"begintime": p}, 120, "feeds3"))
print(json.dumps(out, ensure_ascii=False))
)py";

// Takes wall-clock time in Shanghai and returns the instant. Microseconds are added after the
// conversion, so tests can sit just before or after a boundary.
core::Micros shanghai(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                      int second = 0, int micros = 0) {
  return core::shanghai_to_utc(year, month, day, hour, minute, second) +
         std::chrono::microseconds(micros);
}

// The moment crosses over as an integer count of microseconds, which avoids rounding through a
// floating-point timestamp.
std::string oracle(core::Micros now, int target, std::int64_t max_offset) {
  const Json input = {
      {"now_us", now.time_since_epoch().count()}, {"target", target}, {"max", max_offset}};
  std::string out = testing::run_python(kPlanOracle, core::dump_line(input));
  // Python's print ends its line with a newline that dump_line does not produce, so one is removed
  // before the texts are compared.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// operator[] starts a new label at zero, so a label without tasks is missing from the map rather
// than present with a count of 0.
std::map<std::string, int> count_by_label(const Json& tasks) {
  std::map<std::string, int> counts;
  for (const Json& task : tasks) ++counts[task["label"].get<std::string>()];
  return counts;
}

TEST(Plan, MatchesAnIndependentComputationTaskForTask) {
  // The moments sit on edges. One microsecond before April must not yield an April cursor, and one
  // microsecond into 2026 truncates to the year's start, so now and January share a cursor. A
  // maximum of 0 leaves the sweeps empty, 5600 cuts the fine sweep to six offsets from 5500, and a
  // target year in the future gives no half-years and a single cursor.
  struct Case {
    core::Micros now;
    int target;
    std::int64_t max_offset;
  } cases[] = {
      {shanghai(2024, 6, 15, 12), 2005, 25000},
      {shanghai(2025, 4, 1), 2005, 25000},  // exactly on a quarter start
      {shanghai(2025, 3, 31, 23, 59, 59, 999999), 2005, 25000},
      {shanghai(2026, 1, 1, 0, 0, 0, 1), 2005, 3000},
      {shanghai(1990, 8, 10, 9), 1986, 25000},  // the zone kept summer time then
      {shanghai(2024, 12, 31, 23, 59, 59), 2024, 0},
      {shanghai(2024, 6, 15, 12), 2030, 5600},  // a target after the current year
      {shanghai(2024, 6, 15, 12), 2005, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::format_in_shanghai(c.now, "%Y-%m-%d %H:%M:%S.%f") +
                 " T=" + std::to_string(c.target) + " M=" + std::to_string(c.max_offset));
    // Comparing the dumped text rather than values also fixes the member order, the number format
    // and the order of tasks.
    EXPECT_EQ(core::dump_line(plan(c.target, c.max_offset, c.now)),
              oracle(c.now, c.target, c.max_offset));
  }
}

// 15 June of a year Y at noon: 1 + 812 + 2 (Y - 2004) + 66 + 4 (Y - 2005) + 3 tasks, in the
// order sequential, sweeps, half-years, variants, cursors.
TEST(Plan, SizeAndLandmarksInTheMiddleOfAYear) {
  // The years are the one just after the target, one in between and a later one, so the terms that
  // grow with the year are checked at several sizes.
  for (const int year : {2006, 2024, 2031}) {
    SCOPED_TRACE(year);
    const core::Micros now = shanghai(year, 6, 15, 12);
    const Json tasks = plan(2005, 25000, now);
    // The sweeps give 54 + 29 + 21 + 191 + 476 + 41 = 812 tasks. The variants give 4 × 13 for set
    // and 2 × 7 for scope, 66 in total. For 2024 the sum is 1 + 812 + 40 + 66 + 76 + 3 = 998.
    ASSERT_EQ(tasks.size(),
              static_cast<std::size_t>(1 + 812 + 2 * (year - 2004) + 66 + 4 * (year - 2005) + 3));
    EXPECT_EQ(core::dump_line(tasks[0]),
              R"({"label": "顺序分页", "params": {"offset": 0}, "pages": 100, "kind": "feeds2", )"
              R"("sparse": false})");
    EXPECT_EQ(core::dump_line(tasks[1]),
              R"({"label": "稀疏深扫", "params": {"offset": 700}, "pages": 10, "kind": "feeds2", )"
              R"("sparse": true})");
    const Json& second_half = tasks[813];  // position 814, counting from 1
    EXPECT_EQ(second_half["label"], std::to_string(year) + "年下半年");
    const auto seconds = [](core::Micros at) {
      return std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
    };
    EXPECT_EQ(second_half["params"]["begin_time"], seconds(shanghai(year, 7, 1)));
    // Window ends are inclusive, so the second half stops one second before the next year begins.
    EXPECT_EQ(second_half["params"]["end_time"], seconds(shanghai(year + 1, 1, 1)) - 1);
    // Half-years tile each year: the first half ends one second before the second begins.
    EXPECT_EQ(tasks[814]["params"]["end_time"].get<std::int64_t>() + 1,
              second_half["params"]["begin_time"]);

    // Counted from the back: four quarter starts for each full year since 2005, plus now, April
    // and January of the current year.
    const std::size_t first_cursor = tasks.size() - (4 * (year - 2005) + 3);
    EXPECT_EQ(tasks[first_cursor - 1]["label"], "scope=1");
    EXPECT_EQ(tasks[first_cursor]["label"], "时间游标 " + std::to_string(year) + "-06");
    EXPECT_EQ(tasks[first_cursor]["params"]["begintime"], seconds(now));
    // In mid-June the starts of October and July still lie ahead and are left out, so April
    // follows directly after the cursor for now.
    EXPECT_EQ(tasks[first_cursor + 1]["params"]["begintime"], seconds(shanghai(year, 4, 1)));
    EXPECT_EQ(tasks.back()["label"], "时间游标 2005-01");
  }
}

// Midnight on 1 April is both `now` and a quarter start: one cursor, not two.
TEST(Plan, NowOnAQuarterStartGivesOneCursorForIt) {
  const Json on = plan(2005, 25000, shanghai(2025, 4, 1));
  const Json after = plan(2005, 25000, shanghai(2025, 4, 1, 0, 0, 1));
  // One second later, now and 1 April are separate points, which adds one cursor and changes
  // nothing else in the plan's size.
  EXPECT_EQ(on.size() + 1, after.size());
  // On 1 April 2025 there are 82 cursors: 80 for the quarters of 2005 to 2024, plus April and
  // January. The first of them therefore sits 82 from the end, and January follows at 81.
  const Json& first_cursor = on[on.size() - (4 * 20 + 2)];
  EXPECT_EQ(first_cursor["label"], "时间游标 2025-04");
  EXPECT_EQ(on[on.size() - (4 * 20 + 1)]["label"], "时间游标 2025-01");
}

TEST(Plan, ASmallMaximumOffsetDropsTheRangesBeyondIt) {
  const std::map<std::string, int> counts =
      count_by_label(plan(2005, 3000, shanghai(2024, 6, 15, 12)));
  EXPECT_EQ(counts.at("稀疏深扫"), 24);       // 700 .. 3000
  EXPECT_EQ(counts.at("加密2500–3200"), 21);  // 2500 .. 3000
  // These ranges start at 4500, 6000, 5500 and 15000, beyond the maximum of 3000, so they are
  // empty and their labels do not occur.
  for (const char* gone : {"加密4500–5500", "深层offset", "超细offset", "远端offset"}) {
    EXPECT_EQ(counts.count(gone), 0u) << gone;
  }
  EXPECT_EQ(counts.at("set=0"), 5);  // 0, 800, 1500, 2200, 3000
  // Of the scope offsets, 0 and 3000 remain; the maximum itself is included.
  EXPECT_EQ(counts.at("scope=1"), 2);
}

TEST(TaskOrder, RanksByLabelThenKind) {
  // The seven fixed labels decide the rank whatever the kind, as the first case shows with feeds3.
  // For other labels feeds3 gives 9 and comes before the prefix rule, so "set=2" is 9 as feeds3
  // but 8 as feeds2. What matches nothing, even an empty object or a value that is no object,
  // falls back to 7.
  struct Case {
    const char* task;
    int rank;
  } cases[] = {
      {R"({"label": "顺序分页", "kind": "feeds3"})", 0},
      {R"({"label": "稀疏深扫", "kind": "feeds2"})", 1},
      {R"({"label": "加密2500–3200"})", 2},
      {R"({"label": "加密4500–5500"})", 3},
      {R"({"label": "深层offset"})", 4},
      {R"({"label": "超细offset"})", 5},
      {R"({"label": "远端offset"})", 6},
      {R"({"label": "set=2", "kind": "feeds3"})", 9},
      {R"({"label": "set=2", "kind": "feeds2"})", 8},
      {R"({"label": "scope=0"})", 8},
      {R"({"label": "2024年上半年", "kind": "feeds2"})", 7},
      {R"({"label": "时间游标 2024-06", "kind": "feeds3"})", 9},
      {R"({})", 7},
      {R"([])", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(task_order(core::parse_json(c.task)), c.rank) << c.task;
}

// page_cards on a table of pages: the cards as JSON, or the failure.
TEST(PageCards, SplitsMarkupIntoCardsThatKeepTheirMeta) {
  struct Case {
    const char* page;
    const char* want;  // {"cards": ..., "more": ...} or the error message
  } cases[] = {
      // The history feed's shape: cards with meta, split at each li.f-single.
      {R"({"code": 0, "data": {"main": {"hasMoreFeeds": false}, "data": [
          {"abstime": "17", "html": "<li class='x f-single'>A</li> <li class=f-single><b>B</b></li>",
           "key": "k1"},
          {"html": "<p>no list item</p>", "appid": "311"}]}})",
       R"({"cards": [{"abstime": "17", "html": "<li class=\"x f-single\">A</li>", "key": "k1"}, )"
       R"({"abstime": "17", "html": "<li class=\"f-single\"><b>B</b></li>", "key": "k1"}, )"
       R"({"html": "<p>no list item</p>", "appid": "311"}], "more": false})"},
      // One object holding the whole page's markup and the flag beside it.
      {R"({"data": {"hasMoreFeeds": "0", "html": "<ul><li class='f-single'>1</li></ul>"}})",
       R"({"cards": [{"hasMoreFeeds": "0", "html": "<li class=\"f-single\">1</li>"}], )"
       R"("more": "0"})"},
      // Texts under the card keys are cards without meta; blank ones pass; a later flag wins.
      {R"({"hasMoreFeeds": true, "feeds": ["<i>x</i>", " 　 "],
          "items": {"main": {"hasMoreFeeds": 0}, "data": []}})",
       R"({"cards": [{"html": "<i>x</i>"}], "more": 0})"},
      {R"({"data": []})", R"({"cards": [], "more": null})"},
      {R"({"html": "   "})", R"({"cards": [], "more": null})"},
      // A text anywhere else, or an "html" that is no text, recognises nothing.
      {R"({"code": 0, "message": "<li class='f-single'>x</li>", "html": 5})",
       "未识别的深度历史接口结构"},
      {R"({"main": {"hasMoreFeeds": false}})", "未识别的深度历史接口结构"},
      {R"({"data": {"data": "没有更多了"}})", "深度历史接口返回了非卡片文本"},
      {R"([])", "深度历史响应不是对象"},
      {R"("<li class='f-single'>x</li>")", "深度历史响应不是对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    std::string got;
    try {
      const FeedPage page = page_cards(core::parse_json(c.page));
      // An absent flag is written as null here, so the expected text can show that no flag was
      // found without a second field in the table.
      got = core::dump_line({{"cards", page.cards}, {"more", page.more.value_or(Json())}});
    } catch (const core::ProtocolError& e) {
      // The error text takes the place of the result, which lets one expected string serve for
      // both outcomes.
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

// A card nested beyond what a card may be is not parsed (building its tree would take minutes):
// it stays one card of its own markup, which record() rejects unread; the card after it in the
// same text and the page's other texts are split as usual.
TEST(PageCards, ACardNestedTooDeepStaysOneRejectedCard) {
  std::string deep = "<li class='f-single'>";
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "x</li>";
  Json page = {
      {"data",
       Json::array({Json{{"html", deep + "<li class='f-single'>y</li>"}},
                    Json{{"html", "<li class=f-single>a</li><li class=f-single>b</li>"}}})}};
  const FeedPage got = page_cards(page);
  ASSERT_EQ(got.cards.size(), 4u);
  EXPECT_EQ(got.cards[0].at("html"), deep);
  EXPECT_EQ(records::record(got.cards[0], "10001").reason, "unknown_owner");
  EXPECT_EQ(got.cards[1].at("html"), "<li class=\"f-single\">y</li>");
  EXPECT_EQ(got.cards[3].at("html"), "<li class=\"f-single\">b</li>");
}

// A card of the account's (10001) own mood `tid` that leaves `unclosed` div elements open, as the
// service's markup often does; the next card's start tag closes them in the tree.
std::string sloppy_card(const std::string& tid, int unclosed = 11, std::int64_t time = 1700000000) {
  std::string html = R"(<li class="f-single" data-tid=")" + tid +
                     R"(" data-uin="10001" data-appid="311" data-abstime=")" +
                     std::to_string(time) + R"("><p class="txt-box-title">心情 )" + tid + "</p>";
  for (int i = 0; i < unclosed; ++i) html += "<div class=\"f-box\">";
  return html + "</li>";
}

// Sibling cards that leave elements unclosed add up, for the scan of tags, to a nesting that the
// tree never has: the cards of such a text are found one by one, by the tokenizer's idea of a
// tag, and every own card still gives its record.
TEST(PageCards, SloppySiblingCardsAreEachRead) {
  std::string siblings;
  for (int i = 0; i < 50; ++i) siblings += sloppy_card("s" + std::to_string(i));
  std::string deep = "<li class=f-single>";
  for (int i = 0; i < 600; ++i) deep += "<div>";
  deep += "x</li>";
  struct Case {
    std::string after;               // markup after the 50 sloppy cards
    std::vector<std::string> cards;  // the cards after theirs
  } cases[] = {
      {"", {}},
      {R"(<!-- <li class="f-single">c</li> --><li class=f-single>k</li>)",
       {R"(<li class="f-single">k</li>)"}},
      {R"(<li class=f-single title='<li class="f-single">'>k</li>)",
       {R"(<li class="f-single" title="<li class=&quot;f-single&quot;>">k</li>)"}},
      {R"(<li class=f-single><script>"<li class=f-single>"</SCRIPT >k</li>)",
       {R"(<li class="f-single"><script>"<li class=f-single>"</script>k</li>)"}},
      {R"(<LI CLASS="x f-single">k</LI><li class="f-singles">no</li>)",
       {R"(<li class="x f-single">k</li>)"}},
      {R"(<li class="f&#45;single">k</li><li class=f-single)", {R"(<li class="f-single">k</li>)"}},
      {deep + "<li class=f-single>k</li>", {deep, R"(<li class="f-single">k</li>)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.substr(0, 80));
    const FeedPage got = page_cards(Json{{"data", {{"html", siblings + c.after}}}});
    ASSERT_EQ(got.cards.size(), 50 + c.cards.size());
    for (int i = 0; i < 50; ++i) {
      const records::Classification read = records::record(got.cards[i], "10001");
      ASSERT_TRUE(read.record) << i << " " << read.reason;
      EXPECT_EQ((*read.record)["source_id"], "s" + std::to_string(i));
    }
    for (std::size_t i = 0; i < c.cards.size(); ++i) {
      EXPECT_EQ(got.cards[50 + i].at("html"), c.cards[i]);
    }
  }
}

// Each card may come with its tree: where it does, that tree is the one its markup parses into,
// so record() reads the same from it. Trees go with cards taken from a page's markup, cards
// nested in others (copies) and whole texts; not with texts too deep to parse or elements whose
// markup does not read back as the same tree.
TEST(PageCards, TreesGivenWithCardsAreTheTreesOfTheirMarkup) {
  // An HTML parser drops the newline right after a pre tag. Two newlines leave one in the tree;
  // written out and parsed again, that one is dropped as well, so the markup no longer gives the
  // same tree and none may be handed over.
  const std::string pre = "<li class=f-single><pre>\n\nx</pre></li>";
  std::string deep = "<li class='f-single'>";
  // With 600 levels this text is past the limit, so it stays a card without a tree.
  for (int i = 0; i < 600; ++i) deep += "<div>";
  // As deep as a card may nest: its tree is given, and measured instead of its markup.
  std::string limit = "<li class=f-single data-tid=2 data-uin=10001><p class=txt-box-title>t</p>";
  // Starting at 1 gives 511 divs, which with the surrounding li make 512 nested elements, the
  // deepest card that still gets a tree.
  for (int i = 1; i < 512; ++i) limit += "<div>";
  limit += "x";
  for (int i = 1; i < 512; ++i) limit += "</div>";
  limit += "</li>";
  const Json page = {
      {"data", Json::array({Json{{"html",
                                  "<li class=f-single data-tid=1 data-uin=10001>"
                                  "<p class=txt-box-title>A &amp; B</p></li>\n"
                                  "<li class=f-single><ul><li class=f-single>in</li></ul></li>"}},
                            Json{{"html", pre}}, Json{{"html", "<p>no list item</p>"}},
                            Json{{"html", deep}}, Json{{"html", limit}}})}};
  // Not const, because the trees are moved out of it further down.
  FeedPage got = page_cards(page);
  ASSERT_EQ(got.cards.size(), 7u);
  ASSERT_EQ(got.trees.size(), 7u);
  // The first text gives three cards: two list items at the top and the one nested in the second.
  // Index 3 is the pre card, 4 the text without a list item, 5 the deep one and 6 the one at the
  // limit.
  const std::vector<bool> given = {true, true, true, false, true, false, true};
  for (std::size_t i = 0; i < got.cards.size(); ++i) {
    SCOPED_TRACE(got.cards[i].dump().substr(0, 200));
    EXPECT_EQ(got.trees[i] != nullptr, given[i]);
    if (got.trees[i] == nullptr) continue;
    const std::string markup = got.cards[i].at("html").get<std::string>();
    EXPECT_TRUE(got.trees[i]->same_as(*core::parse_html(markup)));
    // The tree is consumed by this call, so the comparison with the parsed markup has to come
    // first. The second call below gets no tree and must reach the same record from the markup
    // alone.
    const Json with_tree =
        records::record(got.cards[i], "10001", std::move(got.trees[i])).record.value_or(Json());
    EXPECT_EQ(with_tree, records::record(got.cards[i], "10001").record.value_or(Json()));
  }
  // The card at the limit is read in full and gives "id", not the "unknown_owner" that a card
  // nested too deep gets.
  EXPECT_EQ(records::record(got.cards[6], "10001").reason, "id");
  EXPECT_EQ(got.cards[0].at("html"),
            "<li class=\"f-single\" data-tid=\"1\" data-uin=\"10001\">"
            "<p class=\"txt-box-title\">A &amp; B</p></li>");
}

TEST(PageCards, WalksDeepNestingWithoutRecursion) {
  Json page = {{"html", "<li class='f-single'>deep</li>"}};
  // Moving the page into its new wrapper keeps each step cheap; copying would repeat the whole
  // nesting built so far.
  for (int i = 0; i < 100000; ++i) page = Json{{"data", std::move(page)}};
  EXPECT_EQ(page_cards(page).cards.size(), 1u);
}

// ---- The scan, against pages given by a function ----

constexpr const char* kH5 = "https://h5.qzone.qq.com/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/";
// The second gateway serves the same endpoints under another host. The tests tell which one was
// asked by the start of the URL.
constexpr const char* kWeb =
    "https://user.qzone.qq.com/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/";

// A card of the account's (10001) own mood `tid` at `time`.
Json own_card(const std::string& tid, std::int64_t time = 1700000000) {
  return {
      {"abstime", std::to_string(time)},
      {"html", R"(<li class="f-single" data-tid=")" + tid +
                   R"(" data-uin="10001" data-appid="311" data-abstime=")" + std::to_string(time) +
                   R"("><p class="txt-box-title">心情 )" + tid + "</p></li>"}};
}

// Without a flag the main object stays empty, which differs from a flag of false: the page then
// says nothing about whether more follows.
Json feeds2_page(Json cards, std::optional<Json> more = std::nullopt) {
  Json main = Json::object();
  if (more) main["hasMoreFeeds"] = *more;
  return {{"code", 0}, {"data", {{"main", main}, {"data", std::move(cards)}}}};
}

// One fetch of the scan, as the phase tests' steps record it.
using Fetched = Fetch;

class ScanTest : public ::testing::Test {
 protected:
  using Answer = std::function<Json(const Fetched&)>;

  ScanTest() : archive(dir / "10001") {
    // The job has to be running before a scan starts, because ingest refuses records for a job in
    // another state.
    job = archive.create_job("online-trial");
    archive.transition(job, "running");
  }

  // Stores `state`; a fresh, ordered one over `tasks`.
  void seed(const ScanState& state) { persist(archive, state.json()); }
  void seed(Json tasks) { seed(ScanState::fresh(std::move(tasks))); }
  Json stored() { return *load_state(archive); }

  // Runs the scan; gives its failure as "kind: message", or "" when it returned.
  std::string run(Answer answer) {
    const Request request = [&](std::string_view url, const core::Params& params) {
      // The fetch is recorded before the stop check. With stop_after = 1 the second fetch appears
      // in the list although it was never answered.
      fetches.push_back({std::string(url), params});
      if (stop_after && fetches.size() > *stop_after) throw core::Stopped("budget");
      return answer(fetches.back());
    };
    const Save save = [&](const Json& records, const Json& cursor) {
      // Fails before anything is ingested, so neither evidence nor cursor of that page is stored.
      if (fail_save) throw core::IOError("disk full");
      archive.ingest(records, job, cursor);
      // Follows the ingest, so the list holds just the cursors of pages that were really saved.
      cursors.push_back(cursor);
    };
    const Notify notify = [&](const std::string& kind, const Json& value) {
      notes.emplace_back(kind, value);
    };
    try {
      scan(archive, ScanAccount{"10001", 5381}, request, save, notify, job);
    } catch (const core::Error& e) {
      // Core errors become text so that a test can check type and message in one comparison. Other
      // exceptions pass through and fail the test.
      return std::string(e.kind()) + ": " + e.what();
    }
    return "";
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& [kind, value] : notes) {
      if (kind == "status") out.push_back(value.get<std::string>());
    }
    return out;
  }
  std::vector<std::string> param_of_each(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& fetch : fetches) out.push_back(fetch.param(name));
    return out;
  }

  // The directory comes first so that it outlives the archive opened inside it.
  testing::TempDir dir;
  archive::Archive archive;
  std::string job;
  std::vector<Fetched> fetches;
  std::vector<Json> cursors;
  std::vector<std::pair<std::string, Json>> notes;
  std::optional<std::size_t> stop_after;
  bool fail_save = false;
};

TEST_F(ScanTest, AFirstScanStoresAFreshPlanBeforeItsFirstFetch) {
  std::optional<Json> seen;
  // One page is answered and the second fetch is stopped, which leaves exactly one checkpoint to
  // look at.
  stop_after = 1;
  const std::int64_t before = std::time(nullptr);
  EXPECT_EQ(run([&](const Fetched&) {
              // Loading the state from inside the answer proves the order: the plan must already
              // be in the database while the first request is still under way.
              seen = load_state(archive);
              return feeds2_page(Json::array({own_card("t1")}), true);
            }),
            "Stopped: budget");
  const std::int64_t after = std::time(nullptr);
  ASSERT_TRUE(seen);
  // The first time cursor starts at the second the scan planned (a slow run crosses a second
  // or more); the rest of the plan follows from the date alone.
  const auto first_cursor = [](Json& tasks) -> Json& {
    for (Json& task : tasks) {
      if (task["kind"] == "feeds3") return task["params"]["begintime"];
    }
    throw std::logic_error("no time cursor");
  };
  Json tasks = (*seen)["tasks"];
  Json want = plan();
  EXPECT_GE(first_cursor(tasks).get<std::int64_t>(), before);
  EXPECT_LE(first_cursor(tasks).get<std::int64_t>(), after);
  // The planning moment is the one value that differs between the two plans. It was checked
  // against the clock above, so it is overwritten here and everything else can be compared
  // exactly.
  first_cursor(tasks) = first_cursor(want);
  EXPECT_EQ(tasks, want);
  EXPECT_EQ((*seen)["index"], 0);
  EXPECT_EQ((*seen)["go_order"], true);
  ASSERT_GE(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].url, std::string(kH5) + "feeds2_html_pav_all");
  EXPECT_EQ(fetches[0].params, (core::Params{{"uin", "10001"},
                                             {"g_tk", "5381"},
                                             {"useutf8", "1"},
                                             {"outputhtmlfeed", "1"},
                                             {"format", "jsonp"},
                                             {"begin_time", "0"},
                                             {"end_time", "0"},
                                             {"getappnotification", "1"},
                                             {"getnotifi", "1"},
                                             {"has_get_key", "0"},
                                             {"offset", "0"},
                                             {"set", "0"},
                                             {"count", "100"},
                                             {"scope", "1"}}));
  // Segment and page are counted from 1 in the message, while the stored index and page start at
  // 0.
  EXPECT_EQ(statuses()[0], "深度找回：顺序分页，分段 1/" + std::to_string(plan().size()) +
                               "，第 1 页（断点自动保存）");
  // The first page was saved and checkpointed; the stop left that state standing.
  EXPECT_EQ(stored()["page"], 1);
  // The offset moves on by the number of cards received: 0 plus one card gives 1.
  EXPECT_EQ(stored()["next"], 1);
  // The stopped fetch is missing from the count because the state was last stored after the first
  // page.
  EXPECT_EQ(stored()["requests"], 1);
  EXPECT_EQ(stored()["raw_cards"], 1);
}

TEST_F(ScanTest, ParametersMergeIntoTheBaseOfEachKind) {
  seed(Json::array({scan_task("set=2", {{"offset", 800}, {"set", 2}}, 1),
                    scan_task("时间游标 2024-06", {{"begintime", 1718424000}}, 1, "feeds3"),
                    scan_task("x", {{"offset", 0}, {"extra", "y"}}, 1)}));
  EXPECT_EQ(run([](const Fetched&) { return feeds2_page(Json::array()); }), "");
  ASSERT_EQ(fetches.size(), 3u);
  EXPECT_EQ(fetches[0].param("offset"), "800");
  EXPECT_EQ(fetches[0].param("set"), "2");
  EXPECT_EQ(fetches[0].params.size(), 14u);
  EXPECT_EQ(fetches[1].url, std::string(kH5) + "feeds3_html_more");
  EXPECT_EQ(fetches[1].params, (core::Params{{"uin", "10001"},
                                             {"g_tk", "5381"},
                                             {"useutf8", "1"},
                                             {"outputhtmlfeed", "1"},
                                             {"format", "jsonp"},
                                             {"scope", "0"},
                                             {"view", "1"},
                                             {"flag", "1"},
                                             {"filter", "all"},
                                             {"count", "50"},
                                             {"begintime", "1718424000"}}));
  EXPECT_EQ(fetches[2].params.back(), (std::pair<std::string, std::string>{"extra", "y"}));
  EXPECT_EQ(core::dump_line(cursors[1]),
            R"({"phase": "deep-history", "segment": 1, "params": {"begintime": 1718424000}})");
  EXPECT_EQ(stored()["complete"], true);
}

// H5 fails, WEB answers: both attempts count, the trace names WEB, and the earlier last_error
// stays.
TEST_F(ScanTest, AFailingFirstGatewayFallsOverToTheSecond) {
  seed(ScanState::fresh(Json::array({scan_task("顺序分页", {{"offset", 0}}, 1)}))
           .last_error("earlier")
           .consecutive_errors(2));
  EXPECT_EQ(run([](const Fetched& fetch) -> Json {
              if (fetch.url.starts_with(kH5)) throw core::NetworkError("reset", "NetworkError");
              return feeds2_page(Json::array({own_card("t1")}));
            }),
            "");
  EXPECT_EQ(fetches.size(), 2u);
  const Json state = stored();
  EXPECT_EQ(state["requests"], 2);
  EXPECT_EQ(state["consecutive_errors"], 0);
  EXPECT_EQ(state["last_error"], "earlier");
  const std::filesystem::path trace = archive.root / "evidence" / "deep" / (job + "-2.json");
  ASSERT_TRUE(std::filesystem::exists(trace));
  EXPECT_EQ(std::filesystem::status(trace).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const Json written = core::parse_json(core::read_file(trace));
  EXPECT_EQ(core::dump_line(Json{{"endpoint", written["endpoint"]},
                                 {"gateway", written["gateway"]},
                                 {"params", written["params"]}}),
            R"({"endpoint": "feeds2_html_pav_all", "gateway": "user.qzone.qq.com", )"
            R"("params": {"offset": 0}})");
  EXPECT_EQ(written["response"], feeds2_page(Json::array({own_card("t1")})));
  EXPECT_EQ(archive.db.row("SELECT COUNT(*) AS n FROM evidence")->at("n"), 1);
}

// A refusal on H5 stops at once: WEB is not asked, the page stays current for the next run.
TEST_F(ScanTest, RefusalsStopWithTheCheckpointOnTheSamePage) {
  struct Case {
    std::function<void()> fail;
    const char* message;
    const char* last_error;
  } cases[] = {
      {[] { throw core::HttpStatusError("HTTP 429", 429); },
       "QQ拒绝历史请求，已保留断点；请稍后重试。 HTTP 429",
       R"([{"gateway": "h5.qzone.qq.com", "error": "HTTPError", "status": 429, "code": null}])"},
      {[] { throw core::HttpStatusError("HTTP 403", 403); },
       "QQ拒绝历史请求，已保留断点；请稍后重试。 HTTP 403", nullptr},
      {[] { throw core::ProtocolError("QQ 接口拒绝请求（code=-3000）", -3000, "请先登录空间"); },
       "QQ拒绝历史请求，已保留断点；请稍后重试。QQ 接口拒绝请求（code=-3000）",
       R"([{"gateway": "h5.qzone.qq.com", "error": "ProtocolError", "status": null, "code": -3000}])"},
      {[] { throw core::ProtocolError("拒绝", "x", "Rate Limit exceeded"); },
       "QQ拒绝历史请求，已保留断点；请稍后重试。拒绝", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    seed(ScanState::fresh(
             Json::array({scan_task("a", {{"offset", 0}}, 5), scan_task("b", {{"offset", 0}}, 5)}))
             .page(1)
             .next(100)
             .requests(7));
    fetches.clear();
    EXPECT_EQ(run([&](const Fetched&) -> Json {
                c.fail();
                return nullptr;
              }),
              std::string("ProtocolError: ") + c.message);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_TRUE(fetches[0].url.starts_with(kH5));
    const Json state = stored();
    EXPECT_EQ(core::dump_line({state["index"], state["page"], state["next"], state["requests"]}),
              "[0, 1, 100, 8]");
    if (c.last_error) {
      EXPECT_EQ(core::dump_line(state["last_error"]), c.last_error);
    }
  }
}

// Failures that are not refusals are attempts on one gateway; a page whose cards cannot be read
// counts once.
TEST_F(ScanTest, UnreadablePagesAndOtherErrorsTryTheNextGateway) {
  seed(Json::array({scan_task("a", {{"offset", 0}}, 1)}));
  int h5 = 0;
  EXPECT_EQ(run([&](const Fetched& fetch) -> Json {
              if (!fetch.url.starts_with(kH5)) return feeds2_page(Json::array());
              switch (h5++) {
                case 0:
                  return {{"code", 0}, {"data", {{"data", "系统繁忙"}}}};
                default:
                  throw core::ProtocolError("QQ 接口拒绝请求（code=-1）", -1, "系统繁忙");
              }
            }),
            "");
  EXPECT_EQ(fetches.size(), 2u);
  EXPECT_EQ(stored()["requests"], 2);
}

TEST_F(ScanTest, FeedsTwoTasksEndOnNoMoreUnlessSparseAndEarly) {
  for (const Json& flag : {Json(false), Json(0), Json("0"), Json("false")}) {
    SCOPED_TRACE(core::dump_line(flag));
    seed(Json::array({scan_task("稀疏深扫", {{"offset", 700}}, 10, "feeds2", true),
                      scan_task("2024年上半年", {{"offset", 0}, {"begin_time", 1}}, 15)}));
    fetches.clear();
    int n = 0;
    EXPECT_EQ(run([&](const Fetched&) {
                return feeds2_page(Json::array({own_card("t" + std::to_string(++n))}), flag);
              }),
              "");
    EXPECT_THAT(param_of_each("offset"), ElementsAre("700", "701", "702", "0"));
  }
  // A page repeating the one before it is saved, then ends the task.
  seed(Json::array({scan_task("顺序分页", {{"offset", 0}}, 100)}));
  fetches.clear();
  cursors.clear();
  int n = 0;
  EXPECT_EQ(run([&](const Fetched&) {
              const int page = std::min(++n, 3);
              return feeds2_page(Json::array({own_card("t" + std::to_string(page))}), true);
            }),
            "");
  EXPECT_THAT(param_of_each("offset"), ElementsAre("0", "1", "2", "3"));
  EXPECT_EQ(cursors.size(), 4u);
}

TEST_F(ScanTest, FeedsThreeTasksFollowTheEarliestCardTime) {
  seed(Json::array({scan_task("时间游标 2024-06", {{"begintime", 5000}}, 120, "feeds3")}));
  // Times from markup (double or single quotes) and from "abstime"; 0 and non-digits are passed
  // over, and times too large for any clock are never the earliest.
  const std::vector<Json> pages = {
      {{"data",
        {{"hasMoreFeeds", true},
         {"html", R"(<li class="f-single" data-abstime="4000">a</li>)"
                  R"(<li class='f-single' data-abstime='0'>b</li>)"}}}},
      {{"data", Json::array({{{"abstime", "3000"}, {"html", "<li class=f-single>c</li>"}},
                             {{"abstime", "x"}, {"html", "<i data-abstime=\"3500\">d</i>"}},
                             {{"abstime", "123456789012345678901234567890"},
                              {"html", "<i data-abstime='99999999999999999999999'>f</i>"}}})}},
      // The same earliest time as the cursor: saved, then done.
      {{"data", {{"html", R"(<li class="f-single" data-abstime="3000">e</li>)"}}}},
  };
  std::size_t n = 0;
  EXPECT_EQ(run([&](const Fetched&) { return pages.at(n++); }), "");
  EXPECT_THAT(param_of_each("begintime"), ElementsAre("5000", "4000", "3000"));
  EXPECT_EQ(stored()["raw_cards"], 6);
  EXPECT_EQ(stored()["index"], 1);
}

TEST_F(ScanTest, ASegmentFailingOnBothGatewaysWaitsForTheRetryPass) {
  seed(ScanState::fresh(
           Json::array({scan_task("加密2500–3200", {{"offset", 2500}}, 5, "feeds2", true),
                        scan_task("b", {{"offset", 0}}, 1), scan_task("c", {{"offset", 0}}, 1),
                        scan_task("d", {{"offset", 0}}, 1)}))
           .page(2)
           .next(2502));
  int calls = 0;
  // Segment a fails (both gateways), b fails, c succeeds, d fails: never three in a row.
  EXPECT_EQ(run([&](const Fetched& fetch) -> Json {
              ++calls;
              const bool ok = fetch.param("offset") == "0" && calls == 5;
              if (!ok) throw core::HttpStatusError("HTTP 502", 502);
              return feeds2_page(Json::array());
            }),
            "ProtocolError: 本轮可访问分段已扫描，仍有失败分段待重试；断点已保留。");
  EXPECT_THAT(statuses(),
              ::testing::Contains("分段请求失败，已保存重试点：加密2500–3200；继续其他分段"));
  const Json state = stored();
  EXPECT_FALSE(state.contains("retry_tasks"));
  ASSERT_EQ(state["tasks"].size(), 3u);
  EXPECT_EQ(core::dump_line(state["tasks"][0]),
            R"({"label": "加密2500–3200", "params": {"offset": 2502}, "pages": 3, )"
            R"("kind": "feeds2", "sparse": true})");
  EXPECT_EQ(core::dump_line({state["index"], state["page"], state["consecutive_errors"],
                             state["complete"], state["requests"]}),
            "[0, 0, 0, false, 7]");
  EXPECT_EQ(
      core::dump_line(state["last_error"]),
      R"([{"gateway": "h5.qzone.qq.com", "error": "HTTPError", "status": 502, "code": null}, )"
      R"({"gateway": "user.qzone.qq.com", "error": "HTTPError", "status": 502, "code": null}])");

  // The next scan works through the retry tasks and completes.
  fetches.clear();
  EXPECT_EQ(run([](const Fetched&) { return feeds2_page(Json::array()); }), "");
  EXPECT_THAT(param_of_each("offset"), ElementsAre("2502", "0", "0"));
  EXPECT_EQ(stored()["complete"], true);
}

TEST_F(ScanTest, ThreeFailedSegmentsInARowStopTheScanAfterTheThird) {
  seed(Json::array({scan_task("a", {{"offset", 0}}, 1), scan_task("b", {{"offset", 0}}, 1),
                    scan_task("c", {{"offset", 0}}, 1)}));
  const Answer failing = [](const Fetched&) -> Json {
    throw core::NetworkError("reset", "NetworkError");
  };
  EXPECT_EQ(run(failing),
            "ProtocolError: 连续三个分段请求失败，已暂停并保存断点，避免重复空转；稍后可继续。");
  EXPECT_EQ(fetches.size(), 6u);
  Json state = stored();
  EXPECT_EQ(core::dump_line({state["index"], state["consecutive_errors"], state["complete"]}),
            "[3, 3, false]");
  EXPECT_EQ(state["retry_tasks"].size(), 3u);

  // Past the end with retry tasks waiting: no fetch, the retry pass is set up.
  fetches.clear();
  EXPECT_EQ(run(failing), "ProtocolError: 本轮可访问分段已扫描，仍有失败分段待重试；断点已保留。");
  EXPECT_TRUE(fetches.empty());
  state = stored();
  EXPECT_EQ(core::dump_line({state["index"], state["consecutive_errors"], state["tasks"].size()}),
            "[0, 0, 3]");
}

TEST_F(ScanTest, ACompleteStateStartsAFreshPlan) {
  seed(ScanState::fresh(Json::array({scan_task("a", {{"offset", 0}}, 1)}))
           .index(1)
           .complete(true)
           .requests(50)
           .raw_cards(400));
  stop_after = 0;
  EXPECT_EQ(run([](const Fetched&) { return feeds2_page(Json::array()); }), "Stopped: budget");
  const Json state = stored();
  EXPECT_EQ(state["tasks"].size(), plan().size());
  EXPECT_EQ(
      core::dump_line({state["index"], state["requests"], state["raw_cards"], state["complete"]}),
      "[0, 0, 0, false]");
}

// An older state without "go_order": the tasks up to the current one stay, the rest are sorted.
TEST_F(ScanTest, TasksAfterTheCurrentOneAreSortedOnce) {
  seed(ScanState::minimal(
           Json::array({scan_task("set=1", {{"offset", 0}}, 1),
                        scan_task("2020年上半年", {{"offset", 0}}, 1),
                        scan_task("时间游标 2020-01", {{"begintime", 9}}, 1, "feeds3"),
                        scan_task("set=0", {{"offset", 0}}, 1),
                        scan_task("顺序分页", {{"offset", 0}}, 1)}))
           .index(1)
           .next(nullptr));
  stop_after = 0;
  EXPECT_EQ(run([](const Fetched&) { return feeds2_page(Json::array()); }), "Stopped: budget");
  std::vector<std::string> labels;
  const Json state_now = stored();
  for (const Json& each : state_now["tasks"]) labels.push_back(each["label"]);
  EXPECT_THAT(labels,
              ElementsAre("set=1", "2020年上半年", "顺序分页", "set=0", "时间游标 2020-01"));
  EXPECT_EQ(stored()["go_order"], true);
}

// Records are saved before the state moves past their page: a failing save leaves the trace and
// the checkpoint where it was.
TEST_F(ScanTest, AFailedSaveLeavesTheTraceAndTheCheckpoint) {
  seed(ScanState::fresh(Json::array({scan_task("a", {{"offset", 0}}, 3)})).requests(4));
  fail_save = true;
  EXPECT_EQ(run([](const Fetched&) { return feeds2_page(Json::array({own_card("t")})); }),
            "OSError: disk full");
  EXPECT_TRUE(std::filesystem::exists(archive.root / "evidence" / "deep" / (job + "-5.json")));
  const Json state = stored();
  EXPECT_EQ(core::dump_line({state["page"], state["requests"], state["raw_cards"]}), "[0, 4, 0]");
}

TEST_F(ScanTest, RejectedCardsAreCountedByReason) {
  seed(ScanState::fresh(Json::array({scan_task("a", {{"offset", 0}}, 1)}))
           .rejected({{"other_app", 2}}));
  const Json cards = Json::array(
      {own_card("t1"),
       {{"html", R"(<li class="f-single"><p class="txt-box-title">谁的</p></li>)"}},
       {{"html", R"(<li class="f-single" data-appid="4"><p class="txt-box-title">相册</p></li>)"}},
       {{"html", R"(<li class="f-single" data-appid="4">x</li>)"}}});
  EXPECT_EQ(run([&](const Fetched&) { return feeds2_page(cards); }), "");
  EXPECT_EQ(core::dump_line(stored()["rejected"]), R"({"other_app": 4, "unknown_owner": 1})");
  EXPECT_EQ(stored()["raw_cards"], 4);
}

// A card the classifier cannot read costs that card alone: the page's other cards are saved, the
// card is counted as "unreadable" and named through the "skipped" notification, the scan goes on.
TEST_F(ScanTest, ACardThatCannotBeReadCostsThatCardAlone) {
  seed(Json::array({scan_task("a", {{"offset", 0}}, 2)}));
  const Json bad = {{"html",
                     R"(<li class="f-single" data-tid="t2" data-uin="10001">)"
                     R"(<p class="txt-box-title">心情</p><img src="https://[::1/x"></li>)"}};
  EXPECT_EQ(run([&](const Fetched& fetch) {
              if (fetch.param("offset") != "0") return feeds2_page(Json::array({own_card("t4")}));
              return feeds2_page(Json::array({own_card("t1"), bad, own_card("t3")}));
            }),
            "");
  std::vector<Json> skipped;
  for (const auto& [kind, value] : notes) {
    if (kind == "skipped") skipped.push_back(value);
  }
  EXPECT_THAT(skipped, ElementsAre("深度找回：a 第 1 页第 2 条无法读取（ValueError），已跳过"));
  EXPECT_EQ(core::dump_line(stored()["rejected"]), R"({"unreadable": 1})");
  EXPECT_EQ(stored()["complete"], true);
  EXPECT_EQ(archive.db.row("SELECT COUNT(*) AS n FROM evidence")->at("n"), 3);
}

TEST(LoadState, ReadsThroughAReadOnlyConnection) {
  testing::TempDir dir;
  {
    archive::Archive archive(dir / "1");
    EXPECT_FALSE(load_state(archive));
    persist(archive, {{"tasks", Json::array()}, {"label", "游标"}});
    // The second state replaces the first as a whole; a merge would have left "label" in the
    // result.
    persist(archive, {{"tasks", Json::array()}, {"index", 3}});
  }
  // The block above has closed the writing archive, so the state is read from the file as a
  // separate reader sees it.
  archive::Connection db(dir / "1" / "archive.sqlite3", archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  const std::optional<Json> state = load_state(db);
  ASSERT_TRUE(state);
  EXPECT_EQ(core::dump_line(*state), R"({"tasks": [], "index": 3})");
}

// ---- Deep runs against the stand-in service ----

constexpr const char* kAccount = "00271828";
const std::string kFeedsDir = "/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/";

// A deep history in which each kind of task has something only it reaches (see the fake's
// README): plain paging stops at a gap after 100 cards, a sweep reads beyond it, a window finds an
// old mood, the variants and a time cursor find what only they list.
Json deep_history(Json faults = Json::array()) {
  // Cards 0 to 99 lie before the gap and 700 to 799 behind it. Mood 900 falls into the first half
  // of 2011, mood 902 is older than the cursor in small_plan, and mood 901 asks for scope 0. The
  // faults are passed through, so tests can share one history.
  return {{"plain_since", 1500000000},
          {"gaps", Json::array({Json::array({100, 699})})},
          {"cards", core::parse_json(R"([
              {"kind": "own", "repeat": 800, "time": 1700000000, "interval_seconds": 100000},
              {"kind": "own", "mood": 900, "time": 1300000000, "feed": "feeds2"},
              {"kind": "mentioned", "set": 1},
              {"kind": "own", "mood": 901, "time": 1600000000, "scope": 0},
              {"kind": "own", "mood": 902, "time": 1200000000, "feed": "feeds3"}])")},
          {"faults", std::move(faults)}};
}

// A logged-in session on a fake service.
class DeepService {
 public:
  explicit DeepService(Json data) : fake_(with_account(std::move(data))), qq_(client(fake_)) {
    // A code has to be requested before polling for the login can succeed, and requests for data
    // need the logged-in session.
    qq_.qr();
    while (qq_.poll() != "ok") {
    }
    // Drops the login traffic so that later checks see the requests of the runs alone.
    fake_.clear_requests();
  }

  fake_qzone::FakeQzone& fake() { return fake_; }
  protocol::QQSession& qq() { return qq_; }

  // Deep mode with budgets a test can afford: no pacing, `requests` fetches a run.
  TrialOptions options(std::int64_t requests) const {
    TrialOptions options = options_for_mode("deep", 2);
    Limits limits = Limits::deep();
    limits.pacing = std::chrono::milliseconds(0);
    // The budget covers a whole run, not a segment, so a small number cuts a scan at an arbitrary
    // page.
    limits.request_budget = requests;
    options.limits = limits;
    options.net = fake_.net_settings();
    return options;
  }

  // The feed requests of either gateway since the last clear, as "host path?offset|begintime".
  std::vector<std::string> feed_requests() const {
    std::vector<std::string> out;
    for (const auto& request : fake_.requests()) {
      // Leaves out login and list requests, which go to other paths, so expectations name just the
      // feed pages.
      if (!request.path.starts_with(kFeedsDir)) continue;
      const std::string endpoint = request.path.substr(kFeedsDir.size());
      const auto cursor =
          endpoint == "feeds3_html_more" ? request.param("begintime") : request.param("offset");
      // A request without the expected parameter shows up as "-" instead of being dropped, so the
      // number of entries still equals the number of requests.
      out.push_back(request.host + " " + endpoint + " " + cursor.value_or("-"));
    }
    return out;
  }

 private:
  // Takes its own copy of the data and adds the account and login parts, so the tests describe
  // nothing but the content of the service.
  static Json with_account(Json data) {
    data["account"] = {{"uin", kAccount}, {"p_skey", "pskey-Deep-1"}, {"skey", "@Deep-1"}};
    data["login"] = {{"polls", {"0"}}};
    return data;
  }
  static core::ClientOptions client(const fake_qzone::FakeQzone& fake) {
    core::ClientOptions options;
    options.net = fake.net_settings();
    return options;
  }

  // The order matters: the session is built from the settings of the fake, so the fake has to be
  // constructed first and destroyed last.
  fake_qzone::FakeQzone fake_;
  protocol::QQSession qq_;
};

// Stores a state over `tasks` in the account's archive, as a scan left it.
void seed_state(const std::filesystem::path& account, const Json& tasks) {
  archive::Archive archive(account);
  persist(archive, ScanState::fresh(tasks).json());
  archive.close();
}

// Every evidence row, as text, sorted.
std::vector<std::string> evidence(const std::filesystem::path& account) {
  archive::Connection db(account / "archive.sqlite3", archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  std::vector<std::string> out;
  // Row ids are left out, so two archives can be compared by what they store; the ordering makes
  // the lists independent of the order of insertion.
  for (const Json& row :
       db.rows("SELECT source, record_key, payload FROM evidence ORDER BY source, record_key")) {
    out.push_back(core::dump_line(row));
  }
  return out;
}

std::optional<Json> stored_state(const std::filesystem::path& account) {
  // Opens read-only, so looking at the state cannot change the archive under test.
  archive::Connection db(account / "archive.sqlite3", archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  return load_state(db);
}

// One of each kind of task, with page limits that keep the scan short.
Json small_plan(std::int64_t cursor = 1250000000) {
  return Json::array(
      {scan_task("顺序分页", {{"offset", 0}}, 100),
       scan_task("稀疏深扫", {{"offset", 700}}, 10, "feeds2", true),
       scan_task("2011年上半年",
                 {{"begin_time", 1293811200}, {"end_time", 1309449599}, {"offset", 0}}, 15),
       scan_task("set=1", {{"offset", 0}, {"set", 1}}, 5),
       scan_task("scope=0", {{"offset", 0}, {"scope", 0}}, 6),
       scan_task("时间游标 2009-08", {{"begintime", cursor}}, 3, "feeds3")});
}

TEST(DeepScanOnline, EachKindOfTaskFindsWhatOnlyItReaches) {
  DeepService service(Json{{"history", deep_history()}});
  const Json plan = small_plan();
  // What each task alone stores: the source ids of its records.
  std::vector<std::set<std::string>> found;
  for (const Json& one : plan) {
    // A fresh archive per task, so what one task stored cannot influence what the next one finds.
    testing::TempDir dir;
    archive::Archive archive(dir / kAccount);
    seed_state(archive.root, Json::array({one}));
    const std::string job = archive.create_job("online-trial");
    archive.transition(job, "running");
    std::set<std::string> ids;
    const Request request = [&](std::string_view url, const core::Params& params) {
      return service.qq().data(url, params);
    };
    const Save save = [&](const Json& records, const Json& cursor) {
      archive.ingest(records, job, cursor);
      // Ids are noted after the ingest, so a failing save would not count as found.
      for (const Json& record : records) ids.insert(core::text_of(record["source_id"]));
    };
    // Passes the logged-in session as the account and an empty notify function, so the scan has to
    // cope without a listener.
    scan(archive, service.qq(), request, save, {}, job);
    found.push_back(std::move(ids));
  }
  // Plain paging reads what others reach too; every other task finds something of its own.
  const std::string own_only[] = {"", fake_qzone::mood_tid(750), fake_qzone::mood_tid(900),
                                  "", fake_qzone::mood_tid(901), fake_qzone::mood_tid(902)};
  // Starts at 1, since the first task is not required to find anything of its own.
  for (std::size_t i = 1; i < found.size(); ++i) {
    SCOPED_TRACE(plan[i]["label"].get<std::string>());
    EXPECT_FALSE(found[i].empty());
    std::set<std::string> elsewhere;
    for (std::size_t j = 0; j < found.size(); ++j) {
      if (j != i) elsewhere.insert(found[j].begin(), found[j].end());
    }
    std::vector<std::string> only;
    // set_difference needs sorted input, which std::set provides.
    std::set_difference(found[i].begin(), found[i].end(), elsewhere.begin(), elsewhere.end(),
                        std::back_inserter(only));
    EXPECT_FALSE(only.empty());
    if (!own_only[i].empty()) {
      EXPECT_THAT(only, ::testing::Contains(own_only[i]));
    }
  }
  // Cards 0 to 99 are delivered, and the next offset, 100, is the first one inside the gap.
  EXPECT_EQ(found[0].size(), 100u);  // plain paging stops at the gap
  EXPECT_THAT(found[0], ::testing::Contains(fake_qzone::mood_tid(99)));
}

// A scan larger than one run's budget, over as many runs as it takes, stores what one
// uninterrupted scan stores, and counts every page once.
TEST(DeepScanOnline, ManyShortRunsEqualOneUninterruptedScan) {
  // The first gateway drops some pages: the second answers them in either case.
  DeepService service(Json{{"history", deep_history(core::parse_json(R"([
      {"host": "h5.qzone.qq.com", "params": {"offset": "100"}, "fault": "reset"},
      {"host": "h5.qzone.qq.com", "feed": "feeds3", "status": 502}])"))}});
  const Json plan = small_plan();

  testing::TempDir whole;
  seed_state(whole / kAccount, plan);
  core::Event stop;
  // A budget of 1000 is large enough for the whole plan, so this run gives the reference that the
  // short runs are measured against.
  const TrialResult once = run_trial(service.qq(), whole.path(), stop, {}, service.options(1000));
  EXPECT_EQ(once.report["state"], "completed");
  const std::optional<Json> reference = stored_state(whole / kAccount);
  ASSERT_TRUE(reference);
  EXPECT_EQ((*reference)["complete"], true);

  testing::TempDir parts;
  seed_state(parts / kAccount, plan);
  std::int64_t raw_reported = 0;
  int runs = 0;
  // The upper limit ends the loop even if runs stop making progress; the comparisons afterwards
  // would then fail.
  for (; runs < 20; ++runs) {
    // With four requests a run, a stop can fall anywhere, also between the two gateways of one
    // page, and must not change the sums.
    const TrialResult result = run_trial(service.qq(), parts.path(), stop, {}, service.options(4));
    const Json& report = result.report;
    EXPECT_EQ(report.back(), report["deep_scan"]);
    // The report shows the progress of the scan without the task list, which is long and stays in
    // the database.
    EXPECT_FALSE(report["deep_scan"].contains("tasks"));
    EXPECT_EQ(report["current_visible_this_run"], 0);  // a resumed scan goes straight on
    raw_reported += report["raw_history_cards"].get<std::int64_t>();
    // Leaves before the check for "paused", because the run that finishes the scan has another
    // state.
    if (report["deep_scan"]["complete"] == true) break;
    EXPECT_EQ(report["state"], "paused");
  }
  // The break skips the final increment, so the number of runs is runs + 1. Fewer than three would
  // mean that the budget hardly interrupted anything.
  EXPECT_GE(runs + 1, 3);
  const std::optional<Json> last = stored_state(parts / kAccount);
  ASSERT_TRUE(last);
  for (const char* key : {"requests", "raw_cards", "rejected", "complete"}) {
    EXPECT_EQ((*last)[key], (*reference)[key]) << key;
  }
  // Each report counts the cards of its own run, so the sum equals the stored total just when no
  // page was counted twice or left out.
  EXPECT_EQ(raw_reported, (*reference)["raw_cards"]);
  EXPECT_EQ(evidence(parts / kAccount), evidence(whole / kAccount));
}

TEST(DeepScanOnline, AFirstRunCollectsTheCurrentListsThenStartsThePlan) {
  DeepService service(
      {{"moods", {{"count", 3}}}, {"mobile", {{"count", 1}}}, {"history", deep_history()}});
  testing::TempDir root;
  core::Event stop;
  // Four requests are enough for one page of each current list and two pages of the deep scan.
  const TrialResult first = run_trial(service.qq(), root.path(), stop, {}, service.options(4));
  EXPECT_EQ(first.report["state"], "paused");
  std::vector<std::string> hosts;
  for (const auto& request : service.fake().requests()) hosts.push_back(request.host);
  EXPECT_THAT(hosts, ElementsAre("user.qzone.qq.com", "mobile.qzone.qq.com", "h5.qzone.qq.com",
                                 "h5.qzone.qq.com"));
  const Json& scan_report = first.report["deep_scan"];
  // Of the run's four requests, two belong to the deep scan. The first brought 100 cards, the
  // second none, so the scan stands at the start of segment 1.
  EXPECT_EQ(core::dump_line({scan_report["index"], scan_report["page"], scan_report["requests"],
                             scan_report["raw_cards"]}),
            "[1, 0, 2, 100]");  // its second page lay in the gap: the task is done
  EXPECT_EQ(first.report["raw_history_cards"], 100);
  // The stored plan is complete although the budget ended the run early, so later runs need not
  // plan again.
  EXPECT_EQ(stored_state(root / kAccount)->at("tasks").size(), plan().size());

  // The next run resumes at once, with the next task.
  service.fake().clear_requests();
  const TrialResult second = run_trial(service.qq(), root.path(), stop, {}, service.options(1));
  // Offset 700 belongs to the first sweep task, and no list request comes before it.
  EXPECT_THAT(service.feed_requests(), ElementsAre("h5.qzone.qq.com feeds2_html_pav_all 700"));
  EXPECT_EQ(second.report["requests"], 1);
}

// A stored "complete" that is not a boolean reads as unfinished, as the scan itself reads it: the
// run resumes the scan instead of failing on the state's type.
TEST(DeepScanOnline, ACompleteThatIsNoBooleanResumes) {
  DeepService service(
      {{"moods", {{"count", 3}}}, {"mobile", {{"count", 1}}}, {"history", deep_history()}});
  testing::TempDir root;
  seed_state(root / kAccount, small_plan());
  {
    archive::Archive archive(root / kAccount);
    Json state = *load_state(archive);
    // A text is neither true nor false; reading it as a boolean outright would throw on its type.
    state["complete"] = "no";
    state["raw_cards"] = 7;
    persist(archive, state);
  }
  core::Event stop;
  const TrialResult run = run_trial(service.qq(), root.path(), stop, {}, service.options(1));
  EXPECT_EQ(run.report["state"], "paused");
  // The run's own cards, counted on from the stored total.
  EXPECT_EQ(run.report["deep_scan"]["raw_cards"], 107);
  // The stored total went from 7 to 107, and the run reports the difference, not the total.
  EXPECT_EQ(run.report["raw_history_cards"], 100);
  for (const auto& request : service.fake().requests()) {
    EXPECT_NE(request.host, "user.qzone.qq.com");  // no current-list phase: a resumed scan
  }
}

// Refusals on the first gateway stop the run at once with nothing sent to the second; the next
// run asks for the same page first.
TEST(DeepScanOnline, ARefusalStopsWithoutAskingTheOtherGateway) {
  struct Case {
    const char* fault;
    const char* issue;
  } cases[] = {
      {R"({"host": "h5.qzone.qq.com", "params": {"offset": "100"}, "status": 429, "times": 1})",
       "QQ拒绝历史请求，已保留断点；请稍后重试。 HTTP 429"},
      {R"({"host": "h5.qzone.qq.com", "params": {"offset": "100"}, "status": 403, "times": 1})",
       "QQ拒绝历史请求，已保留断点；请稍后重试。 HTTP 403"},
      {R"({"host": "h5.qzone.qq.com", "params": {"offset": "100"}, "fault": "refusal",
           "code": -3000, "message": "请先登录", "times": 1})",
       "QQ拒绝历史请求，已保留断点；请稍后重试。QQ 接口拒绝请求（code=-3000），已保存内容仍会导出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Json history = deep_history(Json::array({core::parse_json(c.fault)}));
    DeepService service(Json{{"history", history}});
    testing::TempDir root;
    seed_state(root / kAccount,
               Json::array({scan_task("稀疏深扫", {{"offset", 0}}, 10, "feeds2", true)}));
    core::Event stop;
    TrialResult result = run_trial(service.qq(), root.path(), stop, {}, service.options(100));
    EXPECT_EQ(result.report["state"], "failed");
    EXPECT_EQ(result.report["issues"], Json::array({c.issue}));
    EXPECT_THAT(service.feed_requests(), ElementsAre("h5.qzone.qq.com feeds2_html_pav_all 0",
                                                     "h5.qzone.qq.com feeds2_html_pav_all 100"));
    EXPECT_TRUE(std::filesystem::exists(root / kAccount / "last-error.json"));
    const Json state = *stored_state(root / kAccount);
    EXPECT_EQ(core::dump_line({state["index"], state["page"], state["next"]}), "[0, 1, 100]");
    EXPECT_EQ(state["last_error"].size(), 1u);

    service.fake().clear_requests();
    EXPECT_TRUE(stop.is_set());  // a failed run sets it; the next task starts with a clear one
    stop.clear();
    result = run_trial(service.qq(), root.path(), stop, {}, service.options(1));
    ASSERT_FALSE(service.feed_requests().empty());
    EXPECT_EQ(service.feed_requests()[0], "h5.qzone.qq.com feeds2_html_pav_all 100");
  }
}

TEST(DeepScanOnline, ThreeSegmentsFailingOnBothGatewaysStopTheRun) {
  DeepService service(Json{{"history", deep_history(core::parse_json(R"([
      {"params": {"set": "1"}, "status": 502},
      {"params": {"offset": "0"}, "fault": "text"}])"))}});
  testing::TempDir root;
  seed_state(root / kAccount,
             Json::array({scan_task("set=1", {{"offset", 0}, {"set", 1}}, 5),
                          scan_task("set=1", {{"offset", 800}, {"set", 1}}, 5),
                          scan_task("顺序分页", {{"offset", 0}}, 100),
                          scan_task("scope=0", {{"offset", 0}, {"scope", 0}}, 6)}));
  core::Event stop;
  const TrialResult result = run_trial(service.qq(), root.path(), stop, {}, service.options(100));
  EXPECT_EQ(result.report["state"], "failed");
  EXPECT_EQ(result.report["issues"],
            Json::array({"连续三个分段请求失败，已暂停并保存断点，避免重复空转；稍后可继续。"}));
  EXPECT_EQ(service.feed_requests().size(), 6u);
  const Json& scan_report = result.report["deep_scan"];
  EXPECT_EQ(scan_report["index"], 3);
  EXPECT_EQ(scan_report["retry_tasks"].size(), 3u);
  EXPECT_EQ(scan_report["last_error"][1]["error"], "ProtocolError");
}

// The case of the issue: a time-cursor page of 50 own-mood cards (of 60 listed) that each leave
// 11 div elements unclosed gives all 50 records, as the same cards closed do. And a card that
// cannot be read is named in the run's issues and costs nothing else.
TEST(DeepScanOnline, ATimeCursorPageOfSloppyCardsGivesEveryRecord) {
  Json cards = Json::array();
  for (int i = 0; i < 60; ++i) {
    std::string html = sloppy_card("s" + std::to_string(i), 11, 1700000000 - i * 100);
    html.replace(html.find("10001"), 5, kAccount);
    cards.push_back(
        {{"html", html}, {"abstime", std::to_string(1700000000 - i * 100)}, {"feed", "feeds3"}});
  }
  cards.push_back({{"html", R"(<li class="f-single" data-tid="bad" data-uin="00271828">)"
                            R"(<p class="txt-box-title">心情</p><img src="https://[::1/x"></li>)"},
                   {"abstime", "1600000000"},
                   {"feed", "feeds3"}});
  DeepService service(Json{{"history", {{"cards", cards}}}});
  testing::TempDir root;
  // The second cursor lies before every sloppy card: its page holds the unreadable card alone.
  seed_state(
      root / kAccount,
      Json::array({scan_task("时间游标 2030-03", {{"begintime", 1900000000}}, 1, "feeds3"),
                   scan_task("时间游标 2022-04", {{"begintime", 1650000000}}, 1, "feeds3")}));
  core::Event stop;
  const TrialResult result = run_trial(service.qq(), root.path(), stop, {}, service.options(10));
  EXPECT_EQ(result.report["state"], "completed");
  EXPECT_EQ(result.report["raw_history_cards"], 51);
  EXPECT_EQ(result.report["exported_posts"], 50);
  EXPECT_EQ(
      result.report["issues"],
      Json::array({"深度找回：时间游标 2022-04 第 1 页第 1 条无法读取（ValueError），已跳过"}));
  EXPECT_EQ(core::dump_line(result.report["deep_scan"]["rejected"]), R"({"unreadable": 1})");
  archive::Connection db(root / kAccount / "archive.sqlite3", archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  std::set<std::string> ids;
  for (const Json& row : db.rows("SELECT source_id FROM posts")) ids.insert(row["source_id"]);
  for (int i = 0; i < 50; ++i) {
    EXPECT_THAT(ids, ::testing::Contains("s" + std::to_string(i)));
  }
}

TEST(InspectPlan, PrintsThePlanForTheGivenMoment) {
  const auto outcome = testing::velmora(
      "inspect plan --now 2024-06-15T12:00:00 --target-year 2020 --max-offset 3000");
  ASSERT_EQ(outcome.status, 0);
  // A time without an offset is read as Shanghai time. The call below names the same instant as
  // 04:00 UTC, which is 12:00 there, and must print the same plan.
  EXPECT_EQ(outcome.out, oracle(shanghai(2024, 6, 15, 12), 2020, 3000) + "\n");
  // An offset names the instant itself.
  EXPECT_EQ(testing::velmora("inspect plan --now 2024-06-15T04:00:00+00:00 --target-year 2020 "
                             "--max-offset 3000")
                .out,
            outcome.out);
  // The error goes to the captured output as a JSON object, so a caller can parse failures in the
  // same way as results.
  EXPECT_EQ(testing::velmora("inspect plan --now yesterday").out,
            "{\"error\": \"ValueError\", \"message\": \"--now is not an ISO 8601 time\"}\n");
}

TEST(InspectPageCards, PrintsCardsOrTheErrorObject) {
  auto outcome = testing::velmora(
      "inspect page-cards", R"({"data": {"data": [{"html": "<li class='f-single'>说</li>"}]}})");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, R"({"cards": [{"html": "<li class=\"f-single\">说</li>"}], "more": null})"
                         "\n");
  // "x" stands under a key that may hold cards but has no markup, so it is refused, whereas
  // "<i>x</i>" in the same kind of place would be a card.
  outcome = testing::velmora("inspect page-cards", R"({"items": ["x"]})");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, R"({"error": "ProtocolError", "message": "深度历史接口返回了非卡片文本"})"
                         "\n");
}

}  // namespace
}  // namespace velmora::collect
