// The timeline listing: one account's archive as the list of posts the user sees, with cleaned
// text, one category, a display time and its basis, merged likes and comments and the photo slots
// worth showing, sorted as pages list them. Pages are cut from it in read/pages. A pure read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/sqlite.h"
#include "core/json.h"
#include "core/json_scan.h"
#include "read/evidence.h"
#include "read/statistics.h"

namespace velmora::core {
class StoredRecord;
}

namespace velmora::read {

// The stored content without blank or colon-only leading lines, each line stripped, and without
// one leading colon.
std::string clean_content(const core::Json& value);

// One post of the whole, unfiltered timeline, kept compact: the view cache holds thousands of
// them, and display tokens and JSON objects are only made for the posts a page returns.
struct TimelineEntry {
  std::string id;
  core::Json source_id;     // text or null, as stored
  std::string content;      // cleaned
  core::Json published_at;  // text or null, as stored
  core::Json created_at;
  bool is_related = false;
  int category = 0;  // index into records::CATEGORIES
  std::string title;
  std::vector<std::string> notification_actions;  // distinct, sorted
  bool timed = false;                             // whether the post has an effective time
  std::int64_t sort_time = 0;
  std::string date;  // the display date, or "时间待确认"
  std::string year;  // the year of a timed post; empty otherwise (shown as kUnknownYear)
  std::string_view time_basis;
  core::Json author;  // an object
  bool social_available = false;
  std::vector<core::Json> likes;
  std::int64_t like_count = 0;
  std::vector<core::Json> comments;  // merged, without display tokens
  std::int64_t comment_count = 0;
  std::vector<MediaItem> media;  // ascending position
  // Whether title, notification_actions, author, social_available, likes, like_count, comments
  // and comment_count are filled (see Detail); they are empty until then.
  bool detailed = false;

  // The category's key ("posts", "interactions", "gifts" or "blogs").
  std::string_view category_key() const;

  // The timeline post: every field in display order, display tokens added to the content, the
  // comments and their replies. Needs the details (an entry of a listing gets them first).
  core::Json to_json() const;
};

struct FullTimeline {
  std::vector<TimelineEntry> entries;  // every post, sorted as pages list them
  core::Json category_counts;          // {posts, interactions, gifts, blogs}
  core::Json statistics;               // archive_statistics' object, from the same read
};

// Each post id's share of the statistics: its post row, its evidence and its photo slots (rows
// whose post is missing count as archive_statistics() counts them). Merged, the shares give the
// whole archive's figures.
using StatisticsByPost =
    std::unordered_map<std::string, StatisticsBuilder, core::TextHash, std::equal_to<>>;

// Every post of the archive behind `db`, unfiltered and sorted, what timeline() pages, and the
// statistics of the same rows; with `by_post`, each post id's share of them too. Reads all posts,
// evidence and media rows; callers wrap it in one read transaction so that the reads agree. An
// effective time whose Asia/Shanghai date falls outside the years 1-9999 (a millisecond value
// where seconds belong) is treated as absent. Posts without an effective time come last, also
// after posts dated before 1970. Throws ValueError for a stored record that is not a JSON object,
// DatabaseError when the archive cannot be read.
FullTimeline full_timeline(archive::Connection& db, Detail detail = Detail::kFull,
                           StatisticsByPost* by_post = nullptr);

// One post id as a listing reads it now.
struct PostListing {
  std::optional<TimelineEntry> entry;  // absent when no post has the id
  StatisticsBuilder statistics;        // the id's share (see StatisticsByPost)
};

// The listing entries (Detail::kListing) of the posts `ids`, in the order given, as
// full_timeline() would list them from the archive behind `db` now: for a view that keeps its
// listing up to date post by post. Callers read in one read transaction. Failures as
// full_timeline().
std::vector<PostListing> list_posts(archive::Connection& db, const std::vector<std::string>& ids);

// Whether `a` comes before `b` in the timeline: posts with a time first, newest first, then by id.
bool listed_before(const TimelineEntry& a, const TimelineEntry& b);

// {posts, interactions, gifts, blogs}: how many of `entries` are in each category.
core::Json category_counts(const std::vector<TimelineEntry>& entries);

// Fills the fields a listing leaves out (see Detail), from the posts' evidence as `db` holds it
// now; nothing for an entry that has them. Callers read in the state the listing was built from
// (the same read transaction, or an unchanged archive). One prepared statement for every entry it
// is given (the export, a page); uses `db` on the calling thread only. Failures as
// full_timeline().
class DetailReader {
 public:
  explicit DetailReader(archive::Connection& db);
  ~DetailReader();
  DetailReader(const DetailReader&) = delete;
  DetailReader& operator=(const DetailReader&) = delete;
  void add(TimelineEntry& entry);

 private:
  archive::Statement select_;
  std::unique_ptr<core::StoredRecord> record_;
};

// Whether a media row's stored candidate list (JSON text) holds a photo URL worth showing. A
// text that is no list of candidates, or a URL that cannot be split, counts as no photo.
bool shows_photo(std::string_view candidates);

}  // namespace velmora::read
