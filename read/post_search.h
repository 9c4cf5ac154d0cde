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

// One person's part in one post; the person is a number in SocialIndex::persons.
struct Touch {
  std::uint32_t person = 0;
  bool liked = false;
  bool wrote = false;          // the post's author
  std::uint32_t comments = 0;  // comments and replies written
};

// A person of the archive: a QQ number and the last non-empty nickname read for it.
struct Person {
  std::string uin;
  std::string nickname;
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
  const Touch* touch(std::uint32_t person) const;
};

// Every post's PostSocial, by post id, and the archive state it reflects.
struct SocialIndex {
  std::unordered_map<std::string, PostSocial, core::TextHash, std::equal_to<>> posts;
  std::optional<std::string> identity;  // archive_identity() when built
  std::optional<std::int64_t> changes;  // change_stamp() when built
  // Everyone named with a QQ number, each once (a person stays listed when their posts go).
  std::vector<Person> persons;
  std::unordered_map<std::string, std::uint32_t, core::TextHash, std::equal_to<>> person_ids;

  const PostSocial* find(std::string_view post_id) const;
  std::optional<std::uint32_t> person_id(std::string_view uin) const;
  // The part of the person with QQ number `uin` in `post`, or null.
  const Touch* touch(const PostSocial& post, std::string_view uin) const;
};

// The SocialIndex of the archive behind `db`, in one read transaction (opened unless one is
// open). Reads every evidence row once, post by post (so that one post's likes and comments are
// held at a time); likes and comments are merged per post
// as the timeline merges them (history markup re-read through the shared memo). Stops early,
// returning nullopt, once `cancel` is set. Throws DatabaseError, ValueError as full_timeline().
std::optional<SocialIndex> build_social_index(archive::Connection& db,
                                              const std::atomic<bool>* cancel = nullptr);

// Brings `index` up to the archive behind `db` by reading again the posts changed since it was
// built; false (index unchanged) when only a rebuild can (another file, no change log, too many
// changes). Throws as build_social_index().
bool refresh_social_index(archive::Connection& db, SocialIndex& index);

}  // namespace velmora::read
