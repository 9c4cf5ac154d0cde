#include "read/archive_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/storage.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "read/post_time.h"
#include "read/stored_listings.h"
#include "records/activities.h"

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
  // The same once more as searches compare it (fold_for_search), made at the first search after
  // each change; empty until then.
  std::string folded;
  std::vector<std::size_t> folded_offsets;
  // Whether some entries hold only what orders and filters them (see keyed()): built from the
  // stored order for a first page, so that a cold start decodes the page's posts alone in full.
  bool keyed = false;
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

// An entry made from an order key: whole entries always name their time's basis.
bool keyed(const TimelineEntry& entry) {
  return entry.time_basis.empty();
}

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

// `contents` (entry i is [offsets[i], offsets[i + 1])) as forgiving searches compare it, laid
// out the same way.
void fold_contents(std::string_view contents, const std::vector<std::size_t>& offsets,
                   std::string& folded, std::vector<std::size_t>& folded_offsets) {
  folded.clear();
  folded_offsets.clear();
  folded.reserve(contents.size());
  folded_offsets.reserve(offsets.size());
  folded_offsets.push_back(0);
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    folded += fold_for_search(contents.substr(offsets[i], offsets[i + 1] - offsets[i]));
    folded_offsets.push_back(folded.size());
  }
}

// Past this many changed posts (or a quarter of the archive) one pass over the whole archive costs
// less than reading the changed posts one by one.
constexpr std::size_t kMostChangesReadOneByOne = 1000;

}  // namespace

std::shared_ptr<ArchiveView::Cached> ArchiveView::build(archive::Connection& db, bool keys) {
  auto built = std::make_shared<Cached>();
  {
    std::optional<archive::ReadTransaction> read;
    if (!db.in_transaction()) read.emplace(db);
    // The stamp comes from the same read as the rows: a change committed later has a later one.
    built->changes = archive::change_stamp(db);
    built->identity = archive::archive_identity(db);
    // What orders and filters each post, and the page's posts in full later (add_details): at
    // 100 000 posts the whole entries cost most of a cold start. The shares of the statistics
    // are read when the first change needs them.
    if (std::optional<StoredOrder> order = keys ? stored_order(db) : std::nullopt) {
      std::vector<TimelineEntry>& entries = built->timeline.entries;
      entries.resize(order->keys.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        OrderKey& key = order->keys[i];
        TimelineEntry& entry = entries[i];
        entry.id = std::move(key.id);
        entry.content = std::move(key.content);
        entry.year = std::move(key.year);
        entry.sort_time = key.sort_time;
        entry.category = key.category;
        entry.timed = key.timed;
        // Of a keyed entry's media only whether there are any filters (a photos-only page): one
        // empty item stands for them all until the entry is read whole.
        if (key.media > 0) entry.media.resize(1);
      }
      built->timeline.category_counts = std::move(order->category_counts);
      built->stats = std::move(order->statistics);
      built->keyed = true;
      index_contents(entries, built->contents, built->offsets);
      ++full_builds_;
      return built;
    }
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
  std::optional<StatisticsByPost> shares;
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
    if (cached.keyed && cached.by_post.empty()) {
      // Built from the keys: the shares come now, from this read, every changed post's included.
      std::optional<StatisticsByPost> read_shares = stored_shares(db);
      if (!read_shares) return false;
      shares = std::move(*read_shares);
    }
    listings = list_posts(db, changed);
  }
  if (shares) cached.by_post = std::move(*shares);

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
  cached.folded.clear();
  cached.folded_offsets.clear();
  cached.changes = stamp;
  return true;
}

ArchiveView::~ArchiveView() {
  closing_ = true;
  if (social_builder_.joinable()) social_builder_.join();
}

