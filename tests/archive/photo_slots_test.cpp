/*
 * Feeds photo lists of one post into an Archive and checks which media positions come out of the
 * merge. The tests ingest records and read the media rows back, with identity deciding whether an
 * incoming photo joins an existing slot. While no visible record with photos exists the lists are
 * pooled; after that the visible list fixes the positions, and rows that lose their place are
 * copied to media_revisions. The order in which records arrive is therefore part of what each test
 * sets up.
 */
#include "archive/photo_slots.h"

#include <gtest/gtest.h>

#include "archive/storage.h"
#include "support/temp_dir.h"

namespace velmora::archive {
namespace {

using core::Json;

// A photo on a photo host; `n` tells photos apart, `size` picks the URL's size marker.
std::string url(int n, char size = 'b') {
  // url(2) ends in "V52/b" and url(2, 'm') in "V52/m": the number keeps different photos apart,
  // while the last letter gives size variants that can still meet through their identity.
  return "https://a1.qpic.cn/psc?/V5" + std::to_string(n) + "/" + std::string(1, size);
}

Json photo(int n) {
  return Json::array({url(n)});
}

// The source id is fixed to "t1", so records with different keys and sources still land on one
// post and their photo lists meet in the same slots.
Json record(const std::string& source, const std::string& key, Json photos) {
  Json r = {{"source", source}, {"record_key", key}, {"source_id", "t1"}, {"content", "x"}};
  // A history or mobile record carries a null publication time here, as the tests need a date from
  // the visible source alone.
  r["published_at"] = source == "visible" ? Json("2020-01-01T00:00:00+08:00") : Json();
  r["photos"] = std::move(photos);
  return r;
}

class MergeTest : public ::testing::Test {
 protected:
  // Declared before the archive so that it is destroyed after it: the database closes before its
  // directory is removed.
  testing::TempDir dir;
  Archive archive{dir.path()};

  void ingest(const Json& r) { archive.ingest(Json::array({r})); }

  // position -> candidates text
  std::map<std::int64_t, std::string> slots() {
    // Keying by position alone works because a test holds one post; with two, rows at the same
    // position would overwrite each other in the map.
    std::map<std::int64_t, std::string> out;
    for (const Json& row : archive.db.rows("SELECT position, candidates FROM media")) {
      out[row["position"]] = row["candidates"];
    }
    return out;
  }

  Json revisions() {
    // The table is created when absent so that the query also works in tests where no slot was set
    // aside; an existing table and its rows are left as they are.
    archive.db.exec(
        "CREATE TABLE IF NOT EXISTS media_revisions (id INTEGER PRIMARY KEY, media_id TEXT NOT "
        "NULL, reason TEXT NOT NULL, payload TEXT NOT NULL)");
    return archive.db.rows("SELECT media_id, reason, payload FROM media_revisions ORDER BY id");
  }

  void mark_saved(std::int64_t position) {
    // Fills the file columns with recognisable values without touching the candidates, so a later
    // merge can be seen either to keep them or to clear them.
    archive.db.run(
        "UPDATE media SET state = 'saved', local_path = 'media/f.jpg', sha256 = 'abc', width = 1, "
        "height = 2, byte_size = 3, quality_checked = 'q' WHERE position = ?",
        position);
  }

