// Who posted, who liked and who commented, as the record parsers read it: the person shape shared
// by every source, the social fields of a visible mood, and the social fields read out of history
// card markup.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/html.h"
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

// The QQ number of an element as text, or empty text (also for a null node). Looks at `data-uin`,
// `uin`, `link` and `href` in this order: a `data-uin` or `uin` of ASCII digits is taken whole;
// otherwise the digits right after the value's earliest "nameCard_" or "user.qzone.qq.com/" that
// is followed by digits. Never fails.
std::string uid(const core::HtmlNode* node);

// The likes and comments one history card's markup shows: an object {likes, comments,
// social_version 2}. `likes` holds at most one person (the card's actor, when its action is a
// like); every `.comments-item`, nested reply items included, gives one comment {uin, nickname,
// content, time, reply_to, replies []} with mentions written as mention tokens. Never fails on
// markup, however broken.
// Memoised on the exact markup text (8192 texts, the least recently used evicted first): the
// result is shared between callers and threads and must be treated as read-only. Thread-safe.
std::shared_ptr<const core::Json> history_social(std::string_view markup);
// The same for a caller that already holds the tree core::parse_html built from `markup`: on a
// memo miss that tree is read (never changed) instead of parsing the markup a second time. The
// tree must not have been changed since it was built.
std::shared_ptr<const core::Json> history_social(std::string_view markup,
                                                 const core::HtmlNode& tree);

// Empties the memo behind history_social. For benchmarks and tests that need a cold memo; safe
// while other threads call history_social (results they hold stay valid).
void clear_history_social_memo_for_testing();

}  // namespace velmora::records
