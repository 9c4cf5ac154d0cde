#include "read/archive_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/storage.h"
#include "core/errors.h"
#include "core/files.h"
#include "read/stored_listings.h"

namespace velmora::read {

using core::Json;

struct ArchiveView::Cached {
  FullTimeline timeline;
  Json stats;
  // Each post id's share of the statistics, so that a post read again replaces its own share.
  StatisticsByPost by_post;
  // The archive's change stamp the listing reflects; absent when the archive keeps no change log
  // (every change then costs a complete rebuild).
  std::optional<std::int64_t> changes;
  // The identity of the archive file read (archive_identity), absent when it has none: a change
  // log is only followed within the file that wrote it.
  std::optional<std::string> identity;
  // Every entry's content once more, end to end (entry i is [offsets[i], offsets[i + 1])): a
  // search then reads one block of memory instead of 20 000 strings scattered over the heap.
  std::string contents;
  std::vector<std::size_t> offsets;
};

namespace {

[[noreturn]] void unreadable(const std::filesystem::path& file) {
  throw core::IOError("cannot read " + file.string() + ": " + std::strerror(errno));
}

// Whether a stamp takes the status change time: only the database's. SQLite, run as root, hands
// the log and its index to the database's owner at every open, which changes theirs.
enum class ChangeTime { kTaken, kLeftOut };

std::optional<FileStamp> stamp(const std::filesystem::path& file, ChangeTime change_time) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    unreadable(file);
  }
  return FileStamp{
      static_cast<std::uint64_t>(status.st_ino), static_cast<std::int64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
      change_time == ChangeTime::kLeftOut
          ? 0
          : static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 +
                status.st_ctim.tv_nsec};
}

// Both copies of the wal-index header: 2 x 48 bytes at the start of the "-shm" file.
constexpr std::size_t kIndexHeaderBytes = 96;

std::optional<std::string> index_header(const std::filesystem::path& file) {
  const core::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) {
    if (errno == ENOENT) return std::nullopt;
    unreadable(file);
  }
  std::string header(kIndexHeaderBytes, '\0');
  const ssize_t read = ::pread(fd.get(), header.data(), header.size(), 0);
  if (read < 0) unreadable(file);
  header.resize(static_cast<std::size_t>(read));
  return header;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Json stamp_json(const std::optional<FileStamp>& file) {
  if (!file) return nullptr;
  return Json::array({file->inode, file->size, file->mtime_ns, file->ctime_ns});
}

std::string resolved_folder(const std::filesystem::path& root) {
  try {
    return std::filesystem::canonical(root).string();
  } catch (const std::filesystem::filesystem_error& e) {
    throw core::IOError(e.what());
  }
}

}  // namespace

Json Revision::to_json() const {
  return Json::array(
      {stamp_json(database), stamp_json(wal), wal_index ? Json(hex(*wal_index)) : Json()});
}

Revision revision(const std::filesystem::path& root) {
  const std::filesystem::path database = root / archive::kArchiveFile;
  Revision result;
  result.wal_index = index_header(database.string() + "-shm");
  result.database = stamp(database, ChangeTime::kTaken);
  result.wal = stamp(database.string() + "-wal", ChangeTime::kLeftOut);
  // An empty log holds no commit: the database file alone says what a reader sees. The first
  // read after start-up creates the log and its index, and the last connection's close may
  // remove them; neither is a change of the data, so neither may cost a rebuild.
  if (!result.wal || result.wal->size == 0) {
    result.wal.reset();
    result.wal_index.reset();
  }
  return result;
}

namespace {

// Every entry's content end to end, for searches.
void index_contents(const std::vector<TimelineEntry>& entries, std::string& contents,
                    std::vector<std::size_t>& offsets) {
  contents.clear();
  offsets.clear();
  offsets.reserve(entries.size() + 1);
  offsets.push_back(0);
  for (const TimelineEntry& entry : entries) {
    contents += entry.content;
    offsets.push_back(contents.size());
  }
}

// Past this many changed posts (or a quarter of the archive) one pass over the whole archive costs
// less than reading the changed posts one by one.
constexpr std::size_t kMostChangesReadOneByOne = 1000;

}  // namespace

std::shared_ptr<ArchiveView::Cached> ArchiveView::build(archive::Connection& db) {
  auto built = std::make_shared<Cached>();
  {
    std::optional<archive::ReadTransaction> read;
    if (!db.in_transaction()) read.emplace(db);
    // The stamp comes from the same read as the rows: a change committed later has a later one.
    built->changes = archive::change_stamp(db);
    built->identity = archive::archive_identity(db);
    // The statistics come from the same read: the same numbers archive_statistics() gives, one
    // pass over the archive instead of two, and always the state the posts show. Likes, comments
    // and the rest are added for the posts a page shows, when it shows them.
    // The listings the archive keeps, when it keeps them up to date: a few hundred bytes a post
    // instead of every payload.
    if (std::optional<FullTimeline> stored = stored_timeline(db, &built->by_post)) {
      built->timeline = std::move(*stored);
    } else {
      built->timeline = full_timeline(db, Detail::kListing, &built->by_post);
    }
  }
  built->stats = std::move(built->timeline.statistics);
  index_contents(built->timeline.entries, built->contents, built->offsets);
  ++full_builds_;
  return built;
}

