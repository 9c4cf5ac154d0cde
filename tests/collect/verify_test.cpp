#include "collect/verify.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/locking.h"
#include "archive/sqlite.h"
#include "archive/storage.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "media/thumbnails.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::collect {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writing to an existing path replaces its bytes, which is how the tests alter a photo. The
// temporary stream closes at the end of the statement, so the file is complete before the next
// call looks at it.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The 8 by 6 size matches the width and height that saved() records. The tests need different
// seeds to give different bytes, or a swapped picture would not count as altered.
std::string picture(int seed) {
  return fake_qzone::image_bytes(
      Json{{"format", "png"}, {"width", 8}, {"height", 6}, {"seed", seed}});
}

// One account whose photo slots are written by hand: each saved slot's file as the download
// names it, so that a test only has to spoil what it is about.
class Verify : public ::testing::Test {
 protected:
  // The account is a subfolder, which leaves room in dir_ for a file that lies outside it.
  Verify() : archive_(dir_ / "10001") {
    archive_.db.run("INSERT INTO posts (id, content, created_at) VALUES ('p', '', 'now')");
  }

  // A saved slot holding `bytes`; gives its id. The file is written unless `write_file` is false.
  std::string saved(const std::string& bytes) {
    const std::string id = core::uuid4_hex();
    // The digest is taken from whatever bytes are given, so even text that is no picture gets a
    // row that agrees with its file.
    const std::string digest = core::sha256_hex(bytes);
    const std::string path = "media/" + id + "-" + digest.substr(0, 12) + ".png";
    write(archive_.root / path, bytes);
    // The ids are random and give no usable order. The position counts the rows already there, 0
    // for the first slot and 1 for the second, so it follows the order of the calls.
    archive_.db.run(
        "INSERT INTO media (id, post_id, position, candidates, state, local_path, sha256, width, "
        "height, byte_size, quality_checked) VALUES (?, 'p', (SELECT COUNT(*) FROM media), '[]', "
        "'saved', ?, ?, 8, 6, ?, 'f')",
        id, path, digest, static_cast<std::int64_t>(bytes.size()));
    return id;
  }
  // The path is read from the row at each call, so it has to be taken before a test changes or
  // clears local_path.
  fs::path file_of(const std::string& id) {
    return archive_.root /
           archive_.db.row("SELECT local_path FROM media WHERE id = ?", id)->at("local_path");
  }
  std::vector<std::string> problems(const VerifyReport& report) {
    std::vector<std::string> out;
    for (const DamagedPhoto& photo : report.damaged) out.push_back(photo.problem);
    return out;
  }

  // Declared before archive_, so the folder exists when the archive is built in it and outlives
  // the archive on the way out.
  testing::TempDir dir_;
  archive::Archive archive_;
};

// Every way a saved photo can fail to hold up, judged as the download would judge its file.
TEST_F(Verify, FindsEverySavedPhotoThatDoesNotHoldUp) {
  saved(picture(1));  // intact
  const std::string altered = saved(picture(2));
  // Another valid picture at the same path: it still decodes, and only the digest tells it apart.
  write(file_of(altered), picture(3));
  const std::string missing = saved(picture(4));
  fs::remove(file_of(missing));
  const std::string outside = saved(picture(5));
  // The target exists and is a picture of the same seed, so the path alone has to condemn it.
  write(dir_ / "elsewhere.png", picture(5));
  archive_.db.run("UPDATE media SET local_path = '../elsewhere.png' WHERE id = ?", outside);
  const std::string unrecorded = saved(picture(6));
  // The file and its local_path stay in place; a missing digest is enough for no_file_recorded.
  archive_.db.run("UPDATE media SET sha256 = NULL WHERE id = ?", unrecorded);
  const std::string undecodable = saved("not a picture at all");
  const std::string folder = saved(picture(7));
  // The file has to go first, because a folder cannot be created at a path that a file holds. The
  // path then exists but is no regular file, and counts as missing.
  fs::remove(file_of(folder));
  fs::create_directory(file_of(folder));

  const VerifyReport report = verify_archive(archive_.root);
  EXPECT_THAT(report.integrity, ElementsAre("ok"));
  // One intact photo and six damaged ones: damage does not take a slot out of the count.
  EXPECT_EQ(report.saved_photos, 7);
  EXPECT_THAT(problems(report), ElementsAre("altered", "missing", "outside_account",
                                            "no_file_recorded", "undecodable", "missing"));
  EXPECT_EQ(report.damaged[0].media_id, altered);
  EXPECT_EQ(report.damaged[2].local_path, "../elsewhere.png");
  EXPECT_FALSE(report.whole());
  const Json json = report.to_json();
  std::vector<std::string> keys;
  for (const auto& member : json.items()) keys.push_back(member.key());
  // Compared in sequence, so the order in which the report writes its keys is checked too.
  EXPECT_THAT(keys,
              ElementsAre("whole", "tidy", "integrity", "saved_photos", "damaged_photos",
                          "orphan_files", "part_files", "stale_thumbnails", "reset_to_pending"));
  EXPECT_EQ(json["damaged_photos"][1],
            (Json{{"media_id", missing},
                  {"local_path", file_of(missing).lexically_relative(archive_.root).string()},
                  {"problem", "missing"}}));
}

