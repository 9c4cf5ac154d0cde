// Parallel photo downloads on a fixed pool of threads named "qzone-media-N": `process_media` runs a
// fixed list to its end, `MediaPipeline` accepts slots while a run is still finding them. Neither
// knows what the worker does; progress is always reported on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::media {

// Runs on a pool thread with one slot identifier; true when the slot ended with a saved file.
using Worker = std::function<bool(const std::string& id)>;
// progress(done, total, saved, failed), only ever on the thread that called the pipeline.
using Progress = std::function<void(std::int64_t done, std::int64_t total, std::int64_t saved,
                                    std::int64_t failed)>;

struct MediaCounts {
  std::int64_t saved = 0;
  std::int64_t failed = 0;
  std::int64_t interrupted = 0;  // always 0 from process_media
  bool operator==(const MediaCounts&) const = default;
};

// Runs `worker` over `ids` on `workers` threads (at least 1) and gives saved and failed. The first
// worker error cancels what has not started, waits for what runs, and propagates.
MediaCounts process_media(const std::vector<std::string>& ids, const Worker& worker,
                          const Progress& progress = {}, int workers = 4);

enum class Cancel { No, Yes };

// A queue of photo slots for one collection run. enqueue/report/finish are called from one thread
// (the collecting thread). Worker errors never escape: such a task counts as interrupted.
class MediaPipeline {
 public:
  // ValueError "Media concurrency must be between 1 and 12" unless 1 <= workers <= 12.
  MediaPipeline(Worker worker, Progress progress = {}, int workers = 6, std::int64_t limit = 300);
  ~MediaPipeline();  // cancels what waits and joins the pool when finish() was not called
  MediaPipeline(const MediaPipeline&) = delete;
  MediaPipeline& operator=(const MediaPipeline&) = delete;

  // Accepts each identifier not accepted before while fewer than `limit` were ever accepted, then
  // reports. ValueError after finish().
  void enqueue(const std::vector<std::string>& ids);
  // Counts the finished tasks and calls progress with them.
  MediaCounts report();
  // Cancels what has not started when `cancel` is Yes, waits for the rest (reporting as each
  // finishes), shuts the pool down and gives the last report. A second call only reports.
  MediaCounts finish(Cancel cancel = Cancel::No);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::media
