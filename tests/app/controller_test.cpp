#include "app/controller.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/accounts.h"
#include "archive/locking.h"
#include "archive/storage.h"
#include "core/json.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"
#include "tools/make_archive/make_archive.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using fake_qzone::FakeQzone;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The leading zeros matter: the number is kept as text and is also the name of the account's
// directory.
constexpr const char* kUin = "00271828";

// Adds the account and the login to a scenario, replacing those two keys and keeping others such
// as "moods". The polls are the answers the service gives in turn while the QR code is shown: 66
// alone keeps the login waiting, 67 reports the scan, and 0 signs in.
Json with_account(Json scenario, Json polls = Json::array({"66", "67", "0"})) {
  scenario["account"] = {
      {"uin", kUin}, {"nickname", "鹿小葵"}, {"p_skey", "pk-Secret-1"}, {"skey", "@sk-Secret-2"}};
  scenario["login"] = {{"polls", std::move(polls)}};
  return scenario;
}

// Points the controller at the fake service and shortens its waits: 10 ms between collection
// requests and 40 ms between login polls. Tests that need a slower run change the returned options
// before building the controller.
ControllerOptions options_for(const FakeQzone& fake) {
  ControllerOptions options;
  options.net = fake.net_settings();
  collect::Limits limits;
  limits.pacing = 10ms;
  options.limits = limits;
  options.poll_interval = 40ms;
  options.connect_timeout = 5s;
  options.read_timeout = 5s;
  return options;
}

