/*
 * Exercises a collection run at three depths. Single phases run over scripted steps that record
 * fetches, saved batches and notes; photo fetches run against a local fake service; whole runs go
 * through run_trial with a session logged in to that service. A whole run writes its archive and
 * export under a temporary root, and the checks compare three views of it: the returned report,
 * the requests the service logged, and the files and rows on disk. A scenario must be complete
 * before its Service is built, since the constructor logs in and then clears the request log, so
 * that the log holds the run's own traffic.
 */
#include "collect/trial.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/locking.h"
#include "archive/sqlite.h"
#include "collect/fake_steps.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "export/export_folders.h"
#include "media/photo_fetch.h"
#include "protocol/endpoints.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::collect {
namespace {

using core::Json;
using fake_qzone::FakeQzone;
using fake_qzone::LoggedRequest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Kept as text because of the leading zeros: the account's folder, the Referer and the export's
// name all carry the eight characters, which a trip through an integer would shorten to 271828.
constexpr std::string_view kUin = "00271828";
// The one issue expected of a paused run, whether it was a stop, the request budget or the time
// budget that ended it.
constexpr std::string_view kStoppedIssue = "用户停止或达到试跑预算，已导出已有成果";
const std::string kMoodsPath = "/proxy/domain/taotao.qq.com/cgi-bin/emotion_cgi_msglist_v6";
const std::string kFeedsPath = "/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/feeds2_html_pav_all";

// Turns a thrown error into one comparable line of kind and message, such as "ValueError:
// media_too_large". Only core::Error and what derives from it are caught; another exception leaves
// the helper and fails the test. An action that returns normally gives "(no failure)", so one
// comparison covers both outcomes.
std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const core::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "(no failure)";
}

// Keeps order and repeats, so a comparison with ElementsAre checks the order in which the
// parameters were sent as well as their presence.
std::vector<std::string> names(const core::Params& fields) {
  std::vector<std::string> out;
  for (const auto& field : fields) out.push_back(field.first);
  return out;
}

// ---- Pieces without a network ----

TEST(BatchLabel, NamesPublicationDatesElseTheEarliestInteractionDate) {
  // Publication dates are used as written: 2021-01-02T00:00:00+08:00 counts as 2021-01-02 although
  // it is still the day before in UTC. Interaction times are seconds turned into a UTC date, so
  // 1600000000 gives 2020-09-13 and 86399, the last second of the first day, gives 1970-01-01.
  // Zero, negative, fractional, boolean, empty and partly numeric values do not count, nor does a
  // number of twenty digits, while leading zeros do no harm.
  struct Case {
    const char* records;
    const char* want;
  } cases[] = {
      {R"([])", "最近一批时间未知或无新增记录"},
      {R"([{"published_at": "2023-11-14T22:13:20+00:00"}, {"published_at": null},
           {"published_at": "2021-01-02T00:00:00+08:00"}, {"published_at": ""}])",
       "最近一批发帖时间：2021-01-02 至 2023-11-14"},
      // Publication times win over interaction times.
      {R"([{"interaction_time": 1}, {"published_at": "2020-05-05T00:00:00+00:00"}])",
       "最近一批发帖时间：2020-05-05 至 2020-05-05"},
      // The smallest interaction time, as a UTC date; text and numbers alike.
      {R"([{"interaction_time": "1700000000"}, {"interaction_time": 1600000000},
           {"interaction_time": "1699999999"}])",
       "最近一批互动时间：2020-09-13（不是发帖时间，UTC）"},
      {R"([{"interaction_time": "0"}, {"interaction_time": ""}, {"interaction_time": null},
           {"interaction_time": "-5"}, {"interaction_time": 1.5e9}, {"interaction_time": "12a"},
           {"interaction_time": "86399"}])",
       "最近一批互动时间：1970-01-01（不是发帖时间，UTC）"},
      {R"([{"interaction_time": "0"}, {"interaction_time": true}, {"interaction_time": ""}])",
       "最近一批时间未知或无新增记录"},
      {R"([{"interaction_time": "99999999999999999999"}])", "最近一批时间未知或无新增记录"},
      {R"([{"interaction_time": "0001700000000"}])",
       "最近一批互动时间：2023-11-14（不是发帖时间，UTC）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch_label(core::parse_json(c.records)), c.want) << c.records;
  }
}

// The wrapper turns the service's and the network's failures and value errors into one issue;
// everything else passes to the run.
TEST(RunPhase, EndsThePhaseWithOneIssueForExpectedFailuresOnly) {
  testing::TempDir dir;
  FakeSteps steps(dir.path());
  // Each pair is a phase body and the issue it must leave; an empty text stands for none. A
  // ProtocolError contributes its message, which is written for the user. The others contribute
  // only a name: HTTPError for a status, the second constructor argument for a network failure,
  // and the kind for a value error.
  const std::vector<std::pair<std::function<void()>, std::string>> caught = {
      {[] { throw core::ProtocolError("接口数据结构异常"); }, "阶段：接口数据结构异常"},
      {[] { throw core::HttpStatusError("HTTP status 502", 502); }, "阶段：HTTPError"},
      {[] { throw core::NetworkError("slow", "ReadTimeout"); }, "阶段：ReadTimeout"},
      {[] { throw core::ValueError("bad"); }, "阶段：ValueError"},
      {[] {}, ""},
  };
  for (const auto& [phase, want] : caught) {
    // One run serves all the cases, so an issue left by the previous case would be compared with
    // the next one's.
    steps.run.issues.clear();
    run_phase(steps.run, "阶段：", phase);
    EXPECT_EQ(steps.run.issues,
              want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want});
  }
  // These three must reach the run itself: a stop pauses it, and the other two are not failures
  // that a single phase may absorb.
  EXPECT_THROW(run_phase(steps.run, "x", [] { throw core::Stopped("stop"); }), core::Stopped);
  EXPECT_THROW(run_phase(steps.run, "x", [] { throw core::TypeError("shape"); }), core::TypeError);
  EXPECT_THROW(run_phase(steps.run, "x", [] { throw core::IOError("disk"); }), core::IOError);
  // The last case of the loop throws nothing and so left the list empty. It is still empty here,
  // which shows that an error passed on is not recorded as an issue on its way.
  EXPECT_TRUE(steps.run.issues.empty());
}

// Builds a mood page whose ids count up from `first`. Callers pass the page's offset, so ids stay
// distinct across pages: 29 rows from 30 give t30 to t58. A null total leaves the key out
// altogether, which is a different reply from one holding null.
Json moods_page(int rows, int first, Json total) {
  // Starting from an array keeps a page of zero rows as [] instead of null, which the phase reads
  // differently.
  Json list = Json::array();
  for (int i = 0; i < rows; ++i) list.push_back({{"tid", "t" + std::to_string(first + i)}});
  Json page = {{"code", 0}, {"msglist", list}};
  if (!total.is_null()) page["total"] = std::move(total);
  return page;
}

TEST(VisiblePhase, PagesByThirtyAndStopsAtAShortPage) {
  testing::TempDir dir;
  FakeSteps steps(dir.path(), [](const Fetch& fetch) {
    const int pos = std::stoi(fetch.param("pos"));
    // The first page is full and the second is one short of thirty, so the phase ends after 30 +
    // 29 = 59 moods. The total is sent as text with a leading zero and must still be reported as
    // the number 59.
    return moods_page(pos == 0 ? 30 : 29, pos, "059");
  });
  visible_phase(steps.run);

  ASSERT_EQ(steps.fetches.size(), 2u);
  EXPECT_EQ(steps.fetches[0].url, protocol::MOODS);
  // The whole parameter list of the second page is compared, order included; between the pages
  // only pos has moved, from 0 to 30.
  EXPECT_EQ(steps.fetches[1].params, (core::Params{{"uin", "10001"},
                                                   {"g_tk", "5381"},
                                                   {"ftype", "0"},
                                                   {"sort", "0"},
                                                   {"pos", "30"},
                                                   {"num", "30"},
                                                   {"replynum", "10"},
                                                   {"callback", "_preloadCallback"},
                                                   {"code_version", "1"},
                                                   {"format", "jsonp"},
                                                   {"need_private_comment", "1"}}));
  // A batch's cursor names the offset of the page it holds, not of the one to fetch next, which
  // would be 60.
  EXPECT_EQ(core::dump_line(steps.batches[1].cursor), R"({"phase": "visible", "pos": 30})");
  EXPECT_EQ(steps.run.visible_ids.size(), 59u);
  std::vector<std::string> progress;
  // Other kinds of note are interleaved with the progress, so they are filtered out first. The
  // done count is cumulative over pages: 30, then 59.
  for (const auto& [kind, value] : steps.notes) {
    if (kind == "progress") progress.push_back(core::dump_line(value));
  }
  EXPECT_THAT(progress, ElementsAre(R"({"stage": "visible"})",
                                    R"({"stage": "visible", "done": 30, "total": 59})",
                                    R"({"stage": "visible", "done": 59, "total": 59})"));
  EXPECT_TRUE(steps.run.issues.empty());
}