  std::string list(std::initializer_list<std::string> urls) {
    // Gives the exact text stored in the candidates column, so comparisons cover the order of the
    // URLs as well as their presence.
    return core::dump_ascii(Json(std::vector<std::string>(urls)));
  }
};

TEST_F(MergeTest, PoolingAlignsByIdentityAndOpensNewPositionsAboveTheHighest) {
  ingest(record("history", "h1", Json::array({photo(1), photo(2)})));
  EXPECT_EQ(slots(),
            (std::map<std::int64_t, std::string>{{0, list({url(1)})}, {1, list({url(2)})}}));

  // The m-sized URL of photo 2 shares identity (its high-resolution variant) with slot 1; a photo
  // without any photo URL adds no slot; photo 3 goes one above the highest position.
  ingest(record("mobile", "m1",
                Json::array({Json::array({url(2, 'm')}), Json::array({"https://example.com/x.jpg"}),
                             photo(3)})));
  EXPECT_EQ(slots(),
            (std::map<std::int64_t, std::string>{
                {0, list({url(1)})}, {1, list({url(2), url(2, 'm')})}, {2, list({url(3)})}}));

  // Two photos of one record that share identity with the same slot both merge into it, and
  // what joined widens the identity for the record's later photos.
  ingest(record("history", "h2",
                Json::array({Json::array({url(1, 'm'), url(7)}), Json::array({url(7, 's')})})));
  // url(1, 'm') ties the first photo to slot 0 and brings url(7) along. Only because url(7) is now
  // part of the slot does url(7, 's') find it; compared with the slot as it was before this
  // record, it would have opened position 3.
  EXPECT_EQ(slots()[0], list({url(1), url(1, 'm'), url(7), url(7, 's')}));
  EXPECT_EQ(slots().size(), 3u);
  EXPECT_TRUE(revisions().empty());
}

TEST_F(MergeTest, PoolingKeepsGapsInPositions) {
  ingest(record("history", "h1", Json::array({photo(1), photo(2)})));
  // With position 0 gone, one row is left at position 1. The next photo must go to the highest
  // position plus one, 2; numbering by row count would give 1 and collide with the remaining slot.
  archive.db.run("DELETE FROM media WHERE position = 0");
  ingest(record("history", "h2", Json::array({photo(9)})));
  EXPECT_EQ(slots(),
            (std::map<std::int64_t, std::string>{{1, list({url(2)})}, {2, list({url(9)})}}));
}

TEST_F(MergeTest, AVisibleListDefinesPositionsAndSetsExtraSlotsAside) {
  // Five pooled slots meet a visible list of three, so positions 3 and 4 are surplus and two
  // backups are expected, the first of them for url(4).
  ingest(record("history", "h1", Json::array({photo(1), photo(2), photo(3), photo(4), photo(5)})));
  ingest(record("visible", "t1", Json::array({photo(1), photo(2), photo(3)})));
  EXPECT_EQ(slots(), (std::map<std::int64_t, std::string>{
                         {0, list({url(1)})}, {1, list({url(2)})}, {2, list({url(3)})}}));
  const Json backups = revisions();
  ASSERT_EQ(backups.size(), 2u);
  for (const Json& b : backups) EXPECT_EQ(b["reason"], "partial_preview_extra_slot");
  const Json payload = core::parse_json(backups[0]["payload"].get<std::string>());
  std::vector<std::string> keys;
  // Keys are collected in their stored order, so the comparison also pins the backup's member
  // order to the column order of the media table.
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "post_id", "position", "candidates", "state",
                                            "local_path", "sha256", "error", "width", "height",
                                            "byte_size", "quality_checked", "failure_reasons"}));
  EXPECT_EQ(payload["position"], 3);
  EXPECT_EQ(payload["candidates"], list({url(4)}));
  EXPECT_EQ(backups[0]["media_id"], payload["id"]);

  // Later partial records no longer add slots: the visible list decides.
  ingest(record("history", "h2", Json::array({photo(8)})));
  EXPECT_EQ(slots().size(), 3u);
}

TEST_F(MergeTest, AShiftedSavedSlotIsSetAsideAndReset) {
  // The history list has the photos the other way round. Slot 0 is saved with the file of photo 2,
  // but the visible list assigns position 0 to photo 1, so keeping the file would show the wrong
  // picture.
  ingest(record("history", "h1", Json::array({photo(2), photo(1)})));
  mark_saved(0);
  const Json before = *archive.db.row("SELECT * FROM media WHERE position = 0");
  ingest(record("visible", "t1", Json::array({photo(1), photo(2)})));

  const Json after = *archive.db.row("SELECT * FROM media WHERE position = 0");
  // The row is reset in place and keeps its id; the lost state survives in the revision, whose
  // payload must equal the whole row as read before the merge.
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["candidates"], list({url(1)}));
  EXPECT_EQ(after["state"], "pending");
  for (const char* column :
       {"local_path", "sha256", "error", "width", "height", "byte_size", "quality_checked"}) {
    EXPECT_TRUE(after[column].is_null()) << column;
  }
  const Json backups = revisions();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["reason"], "mixed_or_shifted_photo_candidates");
  EXPECT_EQ(backups[0]["payload"], core::dump_line(before));
  // Position 1 had no file: its foreign URL is dropped without a backup.
  EXPECT_EQ(slots()[1], list({url(2)}));
}

