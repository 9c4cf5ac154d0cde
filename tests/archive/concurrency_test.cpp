// One thread ingests while photo workers write slots through their own connections and read-only
// connections read: nothing may fail with a lock error and nothing may be lost.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/storage.h"
#include "support/temp_dir.h"

namespace velmora::archive {
namespace {

using core::Json;

// The ingester adds 12 batches of 30 posts with 4 photos each, 360 posts and 1440 photos in all.
// Meanwhile four workers mark photos as saved and two readers watch the counts. Exceptions are
// caught inside each thread, since one that escaped would terminate the whole test program.
TEST(ArchiveConcurrency, IngestWorkersAndReadersShareOneArchive) {
  testing::TempDir dir;
  const auto root = dir / "123";
  { Archive create(root); }

  std::atomic<bool> ingesting{true};
  std::atomic<int> failures{0};
  std::atomic<std::int64_t> saved{0};
  constexpr int kBatches = 12;

  std::thread ingester([&] {
    try {
      Archive archive(root);
      const std::string job = archive.create_job("online-trial");
      archive.transition(job, "running");
      for (int b = 0; b < kBatches; ++b) {
        Json batch = Json::array();
        for (int i = 0; i < 30; ++i) {
          // Batch and index together, such as "3-17", make every record key unique, so the final
          // totals are plain products.
          const std::string tid = std::to_string(b) + "-" + std::to_string(i);
          Json photos = Json::array();
          for (int p = 0; p < 4; ++p) {
            photos.push_back(
                Json::array({"https://a1.qpic.cn/psc?/" + tid + "/" + std::to_string(p) + "/b"}));
          }
          batch.push_back(Json{{"source", "visible"},
                               {"record_key", tid},
                               {"source_id", tid},
                               {"content", "内容 " + tid},
                               {"published_at", "2020-01-01T00:00:00+08:00"},
                               {"photos", photos}});
        }
        archive.ingest(batch, job, Json{{"batch", b}});
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // A sanitized ingest holds the write lock many times longer, and back to back it starves
        // the workers, whose busy handler retries every 100 ms: a collection paces its pages.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
#endif
      }
      archive.transition(job, "completed");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "ingest: " << e.what();
      ++failures;
    }
    // Set after the catch block, so it is reached on failure too; otherwise the workers and
    // readers would loop forever and the joins below would hang.
    ingesting = false;
  });

  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    // `w` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, w] {
      try {
        while (true) {
          // Must be read before the query. If it were read after an empty result, the last batch
          // could be committed in between, and the worker would leave with its photos still
          // pending.
          const bool last_round = !ingesting;
          // Each worker opens its own connection per photo, as the download does.
          Archive archive(root);
          // The remainder splits the rows among the workers: rowid 10 belongs to worker 2. No two
          // workers go for the same photo, though they still compete for the database's write
          // lock.
          const auto slot = archive.db.row(
              "SELECT id FROM media WHERE state = 'pending' AND (rowid % 4) = ? LIMIT 1", w);
          if (!slot) {
            if (last_round) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
          }
          Transaction tx(archive.db);
          const auto changed = archive.db.run(
              "UPDATE media SET state = 'saved', local_path = 'media/x.jpg', width = 1, height = "
              "1, "
              "byte_size = 1 WHERE id = ? AND state = 'pending'",
              slot->at("id"));
          tx.commit();
          // Counted only after the commit, so the total can be held against the rows in the
          // database at the end.
          saved += changed;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "worker: " << e.what();
        ++failures;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      try {
        Connection db(root / "archive.sqlite3", Access::ReadOnly, std::chrono::seconds(2));
        std::int64_t last_posts = 0;
        while (ingesting) {
          // Each batch must become visible as a whole, so only multiples of 30 may appear: 60 is
          // fine, 45 would be a batch half written. The count may not fall between two reads
          // either.
          const auto posts = db.row("SELECT count(*) AS n FROM posts")->at("n").get<std::int64_t>();
          EXPECT_EQ(posts % 30, 0) << "a reader saw half a batch";
          EXPECT_GE(posts, last_posts);
          last_posts = posts;
          db.rows("SELECT state, count(*) FROM media GROUP BY state");
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "reader: " << e.what();
        ++failures;
      }
    });
  }
  // Once the ingester is done, the readers stop and the workers drain the photos still pending
  // before they end.
  ingester.join();
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures, 0);
  Archive archive(root);
  EXPECT_EQ(archive.db.row("SELECT count(*) AS n FROM posts")->at("n"), kBatches * 30);
  EXPECT_EQ(archive.db.row("SELECT count(*) AS n FROM media")->at("n"), kBatches * 30 * 4);
  // Compares what the workers counted with what the database kept; a difference would mean a lost
  // or doubly counted update. The next check makes sure that no photo was left over.
  EXPECT_EQ(archive.db.row("SELECT count(*) AS n FROM media WHERE state = 'saved'")->at("n"),
            saved.load());
  EXPECT_EQ(saved.load(), kBatches * 30 * 4);
  EXPECT_EQ(archive.db.row("SELECT batches FROM jobs")->at("batches"), kBatches);
}

}  // namespace
}  // namespace velmora::archive
