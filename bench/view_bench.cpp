// The archive view at scale: the first page a start serves (a fresh view over stored listings),
// beside the floor of reading the stored listings alone; one keystroke of the forgiving search
// with its facets, one month jump and the memories of a day, on a view already built; and the
// one pass that reads the search index (comments, replies and names of every post).
//
// The archive is not generated here: VELMORA_VIEW_ARCHIVE names an account folder made by
// tools/make_archive (e.g. --posts 100000) and opened once by `velmora serve` (which stores the
// listings). Only read-only connections are used, but SQLite may add its -shm file: point it at a
// copy. Without the variable every benchmark is skipped.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "archive/sqlite.h"
#include "archive/storage.h"
#include "read/archive_view.h"
#include "read/post_search.h"
#include "read/stored_listings.h"

namespace {

namespace fs = std::filesystem;
using velmora::archive::Access;
using velmora::archive::Connection;
using velmora::archive::ReadTransaction;
using velmora::read::ArchiveView;
using velmora::read::TimelineQuery;

std::optional<fs::path> account() {
  const char* folder = std::getenv("VELMORA_VIEW_ARCHIVE");
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  return fs::path(folder);
}

Connection open(const fs::path& root) {
  return Connection(root / velmora::archive::kArchiveFile, Access::ReadOnly,
                    std::chrono::milliseconds(2000));
}

bool skipped(benchmark::State& state, std::optional<fs::path>& root) {
  root = account();
  if (!root) state.SkipWithError("set VELMORA_VIEW_ARCHIVE to an account folder");
  return !root;
}

void BM_FirstPage(benchmark::State& state) {
  std::optional<fs::path> root;
  if (skipped(state, root)) return;
  for (auto _ : state) {
    ArchiveView view;
    Connection db = open(*root);
    benchmark::DoNotOptimize(view.page(*root, db, {}));
  }
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StoredListingsFloor(benchmark::State& state) {
  std::optional<fs::path> root;
  if (skipped(state, root)) return;
  for (auto _ : state) {
    Connection db = open(*root);
    ReadTransaction read(db);
    benchmark::DoNotOptimize(velmora::read::stored_timeline(db));
  }
}
BENCHMARK(BM_StoredListingsFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

// What a first page reads at least: the order keys (with the statistics) of every stored listing.
void BM_StoredOrderFloor(benchmark::State& state) {
  std::optional<fs::path> root;
  if (skipped(state, root)) return;
  for (auto _ : state) {
    Connection db = open(*root);
    ReadTransaction read(db);
    benchmark::DoNotOptimize(velmora::read::stored_order(db));
  }
}
BENCHMARK(BM_StoredOrderFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

// A built view with its search index, shared by the benchmarks below.
ArchiveView& built_view(const fs::path& root) {
  static ArchiveView view;
  static bool ready = false;
  if (!ready) {
    Connection db = open(root);
    view.page(root, db, {.q = "warm"});
    ready = true;
  }
  return view;
}

void page_of(benchmark::State& state, const TimelineQuery& query) {
  std::optional<fs::path> root;
  if (skipped(state, root)) return;
  ArchiveView& view = built_view(*root);
  for (auto _ : state) {
    Connection db = open(*root);
    benchmark::DoNotOptimize(view.page(*root, db, query));
  }
}

void BM_SearchKeystroke(benchmark::State& state) {
  page_of(state, {.q = "good", .facets = true});
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond);

void BM_SearchTwoWords(benchmark::State& state) {
  page_of(state, {.q = "ｇｏｏｄ 今天", .facets = true});
}
BENCHMARK(BM_SearchTwoWords)->Unit(benchmark::kMillisecond);

void BM_MonthJump(benchmark::State& state) {
  page_of(state, {.year = "2019", .month = 5, .facets = true});
}
BENCHMARK(BM_MonthJump)->Unit(benchmark::kMillisecond);

void BM_Memories(benchmark::State& state) {
  std::optional<fs::path> root;
  if (skipped(state, root)) return;
  ArchiveView& view = built_view(*root);
  for (auto _ : state) {
    Connection db = open(*root);
    benchmark::DoNotOptimize(view.memories(*root, db, {3, 8, 2027, 50}));
  }
}
BENCHMARK(BM_Memories)->Unit(benchmark::kMillisecond);

void BM_SearchIndexBuild(benchmark::State& state) {
  std::optional<fs::path> root;
  if (skipped(state, root)) return;
  for (auto _ : state) {
    Connection db = open(*root);
    benchmark::DoNotOptimize(velmora::read::build_social_index(db));
  }
}
BENCHMARK(BM_SearchIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
