#include "collect/phases.h"

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collect/fake_steps.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "protocol/endpoints.h"
#include "support/temp_dir.h"

namespace velmora::collect {
namespace {

using core::Json;
using ::testing::ElementsAre;

// A mobile feed item of the account (uin 10001) with cell id `id`.
Json own_feed(const std::string& id) {
  // The feed key gets an "fk-" prefix so that it differs from the cell id; a record whose
  // source_id is "c1" must therefore have taken it from the cell id.
  return {{"comm", {{"feedskey", "fk-" + id}, {"time", 1700000000}}},
          {"original",
           {{"cell_userinfo", {{"user", {{"uin", "10001"}, {"nickname", "我"}}}}},
            {"cell_id", {{"cellid", id}}},
            {"cell_summary", {{"summary", "文字 " + id}}}}}};
}

// Builds a mobile reply. A null hasmore or attachinfo leaves its key out altogether, so this
// helper cannot produce an explicit null for either one.
Json mobile_page(Json feeds, Json hasmore, Json attachinfo) {
  Json body = {{"vFeeds", std::move(feeds)}};
  if (!hasmore.is_null()) body["hasmore"] = std::move(hasmore);
  if (!attachinfo.is_null()) body["attachinfo"] = std::move(attachinfo);
  return {{"code", 0}, {"data", body}};
}

// A history card of the account's own mood `tid`, as the feed writes it.
Json own_card(const std::string& tid) {
  return {{"html", R"(<li class="f-single"><i name="feed_data" data-tid=")" + tid +
                       R"(" data-uin="10001" data-appid="311" data-abstime="1700000000"></i>)"
                       R"(<div class="f-info"><p class="txt-box-title">我的心情 )" +
                       tid + "</p></div></li>"},
          {"abstime", 1700000000}};
}

// Keeps an absent flag apart from a null one: with no `more` the whole "main" object is missing,
// while Json(nullptr) writes hasMoreFeeds as null.
Json history_reply(Json cards, std::optional<Json> more = std::nullopt) {
  Json data = {{"data", std::move(cards)}};
  if (more) data["main"] = {{"hasMoreFeeds", *more}};
  return {{"code", 0}, {"data", data}};
}

// Numbers the cards from zero, so own_cards(3, "a") holds the moods a0, a1 and a2.
Json own_cards(int count, const std::string& prefix) {
  Json cards = Json::array();
  for (int i = 0; i < count; ++i) cards.push_back(own_card(prefix + std::to_string(i)));
  return cards;
}

// Each reply carries the same cursor "C" and says there is more. The first page's cursor leads to
// a second fetch; when that one returns "C" again, paging must end, which gives two fetches and
// not five.
TEST(MobilePhase, FollowsTheCursorAndNeverTheSameOneTwice) {
  testing::TempDir dir;
  FakeSteps steps(dir.path(), [](const Fetch&) {
    Json other = own_feed("c2");
    other["original"]["cell_userinfo"]["user"]["uin"] = "20002";
    return mobile_page(Json::array({own_feed("c1"), other}), 1, "C");
  });
  mobile_phase(steps.run);

  ASSERT_EQ(steps.fetches.size(), 2u);
  EXPECT_EQ(steps.fetches[0].url, "https://mobile.qzone.qq.com/get_feeds");
  // The comparison covers the order of the parameters as well as their values. The first request
  // has refresh_type 1 and no res_attach; the follow-up switches to 2 and appends the cursor.
  EXPECT_EQ(steps.fetches[0].params,
            (core::Params{
                {"g_tk", "5381"}, {"res_type", "1"}, {"refresh_type", "1"}, {"format", "json"}}));
  EXPECT_EQ(steps.fetches[1].params, (core::Params{{"g_tk", "5381"},
                                                   {"res_type", "1"},
                                                   {"refresh_type", "2"},
                                                   {"format", "json"},
                                                   {"res_attach", "C"}}));
  ASSERT_EQ(steps.batches.size(), 2u);
  // Pages count from zero in the saved cursor, so the second batch is page 1.
  EXPECT_EQ(core::dump_line(steps.batches[1].cursor), R"({"phase": "mobile", "page": 1})");
  ASSERT_EQ(steps.batches[0].records.size(), 1u);  // another author's item gave no record
  EXPECT_EQ(steps.batches[0].records[0]["source_id"], "c1");
  EXPECT_EQ(steps.notes[0].first, "progress");
  EXPECT_EQ(core::dump_line(steps.notes[0].second), R"({"stage": "mobile"})");
  EXPECT_EQ(steps.notes[1].first, "status");
}

