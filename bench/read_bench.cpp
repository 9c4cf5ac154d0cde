// The read side over a generated archive of 20 000 posts (about 54 000 evidence rows, a third of
// them history cards of 3-8 KB, and 43 000 photo slots): a full timeline rebuild, a cached view
// page with a search text and the statistics, each beside the floor of merely reading the same
// rows and parsing their JSON (with simdjson, as the read side parses) in the same run. A view
// rebuild lists the posts without their details (BM_TimelineListing, BM_ViewRebuildAndPage);
// BM_TimelineRebuild gathers everything, as the export does; BM_ViewPollAfterBatch is a poll after
// a small commit, which re-reads only the posts the commit changed. The memory that a built view
// holds is reported by BM_ViewMemory.
//
// The archive is generated once (in a child process, so that this one stays small) and cached in
// /tmp under a name made of its parameters.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#if VELMORA_BENCH_JEMALLOC
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

#include "archive/sqlite.h"
#include "archive/storage.h"
#include "core/json.h"
#include "read/archive_view.h"
#include "read/pages.h"
#include "read/statistics.h"
#include "read/stored_listings.h"
#include "read/timeline.h"
#include "records/social.h"
#include "tools/make_archive/make_archive.h"

namespace {

namespace fs = std::filesystem;
using velmora::archive::Access;
using velmora::archive::Connection;
using velmora::archive::ReadTransaction;
using velmora::core::Json;

constexpr int kPosts = 20000;
constexpr std::uint64_t kSeed = 1;

// The account folder of the cached archive, generated when missing.
const fs::path& account_dir() {
  static const fs::path dir = [] {
    const fs::path root =
        fs::temp_directory_path() /
        ("velmora-read-bench-" + std::to_string(kPosts) + "-" + std::to_string(kSeed));
    const fs::path account = root / "10001";
    const fs::path done = root / "complete";
    if (fs::exists(done)) return account;
    fs::remove_all(root);
    fs::create_directories(root);
    std::fprintf(stderr, "generating %d posts in %s ...\n", kPosts, account.c_str());
    const pid_t child = ::fork();
    if (child == 0) {
      int status = 0;
      try {
        velmora::make_archive::make_archive(account,
                                            {.posts = kPosts,
                                             .seed = kSeed,
                                             .images = velmora::make_archive::Images::kSkip,
                                             .emoji_cache = false});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "make_archive: %s\n", e.what());
        status = 1;
      }
      ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    std::ofstream(done) << "ok";
    return account;
  }();
  return dir;
}

Connection open_read_only() {
  return Connection(account_dir() / velmora::archive::kArchiveFile, Access::ReadOnly,
                    std::chrono::milliseconds(2000));
}

std::int64_t rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// A copy of the cached archive whose listings were stored, as every start of the application
// stores them.
const fs::path& stored_dir() {
  static const fs::path dir = [] {
    const fs::path root = fs::temp_directory_path() / "velmora-read-bench-stored";
    const fs::path account = root / "10001";
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(account_dir(), account, fs::copy_options::recursive);
    velmora::archive::Archive archive(account);
    velmora::read::store_listings(archive.db);
    return account;
  }();
  return dir;
}

Connection open_stored() {
  return Connection(stored_dir() / velmora::archive::kArchiveFile, Access::ReadOnly,
                    std::chrono::milliseconds(2000));
}

// ---- Timeline ----

void BM_TimelineRebuild(benchmark::State& state) {
  Connection db = open_read_only();
  std::size_t posts = 0;
  for (auto _ : state) {
    ReadTransaction read(db);
    const velmora::read::FullTimeline full = velmora::read::full_timeline(db);
    posts = full.entries.size();
    benchmark::DoNotOptimize(posts);
  }
  state.counters["posts"] = static_cast<double>(posts);
}

// What a rebuild of the view reads: every post listed without likes, comments and the other
// details that only shown posts need.
void BM_TimelineListing(benchmark::State& state) {
  Connection db = open_read_only();
  for (auto _ : state) {
    ReadTransaction read(db);
    benchmark::DoNotOptimize(
        velmora::read::full_timeline(db, velmora::read::Detail::kListing).entries.size());
  }
}

// A state poll after a change: a new view rebuilt and its first page of 30 posts, details read.
void BM_ViewRebuildAndPage(benchmark::State& state) {
  Connection db = open_read_only();
  for (auto _ : state) {
    velmora::read::ArchiveView view;
    benchmark::DoNotOptimize(view.page(account_dir(), db, {.limit = 30}));
  }
}

// A state poll during a collection: the first page of 30 after a commit that touched 20 posts
// (their evidence written again, as a page of the mood list does), the view reading again only
// those posts. On a copy of the archive, which the writes change.
void BM_ViewPollAfterBatch(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / "velmora-read-bench-batch";
  const fs::path copy = root / "10001";
  fs::remove_all(root);
  fs::create_directories(copy);
  fs::copy_file(account_dir() / velmora::archive::kArchiveFile,
                copy / velmora::archive::kArchiveFile);
  {
    velmora::archive::Archive writer(copy);  // adds the change log to an archive made before it
    velmora::read::ArchiveView view;
    Connection db(copy / velmora::archive::kArchiveFile, Access::ReadOnly,
                  std::chrono::milliseconds(2000));
    view.page(copy, db, {.limit = 30});
    const std::int64_t rows =
        writer.db.row("SELECT max(id) AS n FROM evidence")->at("n").get<std::int64_t>();
    std::int64_t next = 1;
    for (auto _ : state) {
      state.PauseTiming();
      {
        velmora::archive::Transaction tx(writer.db);
        for (int i = 0; i < 20; ++i) {
          next = (next * 48271) % rows + 1;
          writer.db.run("UPDATE evidence SET payload = payload WHERE id = ?", next);
        }
        tx.commit();
      }
      state.ResumeTiming();
      benchmark::DoNotOptimize(view.page(copy, db, {.limit = 30}));
    }
    if (view.full_builds_for_testing() != 1) state.SkipWithError("the view rebuilt completely");
  }
  fs::remove_all(root);
}

// `velmora inspect timeline --limit 1` without the process: one page from a fresh read.
void BM_TimelinePageOfOne(benchmark::State& state) {
  Connection db = open_read_only();
  for (auto _ : state) {
    ReadTransaction read(db);
    benchmark::DoNotOptimize(velmora::read::timeline(db, {.limit = 1}));
  }
}

// The same with the memo of re-read history cards emptied before every rebuild.
void BM_TimelineRebuildColdMemo(benchmark::State& state) {
  Connection db = open_read_only();
  for (auto _ : state) {
    state.PauseTiming();
    velmora::records::clear_history_social_memo_for_testing();
    state.ResumeTiming();
    ReadTransaction read(db);
    benchmark::DoNotOptimize(velmora::read::full_timeline(db).entries.size());
  }
}

// Parses JSON text whole with simdjson, as the read side reads stored JSON (core::read_stored),
// and gives its top level's size: what a floor of "reading and parsing" parses with.
class FloorParser {
 public:
  std::size_t members(std::string_view text) {
    if (padded_.size() < text.size() + simdjson::SIMDJSON_PADDING) {
      padded_.resize(text.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(padded_.data(), text.data(), text.size());
    simdjson::dom::element root;
    if (parser_.parse(padded_.data(), text.size(), false).get(root) != simdjson::SUCCESS) return 0;
    if (root.is_object()) return root.get_object().value_unsafe().size();
    if (root.is_array()) return root.get_array().value_unsafe().size();
    return 1;
  }

 private:
  simdjson::dom::parser parser_;
  std::string padded_;
};

// The floor under a rebuild: the same rows read and every payload and candidate list parsed
// whole (simdjson, as the read side parses), nothing else.
void BM_FloorTimelineRowsAndJson(benchmark::State& state) {
  Connection db = open_read_only();
  FloorParser parser;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ReadTransaction read(db);
    std::size_t members = 0;
    bytes = 0;
    auto posts = db.prepare("SELECT id, source_id, content, published_at, created_at FROM posts");
    while (posts.step()) members += posts.text(2).size();
    auto evidence = db.prepare("SELECT post_id, payload FROM evidence ORDER BY id");
    while (evidence.step()) {
      const std::string_view payload = evidence.text_view(1);
      bytes += payload.size();
      members += parser.members(payload);
    }
    auto media = db.prepare(
        "SELECT post_id, id, state, position, error, candidates, width, height, sha256 FROM media "
        "ORDER BY post_id, position");
    while (media.step()) members += parser.members(media.text_view(5));
    benchmark::DoNotOptimize(members);
  }
  state.counters["payload_MB"] = static_cast<double>(bytes) / 1e6;
}

// The floor of SQLite alone: the same rows read, nothing parsed.
void BM_FloorTimelineRowsOnly(benchmark::State& state) {
  Connection db = open_read_only();
  for (auto _ : state) {
    ReadTransaction read(db);
    std::size_t bytes = 0;
    auto posts = db.prepare("SELECT id, source_id, content, published_at, created_at FROM posts");
    while (posts.step()) bytes += posts.text(2).size();
    auto evidence = db.prepare("SELECT post_id, payload FROM evidence ORDER BY id");
    while (evidence.step()) bytes += evidence.text(1).size();
    auto media = db.prepare(
        "SELECT post_id, id, state, position, error, candidates, width, height, sha256 FROM media "
        "ORDER BY post_id, position");
    while (media.step()) bytes += media.text(5).size();
    benchmark::DoNotOptimize(bytes);
  }
}

// ---- View ----

// The bytes the program holds from its allocator now: jemalloc's statistics, brought up to date
// first, as the program allocates; glibc's where jemalloc is not linked (sanitized builds).
std::size_t heap_in_use() {
#if !VELMORA_BENCH_JEMALLOC
  ::malloc_trim(0);
  return ::mallinfo2().uordblks;
#else
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  ::mallctl("epoch", &epoch, &size, &epoch, size);
  std::size_t allocated = 0;
  size = sizeof(allocated);
  ::mallctl("stats.allocated", &allocated, &size, nullptr, 0);
  return allocated;
#endif
}

// What a built view holds: heap in use and resident memory, before and after the first page.
void BM_ViewMemory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto heap_before = heap_in_use();
    const std::int64_t rss_before = rss_kb();
    state.ResumeTiming();
    velmora::read::ArchiveView view;
    Connection db = open_read_only();
    benchmark::DoNotOptimize(view.page(account_dir(), db));
    state.PauseTiming();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["view_heap_MB"] = static_cast<double>(heap_in_use() - heap_before) / 1e6;
    state.counters["rss_growth_MB"] = static_cast<double>(rss_kb() - rss_before) / 1e3;
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
    state.ResumeTiming();
  }
}

