// Records of source "mobile": one item of the mobile feed turned into a normalised record when it
// is the account's own post, with the photos found anywhere in its content and its comments.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace velmora::records {

// The record of one `vFeeds` item for the account `uin` (its QQ number as text), fields in this
// order: source "mobile", record_key (`comm.feedskey`, or else the cell id), source_id (the cell
// id), published_at (null), interaction_time (`comm.time` unchanged), content, photos, author,
// comments. Absent when the item's author is not `uin` or the item has no cell id.
// Throws core::TypeError when the item, a comment row or a member on a path read is not an object
// where members are read; passes on media::http_url's ValueError.
std::optional<core::Json> mobile_record(const core::Json& feed, std::string_view uin);

// The photos of a feed item's content: depth first, in member order, every object holding
// `busi_param` or `photourl` URLs is one photo (its own candidate list, never its children);
// a photo sharing a URL with an earlier one is dropped. `cell_video`, `cell_userinfo`,
// `cell_comment` and `cell_like` are never walked. Values of any other kind hold nothing.
core::Json mobile_photos(const core::Json& content);

}  // namespace velmora::records
