#include "read/stored_listings.h"

#include <algorithm>
#include <array>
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
// The listings' mark in change_marks: every post stamped at or below it has its listing at its
// stamp.
constexpr std::string_view kListingsMark = "post-listings";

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
  // A text in place: valid as long as the bytes read.
  std::string_view text_view() {
    const std::int64_t size = integer();
    if (size < 0 || static_cast<std::uint64_t>(size) > in_.size())
      return fail(), std::string_view();
    take(static_cast<std::size_t>(size));
    return last_;
  }
  std::string text() { return std::string(text_view()); }
  // Past a json() value without decoding it.
  void skip_json() {
    const std::uint8_t tag = byte();
    if (tag == 1 || tag == 2) {
      text_view();
    } else if (tag != 0) {
      fail();
    }
  }
  void skip_optional_text() {
    if (byte() != 0) text_view();
  }
  void skip_optional_integer() {
    if (byte() != 0) integer();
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

// How much of a stored listing is decoded: its statistics share only, the share and the entry's
// order and filter fields (see Decode::kOrder), or everything.
enum class Part { kShare, kOrder, kWhole };

// The listing stored for `post_id` (as much as `part` asks for), or nullopt when the bytes are not
// one of this layout. Every byte is checked whatever is decoded.
std::optional<PostListing> decode(std::string_view post_id, std::string_view bytes,
                                  Part part = Part::kWhole) {
  Reader in(bytes);
  if (in.byte() != kLayout || in.text_view() != post_id || !in.ok()) return std::nullopt;
  PostListing listing;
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
  listing.statistics = StatisticsBuilder::from_counts(std::move(counts));
  const std::uint8_t has_entry = in.byte();
  if (part == Part::kShare) {
    if (!in.ok() || has_entry > 1) return std::nullopt;
    return listing;
  }
  const bool whole = part == Part::kWhole;
  if (has_entry == 1) {
    TimelineEntry& entry = listing.entry.emplace();
    entry.id = in.text();
    whole ? void(entry.source_id = in.json()) : in.skip_json();
    entry.content = in.text();
    whole ? void(entry.published_at = in.json()) : in.skip_json();
    whole ? void(entry.created_at = in.json()) : in.skip_json();
    entry.is_related = in.byte() == 1;
    const std::uint8_t category = in.byte();
    entry.timed = in.byte() == 1;
    entry.sort_time = in.integer();
    whole ? void(entry.date = in.text()) : void(in.text_view());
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
      if (!whole) {
        // Only the number of items filters; their fields are skipped.
        in.text_view();
        in.text_view();
        in.integer();
        in.skip_optional_text();
        in.skip_optional_integer();
        in.skip_optional_integer();
        in.skip_optional_text();
        in.skip_optional_text();
        continue;
      }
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

// The post ids whose stored listing is missing or older than their last change; with `mark`, only
// among the posts stamped after it (every other one has its listing at its stamp).
std::vector<std::string> stale_ids(archive::Connection& db,
                                   std::optional<std::int64_t> mark = std::nullopt) {
  archive::Statement select = db.prepare(
      "SELECT c.post_id FROM post_changes c LEFT JOIN post_listings l ON l.post_id = c.post_id "
      "WHERE c.seq > ? AND l.seq IS NOT c.seq");
  select.bind(1, mark.value_or(-1));
  std::vector<std::string> ids;
  while (select.step()) ids.push_back(select.text(0));
  return ids;
}

// The stamp a listing of `post_id` read now is made at.
constexpr std::string_view kStampOf =
    "coalesce((SELECT seq FROM post_changes WHERE post_id = ?), 0)";

// Writes the listings of `ids`, read in one read transaction whose latest stamp was `latest`, each
// with the stamp it was read at, in one short transaction and in id order; a post stamped again
// since it was read keeps its old listing, which is stale. Then every post stamped at or below
// `latest` has its listing at its stamp: the listings' mark moves there.
void write(archive::Connection& db, const std::vector<std::string>& ids,
           const std::vector<std::size_t>& order, const std::vector<std::int64_t>& stamps,
           const std::vector<PostListing>& listings, std::int64_t latest, bool complete) {
  archive::Transaction tx(db);
  // The posts stamped since the read, found once through the stamps' index instead of a look-up
  // per listing.
  const std::vector<std::string> changed = archive::posts_changed_since(db, latest);
  const std::unordered_set<std::string_view> restamped(changed.begin(), changed.end());
  archive::Statement upsert = db.prepare(
      "INSERT INTO post_listings (post_id, seq, listing) VALUES (?, ?, ?) "
      "ON CONFLICT (post_id) DO UPDATE SET seq = excluded.seq, listing = excluded.listing");
  for (const std::size_t i : order) {
    if (restamped.contains(ids[i])) continue;
    upsert.reset();
    upsert.bind(1, ids[i]).bind(2, stamps[i]).bind(3, encode(ids[i], listings[i]));
    upsert.run();
  }
  if (complete) {
    db.run("INSERT OR IGNORE INTO post_listings (post_id, seq, listing) VALUES (?, 0, '')",
           kCompleteMarker);
  }
  archive::set_change_mark(db, kListingsMark, latest);
  tx.commit();
}

}  // namespace

namespace {

// listed_before() for keys.
bool key_listed_before(const OrderKey& a, const OrderKey& b) {
  if (a.timed != b.timed) return a.timed;
  if (a.sort_time != b.sort_time) return a.sort_time > b.sort_time;
  return a.id < b.id;
}

// Reads the listings that are at their post's stamp front to back, giving each to
// `each(id, bytes, rowid)`, which says whether it could read it. Gives the ids to read from their
// records instead (stamped posts without such a listing, and those `each` could not read), or
// nullopt when there are too many of them for the listings to be worth reading.
template <typename Each>
std::optional<std::vector<std::string>> read_current(archive::Connection& db, Each&& each) {
  // Both tables are read front to back and matched here: a join looked each id up in the other
  // table's index, which read most of the file again in pages that did not stay cached.
  // With the listings' mark only the posts stamped after it need their stamp compared: every
  // other one has its listing at its stamp.
  const std::optional<std::int64_t> mark = archive::change_mark(db, kListingsMark);
  std::unordered_map<std::string, std::int64_t, core::TextHash, std::equal_to<>> stamps;
  {
    archive::Statement select = db.prepare("SELECT post_id, seq FROM post_changes WHERE seq > ?");
    select.bind(1, mark.value_or(-1));
    while (select.step()) stamps.emplace(select.text(0), select.integer(1));
  }
  std::unordered_set<std::string_view> current;  // stamped ids whose listing is up to date
  std::vector<std::string> unreadable;
  std::size_t listed = 0;
  {
    archive::Statement select =
        db.prepare("SELECT post_id, seq, listing, rowid FROM post_listings WHERE post_id <> ''");
    while (select.step()) {
      const std::string_view id = select.text_view(0);
      const auto stamp = stamps.find(id);
      if (stamp != stamps.end() ? select.integer(1) != stamp->second
                                : !mark && select.integer(1) != 0) {
        continue;
      }
      if (stamp != stamps.end()) current.insert(stamp->first);
      if (each(id, select.text_view(2), select.integer(3))) {
        ++listed;
      } else {
        unreadable.emplace_back(id);  // read from its records instead
      }
    }
  }
  std::vector<std::string> stale;
  for (const auto& [id, seq] : stamps) {
    if (!current.contains(id)) stale.push_back(id);
  }
  stale.insert(stale.end(), std::make_move_iterator(unreadable.begin()),
               std::make_move_iterator(unreadable.end()));
  if (stale.size() > std::max(kMostStale, listed / 4)) return std::nullopt;
  return stale;
}

// stored_timeline() with its entries decoded as `part` asks, or only its statistics (no entries, no
// order, no counts) for Part::kShare.
std::optional<FullTimeline> read_stored(archive::Connection& db, Part part,
                                        StatisticsByPost* by_post,
                                        std::vector<OrderKey>* keys = nullptr) {
  const bool with_entries = part != Part::kShare;
  if (!keeps_listings(db) || !complete(db)) return std::nullopt;
  FullTimeline result;
  // Each entry goes to the result's list, or with `keys` becomes one key there.
  const auto add = [&](TimelineEntry&& entry) {
    if (keys == nullptr) return result.entries.push_back(std::move(entry));
    keys->push_back({std::move(entry.id), std::move(entry.content), std::move(entry.year),
                     entry.sort_time, entry.category, entry.timed,
                     static_cast<std::uint32_t>(entry.media.size())});
  };
  // Each post's share is kept apart only for a caller that asks for the shares; otherwise they are
  // summed as they come. A stale post's listing never counts, so its fresh share only adds.
  StatisticsByPost shares;
  StatisticsBuilder statistics;
  const std::optional<std::vector<std::string>> to_read =
      read_current(db, [&](std::string_view id, std::string_view bytes, std::int64_t) {
        std::optional<PostListing> listing = decode(id, bytes, part);
        if (!listing) return false;
        if (listing->entry) add(std::move(*listing->entry));
        if (listing->statistics.empty()) return true;
        if (by_post != nullptr) {
          shares.emplace(std::string(id), std::move(listing->statistics));
        } else {
          statistics.merge(listing->statistics);
        }
        return true;
      });
  if (!to_read) return std::nullopt;
  const std::vector<std::string>& stale = *to_read;
  std::vector<PostListing> fresh = list_posts(db, stale);
  for (std::size_t i = 0; i < stale.size(); ++i) {
    if (fresh[i].entry && with_entries) add(std::move(*fresh[i].entry));
    if (by_post == nullptr) {
      statistics.merge(fresh[i].statistics);
    } else if (fresh[i].statistics.empty()) {
      shares.erase(stale[i]);
    } else {
      shares.insert_or_assign(stale[i], std::move(fresh[i].statistics));
    }
  }
  if (keys != nullptr) {
    std::sort(keys->begin(), keys->end(), key_listed_before);
    std::array<std::int64_t, records::CATEGORIES.size()> counts{};
    for (const OrderKey& key : *keys) ++counts[static_cast<std::size_t>(key.category)];
    result.category_counts = core::object_with_room(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
      result.category_counts[std::string(records::CATEGORIES[i].key)] = counts[i];
    }
  } else if (with_entries) {
    // Sorted by index, then moved into place once: an entry is large, and sorting the entries
    // themselves moved each of them some twenty times.
    std::vector<std::uint32_t> order(result.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return listed_before(result.entries[a], result.entries[b]);
    });
    std::vector<TimelineEntry> sorted;
    sorted.reserve(order.size());
    for (const std::uint32_t i : order) sorted.push_back(std::move(result.entries[i]));
    result.entries = std::move(sorted);
    result.category_counts = category_counts(result.entries);
  }
  for (const auto& [id, share] : shares) statistics.merge(share);
  result.statistics = statistics.result();
  if (by_post != nullptr) *by_post = std::move(shares);
  return result;
}

}  // namespace

std::optional<StoredOrder> stored_order(archive::Connection& db) {
  std::vector<OrderKey> keys;
  std::optional<FullTimeline> stored = read_stored(db, Part::kOrder, nullptr, &keys);
  if (!stored) return std::nullopt;
  return StoredOrder{std::move(keys), std::move(stored->category_counts),
                     std::move(stored->statistics)};
}

std::optional<StatisticsByPost> stored_shares(archive::Connection& db) {
  StatisticsByPost shares;
  if (!read_stored(db, Part::kShare, &shares)) return std::nullopt;
  return shares;
}

std::optional<FullTimeline> stored_timeline(archive::Connection& db, StatisticsByPost* by_post) {
  return read_stored(db, Part::kWhole, by_post);
}

std::vector<TimelineEntry> stored_entries(archive::Connection& db,
                                          const std::vector<std::string>& ids) {
  archive::Statement select =
      db.prepare("SELECT listing FROM post_listings WHERE post_id = ?1 AND seq = " +
                 std::string(kStampOf).replace(kStampOf.find('?'), 1, "?1"));
  std::vector<TimelineEntry> entries;
  entries.reserve(ids.size());
  for (const std::string& id : ids) {
    select.reset();
    select.bind(1, id);
    std::optional<PostListing> listing;
    if (select.step()) listing = decode(id, select.text_view(0));
    select.reset();
    // Stale, missing or unreadable: read from the post's records, as stored_timeline() does.
    if (!listing) listing = std::move(list_posts(db, {id}).front());
    if (listing->entry) entries.push_back(std::move(*listing->entry));
  }
  return entries;
}

std::optional<core::Json> stored_statistics(archive::Connection& db) {
  std::optional<FullTimeline> stored = read_stored(db, Part::kShare, nullptr);
  if (!stored) return std::nullopt;
  return std::move(stored->statistics);
}

std::optional<StoredPosts> StoredPosts::open(archive::Connection& db) {
  if (!keeps_listings(db) || !complete(db)) return std::nullopt;
  // What read_stored() does with entries, keeping each post's place instead of its entry.
  std::vector<Place> order;
  const std::optional<std::vector<std::string>> stale =
      read_current(db, [&](std::string_view id, std::string_view bytes, std::int64_t row) {
        std::optional<PostListing> listing = decode(id, bytes, Part::kOrder);
        if (!listing) return false;
        if (listing->entry) {
          TimelineEntry& entry = *listing->entry;
          order.push_back(Place{entry.timed, entry.sort_time, std::move(entry.id), row});
        }
        return true;
      });
  if (!stale) return std::nullopt;
  std::vector<TimelineEntry> fresh;
  for (PostListing& listing : list_posts(db, *stale)) {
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

void store_listings(archive::Connection& db, const std::function<void()>& before_write) {
  std::vector<std::string> ids;
  std::vector<std::int64_t> stamps;
  std::vector<PostListing> listings;
  std::vector<std::size_t> order;
  bool all = false;
  std::int64_t latest = 0;
  {
    archive::ReadTransaction read(db);
    if (!keeps_listings(db)) return;
    latest = archive::change_stamp(db).value_or(0);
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
      const std::unordered_set<std::string_view> listed(ids.begin(), ids.end());
      std::vector<std::string> gone;
      for (std::string& id : stale_ids(db)) {
        if (!listed.contains(id)) gone.push_back(std::move(id));
      }
      ids.insert(ids.end(), std::make_move_iterator(gone.begin()),
                 std::make_move_iterator(gone.end()));
      listings.resize(ids.size());
    } else {
      const std::optional<std::int64_t> mark = archive::change_mark(db, kListingsMark);
      ids = stale_ids(db, mark);
      // Nothing to store and the mark already at the latest stamp: no write at all.
      if (ids.empty() && mark == latest) return;
      listings = list_posts(db, ids);
    }
    // In id order, both here and in the write: the look-ups and inserts then walk each index
    // front to back instead of touching a page at random per post.
    {
      // The ids beside their places: comparing them through the places went to memory at random.
      std::vector<std::pair<std::string_view, std::size_t>> sorted;
      sorted.reserve(ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) sorted.emplace_back(ids[i], i);
      std::sort(sorted.begin(), sorted.end());
      order.reserve(sorted.size());
      for (const auto& [id, i] : sorted) order.push_back(i);
    }
    stamps.resize(ids.size());
    if (all) {
      // Every post's stamp: one pass over the log beats a look-up per post.
      std::unordered_map<std::string, std::int64_t, core::TextHash, std::equal_to<>> seqs;
      archive::Statement select = db.prepare("SELECT post_id, seq FROM post_changes");
      while (select.step()) seqs.emplace(select.text(0), select.integer(1));
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto found = seqs.find(ids[i]);
        stamps[i] = found == seqs.end() ? 0 : found->second;
      }
    } else {
      archive::Statement stamp = db.prepare("SELECT " + std::string(kStampOf) + " AS seq");
      for (const std::size_t i : order) {
        stamp.reset();
        stamp.bind(1, ids[i]);
        stamp.step();
        stamps[i] = stamp.integer(0);
      }
    }
  }
  if (before_write) before_write();
  write(db, ids, order, stamps, listings, latest, all);
}

}  // namespace velmora::read
