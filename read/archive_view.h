// The archive view cache: the last full timeline of one account and its statistics, served page
// by page and rebuilt only when the account's database files change (their revision), so that a
// state poll costs a few file-status calls and a filter over cached posts. Changes are re-read
// post by post only within one archive file, known by its stored identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "archive/sqlite.h"
#include "core/json.h"
#include "read/pages.h"
#include "read/timeline.h"

namespace velmora::read {

// The status of one database file that changes with every write. The status change time, which
// the system alone sets, is the database's only (0 for the log): a file copied over another with
// its size and modification time kept (cp -p, a reused inode) still differs in it.
struct FileStamp {
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The revision of an account folder: the status of archive.sqlite3 and of its write-ahead log,
// and the header of the log's shared-memory index (the "-shm" file), each absent when the file does
// not exist. A commit writes the log before it becomes visible (with a sync in between), and only
// the index header changes at the moment it does; without the header, a rebuild that read during
// that sync would be cached under the final revision and miss the commit until the next write.
// The rest of the index is left out: readers write there too. An empty log counts as no log (and
// its index is then left out): a reader creates both without changing the data.
struct Revision {
  std::optional<FileStamp> database;
  std::optional<FileStamp> wal;
  std::optional<std::string> wal_index;  // the raw bytes of both copies of the index header
  bool operator==(const Revision&) const = default;
  // [[inode, size, mtime_ns, ctime_ns] or null, the same for the log, the header in hex or null],
  // for diagnostics and tests.
  core::Json to_json() const;
};

// The revision of the account folder `root`. Throws core::IOError when a file cannot be read for
// any reason other than its absence.
Revision revision(const std::filesystem::path& root);

// One account's timeline and statistics, cached between calls. Shared by every request thread of
// the HTTP server; page() calls are serialised.
class ArchiveView {
 public:
  ArchiveView() = default;
  ArchiveView(const ArchiveView&) = delete;
  ArchiveView& operator=(const ArchiveView&) = delete;

  // The view page {posts, total, years, category_counts, stats} of the account folder `root`,
  // whose archive `db` reads (the caller's connection, used only on this thread). Rebuilds the
  // cache inside one read transaction of `db` when the folder or its revision changed; a failed
  // rebuild throws (DatabaseError, IOError, ValueError) and leaves the cache as it was. The year
  // "未知" selects the posts without a time (UnknownYear::kSelectsUntimed). The rebuild lists the
  // posts; the likes, comments and other details of a post are read when a page first shows it.
  core::Json page(const std::filesystem::path& root, archive::Connection& db,
                  const TimelineQuery& query = {});

  // Test hooks: how many rebuilds were stored (complete or post by post), how many of them read
  // the whole archive, and a function called with the revision of each stored rebuild (under the
  // view's lock, so calls never overlap).
  std::uint64_t rebuilds_for_testing() const;
  std::uint64_t full_builds_for_testing() const;
  void set_rebuild_observer_for_testing(std::function<void(const Revision&)> observer);

 private:
  struct Cached;
  // The listing and statistics of the archive behind `db`, read in one transaction.
  std::shared_ptr<Cached> build(archive::Connection& db);
  // Brings `cached` up to date with the archive behind `db` by reading again only the posts its
  // change log names, in one read transaction. False, with `cached` unchanged, when only a
  // complete rebuild can (no change log, too many changes); a failed read throws and changes
  // nothing either.
  bool update(archive::Connection& db, Cached& cached);

  mutable std::recursive_mutex mutex_;
  // The folder and revision the cache was built for, and what was built. GUARDED_BY(mutex_)
  std::optional<std::string> folder_;
  std::optional<Revision> revision_;
  // Shown posts get their details in place, under the lock.
  std::shared_ptr<Cached> cached_;
  std::uint64_t rebuilds_ = 0;
  std::uint64_t full_builds_ = 0;
  std::function<void(const Revision&)> observer_;
};

}  // namespace velmora::read
