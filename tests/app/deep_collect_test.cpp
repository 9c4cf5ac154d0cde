// `velmora collect --mode deep` as a user runs it: against the fake-qzone executable, killed with
// SIGKILL at random moments, and resumed until the scan is complete.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/locking.h"
#include "archive/sqlite.h"
#include "archive/storage.h"
#include "collect/deep_history.h"
#include "core/files.h"
#include "core/json.h"
#include "protocol/online.h"
#include "support/child.h"
#include "support/scan_state.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::app {
namespace {

using core::Json;
using testing::scan_task;
using namespace std::chrono_literals;

// Must equal the account of the scenario below, because the tests seed the archive in the
// directory of this name and the signed-in process looks for it there.
constexpr const char* kUin = "00271828";

// A child's standard input from /dev/null, its standard output and error into `out` and `err`.
testing::Streams into(const std::filesystem::path& out, const std::filesystem::path& err) {
  return {.in = testing::Stream::null(),
          .out = testing::Stream::file(out),
          .err = testing::Stream::file(err)};
}

// A short plan over a history of many pages, with a first gateway that drops some of them.
Json scenario() {
  // The 30 cards from 1300000000 on, 1000 seconds apart, lie in March 2011, inside the half-year
  // task of the plan.
  return core::parse_json(R"({
      "account": {"uin": "00271828", "p_skey": "pskey-Kill-9", "skey": "@Kill-9"},
      "login": {"polls": ["0"]},
      "history": {"plain_since": 1500000000, "cards": [
        {"kind": "own", "repeat": 60, "time": 1700000000, "interval_seconds": 100000},
        {"kind": "mentioned", "repeat": 5, "set": 1},
        {"kind": "own", "mood": 300, "repeat": 30, "time": 1300000000, "interval_seconds": 1000}],
      "faults": [{"host": "h5.qzone.qq.com", "params": {"offset": "20"}, "fault": "reset"}]}})");
}

Json plan() {
  return Json::array(
      {scan_task("顺序分页", {{"offset", 0}, {"count", 10}}, 100),
       scan_task("稀疏深扫", {{"offset", 40}, {"count", 10}}, 3, "feeds2", true),
       scan_task(
           "2011年上半年",
           {{"begin_time", 1293811200}, {"end_time", 1309449599}, {"offset", 0}, {"count", 10}},
           15),
       scan_task("set=1", {{"offset", 0}, {"set", 1}, {"count", 2}}, 5),
       scan_task("时间游标 2011-04", {{"begintime", 1301587200}, {"count", 8}}, 10, "feeds3")});
}

Json fresh_state() {
  return testing::ScanState::fresh(plan()).json();
}

// The archive is closed on return, before another process opens it.
void seed(const std::filesystem::path& account) {
  archive::Archive archive(account);
  collect::persist(archive, fresh_state());
}

// The whole row, payload included, serves as the key, so a record stored with different content
// counts as different and not only a missing one.
std::set<std::string> evidence_keys(archive::Connection& db) {
  std::set<std::string> keys;
  for (const Json& row : db.rows("SELECT source, record_key, payload FROM evidence")) {
    keys.insert(core::dump_line(row));
  }
  return keys;
}

// One uninterrupted scan of the same history in this process: the evidence each page stored,
// by (segment, page of the task).
struct Reference {
  std::map<std::pair<std::int64_t, std::int64_t>, std::set<std::string>> pages;
  std::set<std::string> all;
  Json state;
};