// Files that no row names are found, but a file that a set-aside copy of a slot still names is no
// orphan; a thumbnail is current while a saved slot holds its digest.
TEST_F(Verify, FindsFilesThatNothingNames) {
  const std::string bytes = picture(1);
  saved(bytes);
  write(archive_.root / "media" / "stray.jpg", picture(2));
  // The nested folder shows that the search descends, and the single byte that a file need not be
  // a picture to be an orphan.
  write(archive_.root / "media" / "nested" / "deeper.jpg", "x");
  write(archive_.root / "media" / "half.jpg.part", "half");
  write(archive_.root / "media" / "revised.jpg", picture(3));
  write(archive_.root / "media" / "quarantined.jpg", picture(4));
  // A revision payload holds local_path at the top level, a quarantined one inside its media list,
  // and both must be searched. The payload that is not JSON must neither stop the check nor hide
  // the other names.
  archive_.db.exec(
      "CREATE TABLE media_revisions (id INTEGER PRIMARY KEY, media_id TEXT NOT NULL, reason TEXT "
      "NOT NULL, payload TEXT NOT NULL);"
      "INSERT INTO media_revisions (media_id, reason, payload) VALUES ('m', 'r', "
      "'{\"id\": \"m\", \"local_path\": \"media/revised.jpg\"}'), ('n', 'r', 'not json');"
      "CREATE TABLE quarantined_history (post_id TEXT PRIMARY KEY, payload TEXT NOT NULL, reason "
      "TEXT NOT NULL);"
      "INSERT INTO quarantined_history VALUES ('q', '{\"post\": null, \"evidence\": [], \"media\": "
      "[{\"local_path\": \"media/quarantined.jpg\"}]}', 'non_mood_activity');");
  const fs::path thumbnails = archive_.root / "thumbnails";
  // The contents are plain words because a thumbnail is matched by its name, which derives from
  // the photo's digest.
  write(thumbnails / media::thumbnail_name(core::sha256_hex(bytes)), "current");
  write(thumbnails / media::thumbnail_name(std::string(64, 'e')), "stale");
  write(thumbnails / ".thumb-0123.jpg", "unfinished");

  const VerifyReport report = verify_archive(archive_.root);
  // Leftover files make an archive untidy, but it stays whole because no saved photo is damaged.
  EXPECT_TRUE(report.whole());
  EXPECT_FALSE(report.tidy());
  EXPECT_THAT(report.orphan_files, ElementsAre("media/nested/deeper.jpg", "media/stray.jpg"));
  EXPECT_THAT(report.part_files, ElementsAre("media/half.jpg.part", "thumbnails/.thumb-0123.jpg"));
  EXPECT_THAT(report.stale_thumbnails,
              ElementsAre("thumbnails/" + media::thumbnail_name(std::string(64, 'e'))));
}