// A poll of the cached view: two file checks, a search over 20 000 cleaned texts and one page.
void BM_ViewPageCachedSearch(benchmark::State& state) {
  velmora::read::ArchiveView view;
  Connection db = open_read_only();
  view.page(account_dir(), db);
  std::int64_t total = 0;
  for (auto _ : state) {
    const Json page = view.page(account_dir(), db, {.search = "的", .limit = 30});
    total = page["total"].get<std::int64_t>();
  }
  if (view.rebuilds_for_testing() != 1) state.SkipWithError("the view rebuilt while polled");
  state.counters["matches"] = static_cast<double>(total);
}

// The floor under a cached page: the same search over the same texts, nothing else.
void BM_FloorSearchOnly(benchmark::State& state) {
  Connection db = open_read_only();
  std::vector<std::string> contents;
  {
    ReadTransaction read(db);
    for (const auto& entry : velmora::read::full_timeline(db).entries) {
      contents.push_back(entry.content);
    }
  }
  for (auto _ : state) {
    std::size_t matches = 0;
    for (const std::string& content : contents) matches += content.find("的") != std::string::npos;
    benchmark::DoNotOptimize(matches);
  }
}

// The same three reads from an archive that keeps its listings: a cold view, `inspect timeline
// --limit 1` and the statistics.
void BM_StoredViewRebuildAndPage(benchmark::State& state) {
  Connection db = open_stored();
  for (auto _ : state) {
    velmora::read::ArchiveView view;
    benchmark::DoNotOptimize(view.page(stored_dir(), db, {.limit = 30}));
  }
}

