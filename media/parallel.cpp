#include "media/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/errors.h"

namespace velmora::media {
namespace {

constexpr int kMinWorkers = 1;
constexpr int kMaxWorkers = 12;

enum class TaskState { kWaiting, kRunning, kDone, kFailed, kCancelled };

struct Task {
  explicit Task(std::string slot) : id(std::move(slot)) {}
  const std::string id;  // immutable once submitted, so workers read it without the lock
  TaskState state = TaskState::kWaiting;  // the rest is guarded by the pool's mutex
  bool result = false;
  std::exception_ptr error;
};

// A fixed set of threads that run one worker over submitted slot identifiers, strictly in the
// order of submission. Finished tasks are queued for the owner in the order they finished, so the
// owner can wait on them and report from its own thread.
class Pool {
 public:
  // With `stop_on_error`, the thread that sees a worker fail cancels everything still waiting
  // before it looks for more work: once a list has failed, none of its later slots starts.
  Pool(int threads, const Worker& worker, bool stop_on_error)
      : worker_(worker), stop_on_error_(stop_on_error) {
    threads_.reserve(static_cast<std::size_t>(threads));
    try {
      for (int number = 1; number <= threads; ++number) {
        threads_.emplace_back([this, number] { run(number); });
      }
    } catch (...) {
      shutdown();
      throw;
    }
  }
  ~Pool() { shutdown(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Submits the whole list under one lock, so that no thread starts (and perhaps fails) before
  // the list is complete.
  void submit(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (const auto& id : ids) queue_.push_back(&tasks_.emplace_back(id));
    }
    work_.notify_all();
  }

  // The next task to finish, in the order of finishing; nullptr once nothing waits or runs and
  // every finished task has been handed out. Cancelled tasks are never handed out.
  const Task* next_finished() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock,
                   [this] { return !completed_.empty() || (queue_.empty() && running_ == 0); });
    if (completed_.empty()) return nullptr;
    const Task* task = completed_.front();
    completed_.pop_front();
    return task;
  }

  void cancel_waiting() {
    {
      std::lock_guard lock(mutex_);
      cancel_waiting_locked();
    }
    finished_.notify_all();
  }

  // Drops what still waits and joins every thread; a running worker is allowed to end first.
  void shutdown() noexcept {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      cancel_waiting_locked();
    }
    work_.notify_all();
    finished_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

  // Calls visit(task) for every submitted task, in the order of submission, under the lock.
  template <typename Visit>
  void each_task(Visit visit) const {
    std::lock_guard lock(mutex_);
    for (const Task& task : tasks_) visit(task);
  }

 private:
  void cancel_waiting_locked() {
    for (Task* task : queue_) task->state = TaskState::kCancelled;
    queue_.clear();
  }

  void run(int number) {
    // Linux keeps at most 15 bytes of a thread's name; the name is only a debugging aid.
    std::string name = "qzone-media-" + std::to_string(number);
    name.resize(std::min<std::size_t>(name.size(), 15));
    pthread_setname_np(pthread_self(), name.c_str());

    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Task* task = queue_.front();
      queue_.pop_front();
      task->state = TaskState::kRunning;
      ++running_;
      lock.unlock();

      bool result = false;
      std::exception_ptr error;
      try {
        result = worker_(task->id);
      } catch (...) {
        error = std::current_exception();
      }

      lock.lock();
      --running_;
      if (error) {
        task->state = TaskState::kFailed;
        task->error = std::move(error);
        if (stop_on_error_) cancel_waiting_locked();
      } else {
        task->state = TaskState::kDone;
        task->result = result;
      }
      completed_.push_back(task);
      finished_.notify_all();
    }
  }

  const Worker& worker_;
  const bool stop_on_error_;
  mutable std::mutex mutex_;
  std::condition_variable work_;       // pool threads wait here for tasks
  std::condition_variable finished_;   // the owner waits here for finished tasks
  std::deque<Task> tasks_;             // every submitted task; deque keeps addresses stable
  std::deque<Task*> queue_;            // waiting tasks, oldest first
  std::deque<const Task*> completed_;  // finished tasks not yet handed out
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: threads start once everything above exists
};

}  // namespace

MediaCounts process_media(const std::vector<std::string>& ids, const Worker& worker,
                          const Progress& progress, int workers) {
  MediaCounts counts;
  if (ids.empty()) return counts;
  // No more threads than slots: a short list should not start a dozen idle threads.
  const auto threads = static_cast<int>(
      std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), ids.size()));
  Pool pool(threads, worker, /*stop_on_error=*/true);
  pool.submit(ids);

  const auto total = static_cast<std::int64_t>(ids.size());
  std::int64_t done = 0;
  try {
    while (const Task* task = pool.next_finished()) {
      if (task->error) std::rethrow_exception(task->error);
      ++done;
      ++(task->result ? counts.saved : counts.failed);
      if (progress) progress(done, total, counts.saved, counts.failed);
    }
  } catch (...) {
    // What has not started is dropped; what runs is waited for before the error goes on.
    pool.shutdown();
    throw;
  }
  pool.shutdown();
  return counts;
}

struct MediaPipeline::Impl {
  Impl(Worker work, Progress report, int workers, std::int64_t most)
      : worker(std::move(work)),
        progress(std::move(report)),
        limit(most),
        pool(workers, worker, /*stop_on_error=*/false) {}

  Worker worker;  // before the pool, which calls it until it is shut down
  Progress progress;
  std::int64_t limit;
  std::unordered_set<std::string> accepted;  // every identifier ever accepted
  bool finished = false;
  Pool pool;  // last: destroyed (cancelled and joined) first
};

namespace {

int checked_workers(int workers) {
  if (workers < kMinWorkers || workers > kMaxWorkers) {
    throw core::ValueError("Media concurrency must be between 1 and 12");
  }
  return workers;
}

}  // namespace

MediaPipeline::MediaPipeline(Worker worker, Progress progress, int workers, std::int64_t limit)
    : impl_(std::make_unique<Impl>(std::move(worker), std::move(progress), checked_workers(workers),
                                   limit)) {}

MediaPipeline::~MediaPipeline() = default;

void MediaPipeline::enqueue(const std::vector<std::string>& ids) {
  if (impl_->finished) throw core::ValueError("Media pipeline is already finished");
  std::vector<std::string> fresh;
  for (const auto& id : ids) {
    if (static_cast<std::int64_t>(impl_->accepted.size()) >= impl_->limit) break;
    if (impl_->accepted.insert(id).second) fresh.push_back(id);
  }
  impl_->pool.submit(fresh);
  report();
}

MediaCounts MediaPipeline::report() {
  MediaCounts counts;
  std::int64_t total = 0;
  impl_->pool.each_task([&](const Task& task) {
    ++total;
    switch (task.state) {
      case TaskState::kWaiting:
      case TaskState::kRunning:
        break;
      case TaskState::kDone:
        ++(task.result ? counts.saved : counts.failed);
        break;
      case TaskState::kFailed:
      case TaskState::kCancelled:
        ++counts.interrupted;
        break;
    }
  });
  if (impl_->progress) {
    impl_->progress(counts.saved + counts.failed + counts.interrupted, total, counts.saved,
                    counts.failed);
  }
  return counts;
}

MediaCounts MediaPipeline::finish(Cancel cancel) {
  if (!impl_->finished) {
    impl_->finished = true;
    if (cancel == Cancel::Yes) impl_->pool.cancel_waiting();
    while (impl_->pool.next_finished() != nullptr) report();
    impl_->pool.shutdown();
  }
  return report();
}

}  // namespace velmora::media
