#include "read/pages.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "archive/storage.h"
#include "core/stored_json.h"
#include "read/post_time.h"
#include "read/statistics.h"
#include "read/stored_listings.h"

namespace velmora::read {

using core::Json;

// Above this page size timeline() gathers the details of every post in its one pass: reading
// them post by post costs more once a page holds a good part of the archive.
constexpr std::int64_t kDetailsPerPost = 1000;

PageFilter::PageFilter(const TimelineQuery& query, UnknownYear unknown_year)
    : query_(query),
      unknown_year_(unknown_year),
      // Only the page's slice is kept; the rest is counted.
      offset_(static_cast<std::size_t>(std::max<std::int64_t>(query.offset, 0))),
      limit_(static_cast<std::size_t>(std::max<std::int64_t>(query.limit, 0))) {}

bool PageFilter::take(const TimelineEntry& entry, std::string_view content) {
  if (!query_.search.empty() && content.find(query_.search) == std::string_view::npos) {
    return false;
  }
  if (!query_.category.empty() && entry.category_key() != query_.category) return false;
  // Posts come newest first, so a year repeats in runs: one set insertion per run.
  if (entry.timed && (last_year_ == nullptr || *last_year_ != entry.year)) {
    years_.insert(entry.year);
    last_year_ = &entry.year;
  }
  if (query_.photos_only && entry.media.empty()) return false;
  if (!query_.year.empty()) {
    if (unknown_year_ == UnknownYear::kSelectsUntimed && query_.year == kUnknownYear) {
      if (entry.timed) return false;
    } else if (!entry.timed || entry.year != query_.year) {
      return false;
    }
  }
  if (query_.month != 0) {
    const std::optional<MonthDay> when = month_day(entry);
    if (!when || when->month != query_.month) return false;
  }
  const bool shown = total_ >= offset_ && total_ - offset_ < limit_;
  ++total_;
  return shown;
}

std::optional<MonthDay> month_day(const TimelineEntry& entry) {
  if (!entry.timed) return std::nullopt;
  // "%Y年%m月%d日 %H:%M": two digits after 年 and after 月.
  const std::string_view date = entry.date;
  const std::size_t year_end = date.find("年");
  if (year_end == std::string_view::npos || date.size() < year_end + 3 + 2 + 3 + 2) {
    return std::nullopt;
  }
  auto two_digits = [&](std::size_t at) {
    const char a = date[at];
    const char b = date[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return 0;
    return (a - '0') * 10 + (b - '0');
  };
  const int month = two_digits(year_end + 3);
  const int day = two_digits(year_end + 3 + 2 + 3);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return MonthDay{month, day};
}

Json PageFilter::years() const {
  return Json(std::vector<std::string>(years_.begin(), years_.end()));
}

Json timeline(archive::Connection& db, const TimelineQuery& query) {
  // Likes, comments and the rest are gathered only for the page's posts: they decide no filter,
  // no order and no count.
  // A page of most of the archive (the export's) gathers everything in the one pass instead.
  std::optional<FullTimeline> stored;
  if (query.limit <= kDetailsPerPost) stored = stored_timeline(db);
  FullTimeline full =
      stored ? std::move(*stored)
             : full_timeline(db, query.limit > kDetailsPerPost ? Detail::kFull : Detail::kListing);
  std::optional<DetailReader> details;
  PageFilter filter(query, UnknownYear::kSelectsNothing);
  Json posts = Json::array();
  for (TimelineEntry& entry : full.entries) {
    if (!filter.take(entry, entry.content)) continue;
    if (!entry.detailed) {
      if (!details) details.emplace(db);
      details->add(entry);
    }
    posts.push_back(entry.to_json());
  }
  // Room first: growing an object copies its members, and the posts are the page's bulk.
  Json page = core::object_with_room(4);
  page["posts"] = std::move(posts);
  page["total"] = filter.total();
  page["years"] = filter.years();
  page["category_counts"] = std::move(full.category_counts);
  return page;
}

Json read_timeline(const std::filesystem::path& account_dir, const TimelineQuery& query) {
  archive::Connection db(account_dir / archive::kArchiveFile, archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  archive::ReadTransaction read(db);
  return timeline(db, query);
}

Json archive_statistics(const std::filesystem::path& path) {
  archive::Connection db(path, archive::Access::ReadOnly, std::chrono::milliseconds(1000));
  archive::ReadTransaction read(db);
  if (std::optional<Json> stored = stored_statistics(db)) return std::move(*stored);
  StatisticsBuilder statistics;
  {
    archive::Statement select = db.prepare("SELECT published_at FROM posts");
    while (select.step()) statistics.add_post(select.optional_text(0));
  }
  {
    archive::Statement select = db.prepare("SELECT state, candidates FROM media");
    while (select.step()) {
      if (shows_photo(select.text_view(1))) statistics.add_photo(select.text_view(0));
    }
  }
  {
    archive::Statement select = db.prepare(
        "SELECT source, payload FROM evidence "
        "WHERE source IN ('history', 'mobile', 'deep-history', 'related-history')");
    static constexpr std::string_view kInteractionTime[] = {"interaction_time"};
    core::StoredRecord record(kInteractionTime);
    while (select.step()) {
      record.read(select.text_view(1));
      statistics.add_interaction(select.text_view(0), record.value(0));
    }
  }
  return statistics.result();
}

}  // namespace velmora::read
