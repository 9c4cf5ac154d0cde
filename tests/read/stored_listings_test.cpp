#include "read/stored_listings.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/storage.h"
#include "core/json.h"
#include "read/pages.h"
#include "read/statistics.h"
#include "support/temp_dir.h"

namespace velmora::read {
namespace {

using core::Json;

Json visible(int n, Json published) {
  const std::string tid = std::to_string(n);
  Json photos = Json::array();
  if (n % 2 == 0) photos.push_back(Json::array({"https://a1.photo.store.qq.com/p" + tid + ".jpg"}));
  return Json{{"source", "visible"},          {"record_key", tid},         {"source_id", tid},
              {"content", "第" + tid + "条"}, {"published_at", published}, {"photos", photos}};
}

Json history(int n) {
  const std::string tid = std::to_string(n);
  return Json{{"source", "history"},
              {"record_key", "h" + tid},
              {"source_id", tid},
              {"content", "第" + tid + "条"},
              {"interaction_time", 1500000000 + n},
              {"likes", Json::array({Json{{"uin", "7"}, {"nickname", "友"}}})}};
}

// Everything a listing decides, shown post by post with its details, and the counts.
Json shown(archive::Connection& db, FullTimeline timeline) {
  Json posts = Json::array();
  DetailReader details(db);
  for (TimelineEntry& entry : timeline.entries) {
    details.add(entry);
    posts.push_back(entry.to_json());
  }
  return Json{
      {"posts", posts}, {"counts", timeline.category_counts}, {"statistics", timeline.statistics}};
}

class StoredListings : public ::testing::Test {
 protected:
  void SetUp() override {
    Json records = Json::array();
    for (int n = 0; n < 12; ++n) {
      records.push_back(visible(
          n,
          n % 3 == 0 ? Json() : Json("2020-05-0" + std::to_string(1 + n % 9) + "T08:00:00+08:00")));
      if (n % 4 == 0) records.push_back(history(n));
    }
    writer.ingest(records);
  }

  // The stored timeline beside one read from every record, in one read.
  std::pair<std::optional<Json>, Json> both() {
    archive::Connection db(dir.path() / archive::kArchiveFile, archive::Access::ReadOnly,
                           std::chrono::milliseconds(2000));
    archive::ReadTransaction read(db);
    std::optional<FullTimeline> stored = stored_timeline(db);
    std::optional<Json> from_store;
    if (stored) from_store = shown(db, std::move(*stored));
    // The same posts one at a time, as the export reads them.
    std::optional<StoredPosts> streamed = StoredPosts::open(db);
    EXPECT_EQ(streamed.has_value(), from_store.has_value());
    if (streamed && from_store) {
      Json posts = Json::array();
      DetailReader details(db);
      EXPECT_EQ(streamed->size(), from_store->at("posts").size());
      while (std::optional<TimelineEntry> entry = streamed->next()) {
        details.add(*entry);
        posts.push_back(entry->to_json());
      }
      EXPECT_EQ(posts, from_store->at("posts"));
    }
    return {from_store, shown(db, full_timeline(db, Detail::kListing))};
  }

  testing::TempDir dir;
  archive::Archive writer{dir.path()};
};

TEST_F(StoredListings, AreUsedOnlyOnceStoredAndOnlyWithACompleteChangeLog) {
  EXPECT_FALSE(both().first) << "nothing stored yet";
  // A post removed before the first store: its id stays in the change log. (Post 5: no later step
  // writes it again.)
  writer.db.exec(
      "DELETE FROM media WHERE post_id = (SELECT id FROM posts WHERE source_id = '5');"
      "DELETE FROM evidence WHERE post_id = (SELECT id FROM posts WHERE source_id = '5');"
      "DELETE FROM posts WHERE source_id = '5';");
  store_listings(writer.db);
  // One store leaves no id to read again, also the removed post's.
  EXPECT_EQ(writer.db
                .row("SELECT count(*) AS n FROM post_changes c LEFT JOIN post_listings l "
                     "ON l.post_id = c.post_id WHERE l.seq IS NOT c.seq")
                ->at("n"),
            0);
  auto [stored, whole] = both();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, whole);
  EXPECT_EQ(whole["posts"].size(), 11u);

  // Changed since: those posts are read from their records.
  writer.ingest(Json::array({visible(3, "2021-01-01T00:00:00+08:00"), visible(40, nullptr)}));
  writer.db.run("DELETE FROM media WHERE post_id = (SELECT post_id FROM evidence LIMIT 1)");
  std::tie(stored, whole) = both();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, whole);
  EXPECT_EQ(whole["posts"].size(), 12u);

  // A writer without the triggers would leave changes unstamped: nothing stored is trusted, and
  // the archive's next upgrade forgets what was stored.
  writer.db.exec("DROP TRIGGER posts_changes_update");
  EXPECT_FALSE(both().first);
  writer.close();
  archive::Archive again(dir.path());
  EXPECT_EQ(again.db.row("SELECT count(*) AS n FROM post_listings")->at("n"), 0);
  EXPECT_FALSE(both().first);
  store_listings(again.db);
  std::tie(stored, whole) = both();
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, whole);
}

// The stored bytes come from a file any program may have written: a listing that does not read
// back is read from the post's records instead, never trusted and never read past its end.
TEST_F(StoredListings, AListingThatDoesNotReadBackIsReadFromTheRecords) {
  store_listings(writer.db);
  const std::string id =
      writer.db.row("SELECT id FROM posts WHERE source_id = '4'")->at("id").get<std::string>();
  const std::string other =
      writer.db.row("SELECT id FROM posts WHERE source_id = '5'")->at("id").get<std::string>();
  const std::string good =
      writer.db.row("SELECT listing FROM post_listings WHERE post_id = ?", id)->at("listing");
  const std::string others =
      writer.db.row("SELECT listing FROM post_listings WHERE post_id = ?", other)->at("listing");
  std::string long_text = good;
  long_text.replace(long_text.size() / 2, 8, std::string(8, '\x7f'));
  const std::vector<std::string> broken = {
      "",
      std::string(1, '\x02') + good.substr(1),  // another layout
      good.substr(0, good.size() - 1),          // cut short
      good + "x",                               // trailing bytes
      others,                                   // another post's listing
      long_text,                                // a length far past the end
      std::string(200, '\xff'),
  };
  for (std::size_t i = 0; i < broken.size(); ++i) {
    writer.db.run("UPDATE post_listings SET listing = ? WHERE post_id = ?", broken[i], id);
    auto [stored, whole] = both();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, whole) << i;
    EXPECT_EQ(archive_statistics(dir.path() / archive::kArchiveFile), whole["statistics"]) << i;
  }
}

}  // namespace
}  // namespace velmora::read