TEST(VisiblePhase, StopsAfterThirtyFullPagesWithAnIssue) {
  testing::TempDir dir;
  FakeSteps steps(dir.path(), [](const Fetch& fetch) {
    // Every page is full, so nothing in the replies ends the phase and only its own page limit
    // can.
    return moods_page(30, std::stoi(fetch.param("pos")), nullptr);
  });
  visible_phase(steps.run);
  EXPECT_EQ(steps.fetches.size(), 30u);
  // The offset of the thirtieth page is 29 × 30 = 870; no request for offset 900 follows.
  EXPECT_EQ(steps.fetches.back().param("pos"), "870");
  EXPECT_EQ(steps.run.visible_ids.size(), 900u);
  EXPECT_THAT(steps.run.issues, ElementsAre("当前可见说说达到试跑 30 页上限，尚未完整遍历"));
  // Without a usable total the progress has none.
  EXPECT_EQ(core::dump_line(steps.notes[2].second), R"({"stage": "visible", "done": 30})");
}

// A page without a list is empty only when its total says 0; anything else is refused so that a
// broken reply is never taken for an account without moods.
TEST(VisiblePhase, ReadsMissingListsAndTotalsStrictly) {
  // An absent or null list passes only with a total of 0, as a number or as the text "0"; "00",
  // false and null do not count as zero. A list of the wrong type is refused whatever the total
  // says. A fractional total such as 7.0 is not an error, but the progress then shows no total. A
  // mood with an empty tid still counts as done, hence 2 in that row.
  struct Case {
    const char* page;
    const char* error;  // nullptr: an empty page
    const char* progress;
  } cases[] = {
      {R"({"total": "0"})", nullptr, R"({"stage": "visible", "done": 0})"},
      {R"({"msglist": null, "total": 0})", nullptr, R"({"stage": "visible", "done": 0})"},
      {R"({"msglist": [], "total": "7"})", nullptr,
       R"({"stage": "visible", "done": 0, "total": 7})"},
      {R"({"msglist": [{"tid": ""}, {"tid": "x"}], "total": 7.0})", nullptr,
       R"({"stage": "visible", "done": 2})"},
      {R"({"code": 0})", "当前说说接口缺少列表，不能认定没有数据", nullptr},
      {R"({"total": null})", "当前说说接口缺少列表，不能认定没有数据", nullptr},
      {R"({"total": "00"})", "当前说说接口缺少列表，不能认定没有数据", nullptr},
      {R"({"total": false})", "当前说说接口缺少列表，不能认定没有数据", nullptr},
      {R"({"msglist": {}, "total": 0})", "说说列表格式异常", nullptr},
      {R"({"msglist": "[]"})", "说说列表格式异常", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    testing::TempDir dir;
    FakeSteps steps(dir.path(), [&](const Fetch&) { return core::parse_json(c.page); });
    const std::string got = failure([&] { visible_phase(steps.run); });
    // One fetch in either outcome: a refusal ends the phase at once, and an accepted page here is
    // shorter than thirty.
    EXPECT_EQ(steps.fetches.size(), 1u);
    if (c.error != nullptr) {
      EXPECT_EQ(got, "ProtocolError: " + std::string(c.error));
      // The refusal comes before anything is saved, so no batch with its cursor claims that the
      // page was read.
      EXPECT_TRUE(steps.batches.empty());
      continue;
    }
    EXPECT_EQ(got, "(no failure)");
    ASSERT_EQ(steps.batches.size(), 1u);
    // The third note is the first one that carries a count; the stage announcement comes before
    // it.
    EXPECT_EQ(core::dump_line(steps.notes[2].second), c.progress);
  }
}

// A mood the parser cannot read costs that mood alone: the page's other moods are saved, the
// phase goes on to the next page, and the issue names the mood by its place and its tid.
TEST(VisiblePhase, SkipsAMoodItCannotReadAndSavesTheRest) {
  // A value that is not an object has no tid, so its issue gives the place alone. For objects the
  // tid follows, including one sent as the number 77. A wrong shape is reported as TypeError; a
  // time or address that cannot be interpreted, such as a time in milliseconds or an unclosed
  // bracket in a host, as ValueError.
  struct Case {
    const char* mood;
    const char* issue;  // the part after "当前说说：第 N 条"
  } cases[] = {
      {"null", "无法读取（TypeError），已跳过"},
      {"5", "无法读取（TypeError），已跳过"},
      {R"({"tid": "t-text", "created_time": "2023-11-14 22:13:20"})",
       "（编号 t-text）无法读取（ValueError），已跳过"},
      {R"({"tid": "t-ms", "created_time": 1700000000000})",
       "（编号 t-ms）无法读取（ValueError），已跳过"},
      {R"({"tid": 77, "created_time": -1e300})", "（编号 77）无法读取（ValueError），已跳过"},
      {R"({"tid": "t-pic", "pic": [5]})", "（编号 t-pic）无法读取（TypeError），已跳过"},
      {R"({"tid": "t-url", "pic": [{"url": "https://[::1/x"}]})",
       "（编号 t-url）无法读取（ValueError），已跳过"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mood);
    testing::TempDir dir;
    // A full first page with the bad mood in third place, then a short page.
    FakeSteps steps(dir.path(), [&](const Fetch& fetch) {
      // Thirty rows at offset 0 and two at offset 30 add up to the stated total of 32. The first
      // page has to count as full even with a bad entry in it, or the phase would stop before the
      // second.
      Json page = moods_page(fetch.param("pos") == "0" ? 30 : 2, std::stoi(fetch.param("pos")), 32);
      // Index 2 is the mood t2. The issue counts from one and so calls it the third.
      if (fetch.param("pos") == "0") page["msglist"][2] = core::parse_json(c.mood);
      return page;
    });
    EXPECT_EQ(failure([&] { visible_phase(steps.run); }), "(no failure)");
    EXPECT_THAT(steps.run.issues, ElementsAre("当前说说：第 3 条" + std::string(c.issue)));
    ASSERT_EQ(steps.batches.size(), 2u);
    EXPECT_EQ(steps.batches[0].records.size(), 29u);
    // With t2 left out the saved records run t0, t1, t3, so t3 has moved up to index 2.
    EXPECT_EQ(steps.batches[0].records[2]["source_id"], "t3");
    EXPECT_EQ(steps.batches[1].records.size(), 2u);
    // 29 moods of the first page and 2 of the second; the skipped one is not counted as visible.
    EXPECT_EQ(steps.run.visible_ids.size(), 31u);
  }
}

// A run names its first twenty unreadable items; the rest are counted in one line after them.
TEST(RunSteps, NamesTwentyUnreadableItemsAndCountsTheRest) {
  RunSteps run;
  // Items 1 to 20 get a line each and item 21 opens the counting line. The issue added after the
  // loop then sits behind that line, and the two later skips must still find it and update it in
  // place.
  for (int i = 1; i <= 21; ++i) run.skip_item("item " + std::to_string(i));
  run.issues.emplace_back("其他问题");
  run.skip_item("item 22");
  run.skip_item("item 23");
  ASSERT_EQ(run.issues.size(), 22u);
  EXPECT_EQ(run.issues[0], "item 1");
  EXPECT_EQ(run.issues[19], "item 20");
  // Items 21, 22 and 23. The list holds 20 names, this line and the unrelated issue, 22 entries in
  // all.
  EXPECT_EQ(run.issues[20], "另有 3 条无法读取的条目已跳过");
  EXPECT_EQ(run.issues[21], "其他问题");
}

TEST(Modes, MapOntoFlagsAndBackByPrecedence) {
  // Each name must survive the trip into flags and back, since the report derives its mode from
  // the flags. The worker count passes through unchanged for all four.
  for (const std::string mode : {"collect", "backup", "deep", "media"}) {
    EXPECT_EQ(mode_name(options_for_mode(mode, 3)), mode);
    EXPECT_EQ(options_for_mode(mode, 3).media_workers, 3);
  }
  EXPECT_THROW(options_for_mode("full"), core::ValueError);
  // With several flags set at once the narrowest wins: media before deep, and deep before backup.
  TrialOptions all;
  all.media_only = all.deep = all.backup_only = true;
  EXPECT_EQ(mode_name(all), "media");
  all.media_only = false;
  EXPECT_EQ(mode_name(all), "deep");
  EXPECT_EQ(Limits::deep().request_budget, 3600);
  EXPECT_EQ(Limits::normal().time_budget, 600s);
}

// ---- Photo fetches against the stand-in service ----

class MediaFetchTest : public ::testing::Test {
 protected:
  // Sets up the photo answers and a run context with one login cookie. Where a path has a list,
  // the requests for it get its answers in turn, which lets the first and the second attempt
  // differ. The sizes sit on either side of the limit: 25 × 1024 × 1024 = 26214400 bytes, and one
  // byte more.
  MediaFetchTest()
      : fake_(core::parse_json(R"({"images": {
            "/ok.png": {"format": "png", "width": 4, "height": 3},
            "/cookies.png": {"require_cookies": ["uin"], "format": "png", "width": 4, "height": 3},
            "/moved": {"redirect": "https://a1.qpic.cn/ok.png"},
            "/partial.png": [{"status": 206, "body_bytes": 26214401},
                             {"format": "png", "width": 4, "height": 3}],
            "/no-content.png": [{"status": 204}, {"format": "png", "width": 4, "height": 3}],
            "/exact": {"body_bytes": 26214400},
            "/over": {"body_bytes": 26214401},
            "/gone": [{"status": 403}, {"status": 410}]}})")) {
    // The context only points to the event, so a test can set or clear stop_ after the context was
    // built and the fetch sees it.
    context_.stop = &stop_;
    context_.start = std::chrono::steady_clock::now();
    context_.user_agent = "UA-test";
    context_.uin = std::string(kUin);
    // The cookie belongs to qq.com. A photo host under photo.store.qq.com therefore gets it on the
    // second attempt, while a1.qpic.cn does not, and the expected request logs below depend on
    // that difference.
    context_.cookies = {{"qq.com", true, "/", true, false, 0, "uin", "o00271828"}};
  }

  // Makes a client that reaches the fake service through its network settings. The five-second
  // time-outs keep a silent connection from hanging the test.
  core::HttpClient client() {
    core::ClientOptions options;
    options.net = fake_.net_settings();
    options.connect_timeout = 5s;
    options.read_timeout = 5s;
    return core::HttpClient(options);
  }

  // Uses a new client for each call, so no connection or cookie is carried over from one fetch to
  // the next.
  std::string fetch(const std::string& url) {
    core::HttpClient http = client();
    return media_fetch(context_, url, http);
  }

  FakeQzone fake_;
  // Declared before the context that points to it, so it is also destroyed after it.
  core::Event stop_;
  MediaContext context_;
};