void BM_StoredTimelinePageOfOne(benchmark::State& state) {
  Connection db = open_stored();
  for (auto _ : state) {
    ReadTransaction read(db);
    benchmark::DoNotOptimize(velmora::read::timeline(db, {.limit = 1}));
  }
}

void BM_StoredStatistics(benchmark::State& state) {
  const fs::path file = stored_dir() / velmora::archive::kArchiveFile;
  for (auto _ : state) benchmark::DoNotOptimize(velmora::read::archive_statistics(file));
}

// ---- Statistics ----

void BM_Statistics(benchmark::State& state) {
  const fs::path file = account_dir() / velmora::archive::kArchiveFile;
  for (auto _ : state) benchmark::DoNotOptimize(velmora::read::archive_statistics(file));
}

// The floor under the statistics: the same rows read and parsed whole (simdjson).
void BM_FloorStatisticsRowsAndJson(benchmark::State& state) {
  const fs::path file = account_dir() / velmora::archive::kArchiveFile;
  FloorParser parser;
  for (auto _ : state) {
    Connection db(file, Access::ReadOnly, std::chrono::milliseconds(1000));
    ReadTransaction read(db);
    std::size_t members = 0;
    auto posts = db.prepare(
        "SELECT count(*), count(published_at), min(published_at), max(published_at) FROM posts");
    posts.step();
    auto media = db.prepare("SELECT state, candidates FROM media");
    while (media.step()) members += parser.members(media.text_view(1));
    auto evidence = db.prepare(
        "SELECT payload FROM evidence "
        "WHERE source IN ('history', 'mobile', 'deep-history', 'related-history')");
    while (evidence.step()) members += parser.members(evidence.text_view(0));
    benchmark::DoNotOptimize(members);
  }
}

BENCHMARK(BM_ViewMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimelineRebuild)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_TimelineRebuildColdMemo)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_TimelineListing)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ViewRebuildAndPage)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ViewPollAfterBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimelinePageOfOne)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_FloorTimelineRowsAndJson)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_FloorTimelineRowsOnly)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ViewPageCachedSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorSearchOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Statistics)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_StoredViewRebuildAndPage)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_StoredTimelinePageOfOne)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_StoredStatistics)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_FloorStatisticsRowsAndJson)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
