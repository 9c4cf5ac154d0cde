#include "read/statistics.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/time.h"

namespace velmora::read {
namespace {

using core::Json;

constexpr std::string_view kUnknown = "未知";
constexpr std::string_view kDateFormat = "%Y-%m-%d";

// The statistics' own reading of an interaction time: a number (truncated) or a text of ASCII
// digits; an empty value reads as 0. Anything else cannot be read and gives nullopt. Unlike the
// timeline's time rule it keeps times no calendar shows (their date then reads "未知").
std::optional<std::int64_t> counted_interaction_time(const Json& value) {
  if (core::is_empty(value)) return 0;
  if (value.is_number()) return core::whole_part(value);
  if (value.is_string()) return core::digits_value(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string epoch_date(std::int64_t epoch_seconds) {
  try {
    return core::format_in_shanghai(epoch_seconds, kDateFormat);
  } catch (const core::ValueError&) {
    return std::string(kUnknown);  // a millisecond value or another time no calendar shows
  }
}

// The display date of a stored publication time (ISO 8601; a naive text is the machine's time).
std::string iso_date(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::string(kUnknown);
  const std::optional<core::IsoTime> parsed = core::parse_iso(*text);
  if (!parsed) return std::string(kUnknown);
  try {
    // A text with an offset names an instant: "2024-01-01T20:00:00Z" is already 04:00 of the next
    // day in Shanghai and gives 2024-01-02. Both conversions stay inside the try, so a ValueError
    // from either ends as the unknown date.
    const std::optional<core::Micros> instant = parsed->instant();
    return core::format_in_shanghai(instant ? *instant : core::local_to_utc(parsed->local),
                                    kDateFormat);
  } catch (const core::ValueError&) {
    return std::string(kUnknown);
  }
}

}  // namespace

void StatisticsBuilder::add_post(const std::optional<std::string>& published_at) {
  ++c_.posts;
  if (!published_at) return;
  ++c_.published;
  // Text order, as SQLite's min() and max() compare texts.
  if (!c_.earliest || *published_at < *c_.earliest) c_.earliest = published_at;
  if (!c_.latest || *published_at > *c_.latest) c_.latest = published_at;
}

// A row with another state still counts as found, so the three states need not add up to that
// total.
void StatisticsBuilder::add_photo(std::string_view state) {
  ++c_.found;
  if (state == "saved") ++c_.saved;
  if (state == "failed") ++c_.failed;
  if (state == "pending") ++c_.pending;
}

void StatisticsBuilder::add_interaction(std::string_view source, const Json& value) {
  // The visible list and activity notifications carry no interaction time of the post itself.
  if (source != "history" && source != "mobile" && source != "deep-history" &&
      source != "related-history") {
    return;
  }
  const auto when = counted_interaction_time(value);
  if (when && *when > 0 && (!c_.first_interaction || *when < *c_.first_interaction)) {
    c_.first_interaction = when;
  }
}

// Sums, minimum and maximum do not depend on order, so shares may be merged in any sequence. A
// share merged twice is counted twice, however, so each post's share must come in once.
void StatisticsBuilder::merge(const StatisticsBuilder& other) {
  c_.posts += other.c_.posts;
  c_.published += other.c_.published;
  if (other.c_.earliest && (!c_.earliest || *other.c_.earliest < *c_.earliest))
    c_.earliest = other.c_.earliest;
  if (other.c_.latest && (!c_.latest || *other.c_.latest > *c_.latest)) c_.latest = other.c_.latest;
  c_.saved += other.c_.saved;
  c_.found += other.c_.found;
  c_.failed += other.c_.failed;
  c_.pending += other.c_.pending;
  if (other.c_.first_interaction &&
      (!c_.first_interaction || *other.c_.first_interaction < *c_.first_interaction)) {
    c_.first_interaction = other.c_.first_interaction;
  }
}

// Posts without a time are derived, not counted: 5 posts of which 3 have a time give 2. This
// relies on add_post counting the post before it looks at the time.
Json StatisticsBuilder::result() const {
  return Json{{"posts", c_.posts},
              {"unknown_time", c_.posts - c_.published},
              {"earliest", iso_date(c_.earliest)},
              {"latest", iso_date(c_.latest)},
              {"earliest_interaction",
               c_.first_interaction ? epoch_date(*c_.first_interaction) : std::string(kUnknown)},
              {"photos_saved", c_.saved},
              {"photos_found", c_.found},
              {"photos_failed", c_.failed},
              {"photos_pending", c_.pending}};
}

}  // namespace velmora::read
