#include "app/collect_command.h"

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/accounts.h"
#include "archive/locking.h"
#include "archive/storage.h"
#include "core/json.h"
#include "support/child.h"
#include "support/read_only.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"
#include "tools/make_archive/make_archive.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A photo export of many photos: counting statuses are thinned to one a second, the last of a
// series is never lost, and other statuses and errors pass at once and in order.
TEST(ProgressLines, CountingStatusesAreThinnedButTheLastIsShown) {
  std::ostringstream err;
  std::chrono::steady_clock::time_point now{};
  {
    ProgressLines lines(err, [&] { return now; });
    lines("status", "正在读取导出快照…");
    for (int i = 1; i <= 6; ++i) {
      lines("status",
            "正在导出照片 " + std::to_string(i) + "/6；已写入 " + std::to_string(i) + " 张");
      now += 300ms;
    }
    lines("status", "正在生成 HTML：3 条说说、5 张照片…");
    lines("status", "正在导出照片 1/1；已写入 1 张");
    lines("error", "出错了");
    lines("status", "正在导出照片 2/2；已写入 2 张");
  }
  // 300 ms apart: the fifth comes 1.2 s after the first and is shown (the three before it are
  // dropped); the sixth, held back, is shown when another status comes.
  EXPECT_THAT(lines_of(err.str()),
              ElementsAre("正在读取导出快照…", "正在导出照片 1/6；已写入 1 张",
                          "正在导出照片 5/6；已写入 5 张", "正在导出照片 6/6；已写入 6 张",
                          "正在生成 HTML：3 条说说、5 张照片…", "正在导出照片 1/1；已写入 1 张",
                          "错误：出错了", "正在导出照片 2/2；已写入 2 张"));
}

// An archive that only the terminal ever collects into gets the start-up repairs too: a history
// card stored before its likes were read is read again, a deep card of another application is
// set aside, before the run (photos only here, so that no page is fetched).
TEST(RunCollect, RepairsTheKeptArchiveBeforeTheRun) {
  fake_qzone::FakeQzone service;  // the default account, confirmed at the first poll
  testing::TempDir root;
  const auto account = root / "00271828";
  const std::string liked =
      R"(<li><div class="f-nick"><a class="f-name">小明</a><span class="state">赞了我的说说</span>)"
      R"(</div><i id="fct_20002_311"></i></li>)";
  {
    archive::Archive archive(account);
    archive.ingest(core::Json::array(
        {{{"source", "history"},
          {"record_key", "h1"},
          {"source_id", "t1"},
          {"content", "x"},
          {"evidence_html", liked}},
         {{"source", "deep-history"},
          {"record_key", "d1"},
          {"source_id", "t2"},
          {"content", "y"},
          {"evidence_html", R"(<li data-appid="4"><span class="state">上传了照片</span></li>)"}}}));
  }

  const auto outcome = testing::run(
      {VELMORA_BINARY, "collect", "--mode", "media", "--data-dir", root.path().string()},
      testing::Environment::inherited()
          .set("VELMORA_CONNECT_TO", "127.0.0.1:" + std::to_string(service.port()))
          .set("VELMORA_CA_FILE", service.ca_file().string()));
  ASSERT_EQ(outcome.status, 0) << outcome.out;

  archive::Archive archive(account);
  EXPECT_EQ(
      archive.db.rows("SELECT record_key, payload FROM evidence"),
      core::Json::array(
          {{{"record_key", "h1"},
            {"payload", core::dump_line({{"source", "history"},
                                         {"record_key", "h1"},
                                         {"source_id", "t1"},
                                         {"content", "x"},
                                         {"evidence_html", liked},
                                         {"likes", core::Json::array(
                                                       {{{"uin", "20002"}, {"nickname", "小明"}}})},
                                         {"comments", core::Json::array()},
                                         {"social_version", 2}})}}}));
  EXPECT_EQ(archive.db.rows("SELECT reason FROM quarantined_history"),
            core::Json::array({{{"reason", "non_mood_activity"}}}));
}

testing::Environment pointed_at(const fake_qzone::FakeQzone& service) {
  return testing::Environment::inherited()
      .set("VELMORA_CONNECT_TO", "127.0.0.1:" + std::to_string(service.port()))
      .set("VELMORA_CA_FILE", service.ca_file().string());
}

