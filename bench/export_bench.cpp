// The offline export of a generated 20 000-post archive (about 54 000 evidence rows, a third of
// them history cards of 3-8 KB, 43 000 photo slots) without photo bytes (rows say saved, files are
// absent, so the export checks and reports every photo but copies none), beside the floor of
// merely reading the same rows in one read transaction and parsing their JSON with the reader the
// code reads them with (simdjson, core/stored_json). The export's extra cost is the timeline, the
// page and the JSON files: compare the two in one run.
// VELMORA_BENCH_POSTS changes the archive size for a quick look.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "archive/sqlite.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/stored_json.h"
#include "export/exporting.h"
#include "read/pages.h"
#include "read/stored_listings.h"
#include "read/timeline.h"
#include "tools/make_archive/make_archive.h"

namespace {

namespace fs = std::filesystem;
using velmora::archive::Access;
using velmora::archive::Connection;
using velmora::core::Json;

int posts() {
  const char* value = std::getenv("VELMORA_BENCH_POSTS");
  return value != nullptr ? std::atoi(value) : 20000;
}

// One archive for the whole run, made on first use and removed at exit.
struct Fixture {
  fs::path dir;
  fs::path root;
  velmora::make_archive::Summary summary;

  Fixture() {
    dir = fs::temp_directory_path() / ("velmora-export-bench-" + velmora::core::random_hex(8));
    root = dir / "10001";
    summary = velmora::make_archive::make_archive(
        root, {.posts = posts(), .seed = 1, .images = velmora::make_archive::Images::kSkip});
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  Connection open() const {
    return Connection(root / "archive.sqlite3", Access::ReadOnly, std::chrono::seconds(2));
  }
};

const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

void counters(benchmark::State& state) {
  const auto& summary = fixture().summary;
  state.counters["posts"] = static_cast<double>(summary.posts);
  state.counters["evidence"] = static_cast<double>(summary.evidence);
  state.counters["media"] = static_cast<double>(summary.media);
}

// The floor: every row the export reads, each stored JSON text parsed once by the fast reader
// (a floor parsed by the general reader would be slower than the code it bounds).
void BM_ReadAndParseRows(benchmark::State& state) {
  Connection db = fixture().open();
  for (auto _ : state) {
    std::size_t values = 0;
    velmora::archive::ReadTransaction transaction(db);
    for (const char* sql : {"SELECT id, source_id, content, published_at, created_at FROM posts",
                            "SELECT post_id, source, payload FROM evidence ORDER BY id",
                            "SELECT * FROM media ORDER BY position"}) {
      velmora::archive::Statement rows = db.prepare(sql);
      while (rows.step()) {
        Json row = rows.row_object();
        for (const char* column : {"payload", "candidates"}) {
          if (row.contains(column)) {
            row[column] = velmora::core::read_stored(row[column].get<std::string>());
          }
        }
        values += row.size();
        benchmark::DoNotOptimize(row);
      }
    }
    benchmark::DoNotOptimize(values);
  }
  counters(state);
}

// The part of the export that the timeline read model takes.
void BM_Timeline(benchmark::State& state) {
  Connection db = fixture().open();
  for (auto _ : state) {
    velmora::archive::ReadTransaction transaction(db);
    velmora::read::TimelineQuery query;
    query.limit = 1000000;
    benchmark::DoNotOptimize(velmora::read::timeline(db, query));
  }
  counters(state);
}

void export_each_iteration(benchmark::State& state) {
  Connection db = fixture().open();
  int n = 0;
  for (auto _ : state) {
    const fs::path out = fixture().dir / ("export-" + std::to_string(++n));
    benchmark::DoNotOptimize(velmora::exporting::export_archive(fixture().root, db, out));
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  counters(state);
}

// An archive whose posts all changed since its listings were stored (or that never stored any,
// as after its first collection): the export lists every post from its records.
void BM_ExportFromRecords(benchmark::State& state) {
  export_each_iteration(state);
}

// As after a start-up or a finished collection, which store the listings.
void BM_Export(benchmark::State& state) {
  {
    Connection writer(fixture().root / "archive.sqlite3", Access::ReadWrite,
                      std::chrono::seconds(2));
    velmora::read::store_listings(writer);
  }
  export_each_iteration(state);
}

BENCHMARK(BM_ReadAndParseRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Timeline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExportFromRecords)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
