// Who posted, who liked and who commented, as the record parsers read it: the person shape shared
// by every source, the social fields of a visible mood, and the social fields read out of history
// card markup.
#pragma once

#include "core/json.h"

namespace velmora::records {

// A person {uin, nickname} of any service object: `uin` is the text of the value's `uin` (empty
// text when empty); `nickname` is its `nickname`, or else its `name`, or else empty text, kept as
// the service sent it. Throws core::TypeError when `value` is not an object.
core::Json person(const core::Json& value);

// The social fields of one mood item, in this order: `author` (from the mood's `uin` and `name`),
// `likes` (objects of `likelist`; other elements skipped), `comments` (each with its `list_3`
// replies), `like_count` (`likenum`, or else 0) and `comment_count` (`cmtnum`, or else the number
// of comments). Counts stay as the service gave them. Throws core::TypeError when the mood, a
// comment or a reply is not an object, or a list member is not a list.
core::Json visible_social(const core::Json& mood);

// ---- History card markup ----
// history_social (likes and comments read from a history card's markup, with its shared memo)
// belongs here.

}  // namespace velmora::records