// When paging goes on: "hasmore" by the truth rule (the text "0" is set), a set cursor, a
// non-empty feed list; never more than five pages.
TEST(MobilePhase, PagingFollowsTheTruthOfHasmoreAndCursor) {
  struct Case {
    Json hasmore;
    Json feeds;
    bool cursor;
    std::size_t fetches;
  };
  const Json one = Json::array({own_feed("c")});
  // A row runs to five fetches only if flag, list and cursor all allow it; the last two rows each
  // take away one of these. The nullptr row tests a missing hasmore, since mobile_page drops a
  // null.
  const std::vector<Case> cases = {
      {"0", one, true, 5},     {1, one, true, 5},           {true, one, true, 5},
      {0, one, true, 1},       {false, one, true, 1},       {"", one, true, 1},
      {nullptr, one, true, 1}, {1, Json::array(), true, 1}, {1, one, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::dump_line(c.hasmore) + " " + core::dump_line(c.feeds));
    testing::TempDir dir;
    int page = 0;
    // Numbers the cursors C0, C1 and so on, so the stop on a repeated cursor cannot hide the page
    // limit. Without a cursor, the null makes mobile_page leave attachinfo out.
    FakeSteps steps(dir.path(), [&](const Fetch&) {
      return mobile_page(c.feeds, c.hasmore,
                         c.cursor ? Json("C" + std::to_string(page++)) : Json());
    });
    mobile_phase(steps.run);
    EXPECT_EQ(steps.fetches.size(), c.fetches);
    EXPECT_EQ(steps.batches.size(), c.fetches);  // an empty feed list is an empty batch
  }
}

TEST(MobilePhase, RefusesAPageWithoutAFeedList) {
  for (const char* reply :
       {R"({"code": 0})", R"({"data": null})", R"({"data": {}})", R"({"data": {"vFeeds": {}}})",
        R"({"data": {"vFeeds": null}})", R"({"data": "text"})", R"({"data": [1]})"}) {
    SCOPED_TRACE(reply);
    testing::TempDir dir;
    FakeSteps steps(dir.path(), [&](const Fetch&) { return core::parse_json(reply); });
    try {
      mobile_phase(steps.run);
      ADD_FAILURE() << "no error";
    } catch (const core::ProtocolError& e) {
      EXPECT_EQ(e.what(), std::string(kMobileShape));
    }
    EXPECT_TRUE(steps.batches.empty());
  }
}

