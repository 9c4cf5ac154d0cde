#include "read/archive_view.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/storage.h"
#include "core/errors.h"
#include "core/json.h"
#include "read/statistics.h"
#include "read/stored_listings.h"
#include "support/temp_dir.h"

namespace velmora::read {
namespace {

using core::Json;

Json visible(const std::string& tid, const std::string& content, Json published) {
  return Json{{"source", "visible"}, {"record_key", tid},         {"source_id", tid},
              {"content", content},  {"published_at", published}, {"photos", Json::array()}};
}

archive::Connection read_only(const std::filesystem::path& root) {
  return archive::Connection(root / archive::kArchiveFile, archive::Access::ReadOnly,
                             std::chrono::milliseconds(2000));
}

// A view over accounts whose archives the test writes through their own connections, read as the
// HTTP server does: a fresh read-only connection per call.
class ArchiveViewTest : public ::testing::Test {
 protected:
  Json page(const std::filesystem::path& root, const TimelineQuery& query = {}) {
    archive::Connection db = read_only(root);
    return view.page(root, db, query);
  }

  testing::TempDir dir;
  ArchiveView view;
};

TEST(Revision, TracksTheDatabaseAndItsLog) {
  testing::TempDir dir;
  EXPECT_EQ(revision(dir.path()).to_json(), Json::parse("[null, null, null]"));

  archive::Archive archive(dir.path());
  const Revision opened = revision(dir.path());
  ASSERT_TRUE(opened.database && opened.wal && opened.wal_index);  // kept while it is open
  const Json shape = opened.to_json();
  EXPECT_EQ(shape[0].size(), 4u);
  EXPECT_EQ(shape[0][1], std::filesystem::file_size(dir / "archive.sqlite3"));

  archive.ingest(Json::array({visible("1", "a", nullptr)}));
  const Revision committed = revision(dir.path());
  EXPECT_NE(committed, opened);
  EXPECT_EQ(committed.database, opened.database);  // a commit only grows the log
  EXPECT_NE(committed.wal_index, opened.wal_index);
  EXPECT_EQ(revision(dir.path()), committed);
  archive.close();  // the last connection checkpoints and removes the log
  const Revision closed = revision(dir.path());
  EXPECT_FALSE(closed.wal);
  EXPECT_NE(closed.database, committed.database);

  std::ofstream(dir / "file") << "x";
  EXPECT_THROW(revision(dir / "file"), core::IOError);
}

TEST_F(ArchiveViewTest, RebuildsOncePerChangeAndPerAccount) {
  const auto first = dir / "111";
  const auto second = dir / "222";
  archive::Archive writer(first);
  writer.ingest(Json::array({visible("1", "一", "2020-01-01T00:00:00+08:00")}));
  archive::Archive other(second);
  other.ingest(Json::array({visible("9", "九", nullptr)}));

  struct Step {
    const char* what;
    std::function<Json()> call;
    std::uint64_t rebuilds;
    std::size_t total;
  } steps[] = {
      {"first poll", [&] { return page(first); }, 1, 1},
      {"unchanged", [&] { return page(first, {.search = "一"}); }, 1, 1},
      {"a commit in between",
       [&] {
         writer.ingest(Json::array({visible("2", "二", nullptr)}));
         return page(first);
       },
       2, 2},
      {"unchanged again", [&] { return page(first); }, 2, 2},
      {"another account", [&] { return page(second); }, 3, 1},
      {"the same account by another path", [&] { return page(dir / "." / "222"); }, 3, 1},
      {"back to the first", [&] { return page(first); }, 4, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const Json result = step.call();
    EXPECT_EQ(view.rebuilds_for_testing(), step.rebuilds);
    EXPECT_EQ(result["total"], step.total);
  }
}

// The first read after start-up creates the empty log and its index; that is no change of the
// data and must not cost a second rebuild.
TEST_F(ArchiveViewTest, FirstReadsAfterStartUpRebuildOnce) {
  {
    archive::Archive writer(dir.path());
    writer.ingest(Json::array({visible("1", "一", nullptr)}));
  }  // closing removes the log
  ASSERT_FALSE(std::filesystem::exists(dir / "archive.sqlite3-wal"));
  for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(page(dir.path())["total"], 1);
  EXPECT_EQ(view.rebuilds_for_testing(), 1u);

  archive::Archive writer(dir.path());
  writer.ingest(Json::array({visible("2", "二", nullptr)}));
  EXPECT_EQ(page(dir.path())["total"], 2);
  EXPECT_EQ(page(dir.path())["total"], 2);
  EXPECT_EQ(view.rebuilds_for_testing(), 2u);
}

// The view lists the posts at a rebuild and reads a post's likes, comments and other details
// when a page first shows it; after a change it reads again only the posts the archive's change
// log names. After every one of many batches (new posts and evidence, evidence and photo slots
// changed in place, replaced, moved to another post or deleted, posts edited and removed), with
// pages polled in between, every post, count and statistic the view shows must equal what a
// complete rebuild gives.
TEST_F(ArchiveViewTest, PagesEqualACompleteRebuildAfterEveryBatch) {
  archive::Archive writer(dir.path());
  // Rows whose post is gone still count in the statistics; let the test leave some.
  writer.db.exec("PRAGMA foreign_keys = OFF");
  std::mt19937 random(5);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int posts = 0;
  int evidence = 0;
  int stored_used = 0;
  auto post_id = [](int n) { return std::string(24, '0') + (std::to_string(10000000 + n)); };
  auto record = [&](int n) {
    Json likes = Json::array();
    for (int i = pick(4); i > 0; --i) {
      likes.push_back(
          Json{{"uin", std::to_string(pick(6))}, {"nickname", "友" + std::to_string(pick(9))}});
    }
    Json comments = Json::array();
    for (int i = pick(3); i > 0; --i) {
      comments.push_back(Json{{"uin", std::to_string(pick(4))},
                              {"content", "评论[em]e100[/em]" + std::to_string(pick(3))},
                              {"time", 1600000000 + pick(5)}});
    }
    const char* categories[] = {"posts", "gifts", "", "blogs"};
    return Json{{"source", "history"},
                {"likes", likes},
                {"comments", comments},
                {"like_count", pick(6)},
                {"author", Json{{"uin", std::to_string(n)}, {"nickname", "作者"}}},
                {"title", pick(3) == 0 ? "标题" : ""},
                {"notification_action", pick(2) == 0 ? "赞了" : "评论了"},
                {"relation", pick(4) == 0 ? "mentioned" : "self"},
                {"category", categories[pick(4)]},
                {"interaction_time", 1500000000 + pick(100000000)}};
  };
  auto complete = [&] {
    archive::Connection db = read_only(dir.path());
    archive::ReadTransaction read(db);
    Json all = Json::array();
    for (const TimelineEntry& entry : full_timeline(db, Detail::kFull).entries) {
      all.push_back(entry.to_json());
    }
    return all;
  };
  for (int batch = 0; batch < 25; ++batch) {
    SCOPED_TRACE(batch);
    {
      archive::Transaction tx(writer.db);
      for (int i = pick(5); i > 0; --i, ++posts) {
        writer.db.run("INSERT INTO posts VALUES (?, ?, ?, ?, '2024-01-01T00:00:00+00:00')",
                      post_id(posts), std::to_string(posts), "第" + std::to_string(posts) + "条",
                      pick(3) == 0
                          ? Json()
                          : Json("2019-03-0" + std::to_string(1 + pick(9)) + "T07:06:40+08:00"));
      }
      for (int i = posts == 0 ? 0 : 1 + pick(6); i > 0; --i, ++evidence) {
        writer.db.run(
            "INSERT INTO evidence (post_id, source, record_key, payload) VALUES (?, ?, ?, ?)",
            post_id(pick(posts)), "history", std::to_string(evidence),
            core::dump_line(record(evidence)));
      }
      for (int i = evidence == 0 ? 0 : pick(3); i > 0; --i) {  // seen again, changed in place
        writer.db.run("UPDATE evidence SET payload = ? WHERE id = ?",
                      core::dump_line(record(batch)), 1 + pick(evidence));
      }
      if (posts > 0) {
        // A replaced row may have belonged to another post, which changes too.
        writer.db.run(
            "INSERT OR REPLACE INTO media (id, post_id, position, candidates, state) "
            "VALUES (?, ?, ?, ?, ?)",
            "m" + std::to_string(pick(posts)), post_id(pick(posts)), pick(2),
            core::dump_ascii(Json::array({"https://a.qpic.cn/x"})),
            std::array{"saved", "pending", "failed"}[pick(3)]);
      }
      if (evidence > 0 && pick(3) == 0) {  // moved to another post: both change
        writer.db.run("UPDATE evidence SET post_id = ? WHERE id = ?", post_id(pick(posts)),
                      1 + pick(evidence));
      }
      if (posts > 0 && pick(3) == 0) {
        writer.db.run("UPDATE posts SET content = ?, published_at = ? WHERE id = ?",
                      "改" + std::to_string(batch), pick(2) ? Json() : Json("2030-01-01T00:00:00Z"),
                      post_id(pick(posts)));
      }
      if (pick(4) == 0) writer.db.run("DELETE FROM evidence WHERE id = ?", 1 + pick(evidence + 1));
      if (pick(4) == 0)
        writer.db.run("DELETE FROM media WHERE post_id = ?", post_id(pick(posts + 1)));
      if (posts > 0 && pick(5) == 0) {
        // Its evidence and slots stay behind: they still count in the statistics.
        writer.db.run("DELETE FROM posts WHERE id = ?", post_id(pick(posts)));
      }
      tx.commit();
    }
    // Listings stored now and then, as start-ups store them: a cold reader then reads those of
    // the posts unchanged since and the records of the rest.
    if (pick(2) == 0) store_listings(writer.db);
    page(dir.path(), {.limit = 3, .offset = pick(5)});  // details for a few posts only
    page(dir.path(), {.search = "1", .limit = 2});
    const Json shown = page(dir.path(), {.limit = 1000});
    const Json& all = shown["posts"];
    const Json want = complete();
    ASSERT_EQ(all.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(core::dump_line(all[i]), core::dump_line(want[i])) << i;
    }
    ArchiveView fresh;
    archive::Connection db = read_only(dir.path());
    const Json rebuilt = fresh.page(dir.path(), db, {.limit = 1000});
    ASSERT_EQ(rebuilt["posts"].size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(core::dump_line(rebuilt["posts"][i]), core::dump_line(want[i])) << i;
    }
    {
      archive::ReadTransaction read(db);
      stored_used += stored_timeline(db).has_value();
    }
    EXPECT_EQ(shown["category_counts"], rebuilt["category_counts"]);
    EXPECT_EQ(shown["stats"], rebuilt["stats"]);
    EXPECT_EQ(shown["stats"], archive_statistics(dir / "archive.sqlite3"));
  }
  EXPECT_GE(posts, 20);
  EXPECT_GE(stored_used, 10);
  EXPECT_EQ(view.full_builds_for_testing(), 1u) << "a change was not read post by post";
  EXPECT_GE(view.rebuilds_for_testing(), 25u);
}

// An archive whose change log is incomplete (a writer of an older version opened it, or a trigger
// is missing) is rebuilt completely after each change, until a writer of this version restores it.
TEST_F(ArchiveViewTest, WithoutAChangeLogEveryChangeRebuildsCompletely) {
  {
    archive::Archive writer(dir.path());
    writer.ingest(Json::array({visible("1", "一", nullptr)}));
    writer.db.exec("DROP TRIGGER media_changes_update");
    ASSERT_EQ(page(dir.path())["total"], 1);
    writer.ingest(Json::array({visible("2", "二", nullptr)}));
    EXPECT_EQ(page(dir.path())["total"], 2);
    EXPECT_EQ(view.full_builds_for_testing(), 2u);
  }
  archive::Archive writer(dir.path());  // restores the log
  ASSERT_EQ(page(dir.path())["total"], 2);
  const std::uint64_t full = view.full_builds_for_testing();
  writer.ingest(Json::array({visible("3", "三", nullptr)}));
  EXPECT_EQ(page(dir.path())["total"], 3);
  EXPECT_EQ(view.full_builds_for_testing(), full);
}

TEST_F(ArchiveViewTest, FiltersTheCachedTimeline) {
  archive::Archive writer(dir.path());
  writer.ingest(Json::array({
      visible("1", "猫 2019", "2019-06-01T12:00:00+08:00"),
      visible("2", "猫 2020", "2020-06-01T12:00:00+08:00"),
      visible("3", "狗 2020", "2020-07-01T12:00:00+08:00"),
      visible("4", "猫 无时间", nullptr),
      visible("5", "狗 无时间", nullptr),
  }));
  writer.ingest(Json::array({Json{{"source", "related-history"},
                                  {"record_key", "r"},
                                  {"source_id", "3"},
                                  {"content", ""},
                                  {"published_at", nullptr},
                                  {"relation", "mentioned"},
                                  {"photos", {{"https://a.qpic.cn/3"}}}}}));
  const Json all = page(dir.path(), {.limit = 100});
  const Json counts = all["category_counts"];
  const Json stats = all["stats"];
  EXPECT_EQ(core::dump_line(counts), R"({"posts": 4, "interactions": 1, "gifts": 0, "blogs": 0})");
  EXPECT_EQ(stats, archive_statistics(dir / "archive.sqlite3"));
  EXPECT_EQ(stats["posts"], 5);

  struct Case {
    TimelineQuery query;
    const char* contents;
    std::size_t total;
    const char* years;
  } cases[] = {
      {{.limit = 2, .offset = 1}, R"(["猫 2020", "猫 2019"])", 5, R"(["2020", "2019"])"},
      {{.search = "猫", .limit = 100},
       R"(["猫 2020", "猫 2019", "猫 无时间"])",
       3,
       R"(["2020", "2019"])"},
      // A search that matches one year keeps that year even when a year filter empties posts.
      {{.search = "狗", .year = "2019", .limit = 100}, "[]", 0, R"(["2020"])"},
      {{.year = "未知", .limit = 100}, R"(["猫 无时间", "狗 无时间"])", 2, R"(["2020", "2019"])"},
      {{.year = "2020", .limit = 100}, R"(["狗 2020", "猫 2020"])", 2, R"(["2020", "2019"])"},
      {{.search = "无时间", .limit = 100}, R"(["猫 无时间", "狗 无时间"])", 2, "[]"},
      {{.limit = 100, .photos_only = true}, R"(["狗 2020"])", 1, R"(["2020", "2019"])"},
      {{.limit = 100, .category = "interactions"}, R"(["狗 2020"])", 1, R"(["2020"])"},
      {{.limit = 100, .category = "gifts"}, "[]", 0, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.search + "|" + c.query.year + "|" + c.query.category);
    const Json result = page(dir.path(), c.query);
    // Posts without time come in id order, and ids are random here: compare as sets.
    std::vector<std::string> contents;
    for (const Json& post : result["posts"]) contents.push_back(post["content"]);
    std::vector<std::string> want = core::parse_json(c.contents);
    std::sort(contents.begin(), contents.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(contents, want);
    EXPECT_EQ(result["total"], c.total);
    EXPECT_EQ(core::dump_line(result["years"]), c.years);
    EXPECT_EQ(result["category_counts"], counts);
    EXPECT_EQ(result["stats"], stats);
  }
  EXPECT_EQ(view.rebuilds_for_testing(), 1u);
}

TEST_F(ArchiveViewTest, FailedRebuildKeepsTheCacheAndIsTriedAgain) {
  archive::Archive writer(dir.path());
  writer.ingest(Json::array({visible("1", "好", nullptr)}));
  ASSERT_EQ(page(dir.path())["total"], 1);

  const std::string post_id = writer.db.row("SELECT id FROM posts")->at("id");
  writer.db.run(
      "INSERT INTO evidence (post_id, source, record_key, payload) VALUES (?, 'x', 'k', "
      "'not json')",
      post_id);
  EXPECT_THROW(page(dir.path()), core::ValueError);
  EXPECT_THROW(page(dir.path()), core::ValueError);  // tried again, not cached
  EXPECT_EQ(view.rebuilds_for_testing(), 1u);

  writer.db.run("DELETE FROM evidence WHERE record_key = 'k'");
  writer.ingest(Json::array({visible("2", "又", nullptr)}));
  EXPECT_EQ(page(dir.path())["total"], 2);
  EXPECT_EQ(view.rebuilds_for_testing(), 2u);

  archive::Connection db = read_only(dir.path());
  EXPECT_THROW(view.page(dir / "missing", db), core::IOError);
  EXPECT_EQ(page(dir.path())["total"], 2);
  EXPECT_EQ(view.rebuilds_for_testing(), 2u);
}

// The archive file replaced by another account's while the view is warm: copied over in place
// (the inode stays, as plain cp keeps it, and as ext4 hands a freed inode to the next file), once
// with the old modification time kept as cp -p keeps it. The view must show the new file alone.
TEST_F(ArchiveViewTest, RebuildsWhenTheArchiveFileIsReplaced) {
  for (const bool keep_time : {false, true}) {
    SCOPED_TRACE(keep_time);
    const std::filesystem::path live = dir / (keep_time ? "live-kept-time" : "live");
    const std::filesystem::path other = dir / (keep_time ? "other-kept-time" : "other");
    {
      archive::Archive writer(live);
      writer.ingest(Json::array({visible("a1", "甲一", nullptr), visible("a2", "甲二", nullptr)}));
    }
    {
      archive::Archive writer(other);
      for (int batch = 0; batch < 3; ++batch) {
        writer.ingest(Json::array({visible("b" + std::to_string(batch), "乙", nullptr)}));
      }
    }
    ASSERT_EQ(page(live)["total"], 2);

    const std::filesystem::path file = live / archive::kArchiveFile;
    const auto inode = [&] { return revision(live).database->inode; };
    const std::uint64_t before = inode();
    const auto written = std::filesystem::last_write_time(file);
    std::filesystem::copy_file(other / archive::kArchiveFile, file,
                               std::filesystem::copy_options::overwrite_existing);
    if (keep_time) std::filesystem::last_write_time(file, written);
    ASSERT_EQ(inode(), before);

    const Json shown = page(live);
    EXPECT_EQ(shown["total"], 3);
    std::set<std::string> contents;
    for (const Json& post : shown["posts"]) contents.insert(post["content"].get<std::string>());
    EXPECT_EQ(contents, std::set<std::string>{"乙"});
  }
}

// One writer commits batches through its own Archive while readers poll the shared view, each
// with fresh read-only connections. For every revision a reader saw unchanged around its call
// (a "stable" revision), the view must have rebuilt for it and shown the posts committed by then;
// no revision may be rebuilt twice. Together: exactly one rebuild per revision change.
TEST(ArchiveViewConcurrency, RebuildsExactlyOncePerRevisionWhileBatchesCommit) {
  testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  archive::Archive(root).close();

  constexpr int kBatches = 30;
  constexpr int kPerBatch = 4;
  constexpr int kReaders = 3;

  ArchiveView view;
  std::vector<std::string> rebuilt;  // written by the observer under the view's lock
  view.set_rebuild_observer_for_testing(
      [&](const Revision& revision) { rebuilt.push_back(revision.to_json().dump()); });

  std::mutex mutex;
  // Revision → posts, as the writer left each batch.
  std::map<std::string, std::int64_t> committed;
  std::vector<std::pair<std::string, std::int64_t>> stable;  // what readers saw
  std::atomic<bool> opened = false;
  std::atomic<bool> writing_done = false;
  std::atomic<int> readers_done = 0;

  std::thread writer([&] {
    archive::Archive archive(root);
    {
      std::lock_guard lock(mutex);
      committed[revision(root).to_json().dump()] = 0;
    }
    opened = true;  // opening commits several times; readers start after it
    for (int batch = 0; batch < kBatches; ++batch) {
      Json records = Json::array();
      for (int i = 0; i < kPerBatch; ++i) {
        const std::string tid = std::to_string(batch * kPerBatch + i);
        records.push_back(visible(tid, "第" + tid, "2021-01-01T00:00:00+08:00"));
      }
      archive.ingest(records);
      {
        std::lock_guard lock(mutex);
        committed[revision(root).to_json().dump()] = (batch + 1) * kPerBatch;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(batch % 3));
    }
    writing_done = true;
    // Closing checkpoints the log; wait until the readers are done so that every revision they
    // can see is one the writer recorded.
    while (readers_done < kReaders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bool last = false;
      while (!last) {
        last = writing_done;
        const std::string before = revision(root).to_json().dump();
        archive::Connection db = read_only(root);
        const Json result = view.page(root, db, {.limit = 1});
        const std::string after = revision(root).to_json().dump();
        if (before == after) {
          std::lock_guard lock(mutex);
          stable.emplace_back(before, result["total"].get<std::int64_t>());
        }
      }
      ++readers_done;
    });
  }
  for (auto& reader : readers) reader.join();
  writer.join();

  const std::set<std::string> distinct(rebuilt.begin(), rebuilt.end());
  EXPECT_EQ(distinct.size(), rebuilt.size()) << "a revision was rebuilt twice";
  EXPECT_EQ(view.rebuilds_for_testing(), rebuilt.size());
  EXPECT_GE(rebuilt.size(), 2u);
  ASSERT_FALSE(stable.empty());
  std::size_t known = 0;
  for (const auto& [seen, total] : stable) {
    EXPECT_TRUE(distinct.count(seen)) << "no rebuild for a revision a reader saw: " << seen;
    if (committed.count(seen)) {
      ++known;
      EXPECT_EQ(total, committed[seen]) << "stale posts for " << seen;
    } else {
      // A commit in progress: its log written, not yet visible. Batches show whole or not at all.
      EXPECT_EQ(total % kPerBatch, 0) << seen;
    }
  }
  EXPECT_GT(known, 0u);
  RecordProperty("rebuilds", static_cast<int>(rebuilt.size()));
  RecordProperty("stable_observations", static_cast<int>(stable.size()));
  EXPECT_EQ(stable.back().second, kBatches * kPerBatch);
}

// ---- Reads beyond the listed page: forgiving search, facets, memories, people, one post. ----

// An account "10001" with posts in several years, comments and replies holding words the texts
// do not, likers, and photos in every state.
class ArchiveReadsTest : public ArchiveViewTest {
 protected:
  void SetUp() override {
    archive::Archive writer(root);
    auto post = [](const std::string& tid, const std::string& content, Json published,
                   Json likes = Json::array(), Json comments = Json::array()) {
      Json record = visible(tid, content, std::move(published));
      record["author"] = {{"uin", "10001"}, {"nickname", "我"}};
      record["likes"] = std::move(likes);
      record["comments"] = std::move(comments);
      return record;
    };
    const Json ming = {{"uin", "20002"}, {"nickname", "小明"}};
    Json one =
        post("1", "Good Morning 杭州", "2024-03-08T09:00:00+08:00", {ming},
             {{{"uin", "30003"},
               {"nickname", "阿花"},
               {"content", "西湖 Ｎｉｃｅ"},
               {"time", 1},
               {"replies", {{{"uin", "20002"}, {"nickname", "小明"}, {"content", "同去"}}}}}});
    one["photos"] = {{"https://a.qpic.cn/1"}, {"https://a.qpic.cn/2"}, {"https://a.qpic.cn/3"}};
    Json two =
        post("2", "晚饭", "2023-03-08T20:00:00+08:00", Json::array(),
             {{{"uin", "20002"}, {"nickname", "小明"}, {"content", "good food"}, {"time", 2}}});
    two["photos"] = {{"https://a.qpic.cn/4"}};
    writer.ingest(Json::array({one, two, post("3", "GOOD day", "2023-05-01T10:00:00+08:00"),
                               post("4", "闰日", "2020-02-29T12:00:00+08:00"),
                               post("5", "无时间 good", nullptr),
                               post("6", "跨年", "2021-12-31T23:00:00+08:00")}));
    // Post 1: one photo saved, one failed, one pending; post 2: its one photo saved.
    writer.db.run(
        "UPDATE media SET state = 'saved', sha256 = printf('%064d', position) WHERE position = 0");
    writer.db.run("UPDATE media SET state = 'failed', error = 'OSError' WHERE position = 1");
    writer.close();
  }

  Json read(const TimelineQuery& query) {
    TimelineQuery wanted = query;
    wanted.limit = 100;
    return page(root, wanted);
  }
  std::vector<std::string> contents(const Json& posts) {
    std::vector<std::string> out;
    for (const Json& post : posts) out.push_back(post["content"]);
    return out;
  }
  std::string id_of(const std::string& content) {
    const Json all = read({});
    for (const Json& post : all["posts"]) {
      if (post["content"] == content) return post["id"];
    }
    return "";
  }

  const std::filesystem::path root = dir / "10001";
};

TEST_F(ArchiveReadsTest, ForgivingSearchFindsWordsAnywhereAndSaysWhere) {
  struct Case {
    std::string q;
    std::vector<std::string> contents;  // in timeline order
    const char* matches;                // of the first post, when set
  } cases[] = {
      {"good", {"Good Morning 杭州", "GOOD day", "晚饭", "无时间 good"}, R"(["text"])"},
      {"ＧＯＯＤ　ＭＯＲＮＩＮＧ", {"Good Morning 杭州"}, R"(["text"])"},
      {"morning good", {"Good Morning 杭州"}, nullptr},  // any order
      {"nice 西湖", {"Good Morning 杭州"}, R"(["comment"])"},
      {"同去", {"Good Morning 杭州"}, R"(["reply"])"},
      {"小明", {"Good Morning 杭州", "晚饭"}, R"(["name"])"},
      {"20002 food", {"晚饭"}, R"(["comment", "name"])"},
      {"good 杭州 nothing", {}, nullptr},  // every word is needed
      {"   ", {"Good Morning 杭州", "GOOD day", "晚饭", "跨年", "闰日", "无时间 good"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const Json result = read({.q = c.q});
    EXPECT_EQ(contents(result["posts"]), c.contents);
    EXPECT_EQ(result["total"], c.contents.size());
    if (c.matches != nullptr) {
      ASSERT_FALSE(c.contents.empty());
      const std::string id = id_of(c.contents[0]);
      ASSERT_TRUE(result["matches"].contains(id)) << result["matches"].dump();
      EXPECT_EQ(core::dump_line(result["matches"].at(id)), c.matches);
    }
  }
  // The listed search keeps its case-sensitive rule, also beside `q`.
  EXPECT_EQ(contents(read({.search = "good"})["posts"]), std::vector<std::string>{"无时间 good"});
  EXPECT_EQ(contents(read({.search = "GOOD", .q = "day"})["posts"]),
            std::vector<std::string>{"GOOD day"});
  EXPECT_FALSE(read({}).contains("matches"));
}

TEST_F(ArchiveReadsTest, FacetsCountEachDimensionWithEveryOtherFilter) {
  struct Case {
    TimelineQuery query;
    std::vector<std::string> contents;
    const char* facets;
    const char* saved;
  } cases[] = {
      {{.facets = true},
       {"Good Morning 杭州", "GOOD day", "晚饭", "跨年", "闰日", "无时间 good"},
       R"({"categories": {"posts": 6, "interactions": 0, "gifts": 0, "blogs": 0}, )"
       R"("years": {"2024": 1, "2023": 2, "2021": 1, "2020": 1, "未知": 1}, "months": {}})",
       R"({"total": 2, "before": 0})"},
      {{.year = "2023", .q = "good", .facets = true},
       {"GOOD day", "晚饭"},
       R"({"categories": {"posts": 2, "interactions": 0, "gifts": 0, "blogs": 0}, )"
       R"("years": {"2024": 1, "2023": 2, "未知": 1}, "months": {"1": 0, "2": 0, "3": 1, )"
       R"("4": 0, "5": 1, "6": 0, "7": 0, "8": 0, "9": 0, "10": 0, "11": 0, "12": 0}})",
       R"({"total": 1, "before": 0})"},
      // The month selects; its own facet still counts every month of the year.
      {{.year = "2023", .month = 5, .q = "good", .facets = true},
       {"GOOD day"},
       R"({"categories": {"posts": 1, "interactions": 0, "gifts": 0, "blogs": 0}, )"
       R"("years": {"2024": 1, "2023": 2, "未知": 1}, "months": {"1": 0, "2": 0, "3": 1, )"
       R"("4": 0, "5": 1, "6": 0, "7": 0, "8": 0, "9": 0, "10": 0, "11": 0, "12": 0}})",
       R"({"total": 0, "before": 0})"},
      {{.limit = 1, .offset = 1, .photos_only = true, .facets = true},
       {"晚饭"},
       R"({"categories": {"posts": 2, "interactions": 0, "gifts": 0, "blogs": 0}, )"
       R"("years": {"2024": 1, "2023": 1}, "months": {}})",
       R"({"total": 2, "before": 1})"},
      {{.category = "gifts", .facets = true},
       {},
       R"({"categories": {"posts": 6, "interactions": 0, "gifts": 0, "blogs": 0}, )"
       R"("years": {}, "months": {}})",
       R"({"total": 0, "before": 0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.q + "|" + c.query.year + "|" + std::to_string(c.query.month));
    TimelineQuery query = c.query;
    if (query.limit == 30) query.limit = 100;
    const Json result = page(root, query);
    EXPECT_EQ(contents(result["posts"]), c.contents);
    EXPECT_EQ(core::dump_line(result["facets"]), c.facets);
    EXPECT_EQ(core::dump_line(result["saved_photos"]), c.saved);
  }
  EXPECT_FALSE(read({}).contains("facets"));
}

TEST_F(ArchiveReadsTest, PersonAndUnsavedPhotosSelectPosts) {
  struct Case {
    TimelineQuery query;
    std::vector<std::string> contents;
  } cases[] = {
      {{.person = "20002"}, {"Good Morning 杭州", "晚饭"}},  // liked and replied; commented
      {{.person = "30003"}, {"Good Morning 杭州"}},
      {{.person = "99999"}, {}},
      {{.person = "10001"},
       {"Good Morning 杭州", "GOOD day", "晚饭", "跨年", "闰日", "无时间 good"}},
      {{.unsaved = true}, {"Good Morning 杭州"}},
      {{.year = "2023", .month = 3}, {"晚饭"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.person);
    EXPECT_EQ(contents(read(c.query)["posts"]), c.contents);
  }
  // Each unsaved photo carries its state and reason.
  const Json media = read({.unsaved = true})["posts"][0]["media"];
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[1]["state"], "failed");
  EXPECT_EQ(media[1]["error"], "OSError");
  EXPECT_EQ(media[2]["state"], "pending");
}

TEST_F(ArchiveReadsTest, MemoriesShowTheDayInEarlierYearsOrTheNearestDay) {
  struct Case {
    MemoriesQuery query;
    const char* shown;  // nullptr: none
    bool is_today;
    const char* groups;  // "year:years_ago:content|..."
  } cases[] = {
      {{3, 8, 2027}, "03-08", true, "2024:3:Good Morning 杭州|2023:4:晚饭"},
      {{3, 8, 2024}, "03-08", true, "2023:1:晚饭"},  // the reference year itself is left out
      {{2, 29, 2027}, "02-29", true, "2020:7:闰日"},
      {{3, 1, 2027}, "02-29", false, "2020:7:闰日"},  // the nearest day, one before
      {{3, 11, 2027}, "03-08", false, "2024:3:Good Morning 杭州|2023:4:晚饭"},
      {{1, 1, 2027}, "12-31", false, "2021:6:跨年"},  // across the year's end
      {{3, 8, 2020}, nullptr, false, ""},             // no earlier year has any post
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.query.month) + "-" + std::to_string(c.query.day));
    archive::Connection db = read_only(root);
    const Json answer = view.memories(root, db, c.query);
    EXPECT_EQ(answer["shown"], c.shown ? Json(c.shown) : Json());
    EXPECT_EQ(answer["is_today"], c.is_today);
    std::string groups;
    std::int64_t total = 0;
    for (const Json& group : answer["groups"]) {
      for (const Json& post : group["posts"]) {
        if (!groups.empty()) groups += "|";
        groups += group["year"].get<std::string>() + ":" + group["years_ago"].dump() + ":" +
                  post["content"].get<std::string>();
      }
      EXPECT_EQ(group["count"], group["posts"].size());
      total += group["count"].get<std::int64_t>();
    }
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(answer["total"], total);
  }
  archive::Connection db = read_only(root);
  const Json cut = view.memories(root, db, {3, 8, 2027, 1});
  EXPECT_EQ(cut["total"], 2);
  EXPECT_EQ(cut["groups"][0]["posts"].size(), 1u);
  EXPECT_EQ(cut["groups"][1]["posts"].size(), 0u);
  EXPECT_EQ(cut["groups"][1]["count"], 1);
}

TEST_F(ArchiveReadsTest, PeopleAreCountedAndFoundByNicknameOrNumber) {
  auto people = [&](const PeopleQuery& query) {
    archive::Connection db = read_only(root);
    return core::dump_line(view.people(root, db, query));
  };
  // 20002: a like and a reply on post 1, a comment on post 2; the account itself is not listed.
  const std::string everyone =
      R"({"people": [{"uin": "20002", "nickname": "小明", "likes": 1, "comments": 2, "posts": 2}, )"
      R"({"uin": "30003", "nickname": "阿花", "likes": 0, "comments": 1, "posts": 1}], "total": 2})";
  EXPECT_EQ(people({}), everyone);
  EXPECT_EQ(people({.q = "  "}), everyone);
  EXPECT_EQ(people({.q = "阿"}),
            R"({"people": [{"uin": "30003", "nickname": "阿花", "likes": 0, "comments": 1, )"
            R"("posts": 1}], "total": 1})");
  EXPECT_EQ(people({.q = "0002"}),
            R"({"people": [{"uin": "20002", "nickname": "小明", "likes": 1, "comments": 2, )"
            R"("posts": 2}], "total": 1})");
  EXPECT_EQ(people({.limit = 1, .offset = 1}),
            R"({"people": [{"uin": "30003", "nickname": "阿花", "likes": 0, "comments": 1, )"
            R"("posts": 1}], "total": 2})");
  EXPECT_EQ(people({.q = "nobody"}), R"({"people": [], "total": 0})");
}

TEST_F(ArchiveReadsTest, OnePostWithItsPlaceAndARandomOne) {
  const Json all = read({})["posts"];
  archive::Connection db = read_only(root);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::optional<Json> one = view.post(root, db, all[i]["id"].get<std::string>());
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)["post"], all[i]);
    EXPECT_EQ((*one)["position"], i);
    EXPECT_EQ((*one)["total"], all.size());
  }
  EXPECT_FALSE(view.post(root, db, std::string(32, '0')));
  const Json chosen = view.random_post(root, db);
  EXPECT_NE(std::find(all.begin(), all.end(), chosen), all.end());
}

// A cold view cuts its first page from the stored order keys and reads only the shown posts
// whole; every later read answers as from the whole listing, and a change is read post by post.
TEST_F(ArchiveReadsTest, AFirstPageFromStoredKeysAnswersEveryReadAsTheWholeListing) {
  {
    archive::Archive writer(root);
    store_listings(writer.db);
  }
  struct Read {
    const char* name;
    std::function<Json(ArchiveView&, archive::Connection&)> answer;
  };
  const std::string second = id_of("晚饭");
  const std::vector<Read> reads = {
      {"all", [&](ArchiveView& v, auto& db) { return v.page(root, db, {.limit = 100}); }},
      {"photos", [&](ArchiveView& v, auto& db) { return v.page(root, db, {.photos_only = true}); }},
      {"search", [&](ArchiveView& v, auto& db) { return v.page(root, db, {.q = "good"}); }},
      {"facets", [&](ArchiveView& v,
                     auto& db) { return v.page(root, db, {.year = "2024", .facets = true}); }},
      {"month",
       [&](ArchiveView& v, auto& db) { return v.page(root, db, {.year = "2023", .month = 3}); }},
      {"unsaved", [&](ArchiveView& v, auto& db) { return v.page(root, db, {.unsaved = true}); }},
      {"post", [&](ArchiveView& v, auto& db) { return v.post(root, db, second).value_or(Json()); }},
      {"memories",
       [&](ArchiveView& v, auto& db) {
         return v.memories(root, db, {.month = 3, .day = 8, .reference_year = 2025});
       }},
      {"people", [&](ArchiveView& v, auto& db) { return v.people(root, db, {}); }},
  };
  ArchiveView whole;
  archive::Connection db = read_only(root);
  whole.page(root, db, {.facets = true});  // reads every entry whole
  for (const Read& read : reads) {
    SCOPED_TRACE(read.name);
    ArchiveView keyed;
    EXPECT_EQ(keyed.page(root, db, {.limit = 1})["posts"],
              whole.page(root, db, {.limit = 1})["posts"]);
    EXPECT_EQ(core::dump_line(read.answer(keyed, db)), core::dump_line(read.answer(whole, db)));
  }

  ArchiveView keyed;
  const Json before = keyed.page(root, db, {.limit = 1});
  EXPECT_EQ(before["stats"], archive_statistics(root / "archive.sqlite3"));
  {
    archive::Archive writer(root);
    writer.ingest(Json::array({visible("7", "新的一条", "2025-01-01T08:00:00+08:00")}));
  }
  archive::Connection after = read_only(root);
  const Json changed = keyed.page(root, after, {.limit = 100});
  EXPECT_EQ(changed["total"], before["total"].get<int>() + 1);
  EXPECT_EQ(changed["stats"], archive_statistics(root / "archive.sqlite3"));
  EXPECT_EQ(core::dump_line(changed),
            core::dump_line(ArchiveView().page(root, after, {.limit = 100})));
  EXPECT_EQ(keyed.full_builds_for_testing(), 1u) << "the change was not read post by post";
}

TEST_F(ArchiveReadsTest, SearchFollowsEveryCommitAndAnIndexReadAhead) {
  view.prepare_search(root);
  EXPECT_EQ(contents(read({.q = "西湖"})["posts"]), std::vector<std::string>{"Good Morning 杭州"});
  {
    archive::Archive writer(root);
    Json later = visible("7", "又一条", "2024-04-01T09:00:00+08:00");
    later["comments"] = {{{"uin", "40004"}, {"nickname", "新朋友"}, {"content", "西湖 again"}}};
    writer.ingest(Json::array({later}));
  }
  EXPECT_EQ(contents(read({.q = "西湖"})["posts"]),
            (std::vector<std::string>{"又一条", "Good Morning 杭州"}));
  EXPECT_EQ(contents(read({.person = "40004"})["posts"]), std::vector<std::string>{"又一条"});
}

}  // namespace
}  // namespace velmora::read
