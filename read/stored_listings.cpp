#include "read/stored_listings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/storage.h"
#include "core/errors.h"
#include "core/json.h"
#include "records/activities.h"

namespace velmora::read {
namespace {

using core::Json;

// The row that says listings were once stored for every post id (none has an empty id).
constexpr std::string_view kCompleteMarker = "";
// The first byte of every stored listing: another value is a listing of another layout.
constexpr char kLayout = 1;
// Past this many posts to read again (or a quarter of the archive) one pass over the whole
// archive costs less.
constexpr std::size_t kMostStale = 1000;

constexpr std::string_view kTimeBases[] = {"published", "interaction", "unknown"};

// ---- The stored layout: fixed-width little-endian integers, texts with their length first. ----

class Writer {
 public:
  void byte(std::uint8_t value) { out_ += static_cast<char>(value); }
  void integer(std::int64_t value) {
    for (int i = 0; i < 8; ++i)
      byte(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
  }
  void text(std::string_view value) {
    integer(static_cast<std::int64_t>(value.size()));
    out_ += value;
  }
  void optional_text(const std::optional<std::string>& value) {
    byte(value ? 1 : 0);
    if (value) text(*value);
  }
  void optional_integer(const std::optional<std::int64_t>& value) {
    byte(value ? 1 : 0);
    if (value) integer(*value);
  }
  // null, a text, or anything else as its JSON text.
  void json(const Json& value) {
    if (value.is_null()) return byte(0);
    if (value.is_string()) {
      byte(1);
      return text(value.get_ref<const std::string&>());
    }
    byte(2);
    text(core::dump_line(value));
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what Writer wrote; any shortfall or unknown tag makes ok() false, never a read past the
// end (the bytes come from a file any program may have written).
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return in_.empty(); }
  std::uint8_t byte() {
    if (!take(1)) return 0;
    return static_cast<std::uint8_t>(last_[0]);
  }
  std::int64_t integer() {
    if (!take(8)) return 0;
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(last_[i]);
    return static_cast<std::int64_t>(value);
  }
  std::string text() {
    const std::int64_t size = integer();
    if (size < 0 || static_cast<std::uint64_t>(size) > in_.size()) return fail(), std::string();
    take(static_cast<std::size_t>(size));
    return std::string(last_);
  }
  std::optional<std::string> optional_text() {
    switch (byte()) {
      case 0:
        return std::nullopt;
      case 1:
        return text();
      default:
        return fail(), std::nullopt;
    }
  }
  std::optional<std::int64_t> optional_integer() {
    switch (byte()) {
      case 0:
        return std::nullopt;
      case 1:
        return integer();
      default:
        return fail(), std::nullopt;
    }
  }
  Json json() {
    switch (byte()) {
      case 0:
        return Json();
      case 1:
        return Json(text());
      case 2: {
        const std::string raw = text();
        if (!ok_) return Json();
        try {
          return core::parse_json(raw);
        } catch (const core::ValueError&) {
          return fail(), Json();
        }
      }
      default:
        return fail(), Json();
    }
  }
  void fail() { ok_ = false; }

 private:
  bool take(std::size_t n) {
    if (!ok_ || in_.size() < n) return ok_ = false;
    last_ = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  std::string_view in_;
  std::string_view last_;
  bool ok_ = true;
};

// The listing of `post_id`, which names it first: a listing copied under another id does not
// read back.
std::string encode(std::string_view post_id, const PostListing& listing) {
  Writer out;
  out.byte(kLayout);
  out.text(post_id);
  const StatisticsBuilder::Counts& counts = listing.statistics.counts();
  out.integer(counts.posts);
  out.integer(counts.published);
  out.optional_text(counts.earliest);
  out.optional_text(counts.latest);
  out.integer(counts.saved);
  out.integer(counts.found);
  out.integer(counts.failed);
  out.integer(counts.pending);
  out.optional_integer(counts.first_interaction);
  out.byte(listing.entry ? 1 : 0);
  if (!listing.entry) return out.take();
  const TimelineEntry& entry = *listing.entry;
  out.text(entry.id);
  out.json(entry.source_id);
  out.text(entry.content);
  out.json(entry.published_at);
  out.json(entry.created_at);
  out.byte(entry.is_related ? 1 : 0);
  out.byte(static_cast<std::uint8_t>(entry.category));
  out.byte(entry.timed ? 1 : 0);
  out.integer(entry.sort_time);
  out.text(entry.date);
  out.text(entry.year);
  const auto basis = std::find(std::begin(kTimeBases), std::end(kTimeBases), entry.time_basis);
  out.byte(static_cast<std::uint8_t>(basis - std::begin(kTimeBases)));
  out.integer(static_cast<std::int64_t>(entry.media.size()));
  for (const MediaItem& item : entry.media) {
    out.text(item.id);
    out.text(item.state);
    out.integer(item.position);
    out.optional_text(item.error);
    out.optional_integer(item.width);
    out.optional_integer(item.height);
    out.optional_text(item.sha256);
    out.optional_text(item.failure_reasons);
  }
  return out.take();
}

// The listing stored for `post_id`, or nullopt when the bytes are not one of this layout.
// The listing stored for `post_id` (without its entry unless `with_entry`), or nullopt when the
// bytes are not one of this layout.
std::optional<PostListing> decode(std::string_view post_id, std::string_view bytes,
                                  bool with_entry = true) {
  Reader in(bytes);
  if (in.byte() != kLayout || in.text() != post_id || !in.ok()) return std::nullopt;
  StatisticsBuilder::Counts counts;
  counts.posts = in.integer();
  counts.published = in.integer();
  counts.earliest = in.optional_text();
  counts.latest = in.optional_text();
  counts.saved = in.integer();
  counts.found = in.integer();
  counts.failed = in.integer();
  counts.pending = in.integer();
  counts.first_interaction = in.optional_integer();
  PostListing listing;
  listing.statistics = StatisticsBuilder::from_counts(std::move(counts));
  const std::uint8_t has_entry = in.byte();
  if (!with_entry) {
    if (!in.ok() || has_entry > 1) return std::nullopt;
    return listing;
  }
  if (has_entry == 1) {
    TimelineEntry& entry = listing.entry.emplace();
    entry.id = in.text();
    entry.source_id = in.json();
    entry.content = in.text();
    entry.published_at = in.json();
    entry.created_at = in.json();
    entry.is_related = in.byte() == 1;
    const std::uint8_t category = in.byte();
    entry.timed = in.byte() == 1;
    entry.sort_time = in.integer();
    entry.date = in.text();
    entry.year = in.text();
    const std::uint8_t basis = in.byte();
    const std::int64_t media = in.integer();
    if (category >= records::CATEGORIES.size() || basis >= std::size(kTimeBases) || media < 0 ||
        media > static_cast<std::int64_t>(bytes.size())) {
      return std::nullopt;
    }
    entry.category = category;
    entry.time_basis = kTimeBases[basis];
    entry.media.reserve(static_cast<std::size_t>(media));
    for (std::int64_t i = 0; i < media && in.ok(); ++i) {
      MediaItem& item = entry.media.emplace_back();
      item.id = in.text();
      item.state = in.text();
      item.position = in.integer();
      item.error = in.optional_text();
      item.width = in.optional_integer();
      item.height = in.optional_integer();
      item.sha256 = in.optional_text();
      item.failure_reasons = in.optional_text();
    }
    if (entry.id != post_id) return std::nullopt;
  } else if (has_entry != 0) {
    return std::nullopt;
  }
  if (!in.ok() || !in.at_end()) return std::nullopt;
  return listing;
}

bool keeps_listings(archive::Connection& db) {
  return db.row(
               "SELECT 1 AS present FROM sqlite_master WHERE type = 'table' AND "
               "name = 'post_listings'")
             .has_value() &&
         archive::change_stamp(db).has_value();
}

bool complete(archive::Connection& db) {
  return db.row("SELECT 1 AS present FROM post_listings WHERE post_id = ?", kCompleteMarker)
      .has_value();
}

// The post ids whose stored listing is missing or older than their last change.
std::vector<std::string> stale_ids(archive::Connection& db) {
  archive::Statement select = db.prepare(
      "SELECT c.post_id FROM post_changes c LEFT JOIN post_listings l ON l.post_id = c.post_id "
      "WHERE l.seq IS NOT c.seq");
  std::vector<std::string> ids;
  while (select.step()) ids.push_back(select.text(0));
  return ids;
}

// The stamp a listing of `post_id` read now is made at.
constexpr std::string_view kStampOf =
    "coalesce((SELECT seq FROM post_changes WHERE post_id = ?), 0)";

// Writes the listings of `ids` (read now, each with the stamp it was read at), in one short
// transaction; a post stamped again since it was read keeps its old listing, which is stale.
void write(archive::Connection& db, const std::vector<std::string>& ids,
           const std::vector<std::int64_t>& stamps, const std::vector<PostListing>& listings) {
  archive::Transaction tx(db);
  archive::Statement upsert = db.prepare(
      "INSERT INTO post_listings (post_id, seq, listing) SELECT ?1, ?2, ?3 WHERE " +
      std::string(kStampOf).replace(kStampOf.find('?'), 1, "?1") +
      " = ?2 ON CONFLICT (post_id) DO UPDATE SET seq = excluded.seq, listing = excluded.listing");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    upsert.reset();
    upsert.bind(1, ids[i]).bind(2, stamps[i]).bind(3, encode(ids[i], listings[i]));
    upsert.run();
  }
  tx.commit();
}

}  // namespace

namespace {

// stored_timeline(), or only its statistics (no entries, no order, no counts) without
// `with_entries`.
std::optional<FullTimeline> read_stored(archive::Connection& db, bool with_entries,
                                        StatisticsByPost* by_post) {
  if (!keeps_listings(db) || !complete(db)) return std::nullopt;
  // Both tables are read front to back and matched here: a join looked each id up in the other
  // table's index, which read most of the file again in pages that did not stay cached.
  std::unordered_map<std::string, std::int64_t, core::TextHash, std::equal_to<>> stamps;
  {
    archive::Statement select = db.prepare("SELECT post_id, seq FROM post_changes");
    while (select.step()) stamps.emplace(select.text(0), select.integer(1));
  }
  std::unordered_set<std::string_view> current;  // stamped ids whose listing is up to date

  FullTimeline result;
  // Each post's share is kept apart only for a caller that asks for the shares; otherwise they are
  // summed as they come. A stale post's listing never counts, so its fresh share only adds.
  StatisticsByPost shares;
  StatisticsBuilder statistics;
  std::vector<std::string> unreadable;
  std::size_t listed = 0;
  {
    archive::Statement select =
        db.prepare("SELECT post_id, seq, listing FROM post_listings WHERE post_id <> ''");
    while (select.step()) {
      const std::string_view id = select.text_view(0);
      const auto stamp = stamps.find(id);
      if (select.integer(1) != (stamp == stamps.end() ? 0 : stamp->second)) continue;
      if (stamp != stamps.end()) current.insert(stamp->first);
      std::optional<PostListing> listing = decode(id, select.text_view(2), with_entries);
      if (!listing) {
        unreadable.emplace_back(id);  // read from its records instead
        continue;
      }
      ++listed;
      if (listing->entry) result.entries.push_back(std::move(*listing->entry));
      if (listing->statistics.empty()) continue;
      if (by_post != nullptr) {
        shares.emplace(std::string(id), std::move(listing->statistics));
      } else {
        statistics.merge(listing->statistics);
      }
    }
  }
  // The stamped ids without a listing as new as their stamp.
  std::vector<std::string> stale;
  for (const auto& [id, seq] : stamps) {
    if (!current.contains(id)) stale.push_back(id);
  }
  stale.insert(stale.end(), std::make_move_iterator(unreadable.begin()),
               std::make_move_iterator(unreadable.end()));
  if (stale.size() > std::max(kMostStale, listed / 4)) return std::nullopt;

  std::vector<PostListing> fresh = list_posts(db, stale);
  for (std::size_t i = 0; i < stale.size(); ++i) {
    if (fresh[i].entry && with_entries) result.entries.push_back(std::move(*fresh[i].entry));
    if (by_post == nullptr) {
      statistics.merge(fresh[i].statistics);
    } else if (fresh[i].statistics.empty()) {
      shares.erase(stale[i]);
    } else {
      shares.insert_or_assign(stale[i], std::move(fresh[i].statistics));
    }
  }
  if (with_entries) {
    std::sort(result.entries.begin(), result.entries.end(), listed_before);
    result.category_counts = category_counts(result.entries);
  }
  for (const auto& [id, share] : shares) statistics.merge(share);
  result.statistics = statistics.result();
  if (by_post != nullptr) *by_post = std::move(shares);
  return result;
}

}  // namespace

std::optional<FullTimeline> stored_timeline(archive::Connection& db, StatisticsByPost* by_post) {
  return read_stored(db, true, by_post);
}

std::optional<core::Json> stored_statistics(archive::Connection& db) {
  std::optional<FullTimeline> stored = read_stored(db, false, nullptr);
  if (!stored) return std::nullopt;
  return std::move(stored->statistics);
}

std::optional<StoredPosts> StoredPosts::open(archive::Connection& db) {
  if (!keeps_listings(db) || !complete(db)) return std::nullopt;
  // What read_stored() does with entries, keeping each post's place instead of its entry.
  std::unordered_map<std::string, std::int64_t, core::TextHash, std::equal_to<>> stamps;
  {
    archive::Statement select = db.prepare("SELECT post_id, seq FROM post_changes");
    while (select.step()) stamps.emplace(select.text(0), select.integer(1));
  }
  std::unordered_set<std::string_view> current;
  std::vector<Place> order;
  std::vector<std::string> unreadable;
  std::size_t listed = 0;
  {
    archive::Statement select =
        db.prepare("SELECT post_id, seq, listing, rowid FROM post_listings WHERE post_id <> ''");
    while (select.step()) {
      const std::string_view id = select.text_view(0);
      const auto stamp = stamps.find(id);
      if (select.integer(1) != (stamp == stamps.end() ? 0 : stamp->second)) continue;
      if (stamp != stamps.end()) current.insert(stamp->first);
      std::optional<PostListing> listing = decode(id, select.text_view(2));
      if (!listing) {
        unreadable.emplace_back(id);
        continue;
      }
      ++listed;
      if (!listing->entry) continue;
      TimelineEntry& entry = *listing->entry;
      order.push_back(Place{entry.timed, entry.sort_time, std::move(entry.id), select.integer(3)});
    }
  }
  std::vector<std::string> stale;
  for (const auto& [id, seq] : stamps) {
    if (!current.contains(id)) stale.push_back(id);
  }
  stale.insert(stale.end(), std::make_move_iterator(unreadable.begin()),
               std::make_move_iterator(unreadable.end()));
  if (stale.size() > std::max(kMostStale, listed / 4)) return std::nullopt;

  std::vector<TimelineEntry> fresh;
  for (PostListing& listing : list_posts(db, stale)) {
    if (!listing.entry) continue;
    TimelineEntry& entry = fresh.emplace_back(std::move(*listing.entry));
    order.push_back(Place{entry.timed, entry.sort_time, entry.id,
                          ~static_cast<std::int64_t>(fresh.size() - 1)});
  }
  // listed_before() on the places.
  std::sort(order.begin(), order.end(), [](const Place& a, const Place& b) {
    if (a.timed != b.timed) return a.timed;
    if (a.sort_time != b.sort_time) return a.sort_time > b.sort_time;
    return a.id < b.id;
  });
  return StoredPosts(db, std::move(order), std::move(fresh));
}

StoredPosts::StoredPosts(archive::Connection& db, std::vector<Place> order,
                         std::vector<TimelineEntry> fresh)
    : order_(std::move(order)),
      fresh_(std::move(fresh)),
      select_(db.prepare("SELECT post_id, listing FROM post_listings WHERE rowid = ?")) {}

std::optional<TimelineEntry> StoredPosts::next() {
  if (next_ == order_.size()) return std::nullopt;
  Place& place = order_[next_++];
  if (place.row < 0) return std::move(fresh_[static_cast<std::size_t>(~place.row)]);
  select_.reset();
  select_.bind(1, place.row);
  std::optional<PostListing> listing;
  if (select_.step() && select_.text_view(0) == place.id) {
    listing = decode(place.id, select_.text_view(1));
  }
  if (!listing || !listing->entry) {
    throw core::LookupError("the stored listing of post " + place.id + " changed while read");
  }
  std::string().swap(place.id);
  return std::move(*listing->entry);
}

void store_listings(archive::Connection& db) {
  std::vector<std::string> ids;
  std::vector<std::int64_t> stamps;
  std::vector<PostListing> listings;
  bool all = false;
  {
    archive::ReadTransaction read(db);
    if (!keeps_listings(db)) return;
    all = !complete(db);
    if (all) {
      StatisticsByPost shares;
      FullTimeline whole = full_timeline(db, Detail::kListing, &shares);
      for (TimelineEntry& entry : whole.entries) {
        PostListing& listing = listings.emplace_back();
        ids.push_back(entry.id);
        const auto share = shares.find(entry.id);
        if (share != shares.end()) {
          listing.statistics = std::move(share->second);
          shares.erase(share);
        }
        listing.entry = std::move(entry);
      }
      for (auto& [id, share] : shares) {  // ids with rows but no post
        ids.push_back(id);
        listings.emplace_back().statistics = std::move(share);
      }
      // Ids stamped once and gone since (a removed or merged post) get an empty listing: left
      // without one they would count as changed until the next store, and an archive that lost
      // many posts would never be read from its listings.
      const std::unordered_set<std::string> listed(ids.begin(), ids.end());
      for (std::string& id : stale_ids(db)) {
        if (listed.contains(id)) continue;
        ids.push_back(std::move(id));
        listings.emplace_back();
      }
    } else {
      ids = stale_ids(db);
      if (ids.empty()) return;
      listings = list_posts(db, ids);
    }
    archive::Statement stamp = db.prepare("SELECT " + std::string(kStampOf) + " AS seq");
    stamps.reserve(ids.size());
    for (const std::string& id : ids) {
      stamp.reset();
      stamp.bind(1, id);
      stamp.step();
      stamps.push_back(stamp.integer(0));
    }
  }
  write(db, ids, stamps, listings);
  if (all) {
    db.run("INSERT OR IGNORE INTO post_listings (post_id, seq, listing) VALUES (?, 0, '')",
           kCompleteMarker);
  }
}

}  // namespace velmora::read