// A feed item the parser cannot read costs that item alone: the rest of its page is saved, paging
// goes on, and the issue names the item by page, place and cell id where it has one.
TEST(MobilePhase, SkipsAnItemItCannotReadAndSavesTheRest) {
  Json bad_comments = own_feed("c3");
  bad_comments["original"]["cell_comment"] = {{"comments", Json::array({5})}};
  Json bad_photo = own_feed("c4");
  bad_photo["original"]["cell_pic"] = {{"photourl", {{"0", {{"url", "https://[::1/x"}}}}}};
  testing::TempDir dir;
  FakeSteps steps(dir.path(), [&](const Fetch& fetch) {
    if (fetch.param("res_attach") == "C") return mobile_page(Json::array({own_feed("c5")}), 0, "");
    return mobile_page(Json::array({own_feed("c1"), nullptr, bad_comments, bad_photo}), 1, "C");
  });
  EXPECT_NO_THROW(mobile_phase(steps.run));
  EXPECT_THAT(steps.run.issues,
              ElementsAre("移动端互动：第 1 页第 2 条无法读取（TypeError），已跳过",
                          "移动端互动：第 1 页第 3 条（编号 c3）无法读取（TypeError），已跳过",
                          "移动端互动：第 1 页第 4 条（编号 c4）无法读取（ValueError），已跳过"));
  ASSERT_EQ(steps.batches.size(), 2u);
  ASSERT_EQ(steps.batches[0].records.size(), 1u);
  EXPECT_EQ(steps.batches[0].records[0]["source_id"], "c1");
  EXPECT_EQ(steps.batches[1].records[0]["source_id"], "c5");
}

TEST(HistoryPhase, ReadsPagesThenProbesYearWindowsAndVariants) {
  testing::TempDir dir;
  FakeSteps steps(dir.path(), [](const Fetch& fetch) {
    if (fetch.param("offset") == "0" && fetch.param("begin_time") == "0" &&
        fetch.param("set") == "0") {
      return history_reply(own_cards(10, "t"));  // no "main": the flag is absent
    }
    return history_reply(Json::array());
  });
  steps.run.requests = 36;
  history_phase(steps.run, 2007);

  // Two sequential pages, eight probes, three year windows, three variants.
  ASSERT_EQ(steps.fetches.size(), 16u);
  for (const auto& fetch : steps.fetches) EXPECT_EQ(fetch.url, protocol::FEEDS);
  EXPECT_EQ(steps.fetches[0].params, (core::Params{{"uin", "10001"},
                                                   {"g_tk", "5381"},
                                                   {"getappnotification", "1"},
                                                   {"getnotifi", "1"},
                                                   {"has_get_key", "0"},
                                                   {"offset", "0"},
                                                   {"count", "10"},
                                                   {"set", "0"},
                                                   {"scope", "1"},
                                                   {"useutf8", "1"},
                                                   {"outputhtmlfeed", "1"},
                                                   {"begin_time", "0"},
                                                   {"end_time", "0"},
                                                   {"format", "jsonp"}}));
  EXPECT_THAT(steps.params_named("offset"),
              ElementsAre("0", "10", "100", "300", "800", "1500", "3000", "6000", "10000", "20000",
                          "0", "0", "0", "0", "0", "0"));
  EXPECT_THAT(steps.params_named("begin_time"),
              ElementsAre("0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "1167609600",
                          "1136073600", "1104537600", "0", "0", "0"));
  EXPECT_EQ(steps.fetches[12].param("end_time"), "1136073599");
  EXPECT_THAT(steps.params_named("set"), ElementsAre("0", "0", "0", "0", "0", "0", "0", "0", "0",
                                                     "0", "0", "0", "0", "1", "2", "3"));

  std::vector<std::string> cursors;
  for (const auto& batch : steps.batches) cursors.push_back(core::dump_line(batch.cursor));
  EXPECT_EQ(cursors.front(), R"({"phase": "history", "params": {"offset": 0}})");
  EXPECT_EQ(cursors[2], R"({"phase": "offset-probe", "params": {"offset": 100}})");
  EXPECT_EQ(
      cursors[12],
      R"({"phase": "year-2005", "params": {"begin_time": 1104537600, "end_time": 1136073599}})");
  EXPECT_EQ(cursors.back(), R"({"phase": "set-3", "params": {"set": 3}})");

  // The account's own cards became records; every page left its evidence file, named by the
  // run's request count right after its fetch.
  ASSERT_EQ(steps.batches[0].records.size(), 10u);
  EXPECT_EQ(steps.batches[0].records[3]["source"], "history");
  EXPECT_EQ(steps.batches[0].records[3]["source_id"], "t3");
  EXPECT_EQ(steps.run.raw_cards, 10);
  const auto evidence = dir.path() / "evidence";
  EXPECT_EQ(core::read_file(evidence / "job1-37.json"), core::dump_line(own_cards(10, "t")));
  EXPECT_EQ(core::read_file(evidence / "job1-38.json"), "[]");
  EXPECT_TRUE(std::filesystem::exists(evidence / "job1-52.json"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(evidence),
                          std::filesystem::directory_iterator()),
            16);
}

