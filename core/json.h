// JSON values with member order kept, the strict reader, and the writer of the stored text forms
// (byte for byte Python's json.dumps with the matching options). Also the small value helpers the
// parsers share: "empty", "X, or else Y", "text of" and member access that fails as TypeError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::core {

using Json = nlohmann::ordered_json;

// Deeper nesting than this is a parse failure in every reader, so that no reader, writer or
// destructor walks an unbounded depth.
inline constexpr int kMaxJsonDepth = 512;

struct DumpOptions {
  bool ensure_ascii = false;  // escape U+007F and everything above as \uXXXX (lower-case hex)
  bool sort_keys = false;     // members sorted by code point
  int indent = -1;            // -1: one line; n >= 0: one member or element per line
  // Separators; the defaults follow Python: ", " and ": " on one line, "," and ": " when indented.
  std::string_view item_separator = {};
  std::string_view key_separator = ": ";
};

// Writes `value` exactly as Python's json.dumps(value, ensure_ascii=..., sort_keys=...,
// indent=...) does: floats as Python's repr, NaN and infinities as NaN / Infinity / -Infinity,
// invalid UTF-8 in strings read as U+FFFD. No final newline.
std::string dump(const Json& value, const DumpOptions& options = {});

// The three forms the archive stores (see the design notes):
// one line, non-ASCII as is (evidence payloads, profile.json, ...).
std::string dump_line(const Json& value);
// one line, pure ASCII (job cursors, media.candidates, fingerprint input, selected-account.json).
std::string dump_ascii(const Json& value);
// indent 2, non-ASCII as is (trial-report.json, export data.json, ...).
std::string dump_pretty(const Json& value);

// Strict JSON (RFC 8259 plus NaN, Infinity and -Infinity as Python reads them). Fails with
// ValueError on malformed text, invalid UTF-8 or nesting deeper than kMaxJsonDepth.
Json parse_json(std::string_view text);

// Nesting depth of the brackets in `text`, outside strings; a quick bound check that never
// recurses. Strings are recognised as double-quoted (and single-quoted when `single_quotes`).
std::size_t nesting_depth(std::string_view text, bool single_quotes = false);

// "Empty": null, false, the number 0, empty text, an empty list or an empty object.
bool is_empty(const Json& value);
inline bool is_empty(const Json* value) {
  return value == nullptr || is_empty(*value);
}

// "X, or else Y": x when x is not empty, otherwise y.
const Json& or_else(const Json& x, const Json& y);

// "Text of": text unchanged; an integer in decimal; a float as Python's repr; true/false/null
// and containers in their one-line JSON form.
std::string text_of(const Json& value);
// "Text of", with the empty values as the empty text.
std::string text_or_empty(const Json& value);
inline std::string text_or_empty(const Json* value) {
  return value == nullptr ? std::string() : text_or_empty(*value);
}

// The whole part of a JSON number (truncated); nullopt for NaN, infinities, values beyond 64 bits
// and anything that is no number.
std::optional<std::int64_t> whole_part(const Json& value);
// A non-empty text of ASCII digits as a whole number; nullopt for any other text or one beyond 64
// bits.
std::optional<std::int64_t> digits_value(std::string_view text);

// Member `key` of `object`, or nullptr when absent. A null `object` has no members; any other
// non-object fails with TypeError (a service item of the wrong shape).
const Json* member(const Json& object, std::string_view key);
// Member `key`, or a null value when absent; TypeError as for member().
const Json& member_or_null(const Json& object, std::string_view key);
// `value` itself when it is a list, an empty list for null; TypeError otherwise.
const Json& as_list(const Json& value);
// `value` itself when it is an object, an empty object for null; TypeError otherwise.
const Json& as_object(const Json& value);

// An empty object with room for `members` members. An object keeps its members in order in a
// vector of pairs whose keys are const, so the pairs cannot move: each time the vector grows it
// copies every member added so far, nested lists and all. Objects built member by member in hot
// paths start from here.
Json object_with_room(std::size_t members);

// Python's repr() of a double: shortest round trip, "1.0", "1e-07", "3e+16", "inf" is not used
// (callers write NaN / Infinity themselves).
std::string float_repr(double value);

}  // namespace velmora::core
