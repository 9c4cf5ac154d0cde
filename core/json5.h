// A complete JSON5 reader (https://spec.json5.org/): comments, single-quoted strings, identifier
// member names (Unicode letters and \u escapes included), trailing commas, hexadecimal numbers,
// leading and trailing decimal points, explicit plus signs, Infinity, NaN, line continuations and
// every string escape. Members keep their text order.
#pragma once

#include <string_view>

#include "core/json.h"

namespace velmora::core {

// Reads one JSON5 value that makes up the whole text (white space and comments around it
// allowed). Fails with ValueError ("JSON5: <what> at <line>:<column>") on any text the JSON5
// grammar rejects, on invalid UTF-8 and on nesting deeper than kMaxJsonDepth. Never recurses
// deeper than that limit.
Json parse_json5(std::string_view text);

}  // namespace velmora::core
