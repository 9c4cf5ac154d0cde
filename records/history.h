// History cards classified by whose post they show: the account's own moods (sources "history"
// and "deep-history"), other people's posts in which the account was mentioned or commented
// ("related-history"), typed activities, or a rejection with its reason code.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/html.h"
#include "core/json.h"

namespace velmora::records {

// What record() made of one card.
struct Classification {
  std::optional<core::Json> record;  // absent for a rejected card
  // "typed_activity", "id" or "activity_clue" with a record; "other_app", "missing_title",
  // "other_owner", "unknown_owner" or "empty_title" without one.
  std::string reason;
};

// True when the markup belongs to another application than moods: its first `data-appid` is
// neither empty nor "311", or its action texts name an album, photo, guest book, blog or home page
// without naming a mood ("说说"). Never fails.
bool non_mood(std::string_view markup);

// The "history" record of a card whose raw markup names `uin` (the account's QQ number) as the
// author of a mood with a tid, fields in this order: source, record_key, source_id, content,
// published_at (null), photos, interaction_time (the raw `data-abstime`, "" when absent),
// evidence_html, author, likes, comments, social_version. Absent otherwise (also for a card that
// is not an object). Reads the markup text with scanners, not with the tree.
// Throws core::TypeError when the card's `html` is neither empty nor text; passes on
// media::http_url's ValueError for an image URL whose authority cannot be split.
std::optional<core::Json> history_record(const core::Json& card, std::string_view uin);

// How deep a card's elements may nest for it to be read: the service's cards nest a few dozen
// levels, and the tree builder's time grows with the square of the nesting.
inline constexpr std::size_t kMaxCardNesting = 512;

// Classifies one history feed card (an object with `html` and optionally `abstime`) for the
// account `uin`: a typed activity, the account's own mood, somebody else's post that concerns the
// account, or a rejection. Records of sources "deep-history" and "related-history" carry, in
// order: source, record_key, source_id, content, published_at (null), interaction_time, photos,
// evidence_html, author, category, relation, ownership_basis, likes, comments, social_version.
// Rejections are reason codes, never errors; a card whose elements nest deeper than 512 levels is
// rejected unread as "unknown_owner". Throws core::TypeError when the card is not an object or
// its `html` is neither empty nor text; passes on media::http_url's ValueError.
Classification record(const core::Json& card, std::string_view uin);
// The same for a caller that may hold the tree core::parse_html builds from card_markup(card):
// `tree` (null: none, the markup is parsed here) is read and changed, then dropped. A given tree
// is measured instead of the markup: the card is rejected unread when the tree's elements nest
// deeper than kMaxCardNesting. (For the trees of collect::page_cards, both measures reject the
// same cards: their markup is either measured within the bound already, or nests exactly as deep
// as its tree.)
Classification record(const core::Json& card, std::string_view uin,
                      std::unique_ptr<core::HtmlNode> tree);

// The QQ number of an element (uid() of records/social.h), or empty text for a null node.
std::string user_id(const core::HtmlNode* node);

// HTML character references in `text` decoded as Python's html.unescape() does (named ones with
// or without ";" and the longest known prefix of an unknown name, numeric ones with the HTML
// standard's replacements). Exposed for tests.
std::string html_unescape(std::string_view text);

}  // namespace velmora::records