ArchiveView::Cached& ArchiveView::current(const std::filesystem::path& root,
                                          archive::Connection& db,
                                          std::vector<std::shared_ptr<Cached>>& replaced,
                                          bool keys) {
  // The key comes first, before any read: a write that lands during the rebuild then shows as
  // a newer revision at the next call instead of hiding behind this one.
  std::string folder = resolved_folder(root);
  Revision current = revision(folder);
  // A caller that needs every entry whole reads the whole listing once.
  const bool whole = !keys && cached_ && cached_->keyed;
  if (!cached_ || folder_ != folder || revision_ != current || whole) {
    // The same database file as before: re-read only the posts that changed since.
    const bool same_file = cached_ && folder_ == folder && revision_->database &&
                           current.database &&
                           revision_->database->inode == current.database->inode;
    if (whole || !same_file || !update(db, *cached_)) {
      std::shared_ptr<Cached> built = build(db, keys);
      replaced.push_back(std::exchange(cached_, std::move(built)));
    }
    folder_ = std::move(folder);
    revision_ = current;
    ++rebuilds_;
    if (observer_) observer_(current);
  }
  return *cached_;
}

namespace {

// Fills the details of `entries` from the archive behind `db`, in one read transaction; entries
// made from order keys are read whole first.
void add_details(archive::Connection& db, const std::vector<TimelineEntry*>& entries) {
  std::optional<archive::ReadTransaction> read;
  if (!db.in_transaction()) read.emplace(db);
  std::vector<std::string> ids;
  for (const TimelineEntry* entry : entries) {
    if (keyed(*entry)) ids.push_back(entry->id);
  }
  if (!ids.empty()) {
    std::vector<TimelineEntry> whole = stored_entries(db, ids);
    std::size_t next = 0;
    for (TimelineEntry* entry : entries) {
      if (keyed(*entry) && next < whole.size() && whole[next].id == entry->id) {
        *entry = std::move(whole[next++]);
      }
    }
  }
  DetailReader details(db);
  for (TimelineEntry* entry : entries) details.add(*entry);
}

bool has_unsaved(const TimelineEntry& entry) {
  return std::any_of(entry.media.begin(), entry.media.end(),
                     [](const MediaItem& item) { return item.state != "saved"; });
}

std::int64_t saved_photos(const TimelineEntry& entry) {
  return std::count_if(entry.media.begin(), entry.media.end(),
                       [](const MediaItem& item) { return item.state == "saved"; });
}

// Where the words of a forgiving search are found in one post (all of them needed), 0 when one
// is missing.
unsigned match_words(const std::vector<std::string>& words, std::string_view folded_content,
                     const PostSocial* social) {
  unsigned mask = 0;
  for (const std::string& word : words) {
    unsigned found = 0;
    if (::memmem(folded_content.data(), folded_content.size(), word.data(), word.size()) !=
        nullptr) {
      found |= kInText;
    }
    if (social != nullptr) found |= social->find(word);
    if (found == 0) return 0;
    mask |= found;
  }
  return mask;
}

// The counts of the facets, each dimension counted with every filter but its own.
struct Facets {
  std::array<std::int64_t, records::CATEGORIES.size()> categories{};
  std::vector<std::pair<std::string, std::int64_t>> years;  // newest first, as posts come
  std::int64_t untimed = 0;
  std::array<std::int64_t, 13> months{};

  void add_year(const TimelineEntry& entry) {
    if (!entry.timed) {
      ++untimed;
    } else if (!years.empty() && years.back().first == entry.year) {
      ++years.back().second;
    } else {
      // Posts come newest first; a year seen before (posts dated before 1970) is looked up.
      const auto known = std::find_if(years.begin(), years.end(),
                                      [&](const auto& year) { return year.first == entry.year; });
      if (known != years.end()) {
        ++known->second;
      } else {
        years.emplace_back(entry.year, 1);
      }
    }
  }

  Json to_json(bool with_months) const {
    Json out = core::object_with_room(3);
    Json& by_category = out["categories"] = core::object_with_room(categories.size());
    for (std::size_t i = 0; i < categories.size(); ++i) {
      by_category[std::string(records::CATEGORIES[i].key)] = categories[i];
    }
    std::vector<std::pair<std::string, std::int64_t>> sorted = years;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Json& by_year = out["years"] = Json::object();
    for (const auto& [year, count] : sorted) by_year[year] = count;
    if (untimed > 0) by_year[std::string(kUnknownYear)] = untimed;
    Json& by_month = out["months"] = Json::object();
    if (with_months) {
      for (int month = 1; month <= 12; ++month) by_month[std::to_string(month)] = months[month];
    }
    return out;
  }
};

bool four_digit_year(std::string_view year) {
  return year.size() == 4 && core::all_digits(year);
}

}  // namespace