// Polls the controller until `done` holds for its state; fails the test after `timeout`.
ControllerState wait_for(const Controller& controller,
                         const std::function<bool(const ControllerState&)>& done,
                         std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    ControllerState state = controller.state();
    // The condition is tested before the deadline, so a state reached just at the end still
    // counts. States are sampled about every 10 ms, and a shorter one can be missed.
    if (done(state)) return state;
    if (std::chrono::steady_clock::now() > until) {
      // ADD_FAILURE does not leave the test, so the caller goes on with the last state seen and
      // its own checks show what else differs.
      ADD_FAILURE() << "timed out in phase " << state.phase << ": " << state.message;
      return state;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Returns at once when no task is active. The tests call it right after start or resume_media,
// which works because the task counts as active before those calls return.
ControllerState wait_idle(const Controller& controller) {
  return wait_for(controller, [](const ControllerState& s) { return !s.active; });
}

// Keeps the order of the events, so callers can compare a whole sequence or look at the last
// message.
std::vector<std::string> event_messages(const ControllerState& state, const std::string& kind) {
  std::vector<std::string> out;
  for (const Json& event : state.events) {
    if (event["kind"] == kind) out.push_back(event["message"]);
  }
  return out;
}

std::size_t count_requests(const FakeQzone& fake, const std::string& path) {
  std::size_t n = 0;
  for (const auto& request : fake.requests()) n += request.path == path;
  return n;
}

// Creates an account with an empty archive and closes it at once, so that no open connection of
// the test is in the controller's way.
void make_archive(const std::filesystem::path& root, const std::string& uin) {
  archive::Archive(root / uin).close();
}

TEST(Controller, StartsOnAnEmptyRootWithNothingSelected) {
  testing::TempDir dir;
  Controller controller(dir / "data" / "root");
  // Both missing levels of the path are created by the constructor.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "root"));
  const ControllerState state = controller.state();
  EXPECT_FALSE(state.account);
  EXPECT_EQ(state.nickname, "我的空间");
  EXPECT_EQ(state.phase, "ready");
  EXPECT_EQ(state.message, "已保存的回忆随时可看");
  EXPECT_EQ(state.mode, "collect");
  EXPECT_EQ(state.events, Json::array());
  // With nothing selected there is no archive to read, and a valid number without an archive gives
  // none either.
  EXPECT_FALSE(controller.read_archive());
  EXPECT_FALSE(controller.read_archive("12345"));
}

TEST(Controller, SelectsTheRememberedAccountOnlyWhileItsArchiveExists) {
  testing::TempDir root;
  make_archive(root.path(), "30003");
  make_archive(root.path(), "20002");
  archive::write_profile(root / "20002", "小明", "20002");
  archive::remember(root.path(), "30003");
  // The directory of the remembered account stays, only its database goes. The selection must then
  // fall to 20002, which shows that the directory alone is not enough.
  std::filesystem::remove(root / "30003" / "archive.sqlite3");
  Controller controller(root.path());
  EXPECT_EQ(controller.account(), "20002");
  EXPECT_EQ(controller.state().nickname, "小明");
  ASSERT_TRUE(controller.read_archive());
  EXPECT_EQ(controller.read_archive()->root, root / "20002");
  // An account number is used as a directory name, so a path that would lead to an existing
  // archive is refused as well.
  EXPECT_FALSE(controller.read_archive("../20002"));
  EXPECT_FALSE(controller.read_archive("123456789012345678901"));  // 21 digits
  // A file whose tables are not committed yet (a collection creating the account) is no archive.
  std::filesystem::create_directories(root / "40004");
  // SQLite opens an empty file as a database without tables, so the mere presence of the file must
  // not count as an archive.
  std::ofstream(root / "40004" / "archive.sqlite3").close();
  EXPECT_FALSE(controller.read_archive("40004"));

  // The inner catch checks the text and throws the exception on, so that EXPECT_THROW can still
  // check its type. "2000a" fails on its form; 30003 below has a valid form but no database.
  EXPECT_THROW(
      {
        try {
          controller.switch_account("2000a");
        } catch (const core::ValueError& e) {
          EXPECT_STREQ(e.what(), "无效的档案账号");
          throw;
        }
      },
      core::ValueError);
  EXPECT_THROW(
      {
        try {
          controller.switch_account("30003");
        } catch (const core::ValueError& e) {
          EXPECT_STREQ(e.what(), "本机没有这个账号的档案");
          throw;
        }
      },
      core::ValueError);
  // A refused switch leaves the earlier selection in place.
  EXPECT_EQ(controller.account(), "20002");
}

// The table tells whether the repairs ran: an archive fresh from make_archive does not have it, as
// the first check of the test below shows. The connection is read-only, so looking cannot create
// it.
bool has_quarantine_table(const std::filesystem::path& account) {
  archive::Connection db(account / "archive.sqlite3", archive::Access::ReadOnly, 2s);
  return db.row("SELECT name FROM sqlite_master WHERE name = 'quarantined_history'").has_value();
}

// The repairs run on the selected account at construction, and are skipped silently while
// another holder has its collection lock.
TEST(Controller, RepairsTheSelectedArchiveUnlessItIsBeingCollected) {
  testing::TempDir root;
  make_archive(root.path(), "20002");
  {
    // The lock is declared before the controller and so held for the controller's whole life. Both
    // are gone at the end of the block, and the second controller finds the account free.
    archive::CollectionLock busy(root / "20002");
    Controller controller(root.path());
    EXPECT_EQ(controller.account(), "20002");
    EXPECT_FALSE(has_quarantine_table(root / "20002"));
  }
  Controller controller(root.path());
  EXPECT_TRUE(has_quarantine_table(root / "20002"));
}

// 100 statuses and one error make 101 events, while the progress notice adds none. The last 80 are
// kept, so the numbers 0 to 20 are dropped and the list begins with 21.
TEST(Controller, KeepsTheLastEightyEventsAndNeverProgress) {
  testing::TempDir root;
  Controller controller(root.path());
  for (int i = 0; i < 100; ++i) controller.notify("status", "第 " + std::to_string(i) + " 条");
  controller.notify("progress", Json{{"stage", "visible"}, {"done", 1}, {"total", 4}});
  controller.notify("error", 42);
  const ControllerState state = controller.state();
  ASSERT_EQ(state.events.size(), 80u);
  EXPECT_EQ(state.events[0]["message"], "第 21 条");
  // The time depends on the clock, so it is copied from the event itself and only its form is
  // checked below. The number 42 given as message is stored as text.
  EXPECT_EQ(state.events[79],
            (Json{{"kind", "error"}, {"message", "42"}, {"time", state.events[79]["time"]}}));
  EXPECT_THAT(state.events[79]["time"].get<std::string>(),
              ::testing::MatchesRegex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"));
  EXPECT_EQ(state.message, "第 99 条");  // an error adds an event, the message stays
  // Progress goes to its own field of the state instead of the event list.
  EXPECT_EQ(state.progress["stage"], "visible");
}

// The whole task: QR code, "scanned", login, the run, the export, the result message.
TEST(Controller, LogsInCollectsAndExports) {
  // The six 67 answers hold the scanned state for about 240 ms at a 40 ms poll interval, long
  // enough for wait_for to see it.
  FakeQzone fake(with_account(core::parse_json(R"({"moods": {"count": 4}})"),
                              Json::array({"66", "67", "67", "67", "67", "67", "67", "0"})));
  testing::TempDir root;
  make_archive(root.path(), kUin);  // the same account: its events are kept after the login
  Controller controller(root.path(), options_for(fake));
  controller.start(3, "collect", "update");
  const ControllerState login =
      wait_for(controller, [](const auto& s) { return s.qr.has_value(); });
  EXPECT_EQ(login.phase, "login");
  EXPECT_THAT(*login.qr, StartsWith("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_TRUE(login.active);
  // Leaving the login phase also ends this wait, so a missed message fails at the phase check
  // below instead of after the full timeout.
  const ControllerState scanned = wait_for(controller, [](const ControllerState& s) {
    return s.message == "已扫码，请在手机 QQ 上确认" || s.phase != "login";
  });
  EXPECT_EQ(scanned.phase, "login");

  const ControllerState end = wait_idle(controller);
  EXPECT_EQ(end.phase, "done");
  EXPECT_EQ(end.outcome, "completed");
  EXPECT_EQ(end.account, kUin);
  EXPECT_EQ(end.task_account, kUin);
  EXPECT_EQ(end.nickname, "鹿小葵");
  EXPECT_FALSE(end.qr);
  EXPECT_EQ(end.message, "已导出 4 条记录、0 张照片");
  ASSERT_TRUE(end.output);
  EXPECT_TRUE(std::filesystem::is_regular_file(*end.output));
  EXPECT_LE(end.events.size(), 80u);
  for (const Json& event : end.events) EXPECT_NE(event["kind"], "progress");
  // The login must also be remembered on disk, since the selection is worked out here from the
  // root directory and not from the controller.
  EXPECT_EQ(archive::selected(root.path(), archive::account_choices(root.path())), kUin);
  std::ifstream profile(root / kUin / "profile.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(profile), {}),
            R"({"nickname": "鹿小葵", "uin": "00271828"})");
  // The one code served the whole login; polling does not ask for new ones.
  EXPECT_EQ(count_requests(fake, "/ptqrshow"), 1u);
}

TEST(Controller, RefreshesAnExpiredOrRefusedCodeAndFailsOnALoginError) {
  {
    SCOPED_TRACE("an expired code is replaced until the user gives up");
    FakeQzone fake(with_account(Json::object(), Json::array({"66", "65"})));
    testing::TempDir root;
    Controller controller(root.path(), options_for(fake));
    controller.start(6, "backup", "add");
    // The first code and two replacements make three requests, so the replacement has happened
    // more than once before the stop.
    wait_for(controller, [&](const auto&) { return count_requests(fake, "/ptqrshow") >= 3; });
    controller.request_stop();
    EXPECT_EQ(wait_idle(controller).phase, "ready");
  }
  {
    SCOPED_TRACE("a refresh request, then signed in");
    // Every new code starts the service's poll sequence over.
    FakeQzone fake(with_account(Json::object(), Json::array({"66", "66", "66", "66", "0"})));
    testing::TempDir root;
    Controller controller(root.path(), options_for(fake));
    controller.start(6, "backup", "add");
    wait_for(controller, [](const auto& s) { return s.qr.has_value(); });
    // The four 66 answers leave several poll intervals for this request to arrive before the 0
    // signs in. The request count below is then exactly two, the first code and the new one.
    EXPECT_TRUE(controller.request_qr_refresh());
    const ControllerState end = wait_idle(controller);
    EXPECT_EQ(count_requests(fake, "/ptqrshow"), 2u);
    EXPECT_EQ(end.phase, "done");
    EXPECT_FALSE(controller.request_qr_refresh());  // no login runs now
  }
  {
    SCOPED_TRACE("refused by the service");
    FakeQzone fake(with_account(Json::object(), Json::array({"66", "10009"})));
    testing::TempDir root;
    Controller controller(root.path(), options_for(fake));
    controller.start(6, "collect", "add");
    const ControllerState end = wait_idle(controller);
    EXPECT_EQ(end.phase, "error");
    EXPECT_EQ(end.outcome, "failed");
    EXPECT_EQ(end.message, "扫码登录失败（code=10009）");
    // A refused login selects no account.
    EXPECT_FALSE(end.account);
  }
}

// The archive of 20002 is selected and the task is to update it, but the login is for 00271828.
// The run must end before anything is stored for the other account, so its directory must not
// exist and the selection stays.
TEST(Controller, RefusesAnotherAccountThanTheOneToUpdate) {
  FakeQzone fake(with_account(Json::object(), Json::array({"0"})));
  testing::TempDir root;
  make_archive(root.path(), "20002");
  Controller controller(root.path(), options_for(fake));
  controller.start(6, "collect", "update");
  const ControllerState end = wait_idle(controller);
  EXPECT_EQ(end.phase, "error");
  EXPECT_EQ(end.outcome, "failed");
  EXPECT_EQ(end.message, std::string(kAccountMismatch));
  EXPECT_EQ(end.account, "20002");
  EXPECT_FALSE(std::filesystem::exists(root / kUin));
}

TEST(Controller, AStopDuringTheLoginEndsReadyAndASecondStartOnlyAdjustsIt) {
  FakeQzone fake(with_account(Json::object(), Json::array({"66"})));
  testing::TempDir root;
  Controller controller(root.path(), options_for(fake));
  controller.start(6, "collect", "add");
  wait_for(controller, [](const auto& s) { return s.qr.has_value(); });
  // The login is still waiting, so this call does not start a second task: it only changes the
  // mode of the running one. A start during the collection, tested below, changes nothing.
  controller.start(9, "deep", "update");
  EXPECT_EQ(controller.state().mode, "deep");
  EXPECT_EQ(controller.default_mode(), "deep");
  controller.request_stop();
  EXPECT_EQ(controller.state().phase, "stopping");
  const ControllerState end = wait_idle(controller);
  EXPECT_EQ(end.phase, "ready");
  EXPECT_EQ(end.message, "已取消扫码；本地档案仍可浏览");
  EXPECT_FALSE(end.outcome);
  EXPECT_FALSE(end.qr);
  // The closing message is set in the state without an event of its own, so the only status event
  // is the one for the cancelling.
  EXPECT_THAT(event_messages(end, "status"), ::testing::ElementsAre("正在取消扫码…"));
  // The mode of a task is the default only while that task lives; afterwards the default is
  // "collect" again.
  EXPECT_EQ(controller.default_mode(), "collect");
}

// A login host that trickles its answer never lets the read time-out fire: a stop still ends the
// QR fetch or the poll under way within about a second, as a stop between two polls does.
TEST(Controller, AStopEndsATrickledQrFetchOrPoll) {
  for (const std::string path : {"/ptqrshow", "/ptqrlogin"}) {
    SCOPED_TRACE(path);
    Json scenario = with_account(Json::object(), Json::array({"66"}));
    scenario["routes"] = Json::array({{{"host", "ssl.ptlogin2.qq.com"},
                                       {"path", path},
                                       {"body_bytes", 30},
                                       {"trickle_seconds", 1}}});
    FakeQzone fake(scenario);
    testing::TempDir root;
    Controller controller(root.path(), options_for(fake));
    controller.start(6, "collect", "add");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (count_requests(fake, path) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(count_requests(fake, path), 1u);
    std::this_thread::sleep_for(300ms);  // the body is under way
    controller.request_stop();
    // Far short of the 30 s the body takes to arrive.
    const ControllerState end = wait_for(
        controller, [](const auto& s) { return !s.active; }, 10s);
    EXPECT_EQ(end.phase, "ready");
    EXPECT_EQ(end.message, "已取消扫码；本地档案仍可浏览");
    EXPECT_FALSE(end.outcome);
  }
}

TEST(Controller, APausedRunEndsDoneAndAFailedRunReportsItsIssues) {
  {
    SCOPED_TRACE("paused");
    FakeQzone fake(
        with_account(core::parse_json(R"({"moods": {"count": 200}})"), Json::array({"0"})));
    testing::TempDir root;
    ControllerOptions options = options_for(fake);
    options.limits->pacing = 200ms;
    Controller controller(root.path(), options);
    controller.start(6, "collect", "add");
    wait_for(controller, [](const auto& s) { return s.phase == "collecting"; });
    controller.start(2, "backup", "add");  // changes nothing while collecting
    EXPECT_EQ(controller.state().mode, "collect");
    controller.request_stop();
    const ControllerState end = wait_idle(controller);
    EXPECT_EQ(end.phase, "done");
    EXPECT_EQ(end.outcome, "paused");
    EXPECT_THAT(end.message, StartsWith("已暂停，断点已保存；已导出 "));
    EXPECT_TRUE(end.output);
  }
  {
    SCOPED_TRACE("failed");
    FakeQzone fake(
        with_account(core::parse_json(R"({"moods": {"count": 2}})"), Json::array({"0", "0"})));
    testing::TempDir root;
    Controller controller(root.path(), options_for(fake));
    controller.start(6, "collect", "add");
    wait_idle(controller);
    // A deep-scan checkpoint whose task list is no list: the deep run that resumes it fails with an
    // error no phase handler catches (an item of the service costs that item alone).
    {
      archive::Archive archive(root.path() / kUin);
      archive.db.run(
          "INSERT INTO scan_checkpoints (name, payload) VALUES ('deep-history-v1', '{\"tasks\": "
          "5}')");
      archive.close();
    }
    controller.start(6, "deep", "add");
    const ControllerState end = wait_idle(controller);
    EXPECT_EQ(end.phase, "error");
    EXPECT_EQ(end.outcome, "failed");
    EXPECT_EQ(end.message, "任务中断，已有成果已保存；已导出 2 条记录、0 张照片");
    EXPECT_THAT(
        event_messages(end, "error"),
        ::testing::Contains("处理异常：velmora.core.TypeError；定位信息已保存到 last-error.json"));
  }
}

// An account with one post whose only photo failed: the service's host answered 404.
class BackFill : public ::testing::Test {
 protected:
  // Runs a complete collection before each test, so every test starts with an idle controller, a
  // signed-in account and one failed photo whose id is in id_.
  BackFill()
      : scenario_(with_account(core::parse_json(R"({
            "moods": {"count": 1, "photos_per_mood": [1], "photo_host": "a1.photo.store.qq.com",
                      "photo": {"status": 404}}})"),
                               Json::array({"0"}))),
        fake_(scenario_),
        controller_(root_.path(), options_for(fake_)) {
    controller_.start(6, "collect", "add");
    wait_idle(controller_);
    std::optional<ReadHandle> handle = controller_.read_archive();
    const Json rows = handle->db.rows("SELECT id, state FROM media");
    // The id is not known beforehand and is taken from the result itself; the comparison therefore
    // checks that there is exactly one row and that its state is "failed".
    EXPECT_EQ(rows, (Json::array({{{"id", rows[0]["id"]}, {"state", "failed"}}})));
    id_ = rows[0]["id"];
  }

  // The order of these members matters: the controller is built from the service and the
  // directory, so it is declared after both and destroyed before them.
  Json scenario_;
  FakeQzone fake_;
  testing::TempDir root_;
  Controller controller_;
  std::string id_;
};

// The photo is fetched again without any login once the host serves it.
TEST_F(BackFill, FetchesTheFailedPhotoWithoutLogin) {
  EXPECT_FALSE(controller_.resume_media(std::string(32, 'a')));  // no such slot
  scenario_["moods"]["photo"] = {{"format", "png"}, {"width", 8}, {"height", 8}};
  fake_.set_scenario(scenario_);
  // Forgets the requests of the collection in the fixture, login included, so that the loop at the
  // end sees only those of the back-fill.
  fake_.clear_requests();
  ASSERT_TRUE(controller_.resume_media(id_));
  EXPECT_FALSE(controller_.resume_media(id_));  // a task is active
  ControllerState state = controller_.state();
  EXPECT_EQ(state.mode, "backfill");
  EXPECT_EQ(state.phase, "collecting");
  const ControllerState end = wait_idle(controller_);
  EXPECT_EQ(end.phase, "done");
  EXPECT_EQ(end.outcome, "completed");
  EXPECT_EQ(end.message, "图片补全完成，已保存 1 张，未取得 0 张");
  EXPECT_EQ(event_messages(end, "media").back(), "补图 1/1 · 成功 1");
  EXPECT_TRUE(end.media_running.empty());
  EXPECT_TRUE(end.media_queued.empty());
  for (const auto& request : fake_.requests()) {
    EXPECT_EQ(request.host, "a1.photo.store.qq.com") << "no login for a back-fill";
  }
  EXPECT_FALSE(controller_.resume_media(id_));  // saved now
  EXPECT_EQ(controller_.default_mode(), "collect");
}

// An archive of the version before failure reasons (an account switched to after start-up is not
// upgraded by the start-up repairs) is brought up to date first; the photo's reason is kept.
TEST_F(BackFill, UpgradesAnOlderArchiveAndKeepsWhyThePhotoFailed) {
  {
    archive::Connection db(root_ / kUin / std::string(archive::kArchiveFile),
                           archive::Access::ReadWrite, 1s);
    // The inner block closes this connection before the controller opens the archive for the
    // back-fill.
    db.exec("ALTER TABLE media DROP COLUMN failure_reasons");
  }
  ASSERT_TRUE(controller_.resume_media(id_));
  const ControllerState end = wait_idle(controller_);
  EXPECT_EQ(end.phase, "done");
  EXPECT_EQ(end.message, "图片补全完成，已保存 0 张，未取得 1 张");
  std::optional<ReadHandle> handle = controller_.read_archive();
  // The host still answers 404. The three attempts each leave one entry in both lists, so the
  // error types and the reasons match by position.
  EXPECT_EQ(*handle->db.row("SELECT state, error, failure_reasons FROM media"),
            (Json{{"state", "failed"},
                  {"error", "ValueError,ValueError,ValueError"},
                  {"failure_reasons",
                   "media_http_error:404,media_http_error:404,media_http_error:404"}}));
}

TEST_F(BackFill, AStopEndsItPaused) {
  ASSERT_TRUE(controller_.resume_media(id_));
  controller_.request_stop();
  const ControllerState end = wait_idle(controller_);
  EXPECT_EQ(end.phase, "done");
  EXPECT_EQ(end.outcome, "paused");
  // How many photos were saved before the stop depends on timing, so only the start of the message
  // is compared.
  EXPECT_THAT(end.message, StartsWith("图片补全已停止，已保存 "));
}

// A photo host that trickles its body never lets the read time-out fire: a stop still ends the
// fetch under way within about a second, the slot stays as it was and the back-fill ends paused.
TEST_F(BackFill, AStopEndsATrickledPhotoFetch) {
  scenario_["moods"]["photo"] = {
      {"content_type", "image/png"}, {"body_bytes", 30}, {"trickle_seconds", 1}};
  fake_.set_scenario(scenario_);
  fake_.clear_requests();
  ASSERT_TRUE(controller_.resume_media(id_));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (fake_.requests().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(fake_.requests().empty());
  std::this_thread::sleep_for(300ms);  // the body is under way
  controller_.request_stop();
  // Far short of the 30 s the body takes to arrive.
  const ControllerState end = wait_for(
      controller_, [](const auto& s) { return !s.active; }, 10s);
  EXPECT_EQ(end.phase, "done");
  EXPECT_EQ(end.outcome, "paused");
  EXPECT_THAT(end.message, StartsWith("图片补全已停止，已保存 0 张"));
  std::optional<ReadHandle> handle = controller_.read_archive();
  EXPECT_EQ(*handle->db.row("SELECT state FROM media"), (Json{{"state", "failed"}}));
}

TEST(Controller, ClosingIsRefusedWhileATaskRuns) {
  // The login's poll trickles, so that the task is inside a transfer when the close comes: the stop
  // then lands within the transfer's next check, not at once, and the state read right after the
  // refusal still shows it.
  Json scenario = with_account(Json::object(), Json::array({"66"}));
  scenario["routes"] = Json::array({{{"host", "ssl.ptlogin2.qq.com"},
                                     {"path", "/ptqrlogin"},
                                     {"body_bytes", 30},
                                     {"trickle_seconds", 1}}});
  FakeQzone fake(scenario);
  testing::TempDir root;
  Controller controller(root.path(), options_for(fake));
  EXPECT_TRUE(controller.closing());
  controller.start(6, "collect", "add");
  wait_for(controller, [](const auto& s) { return s.qr.has_value(); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (count_requests(fake, "/ptqrlogin") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);  // the poll's body is under way
  EXPECT_FALSE(controller.closing());
  EXPECT_EQ(controller.state().message, "正在停止并保存，请等待完成后再关闭窗口");
  EXPECT_EQ(controller.state().phase, "login");  // the phase is not changed
  wait_idle(controller);
  EXPECT_TRUE(controller.closing());
}

// One damaged archive must not lock the user out of a healthy one: start-up goes on, the message
// says what is wrong and what to do, and the user can switch.
TEST(Controller, StartsBesideADamagedArchiveAndLetsTheUserSwitch) {
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>>
      damages = {
          {"truncated",
           [](const std::filesystem::path& file) {
             std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
           }},
          {"overwritten",
           [](const std::filesystem::path& file) {
             std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
           }},
      };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    testing::TempDir root;
    make_archive::make_archive(root / "10001", {.posts = 60, .uin = "10001"});
    make_archive::make_archive(root / "10002", {.posts = 5, .seed = 2, .uin = "10002"});
    archive::remember(root.path(), "10001");
    damage(root / "10001" / "archive.sqlite3");

    std::optional<Controller> controller;
    ASSERT_NO_THROW(controller.emplace(root.path()));
    EXPECT_EQ(controller->account(), "10001");
    EXPECT_THAT(controller->state().message, AllOf(StartsWith("档案 10001 无法读取"),
                                                   HasSubstr("velmora verify --account 10001")));

    controller->switch_account("10002");
    EXPECT_EQ(controller->state().message, "已保存的回忆随时可看");
    std::optional<ReadHandle> handle = controller->read_archive();
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->db.row("SELECT count(*) AS n FROM posts")->at("n"), 5);
  }
}

// A run that meets a full disk says so in the window too, with the file it could not write, like
// the terminal does: the disk fills up after the first batch while the photos are on their way.
TEST(Controller, AFullDiskIsSaidWithThePath) {
  testing::SmallDisk disk("16m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  FakeQzone fake(with_account(core::parse_json(R"({"moods": {"count": 6, "photos_per_mood": 1,
      "photo": {"format": "png", "width": 8, "height": 8, "delay_seconds": 0.3},
      "photo_host": "a1.photo.store.qq.com"}})"),
                              Json::array({"0"})));
  Controller controller(disk.path(), options_for(fake));
  controller.start(1, "backup", "add");
  wait_for(controller, [](const ControllerState& s) {
    return !s.active || !event_messages(s, "batch").empty();
  });
  disk.fill();
  const ControllerState end = wait_idle(controller);
  EXPECT_EQ(end.phase, "error");
  EXPECT_EQ(end.outcome, "failed");
  EXPECT_THAT(end.message, StartsWith("磁盘空间不足，无法写入 " + disk.path().string()));
}

}  // namespace
}  // namespace velmora::app
