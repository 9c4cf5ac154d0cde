// The per-account SQLite archive: opening and upgrading its schema, the job state machine, and
// `ingest`, which stores one batch of normalised records (posts, evidence, photo slots) in one
// transaction: all of it or nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/sqlite.h"
#include "core/json.h"

namespace velmora::archive {

inline constexpr std::string_view kArchiveFile = "archive.sqlite3";
inline constexpr std::chrono::milliseconds kArchiveBusyTimeout{5000};

// Bookkeeping time: UTC, "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string now();

// An account's archive, opened (created, upgraded) on construction. Belongs to the thread that
// opened it; other threads open their own.
class Archive {
 public:
  // Opens or creates `root`/archive.sqlite3 ("~" expanded, symbolic links resolved, folders
  // created), brings the schema up to date and leaves user_version at 2. Throws DatabaseError or
  // std::filesystem::filesystem_error.
  explicit Archive(const std::filesystem::path& root);
  // An archive handle over a connection the caller opened (with its own busy time-out) on the
  // archive of account folder `root`, taken as it is: no schema work.
  Archive(std::filesystem::path root, Connection db) : root(std::move(root)), db(std::move(db)) {}

  void close() { db.close(); }

  // A new job in state "queued"; gives its identifier.
  std::string create_job(std::string_view kind = "import");
  // Moves job `key` to `state`; ValueError "Invalid job transition" when the job is missing or
  // the move is not allowed, with nothing changed.
  void transition(std::string_view key, std::string_view state);
  // Every "running" job becomes "paused"; gives how many changed.
  std::int64_t recover_jobs();
  // Stores `records` (a JSON list of normalised records) in one transaction. With `job_id`, the
  // job must be "running" (ValueError "Job must be running") and gets `cursor` (absent: null)
  // and one more batch. ValueError "Publication time must include timezone" for a naive
  // `published_at`; any error stores nothing.
  void ingest(const Json& records, const std::optional<std::string>& job_id = std::nullopt,
              const std::optional<Json>& cursor = std::nullopt);

  std::filesystem::path root;  // the account folder, absolute and resolved
  Connection db;
};

// The number of the archive's latest post change (0 before any), or absent when the archive
// keeps no change log (one that no writer of this version has opened yet). Every write to a
// post, its evidence or its photo slots stamps the post's id with the next number.
std::optional<std::int64_t> change_stamp(Connection& db);

// How far the pass `name` has gone through the change log: every post stamped at or below the mark
// was seen by it, so only posts_changed_since(mark) are new to it. Absent when the pass never set
// one, when the log is incomplete (writes may have gone unstamped; opening an Archive then clears
// every mark), or when the mark is ahead of the latest stamp (a log rebuilt or restored under it).
std::optional<std::int64_t> change_mark(Connection& db, std::string_view name);
// Sets the mark of pass `name` to `seq`; the caller writes in its own transaction.
void set_change_mark(Connection& db, std::string_view name, std::int64_t seq);

// The archive file's identity: the random id that the first writer of this version to open it
// stored, and that stays with the file (copies included). Absent for an archive no such writer
// has opened yet. Throws DatabaseError; read-only connections suffice.
std::optional<std::string> archive_identity(Connection& db);

// The ids of the posts stamped after `stamp`, and whose rows may have changed since: posts
// added, changed or removed, or whose evidence or photo slots were. Needs the change log.
std::vector<std::string> posts_changed_since(Connection& db, std::int64_t stamp);

// Whether a job may move from `from` to `to`.
bool transition_allowed(std::string_view from, std::string_view to);

}  // namespace velmora::archive