Reference reference_scan(const std::filesystem::path& account) {
  fake_qzone::FakeQzone fake(scenario());
  core::ClientOptions options;
  options.net = fake.net_settings();
  protocol::QQSession qq(options);
  qq.qr();
  // The scenario answers the poll with 0, so the login is accepted without anybody scanning the
  // code.
  while (qq.poll() != "ok") {
  }
  archive::Archive archive(account);
  collect::persist(archive, fresh_state());
  const std::string job = archive.create_job("online-trial");
  archive.transition(job, "running");
  Reference out;
  std::map<std::int64_t, std::int64_t> pages_read;
  const collect::Request request = [&](std::string_view url, const core::Params& params) {
    return qq.data(url, params);
  };
  // Stores one page and notes what it added by comparing the evidence before and after. A page
  // that brings only known cards gets an empty set.
  const collect::Save save = [&](const Json& records, const Json& cursor) {
    const std::set<std::string> before = evidence_keys(archive.db);
    archive.ingest(records, job, cursor);
    std::set<std::string> added;
    for (const std::string& key : evidence_keys(archive.db)) {
      if (!before.count(key)) added.insert(key);
    }
    const std::int64_t segment = cursor["segment"];
    // The counter numbers the saves of each segment from 0, so the first save of segment 2 is
    // stored under (2, 0). This matches the page in the checkpoint as long as the scan saves once
    // for each page.
    out.pages[{segment, pages_read[segment]++}] = std::move(added);
  };
  out.state = collect::scan(archive, qq, request, save, {}, job);
  out.all = evidence_keys(archive.db);
  qq.close();
  return out;
}

#if defined(VELMORA_BINARY) && defined(VELMORA_FAKE_QZONE)

