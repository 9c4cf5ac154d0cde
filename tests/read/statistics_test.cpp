/*
 * Checks the archive totals: post dates, the earliest interaction and the photo counts. The
 * fixture inserts rows straight into the tables of an open archive, then archive_statistics reads
 * the same file by its path. Results are compared as one line of JSON, so field names and their
 * order count as well as values. One test takes its expected numbers from a Python script that
 * reads the same file.
 */
#include "read/statistics.h"

#include <string>

#include <gtest/gtest.h>

#include "archive/storage.h"
#include "core/json.h"
#include "read/pages.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace velmora::read {
namespace {

using core::Json;

class StatisticsTest : public ::testing::Test {
 protected:
  // The same id fills the first two columns; a null time makes a post of unknown date.
  void add_post(const std::string& id, Json published) {
    archive.db.run("INSERT INTO posts VALUES (?, ?, 'x', ?, '2024-01-01T00:00:00+00:00')", id, id,
                   published);
  }
  // Evidence hangs on post p1, so tests add that post first. The running key keeps record keys
  // distinct.
  void add_evidence(const std::string& source, Json interaction) {
    static int key = 0;
    archive.db.run(
        "INSERT INTO evidence (post_id, source, record_key, payload) VALUES ('p1', ?, ?, ?)",
        source, std::to_string(++key),
        core::dump_line({{"source", source}, {"interaction_time", interaction}}));
  }
  void add_media(const std::string& id, int position, const Json& candidates,
                 const std::string& state) {
    archive.db.run(
        "INSERT INTO media (id, post_id, position, candidates, state) VALUES (?, 'p1', ?, ?, ?)",
        id, position, core::dump_ascii(candidates), state);
  }
  std::string statistics() { return core::dump_line(archive_statistics(file())); }
  std::filesystem::path file() const { return dir.path() / "archive.sqlite3"; }

  // Must stay above archive, which is built from its path; in reverse order, the archive is
  // destroyed first.
  testing::TempDir dir;
  archive::Archive archive{dir.path()};
};

TEST_F(StatisticsTest, EmptyArchive) {
  EXPECT_EQ(statistics(),
            R"({"posts": 0, "unknown_time": 0, "earliest": "未知", "latest": "未知", )"
            R"("earliest_interaction": "未知", "photos_saved": 0, "photos_found": 0, )"
            R"("photos_failed": 0, "photos_pending": 0})");
}

TEST_F(StatisticsTest, CountsDatesAndKeptPhotos) {
  add_post("p1", nullptr);
  add_post("p2", "2019-12-31T20:00:00+00:00");  // already 2020 in Shanghai
  add_post("p3", "2019-03-08T07:06:40+08:00");
  add_post("p4", nullptr);
  add_post("p5", "2018-06-01T23:30:00-01:00");  // smallest text, 2018-06-02 in Shanghai

  // Slots a, b and c have a photo host among their candidates, so three are found: one saved, one
  // failed, one pending. For b the second candidate is enough; e has none and is left out.
  add_media("a", 0, {"https://a.qpic.cn/1"}, "saved");
  add_media("b", 1, {"https://example.com/1", "https://b.photo.store.qq.com/2"}, "failed");
  add_media("c", 2, {"https://a.qpic.cn/3"}, "pending");
  add_media("d", 3, {"https://example.com/only"}, "failed");  // counted nowhere
  add_media("e", 4, Json::array(), "pending");

  // Visible and activity evidence never counts, however early.
  add_evidence("visible", 100);
  add_evidence("activity-history", "200");
  // The next four values are no times: zero, digits with a letter behind them, an empty text and
  // null. None may win as the smallest.
  add_evidence("history", "0");
  add_evidence("history", "1600000000x");
  add_evidence("history", "");
  add_evidence("history", nullptr);
  add_evidence("mobile", 1552000000.9);
  add_evidence("related-history", "1551900000");  // the smallest: 2019-03-07 03:20 Shanghai
  add_evidence("deep-history", 1552100000);
  add_evidence("deep-history", Json::array({1}));

  EXPECT_EQ(statistics(),
            R"({"posts": 5, "unknown_time": 2, "earliest": "2018-06-02", "latest": "2020-01-01", )"
            R"("earliest_interaction": "2019-03-07", "photos_saved": 1, "photos_found": 3, )"
            R"("photos_failed": 1, "photos_pending": 1})");
}

TEST_F(StatisticsTest, TimesNoCalendarShowsAreUnknown) {
  add_post("p1", nullptr);
  // Read as seconds this lies far beyond year 9999. The LL suffix keeps the product in 64 bits.
  add_evidence("history", 1600000000000LL * 1000);
  EXPECT_EQ(archive_statistics(file())["earliest_interaction"], "未知");
}

TEST_F(StatisticsTest, AgreesWithPythonZoneinfo) {
  add_post("p1", "1986-09-14T01:30:00+09:00");
  add_post("p2", "1991-09-15T00:59:59+09:00");
  add_post("p3", nullptr);
  // One second later Shanghai's clock goes back from UTC+9 to UTC+8.
  add_evidence("mobile", 527014799);  // the last second of daylight saving time in 1986
  add_evidence("history", "1600000000");
  add_media("a", 0, {"https://a.qpic.cn/1"}, "saved");
  add_media("b", 1, {"//b.qpic.cn/2"}, "failed");
  const testing::Outcome oracle =
      testing::run_command("python3 '" + std::string(VELMORA_SOURCE_DIR) +
                           "/tests/read/timeline_oracle.py' --expect '" + file().string() + "'");
  ASSERT_EQ(oracle.status, 0);
  // Parsing the script's output and writing it again gives both sides the same spacing, so only
  // content and field order can differ.
  EXPECT_EQ(statistics(), core::dump_line(core::parse_json(oracle.out)["stats"]));
}

// A path with no file must throw, not give the totals of an empty archive.
TEST(Statistics, MissingFileFailsAsDatabaseError) {
  testing::TempDir dir;
  EXPECT_THROW(archive_statistics(dir / "archive.sqlite3"), archive::DatabaseError);
}

}  // namespace
}  // namespace velmora::read
