// Folding a post's stored rows into what its listing shows: each evidence record's relation,
// category and interaction time, and for a post that is shown its likes, comments, author, title,
// actions and counts; and the photo slots worth showing, in position order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace velmora::core {
class StoredRecord;
}

namespace velmora::read {

// How much is gathered for each post. A listing has everything that filters, sorts and counts
// posts (content, category, relation, times, media) but leaves the fields only a shown post needs
// for later: likes and comments are most of the decoding and of the memory.
enum class Detail { kFull, kListing };

// A media item: a kept `media` row without its post, candidates and local path.
struct MediaItem {
  std::string id;
  std::string state;
  std::int64_t position = 0;
  std::optional<std::string> error;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> sha256;
  // Why each attempt failed ("media_http_error:403,known_placeholder"), for a failed slot only.
  std::optional<std::string> failure_reasons;
};

// Likes or comments merged by key: a later value with a known key replaces the earlier one in its
// first place.
class Merged {
 public:
  void add(std::string key, core::Json value);
  std::vector<core::Json>& values() { return values_; }

 private:
  // Most posts have a handful of likes and comments: a linear look-up until then.
  static constexpr std::size_t kLinearLimit = 16;

  std::optional<std::size_t> find(const std::string& key) const;

  std::vector<std::string> keys_;
  std::vector<core::Json> values_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The keys by which likes and comments of a post are merged: a like's QQ number, else its
// nickname; a comment's QQ number, content and time.
std::string like_key(const core::Json& like);
std::string comment_key(const core::Json& comment);

// Everything a post gathers from its evidence and photo slots, in reading order.
struct PostState {
  bool related = false;
  int category = -1;  // index into records::CATEGORIES; -1 until a record names one
  std::optional<std::string> title;
  std::vector<std::string> actions;
  std::optional<std::int64_t> first_interaction;  // the earliest that can be shown
  core::Json author;
  bool social = false;
  Merged likes;
  Merged comments;
  std::int64_t like_count = 0;
  std::int64_t comment_count = 0;
  std::vector<MediaItem> media;  // ascending position
};

// The members of an evidence record that fold_record() reads, for the core::StoredRecord it is
// given (by index; the views are static).
std::span<const std::string_view> evidence_fields();

// The index of the record member "interaction_time" in evidence_fields().
inline constexpr std::size_t kInteractionTimeField = 8;

// Folds one evidence record (read with evidence_fields()) into `state`: what every listing needs
// (relation, category, interaction time) and, with Detail::kFull, what only a shown post needs.
// Never throws for stored values of any shape; history markup is read through the shared memo.
void fold_record(PostState& state, const core::StoredRecord& record, Detail detail);

// Adds `item` to `state`'s media in position order (after items of the same position).
void add_media(PostState& state, MediaItem item);

// The category of a post whose evidence gave `state`: the one a record named, else interactions
// for a related post and posts otherwise.
int post_category(const PostState& state);

}  // namespace velmora::read
