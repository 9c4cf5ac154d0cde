// Pages of the timeline: the query a page answers (search, year, category, photos, slice), the one
// filter that cuts a page from a listing for timeline() and for the view alike, and the reads of an
// account folder that `velmora inspect` and the statistics route make through their own
// connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "archive/sqlite.h"
#include "core/json.h"
#include "read/timeline.h"

namespace velmora::read {

struct TimelineQuery {
  std::string search{};  // substring of the cleaned content; empty: no filter
  std::string year{};    // four digits as text; empty: no filter
  std::int64_t limit = 30;
  std::int64_t offset = 0;
  bool photos_only = false;
  std::string category{};  // a CATEGORIES key; empty: no filter
  // Beyond the listed filters (the view's; timeline() ignores all but `month`):
  int month = 0;         // 1-12: the posts of that month of `year`; 0: no filter
  std::string q{};       // the forgiving search (read/post_search); empty: no filter
  bool unsaved = false;  // only posts with a photo not saved (failed or pending)
  std::string person{};  // a QQ number: the posts that person liked, commented, replied or wrote
  bool facets = false;   // whether the view's page adds facets and saved_photos
};

// The month and day of a timed entry's display date (Asia/Shanghai), or nullopt.
struct MonthDay {
  int month = 0;
  int day = 0;
};
std::optional<MonthDay> month_day(const TimelineEntry& entry);

// What a year of kUnknownYear ("未知") selects: nothing, as timeline() reads it, or the posts
// without a time, as the view's year rail offers it.
enum class UnknownYear { kSelectsNothing, kSelectsUntimed };

// Cuts one page out of a listing: entries are offered in listing order, and the filter counts the
// matching ones and keeps those of the page's slice. The years are those of the timed entries
// that pass the search and the category, whatever the year and photo filters select.
class PageFilter {
 public:
  PageFilter(const TimelineQuery& query, UnknownYear unknown_year);

  // Whether `entry`, whose cleaned content is `content` (the entry's own, or the same text kept
  // elsewhere), matches the query and falls inside the page's slice. Counts it when it matches.
  bool take(const TimelineEntry& entry, std::string_view content);

  // How many entries offered so far match the query.
  std::size_t total() const { return total_; }
  // The years seen so far, newest first, as a JSON list of texts.
  core::Json years() const;

 private:
  const TimelineQuery& query_;
  UnknownYear unknown_year_;
  std::size_t offset_;
  std::size_t limit_;
  std::size_t total_ = 0;
  std::set<std::string, std::greater<>> years_;
  const std::string* last_year_ = nullptr;
};

// The timeline page {posts, total, years, category_counts} of the archive behind `db`. Reads all
// posts, evidence and media rows (or the stored listings where they can be trusted); callers wrap
// it in one read transaction so that the reads agree. The year "未知" selects nothing. Failures as
// full_timeline().
core::Json timeline(archive::Connection& db, const TimelineQuery& query = {});

// timeline() of the archive in `account_dir`, read through a read-only connection of its own
// (2 s busy time-out) inside one read transaction. For `velmora inspect timeline`.
core::Json read_timeline(const std::filesystem::path& account_dir, const TimelineQuery& query = {});

// The statistics object {posts, unknown_time, earliest, latest, earliest_interaction,
// photos_saved, photos_found, photos_failed, photos_pending} of the database file `path`, opened
// read-only with a busy time-out of 1 s. Dates are "%Y-%m-%d" in Asia/Shanghai, or "未知"; a time
// whose date cannot be shown (years outside 1-9999) also gives "未知". Only media rows whose
// candidates hold a photo URL are counted. Throws DatabaseError when the file cannot be opened or
// read, ValueError for a stored record that is not a JSON object.
core::Json archive_statistics(const std::filesystem::path& path);

}  // namespace velmora::read