std::shared_ptr<const SocialIndex> ArchiveView::social(const std::string& folder,
                                                       archive::Connection& db) {
  std::unique_lock lock(social_mutex_);
  social_ready_.wait(lock, [&] { return !social_building_; });
  const Revision now = revision(folder);
  if (social_ && social_folder_ == folder) {
    if (social_revision_ == now) return social_;
    const std::optional<std::int64_t> before = social_->changes;
    if (refresh_social_index(db, *social_)) {
      social_revision_ = now;
      if (social_->changes != before) ++social_generation_;
      return social_;
    }
  }
  std::optional<SocialIndex> built = build_social_index(db);
  social_ = std::make_shared<SocialIndex>(std::move(*built));
  social_folder_ = folder;
  social_revision_ = now;
  ++social_generation_;
  return social_;
}

void ArchiveView::prepare_search(const std::filesystem::path& root) {
  std::string folder;
  try {
    folder = resolved_folder(root);
  } catch (const core::Error&) {
    return;
  }
  std::lock_guard lock(social_mutex_);
  if (social_building_ || closing_ || (social_ && social_folder_ == folder)) return;
  if (social_builder_.joinable()) social_builder_.join();  // ended: it clears the flag last
  social_building_ = true;
  social_builder_ = std::thread([this, folder = std::move(folder)] {
    std::shared_ptr<SocialIndex> built;
    std::optional<Revision> at;
    try {
      at = revision(folder);
      archive::Connection db(std::filesystem::path(folder) / archive::kArchiveFile,
                             archive::Access::ReadOnly, std::chrono::milliseconds(2000));
      if (std::optional<SocialIndex> index = build_social_index(db, &closing_)) {
        built = std::make_shared<SocialIndex>(std::move(*index));
      }
    } catch (const std::exception&) {
      // Whatever stopped it (an unreadable archive, memory), the search that needs the index
      // reads it itself then, and says why it cannot; a thread must not end by an exception.
    }
    {
      std::lock_guard done(social_mutex_);
      if (built) {
        social_ = std::move(built);
        social_folder_ = folder;
        social_revision_ = at;
        ++social_generation_;
      }
      social_building_ = false;
    }
    social_ready_.notify_all();
  });
}

