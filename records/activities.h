// Records of source "activity-history": history cards about gifts, cards, invitations, birthday
// wishes and blog entries rather than moods, with the four display categories of the archive and
// the reading of a card object's markup that every history card parser shares.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/html.h"
#include "core/json.h"

namespace velmora::records {

struct Category {
  std::string_view key;
  std::string_view label;
};

// The four display categories, in display order.
inline constexpr std::array<Category, 4> CATEGORIES = {{
    {"posts", "我的说说"},
    {"interactions", "与他人互动"},
    {"gifts", "礼物与游戏"},
    {"blogs", "我的日志"},
}};

// The markup of a history card object: its `html`, or empty text when that is empty (absent,
// null, ""). Throws core::TypeError when the card is not an object or `html` is neither empty nor
// text. The view points into `card`.
std::string_view card_markup(const core::Json& card);

// The activity record of one history card for `account` (the user's QQ number), fields in this
// order: source "activity-history", record_key, source_id, category ("gifts" or "blogs"), title,
// excerpt, content, published_at (null), interaction_time, notification_action, sender, author,
// photos, evidence_html, likes, comments, social_version. Absent when the card is no typed
// activity, or is a notification about somebody else's blog.
// Throws core::TypeError as card_markup() does; passes on media::http_url's ValueError for an
// image URL whose authority cannot be split. No markup makes it fail otherwise.
std::optional<core::Json> activity_record(const core::Json& card, std::string_view account);

// The same for a caller that already holds the tree that core::parse_html built from
// card_markup(card), so that a card is parsed once; the tree is only read.
std::optional<core::Json> activity_record(const core::Json& card, std::string_view account,
                                          const core::HtmlNode& tree);

}  // namespace velmora::records
