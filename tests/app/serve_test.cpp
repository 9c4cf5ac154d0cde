// `velmora serve` as a user's browser meets it: the process started against fake-qzone, driven
// only through its printed URL, and ended by signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/accounts.h"
#include "core/files.h"
#include "core/json.h"
#include "support/child.h"
#include "support/http.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"
#include "tools/make_archive/make_archive.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using fake_qzone::FakeQzone;
using ::testing::HasSubstr;

constexpr const char* kPskey = "pk-Secret-serve-1";
constexpr const char* kSkey = "@sk-Secret-serve-2";
// Far longer than a start takes, even sanitized: only a process that hangs meets it.
constexpr auto kStartLimit = 120s;

// One `velmora serve` process with its standard output on a pipe.
class Served {
 public:
  Served(const FakeQzone& fake, const std::filesystem::path& root)
      : child_({VELMORA_BINARY, "serve", "--data-dir", (root / "data").string()},
               // The test's own environment (sanitizer options included), pointed at the fake
               // service and without a display, so that nothing opens a browser.
               testing::Environment::inherited()
                   .set("VELMORA_CONNECT_TO", "127.0.0.1:" + std::to_string(fake.port()))
                   .set("VELMORA_CA_FILE", fake.ca_file().string())
                   .set("HOME", root.string())
                   .remove("DISPLAY")
                   .remove("WAYLAND_DISPLAY")
                   .remove("VELMORA_DATA_DIR"),
               {.out = testing::Stream::pipe(), .err = testing::Stream::null()}) {
    const Json printed = core::parse_json(child_.read_line(kStartLimit).value_or(""));
    url_ = printed["url"];
    // "http://127.0.0.1:PORT/TOKEN/"
    const auto colon = url_.find(':', 7);
    const auto slash = url_.find('/', colon);
    port_ = std::stoi(url_.substr(colon + 1, slash - colon - 1));
    prefix_ = url_.substr(slash, url_.size() - slash - 1);
  }

  testing::Answer get(const std::string& path) { return testing::http_get(port_, prefix_ + path); }
  testing::Answer post(const std::string& path, const std::string& body = "{}") {
    return testing::http_post(port_, prefix_ + path, body);
  }
  Json state() { return get("/api/state").json(); }
  Json wait_state(const std::function<bool(const Json&)>& done, std::chrono::seconds limit = 90s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      Json now = state();
      if (done(now) || std::chrono::steady_clock::now() > until) return now;
      std::this_thread::sleep_for(100ms);
    }
  }
  // Sends a JSON POST and leaves its answer unread, so that what comes next overtakes it.
  core::Fd send_post(const std::string& path, const std::string& body = "{}") {
    core::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        "POST " + prefix_ + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    EXPECT_EQ(::send(fd.get(), request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    return fd;
  }
  void signal(int number) { child_.signal(number); }
  // The exit status once the process ends, or -1 when it is still running after `limit`.
  int wait_exit(std::chrono::seconds limit) { return child_.wait_for(limit).value_or(-1); }
  const std::string& token() const { return prefix_; }

 private:
  testing::Child child_;
  std::string url_;
  std::string prefix_;
  int port_ = 0;
};

// The account has the credentials above, and the mood count is filled in per test. The `[1, 0]`
// pattern gives photos to half the moods, so 12 moods carry 6 photos.
Json scenario(int moods) {
  Json data = core::parse_json(R"({"login": {"polls": ["66", "0"]}, "moods": {
      "photos_per_mood": [1, 0], "photo_host": "a1.photo.store.qq.com",
      "photo": {"format": "png", "width": 32, "height": 24}}})");
  data["account"] = {
      {"uin", "00271828"}, {"nickname", "鹿小葵"}, {"p_skey", kPskey}, {"skey", kSkey}};
  data["moods"]["count"] = moods;
  return data;
}