Json ArchiveView::page(const std::filesystem::path& root, archive::Connection& db,
                       const TimelineQuery& query) {
  // Declared before the lock, so that a replaced snapshot (thousands of posts) is freed after the
  // lock is released.
  std::vector<std::shared_ptr<Cached>> replaced;
  std::lock_guard lock(mutex_);
  std::optional<PageFilter> page_filter;
  std::vector<TimelineEntry*> shown;
  std::vector<unsigned> masks;  // where `q` matched each shown post
  const std::vector<std::string> words = search_words(query.q);
  const bool unknown_year = query.year == kUnknownYear;
  Facets facets;
  std::int64_t saved_total = 0;
  std::int64_t saved_before = 0;
  // The details of the shown posts are read after the listing; when the archive changed in
  // between, the listing is rebuilt and the details read again, so that a page never mixes two
  // states. A few rounds at most: past them the page is served and the next call catches up.
  // Facets, months and unsaved photos need every entry whole; the other filters only its keys.
  const bool keys = !query.facets && !query.unsaved && query.month == 0;
  for (int round = 0; round < 3; ++round) {
    Cached& cached = current(root, db, replaced, keys);
    std::shared_ptr<const SocialIndex> index;
    if (!words.empty() || !query.person.empty()) index = social(*folder_, db);
    if (!words.empty() && cached.folded_offsets.empty()) {
      fold_contents(cached.contents, cached.offsets, cached.folded, cached.folded_offsets);
    }
    PageFilter& filter = page_filter.emplace(query, UnknownYear::kSelectsUntimed);
    shown.clear();
    masks.clear();
    facets = Facets();
    saved_total = saved_before = 0;
    const std::string_view contents = cached.contents;
    const std::string_view folded = cached.folded;
    const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(query.offset, 0));
    bool missing = false;
    for (std::size_t i = 0; i < cached.timeline.entries.size(); ++i) {
      TimelineEntry& entry = cached.timeline.entries[i];
      const PostSocial* social = index ? index->find(entry.id) : nullptr;
      unsigned mask = 0;
      if (!words.empty()) {
        mask = match_words(words,
                           folded.substr(cached.folded_offsets[i],
                                         cached.folded_offsets[i + 1] - cached.folded_offsets[i]),
                           social);
        if (mask == 0) continue;
      }
      if (!query.person.empty() &&
          (social == nullptr || index->touch(*social, query.person) == nullptr)) {
        continue;
      }
      if (query.unsaved && !has_unsaved(entry)) continue;
      const std::string_view content =
          contents.substr(cached.offsets[i], cached.offsets[i + 1] - cached.offsets[i]);
      if (query.facets && (query.search.empty() || content.find(query.search) != content.npos) &&
          (!query.photos_only || !entry.media.empty())) {
        const bool category_ok = query.category.empty() || entry.category_key() == query.category;
        const bool year_ok =
            query.year.empty() ||
            (unknown_year ? !entry.timed : entry.timed && entry.year == query.year);
        const std::optional<MonthDay> when = month_day(entry);
        const bool month_ok = query.month == 0 || (when && when->month == query.month);
        if (year_ok && month_ok) ++facets.categories[static_cast<std::size_t>(entry.category)];
        if (category_ok) facets.add_year(entry);
        if (category_ok && year_ok && when && four_digit_year(query.year)) {
          ++facets.months[static_cast<std::size_t>(when->month)];
        }
      }
      const std::size_t before = filter.total();
      const bool taken = filter.take(entry, content);
      if (query.facets && filter.total() > before) {
        const std::int64_t saved = saved_photos(entry);
        saved_total += saved;
        if (before < offset) saved_before += saved;
      }
      if (!taken) continue;
      shown.push_back(&entry);
      masks.push_back(mask);
      missing = missing || !entry.detailed;
    }
    if (!missing) break;
    add_details(db, shown);
    if (revision(*folder_) == *revision_) break;
  }

  Json posts = Json::array();
  for (const TimelineEntry* entry : shown) posts.push_back(entry->to_json());
  // Room first: growing an object copies its members, and the posts are the page's bulk.
  Json page = core::object_with_room(8);
  page["posts"] = std::move(posts);
  page["total"] = page_filter->total();
  page["years"] = page_filter->years();
  page["category_counts"] = cached_->timeline.category_counts;
  page["stats"] = cached_->stats;
  if (query.facets) {
    page["facets"] = facets.to_json(four_digit_year(query.year));
    page["saved_photos"] = Json{{"total", saved_total}, {"before", saved_before}};
  }
  if (!words.empty()) {
    Json& matches = page["matches"] = Json::object();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      matches[shown[i]->id] = match_kind_names(masks[i]);
    }
  }
  return page;
}