TEST_F(MediaFetchTest, RefusesUrlsOffThePhotoHostsWithoutSending) {
  // The rows cover explicit ports other than 443, user names in the address, hosts outside the
  // photo hosts, a foreign host that merely begins with a photo host's name, another scheme and no
  // scheme. Port 80 is refused even with http, although an http address without a port is accepted
  // in the next test.
  for (const std::string url :
       {"https://a1.qpic.cn:8443/ok.png", "https://a1.qpic.cn:80/ok.png",
        "http://a1.qpic.cn:80/ok.png", "https://me@a1.qpic.cn/ok.png",
        "https://me:pw@a1.qpic.cn/ok.png", "https://user.qzone.qq.com/ok.png",
        "https://qpic.cn.example.com/ok.png", "ftp://a1.qpic.cn/ok.png", "//a1.qpic.cn/ok.png"}) {
    EXPECT_EQ(failure([&] { fetch(url); }), "ValueError: unsupported_media_origin") << url;
  }
  // The address is judged before any connection is made; refusing only after a request would
  // already have shown the run's headers to the wrong host.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(MediaFetchTest, FetchesOverHttpsWithTheRunsHeaders) {
  // The expected bytes come from the fake service's own image maker with the same description as
  // /ok.png, so the whole body is compared and not just its type.
  const std::string png =
      fake_qzone::image_bytes(core::parse_json(R"({"format": "png", "width": 4, "height": 3})"));
  EXPECT_EQ(fetch("http://a1.qpic.cn/ok.png"), png);
  EXPECT_EQ(fetch("HTTPS://A1.QPIC.CN:443/ok.png"), png);
  EXPECT_EQ(fetch("https://b2.photo.store.qq.com/ok.png"), png);
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].host + log[0].target, "a1.qpic.cn/ok.png");
  EXPECT_EQ(log[0].header("User-Agent"), "UA-test");
  EXPECT_EQ(log[0].header("Referer"), "https://user.qzone.qq.com/00271828/");
  // The context does hold a login cookie; the first attempt is made without it.
  EXPECT_FALSE(log[0].header("Cookie"));
}

// A refused first GET is retried once with the login's cookies; a redirect is never followed.
TEST_F(MediaFetchTest, RetriesOnceWithCookiesAndNeverFollowsRedirects) {
  // A PNG file begins with a non-text byte followed by the letters PNG, which is why the
  // comparison skips one byte.
  EXPECT_EQ(fetch("https://a1.photo.store.qq.com/cookies.png").substr(1, 3), "PNG");
  // The redirect points at an image that exists, so following it would succeed. The log below
  // shows /moved asked for twice and /ok.png not at all.
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/moved"); }), "ValueError: media_http_error");
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/missing"); }), "ValueError: media_http_error");
  std::vector<std::string> seen;
  for (const auto& request : fake_.requests()) {
    seen.push_back(request.path + " " + request.cookie("uin").value_or("-"));
  }
  // Each path is asked for twice. Only the photo.store.qq.com host shows the cookie on the second
  // request; the qpic.cn requests stay without it because the cookie's domain does not cover them.
  EXPECT_THAT(seen, ElementsAre("/cookies.png -", "/cookies.png o00271828", "/moved -", "/moved -",
                                "/missing -", "/missing -"));
}

// The refusal carries the answer to the login's cookies: the status a failed photo then shows.
TEST_F(MediaFetchTest, RefusalCarriesTheStatusOfTheSecondAnswer) {
  // Zero means that no MediaHttpError arrived. The check after the try block then fails if the
  // fetch returns normally, which expectations inside the handler alone would miss.
  int status = 0;
  try {
    // The first answer is 403 and the second 410, so the expected status tells the two attempts
    // apart.
    fetch("https://a1.qpic.cn/gone");
  } catch (const media::MediaHttpError& error) {
    status = error.status();
    EXPECT_EQ(media::failure_reason(error), "media_http_error:410");
  }
  EXPECT_EQ(status, 410);
}

// Any first answer but 200 leads to the second attempt without its body being read (this one is
// longer than the limit).
TEST_F(MediaFetchTest, AnyOtherFirstAnswerThan200LeadsToTheSecondAttempt) {
  for (const std::string path : {"/partial.png", "/no-content.png"}) {
    SCOPED_TRACE(path);
    // The fixture's service serves both paths, so the log must start empty for each.
    fake_.clear_requests();
    std::string body;
    EXPECT_EQ(failure([&] { body = fetch("https://a1.photo.store.qq.com" + path); }),
              "(no failure)");
    EXPECT_EQ(body.substr(1, 3), "PNG");
    std::vector<std::string> seen;
    for (const auto& request : fake_.requests())
      seen.push_back(request.cookie("uin").value_or("-"));
    // The second attempt carries the cookie here because the host lies under qq.com.
    EXPECT_THAT(seen, ElementsAre("-", "o00271828"));
  }
}

TEST_F(MediaFetchTest, AcceptsExactlyTwentyFiveMebibytes) {
  // The limit is inclusive: a body of exactly 26214400 bytes is returned whole.
  EXPECT_EQ(fetch("https://a1.qpic.cn/exact").size(), 26214400u);
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/over"); }), "ValueError: media_too_large");
}

TEST_F(MediaFetchTest, StopsBeforeSendingOnceStoppedOrOutOfTime) {
  stop_.set();
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/ok.png"); }), "Stopped: stop requested");
  // The stop is cleared so that the second refusal can come only from the used-up time budget.
  stop_.clear();
  context_.media_time_budget = 0ms;
  EXPECT_THAT(failure([&] { fetch("https://a1.qpic.cn/ok.png"); }),
              ::testing::StartsWith("Stopped"));
  EXPECT_TRUE(fake_.requests().empty());
}

// ---- Whole runs against the stand-in service ----

