// `velmora demo` without a display, as a person trying it meets it: the address on standard output,
// a login that confirms itself, a whole collection of the built-in scenario, a failed photo that a
// retry brings back, and nothing left in the temporary folder afterwards.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/child.h"
#include "support/http.h"
#include "support/temp_dir.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

// The whole scenario's collection takes about a minute, and several times that under a sanitizer.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kCollectionLimit = 1100s;
#else
constexpr auto kCollectionLimit = 400s;
#endif
using core::Json;
// Far longer than a start takes, even sanitized: only a process that hangs meets it.
constexpr auto kStartLimit = 120s;

// One `velmora demo` process without a display, its temporary folder under `tmp`.
class Demo {
 public:
  explicit Demo(const std::filesystem::path& tmp)
      : err_file_(tmp / "stderr.txt"),
        // No DISPLAY and no WAYLAND_DISPLAY: the demo serves instead of opening a window. A
        // sanitized build's settings hold for the demo too: without its suppressions, the demo
        // reports every race inside the image libraries, so slowly that its requests time out.
        child_({VELMORA_BINARY, "demo"},
               testing::Environment::only(
                   {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
                   .set("HOME", tmp.string())
                   .set("TMPDIR", tmp.string())
                   .set("PATH", "/usr/bin:/bin"),
               {.out = testing::Stream::pipe(), .err = testing::Stream::file(err_file_)}) {
    const std::string line = child_.read_line(kStartLimit).value_or("");
    child_.close_output(testing::Output::Out);
    url_ = core::parse_json(line)["url"];
    const auto colon = url_.find(':', 7);
    const auto slash = url_.find('/', colon);
    port_ = std::stoi(url_.substr(colon + 1, slash - colon - 1));
    prefix_ = url_.substr(slash, url_.size() - slash - 1);
  }

  std::string standard_error() const {
    std::ifstream in(err_file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::Answer get(const std::string& path) { return testing::http_get(port_, prefix_ + path); }
  testing::Answer post(const std::string& path, const std::string& body = "{}") {
    return testing::http_post(port_, prefix_ + path, body);
  }
  Json state(const std::string& query = "") { return get("/api/state" + query).json(); }
  // Polls the state until `done` holds for it; the last state seen after `limit`.
  Json wait_state(const std::function<bool(const Json&)>& done, std::chrono::seconds limit,
                  const std::string& query = "") {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      Json now = state(query);
      if (done(now) || std::chrono::steady_clock::now() > until) return now;
      std::this_thread::sleep_for(200ms);
    }
  }
  int end(int signal, std::chrono::seconds limit) {
    child_.signal(signal);
    return child_.wait_for(limit).value_or(-1);
  }
  const std::string& url() const { return url_; }

 private:
  std::filesystem::path err_file_;
  testing::Child child_;
  std::string url_;
  std::string prefix_;
  int port_ = 0;
};

std::vector<std::filesystem::path> demo_folders(const std::filesystem::path& tmp) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    if (entry.path().filename().string().starts_with("velmora-demo-")) found.push_back(entry);
  }
  return found;
}

TEST(Demo, ServesWithoutADisplayCollectsTheWholeScenarioAndLeavesNothingBehind) {
  testing::TempDir tmp;
  Demo demo(tmp.path());
  EXPECT_THAT(demo.url(), ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_THAT(demo.standard_error(), ::testing::HasSubstr("无窗口"));
  ASSERT_EQ(demo_folders(tmp.path()).size(), 1u);

  const Json fresh = demo.state();
  EXPECT_EQ(fresh["phase"], "ready");
  EXPECT_EQ(fresh["total"], 0);

  // The user's first backup: the QR code, the scan on the phone, then the collection.
  ASSERT_EQ(demo.post("/api/start").status, 200);
  const Json login = demo.wait_state([](const Json& s) { return s["qr"].is_string(); }, 30s);
  EXPECT_THAT(login["qr"].get<std::string>(), ::testing::StartsWith("data:image/png;base64,"));
  const Json scanned = demo.wait_state(
      [](const Json& s) {
        return s["message"].get<std::string>().find("已扫码") != std::string::npos;
      },
      30s);
  EXPECT_EQ(scanned["phase"], "login");
  const Json done =
      demo.wait_state([](const Json& s) { return s["active"] == false; }, kCollectionLimit);
  ASSERT_EQ(done["phase"], "done") << done["message"];
  // The run's export, in the demo's own data root; its report says why a run kept fewer posts.
  const std::filesystem::path exports = demo_folders(tmp.path()).front() / "exports";
  ASSERT_TRUE(std::filesystem::is_directory(exports));
  const auto export_folder = std::filesystem::directory_iterator(exports)->path();
  EXPECT_TRUE(std::filesystem::exists(export_folder / "index.html"));
  std::ifstream report_file(export_folder / "trial-report.json");
  const std::string report(std::istreambuf_iterator<char>(report_file), {});
  EXPECT_FALSE(report.empty());
  EXPECT_EQ(done["outcome"], "completed") << report;
  EXPECT_EQ(done["account"], "271828314");
  EXPECT_GT(done["total"].get<int>(), 240) << report << done["events"];
  EXPECT_GE(done["years"].size(), 4u) << done["years"];
  EXPECT_EQ(done["output"], (export_folder / "index.html").string());

  // The post whose old photos fail, each with its reason; one of them comes back on a retry.
  const Json found = demo.state("?search=%E6%95%B4%E7%90%86%E6%97%A7%E7%A1%AC%E7%9B%98");
  ASSERT_EQ(found["total"], 1);
  const Json& media = found["posts"][0]["media"];
  ASSERT_EQ(media.size(), 5u);
  EXPECT_EQ(media[0]["state"], "saved");
  std::set<std::string> failed;
  for (std::size_t i = 1; i < media.size(); ++i) {
    EXPECT_EQ(media[i]["state"], "failed") << media[i];
    failed.insert(media[i]["id"].get<std::string>());
  }
  const std::string retried = media[1]["id"];
  EXPECT_EQ(demo.post("/api/media/retry", Json{{"id", retried}}.dump()).json(),
            (Json{{"ok", true}}));
  const Json after = demo.wait_state([](const Json& s) { return s["active"] == false; }, 60s,
                                     "?search=%E6%95%B4%E7%90%86%E6%97%A7%E7%A1%AC%E7%9B%98");
  EXPECT_EQ(after["outcome"], "completed") << after["message"];
  EXPECT_EQ(after["posts"][0]["media"][1]["state"], "saved");
  EXPECT_EQ(after["posts"][0]["media"][2]["state"], "failed");

  // Photos of every format came through: count the saved ones per content type.
  std::set<std::string> types;
  for (int offset = 0; offset < done["total"].get<int>() && types.size() < 4; offset += 100) {
    const Json page = demo.state("?photos=1&limit=100&offset=" + std::to_string(offset));
    for (const Json& post : page["posts"]) {
      for (const Json& item : post["media"]) {
        if (item["state"] != "saved") continue;
        types.insert(demo.get("/media/" + item["id"].get<std::string>()).header("Content-Type"));
      }
      if (types.size() >= 4) break;
    }
  }
  EXPECT_THAT(types,
              ::testing::IsSupersetOf({"image/jpeg", "image/png", "image/gif", "image/webp"}));

  EXPECT_EQ(demo.end(SIGTERM, 30s), 0);
  EXPECT_THAT(demo_folders(tmp.path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmora::app
