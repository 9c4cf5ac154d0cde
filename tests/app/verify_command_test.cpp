// `velmora verify` from outside, on an archive that `velmora collect` filled from the stand-in
// service: what it finds, its exit status, and a `--fix` that the next photo run makes good.
#include "app/verify_command.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "archive/storage.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Replaces any existing content. The temporary stream closes at the end of the statement, so a
// `verify` process started afterwards sees all the bytes.
void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class VerifyCommandTest : public ::testing::Test {
 protected:
  VerifyCommandTest()
      : service_(core::parse_json(R"({"images": {
            "/v/1.png": {"format": "png", "width": 16, "height": 12, "seed": 1},
            "/v/2.png": {"format": "png", "width": 16, "height": 12, "seed": 2},
            "/v/3.png": {"format": "png", "width": 16, "height": 12, "seed": 3}}})")),
        account_(root_ / "00271828") {  // the service's default account
    // Local to the constructor, so this connection is closed before any command opens the same
    // archive.
    archive::Archive archive(account_);
    Json photos = Json::array();
    // The URL paths match the image keys given to the service above, "/v/1.png" to "/v/3.png"; a
    // mismatch would leave the photo run nothing to fetch.
    for (int n = 1; n <= 3; ++n) {
      photos.push_back(Json::array({"https://a1.qpic.cn/v/" + std::to_string(n) + ".png"}));
    }
    archive.ingest(Json::array({{{"source", "visible"},
                                 {"record_key", "t1"},
                                 {"source_id", "t1"},
                                 {"content", "三张照片"},
                                 {"photos", photos}}}));
  }

  // `velmora collect --mode media` against the service: only the photos, no page.
  void collect_photos() {
    const auto outcome = testing::run(
        {VELMORA_BINARY, "collect", "--mode", "media", "--data-dir", root_.path().string()},
        testing::Environment::inherited()
            .set("VELMORA_CONNECT_TO", "127.0.0.1:" + std::to_string(service_.port()))
            .set("VELMORA_CA_FILE", service_.ca_file().string()));
    ASSERT_EQ(outcome.status, 0) << outcome.out;
  }
  struct Verified {
    int status;
    Json report;
  };
  Verified verify(const std::string& flags = "") {
    const auto outcome =
        testing::velmora("verify --data-dir '" + root_.path().string() + "' " + flags);
    return {outcome.status, core::parse_json(outcome.out)};
  }
  // The photo slots in position order: {id, state, local_path, sha256}.
  Json slots() {
    archive::Archive archive(account_);
    return archive.db.rows("SELECT id, state, local_path, sha256 FROM media ORDER BY position");
  }

  // Declaration order matters: members are initialised in this order, and `account_` is built from
  // `root_`.
  fake_qzone::FakeQzone service_;
  testing::TempDir root_;
  fs::path account_;
};

TEST_F(VerifyCommandTest, FindsDamageAndFixLetsTheNextPhotoRunRestoreIt) {
  collect_photos();
  const Json before = slots();
  ASSERT_EQ(before.size(), 3u);
  for (const Json& slot : before) ASSERT_EQ(slot["state"], "saved");

  Verified clean = verify();
  EXPECT_EQ(clean.status, kVerifyTidy);
  EXPECT_EQ(clean.report["account"], "00271828");
  EXPECT_EQ(clean.report["whole"], true);
  EXPECT_EQ(clean.report["saved_photos"], 3);

  // An altered photo, a deleted one, a file nothing names and a download's leftover.
  const fs::path altered = account_ / before[0]["local_path"].get<std::string>();
  const fs::path deleted = account_ / before[1]["local_path"].get<std::string>();
  write(altered, core::read_file(account_ / before[2]["local_path"].get<std::string>()));
  fs::remove(deleted);
  write(account_ / "media" / "stray.png", "stray");
  write(account_ / "media" / "cut.png.part", "cut");

  const Verified found = verify();
  EXPECT_EQ(found.status, kVerifyDamaged);
  EXPECT_EQ(found.report["whole"], false);
  EXPECT_EQ(found.report["damaged_photos"], (Json::array({{{"media_id", before[0]["id"]},
                                                           {"local_path", before[0]["local_path"]},
                                                           {"problem", "altered"}},
                                                          {{"media_id", before[1]["id"]},
                                                           {"local_path", before[1]["local_path"]},
                                                           {"problem", "missing"}}})));
  EXPECT_EQ(found.report["orphan_files"], Json::array({"media/stray.png"}));
  EXPECT_EQ(found.report["part_files"], Json::array({"media/cut.png.part"}));
  EXPECT_EQ(found.report["reset_to_pending"], Json::array());

  const Verified fixed = verify("--fix");
  EXPECT_EQ(fixed.status, kVerifyDamaged);  // set to be fetched again, not restored yet
  EXPECT_EQ(fixed.report["reset_to_pending"], Json::array({before[0]["id"], before[1]["id"]}));
  EXPECT_EQ(slots()[0]["state"], "pending");

  collect_photos();
  EXPECT_EQ(slots(), before);
  EXPECT_EQ(core::sha256_hex(core::read_file(altered)), before[0]["sha256"]);
  EXPECT_EQ(core::sha256_hex(core::read_file(deleted)), before[1]["sha256"]);
  const Verified after = verify();
  EXPECT_EQ(after.status, kVerifyLeftovers);  // nothing deletes the stray files
  EXPECT_EQ(after.report["whole"], true);
  EXPECT_EQ(after.report["damaged_photos"], Json::array());
  EXPECT_EQ(after.report["orphan_files"], Json::array({"media/stray.png"}));
}

// A terminal is shown how far the check is, on its own stream: the report and status stay as
// they are without it.
TEST_F(VerifyCommandTest, AProgressLineBesideTheSameReport) {
  collect_photos();
  const VerifyCommand command{root_.path(), "", false};
  std::ostringstream plain;
  std::ostringstream report;
  std::ostringstream progress;
  EXPECT_EQ(run_verify(command, plain), kVerifyTidy);
  EXPECT_EQ(run_verify(command, report, &progress), kVerifyTidy);
  EXPECT_EQ(report.str(), plain.str());
  EXPECT_EQ(progress.str(), "\r已校验照片 3/3（100%）\n");
}

// The data directory does hold an archive, for 00271828, so the refusal concerns the requested
// account and not an empty directory. The output is compared byte for byte, with the Chinese
// message as plain UTF-8 rather than escapes.
TEST_F(VerifyCommandTest, RefusesAnAccountWithoutArchive) {
  const auto outcome =
      testing::velmora("verify --data-dir '" + root_.path().string() + "' --account 123");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "{\"error\": \"ValueError\", \"message\": \"本机没有这个账号的档案\"}\n");
}

}  // namespace
}  // namespace velmora::app