TEST_F(MergeTest, ASavedSlotOfTheSamePhotoKeepsItsFileWithVisibleUrlsInFront) {
  // The stored 'm' URL and the visible 'b' URL belong to one identity, so the file saved from the
  // smaller variant still counts as the same photo and must not be fetched again.
  ingest(record("history", "h1", Json::array({Json::array({url(1, 'm')})})));
  mark_saved(0);
  ingest(record("visible", "t1", Json::array({photo(1)})));
  const Json after = *archive.db.row("SELECT * FROM media WHERE position = 0");
  EXPECT_EQ(after["state"], "saved");
  EXPECT_EQ(after["local_path"], "media/f.jpg");
  EXPECT_EQ(after["candidates"], list({url(1), url(1, 'm')}));
  EXPECT_TRUE(revisions().empty());
}

TEST_F(MergeTest, CanonicalPhotosComeFromTheNewestVisibleEvidenceWithPhotos) {
  ingest(record("visible", "t1", Json::array({photo(1), Json::array({"not a url", 5})})));
  // This later visible record has no photos. If it counted as the newest list it would set both
  // slots aside, so an empty list must leave the earlier one in charge.
  Json newer = record("visible", "t1b", Json::array());
  ingest(newer);
  // A canonical photo with no acceptable URL keeps its position, with an empty list.
  EXPECT_EQ(slots(), (std::map<std::int64_t, std::string>{{0, list({url(1)})}, {1, "[]"}}));
  ingest(record("history", "h1", Json::array({photo(9)})));
  EXPECT_EQ(slots().size(), 2u);
}

TEST_F(MergeTest, RepeatedVisibleMergesChangeNothingUnlessAForeignUrlIsSaved) {
  const Json r = record("visible", "t1", Json::array({photo(1), photo(2)}));
  ingest(r);
  mark_saved(0);
  mark_saved(1);
  const Json before = archive.db.rows("SELECT * FROM media ORDER BY position");
  ingest(r);
  EXPECT_EQ(archive.db.rows("SELECT * FROM media ORDER BY position"), before);
  EXPECT_TRUE(revisions().empty());

  // A URL on another host is never safe: a saved slot holding one is reset by the next merge.
  const Json mixed =
      record("visible", "t1", Json::array({Json::array({url(1), "https://example.com/1.jpg"})}));
  ingest(mixed);
  mark_saved(0);
  ingest(mixed);
  EXPECT_EQ(archive.db.row("SELECT state FROM media WHERE position = 0")->at("state"), "pending");
  std::size_t shifted = 0;
  // Backups are counted by reason because position 1 also drops out of the shorter list and can
  // leave a backup of its own.
  for (const Json& b : revisions()) shifted += b["reason"] == "mixed_or_shifted_photo_candidates";
  EXPECT_EQ(shifted, 1u);
}

TEST(Identity, IsTheExpandedListOnPhotoHosts) {
  // The result holds the 'b' URL and its 'q' variant; the URL on another host and the number 7 add
  // nothing and raise no error.
  EXPECT_EQ(identity(Json::array({url(1), "https://example.com/a.jpg", 7})),
            (std::set<std::string>{url(1), url(1, 'q')}));
  EXPECT_TRUE(identity(Json::array({"https://example.com/a.jpg"})).empty());
}

}  // namespace
}  // namespace velmora::archive
