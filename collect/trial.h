// The collection run: one bounded pass that reads the account's posts into its archive under the
// collection lock, downloads their photos in parallel while pages are still read, and always ends
// by closing its job, exporting the whole archive and writing the run report into the export.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/storage.h"
#include "collect/deep_scan.h"
#include "collect/phases.h"
#include "core/json.h"
#include "core/net.h"
#include "core/sync.h"
#include "protocol/online.h"

namespace velmora::collect {

// The budgets of one run. normal() and deep() are the production values; tests shrink them.
struct Limits {
  // Text collection: tested before the phases, before every request and during its transfer;
  // exceeded only when the elapsed time is strictly greater.
  std::chrono::milliseconds time_budget{600'000};
  // Photo work, from the same start: when a photo starts, before each URL, during every transfer.
  std::chrono::milliseconds media_time_budget{1'200'000};
  // Fetches a run may issue; the next one is refused.
  std::int64_t request_budget = 120;
  // Photo slots handed to the pipeline in one run.
  std::int64_t media_limit = 300;
  // The wait before every fetch.
  std::chrono::milliseconds pacing{800};
  // One photo's attempts: no new URL is tried after this.
  std::chrono::milliseconds photo_time_budget{35'000};
  // Time-outs of each photo request.
  std::chrono::milliseconds photo_connect_timeout{5'000};
  std::chrono::milliseconds photo_read_timeout{8'000};

  static Limits normal() { return {}; }
  static Limits deep();
};

struct TrialOptions {
  int media_workers = 6;                 // photo download threads, 1 to 12
  bool media_only = false;               // no page is fetched: photo work and the finish only
  bool deep = false;                     // the deep scan replaces the history phase; deep budgets
  bool backup_only = false;              // the history phase is left out
  std::optional<Limits> limits;          // absent: Limits::normal() or Limits::deep()
  std::optional<core::NetSettings> net;  // photo clients; absent: from the environment
  DeepScan deep_scan;
};

// The flags of a controller mode: "collect", "backup", "deep" or "media"; ValueError otherwise.
TrialOptions options_for_mode(std::string_view mode, int media_workers = 6);
// The mode a report names: media_only first, then deep, then backup_only, else "collect".
std::string_view mode_name(const TrialOptions& options);

struct TrialResult {
  std::filesystem::path index;  // index.html inside the new export folder
  core::Json report;            // also written there as trial-report.json
};

// The collection run for the logged-in `qq` (ValueError when it has no account) into
// `root`/<uin>. Notification kinds: "progress", "status", "batch", "media", "error". Waits on
// `stop` and sets it when the run fails; never clears it. CollectionBusy when the account is
// being collected already (nothing done then); the pipeline's ValueError for a worker count
// outside 1..12; any error of the finish (export, report) propagates. Every other failure ends
// in the report: "paused" for a stop or a budget, "failed" (with last-error.json in the account
// folder) for the rest.
TrialResult run_trial(protocol::QQSession& qq, const std::filesystem::path& root, core::Event& stop,
                      const Notify& notify, const TrialOptions& options = {});

// Runs one phase; a ProtocolError (its message), an HTTP client error or a ValueError (its kind)
// ends the phase with the issue prefix + detail. Everything else passes.
void run_phase(RunSteps& run, std::string_view prefix, const std::function<void()>& phase);

// The visible phase: up to 30 pages of 30 moods from the mood list, each saved as one batch. A
// mood that cannot be read is skipped with its issue line ("当前说说：第 N 条…"); the rest of its
// page is saved.
void visible_phase(RunSteps& run);

// The label of a stored batch: its publication dates, else its earliest interaction date, else
// unknown.
std::string batch_label(const core::Json& records);

// What photo workers share, read-only, for the whole run.
struct MediaContext {
  const core::Event* stop = nullptr;
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds media_time_budget{1'200'000};
  std::vector<core::Cookie> cookies;  // the login session's jar at the start of the run
  std::string user_agent = "Velmora";
  std::string uin;
};

// Stopped when the stop event is set or the media time budget is exceeded.
void media_guard(const MediaContext& context);

// One photo URL's body through `client`: http becomes https; ValueError "unsupported_media_origin"
// off https:443 on the photo hosts or with user information (nothing sent); a first GET without
// cookies and, unless it answered 200, a second with the login's cookies (media::MediaHttpError
// "media_http_error" with the second status when that is not 200 either); ValueError
// "media_too_large" beyond 25 MiB. Stopped from media_guard before the fetch, at least once a
// second during each transfer and after every block; the client's own failures pass.
std::string media_fetch(const MediaContext& context, const std::string& url,
                        core::HttpClient& client);

}  // namespace velmora::collect
