// How one photo's candidate list is widened and tried: high-resolution variants of the service's
// size-marked URLs, the attempt list of a download, the photo fingerprint and the rule that says
// when a saved photo must be fetched or examined again. Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velmora::media {

// The expanded candidate list of `values` (a candidate list): every high-resolution variant first,
// then every base URL (escape clean-up done, "http://" made "https://"), each text once, first
// occurrence kept. Non-text elements and URLs off the photo hosts are skipped. Null reads as an
// empty list, another non-list throws core::TypeError; http_url's ValueError passes through.
std::vector<std::string> candidates(const core::Json& values);

// At most 4 URLs of the expansion, in download order; when the expansion holds a URL without the
// high-resolution marker, one of the attempts is such a URL. Errors as for candidates().
std::vector<std::string> attempts(const core::Json& values);

// SHA-256 (64 lower-case hex digits) of the expansion written as one-line ASCII JSON. Stored in
// archives: the text hashed must never change. Errors as for candidates().
std::string fingerprint(const core::Json& values);

// True when a photo slot must be downloaded or examined again: its state is not "saved", or its
// `quality_checked` (absent counts as different) is not the fingerprint of the list held as JSON
// text in `candidates_json`. Throws core::ValueError when that text is not JSON.
bool needs_quality_check(std::string_view state, const std::optional<std::string>& quality_checked,
                         std::string_view candidates_json);
// The same for a slot row object with `state`, `quality_checked` (text or null) and `candidates`
// (JSON text, or the list itself). Members of the wrong type throw core::TypeError.
bool needs_quality_check(const core::Json& row);

}  // namespace velmora::media