// A logged-in session on a fake service that serves `data` (moods, mobile, history, images).
class Service {
 public:
  // Logs in through the fake service: requests a code, polls until the answer is "ok", then
  // forgets those requests so that later counts cover the run alone. fake_ has to be ready first,
  // because the session's client options are taken from it.
  explicit Service(Json data) : fake_(scenario(std::move(data))), qq_(client_options(fake_)) {
    qq_.qr();
    while (qq_.poll() != "ok") {
    }
    fake_.clear_requests();
  }

  FakeQzone& fake() { return fake_; }
  protocol::QQSession& qq() { return qq_; }

  // The service's requests other than photos, as "host path".
  std::vector<LoggedRequest> data_requests() const {
    // Filters by host, which leaves out the photo hosts. The result is what a run's own request
    // count is compared with, since photo downloads are not part of that number.
    std::vector<LoggedRequest> out;
    for (auto& request : fake_.requests()) {
      if (request.host == "user.qzone.qq.com" || request.host == "mobile.qzone.qq.com" ||
          request.host == "h5.qzone.qq.com") {
        out.push_back(request);
      }
    }
    return out;
  }

  // Gives every mode, deep included, the default limits with a short pacing instead of the mode's
  // own. Because limits is set here, tests may write through options.limits-> without checking it
  // first.
  TrialOptions options(const std::string& mode = "collect", int workers = 4) const {
    TrialOptions options = options_for_mode(mode, workers);
    Limits limits;
    limits.pacing = 10ms;
    options.limits = limits;
    options.net = fake_.net_settings();
    return options;
  }

 private:
  // Adds the account and login parts that every scenario needs to the test's own data. The two key
  // values are distinctive texts, so a later search of the written files cannot match them by
  // chance.
  static Json scenario(Json data) {
    data["account"] = {{"uin", kUin},
                       {"nickname", "鹿小葵"},
                       {"p_skey", "pskey-Secret-91"},
                       {"skey", "@Skey-Secret"}};
    data["login"] = {{"polls", {"0"}}};
    return data;
  }
  // Static because it runs in the constructor's initialiser list, before the session exists.
  static core::ClientOptions client_options(const FakeQzone& fake) {
    core::ClientOptions options;
    options.net = fake.net_settings();
    options.connect_timeout = 5s;
    options.read_timeout = 5s;
    return options;
  }

  // Must stay above the session: members are built in this order and destroyed in reverse, so the
  // service is there before the session's options are made and outlives the session.
  FakeQzone fake_;
  protocol::QQSession qq_;
};

// Notifications as the controller would see them, with the time each arrived.
struct Notes {
  struct Note {
    std::string kind;
    Json value;
    std::chrono::steady_clock::time_point at;
  };
  // The returned function keeps a pointer to this object, which must therefore outlive the run.
  // on_note is called with the mutex held: it may set a stop or start a thread, but it must not
  // send another note from the same thread, as the mutex cannot be locked twice.
  Notify callback() {
    return [this](const std::string& kind, const Json& value) {
      std::lock_guard lock(mutex);
      notes.push_back({kind, value, std::chrono::steady_clock::now()});
      if (on_note) on_note(kind, value);
    };
  }
  // Copies the notes of one kind in order of arrival. It takes no lock, so it is for use after
  // run_trial has returned or thrown.
  std::vector<Note> of(const std::string& kind) const {
    std::vector<Note> out;
    for (const auto& note : notes) {
      if (note.kind == kind) out.push_back(note);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<Note> notes;
  // Optional, and set before the run starts; an empty function is skipped.
  Notify on_note;
};

// Opens its own read-only connection for each query, so that a check cannot change the archive it
// examines.
Json archive_rows(const std::filesystem::path& account, const std::string& sql) {
  archive::Connection db(account / "archive.sqlite3", archive::Access::ReadOnly, 2s);
  return db.rows(sql);
}

// The issue's whole bar: three mood pages, two mobile pages, twelve history cards and forty
// photos, collected, downloaded, exported and reported.
TEST(RunTrial, CollectsEverySourceAndItsPhotosIntoAnExport) {
  Json photos = Json::array();
  // The first 40 of the 75 moods get one photo each, and that is where the 40 saved and exported
  // photos below come from.
  for (int i = 0; i < 75; ++i) photos.push_back(i < 40 ? 1 : 0);
  Json scenario = core::parse_json(R"({
      "moods": {"count": 75, "photo_host": "a1.photo.store.qq.com",
                "photo": {"format": "png", "width": 16, "height": 12}},
      "mobile": {"count": 15, "per_page": 10},
      "history": {"cards": [{"kind": "own", "repeat": 12}]}})");
  scenario["moods"]["photos_per_mood"] = photos;
  Service service(scenario);
  testing::TempDir root;
  core::Event stop;
  Notes notes;
  TrialOptions options = service.options();
  // Longer than the helper's 10 ms, so that the gaps measured below stand out from ordinary
  // delays.
  options.limits->pacing = 30ms;
  const auto started = std::chrono::steady_clock::now();
  const TrialResult result = run_trial(service.qq(), root.path(), stop, notes.callback(), options);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // The report.
  const Json& report = result.report;
  // The report keeps its keys in insertion order, and the list pins that order along with the
  // names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("job", "state", "requests", "raw_history_cards", "current_visible_this_run",
                        "mode", "issues", "exported_posts", "exported_photos", "media_concurrency",
                        "media_saved_this_run", "media_failed_this_run", "note"));
  EXPECT_EQ(report["state"], "completed");
  EXPECT_EQ(report["mode"], "collect");
  EXPECT_EQ(report["issues"], Json::array());
  EXPECT_EQ(report["current_visible_this_run"], 75);
  EXPECT_EQ(report["exported_posts"], 75);  // mobile items and history cards are the same posts
  EXPECT_EQ(report["exported_photos"], 40);
  EXPECT_EQ(report["media_saved_this_run"], 40);
  EXPECT_EQ(report["media_failed_this_run"], 0);
  EXPECT_EQ(report["media_concurrency"], 4);
  // Ten sequential cards, two more, and the 2023 window's first page of ten.
  EXPECT_EQ(report["raw_history_cards"], 22);

  // The index lies directly in the export's folder, so its parent is the folder whose name is
  // checked: account, date, time and the first six characters of the job id.
  const std::filesystem::path folder = result.index.parent_path();
  EXPECT_EQ(folder.parent_path(), root.path() / "exports");
  EXPECT_THAT(folder.filename().string(),
              ::testing::MatchesRegex("00271828-[0-9]{8}-[0-9]{6}-" +
                                      report["job"].get<std::string>().substr(0, 6)));
  EXPECT_TRUE(std::filesystem::is_regular_file(result.index));
  // The file must be byte for byte the pretty form of the returned report, so no field may be
  // added to either one after the file is written.
  EXPECT_EQ(core::read_file(folder / "trial-report.json"), core::dump_pretty(report));
  const Json data = core::parse_json(core::read_file(folder / "data.json"));
  std::set<std::string> exported;
  for (const auto& post : data["posts"]) exported.insert(post["source_id"].get<std::string>());
  std::set<std::string> moods;
  for (std::size_t i = 0; i < 75; ++i) moods.insert(fake_qzone::mood_tid(i));
  // Comparing sets of ids shows that the 75 posts are the 75 moods, and not, say, 74 moods and a
  // stray history card.
  EXPECT_EQ(exported, moods);

  // Every photo saved, its file on disk matching its digest, and copied into the export.
  const std::filesystem::path account = root.path() / "00271828";
  const Json media = archive_rows(account, "SELECT state, local_path, sha256 FROM media");
  ASSERT_EQ(media.size(), 40u);
  for (const auto& row : media) {
    ASSERT_EQ(row["state"], "saved");
    const std::string path = row["local_path"];
    EXPECT_EQ(core::sha256_hex(core::read_file(account / path)), row["sha256"]);
    // The export repeats the archive's relative path, so one local_path finds both copies.
    EXPECT_EQ(core::read_file(folder / path), core::read_file(account / path));
  }
  EXPECT_EQ(archive_rows(account, "SELECT state FROM jobs")[0]["state"], "completed");

  // What the service saw, in order, with the parameters in order.
  const auto log = service.data_requests();
  EXPECT_EQ(report["requests"], static_cast<int>(log.size()));
  // The history phase asks for one window per year up to the present, so the expected number of
  // requests depends on the current UTC year.
  const int year =
      static_cast<int>(std::chrono::year_month_day(
                           std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()))
                           .year());
  // In order: three mood pages (75 at 30 each), two mobile pages (15 at 10 each), two consecutive
  // history pages, eight probes at far offsets, one window for each year from 2005 on, and three
  // feed variants. In 2024 that makes 3 + 2 + 2 + 8 + 20 + 3 = 38.
  ASSERT_EQ(log.size(), 3u + 2u + 2u + 8u + static_cast<std::size_t>(year - 2004) + 3u);
  const std::string g_tk = std::to_string(*service.qq().token());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].path, kMoodsPath);
    EXPECT_THAT(names(log[i].query),
                ElementsAre("uin", "g_tk", "ftype", "sort", "pos", "num", "replynum", "callback",
                            "code_version", "format", "need_private_comment"));
    EXPECT_EQ(log[i].param("pos"), std::to_string(30 * i));
    EXPECT_EQ(log[i].param("g_tk"), g_tk);
  }
  EXPECT_EQ(log[3].host + log[3].path, "mobile.qzone.qq.com/get_feeds");
  EXPECT_THAT(names(log[3].query), ElementsAre("g_tk", "res_type", "refresh_type", "format"));
  EXPECT_THAT(names(log[4].query),
              ElementsAre("g_tk", "res_type", "refresh_type", "format", "res_attach"));
  // The second mobile page continues from the first page's end, ten items in.
  EXPECT_EQ(log[4].param("res_attach"), "attach_offset=10");
  EXPECT_EQ(log[4].param("refresh_type"), "2");
  std::vector<std::string> history;
  // History starts at index 5, after the three mood and two mobile requests. Each request is
  // reduced to offset/begin_time/set, which identifies it in the expectations below.
  for (std::size_t i = 5; i < log.size(); ++i) {
    EXPECT_EQ(log[i].host + log[i].path, "user.qzone.qq.com" + kFeedsPath);
    EXPECT_THAT(names(log[i].query),
                ElementsAre("uin", "g_tk", "getappnotification", "getnotifi", "has_get_key",
                            "offset", "count", "set", "scope", "useutf8", "outputhtmlfeed",
                            "begin_time", "end_time", "format"));
    history.push_back(*log[i].param("offset") + "/" + *log[i].param("begin_time") + "/" +
                      *log[i].param("set"));
  }
  // Offsets 0 and 10 read the twelve cards page by page. The eight larger offsets are asked for
  // even though the cards ended at twelve.
  EXPECT_THAT(std::vector<std::string>(history.begin(), history.begin() + 10),
              ElementsAre("0/0/0", "10/0/0", "100/0/0", "300/0/0", "800/0/0", "1500/0/0",
                          "3000/0/0", "6000/0/0", "10000/0/0", "20000/0/0"));
  // 1104537600 is the start of 2005 in UTC. The three feed variants come after the windows, so the
  // last window is the fourth entry from the end.
  EXPECT_EQ(history[history.size() - 4], "0/1104537600/0");  // 2005, the last window
  EXPECT_THAT(std::vector<std::string>(history.end() - 3, history.end()),
              ElementsAre("0/0/1", "0/0/2", "0/0/3"));
  // Evidence of every history page, named by the request count.
  EXPECT_EQ(core::read_file(account / "evidence" / (report["job"].get<std::string>() + "-6.json"))
                .front(),
            '[');

  // Pacing as the service saw it: no two page fetches arrived closer than the pacing.
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_GE(log[i].at - log[i - 1].at, options.limits->pacing) << i << " " << log[i].path;
  }
  // And as the run saw it: every fetch waits first, so consecutive batches are that far apart.
  const auto batches = notes.of("batch");
  // One batch note per request, so the gaps between notes can be measured like those between
  // requests.
  ASSERT_EQ(batches.size(), log.size());
  for (std::size_t i = 1; i < batches.size(); ++i) {
    EXPECT_GE(batches[i].at - batches[i - 1].at, options.limits->pacing) << i;
  }
  // Multiplying by the full number of requests, and not by one less, checks that the first fetch
  // waits as well.
  EXPECT_GE(elapsed, options.limits->pacing * static_cast<int>(log.size()));

  // Progress stages in order, each followed by its status.
  std::vector<std::string> stages;
  // A note holding only the stage marks its start; those with counts have more keys and are left
  // out.
  for (const auto& note : notes.notes) {
    if (note.kind == "progress" && note.value.size() == 1) stages.push_back(note.value["stage"]);
  }
  EXPECT_THAT(stages, ElementsAre("visible", "mobile", "history", "media", "export"));
  EXPECT_EQ(notes.of("status").back().value, "导出完成：75 条说说、40 张照片，0 张未保存");

  // Nothing that authenticates reached the disk.
  std::vector<std::string> secrets = {g_tk};
  for (const auto& cookie : service.qq().session().cookies()) {
    // Empty values are dropped because an empty text is found at the start of any file, which
    // would make the search below fail for no reason.
    if (!cookie.value.empty()) secrets.push_back(cookie.value);
  }
  // Guards the search against passing emptily: a known key value must really be among the texts
  // looked for.
  EXPECT_THAT(secrets, Contains("pskey-Secret-91"));
  // Reads each file under the root as raw bytes, the database, evidence pages, photos and export
  // included.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = core::read_file(entry.path());
    for (const auto& secret : secrets) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path() << " holds " << secret;
    }
  }
}