namespace {

// The days of a leap year, 1 January = 0: every month-day has its place, 29 February included.
constexpr std::array<int, 13> kMonthStarts = {0,   0,   31,  60,  91,  121, 152,
                                              182, 213, 244, 274, 305, 335};
constexpr int kDaysInLeapYear = 366;

int day_index(int month, int day) {
  return kMonthStarts[static_cast<std::size_t>(month)] + day - 1;
}

MonthDay day_at(int index) {
  int month = 12;
  while (kMonthStarts[static_cast<std::size_t>(month)] > index) --month;
  return {month, index - kMonthStarts[static_cast<std::size_t>(month)] + 1};
}

std::string month_day_text(MonthDay when) {
  const auto two = [](int n) {
    return std::string{static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
  };
  return two(when.month) + "-" + two(when.day);
}

int year_of(const TimelineEntry& entry) {
  int year = 0;
  for (const char c : entry.year) {
    if (c < '0' || c > '9') return 0;
    year = year * 10 + (c - '0');
  }
  return year;
}

}  // namespace

Json ArchiveView::memories(const std::filesystem::path& root, archive::Connection& db,
                           const MemoriesQuery& query) {
  std::vector<std::shared_ptr<Cached>> replaced;
  std::lock_guard lock(mutex_);
  Cached& cached = current(root, db, replaced);
  std::array<std::int64_t, kDaysInLeapYear> per_day{};
  for (const TimelineEntry& entry : cached.timeline.entries) {
    const std::optional<MonthDay> when = month_day(entry);
    if (when && year_of(entry) < query.reference_year) {
      ++per_day[static_cast<std::size_t>(day_index(when->month, when->day))];
    }
  }
  const int asked = day_index(query.month, query.day);
  std::optional<int> shown;
  for (int distance = 0; distance <= kDaysInLeapYear / 2 && !shown; ++distance) {
    for (const int index : {asked - distance, asked + distance}) {
      const int wrapped = (index % kDaysInLeapYear + kDaysInLeapYear) % kDaysInLeapYear;
      if (per_day[static_cast<std::size_t>(wrapped)] > 0) {
        shown = wrapped;
        break;
      }
    }
  }

  Json answer = core::object_with_room(6);
  answer["date"] = month_day_text({query.month, query.day});
  answer["shown"] = shown ? Json(month_day_text(day_at(*shown))) : Json();
  answer["is_today"] = shown && *shown == asked;
  answer["reference_year"] = query.reference_year;
  answer["total"] = shown ? per_day[static_cast<std::size_t>(*shown)] : 0;
  Json groups = Json::array();
  if (shown) {
    const MonthDay day = day_at(*shown);
    std::vector<TimelineEntry*> chosen;
    std::vector<std::pair<std::string, std::int64_t>> years;  // newest first, with their counts
    for (TimelineEntry& entry : cached.timeline.entries) {
      const std::optional<MonthDay> when = month_day(entry);
      if (!when || when->month != day.month || when->day != day.day ||
          year_of(entry) >= query.reference_year) {
        continue;
      }
      if (years.empty() || years.back().first != entry.year) years.emplace_back(entry.year, 0);
      ++years.back().second;
      if (static_cast<std::int64_t>(chosen.size()) < query.limit) chosen.push_back(&entry);
    }
    add_details(db, chosen);
    std::size_t next = 0;
    for (const auto& [year, count] : years) {
      Json& group = groups.emplace_back(core::object_with_room(4));
      group["year"] = year;
      group["years_ago"] = query.reference_year - std::stoi(year);
      group["count"] = count;
      Json& posts = group["posts"] = Json::array();
      while (next < chosen.size() && chosen[next]->year == year) {
        posts.push_back(chosen[next++]->to_json());
      }
    }
  }
  answer["groups"] = std::move(groups);
  return answer;
}

Json ArchiveView::random_post(const std::filesystem::path& root, archive::Connection& db) {
  std::vector<std::shared_ptr<Cached>> replaced;
  std::lock_guard lock(mutex_);
  thread_local std::mt19937_64 random(std::random_device{}());
  // A keyed entry whose post went away after the cache was built cannot be read whole: the
  // second round reads the whole listing as it is now.
  for (int round = 0;; ++round) {
    Cached& cached = current(root, db, replaced, round == 0);
    std::vector<TimelineEntry>& entries = cached.timeline.entries;
    if (entries.empty()) return Json();
    TimelineEntry& entry =
        entries[std::uniform_int_distribution<std::size_t>(0, entries.size() - 1)(random)];
    add_details(db, {&entry});
    if (round > 0 || !keyed(entry)) return entry.to_json();
  }
}

std::optional<Json> ArchiveView::post(const std::filesystem::path& root, archive::Connection& db,
                                      std::string_view id) {
  std::vector<std::shared_ptr<Cached>> replaced;
  std::lock_guard lock(mutex_);
  // As random_post(): a second round reads the whole listing when the post went away meanwhile.
  for (int round = 0; round < 2; ++round) {
    Cached& cached = current(root, db, replaced, round == 0);
    std::vector<TimelineEntry>& entries = cached.timeline.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].id != id) continue;
      add_details(db, {&entries[i]});
      if (round == 0 && keyed(entries[i])) break;
      Json answer = core::object_with_room(3);
      answer["post"] = entries[i].to_json();
      answer["position"] = i;
      answer["total"] = entries.size();
      return answer;
    }
    if (round == 0 && std::none_of(entries.begin(), entries.end(), [&](const TimelineEntry& e) {
          return e.id == id && keyed(e);
        })) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Json ArchiveView::people(const std::filesystem::path& root, archive::Connection& db,
                         const PeopleQuery& query) {
  std::vector<std::shared_ptr<Cached>> replaced;
  std::lock_guard lock(mutex_);
  Cached& cached = current(root, db, replaced, true);
  const std::shared_ptr<const SocialIndex> index = social(*folder_, db);
  std::uint64_t generation = 0;
  {
    std::lock_guard social_lock(social_mutex_);
    generation = social_generation_;
  }
  const std::pair<std::uint64_t, std::uint64_t> key{rebuilds_, generation};
  if (people_key_ != key) {
    // The account's own QQ number is its folder's name.
    const std::string account = std::filesystem::path(*folder_).filename().string();
    struct Person {
      std::string nickname;
      std::int64_t likes = 0;
      std::int64_t comments = 0;
      std::int64_t posts = 0;
    };
    std::unordered_map<std::string_view, Person> people;
    std::vector<std::string_view> order;
    // Newest post first, so that the first nickname kept is the newest.
    for (const TimelineEntry& entry : cached.timeline.entries) {
      const PostSocial* social = index->find(entry.id);
      if (social == nullptr) continue;
      for (const Touch& touch : social->people) {
        const read::Person& who = index->persons[touch.person];
        if (who.uin == account) continue;
        auto [at, added] = people.try_emplace(who.uin);
        if (added) order.push_back(who.uin);
        Person& person = at->second;
        person.nickname = who.nickname;
        person.likes += touch.liked ? 1 : 0;
        person.comments += touch.comments;
        ++person.posts;
      }
    }
    std::sort(order.begin(), order.end(), [&](std::string_view a, std::string_view b) {
      const Person& x = people.at(a);
      const Person& y = people.at(b);
      if (x.likes + x.comments != y.likes + y.comments) {
        return x.likes + x.comments > y.likes + y.comments;
      }
      if (x.posts != y.posts) return x.posts > y.posts;
      return a < b;
    });
    people_ = Json::array();
    for (const std::string_view uin : order) {
      const Person& person = people.at(uin);
      // Someone who only wrote posts (a friend's post the account was named in) is no liker or
      // commenter of the archive.
      if (person.likes + person.comments == 0) continue;
      Json& out = people_.emplace_back(core::object_with_room(5));
      out["uin"] = std::string(uin);
      out["nickname"] = person.nickname;
      out["likes"] = person.likes;
      out["comments"] = person.comments;
      out["posts"] = person.posts;
    }
    people_key_ = key;
  }

  const std::vector<std::string> words = search_words(query.q);
  const std::string digits(core::strip(query.q));
  const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(query.offset, 0));
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(query.limit, 0));
  Json listed = Json::array();
  std::size_t total = 0;
  for (const Json& person : people_) {
    if (!words.empty()) {
      const std::string nickname =
          fold_for_search(person["nickname"].get_ref<const std::string&>());
      const bool by_name = std::all_of(words.begin(), words.end(), [&](const std::string& word) {
        return nickname.find(word) != std::string::npos;
      });
      const bool by_number =
          core::all_digits(digits) &&
          person["uin"].get_ref<const std::string&>().find(digits) != std::string::npos;
      if (!by_name && !by_number) continue;
    }
    if (total >= offset && total - offset < limit) listed.push_back(person);
    ++total;
  }
  Json answer = core::object_with_room(2);
  answer["people"] = std::move(listed);
  answer["total"] = total;
  return answer;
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
