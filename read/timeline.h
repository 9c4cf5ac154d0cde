// The timeline read model: one account's archive as the list of posts the user sees, with cleaned
// text and display tokens, one category, a display time and its basis, merged likes and comments
// and the photo slots worth showing; filtered, sorted and paged. A pure read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/sqlite.h"
#include "core/json.h"

namespace velmora::read {

struct TimelineQuery {
  std::string search;    // substring of the cleaned content; empty: no filter
  std::string year;      // four digits as text; empty: no filter
  std::int64_t limit = 30;
  std::int64_t offset = 0;
  bool photos_only = false;
  std::string category;  // a CATEGORIES key; empty: no filter
};

// The timeline page {posts, total, years, category_counts} of the archive behind `db`. Reads all
// posts, evidence and media rows; callers wrap it in one read transaction so that the reads agree.
Json timeline(archive::Connection& db, const TimelineQuery& query = {});

// Whole epoch seconds of a number, a text of digits or an ISO 8601 text (naive: local time);
// nullopt for anything else and for values of 0 or less. Never throws.
std::optional<std::int64_t> timestamp(const Json& value);

// The stored content without blank or colon-only leading lines, each line stripped, and without
// one leading colon.
std::string clean_content(const Json& value);

}  // namespace velmora::read