// What remains of a run once its temporary folder is gone; the fields are copies and not paths
// into that folder.
struct Outcome {
  Json report;
  std::vector<LoggedRequest> requests;
  std::vector<std::string> errors;
  bool stop_set = false;
  // Empty when the run wrote no last-error.json, so its absence can be checked too.
  std::optional<Json> last_error;
  Json missing;  // the export's report.json
};

// Runs once in a fresh folder, applies the checks that hold for every ending, and reads what the
// caller needs before the folder is deleted on return. The checks are EXPECT and not ASSERT
// because ASSERT returns without a value, which a function with a result does not allow.
Outcome run(Service& service, const TrialOptions& options, bool stop_first = false) {
  testing::TempDir root;
  core::Event stop;
  if (stop_first) stop.set();
  Notes notes;
  const TrialResult result = run_trial(service.qq(), root.path(), stop, notes.callback(), options);
  Outcome out;
  out.report = result.report;
  out.requests = service.data_requests();
  for (const auto& note : notes.of("error")) out.errors.push_back(note.value);
  out.stop_set = stop.is_set();
  EXPECT_TRUE(std::filesystem::is_regular_file(result.index));
  EXPECT_TRUE(std::filesystem::is_regular_file(result.index.parent_path() / "trial-report.json"));
  // Every run's export is listed as its account's, marked as such beside its name.
  const auto listed = exporting::list_exports(root.path(), "00271828");
  // Anything but exactly one listed export is compared as an empty path, so the check fails
  // plainly instead of indexing into an empty list.
  EXPECT_EQ(listed.size() == 1 ? listed[0].index : std::filesystem::path(), result.index);
  EXPECT_EQ(core::parse_json(core::read_file(result.index.parent_path() /
                                             std::string(exporting::kMarkerFile)))["account"],
            "00271828");
  const auto last_error = root.path() / "00271828" / "last-error.json";
  if (std::filesystem::exists(last_error))
    out.last_error = core::parse_json(core::read_file(last_error));
  out.missing = core::parse_json(core::read_file(result.index.parent_path() / "report.json"));
  return out;
}

// `options` with a deep scan that fails with an error no phase handler catches (the items of the
// service cost themselves alone, so a run fails only on such an error).
TrialOptions failing_deep_scan(TrialOptions options) {
  // No stored state means there is no scan to resume, so the visible and mobile phases run first;
  // the failed run below therefore shows two requests.
  options.deep_scan.load_state = [](archive::Archive&) { return std::optional<Json>(); };
  options.deep_scan.scan = [](archive::Archive&, protocol::QQSession&, const Request&, const Save&,
                              const Notify&, const std::string&) -> Json {
    throw core::TypeError("deep scan state: \"tasks\" is not a list");
  };
  return options;
}

