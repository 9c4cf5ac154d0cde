#include "media/parallel.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "archive/storage.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/net.h"
#include "core/sync.h"
#include "media/download.h"
#include "tests/support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::media {

void PrintTo(const MediaCounts& counts, std::ostream* out) {
  *out << "{saved " << counts.saved << ", failed " << counts.failed << ", interrupted "
       << counts.interrupted << "}";
}

namespace {

using Ids = std::vector<std::string>;

struct OddError : std::exception {
  const char* what() const noexcept override { return "odd"; }
};

// What a test worker does for one identifier, chosen by its first letter:
// "s" saved, "f" not saved, "v" ValueError, "x" Stopped, "r" std::runtime_error, "o" a bare
// std::exception subclass.
bool act(const std::string& id) {
  switch (id.at(0)) {
    case 's':
      return true;
    case 'f':
      return false;
    case 'v':
      throw core::ValueError("media_http_error");
    case 'x':
      throw core::Stopped("stop");
    case 'r':
      throw std::runtime_error("boom");
    case 'o':
      throw OddError();
    default:
      ADD_FAILURE() << "unexpected id " << id;
      return false;
  }
}

// Records which identifiers ran, how often, and how many workers are inside the worker now.
class Runs {
 public:
  void begin(const std::string& id) {
    std::lock_guard lock(mutex_);
    ++count_[id];
    order_.push_back(id);
    ++in_flight_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  int count(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = count_.find(id);
    return it == count_.end() ? 0 : it->second;
  }
  std::map<std::string, int> counts() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  Ids order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  int in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
  }
  // Wraps `body` so that every call is recorded.
  Worker wrap(std::function<bool(const std::string&)> body) {
    return [this, body = std::move(body)](const std::string& id) {
      begin(id);
      struct Leave {
        Runs* runs;
        ~Leave() { runs->end(); }
      } leave{this};
      return body(id);
    };
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> count_;
  Ids order_;
  int in_flight_ = 0;
};

struct Call {
  std::int64_t done, total, saved, failed;
  bool operator==(const Call&) const = default;
};

void PrintTo(const Call& call, std::ostream* out) {
  *out << "(" << call.done << ", " << call.total << ", " << call.saved << ", " << call.failed
       << ")";
}

// Progress calls as seen by the test; every call must come from the thread that made the recorder.
class Calls {
 public:
  Progress progress() {
    return [this](std::int64_t done, std::int64_t total, std::int64_t saved, std::int64_t failed) {
      if (std::this_thread::get_id() != owner_) ++foreign_;
      calls_.push_back({done, total, saved, failed});
    };
  }
  const std::vector<Call>& calls() const { return calls_; }
  int foreign() const { return foreign_.load(); }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
  std::vector<Call> calls_;
  std::atomic<int> foreign_ = 0;
};

Ids numbered(const std::string& prefix, int from, int to) {
  Ids ids;
  for (int i = from; i < to; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// Repeats report() until `done` tasks have finished.
void wait_finished(MediaPipeline& pipeline, std::int64_t done) {
  for (;;) {
    const auto counts = pipeline.report();
    if (counts.saved + counts.failed + counts.interrupted >= done) return;
    std::this_thread::yield();
  }
}

TEST(ProcessMedia, CountsEveryFinishedSlotAndReportsOnTheCallingThread) {
  // Repetitions are not removed: "s2" runs twice and counts twice.
  const Ids ids = {"s1", "f1", "s2", "s2", "f2", "s3"};
  for (int workers : {-1, 0, 1, 3, 12}) {
    SCOPED_TRACE(workers);
    Runs runs;
    Calls calls;
    const auto counts = process_media(ids, runs.wrap(act), calls.progress(), workers);
    EXPECT_EQ(counts, (MediaCounts{4, 2, 0}));
    EXPECT_EQ(runs.count("s2"), 2);
    ASSERT_EQ(calls.calls().size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(calls.calls()[i].done, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(calls.calls()[i].total, 6);
      EXPECT_EQ(calls.calls()[i].saved + calls.calls()[i].failed, calls.calls()[i].done);
    }
    EXPECT_EQ(calls.calls().back(), (Call{6, 6, 4, 2}));
    EXPECT_EQ(calls.foreign(), 0);
  }
}

TEST(ProcessMedia, EmptyListNeverReports) {
  Calls calls;
  EXPECT_EQ(process_media({}, act, calls.progress()), MediaCounts{});
  EXPECT_TRUE(calls.calls().empty());
  EXPECT_EQ(process_media({}, act), MediaCounts{});  // no progress callback at all
}

TEST(ProcessMedia, FirstWorkerErrorEndsTheListWithItsOwnType) {
  // One thread: the slots after the failing one are still waiting when it fails and never start.
  const std::vector<std::pair<std::string, std::function<bool(const std::exception&)>>> cases = {
      {"v", [](const std::exception& e) { return typeid(e) == typeid(core::ValueError); }},
      {"x", [](const std::exception& e) { return typeid(e) == typeid(core::Stopped); }},
      {"r", [](const std::exception& e) { return typeid(e) == typeid(std::runtime_error); }},
      {"o", [](const std::exception& e) { return typeid(e) == typeid(OddError); }},
  };
  for (const auto& [failing, is_expected] : cases) {
    SCOPED_TRACE(failing);
    Runs runs;
    Calls calls;
    Ids ids = {"s0", failing};
    for (const auto& id : numbered("s-later-", 0, 10)) ids.push_back(id);
    try {
      process_media(ids, runs.wrap(act), calls.progress(), 1);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(is_expected(e)) << typeid(e).name();
    }
    EXPECT_EQ(runs.order(), (Ids{"s0", failing}));
    EXPECT_EQ(calls.calls(), (std::vector<Call>{{1, 12, 1, 0}}));
  }
}

TEST(ProcessMedia, ErrorsWaitForRunningWorkersBeforePropagating) {
  // A slow slot is still running when another fails (a worker) or when progress fails; the
  // error must not reach the caller before the slow worker has ended.
  for (bool progress_fails : {false, true}) {
    SCOPED_TRACE(progress_fails);
    Runs runs;
    core::Event failing;
    std::atomic<bool> slow_ended = false;
    const Worker worker = runs.wrap([&](const std::string& id) {
      if (id == "slow") {
        failing.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        slow_ended = true;
        return true;
      }
      if (id == "quick" && !progress_fails) {
        failing.set();
        throw core::ValueError("media_http_error");
      }
      return true;
    });
    const Progress progress = [&](std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
      if (!progress_fails) return;
      failing.set();
      throw core::IOError("progress");
    };
    Ids ids = {"slow", "quick"};
    for (const auto& id : numbered("s", 0, 20)) ids.push_back(id);
    EXPECT_THROW(process_media(ids, worker, progress, 2), core::Error);
    EXPECT_TRUE(slow_ended);
    EXPECT_EQ(runs.in_flight(), 0);
    EXPECT_EQ(runs.count("slow"), 1);
  }
}

TEST(Pool, StartsTasksInSubmissionOrderOnNamedThreads) {
  Runs runs;
  const Ids ids = numbered("s", 0, 40);
  process_media(ids, runs.wrap(act), {}, 1);
  EXPECT_EQ(runs.order(), ids);

  std::mutex mutex;
  std::set<std::string> names;
  const Worker naming = [&](const std::string&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    names.insert(name);
    return true;
  };
  MediaPipeline pipeline(naming, {}, 12, 3000);
  pipeline.enqueue(numbered("s", 0, 600));
  pipeline.finish();
  std::set<std::string> allowed;
  for (int i = 1; i <= 12; ++i) allowed.insert("qzone-media-" + std::to_string(i));
  EXPECT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_TRUE(allowed.count(name)) << name;
}

TEST(MediaPipeline, RefusesWorkerCountsOutsideOneToTwelve) {
  for (int workers : {0, 13, -1}) {
    SCOPED_TRACE(workers);
    try {
      MediaPipeline pipeline(act, {}, workers);
      ADD_FAILURE() << "accepted";
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Media concurrency must be between 1 and 12");
    }
  }
  for (int workers : {1, 12}) {
    MediaPipeline pipeline(act, {}, workers);
    pipeline.enqueue({"s1"});
    EXPECT_EQ(pipeline.finish(), (MediaCounts{1, 0, 0}));
  }
}

TEST(MediaPipeline, CountsWorkerOutcomes) {
  // Errors of any kind never escape: they count as interrupted.
  const struct {
    Ids ids;
    MediaCounts want;
  } cases[] = {
      {{"s1", "s2"}, {2, 0, 0}},
      {{"f1"}, {0, 1, 0}},
      {{"v1", "x1", "r1", "o1"}, {0, 0, 4}},
      {{"s1", "f1", "v1", "s2", "x1"}, {2, 1, 2}},
      {{}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    Calls calls;
    MediaPipeline pipeline(act, calls.progress(), 3);
    pipeline.enqueue(c.ids);
    EXPECT_EQ(pipeline.finish(), c.want);
    const auto n = static_cast<std::int64_t>(c.ids.size());
    EXPECT_EQ(calls.calls().back(), (Call{n, n, c.want.saved, c.want.failed}));
    EXPECT_EQ(pipeline.report(), c.want);  // a report after the finish still works
    EXPECT_EQ(pipeline.finish(), c.want);  // and so does a second finish
    EXPECT_THROW(pipeline.enqueue({"s9"}), core::ValueError);
  }
}

TEST(MediaPipeline, RunsEachIdentifierOnceWhateverBecameOfItsTask) {
  Runs runs;
  Calls calls;
  MediaPipeline pipeline(runs.wrap(act), calls.progress(), 2);
  pipeline.enqueue({"s1", "s1", "v1", "f1"});
  EXPECT_EQ(calls.calls().front().total, 3);  // enqueue reports once it has submitted
  wait_finished(pipeline, 3);
  pipeline.enqueue({"v1", "s1", "f1", "s2", "s2"});
  EXPECT_EQ(pipeline.finish(), (MediaCounts{2, 1, 1}));
  EXPECT_EQ(runs.counts(),
            (std::map<std::string, int>{{"f1", 1}, {"s1", 1}, {"s2", 1}, {"v1", 1}}));
  EXPECT_EQ(calls.calls().back(), (Call{4, 4, 2, 1}));
}

TEST(MediaPipeline, LimitCountsEverySlotEverAccepted) {
  Runs runs;
  MediaPipeline pipeline(runs.wrap(act), {}, 4, 300);
  pipeline.enqueue(numbered("s", 0, 250));
  pipeline.enqueue(numbered("s", 250, 350));
  wait_finished(pipeline, 300);
  pipeline.enqueue(numbered("s", 300, 350));  // everything has finished: still nothing new
  pipeline.enqueue({"s0", "s299"});
  EXPECT_EQ(pipeline.finish(), (MediaCounts{300, 0, 0}));
  const auto counts = runs.counts();
  EXPECT_EQ(counts.size(), 300u);
  EXPECT_EQ(counts.count("s299"), 1u);
  EXPECT_EQ(counts.count("s300"), 0u);

  for (std::int64_t limit : {0, -5}) {
    Calls calls;
    MediaPipeline none(act, calls.progress(), 1, limit);
    none.enqueue({"s1"});
    EXPECT_EQ(none.finish(), MediaCounts{});
    EXPECT_EQ(calls.calls().back(), (Call{0, 0, 0, 0}));
  }
}

TEST(MediaPipeline, CancellingFinishDropsWaitingSlotsAndAwaitsRunningOnes) {
  // Two threads. "s-first" finishes at once; "s-run" and "f-run" then hold both threads until
  // released, so the ten "s-wait" slots are waiting. The first progress call inside finish comes
  // from "s-first", after the cancel: only then are the running slots released.
  Runs runs;
  std::latch both_running(2);
  core::Event release;
  const Worker worker = runs.wrap([&](const std::string& id) {
    if (id.ends_with("-run")) {
      both_running.count_down();
      // Released from inside finish; the bound only turns a lost release into a failure.
      release.wait_for(std::chrono::seconds(30));
    }
    return act(id);
  });
  bool finishing = false;
  Calls calls;
  auto record = calls.progress();
  const Progress progress = [&](std::int64_t done, std::int64_t total, std::int64_t saved,
                                std::int64_t failed) {
    record(done, total, saved, failed);
    if (finishing) release.set();
  };

  MediaPipeline pipeline(worker, progress, 2);
  Ids ids = {"s-first", "s-run", "f-run"};
  for (const auto& id : numbered("s-wait", 0, 10)) ids.push_back(id);
  pipeline.enqueue(ids);
  both_running.wait();
  // Only finished slots count, so done can be below total.
  EXPECT_EQ(pipeline.report(), (MediaCounts{1, 0, 0}));
  EXPECT_EQ(calls.calls().back(), (Call{1, 13, 1, 0}));

  finishing = true;
  EXPECT_EQ(pipeline.finish(Cancel::Yes), (MediaCounts{2, 1, 10}));
  for (const auto& id : numbered("s-wait", 0, 10)) EXPECT_EQ(runs.count(id), 0) << id;
  EXPECT_EQ(runs.in_flight(), 0);
  // One report per slot that was not cancelled, each after the cancel, then the last one.
  const std::vector<Call> tail(calls.calls().end() - 4, calls.calls().end());
  EXPECT_EQ(tail[0], (Call{11, 13, 1, 0}));
  EXPECT_EQ(tail[3], (Call{13, 13, 2, 1}));
  EXPECT_EQ(calls.foreign(), 0);
}

TEST(MediaPipeline, DestructionWithoutFinishCancelsAndJoins) {
  Runs runs;
  std::latch both_running(2);
  core::Event destroying;
  const Worker worker = runs.wrap([&](const std::string& id) {
    if (id.ends_with("-run")) {
      both_running.count_down();
      destroying.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return act(id);
  });
  {
    MediaPipeline pipeline(worker, {}, 2);
    Ids ids = {"s-run", "v-run"};
    for (const auto& id : numbered("s", 0, 50)) ids.push_back(id);
    pipeline.enqueue(ids);
    both_running.wait();
    destroying.set();
  }
  EXPECT_EQ(runs.in_flight(), 0);
  EXPECT_EQ(runs.count("s-run"), 1);
  EXPECT_EQ(runs.count("v-run"), 1);
}

// A spread of short sleeps, the same for an identifier in every run.
void nap(const std::string& id) {
  const auto micros = std::hash<std::string>{}(id) % 300;
  std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

TEST(MediaPipeline, StressKeepsCountsAndRunsEachSlotOnce) {
  // 2000 slots fed in overlapping chunks (as a run re-reads its whole table after each batch),
  // every 13th failing with an error and every 5th not saved.
  Ids all;
  MediaCounts want;
  for (int i = 0; i < 2000; ++i) {
    const char kind = i % 13 == 0 ? (i % 2 ? 'x' : 'v') : i % 5 == 0 ? 'f' : 's';
    all.push_back(std::string(1, kind) + std::to_string(i));
    ++(kind == 's' ? want.saved : kind == 'f' ? want.failed : want.interrupted);
  }
  Runs runs;
  Calls calls;
  MediaPipeline pipeline(runs.wrap([](const std::string& id) {
    nap(id);
    return act(id);
  }),
                         calls.progress(), 6, 3000);
  for (std::size_t end = 100; end <= all.size(); end += 100) {
    pipeline.enqueue(
        Ids(all.begin() + static_cast<long>(end / 2), all.begin() + static_cast<long>(end)));
    pipeline.enqueue(Ids(all.begin(), all.begin() + static_cast<long>(end)));
  }
  EXPECT_EQ(pipeline.finish(), want);

  const auto counts = runs.counts();
  EXPECT_EQ(counts.size(), all.size());
  for (const auto& [id, n] : counts) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(calls.foreign(), 0);
  EXPECT_EQ(calls.calls().back(), (Call{2000, 2000, want.saved, want.failed}));
  for (std::size_t i = 1; i < calls.calls().size(); ++i) {
    const auto& before = calls.calls()[i - 1];
    const auto& now = calls.calls()[i];
    EXPECT_LE(before.done, now.done);
    EXPECT_LE(now.done, now.total);
    EXPECT_LE(before.saved, now.saved);
  }

  // The same slots as one fixed list, without the failing ones: every finish reported in turn.
  Ids clean;
  for (const auto& id : all) {
    if (id[0] == 's' || id[0] == 'f') clean.push_back(id);
  }
  Runs list_runs;
  Calls list_calls;
  const auto list_counts = process_media(clean, list_runs.wrap([](const std::string& id) {
    nap(id);
    return act(id);
  }),
                                         list_calls.progress(), 6);
  EXPECT_EQ(list_counts, (MediaCounts{want.saved, want.failed, 0}));
  ASSERT_EQ(list_calls.calls().size(), clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    EXPECT_EQ(list_calls.calls()[i].done, static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(list_runs.counts().size(), clean.size());
  EXPECT_EQ(list_calls.foreign(), 0);
}

// The whole path against the fake photo hosts: 200 slots on 6 threads, each thread with its own
// connection, every slot ending saved with a verified file or failed with the kinds of its
// attempts.
TEST(MediaPipeline, DownloadsFromThePhotoHostsOnSixThreads) {
  // What each path serves, by slot number modulo 10, and what the slot must end with.
  const struct {
    const char* spec;
    const char* error;  // null: saved
  } kinds[] = {
      {R"({"format": "jpeg", "width": 48, "height": 36})", nullptr},
      {R"({"format": "png", "width": 40, "height": 30})", nullptr},
      {R"({"format": "gif", "width": 24, "height": 20})", nullptr},
      {R"({"format": "webp", "width": 30, "height": 30})", nullptr},
      {R"({"format": "jpeg", "width": 64, "height": 48, "orientation": 6})", nullptr},
      {R"({"format": "png", "width": 20, "height": 20, "require_cookies": true})", "ValueError"},
      {R"({"status": 404})", "ValueError"},
      {R"({"format": "jpeg", "width": 64, "height": 48, "truncate": 300})", "ImageDecodeError"},
      {R"({"placeholder": true})", "ValueError"},
      {R"({"body": "<html>登录</html>", "content_type": "text/html"})", "ImageDecodeError"},
  };
  constexpr int kSlots = 200;
  core::Json images = core::Json::object();
  for (int i = 0; i < kSlots; ++i) {
    images["/psc/p" + std::to_string(i) + ".img"] = core::parse_json(kinds[i % 10].spec);
  }
  fake_qzone::FakeQzone fake(core::Json{{"images", images}});
  core::ClientOptions client;
  client.net = fake.net_settings();

  testing::TempDir dir;
  const auto root = dir.path() / "account";
  std::vector<std::string> ids;
  {
    archive::Archive archive(root);
    archive.db.run("INSERT INTO posts (id, content, created_at) VALUES ('p', '', 'now')");
    for (int i = 0; i < kSlots; ++i) {
      // Both photo domains, so both host families are exercised.
      const std::string host = i % 2 ? "https://a1.qpic.cn" : "https://b17.photo.store.qq.com";
      ids.push_back(core::uuid4_hex());
      archive.db.run(
          "INSERT INTO media (id, post_id, position, candidates) VALUES (?, 'p', ?, ?)", ids.back(),
          i, core::dump_ascii(core::Json::array({host + "/psc/p" + std::to_string(i) + ".img"})));
    }
  }

  std::mutex mutex;
  std::map<std::thread::id, std::unique_ptr<archive::Archive>> connections;
  auto worker = [&](const std::string& id) {
    archive::Archive* archive = nullptr;
    {
      const std::lock_guard lock(mutex);
      auto& slot = connections[std::this_thread::get_id()];
      if (!slot) slot = std::make_unique<archive::Archive>(root);
      archive = slot.get();
    }
    return download(*archive, id,
                    [&](const std::string& url) { return fetch(url, kMaxMediaBytes, client); })
        .has_value();
  };
  Calls calls;
  MediaPipeline pipeline(worker, calls.progress(), 6, kSlots);
  // Fed in overlapping chunks, as a run finds its slots.
  for (int start = 0; start < kSlots; start += 40) {
    pipeline.enqueue(
        Ids(ids.begin() + std::max(0, start - 10), ids.begin() + std::min(kSlots, start + 40)));
  }
  const MediaCounts counts = pipeline.finish();
  EXPECT_EQ(counts, (MediaCounts{100, 100, 0}));
  EXPECT_EQ(calls.calls().back(), (Call{kSlots, kSlots, 100, 100}));
  EXPECT_EQ(calls.foreign(), 0);
  EXPECT_LE(connections.size(), 6u);
  connections.clear();

  archive::Archive archive(root);
  for (int i = 0; i < kSlots; ++i) {
    SCOPED_TRACE(i);
    const core::Json row = *archive.db.row("SELECT * FROM media WHERE id = ?", ids[i]);
    if (const char* error = kinds[i % 10].error) {
      EXPECT_EQ(row["state"], "failed");
      EXPECT_EQ(row["error"], error);
      EXPECT_EQ(row["local_path"], nullptr);
    } else {
      ASSERT_EQ(row["state"], "saved");
      const std::string bytes = core::read_file(root / row["local_path"].get<std::string>());
      EXPECT_EQ(core::sha256_hex(bytes), row["sha256"]);
      EXPECT_NO_THROW(validate_image(bytes));
    }
  }
  // Each photo was asked for once: nothing ran twice despite the overlapping chunks.
  std::map<std::string, int> asked;
  for (const auto& request : fake.requests()) ++asked[request.path];
  EXPECT_EQ(asked.size(), static_cast<std::size_t>(kSlots));
  for (const auto& [path, times] : asked) EXPECT_EQ(times, 1) << path;
}

}  // namespace
}  // namespace velmora::media