// Every file under `root` that holds one of `secrets`.
std::vector<std::string> files_holding(const std::filesystem::path& root,
                                       const std::vector<std::string>& secrets) {
  // Files are read whole as raw bytes, so a secret inside a database is found as well as one in
  // text. Paths are collected, rather than a flag, so that a failed check names the files; one
  // that holds two secrets is listed twice.
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& secret : secrets) {
      if (bytes.find(secret) != std::string::npos) found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST(Serve, LogsInCollectsAndExportsThroughTheApiAndEndsOnASignal) {
  FakeQzone fake(scenario(12));
  testing::TempDir root;
  Served served(fake, root.path());
  EXPECT_EQ(served.state()["phase"], "ready");
  EXPECT_EQ(served.post("/api/start", R"({"workers": 3, "intent": "add"})").status, 200);
  // The QR code is a string only while a login is waiting for it, so this catches the run in its
  // login phase before the next wait follows it to the end.
  const Json login = served.wait_state([](const Json& s) { return s["qr"].is_string(); });
  EXPECT_EQ(login["phase"], "login");
  // Waiting for `active` to turn false, rather than for "done", also ends the wait when the run
  // fails; the assertion then stops the test and shows the service's message.
  const Json done = served.wait_state([](const Json& s) { return s["active"] == false; });
  ASSERT_EQ(done["phase"], "done") << done["message"];
  EXPECT_EQ(done["outcome"], "completed");
  EXPECT_EQ(done["account"], "00271828");
  EXPECT_EQ(done["total"], 12);

  // A saved photo answers through its route.
  int photos = 0;
  for (const Json& post : done["posts"]) {
    for (const Json& item : post["media"]) {
      if (item["state"] != "saved") continue;
      const std::string id = item["id"];
      const std::string digest = item["sha256"];
      EXPECT_EQ(served.get("/media/" + id + "?thumb=1&v=" + digest).status, 200);
      ++photos;
    }
  }
  EXPECT_EQ(photos, 6);
  EXPECT_EQ(served.post("/api/export").json(), (Json{{"ok", true}}));

  served.signal(SIGINT);
  // Zero shows that the process handled SIGINT and left by itself; being killed by it would give
  // 130.
  EXPECT_EQ(served.wait_exit(10s), 0);
  // The scan runs after the exit, when the process can write nothing more. Both HOME and the data
  // directory lie under `root`, so it covers what was written to either. The URL token is searched
  // for without its slash.
  EXPECT_THAT(files_holding(root.path(), {kPskey, kSkey, served.token().substr(1)}),
              ::testing::IsEmpty());
}

TEST(Serve, ASignalDuringACollectionLetsTheRunFinishItsExport) {
  FakeQzone fake(scenario(300));
  testing::TempDir root;
  Served served(fake, root.path());
  EXPECT_EQ(served.post("/api/start", R"({"intent": "add"})").status, 200);
  // The result is not looked at here; the "paused" state in the report below is what shows that
  // the signal cut the run short.
  served.wait_state([](const Json& s) { return s["phase"] == "collecting"; });
  served.signal(SIGTERM);
  EXPECT_EQ(served.wait_exit(120s), 0);
  const std::filesystem::path exports = root / "data" / "exports";
  ASSERT_TRUE(std::filesystem::is_directory(exports));
  std::size_t finished = 0;
  for (const auto& entry : std::filesystem::directory_iterator(exports)) {
    // An export counts as finished only if it has its report; entries without one are passed over,
    // and the count below then demands exactly one.
    std::ifstream in(entry.path() / "trial-report.json");
    if (!in) continue;
    const Json report = core::parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(report["state"], "paused");
    ++finished;
  }
  EXPECT_EQ(finished, 1u);
  EXPECT_THAT(files_holding(root.path(), {kPskey, kSkey}), ::testing::IsEmpty());
}

// A start that reaches the server as the process is told to end: whichever wins, no task outlives
// the server (it is refused or stopped) and the process ends. Against the real service a login
// left behind would fetch QR codes forever.
TEST(Serve, AStartRacingTheSignalLeavesNoTaskBehind) {
  Json waiting = scenario(1);
  waiting["login"]["polls"] = Json::array({"66"});  // nobody ever scans
  FakeQzone fake(waiting);
  for (const auto delay : {0us, 50us, 100us, 200us, 400us, 800us, 1600us, 3200us, 6400us}) {
    testing::TempDir root;
    Served served(fake, root.path());
    const core::Fd pending = served.send_post("/api/start", R"({"intent": "add"})");
    std::this_thread::sleep_for(delay);
    served.signal(SIGTERM);
    EXPECT_EQ(served.wait_exit(20s), 0) << "SIGTERM " << delay.count() << " µs after the start";
  }
}

// A damaged selected archive, at start-up or under the running server: the server starts anyway,
// the state answers a JSON object that says what is wrong and what to do, and the user can switch
// to the healthy archive.
TEST(Serve, ADamagedArchiveIsShownAndTheUserCanSwitch) {
  FakeQzone fake(scenario(1));
  testing::TempDir root;
  const std::filesystem::path data = root / "data";
  make_archive::make_archive(data / "10001", {.posts = 60, .uin = "10001"});
  make_archive::make_archive(data / "10002", {.posts = 5, .seed = 2, .uin = "10002"});
  archive::remember(data, "10001");
  const auto truncate = [](const std::filesystem::path& file) {
    std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
  };
  truncate(data / "10001" / "archive.sqlite3");

  Served served(fake, root.path());
  const testing::Answer damaged = served.get("/api/state");
  ASSERT_EQ(damaged.status, 200) << damaged.body;
  const Json state = damaged.json();
  EXPECT_EQ(state["account"], "10001");
  EXPECT_THAT(state["message"].get<std::string>(), HasSubstr("velmora verify --account 10001"));
  EXPECT_EQ(state["error"], state["message"]);
  EXPECT_EQ(state["total"], 0);

  EXPECT_EQ(served.post("/api/accounts/select", R"({"uin": "10002"})").json(),
            (Json{{"ok", true}}));
  const Json healthy = served.state();
  EXPECT_EQ(healthy["total"], 5);
  EXPECT_FALSE(healthy.contains("error"));
  EXPECT_EQ(healthy["message"], "已保存的回忆随时可看");

  // Damaged while served: still an answer the page can read, never an empty 500.
  truncate(data / "10002" / "archive.sqlite3");
  const testing::Answer later = served.get("/api/state");
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_THAT(later.json()["error"].get<std::string>(),
              HasSubstr("velmora verify --account 10002"));

  served.signal(SIGTERM);
  EXPECT_EQ(served.wait_exit(10s), 0);
}

}  // namespace
}  // namespace velmora::app