// How runs end: stopped before they start, out of requests, after a refused source, after an
// error of another kind, and a media run with nothing to do. Each still exports and reports.
TEST(RunTrial, EndsPausedOrFailedOrCompletedAndAlwaysExports) {
  {
    SCOPED_TRACE("stop set before the start");
    Service service(core::parse_json(R"({"moods": {"count": 3}})"));
    const Outcome out = run(service, service.options(), true);
    EXPECT_EQ(out.report["state"], "paused");
    EXPECT_EQ(out.report["requests"], 0);
    EXPECT_TRUE(out.requests.empty());
    EXPECT_EQ(out.report["issues"], Json::array({kStoppedIssue}));
    EXPECT_FALSE(out.last_error);
  }
  {
    SCOPED_TRACE("request budget");
    Service service(core::parse_json(R"({"moods": {"count": 3}, "mobile": {"count": 2}})"));
    TrialOptions options = service.options();
    // Enough for one mood page and one mobile page. The history phase then finds the budget spent,
    // which pauses the run.
    options.limits->request_budget = 2;
    const Outcome out = run(service, options);
    EXPECT_EQ(out.report["state"], "paused");
    EXPECT_EQ(out.report["requests"], 2);
    ASSERT_EQ(out.requests.size(), 2u);
    EXPECT_EQ(out.requests[1].host, "mobile.qzone.qq.com");
    EXPECT_EQ(out.report["issues"], Json::array({kStoppedIssue}));
    EXPECT_EQ(out.report["current_visible_this_run"], 3);
    // The mobile items repeat moods already saved, so three posts are exported and not five.
    EXPECT_EQ(out.report["exported_posts"], 3);
  }
  {
    SCOPED_TRACE("mood list without list or total");
    Service service(core::parse_json(R"({
        "moods": {"count": 3, "omit_total": true, "faults": [{"fault": "missing_list"}]},
        "mobile": {"count": 2}})"));
    const Outcome out = run(service, service.options("backup"));
    EXPECT_EQ(out.report["state"], "completed");
    EXPECT_EQ(out.report["mode"], "backup");
    EXPECT_EQ(out.report["issues"],
              Json::array({"当前说说阶段：当前说说接口缺少列表，不能认定没有数据"}));
    ASSERT_EQ(out.requests.size(), 2u);  // the mobile phase still ran; no history in backup
    EXPECT_EQ(out.requests[1].host, "mobile.qzone.qq.com");
    // The mood page was refused, so these two posts come from the mobile phase alone.
    EXPECT_EQ(out.report["exported_posts"], 2);
  }
  {
    SCOPED_TRACE("an error of another kind");
    Service service(core::parse_json(R"({"moods": {"count": 2}, "mobile": {"count": 1}})"));
    const Outcome out = run(service, failing_deep_scan(service.options("deep")));
    EXPECT_EQ(out.report["state"], "failed");
    const std::string issue = "处理异常：velmora.core.TypeError；定位信息已保存到 last-error.json";
    EXPECT_EQ(out.report["issues"], Json::array({issue}));
    EXPECT_THAT(out.errors, ElementsAre(issue));
    // The stop was not set by the caller here: a failing run sets it itself.
    EXPECT_TRUE(out.stop_set);
    EXPECT_EQ(out.requests.size(), 2u);  // no history phase after a failure
    ASSERT_TRUE(out.last_error);
    std::vector<std::string> keys;
    for (const auto& [key, value] : out.last_error->items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("exception", "frames"));
    EXPECT_EQ((*out.last_error)["exception"], "velmora.core.TypeError");
    ASSERT_EQ((*out.last_error)["frames"].size(), 1u);
    const Json& frame = (*out.last_error)["frames"][0];
    EXPECT_EQ(frame.size(), 3u);
    // A bare file name is expected, with no folder before it, so the diagnostic does not reveal
    // where the program was built.
    EXPECT_THAT(frame["file"].get<std::string>(), ::testing::MatchesRegex("[a-z_0-9]+\\.(cpp|h)"));
    EXPECT_GT(frame["line"].get<int>(), 0);
    EXPECT_FALSE(frame["function"].get<std::string>().empty());
  }
  {
    SCOPED_TRACE("time budget used up");
    Service service(core::parse_json(R"({"moods": {"count": 3}})"));
    TrialOptions options = service.options();
    options.limits->time_budget = 0ms;
    const Outcome out = run(service, options);
    EXPECT_EQ(out.report["state"], "paused");
    EXPECT_TRUE(out.requests.empty());
    EXPECT_EQ(out.report["issues"], Json::array({kStoppedIssue}));
  }
  {
    SCOPED_TRACE("photo time budget used up");
    Service service(core::parse_json(R"({"moods": {"count": 1, "photos_per_mood": 1}})"));
    TrialOptions options = service.options("backup");
    // Each attempt finds its time already used up. The photo is reported as failed after three
    // such attempts, one OSError for each, yet the run still counts as completed.
    options.limits->photo_time_budget = 0ms;
    const Outcome out = run(service, options);
    EXPECT_EQ(out.report["state"], "completed");
    EXPECT_EQ(out.report["media_failed_this_run"], 1);
    EXPECT_EQ(out.report["issues"],
              Json::array({"仍有未保存媒体，参见 report.json；本轮最多调度 300 张"}));
    ASSERT_EQ(out.missing.size(), 1u);
    EXPECT_EQ(out.missing[0]["reason"], "OSError,OSError,OSError");    // every attempt refused
    // The service's full log is as long as the one without photos, so no photo request was sent.
    EXPECT_EQ(service.fake().requests().size(), out.requests.size());  // no photo was fetched
  }
  {
    SCOPED_TRACE("media run with nothing pending");
    Service service(core::parse_json(R"({"moods": {"count": 3}})"));
    // A media run on an account with no archive yet: it asks for no pages, finds no photos to
    // fetch and still produces an export.
    const Outcome out = run(service, service.options("media"));
    EXPECT_EQ(out.report["state"], "completed");
    EXPECT_EQ(out.report["mode"], "media");
    EXPECT_EQ(out.report["requests"], 0);
    EXPECT_EQ(out.report["media_saved_this_run"], 0);
    EXPECT_TRUE(out.requests.empty());
  }
}

// An item that no parser can read costs that item alone in every source of a run: the rest of its
// page is saved, every later phase runs, the run completes, and the report names each item.
TEST(RunTrial, AnUnreadableItemCostsThatItemAloneInEverySource) {
  // The extra items follow the good ones, which gives the places named in the issues: moods 4 and
  // 5 after three good ones, mobile item 3 after two, and history card 3 after the two repeated
  // ones.
  Service service(core::parse_json(R"({
      "moods": {"count": 3, "items": [null, {"tid": "late", "created_time": "昨天"}]},
      "mobile": {"count": 2, "items": [5]},
      "history": {"cards": [{"kind": "own", "repeat": 2}, {"html": 5}]}})"));
  const Outcome out = run(service, service.options());
  EXPECT_EQ(out.report["state"], "completed");
  EXPECT_EQ(out.report["issues"],
            Json::array({"当前说说：第 4 条无法读取（TypeError），已跳过",
                         "当前说说：第 5 条（编号 late）无法读取（ValueError），已跳过",
                         "移动端互动：第 1 页第 3 条无法读取（TypeError），已跳过",
                         "历史互动：history 页（offset 0）第 3 条无法读取（TypeError），已跳过"}));
  EXPECT_TRUE(out.errors.empty());
  EXPECT_FALSE(out.last_error);
  // The two unreadable moods count neither as visible nor as posts.
  EXPECT_EQ(out.report["current_visible_this_run"], 3);
  EXPECT_EQ(out.report["exported_posts"], 3);
  // The history phase ran to its end: the last page asked for is the third feed variant.
  ASSERT_FALSE(out.requests.empty());
  EXPECT_EQ(out.requests.back().param("set").value_or(""), "3");
}

