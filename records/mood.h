// Records of source "visible": one item of the service's current mood list turned into a
// normalised record, with its complete photo list and its publication time.
#pragma once

#include <optional>

#include "core/json.h"

namespace velmora::records {

// The record of one mood item, fields in this order: source "visible", record_key, source_id
// (both the text of `tid`), content, published_at, photos, author, likes, comments, like_count,
// comment_count. Absent when the item has no tid (missing, null, 0 or empty text).
// Throws core::TypeError when the item, an element of `pic`, a comment or a reply is not an
// object (or `created_time` is neither a number nor text), core::ValueError when `created_time` is
// not a whole number of seconds in the years 1-9999, and passes on media::http_url's ValueError.
std::optional<core::Json> mood_record(const core::Json& mood);

}  // namespace velmora::records
