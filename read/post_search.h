// The forgiving search over an archive: text folded so that case and full-width forms do not
// matter, the words of a query, and each post's folded comments, replies and names together with
// the people who touched it (liked, commented, replied or wrote), gathered from its evidence.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/sqlite.h"
#include "core/json_scan.h"

namespace velmora::read {

// `text` as searches compare it: full-width forms U+FF01..U+FF5E as their ASCII letters, U+3000
// and every other white space or control character as one ASCII space, Latin capitals (ASCII,
// Latin-1, Latin Extended-A) in lower case. Invalid UTF-8 reads as U+FFFD.
std::string fold_for_search(std::string_view text);

// The distinct words of a query (folded, split at spaces), in the order typed; empty for a query
// of white space only.
std::vector<std::string> search_words(std::string_view query);

// Where a word was found, as bits of a mask.
enum MatchKind : unsigned { kInText = 1, kInComment = 2, kInReply = 4, kInName = 8 };

// ["text", "comment", "reply", "name"]: the kinds of a mask, in this order.
std::vector<std::string> match_kind_names(unsigned mask);

// One person's part in one post.
struct Touch {
  std::string uin;
  std::string nickname;  // the last non-empty one the post's evidence gives
  bool liked = false;
  bool wrote = false;         // the post's author
  std::int64_t comments = 0;  // comments and replies written
};

// What one post's evidence gives the search.
struct PostSocial {
  // Folded: the comments, then the replies, then the names (nickname and QQ number of the
  // author, likers, commenters and repliers), each piece followed by '\x1f' (which folded text
  // never holds, so no word spans two pieces).
  std::string folded;
  std::uint32_t comments_end = 0;
  std::uint32_t replies_end = 0;
  std::vector<Touch> people;  // one per QQ number, people without one left out

  // The mask of where `word` occurs in these pieces (kInComment, kInReply, kInName), 0 if nowhere.
  unsigned find(std::string_view word) const;
  const Touch* person(std::string_view uin) const;
};

// Every post's PostSocial, by post id, and the archive state it reflects.
struct SocialIndex {
  std::unordered_map<std::string, PostSocial, core::TextHash, std::equal_to<>> posts;
  std::optional<std::string> identity;  // archive_identity() when built
  std::optional<std::int64_t> changes;  // change_stamp() when built

  const PostSocial* find(std::string_view post_id) const;
};

// The SocialIndex of the archive behind `db`, in one read transaction (opened unless one is
// open). Reads every evidence row once, in table order; likes and comments are merged per post
// as the timeline merges them (history markup re-read through the shared memo). Stops early,
// returning nullopt, once `cancel` is set. Throws DatabaseError, ValueError as full_timeline().
std::optional<SocialIndex> build_social_index(archive::Connection& db,
                                              const std::atomic<bool>* cancel = nullptr);

// Brings `index` up to the archive behind `db` by reading again the posts changed since it was
// built; false (index unchanged) when only a rebuild can (another file, no change log, too many
// changes). Throws as build_social_index().
bool refresh_social_index(archive::Connection& db, SocialIndex& index);

}  // namespace velmora::read