// A photo slot whose stored candidate list cannot be read costs neither the export nor the report:
// the report tells how many there are.
TEST(RunTrial, UnreadableCandidateListsAreExportedAsNoPhotoAndCounted) {
  Service service(core::parse_json(R"({"moods": {"count": 1}})"));
  testing::TempDir root;
  {
    // The inner scope closes this handle before the run opens the same archive.
    archive::Archive archive(root.path() / "00271828");
    archive.db.run("INSERT INTO posts (id, content, created_at) VALUES (?, '说说', ?)",
                   core::uuid4_hex(), "2024-01-01T00:00:00+00:00");
    const std::string post = archive.db.row("SELECT id FROM posts")->at("id");
    // Two ways to be unreadable: valid JSON whose address has an unclosed bracket, and text that
    // is not JSON. The position is the number of rows present at each insert, 0 and then 1, so the
    // slots do not share a position.
    for (const char* candidates : {R"(["https://[::1/psc?/V5bad/b"])", "not json"}) {
      archive.db.run("INSERT INTO media (id, post_id, position, candidates) VALUES (?, ?, ?, ?)",
                     core::uuid4_hex(), post,
                     archive.db.row("SELECT COUNT(*) AS n FROM media")->at("n"), candidates);
    }
  }
  core::Event stop;
  Notes notes;
  const TrialResult result =
      run_trial(service.qq(), root.path(), stop, notes.callback(), service.options("media"));
  EXPECT_EQ(result.report["state"], "completed");
  EXPECT_EQ(result.report["exported_posts"], 1);
  EXPECT_EQ(result.report["exported_photos"], 0);
  EXPECT_EQ(result.report["issues"],
            Json::array({"仍有未保存媒体，参见 report.json；本轮最多调度 300 张",
                         "2 个图片位置的候选地址无法读取，导出中按无可用图片处理"}));
  // The unreadable slots are not entries of this list, so the issue with their number is where the
  // user learns of them.
  EXPECT_EQ(core::read_file(result.index.parent_path() / "report.json"), "[]");
}

// A diagnostic that cannot be written is not announced as saved.
TEST(RunTrial, FailedRunSaysWhenItsDiagnosticCouldNotBeWritten) {
  Service service(core::parse_json(R"({"moods": {"count": 2}, "mobile": {"count": 1}})"));
  testing::TempDir root;
  // A folder in its place: the file cannot be written.
  std::filesystem::create_directories(root.path() / "00271828" / "last-error.json");
  core::Event stop;
  Notes notes;
  const TrialResult result = run_trial(service.qq(), root.path(), stop, notes.callback(),
                                       failing_deep_scan(service.options("deep")));
  // The second half differs from the usual text: it says that the location could not be written to
  // the file, where a normal failure says that it was saved there.
  const std::string issue = "处理异常：velmora.core.TypeError；定位信息未能写入 last-error.json";
  EXPECT_EQ(result.report["state"], "failed");
  EXPECT_EQ(result.report["issues"], Json::array({issue}));
  ASSERT_EQ(notes.of("error").size(), 1u);
  EXPECT_EQ(notes.of("error")[0].value, issue);
  EXPECT_TRUE(stop.is_set());
}

// The disk fills up after the first batch, while the photos are still on their way: the run says
// so with the file it could not write, its photo lines count only photos that ended (the rest are
// not "done"), any diagnostic is whole, and nothing stored is lost: with room again, the next run
// completes the photos.
TEST(RunTrial, FullDiskIsSaidWithThePathAndLosesNothing) {
  testing::SmallDisk disk("16m");
  // Mounting needs rights that the machine may not give; the test is then skipped rather than
  // failed.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The 0.3 second delay and the single worker keep the photos under way when the first batch note
  // arrives and the disk is filled.
  Service service(core::parse_json(R"({"moods": {"count": 6, "photos_per_mood": 1,
      "photo": {"format": "png", "width": 8, "height": 8, "delay_seconds": 0.3},
      "photo_host": "a1.photo.store.qq.com"}})"));
  core::Event stop;
  Notes notes;
  bool filled = false;
  notes.on_note = [&](const std::string& kind, const Json&) {
    // std::exchange returns the old flag while setting it, so only the first batch fills the disk.
    // The note is handled before the run goes on, so the writes that follow meet a full disk.
    if (kind == "batch" && !std::exchange(filled, true)) disk.fill();
  };
  const std::string message = failure([&] {
    run_trial(service.qq(), disk.path(), stop, notes.callback(), service.options("backup", 1));
  });
  // Without a batch the disk would not have been filled, and the failure below would have some
  // other cause.
  EXPECT_TRUE(filled);
  EXPECT_THAT(message,
              ::testing::StartsWith("OSError: 磁盘空间不足，无法写入 " + disk.path().string()));

  // "图片 {done}/{total}：本地可用 {saved}，失败 {failed}…": done is saved + failed.
  const auto number_after = [](const std::string& text, const std::string& mark) {
    // Reads the number right after a mark: stoi stops at the first character that is not a digit,
    // so "图片 3/6" gives 3. A missing mark gives -1; if all three are missing, -1 is compared with
    // -2 and the check still fails.
    const std::size_t at = text.find(mark);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + mark.size()));
  };
  const std::vector<Notes::Note> lines = notes.of("media");
  // Makes sure that the loop below has lines to check.
  ASSERT_FALSE(lines.empty());
  for (const Notes::Note& line : lines) {
    const std::string text = line.value.get<std::string>();
    SCOPED_TRACE(text);
    EXPECT_EQ(number_after(text, "图片 "),
              number_after(text, "本地可用 ") + number_after(text, "失败 "));
  }
  const auto last_error = disk.path() / "00271828" / "last-error.json";
  // With a full disk the diagnostic may be missing altogether, but one that exists must parse as
  // complete JSON.
  if (std::filesystem::exists(last_error)) {
    EXPECT_NO_THROW(core::parse_json(core::read_file(last_error)));
  }

  disk.free();
  const std::filesystem::path account = disk.path() / "00271828";
  // All six moods were stored by the first batch, before the disk filled up, and they are still
  // readable.
  EXPECT_EQ(archive_rows(account, "SELECT COUNT(*) AS n FROM posts")[0]["n"], 6);
  // Both runs share this event, and a stop still set from the failed run would keep the second one
  // from fetching.
  stop.clear();
  const TrialResult again =
      run_trial(service.qq(), disk.path(), stop, notes.callback(), service.options("media", 1));
  EXPECT_EQ(again.report["state"], "completed");
  EXPECT_EQ(again.report["exported_posts"], 6);
  EXPECT_EQ(again.report["exported_photos"], 6);
}

// A stop while the finish waits for photos: the run stays "completed", the photos not finished
// are counted as interrupted and keep their rows for a later run. These photos are only served
// with the login's cookies, which the workers take from the session at the start.
TEST(RunTrial, StopDuringThePhotoFinishInterruptsTheRestButCompletes) {
  Service service(core::parse_json(R"({"moods": {"count": 6, "photos_per_mood": 1,
      "photo": {"format": "png", "width": 8, "height": 8, "delay_seconds": 0.15,
                "require_cookies": true}, "photo_host": "a1.photo.store.qq.com"}})"));
  testing::TempDir root;
  core::Event stop;
  Notes notes;
  notes.on_note = [&](const std::string& kind, const Json& value) {
    // The kind is tested first because other notes hold plain text, where looking up a key would
    // be an error. A note that only announces the stage has no "done", so it counts as 0 and does
    // not set the stop.
    if (kind == "progress" && value["stage"] == "media" && value.value("done", 0) >= 1) {
      stop.set();
    }
  };
  const TrialResult result =
      run_trial(service.qq(), root.path(), stop, notes.callback(), service.options("backup", 1));
  const Json& report = result.report;
  EXPECT_EQ(report["state"], "completed");
  // At least the photo whose end set the stop is saved; the others never finish.
  const int saved = report["media_saved_this_run"];
  // How many photos finish before the stop takes hold depends on timing, so the expectations are
  // derived from the saved count: with 2 saved, 4 must appear as interrupted in the issue and as
  // pending in the archive.
  const int interrupted = 6 - saved;
  EXPECT_GE(saved, 1);
  EXPECT_GE(interrupted, 1);
  // An interrupted photo is not a failed one: its row stays pending, so a later run can fetch it.
  EXPECT_EQ(report["media_failed_this_run"], 0);
  EXPECT_EQ(report["issues"],
            Json::array({"图片队列有 " + std::to_string(interrupted) +
                             " 项中断或尚未处理，已保留待补全状态",
                         "仍有未保存媒体，参见 report.json；本轮最多调度 300 张"}));
  EXPECT_EQ(report["exported_photos"], saved);
  const Json states =
      archive_rows(root.path() / "00271828",
                   "SELECT state, COUNT(*) AS n FROM media GROUP BY state ORDER BY state");
  EXPECT_EQ(states,
            core::parse_json(R"([{"state": "pending", "n": )" + std::to_string(interrupted) +
                             R"(}, {"state": "saved", "n": )" + std::to_string(saved) + "}]"));
}

// A host that trickles its answer a byte at a time (each byte well within the read time-out)
// keeps neither a stopped run nor one out of budget alive: the page or photo under way ends
// within about a second, and the run winds up and exports as always.
TEST(RunTrial, TrickledTransfersEndAtAStopOrABudget) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers slow the whole program down, so builds with them get a wider bound.
  constexpr auto kWithin = 15s;
#else
  constexpr auto kWithin = 5s;
