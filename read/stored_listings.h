// Each post's listing (what the timeline lists, filters and counts of it) kept in the archive
// beside the records it comes from, so that a reader starting cold reads a few hundred bytes per
// post instead of every stored payload. A listing is trusted only while its post's change stamp
// is the one it was made at; posts changed since are read from their records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/sqlite.h"
#include "read/timeline.h"

namespace velmora::read {

// full_timeline(db, Detail::kListing, by_post) of the archive behind `db`, from its stored
// listings and the records of the posts changed since they were stored; nullopt (with `by_post`
// untouched) when the archive keeps none that can be trusted (no complete change log, never
// stored) or when so many posts changed that one pass over the archive costs less. Callers read
// in one read transaction. Failures as full_timeline().
std::optional<FullTimeline> stored_timeline(archive::Connection& db,
                                            StatisticsByPost* by_post = nullptr);

// What orders and filters one post of the listing: enough to cut a page from the whole listing
// without holding an entry per post.
struct OrderKey {
  std::string id;
  std::string content;  // cleaned
  std::string year;     // of a timed post; empty otherwise
  std::int64_t sort_time = 0;
  int category = 0;  // index into records::CATEGORIES
  bool timed = false;
  std::uint32_t media = 0;  // how many media items the entry lists
};

struct StoredOrder {
  std::vector<OrderKey> keys;  // every post, sorted as pages list them
  core::Json category_counts;  // {posts, interactions, gifts, blogs}
  core::Json statistics;       // as stored_timeline() gives them
};

// The keys of stored_timeline()'s entries, in its order, with its category counts and statistics,
// decoding from
// each stored listing only what the keys hold; nullopt as stored_timeline(). A reader that shows a
// few posts reads those with stored_entries(). Callers read in one read transaction.
std::optional<StoredOrder> stored_order(archive::Connection& db);

// The whole listing entries (Detail::kListing) of the posts `ids`, in the order given, as
// stored_timeline() gives them: from their stored listing where it is current, else from their
// records. An id without a post gives no entry. Callers read in the same read transaction as the
// stored_timeline() the ids came from. Failures as full_timeline().
std::vector<TimelineEntry> stored_entries(archive::Connection& db,
                                          const std::vector<std::string>& ids);

// Each post's share of the statistics, as stored_timeline(db, &by_post) fills them, without
// reading the listed posts themselves; nullopt as stored_timeline().
std::optional<StatisticsByPost> stored_shares(archive::Connection& db);

// The statistics object of full_timeline() from the stored listings the same way, without
// reading the listed posts themselves; nullopt as stored_timeline().
std::optional<core::Json> stored_statistics(archive::Connection& db);

// The posts of stored_timeline(db), one at a time in the timeline's order, for a reader that
// writes each post and lets it go (the export): only each post's place in that order is held, and
// the listings of the posts changed since they were stored (read from their records, as
// stored_timeline() reads them). Made and read in one read transaction of `db`, which the caller
// keeps open throughout; nullopt when stored_timeline() would give nullopt. Failures as
// stored_timeline(); LookupError when a listing read again no longer decodes.
class StoredPosts {
 public:
  static std::optional<StoredPosts> open(archive::Connection& db);

  std::size_t size() const { return order_.size(); }
  // The next post in order (Detail::kListing), or nullopt after the last.
  std::optional<TimelineEntry> next();

 private:
  // A post's place: its listing's row in post_listings, or (negative) ~index into fresh_.
  struct Place {
    bool timed;
    std::int64_t sort_time;
    std::string id;
    std::int64_t row;
  };
  StoredPosts(archive::Connection& db, std::vector<Place> order, std::vector<TimelineEntry> fresh);

  std::vector<Place> order_;
  std::vector<TimelineEntry> fresh_;
  std::size_t next_ = 0;
  archive::Statement select_;
};

// Brings the stored listings of the archive behind `db` (writable, not in a transaction) up to
// date: the posts changed since they were stored, or every post the first time. Each listing is
// written only while its post's stamp is still the one it was read at, so a change that lands
// meanwhile leaves that post to be read again. Does nothing without a complete change log.
// Failures as full_timeline(); DatabaseError when a write fails.
// `before_write`, when given, is called between the read and the write: a caller that runs other
// writers beside it lets them finish first, so that neither waits on the other's transaction.
void store_listings(archive::Connection& db, const std::function<void()>& before_write = {});

}  // namespace velmora::read