std::size_t qr_codes_fetched(const fake_qzone::FakeQzone& service) {
  std::size_t n = 0;
  for (const auto& request : service.requests()) n += request.path.ends_with("/ptqrshow");
  return n;
}

// A run that could not write is refused before anyone scans a QR code for it: a read-only data
// root, a damaged archive, an account another run holds.
TEST(RunCollect, RefusesBeforeTheQrCodeWhenTheRunCouldNotWrite) {
  struct Case {
    const char* name;
    const char* message;
  };
  for (const Case& each :
       {Case{"read-only", "数据目录是只读的"}, Case{"damaged", "velmora verify --account 10001"},
        Case{"locked", "这个账号已有采集任务运行"}}) {
    SCOPED_TRACE(each.name);
    fake_qzone::FakeQzone service;
    testing::TempDir dir;
    std::filesystem::path root = dir / "root";
    make_archive::make_archive(root / "10001", {.posts = 40, .uin = "10001"});
    std::optional<testing::ReadOnlyCopy> read_only;
    std::optional<archive::CollectionLock> held;
    const std::string name = each.name;
    if (name == "read-only") {
      read_only.emplace(root, dir / "read-only");
      if (!read_only->ready()) GTEST_SKIP() << read_only->why();
      root = read_only->path();
    } else if (name == "damaged") {
      const auto file = root / "10001" / "archive.sqlite3";
      std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
    } else {
      held.emplace(root / "10001");
    }

    const testing::Outcome outcome =
        testing::run({VELMORA_BINARY, "collect", "--data-dir", root.string()}, pointed_at(service));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(core::parse_json(outcome.out)["message"].get<std::string>(),
                HasSubstr(each.message));
    EXPECT_EQ(qr_codes_fetched(service), 0u);
  }
}

// Nobody scans: after the login's time limit (shortened here) the command says so and fails.
TEST(RunCollect, EndsTheLoginWhenNobodyScansInTime) {
  fake_qzone::FakeQzone service(core::parse_json(R"({"login": {"polls": ["66", "65"]}})"));
  testing::TempDir root;
  testing::Child child(
      {VELMORA_BINARY, "collect", "--login-timeout", "5", "--data-dir", root.path().string()},
      pointed_at(service), {.out = testing::Stream::pipe(), .err = testing::Stream::null()});
  // Far past the limit, so that only a login without end meets it.
  const std::optional<int> status = child.wait_for(60s);
  ASSERT_TRUE(status) << "the login did not end";
  EXPECT_EQ(*status, 1);
  const core::Json error = core::parse_json(child.read_all());
  EXPECT_EQ(error["error"], "Stopped");
  EXPECT_THAT(error["message"].get<std::string>(), HasSubstr("5 秒内没有完成扫码登录"));
  EXPECT_GE(qr_codes_fetched(service), 2u);  // the expired code was replaced meanwhile
}

// A login host that trickles its answer never lets the read time-out fire: Ctrl-C still ends the
// QR fetch or the poll under way at once, and the command ends as a cancelled login does.
TEST(RunCollect, CtrlCEndsATrickledQrFetchOrPoll) {
  for (const std::string path : {"/ptqrshow", "/ptqrlogin"}) {
    SCOPED_TRACE(path);
    core::Json scenario = core::parse_json(R"({"login": {"polls": ["66"]}})");
    scenario["routes"] = core::Json::array({{{"host", "ssl.ptlogin2.qq.com"},
                                             {"path", path},
                                             {"body_bytes", 30},
                                             {"trickle_seconds", 1}}});
    fake_qzone::FakeQzone service(scenario);
    testing::TempDir root;
    testing::Child child({VELMORA_BINARY, "collect", "--data-dir", root.path().string()},
                         pointed_at(service),
                         {.out = testing::Stream::pipe(), .err = testing::Stream::null()});
    const auto requested = [&] {
      for (const auto& request : service.requests()) {
        if (request.path == path) return true;
      }
      return false;
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(requested());
    std::this_thread::sleep_for(300ms);  // the body is under way
    child.signal(SIGINT);
    // Far short of the 30 s the body takes to arrive.
    const std::optional<int> status = child.wait_for(10s);
    ASSERT_TRUE(status) << "Ctrl-C did not end the transfer";
    EXPECT_EQ(*status, 130);
  }
}

}  // namespace
}  // namespace velmora::app
