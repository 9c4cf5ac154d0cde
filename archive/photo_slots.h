// Turns the photos of each incoming record into the post's photo slots (rows of `media`), so that
// one photo is stored once, at one position, with every URL under which it was seen. A visible
// list, once known, defines the positions; slots that do not fit it are set aside first.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "archive/sqlite.h"
#include "core/json.h"

namespace velmora::archive {

inline constexpr std::string_view kMixedOrShifted = "mixed_or_shifted_photo_candidates";
inline constexpr std::string_view kPartialPreviewExtra = "partial_preview_extra_slot";

// Merges the `photos` of `record` into the slots of post `post_id`. Runs inside the caller's open
// transaction on `db` and never commits; fails with ValueError for a URL whose authority cannot be
// split (the caller rolls the whole batch back).
void merge(Connection& db, std::string_view post_id, const Json& record);

// The slot identity of a candidate list: the URLs of its expanded list.
std::set<std::string> identity(const Json& values);

// Appends `row` (a whole `media` row, columns in table order) to `media_revisions` with
// `reason`, creating the table when missing. Does not commit.
void backup(Connection& db, const Json& row, std::string_view reason);

}  // namespace velmora::archive