// A card the classifier cannot read costs that card alone: the page's other cards are saved, its
// evidence keeps every card, the phase goes on, and the issue names the page and the card's place.
TEST(HistoryPhase, SkipsACardItCannotReadAndGoesOn) {
  testing::TempDir dir;
  FakeSteps steps(dir.path(), [](const Fetch& fetch) {
    if (fetch.param("offset") == "0" && fetch.param("begin_time") == "0" &&
        fetch.param("set") == "0") {
      return history_reply(Json::array({own_card("t0"), nullptr, {{"html", 5}}, own_card("t3")}));
    }
    if (fetch.param("begin_time") == "1104537600") {
      return history_reply(Json::array({5, own_card("t9")}));
    }
    return history_reply(Json::array());
  });
  EXPECT_NO_THROW(history_phase(steps.run, 2005));
  EXPECT_EQ(steps.fetches.size(), 2u + 8 + 1 + 3);
  EXPECT_THAT(steps.run.issues,
              ElementsAre("历史互动：history 页（offset 0）第 2 条无法读取（TypeError），已跳过",
                          "历史互动：history 页（offset 0）第 3 条无法读取（TypeError），已跳过",
                          "历史互动：year-2005 页第 1 条无法读取（TypeError），已跳过"));
  ASSERT_EQ(steps.batches[0].records.size(), 2u);
  EXPECT_EQ(steps.batches[0].records[1]["source_id"], "t3");
  EXPECT_EQ(steps.batches[10].records[0]["source_id"], "t9");
  EXPECT_EQ(steps.run.raw_cards, 6);
  EXPECT_EQ(core::parse_json(core::read_file(dir.path() / "evidence" / "job1-1.json")).size(), 4u);
}

// The sequential pages stop on false, 0 or "0"; "false", null and an absent flag go on.
TEST(HistoryPhase, StopsSequentialPagesOnlyOnAFalseFlag) {
  struct Case {
    std::optional<Json> more;
    std::size_t sequential;
  };
  const std::vector<Case> cases = {
      {Json(false), 1},   {Json(0), 1},      {Json("0"), 1},  {Json("false"), 2},
      {Json(nullptr), 2}, {std::nullopt, 2}, {Json(true), 2}, {Json(1), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more ? core::dump_line(*c.more) : "absent");
    testing::TempDir dir;
    // The second page sits at offset 3, the number of cards received and not the count of 10
    // requested. Its own flag is false, so a row that goes on makes exactly two sequential
    // fetches.
    FakeSteps steps(dir.path(), [&](const Fetch& fetch) {
      if (fetch.param("set") != "0" || fetch.param("begin_time") != "0") {
        return history_reply(Json::array());
      }
      if (fetch.param("offset") == "0") return history_reply(own_cards(3, "a"), c.more);
      if (fetch.param("offset") == "3") return history_reply(own_cards(3, "b"), Json(false));
      return history_reply(Json::array());
    });
    history_phase(steps.run, 2005);
    // Adds eight probes, one year window, since 2005 is the last year probed, and three variants:
    // 13 fetches for a stopping flag, 14 otherwise.
    EXPECT_EQ(steps.fetches.size(), c.sequential + 8 + 1 + 3);
  }
}

