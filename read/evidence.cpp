/*
 * Folds a post's evidence, one record per call, into a PostState that starts empty and collects
 * across calls. The order of the calls matters: category, title and author keep the first usable
 * value, while a repeated like or comment takes the latest. Counts keep their maximum and the
 * interaction time its minimum, so those come out the same in any order. Likes and comments pass
 * through Merged under the keys built here, and media items are kept sorted as they arrive.
 */
#include "read/evidence.h"

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/stored_json.h"
#include "read/post_time.h"
#include "records/activities.h"
#include "records/social.h"

namespace velmora::read {
namespace {

using core::Json;
using core::text_or_empty;

// Each value is the index under which fold_record() asks the record for a member, so this order
// and that of kFieldNames must match. A name left out of the table still compiles and leaves an
// empty last entry; add new members to both at the same place.
enum Field : std::uint8_t {
  kEvidenceHtml,
  kSocialVersion,
  kLikes,
  kComments,
  kRelation,
  kCategory,
  kTitle,
  kNotificationAction,
  kInteractionTime,
  kAuthor,
  kLikeCount,
  kCommentCount,
  kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "evidence_html",    "social_version", "likes",      "comments",
    "relation",         "category",       "title",      "notification_action",
    "interaction_time", "author",         "like_count", "comment_count"};

// The header states this index as a plain number for other readers of the record; reordering the
// enum without changing it stops the build here.
static_assert(kInteractionTime == kInteractionTimeField);

// Gives -1 for a value that is no text and for an unknown key alike, so fold_record() goes on
// looking in later records.
int category_index(const Json& value) {
  if (!value.is_string()) return -1;
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < records::CATEGORIES.size(); ++i) {
    if (records::CATEGORIES[i].key == text) return static_cast<int>(i);
  }
  return -1;
}

// A record's like or comment count: a number or a text of digits; anything else counts 0.
std::int64_t count_value(const Json& value) {
  if (value.is_number()) return core::whole_part(value).value_or(0);
  if (value.is_string()) return core::digits_value(value.get_ref<const std::string&>()).value_or(0);
  return 0;
}

// A key part that keeps texts and other values apart ("1" and 1 read alike as text on purpose).
void append_key_part(std::string& key, const std::string& part) {
  // The byte length in front makes the joined key unambiguous: the parts "1" and "23" give
  // "1:12:23", while "12" and "3" give "2:121:3".
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// Likes and comments are taken over from a decoded record (`Json&&`) or copied from the shared
// history memo (`const Json&`).
template <typename List>
void add_persons(Merged& merged, List&& list, std::string (*key_of)(const Json&)) {
  // True only for a non-const rvalue. Items of a const list have to be copied, since the memo's
  // value is shared with later readers.
  constexpr bool owned =
      std::is_rvalue_reference_v<List&&> && !std::is_const_v<std::remove_reference_t<List>>;
  if (!list.is_array()) return;
  for (auto& item : list) {
    if (!item.is_object()) continue;
    std::string key = key_of(item);  // before the item may be moved away
    if constexpr (owned) {
      merged.add(std::move(key), std::move(item));
    } else {
      merged.add(std::move(key), item);
    }
  }
}

}  // namespace

std::string like_key(const Json& like) {
  // Likes without a number merge by nickname, and those with neither share one key, so only the
  // last of them stays.
  const Json& uin = core::member_or_null(like, "uin");
  return text_or_empty(core::is_empty(uin) ? core::member_or_null(like, "nickname") : uin);
}

std::string comment_key(const Json& comment) {
  std::string key;
  append_key_part(key, text_or_empty(core::member_or_null(comment, "uin")));
  const Json& content = core::member_or_null(comment, "content");
  // Content that is not a text is dumped behind a \x01 byte, so that the number 1 and the text "1"
  // give different keys.
  append_key_part(
      key, content.is_string() ? content.get<std::string>() : "\x01" + core::dump_line(content));
  append_key_part(key, text_or_empty(core::member_or_null(comment, "time")));
  return key;
}

// keys_ and values_ run in parallel, and index_ holds positions in them. Replacing a value leaves
// its key and position alone, so the index needs no change.
void Merged::add(std::string key, Json value) {
  if (const auto found = find(key)) {
    values_[*found] = std::move(value);
    return;
  }
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
  // The 17th distinct key builds the index over all keys so far; each later one adds only itself.
  if (!index_.empty() || keys_.size() > kLinearLimit) {
    if (index_.empty()) {
      for (std::size_t i = 0; i < keys_.size(); ++i) index_.emplace(keys_[i], i);
    } else {
      index_.emplace(keys_.back(), keys_.size() - 1);
    }
  }
}

std::optional<std::size_t> Merged::find(const std::string& key) const {
  // The index is either empty or holds every key, so a miss in it is final and needs no linear
  // search.
  if (!index_.empty()) {
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return i;
  }
  return std::nullopt;
}

std::span<const std::string_view> evidence_fields() {
  return kFieldNames;
}

void fold_record(PostState& state, const core::StoredRecord& record, Detail detail) {
  if (record.has(kRelation)) {
    const Json relation = record.value(kRelation);
    if (relation == "mentioned" || relation == "participated") state.related = true;
  }
  // A record with an unknown category leaves -1 behind, and the next record gets its chance.
  if (state.category < 0 && record.has(kCategory)) {
    state.category = category_index(record.value(kCategory));
  }
  if (record.has(kInteractionTime)) {
    const auto when = timestamp(record.value(kInteractionTime));
    // Only a time that can be shown counts; a millisecond value would otherwise hide the
    // post's real interaction times.
    if (when && can_show(*when) && (!state.first_interaction || *when < *state.first_interaction)) {
      state.first_interaction = when;
    }
  }
  // A listing stops here, which leaves likes, comments, title, author, actions and counts at their
  // defaults.
  if (detail != Detail::kFull) return;

  // History evidence read by an older markup reader shows what today's reader finds in its
  // markup; the memo keeps repeated rebuilds from parsing the same card again.
  std::shared_ptr<const Json> reread;
  const std::optional<std::string_view> html = record.text(kEvidenceHtml);
  if (html && !html->empty() && !(record.value(kSocialVersion) == 2)) {
    reread = records::history_social(*html);
  }
  // What the markup gives replaces this record's stored likes and comments altogether; they are
  // used only when nothing was re-read.
  if (reread) {
    state.social = true;
    add_persons(state.likes, reread->at("likes"), like_key);
    add_persons(state.comments, reread->at("comments"), comment_key);
  } else {
    // The presence of either member is enough, even when its list is empty or is no array.
    if (record.has(kLikes) || record.has(kComments)) state.social = true;
    if (record.has(kLikes)) add_persons(state.likes, record.value(kLikes), like_key);
    if (record.has(kComments)) add_persons(state.comments, record.value(kComments), comment_key);
  }

  if (!state.title && record.has(kTitle)) {
    const Json title = record.value(kTitle);
    if (!core::is_empty(title)) state.title = text_or_empty(title);
  }
  if (record.has(kNotificationAction)) {
    std::string action = text_or_empty(record.value(kNotificationAction));
    if (!action.empty()) state.actions.push_back(std::move(action));
  }
  if (state.author.is_null() && record.has(kAuthor)) {
    Json author = record.value(kAuthor);
    if (author.is_object() && !author.empty()) state.author = std::move(author);
  }
  if (record.has(kLikeCount)) {
    // Records repeat the same total rather than adding to it: counts of 3, 5 and 4 give 5, and an
    // unreadable count, taken as 0, lowers nothing.
    state.like_count = std::max(state.like_count, count_value(record.value(kLikeCount)));
  }
  if (record.has(kCommentCount)) {
    state.comment_count = std::max(state.comment_count, count_value(record.value(kCommentCount)));
  }
}

// Relies on media being sorted already, which holds as long as items are added only through here.
// With positions 1, 2 and 3 present, another 2 goes between 2 and 3.
void add_media(PostState& state, MediaItem item) {
  // Rows come in table order, and a post has a few.
  auto at = std::upper_bound(
      state.media.begin(), state.media.end(), item.position,
      [](std::int64_t position, const MediaItem& other) { return position < other.position; });
  state.media.insert(at, std::move(item));
}

int post_category(const PostState& state) {
  // The literals are positions in records::CATEGORIES, 1 for interactions and 0 for posts, so
  // reordering that table changes the result.
  return state.category >= 0 ? state.category : (state.related ? 1 : 0);
}

}  // namespace velmora::read