bool ArchiveView::update(archive::Connection& db, Cached& cached) {
  if (!cached.changes) return false;
  std::optional<std::int64_t> stamp;
  std::vector<std::string> changed;
  std::vector<PostListing> listings;
  {
    std::optional<archive::ReadTransaction> read;
    if (!db.in_transaction()) read.emplace(db);
    // Another file in the same place (or one without an identity, which cannot tell) has a log
    // of its own: its stamps say nothing about the posts cached.
    const std::optional<std::string> identity = archive::archive_identity(db);
    if (!identity || identity != cached.identity) return false;
    stamp = archive::change_stamp(db);
    if (!stamp || *stamp < *cached.changes) return false;  // the log went away, or another file
    if (*stamp == *cached.changes) return true;            // a write elsewhere: nothing to redo
    changed = archive::posts_changed_since(db, *cached.changes);
    const std::size_t posts = cached.timeline.entries.size();
    if (changed.size() > std::max(kMostChangesReadOneByOne, posts / 4)) return false;
    listings = list_posts(db, changed);
  }

  // Everything is read: from here on nothing fails but memory.
  std::vector<TimelineEntry>& entries = cached.timeline.entries;
  const std::unordered_set<std::string_view> ids(changed.begin(), changed.end());
  std::erase_if(entries, [&](const TimelineEntry& entry) { return ids.contains(entry.id); });
  const auto kept = static_cast<std::ptrdiff_t>(entries.size());
  for (std::size_t i = 0; i < changed.size(); ++i) {
    PostListing& listing = listings[i];
    if (listing.entry) entries.push_back(std::move(*listing.entry));
    if (listing.statistics.empty()) {
      cached.by_post.erase(changed[i]);
    } else {
      cached.by_post.insert_or_assign(changed[i], std::move(listing.statistics));
    }
  }
  std::sort(entries.begin() + kept, entries.end(), listed_before);
  std::inplace_merge(entries.begin(), entries.begin() + kept, entries.end(), listed_before);

  cached.timeline.category_counts = category_counts(entries);
  StatisticsBuilder statistics;
  for (const auto& [id, share] : cached.by_post) statistics.merge(share);
  cached.stats = statistics.result();
  index_contents(entries, cached.contents, cached.offsets);
  cached.changes = stamp;
  return true;
}

Json ArchiveView::page(const std::filesystem::path& root, archive::Connection& db,
                       const TimelineQuery& query) {
  // Declared before the lock, so that a replaced snapshot (thousands of posts) is freed after the
  // lock is released.
  std::vector<std::shared_ptr<Cached>> replaced;
  std::lock_guard lock(mutex_);
  std::optional<PageFilter> page_filter;
  std::vector<TimelineEntry*> shown;
  // The details of the shown posts are read after the listing; when the archive changed in
  // between, the listing is rebuilt and the details read again, so that a page never mixes two
  // states. A few rounds at most: past them the page is served and the next call catches up.
  for (int round = 0; round < 3; ++round) {
    // The key comes first, before any read: a write that lands during the rebuild then shows as
    // a newer revision at the next call instead of hiding behind this one.
    std::string folder = resolved_folder(root);
    Revision current = revision(folder);
    if (!cached_ || folder_ != folder || revision_ != current) {
      // The same database file as before: re-read only the posts that changed since.
      const bool same_file = cached_ && folder_ == folder && revision_->database &&
                             current.database &&
                             revision_->database->inode == current.database->inode;
      if (!same_file || !update(db, *cached_)) {
        std::shared_ptr<Cached> built = build(db);
        replaced.push_back(std::exchange(cached_, std::move(built)));
      }
      folder_ = std::move(folder);
      revision_ = current;
      ++rebuilds_;
      if (observer_) observer_(current);
    }

    Cached& cached = *cached_;
    PageFilter& filter = page_filter.emplace(query, UnknownYear::kSelectsUntimed);
    shown.clear();
    const std::string_view contents = cached.contents;
    bool missing = false;
    for (std::size_t i = 0; i < cached.timeline.entries.size(); ++i) {
      TimelineEntry& entry = cached.timeline.entries[i];
      if (!filter.take(entry, contents.substr(cached.offsets[i],
                                              cached.offsets[i + 1] - cached.offsets[i]))) {
        continue;
      }
      shown.push_back(&entry);
      missing = missing || !entry.detailed;
    }
    if (!missing) break;
    {
      std::optional<archive::ReadTransaction> read;
      if (!db.in_transaction()) read.emplace(db);
      DetailReader details(db);
      for (TimelineEntry* entry : shown) details.add(*entry);
    }
    if (revision(*folder_) == *revision_) break;
  }

  Json posts = Json::array();
  for (const TimelineEntry* entry : shown) posts.push_back(entry->to_json());
  // Room first: growing an object copies its members, and the posts are the page's bulk.
  Json page = core::object_with_room(5);
  page["posts"] = std::move(posts);
  page["total"] = page_filter->total();
  page["years"] = page_filter->years();
  page["category_counts"] = cached_->timeline.category_counts;
  page["stats"] = cached_->stats;
  return page;
}

std::uint64_t ArchiveView::rebuilds_for_testing() const {
  std::lock_guard lock(mutex_);
  return rebuilds_;
}

std::uint64_t ArchiveView::full_builds_for_testing() const {
  std::lock_guard lock(mutex_);
  return full_builds_;
}

void ArchiveView::set_rebuild_observer_for_testing(std::function<void(const Revision&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace velmora::read