#endif
  // Both bodies would take a minute or more to arrive.
  const std::string page = R"({"moods": {"count": 3,
      "faults": [{"request": 1, "trickle_seconds": 0.05}]}})";
  const std::string photo = R"({"moods": {"count": 1, "photos_per_mood": 1,
      "photo": {"format": "jpeg", "width": 64, "height": 48, "trickle_seconds": 0.05}}})";
  const Json photo_issues = Json::array({"图片队列有 1 项中断或尚未处理，已保留待补全状态",
                                         "仍有未保存媒体，参见 report.json；本轮最多调度 300 张"});
  struct Case {
    const char* name;
    // A reference to one of the two scenario texts above, which outlive the table.
    const std::string& scenario;
    const char* stop_at;  // the stage at whose start a stop follows 300 ms later; "": none
    std::chrono::milliseconds time_budget;
    std::chrono::milliseconds media_time_budget;
    const char* state;
    Json issues;
    int requests;  // the trickled page is the last; photos trickle after the visible and mobile
    int photos_pending;
  };
  const Case cases[] = {
      {"stop during a mood page", page, "visible", 600s, 1200s, "paused",
       Json::array({kStoppedIssue}), 1, 0},
      {"time budget during a mood page", page, "", 1500ms, 1200s, "paused",
       Json::array({kStoppedIssue}), 1, 0},
      {"stop during a photo", photo, "media", 600s, 1200s, "completed", photo_issues, 2, 1},
      {"media time budget during a photo", photo, "", 600s, 1500ms, "completed", photo_issues, 2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(core::parse_json(c.scenario));
    TrialOptions options = service.options("backup");
    options.limits->time_budget = c.time_budget;
    options.limits->media_time_budget = c.media_time_budget;
    testing::TempDir root;
    core::Event stop;
    Notes notes;
    std::thread stopper;
    std::chrono::steady_clock::time_point stopped_at;
    notes.on_note = [&](const std::string& kind, const Json& value) {
      // Only the note that starts the stage has a single key. The joinable check keeps a second
      // such note from replacing a running thread, which would end the program. With an empty
      // stop_at no stage matches and no thread is started.
      if (kind == "progress" && value.size() == 1 && value["stage"] == c.stop_at &&
          !stopper.joinable()) {
        // The pause lets the transfer begin, so the stop arrives in the middle of a body and not
        // before the request.
        stopper = std::thread([&] {
          std::this_thread::sleep_for(300ms);
          stopped_at = std::chrono::steady_clock::now();
          stop.set();
        });
      }
    };
    const auto started = std::chrono::steady_clock::now();
    const TrialResult result =
        run_trial(service.qq(), root.path(), stop, notes.callback(), options);
    const auto ended = std::chrono::steady_clock::now();
    // Joined before stopped_at is read, since the thread writes it without a lock, and before the
    // locals that the thread refers to go out of scope.
    if (stopper.joinable()) stopper.join();
    // The moment from which the run had to wind up: the stop itself, or the start plus the shorter
    // budget. The other budget is far longer, so the minimum picks the 1500 ms one in both budget
    // cases.
    const auto trigger =
        *c.stop_at != '\0' ? stopped_at : started + std::min(c.time_budget, c.media_time_budget);
    EXPECT_LT(ended - trigger, kWithin);

    EXPECT_EQ(result.report["state"], c.state);
    EXPECT_EQ(result.report["issues"], c.issues);
    // The page cut short still counts as a request.
    EXPECT_EQ(result.report["requests"], c.requests);
    EXPECT_TRUE(std::filesystem::is_regular_file(result.index));
    EXPECT_TRUE(std::filesystem::is_regular_file(result.index.parent_path() / "trial-report.json"));
    const Json pending = archive_rows(root.path() / "00271828",
                                      "SELECT COUNT(*) AS n FROM media WHERE state = 'pending'");
    EXPECT_EQ(pending[0]["n"], c.photos_pending);
  }
}

// Deep mode runs the scan it is given in place of the history phase; a scan left unfinished
// resumes without the visible and mobile phases.
TEST(RunTrial, DeepModeRunsThePluggedScanAndReportsItsState) {
  Service service(core::parse_json(R"({"moods": {"count": 2}, "mobile": {"count": 1}})"));
  testing::TempDir root;
  core::Event stop;
  // Takes the place of the scan state in the archive. Each run gets a fresh folder, so the state
  // has to live here for the test to choose it before a run and for the scan to replace it.
  std::optional<Json> state;
  bool refuse = false;
  TrialOptions options = service.options("deep");
  options.deep_scan.load_state = [&](archive::Archive&) { return state; };
  options.deep_scan.scan = [&](archive::Archive&, protocol::QQSession& qq, const Request& request,
                               const Save& save, const Notify&, const std::string&) {
    // Goes through the run's own request function, so the scan's single request is paced and
    // counted like any other.
    request(protocol::FEEDS, {{"uin", *qq.uin()}, {"g_tk", std::to_string(*qq.token())}});
    save(Json::array(), {{"phase", "deep-history"}});
    // Thrown before the state is replaced, so the report must show the state as it was before the
    // run.
    if (refuse) throw core::ProtocolError("QQ拒绝历史请求，已保留断点；请稍后重试。 HTTP 429");
    Json next = {
        {"tasks", Json::array({1, 2})}, {"index", 2}, {"raw_cards", 0}, {"complete", false}};
    // The card count continues from the stored one: 100 becomes 105, and no state gives 5.
    next["raw_cards"] = (state ? (*state)["raw_cards"].get<int>() : 0) + 5;
    state = next;
    return next;
  };

  struct Case {
    // The raw count is this run's share. Resuming an unfinished scan subtracts what it had before,
    // 105 - 100 = 5. A finished one is not resumed, so nothing is subtracted from 7 + 5 = 12, and
    // the visible and mobile requests return. A refused scan adds nothing, 1 - 1 = 0.
    std::optional<Json> state;
    bool refuse;
    std::size_t requests;  // visible and mobile (unless resuming), then the scan's one
    const char* want;      // state, raw_history_cards and deep_scan of the report
  } cases[] = {
      {std::nullopt, false, 3,
       R"({"state": "completed", "raw": 5, "scan": {"index": 2, "raw_cards": 5, "complete": false}})"},
      {core::parse_json(R"({"tasks": [1], "index": 0, "raw_cards": 100, "complete": false})"),
       false, 1,
       R"({"state": "completed", "raw": 5, "scan": {"index": 2, "raw_cards": 105, "complete": false}})"},
      {core::parse_json(R"({"tasks": [1], "index": 1, "raw_cards": 7, "complete": true})"), false,
       3,
       R"({"state": "completed", "raw": 12, "scan": {"index": 2, "raw_cards": 12, "complete": false}})"},
      // A refusal fails the run; the stored state stands.
      {core::parse_json(R"({"tasks": [1], "raw_cards": 1, "complete": false})"), true, 1,
       R"({"state": "failed", "raw": 0, "scan": {"raw_cards": 1, "complete": false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    state = c.state;
    refuse = c.refuse;
    // The cases share one logged-in service, so its log is emptied to count each run alone.
    service.fake().clear_requests();
    const Outcome out = run(service, options);
    const Json& scan = out.report.at("deep_scan");
    EXPECT_EQ(out.report.back(), scan);  // the last key, never with the task list
    EXPECT_EQ(out.requests.size(), c.requests);
    EXPECT_EQ(out.report["mode"], "deep");
    const Json got = {
        {"state", out.report["state"]}, {"raw", out.report["raw_history_cards"]}, {"scan", scan}};
    EXPECT_EQ(core::dump_line(got), c.want);
    if (c.refuse) {
      EXPECT_EQ(out.report["issues"],
                Json::array({"QQ拒绝历史请求，已保留断点；请稍后重试。 HTTP 429"}));
      ASSERT_TRUE(out.last_error);
      EXPECT_EQ((*out.last_error)["exception"], "velmora.protocol.ProtocolError");
    }
  }
}

TEST(RunTrial, RefusesABusyAccountBeforeTouchingIt) {
  Service service(core::parse_json(R"({"moods": {"count": 1}})"));
  testing::TempDir root;
  // Held by the test for the whole run, as another collecting program would hold it.
  archive::CollectionLock held(root.path() / "00271828");
  core::Event stop;
  // The empty notification function is enough, because the refusal reaches the caller as an
  // exception and not as a note.
  EXPECT_THROW(run_trial(service.qq(), root.path(), stop, {}, service.options()),
               core::CollectionBusy);
  // Neither a database nor a request may exist after the refusal: the lock has to be taken before
  // the archive is opened and before the first page is fetched.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "00271828" / "archive.sqlite3"));
  EXPECT_TRUE(service.data_requests().empty());
}

}  // namespace
}  // namespace velmora::collect