// The fix only makes the next collection fetch the damaged photos again: their slots go back to
// pending, copied aside first; no file is touched, and the intact photo stays as it was.
TEST_F(Verify, FixSetsDamagedPhotosBackToPendingAndDeletesNothing) {
  const std::string intact = saved(picture(1));
  const std::string altered = saved(picture(2));
  const fs::path altered_file = file_of(altered);
  write(altered_file, "changed");
  const std::string missing = saved(picture(3));
  fs::remove(file_of(missing));
  write(archive_.root / "media" / "stray.jpg", "stray");
  const Json intact_row = *archive_.db.row("SELECT * FROM media WHERE id = ?", intact);
  const Json altered_row = *archive_.db.row("SELECT * FROM media WHERE id = ?", altered);

  const VerifyReport fixed = verify_archive(archive_.root, Fix::Yes);
  EXPECT_FALSE(fixed.whole());
  EXPECT_THAT(fixed.reset, ElementsAre(altered, missing));
  EXPECT_EQ(*archive_.db.row("SELECT * FROM media WHERE id = ?", intact), intact_row);
  for (const std::string& id : {altered, missing}) {
    EXPECT_EQ(*archive_.db.row("SELECT state, local_path, sha256, error, width, height, byte_size, "
                               "quality_checked, failure_reasons FROM media WHERE id = ?",
                               id),
              (Json{{"state", "pending"},
                    {"local_path", nullptr},
                    {"sha256", nullptr},
                    {"error", nullptr},
                    {"width", nullptr},
                    {"height", nullptr},
                    {"byte_size", nullptr},
                    {"quality_checked", nullptr},
                    {"failure_reasons", nullptr}}));
  }
  const Json revisions = archive_.db.rows("SELECT media_id, reason, payload FROM media_revisions");
  ASSERT_EQ(revisions.size(), 2u);
  EXPECT_EQ(revisions[0]["media_id"], altered);
  EXPECT_EQ(revisions[0]["reason"], kDamagedFileReason);
  EXPECT_EQ(core::parse_json(revisions[0]["payload"].get<std::string>()), altered_row);
  EXPECT_EQ(core::read_file(altered_file), "changed");
  EXPECT_TRUE(fs::exists(archive_.root / "media" / "stray.jpg"));

  // Nothing is damaged any more, and the altered file, named by its copy, is no orphan.
  const VerifyReport after = verify_archive(archive_.root);
  EXPECT_TRUE(after.whole());
  EXPECT_THAT(after.reset, IsEmpty());
  EXPECT_THAT(after.orphan_files, ElementsAre("media/stray.jpg"));
}

// More photos than one batch: the damage on either side of a batch's edge is found, in table
// order, and progress is told after each batch up to the whole count.
TEST_F(Verify, DamageAcrossBatchesComesInTableOrder) {
  std::vector<std::string> ids;
  {
    archive::Transaction one_commit(archive_.db);
    for (int n = 0; n < 2100; ++n) ids.push_back(saved(picture(n % 7)));
    one_commit.commit();
  }
  for (const int at : {0, 1023, 1024, 2099}) write(file_of(ids[at]), "spoilt");
  fs::remove(file_of(ids[1500]));

  std::vector<std::pair<std::int64_t, std::int64_t>> told;
  const VerifyReport report = verify_archive(
      archive_.root, Fix::No,
      [&](std::int64_t checked, std::int64_t total) { told.emplace_back(checked, total); });
  EXPECT_EQ(report.saved_photos, 2100);
  std::vector<std::string> damaged;
  for (const DamagedPhoto& photo : report.damaged) damaged.push_back(photo.media_id);
  EXPECT_THAT(damaged, ElementsAre(ids[0], ids[1023], ids[1024], ids[1500], ids[2099]));
  EXPECT_THAT(problems(report), ElementsAre("altered", "altered", "altered", "missing", "altered"));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().first, 2100);
  EXPECT_EQ(told.back().second, 2100);
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_LT(told[i - 1].first, told[i].first);
}

TEST_F(Verify, RefusesWhileACollectionHoldsTheLock) {
  // The lock lives until the test ends, so the check meets it and throws. The fixture's own open
  // archive is no obstacle, as the other tests show.
  archive::CollectionLock held(archive_.root);
  EXPECT_THROW(verify_archive(archive_.root), core::CollectionBusy);
}

}  // namespace
}  // namespace velmora::collect