// The process killed at random moments of deep runs: the archive stays whole, its checkpoint
// never names a page whose records are missing, and the runs after it finish with exactly what
// one uninterrupted scan stores.
TEST(DeepCollect, SurvivesSigkillAndResumesToTheSameEvidence) {
  testing::TempDir dir;
  const Reference reference = reference_scan(dir / "reference");
  ASSERT_EQ(reference.state["complete"], true);
  ASSERT_GE(reference.pages.size(), 12u);

  std::ofstream(dir / "scenario.json") << core::dump_line(scenario());
  testing::Child fake({VELMORA_FAKE_QZONE, "--scenario", (dir / "scenario.json").string()},
                      testing::Environment::inherited(), into(dir / "fake.out", dir / "fake.err"));
  Json served;
  for (int i = 0; i < 200 && served.is_null(); ++i) {
    std::this_thread::sleep_for(50ms);
    const std::string line = core::read_file_if_exists(dir / "fake.out").value_or("");
    if (line.find('\n') != std::string::npos) served = core::parse_json(line);
  }
  ASSERT_TRUE(served.is_object()) << core::read_file(dir / "fake.err");
  const testing::Environment env =
      testing::Environment::inherited()
          .set("VELMORA_CONNECT_TO", "127.0.0.1:" + core::text_of(served["port"]))
          .set("VELMORA_CA_FILE", served["ca_file"].get<std::string>());

  const std::filesystem::path root = dir / "root";
  const std::filesystem::path account = root / kUin;
  seed(account);
  const std::vector<std::string> command = {VELMORA_BINARY, "collect", "--mode",     "deep",
                                            "--workers",    "1",       "--data-dir", root.string()};

  std::random_device device;
  const unsigned seed_value = device();
  SCOPED_TRACE("seed " + std::to_string(seed_value));
  std::mt19937 random(seed_value);
  // Login takes about two seconds, each page about one (0.8 s pacing).
  std::uniform_int_distribution<int> moment_ms(2200, 7000);
  int killed = 0;
  const auto requests_stored = [&] {
    archive::Connection db(account / archive::kArchiveFile, archive::Access::ReadOnly, 2000ms);
    return collect::load_state(db)->at("requests").get<std::int64_t>();
  };
  // Three kills at random moments (during the login too), then one certainly in the middle of the
  // scan: a moment after a page was checkpointed.
  for (int attempt = 0; attempt < 4; ++attempt) {
    testing::Child run(command, env, into(dir / "run.out", dir / "run.err"));
    if (attempt < 3) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(moment_ms(random));
      while (std::chrono::steady_clock::now() < deadline && !run.ended()) {
        std::this_thread::sleep_for(20ms);
      }
    } else {
      const std::int64_t before = requests_stored();
      while (requests_stored() == before && !run.ended()) std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 900));
    }
    if (run.ended()) break;  // the scan was already done
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    ++killed;

    archive::Connection db(account / archive::kArchiveFile, archive::Access::ReadWrite, 5000ms);
    EXPECT_EQ(db.row("PRAGMA integrity_check")->at("integrity_check"), "ok");
    const std::optional<Json> state = collect::load_state(db);
    ASSERT_TRUE(state);
    const std::set<std::string> stored = evidence_keys(db);
    const std::int64_t index = (*state)["index"];
    const std::int64_t page = (*state)["page"];
    for (const auto& [where, keys] : reference.pages) {
      if (where.first > index || (where.first == index && where.second >= page)) continue;
      for (const std::string& key : keys) {
        EXPECT_TRUE(stored.count(key)) << "segment " << where.first << " page " << where.second;
      }
    }
  }
  EXPECT_GE(killed, 1);

  // Then runs to the end, each resuming where the one before left.
  int status = -1;
  for (int run_number = 0; run_number < 3; ++run_number) {
    testing::Child run(command, env, into(dir / "run.out", dir / "run.err"));
    status = run.wait();
    archive::Connection db(account / archive::kArchiveFile, archive::Access::ReadOnly, 2000ms);
    if (collect::load_state(db)->at("complete") == true) break;
  }
  EXPECT_EQ(status, 0) << core::read_file(dir / "run.err");
  const Json out = core::parse_json(core::read_file(dir / "run.out"));
  EXPECT_EQ(out["report"]["state"], "completed");
  EXPECT_EQ(out["report"]["deep_scan"]["complete"], true);
  EXPECT_THAT(core::read_file(dir / "run.err"),
              ::testing::HasSubstr("深度找回：时间游标 2011-04，分段 5/5"));

  archive::Connection db(account / archive::kArchiveFile, archive::Access::ReadOnly, 2000ms);
  EXPECT_EQ(evidence_keys(db), reference.all);
  const Json state = *collect::load_state(db);
  EXPECT_EQ(state["raw_cards"], reference.state["raw_cards"]);
  EXPECT_EQ(state["rejected"], reference.state["rejected"]);
  for (const auto& trace : std::filesystem::directory_iterator(account / "evidence" / "deep")) {
    EXPECT_EQ(trace.status().permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  fake.signal(SIGTERM);
  fake.wait();
}

// A deep run that could not start is refused before the QR login: nothing reaches the service
// (here an address where nothing listens, which would fail differently).
TEST(DeepCollect, RefusesBeforeTheLoginWhenItCannotRun) {
  testing::TempDir dir;
  const std::filesystem::path account = dir / "root" / kUin;
  seed(account);
  const testing::Environment env =
      testing::Environment::inherited().set("VELMORA_CONNECT_TO", "127.0.0.1:9");
  const std::vector<std::string> command = {VELMORA_BINARY, "collect",    "--mode",
                                            "deep",         "--data-dir", (dir / "root").string()};
  {
    archive::CollectionLock held(account);
    testing::Child run(command, env, into(dir / "out", dir / "err"));
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(
        core::parse_json(core::read_file(dir / "out")),
        (Json{{"error", "ValueError"}, {"message", std::string(archive::kCollectionBusyMessage)}}));
    EXPECT_THAT(core::read_file(dir / "err"), ::testing::Not(::testing::HasSubstr("二维码")));
  }
  {
    archive::Archive archive(account);
    archive.db.run("UPDATE scan_checkpoints SET payload = '{' WHERE name = ?", collect::STATE_KEY);
  }
  testing::Child run(command, env, into(dir / "out", dir / "err"));
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(core::parse_json(core::read_file(dir / "out"))["message"],
            "深度找回断点无法读取，请先修复档案");
}

#endif

}  // namespace
}  // namespace velmora::app
