// The archive view cache: the last full timeline of one account and its statistics, served page
// by page and rebuilt only when the account's database files change (their revision), so that a
// state poll costs a few file-status calls and a filter over cached posts. Changes are re-read
// post by post only within one archive file, known by its stored identity.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "archive/sqlite.h"
#include "core/json.h"
#include "read/pages.h"
#include "read/post_search.h"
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

// What the memories of one day ask: a month and day, the year they are remembered from (posts of
// earlier years count), and how many posts to give in all.
struct MemoriesQuery {
  int month = 1;
  int day = 1;
  int reference_year = 1970;
  std::int64_t limit = 50;
};

// What the people list asks: a forgiving search on nicknames or part of a QQ number, a slice.
struct PeopleQuery {
  std::string q{};
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

// One account's timeline and statistics, cached between calls. Shared by every request thread of
// the HTTP server; page() calls are serialised.
class ArchiveView {
 public:
  ArchiveView() = default;
  ~ArchiveView();  // stops a search index being built in the background
  ArchiveView(const ArchiveView&) = delete;
  ArchiveView& operator=(const ArchiveView&) = delete;

  // The view page {posts, total, years, category_counts, stats} of the account folder `root`,
  // whose archive `db` reads (the caller's connection, used only on this thread). Rebuilds the
  // cache inside one read transaction of `db` when the folder or its revision changed; a failed
  // rebuild throws (DatabaseError, IOError, ValueError) and leaves the cache as it was. The year
  // "未知" selects the posts without a time (UnknownYear::kSelectsUntimed). The rebuild lists the
  // posts; the likes, comments and other details of a post are read when a page first shows it.
  // Beyond the listed page: `query.q`, `person` and `unsaved` filter too (before the years are
  // taken, like `search`), `month` after `year`; with `query.facets` the page adds `facets`
  // ({categories, years, months}, each counted ignoring its own dimension) and `saved_photos`
  // ({total, before}); with a non-empty `q`, `matches` ({post id: kinds}) for the page's posts.
  core::Json page(const std::filesystem::path& root, archive::Connection& db,
                  const TimelineQuery& query = {});

  // {date, shown, is_today, reference_year, total, groups: [{year, years_ago, count, posts}]}:
  // the posts of the month and day of `query` in years before its reference year, newest year
  // first; when that day has none, the nearest month-day (up to 183 days either side, across
  // the year's end, the earlier one on a tie) that has some. Failures as page().
  core::Json memories(const std::filesystem::path& root, archive::Connection& db,
                      const MemoriesQuery& query);

  // One post chosen at random among all of the archive, in full, or null without posts.
  core::Json random_post(const std::filesystem::path& root, archive::Connection& db);

  // {post, position, total} for the post `id` (its 0-based place in the unfiltered timeline), or
  // nullopt when there is none.
  std::optional<core::Json> post(const std::filesystem::path& root, archive::Connection& db,
                                 std::string_view id);

  // {people: [{uin, nickname, likes, comments, posts}], total}: everyone with a QQ number who
  // liked, commented or replied, except the account itself (the folder's name), most likes and
  // comments first; `posts` counts every post the person is part of, written ones included (what
  // the page's `person` filter selects).
  core::Json people(const std::filesystem::path& root, archive::Connection& db,
                    const PeopleQuery& query);

  // Starts reading the search index of `root` (comments, replies and names of every post) on a
  // thread of its own with its own connection, unless it is there or being read; the first
  // search then finds it ready instead of reading the whole archive. Failures are dropped (the
  // search reads the index itself then).
  void prepare_search(const std::filesystem::path& root);

  // Test hooks: how many rebuilds were stored (complete or post by post), how many of them read
  // the whole archive, and a function called with the revision of each stored rebuild (under the
  // view's lock, so calls never overlap).
  std::uint64_t rebuilds_for_testing() const;
  std::uint64_t full_builds_for_testing() const;
  void set_rebuild_observer_for_testing(std::function<void(const Revision&)> observer);

 private:
  struct Cached;
  // The listing and statistics of the archive behind `db`, read in one transaction; with `keys`,
  // from the stored order keys where the archive keeps them (entries read whole when shown).
  std::shared_ptr<Cached> build(archive::Connection& db, bool keys = false);
  // Brings `cached` up to date with the archive behind `db` by reading again only the posts its
  // change log names, in one read transaction. False, with `cached` unchanged, when only a
  // complete rebuild can (no change log, too many changes); a failed read throws and changes
  // nothing either.
  bool update(archive::Connection& db, Cached& cached);
  // The cache brought up to the archive of `root` (under mutex_); replaced caches are handed to
  // `replaced`, to be freed after the lock. With `keys`, the caller reads of each entry only
  // what orders and filters it, and of the entries it shows add_details() reads the rest.
  Cached& current(const std::filesystem::path& root, archive::Connection& db,
                  std::vector<std::shared_ptr<Cached>>& replaced, bool keys = false);
  // The search index of `folder`, up to date with the archive behind `db` (waits for one being
  // read in the background). Under mutex_.
  std::shared_ptr<const SocialIndex> social(const std::string& folder, archive::Connection& db);

  mutable std::recursive_mutex mutex_;
  // The folder and revision the cache was built for, and what was built. GUARDED_BY(mutex_)
  std::optional<std::string> folder_;
  std::optional<Revision> revision_;
  // Shown posts get their details in place, under the lock.
  std::shared_ptr<Cached> cached_;
  std::uint64_t rebuilds_ = 0;
  std::uint64_t full_builds_ = 0;
  std::function<void(const Revision&)> observer_;

  // The search index, kept apart from the listing: reading it costs a pass over every payload,
  // so it is read only once a search needs it (or prepare_search() asks) and then kept up to
  // date post by post.
  std::mutex social_mutex_;
  std::condition_variable social_ready_;
  std::shared_ptr<SocialIndex> social_;      // GUARDED_BY(social_mutex_)
  std::string social_folder_;                // GUARDED_BY(social_mutex_)
  std::optional<Revision> social_revision_;  // GUARDED_BY(social_mutex_)
  std::uint64_t social_generation_ = 0;      // GUARDED_BY(social_mutex_): counts changes
  bool social_building_ = false;             // GUARDED_BY(social_mutex_)
  std::thread social_builder_;
  std::atomic<bool> closing_{false};
  // The people list of one state of the cache and the index. GUARDED_BY(mutex_)
  std::optional<std::pair<std::uint64_t, std::uint64_t>> people_key_;
  core::Json people_;
};

}  // namespace velmora::read
