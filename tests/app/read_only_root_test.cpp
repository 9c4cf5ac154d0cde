// A data root on a read-only file system (a read-only mount, a backup disk): it can be browsed,
// verified without a fix and exported elsewhere; a collection or a fix is refused with a message
// that says so. Real processes on a really read-only folder (see support/read_only.h).
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/child.h"
#include "support/http.h"
#include "support/read_only.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"
#include "tools/make_archive/make_archive.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using ::testing::HasSubstr;

// A fragment, not the whole message: the tests look for it inside longer texts, so the wording
// around it may change but this phrase may not.
constexpr const char* kReadOnly = "数据目录是只读的";

class ReadOnlyRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account folder sits one level below `source`, so the copied `root` is a data directory
    // holding one account, 10001. The serve test relies on both the 40 posts and that uin.
    make_archive::make_archive(dir_ / "source" / "10001", {.posts = 40, .uin = "10001"});
    copy_.emplace(dir_ / "source", dir_ / "root");
    // A skip here also keeps the test body from running, so the tests never judge a folder that
    // could not be made read-only.
    if (!copy_->ready()) GTEST_SKIP() << copy_->why();
  }

  // Variables from the developer's own session that could redirect the child are replaced or
  // removed; the rest is inherited.
  testing::Environment env() const {
    return testing::Environment::inherited()
        .set("VELMORA_CONNECT_TO", "127.0.0.1:" + std::to_string(fake_.port()))
        .set("VELMORA_CA_FILE", fake_.ca_file().string())
        .set("HOME", dir_.path().string())
        .remove("DISPLAY")
        .remove("WAYLAND_DISPLAY")
        .remove("VELMORA_DATA_DIR");
  }
  std::string root() const { return (dir_ / "root").string(); }
  std::size_t qr_requests() const {
    std::size_t n = 0;
    for (const auto& request : fake_.requests())
      n += request.path.find("ptqrshow") != std::string::npos;
    return n;
  }

  fake_qzone::FakeQzone fake_;
  testing::TempDir dir_;
  // Optional because the source archive must exist before it is copied. Declared after `dir_`, so
  // it is destroyed before the folder that contains it.
  std::optional<testing::ReadOnlyCopy> copy_;
};

TEST_F(ReadOnlyRoot, VerifyWithoutAFixAndAnExportElsewhereWork) {
  const testing::Outcome verified =
      testing::run({VELMORA_BINARY, "verify", "--data-dir", root()}, env());
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(core::parse_json(verified.out)["whole"], true);

  // Beside `root`, in the part of the temporary directory that stays writable.
  const std::string dest = (dir_ / "export").string();
  const testing::Outcome exported =
      testing::run({VELMORA_BINARY, "export", "--data-dir", root(), dest}, env());
  ASSERT_EQ(exported.status, 0) << exported.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "export" / "index.html"));

  const testing::Outcome fixed =
      testing::run({VELMORA_BINARY, "verify", "--fix", "--data-dir", root()}, env());
  // The refusal is a failing exit status, yet standard output must still be JSON with a message.
  EXPECT_EQ(fixed.status, 1);
  EXPECT_THAT(core::parse_json(fixed.out)["message"].get<std::string>(), HasSubstr(kReadOnly));
}

TEST_F(ReadOnlyRoot, ServeShowsTheArchiveAndRefusesACollectionBeforeTheQrCode) {
  testing::Child served({VELMORA_BINARY, "serve", "--data-dir", root()}, env(),
                        {.out = testing::Stream::pipe(), .err = testing::Stream::null()});
  const std::optional<std::string> line = served.read_line(120s);
  ASSERT_TRUE(line) << "serve did not start";
  const std::string url = core::parse_json(*line)["url"];
  const auto colon = url.find(':', 7);
  const auto slash = url.find('/', colon);
  const int port = std::stoi(url.substr(colon + 1, slash - colon - 1));
  const std::string prefix = url.substr(slash, url.size() - slash - 1);

  const Json state = testing::http_get(port, prefix + "/api/state").json();
  EXPECT_EQ(state["account"], "10001");
  EXPECT_EQ(state["total"], 40);
  EXPECT_THAT(state["message"].get<std::string>(), HasSubstr(kReadOnly));
  EXPECT_EQ(testing::http_get(port, prefix + "/api/accounts").json()["accounts"].size(), 1u);

  // The request itself succeeds; the refusal shows only in the state, which is read once without
  // polling, so it must be in place by the time this answers.
  EXPECT_EQ(testing::http_post(port, prefix + "/api/start", "{}").status, 200);
  const Json refused = testing::http_get(port, prefix + "/api/state").json();
  EXPECT_EQ(refused["active"], false);
  EXPECT_EQ(refused["phase"], "error");
  EXPECT_THAT(refused["message"].get<std::string>(), HasSubstr(kReadOnly));
  EXPECT_EQ(qr_requests(), 0u);

  served.signal(SIGTERM);
  // A process still running after the limit yields no status, which also fails the comparison with
  // 0.
  EXPECT_EQ(served.wait_for(20s), 0);
}

}  // namespace
}  // namespace velmora::app
