// Reading the members of a stored JSON object without decoding their values: a scanner that checks
// the structure while it skips, for readers that look at a few members of a large record (a
// history card holds kilobytes of markup). Also the hash that lets text-keyed tables take views.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velmora::core {

// Calls `visit(key, raw)` for every member of the JSON object `payload` in text order, with the
// member's value as raw JSON text; only the keys are decoded. The structure is checked throughout
// (ValueError for anything but one object, or nesting deeper than kMaxJsonDepth); skipped strings
// are not checked for valid UTF-8. Never recurses.
void for_each_member(std::string_view payload,
                     const std::function<void(std::string_view key, std::string_view raw)>& visit);

// The value of one raw JSON text (as for_each_member gives it), read as parse_json reads it; the
// stored forms without the general reader, which is several times slower. Throws ValueError for
// malformed text.
Json decode_member(std::string_view raw);

// Lets a table keyed by std::string be searched with a string_view (a column read in place).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace velmora::core