// Thirty pages at most, each advancing by the cards it held.
TEST(HistoryPhase, ReadsAtMostThirtySequentialPages) {
  testing::TempDir dir;
  // This answer never runs out of cards and always reports more, so only the page limit can end
  // the sequence. Putting the offset in the prefix gives each sequential page its own moods.
  FakeSteps steps(dir.path(), [](const Fetch& fetch) {
    return history_reply(own_cards(7, "p" + fetch.param("offset") + "-"), Json("1"));
  });
  history_phase(steps.run, 2005);
  EXPECT_EQ(steps.fetches.size(), 30u + 8 + 1 + 3);
  // With seven cards a page, the thirtieth request starts at 29 * 7 = 203; the next fetch is
  // already the first probe.
  EXPECT_EQ(steps.fetches[29].param("offset"), "203");
  EXPECT_EQ(steps.fetches[30].param("offset"), "100");
}

TEST(HistoryPhase, AnUnknownPageShapeEndsThePhaseWithoutEvidence) {
  for (const char* reply :
       {R"({"code": 0})", R"({"data": null})", R"({"data": []})", R"({"data": {}})",
        R"({"data": {"data": {}}})", R"({"data": {"data": null}})", R"({"data": {"data": "x"}})"}) {
    SCOPED_TRACE(reply);
    testing::TempDir dir;
    FakeSteps steps(dir.path(), [&](const Fetch&) { return core::parse_json(reply); });
    try {
      history_phase(steps.run, 2005);
      ADD_FAILURE() << "no error";
    } catch (const core::ProtocolError& e) {
      EXPECT_EQ(e.what(), std::string(kHistoryShape));
    }
    // The first bad page ends everything: no probes follow, no evidence directory appears and no
    // cards are counted, so the shape is checked before those steps.
    EXPECT_EQ(steps.fetches.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "evidence"));
    EXPECT_EQ(steps.run.raw_cards, 0);
  }
}

// Rejected cards still count as raw cards and stay in the evidence file, which is written before
// the batch is saved, so it remains when saving fails.
TEST(HistoryPage, KeepsEvidenceOfRejectedCardsAndOfPagesThatFailToSave) {
  Json cards = Json::array();
  for (int i = 0; i < 10; ++i) cards.push_back({{"html", "<p>别人的相册</p>"}, {"n", i}});
  testing::TempDir dir;
  FakeSteps steps(dir.path(), [&](const Fetch&) { return history_reply(cards, Json(true)); });
  const HistoryPage page = history_page(steps.run, {{"offset", 5}, {"extra", "x"}}, "offset-probe");
  EXPECT_EQ(page.cards, cards);
  EXPECT_EQ(page.more, Json(true));
  EXPECT_EQ(steps.run.raw_cards, 10);
  ASSERT_EQ(steps.batches.size(), 1u);
  EXPECT_TRUE(steps.batches[0].records.empty());
  EXPECT_EQ(steps.fetches[0].params.back(), (std::pair<std::string, std::string>("extra", "x")));
  EXPECT_EQ(steps.fetches[0].param("offset"), "5");

  steps.fail_save = true;
  EXPECT_THROW(history_page(steps.run, {{"offset", 0}}, "history"), core::ValueError);
  EXPECT_EQ(core::read_file(dir.path() / "evidence" / "job1-2.json"), core::dump_line(cards));
  EXPECT_EQ(steps.run.raw_cards, 20);
}

// The cases cover the epoch itself, the 366 days from 2024 to 2025, and 2101, which lies past the
// signed 32-bit range and after 2100, a year divisible by four that is not a leap year.
TEST(YearStart, IsTheFirstSecondOfTheYearInUtc) {
  const std::vector<std::pair<int, std::int64_t>> cases = {
      {1970, 0}, {2005, 1104537600}, {2024, 1704067200}, {2025, 1735689600}, {2101, 4133980800}};
  for (const auto& [year, want] : cases) EXPECT_EQ(year_start(year), want) << year;
}

}  // namespace
}  // namespace velmora::collect
