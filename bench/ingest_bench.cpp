// ingest of visible records with 4 photos each, in batches of 30 with a job, beside a baseline
// that stores the same rows in the same transactions with plain INSERTs and no lookups. The
// lookups and merging should cost no more than 2x the baseline, into an empty archive and into one
// already holding 50 000 posts.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "archive/storage.h"
#include "core/crypto.h"

namespace {

namespace fs = std::filesystem;
using velmora::archive::Archive;
using velmora::archive::Transaction;
using velmora::core::Json;

// The timed loop stores one batch per iteration, so the reported time covers 30 records, 120
// photos and a single commit.
constexpr int kBatch = 30;
constexpr int kPrefilled = 50000;

// Only n varies between records: the tid, the post text and the photo URLs are all built from it.
// Different n therefore share no key or URL.
Json record(std::int64_t n) {
  const std::string tid = "tid" + std::to_string(n);
  Json photos = Json::array();
  for (int p = 0; p < 4; ++p) {
    // A photo is a list of two candidate URLs, /b before /m, which plain_insert stores whole in
    // one media row.
    photos.push_back(Json::array(
        {"https://a1.qpic.cn/psc?/V5" + tid + "_" + std::to_string(p) + "/b&ek=1&kp=1",
         "https://a1.qpic.cn/psc?/V5" + tid + "_" + std::to_string(p) + "/m&ek=1&kp=1"}));
  }
  return Json{{"source", "visible"},
              {"record_key", tid},
              {"source_id", tid},
              {"content", "今天天气很好，去公园散步了 " + tid},
              {"published_at", "2020-01-02T03:04:05+08:00"},
              {"photos", photos},
              {"author", {{"uin", "123456"}, {"nickname", "小明"}}},
              {"likes", Json::array()},
              {"comments", Json::array()},
              {"like_count", 0},
              {"comment_count", 0}};
}

// Advances the caller's counter, so successive batches never overlap: with next at 60 it returns
// records 60 to 89 and leaves 90.
Json batch(std::int64_t& next) {
  Json out = Json::array();
  for (int i = 0; i < kBatch; ++i) out.push_back(record(next++));
  return out;
}

// The same rows as ingest writes, with no lookups and no merging.
void plain_insert(Archive& archive, const Json& records, const std::string& job) {
  // One transaction spans the batch: 30 posts, 30 evidence rows, 120 media rows and the job update
  // commit together.
  Transaction tx(archive.db);
  auto post = archive.db.prepare(
      "INSERT INTO posts (id, source_id, content, published_at, created_at) VALUES (?, ?, ?, ?, "
      "?)");
  auto evidence = archive.db.prepare(
      "INSERT INTO evidence (post_id, source, record_key, payload) VALUES (?, ?, ?, ?)");
  auto media = archive.db.prepare(
      "INSERT INTO media (id, post_id, position, candidates) VALUES (?, ?, ?, ?)");
  for (const Json& r : records) {
    // The id is made here rather than by the database, because the evidence and media rows below
    // must refer to it.
    const std::string id = velmora::core::uuid4_hex();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    post.reset();
    post.bind_all(id, r["source_id"], r["content"], r["published_at"], velmora::archive::now())
        .run();
    evidence.reset();
    evidence.bind_all(id, r["source"], r["record_key"], velmora::core::dump_line(r)).run();
    std::int64_t position = 0;
    for (const Json& photo : r["photos"]) {
      media.reset();
      media.bind_all(velmora::core::uuid4_hex(), id, position++, velmora::core::dump_ascii(photo))
          .run();
    }
  }
  // Writes the same cursor content that run() hands to ingest.
  archive.db.run("UPDATE jobs SET cursor = ?, batches = batches + 1 WHERE id = ?",
                 std::string("{\"pos\": 1}"), job);
  tx.commit();
}

struct Bench {
  fs::path dir;
  std::unique_ptr<Archive> archive;
  std::string job;
  std::int64_t next = 0;

  // Fills through plain_insert for both variants, so they start from equal contents. Whole batches
  // are written, so 50000 becomes 1667 batches, or 50010 posts, and next then continues past them.
  Bench(const std::string& name, int prefilled) {
    dir =
        fs::temp_directory_path() / ("velmora-bench-" + name + "-" + velmora::core::random_hex(8));
    archive = std::make_unique<Archive>(dir);
    job = archive->create_job("online-trial");
    archive->transition(job, "running");
    while (next < prefilled) plain_insert(*archive, batch(next), job);
  }
  ~Bench() {
    // The archive must close its database before the folder under it is deleted.
    archive.reset();
    fs::remove_all(dir);
  }
};

void run(benchmark::State& state, bool baseline) {
  Bench bench(baseline ? "plain" : "ingest", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    // Building the JSON is kept out of the timing, since both variants need the same records.
    const Json records = batch(bench.next);
    state.ResumeTiming();
    if (baseline) {
      plain_insert(*bench.archive, records, bench.job);
    } else {
      bench.archive->ingest(records, bench.job, Json{{"pos", 1}});
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PlainInsert(benchmark::State& state) {
  run(state, true);
}
void BM_Ingest(benchmark::State& state) {
  run(state, false);
}

// The argument is only the starting size, as each iteration adds 30 posts.
BENCHMARK(BM_PlainInsert)->Arg(0)->Arg(kPrefilled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ingest)->Arg(0)->Arg(kPrefilled)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
