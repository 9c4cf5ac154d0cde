// The timeline read model: one account's archive as the list of posts the user sees, with cleaned
// text and display tokens, one category, a display time and its basis, merged likes and comments
// and the photo slots worth showing; filtered, sorted and paged. A pure read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/sqlite.h"
#include "core/json.h"
#include "read/statistics.h"

namespace velmora::core {
class StoredRecord;
}

namespace velmora::read {

struct TimelineQuery {
  std::string search{};  // substring of the cleaned content; empty: no filter
  std::string year{};    // four digits as text; empty: no filter
  std::int64_t limit = 30;
  std::int64_t offset = 0;
  bool photos_only = false;
  std::string category{};  // a CATEGORIES key; empty: no filter
};

// The timeline page {posts, total, years, category_counts} of the archive behind `db`. Reads all
// posts, evidence and media rows; callers wrap it in one read transaction so that the reads agree.
// An effective time whose Asia/Shanghai date falls outside the years 1-9999 (a millisecond value
// where seconds belong) is treated as absent. Posts without an effective time come last, also
// after posts dated before 1970. Throws ValueError for a stored record that is not a JSON object,
// DatabaseError when the archive cannot be read.
core::Json timeline(archive::Connection& db, const TimelineQuery& query = {});

// Whole epoch seconds of a number, a text of ASCII digits or an ISO 8601 text (naive: the
// machine's local time). Numbers and digit texts give nullopt when 0 or less; an ISO text before
// 1970 gives a negative value and one at the epoch itself 0. nullopt for anything else (empty
// values, lists, objects, booleans, NaN, values beyond 64 bits). Never throws.
std::optional<std::int64_t> timestamp(const core::Json& value);

// The stored content without blank or colon-only leading lines, each line stripped, and without
// one leading colon.
std::string clean_content(const core::Json& value);

// ---- For the view cache, the export and the command line ----

// A media item: a kept `media` row without its post, candidates and local path.
struct MediaItem {
  std::string id;
  std::string state;
  std::int64_t position = 0;
  std::optional<std::string> error;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> sha256;
  // Why each attempt failed ("media_http_error:403,known_placeholder"), for a failed slot only.
  std::optional<std::string> failure_reasons;
};

// One post of the whole, unfiltered timeline, kept compact: the view cache holds thousands of
// them, and display tokens and JSON objects are only made for the posts a page returns.
struct TimelineEntry {
  std::string id;
  core::Json source_id;     // text or null, as stored
  std::string content;      // cleaned
  core::Json published_at;  // text or null, as stored
  core::Json created_at;
  bool is_related = false;
  int category = 0;  // index into kCategoryKeys
  std::string title;
  std::vector<std::string> notification_actions;  // distinct, sorted
  bool timed = false;                             // whether the post has an effective time
  std::int64_t sort_time = 0;
  std::string date;  // the display date, or "时间待确认"
  std::string year;  // the year of a timed post; empty otherwise (shown as "未知")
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

  // The timeline post: every field in display order, display tokens added to the content, the
  // comments and their replies. Needs the details (an entry of a listing gets them first).
  core::Json to_json() const;
};

// Lets a table keyed by std::string be searched with a string_view (a column read in place).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

struct FullTimeline {
  std::vector<TimelineEntry> entries;  // every post, sorted as pages list them
  core::Json category_counts;          // {posts, interactions, gifts, blogs}
  core::Json statistics;               // archive_statistics' object, from the same read
};

// The four category keys in display order.
inline constexpr std::string_view kCategoryKeys[] = {"posts", "interactions", "gifts", "blogs"};

// How much full_timeline() gathers for each post. A listing has everything that filters, sorts
// and counts posts (content, category, relation, times, media) but leaves the fields only a shown
// post needs to add_details(): likes and comments are most of the decoding and of the memory.
enum class Detail { kFull, kListing };

// Each post id's share of the statistics: its post row, its evidence and its photo slots (rows
// whose post is missing count as archive_statistics() counts them). Merged, the shares give the
// whole archive's figures.
using StatisticsByPost =
    std::unordered_map<std::string, StatisticsBuilder, TextHash, std::equal_to<>>;

// Every post of the archive behind `db`, unfiltered and sorted, what timeline() pages, and the
// statistics of the same rows; with `by_post`, each post id's share of them too. The same reads
// and failures as timeline().
FullTimeline full_timeline(archive::Connection& db, Detail detail = Detail::kFull,
                           StatisticsByPost* by_post = nullptr);

// One post id as a listing reads it now.
struct PostListing {
  std::optional<TimelineEntry> entry;  // absent when no post has the id
  StatisticsBuilder statistics;        // the id's share (see StatisticsByPost)
};

// The listing entries (Detail::kListing) of the posts `ids`, in the order given, as
// full_timeline() would list them from the archive behind `db` now: for a view that keeps its
// listing up to date post by post. Callers read in one read transaction. Failures as timeline().
std::vector<PostListing> list_posts(archive::Connection& db, const std::vector<std::string>& ids);

// Whether `a` comes before `b` in the timeline: posts with a time first, newest first, then by id.
bool listed_before(const TimelineEntry& a, const TimelineEntry& b);

// {posts, interactions, gifts, blogs}: how many of `entries` are in each category.
core::Json category_counts(const std::vector<TimelineEntry>& entries);

// Fills the fields a listing leaves out, from the post's evidence as `db` holds it now; nothing
// when the entry has them. Callers read in the state the listing was built from (the same read
// transaction, or an unchanged archive). Failures as timeline().
void add_details(archive::Connection& db, TimelineEntry& entry);

// add_details() for many entries with one prepared statement, for callers that go through posts
// one by one (the export). Uses `db` on the calling thread only.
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

// timeline() of the archive in `account_dir`, read through a read-only connection of its own
// (2 s busy time-out) inside one read transaction. For `velmora inspect timeline`.
core::Json read_timeline(const std::filesystem::path& account_dir, const TimelineQuery& query = {});

// Whether a media row's stored candidate list (JSON text) holds a photo URL worth showing. A
// text that is no list of candidates, or a URL that cannot be split, counts as no photo.
bool shows_photo(std::string_view candidates);

// Calls `visit(key, raw)` for every member of the JSON object `payload` in text order, with the
// member's value as raw JSON text; only the keys are decoded. A stored history card is several
// kilobytes of markup that most readers never look at: this skips it without decoding. The
// structure is checked throughout (ValueError for anything but one object); skipped strings are
// not checked for valid UTF-8.
void for_each_member(std::string_view payload,
                     const std::function<void(std::string_view key, std::string_view raw)>& visit);

// The value of one raw JSON text (as for_each_member gives it), read as core::parse_json reads
// it; the stored forms (texts, whole numbers, lists and objects of them) without the general
// reader, which is several times slower. Throws ValueError for malformed text.
core::Json decode_member(std::string_view raw);

}  // namespace velmora::read
