#include "collect/deep_history.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/time.h"
#include "support/python.h"
#include "support/run.h"

namespace velmora::collect {
namespace {

using core::Json;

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

core::Micros shanghai(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                      int second = 0, int micros = 0) {
  return core::shanghai_to_utc(year, month, day, hour, minute, second) +
         std::chrono::microseconds(micros);
}

std::string oracle(core::Micros now, int target, std::int64_t max_offset) {
  const Json input = {
      {"now_us", now.time_since_epoch().count()}, {"target", target}, {"max", max_offset}};
  std::string out = testing::run_python(kPlanOracle, core::dump_line(input));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::map<std::string, int> count_by_label(const Json& tasks) {
  std::map<std::string, int> counts;
  for (const Json& task : tasks) ++counts[task["label"].get<std::string>()];
  return counts;
}

TEST(Plan, MatchesAnIndependentComputationTaskForTask) {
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
    EXPECT_EQ(core::dump_line(plan(c.target, c.max_offset, c.now)),
              oracle(c.now, c.target, c.max_offset));
  }
}

// 15 June of a year Y at noon: 1 + 812 + 2 (Y - 2004) + 66 + 4 (Y - 2005) + 3 tasks, in the
// order sequential, sweeps, half-years, variants, cursors.
TEST(Plan, SizeAndLandmarksInTheMiddleOfAYear) {
  for (const int year : {2006, 2024, 2031}) {
    SCOPED_TRACE(year);
    const core::Micros now = shanghai(year, 6, 15, 12);
    const Json tasks = plan(2005, 25000, now);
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
    EXPECT_EQ(second_half["params"]["end_time"], seconds(shanghai(year + 1, 1, 1)) - 1);
    // Half-years tile each year: the first half ends one second before the second begins.
    EXPECT_EQ(tasks[814]["params"]["end_time"].get<std::int64_t>() + 1,
              second_half["params"]["begin_time"]);

    const std::size_t first_cursor = tasks.size() - (4 * (year - 2005) + 3);
    EXPECT_EQ(tasks[first_cursor - 1]["label"], "scope=1");
    EXPECT_EQ(tasks[first_cursor]["label"], "时间游标 " + std::to_string(year) + "-06");
    EXPECT_EQ(tasks[first_cursor]["params"]["begintime"], seconds(now));
    EXPECT_EQ(tasks[first_cursor + 1]["params"]["begintime"], seconds(shanghai(year, 4, 1)));
    EXPECT_EQ(tasks.back()["label"], "时间游标 2005-01");
  }
}

// Midnight on 1 April is both `now` and a quarter start: one cursor, not two.
TEST(Plan, NowOnAQuarterStartGivesOneCursorForIt) {
  const Json on = plan(2005, 25000, shanghai(2025, 4, 1));
  const Json after = plan(2005, 25000, shanghai(2025, 4, 1, 0, 0, 1));
  EXPECT_EQ(on.size() + 1, after.size());
  const Json& first_cursor = on[on.size() - (4 * 20 + 2)];
  EXPECT_EQ(first_cursor["label"], "时间游标 2025-04");
  EXPECT_EQ(on[on.size() - (4 * 20 + 1)]["label"], "时间游标 2025-01");
}

TEST(Plan, ASmallMaximumOffsetDropsTheRangesBeyondIt) {
  const std::map<std::string, int> counts =
      count_by_label(plan(2005, 3000, shanghai(2024, 6, 15, 12)));
  EXPECT_EQ(counts.at("稀疏深扫"), 24);       // 700 .. 3000
  EXPECT_EQ(counts.at("加密2500–3200"), 21);  // 2500 .. 3000
  for (const char* gone : {"加密4500–5500", "深层offset", "超细offset", "远端offset"}) {
    EXPECT_EQ(counts.count(gone), 0u) << gone;
  }
  EXPECT_EQ(counts.at("set=0"), 5);  // 0, 800, 1500, 2200, 3000
  EXPECT_EQ(counts.at("scope=1"), 2);
}

TEST(TaskOrder, RanksByLabelThenKind) {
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
      got = core::dump_line({{"cards", page.cards}, {"more", page.more.value_or(Json())}});
    } catch (const core::ProtocolError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(PageCards, WalksDeepNestingWithoutRecursion) {
  Json page = {{"html", "<li class='f-single'>deep</li>"}};
  for (int i = 0; i < 100000; ++i) page = Json{{"data", std::move(page)}};
  EXPECT_EQ(page_cards(page).cards.size(), 1u);
}

TEST(InspectPlan, PrintsThePlanForTheGivenMoment) {
  const auto outcome = testing::velmora(
      "inspect plan --now 2024-06-15T12:00:00 --target-year 2020 --max-offset 3000");
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, oracle(shanghai(2024, 6, 15, 12), 2020, 3000) + "\n");
  // An offset names the instant itself.
  EXPECT_EQ(testing::velmora("inspect plan --now 2024-06-15T04:00:00+00:00 --target-year 2020 "
                             "--max-offset 3000")
                .out,
            outcome.out);
  EXPECT_EQ(testing::velmora("inspect plan --now yesterday").out,
            "{\"error\": \"ValueError\", \"message\": \"--now is not an ISO 8601 time\"}\n");
}

TEST(InspectPageCards, PrintsCardsOrTheErrorObject) {
  auto outcome = testing::velmora(
      "inspect page-cards", R"({"data": {"data": [{"html": "<li class='f-single'>说</li>"}]}})");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, R"({"cards": [{"html": "<li class=\"f-single\">说</li>"}], "more": null})"
                         "\n");
  outcome = testing::velmora("inspect page-cards", R"({"items": ["x"]})");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, R"({"error": "ProtocolError", "message": "深度历史接口返回了非卡片文本"})"
                         "\n");
}

}  // namespace
}  // namespace velmora::collect
