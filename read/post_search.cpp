/*
 * Builds and refreshes an in-memory index of what people wrote and did under each post, and folds
 * queries so that they can be compared with it byte by byte. Evidence rows arrive grouped by post;
 * each record goes through fold_record(), is reduced to names and texts in a Gathered, and
 * finish() turns that into a PostSocial once the post's last row is read. Posts refer to people by
 * their position in the index's shared person list, so that list and the posts must change
 * together. A refresh works only on an index that a build has stamped with the archive's identity
 * and change stamp.
 */
#include "read/post_search.h"

#include <cstring>
#include <memory>
#include <utility>

#include "archive/storage.h"
#include "core/json.h"
#include "core/stored_json.h"
#include "core/text.h"
#include "read/evidence.h"

namespace velmora::read {
namespace {

using core::Json;

// Ends each piece of folded text. Folding turns control characters into spaces, so a folded search
// word cannot contain this byte and no match runs from one piece into the next.
constexpr char kPieceEnd = '\x1f';

// The lower case of a Latin capital (ASCII, Latin-1 Supplement, Latin Extended-A), else `cp`.
char32_t latin_lower(char32_t cp) {
  if (cp >= U'A' && cp <= U'Z') return cp + 32;
  if (cp < 0xC0) return cp;
  // É (U+00C9) becomes é (U+00E9); U+00D7 is the multiplication sign in the middle of the capitals
  // and has no lower case.
  if (cp <= 0xDE) return cp == 0xD7 ? cp : cp + 0x20;
  if (cp < 0x100 || cp > 0x17F) return cp;
  if (cp == 0x130) return U'i';  // İ: its lower case is i with a combining dot
  if (cp == 0x178) return 0xFF;  // Ÿ
  // Pairs start on an even code point except in U+0139-U+0148 and U+0179-U+017E.
  const bool odd_pairs = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
  if (cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;  // ĸ, ŉ, ſ have no capital
  // Ā (U+0100) is even and becomes U+0101; Ĺ (U+0139) lies in an odd range and becomes U+013A,
  // which is itself left alone.
  const bool capital = odd_pairs ? (cp % 2 == 1) : (cp % 2 == 0);
  return capital ? cp + 1 : cp;
}

// Each control or space character becomes one space and runs are not shortened; search_words()
// skips the gaps on its side.
void append_folded(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {  // the common case, without decoding
      ++pos;
      if (byte < 0x20 || byte == 0x7F) {
        out += ' ';
      } else {
        out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
      }
      continue;
    }
    char32_t cp = core::next_code_point(text, pos);
    // Full-width forms move to ASCII before lower-casing, so Ａ (U+FF21) becomes A and then a. In
    // the other order it would stay a capital.
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    if (cp == 0x3000 || core::is_space(cp) || (cp >= 0x80 && cp < 0xA0)) cp = U' ';
    core::append_utf8(out, latin_lower(cp));
  }
}

void add_piece(std::string& out, std::string_view text) {
  append_folded(out, text);
  out += kPieceEnd;
}

// A post's likes and comments as its evidence gives them, merged by key in first place.
struct Gathered {
  struct Person {
    std::string uin;
    std::string nickname;
  };
  struct Comment {
    Person who;
    std::string content;
    std::vector<std::pair<Person, std::string>> replies;
  };
  // Follows the same rules as Merged: a known key replaces the value in its first place, and the
  // 17th key builds an index that from then on holds every key.
  template <typename T>
  struct Keyed {
    std::vector<std::string> keys;
    std::vector<T> values;
    std::unordered_map<std::string, std::size_t> index;  // once there are many
    void add(std::string key, T value) {
      std::optional<std::size_t> at;
      if (!index.empty()) {
        if (const auto found = index.find(key); found != index.end()) at = found->second;
      } else {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] == key) at = i;
        }
      }
      if (at) {
        values[*at] = std::move(value);
        return;
      }
      keys.push_back(std::move(key));
      values.push_back(std::move(value));
      if (index.empty() && keys.size() > 16) {
        for (std::size_t i = 0; i < keys.size(); ++i) index.emplace(keys[i], i);
      } else if (!index.empty()) {
        index.emplace(keys.back(), keys.size() - 1);
      }
    }
  };
  Keyed<Person> likes;
  Keyed<Comment> comments;
  std::optional<Person> author;
};

Gathered::Person person_of(const Json& object) {
  return {core::text_or_empty(core::member_or_null(object, "uin")),
          core::text_or_empty(core::member_or_null(object, "nickname"))};
}

std::string content_of(const Json& object) {
  const Json& content = core::member_or_null(object, "content");
  return content.is_string() ? content.get<std::string>() : core::text_or_empty(content);
}

// Folds one evidence record into `gathered`, through the timeline's own fold so that the merge
// and the re-reading of old history markup are the ones a shown post gets.
void gather(Gathered& gathered, const core::StoredRecord& record) {
  // The state is fresh for each record and the merge across records happens in `gathered`, under
  // the same keys and in the same order. Only names and texts are carried on, not the decoded
  // JSON.
  PostState state;
  fold_record(state, record, Detail::kFull);
  for (Json& like : state.likes.values()) gathered.likes.add(like_key(like), person_of(like));
  for (Json& comment : state.comments.values()) {
    Gathered::Comment compact{person_of(comment), content_of(comment), {}};
    const Json& replies = core::member_or_null(comment, "replies");
    if (replies.is_array()) {
      for (const Json& reply : replies) {
        if (reply.is_object()) compact.replies.emplace_back(person_of(reply), content_of(reply));
      }
    }
    // A later copy of a comment replaces the earlier one together with its replies; the two reply
    // lists are not joined.
    gathered.comments.add(comment_key(comment), std::move(compact));
  }
  // The first record with a non-empty author decides, as in fold_record().
  if (!gathered.author && state.author.is_object() && !state.author.empty()) {
    gathered.author = person_of(state.author);
  }
}

// Lays the folded text out in three stretches, comments, replies, then names, whose ends find()
// uses to tell the kind of a hit. The comment "Hi", the reply "Ok" and the nickname "Bo" give 3
// bytes each with their end marks, so comments_end is 3, replies_end is 6 and the text is 9 long.
PostSocial finish(Gathered& gathered, SocialIndex& index) {
  PostSocial social;
  // These point into `gathered`, which must stay unchanged until the names are written below.
  std::vector<const Gathered::Person*> names;
  // Notes the name for the search in any case, but gives a Touch only to someone with a number.
  // The pointer is good only until the next call, which may grow social.people and move its items.
  auto touch = [&](const Gathered::Person& who) -> Touch* {
    names.push_back(&who);
    if (who.uin.empty()) return nullptr;
    // A new person's id is the current length of index.persons, so an id is also the position
    // there; the push_back on the next line keeps this true.
    auto [known, added] =
        index.person_ids.try_emplace(who.uin, static_cast<std::uint32_t>(index.persons.size()));
    if (added) index.persons.push_back(Person{who.uin, {}});
    // The nickname seen last wins, and an empty one never wipes out a known one.
    if (!who.nickname.empty()) index.persons[known->second].nickname = who.nickname;
    for (Touch& seen : social.people) {
      if (seen.person == known->second) return &seen;
    }
    return &social.people.emplace_back(Touch{known->second});
  };
  if (gathered.author) {
    if (Touch* t = touch(*gathered.author)) t->wrote = true;
  }
  for (const Gathered::Person& like : gathered.likes.values) {
    if (Touch* t = touch(like)) t->liked = true;
  }
  for (const Gathered::Comment& comment : gathered.comments.values) {
    add_piece(social.folded, comment.content);
    if (Touch* t = touch(comment.who)) ++t->comments;
  }
  social.comments_end = static_cast<std::uint32_t>(social.folded.size());
  // Replies need a pass of their own: written next to their comments, they would break up the
  // stretches that comments_end and replies_end divide.
  for (const Gathered::Comment& comment : gathered.comments.values) {
    for (const auto& [who, content] : comment.replies) {
      add_piece(social.folded, content);
      // A reply counts towards the person's comments just as a comment does.
      if (Touch* t = touch(who)) ++t->comments;
    }
  }
  social.replies_end = static_cast<std::uint32_t>(social.folded.size());
  // Someone who both liked and commented stands here twice, which does not alter a search, as
  // find() only reports whether a kind matches. Numbers are written too, so they can be searched
  // like names.
  for (const Gathered::Person* who : names) {
    if (!who->nickname.empty()) add_piece(social.folded, who->nickname);
    if (!who->uin.empty()) add_piece(social.folded, who->uin);
  }
  social.folded.shrink_to_fit();
  social.people.shrink_to_fit();
  return social;
}

// Reads the evidence of one post after another from `select` (rows of post_id, payload ordered
// by post), folding each post's records and storing what they give in `index`.
bool gather_posts(archive::Statement& select, SocialIndex& index, const std::atomic<bool>* cancel) {
  core::StoredRecord record(evidence_fields());
  std::string post_id;
  Gathered gathered;
  bool any = false;
  std::size_t rows = 0;
  // Does nothing but reset before the first row, when no post has been gathered yet.
  auto store = [&] {
    if (any) index.posts.insert_or_assign(post_id, finish(gathered, index));
    gathered = Gathered();
    any = false;
  };
  while (select.step()) {
    // The flag is looked at on every 256th row only. Stopping leaves `index` partly filled, so the
    // caller has to drop it.
    if (cancel != nullptr && (++rows & 255) == 0 && cancel->load()) return false;
    const std::string_view id = select.text_view(0);
    // Rows of one post must be adjacent: a second run of the same id would replace what the first
    // one stored. store() still needs the old post_id, so the new one is assigned after it.
    if (!any || id != post_id) {
      store();
      post_id = id;
    }
    record.read(select.text_view(1));
    gather(gathered, record);
    any = true;
  }
  // No further row follows the last post to trigger its storing.
  store();
  return true;
}

// Past this many changed posts (or a quarter of the archive) one pass costs less.
constexpr std::size_t kMostChangesReadOneByOne = 1000;

}  // namespace

std::string fold_for_search(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_folded(out, text);
  return out;
}

// Folding has already turned tabs and other blanks into plain spaces, so splitting at ' ' is
// enough. "Ａ  b a" folds to "a  b a" and gives "a" and "b"; a query of blanks gives no words.
std::vector<std::string> search_words(std::string_view query) {
  const std::string folded = fold_for_search(query);
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < folded.size()) {
    std::size_t end = folded.find(' ', start);
    if (end == std::string::npos) end = folded.size();
    if (end > start) {
      std::string word = folded.substr(start, end - start);
      if (std::find(words.begin(), words.end(), word) == words.end()) {
        words.push_back(std::move(word));
      }
    }
    start = end + 1;
  }
  return words;
}

std::vector<std::string> match_kind_names(unsigned mask) {
  std::vector<std::string> names;
  // PostSocial::find() sets only the other three bits, so this one has to come from a search of
  // the post's own content.
  if (mask & kInText) names.emplace_back("text");
  if (mask & kInComment) names.emplace_back("comment");
  if (mask & kInReply) names.emplace_back("reply");
  if (mask & kInName) names.emplace_back("name");
  return names;
}

// Expects a word folded as by search_words(). After a hit the search jumps to the next stretch, so
// at most three hits are handled. In a text of "hi", "ok" and "bo", one per stretch, "o" is first
// found at 3, a reply; the search goes on from 6, finds 7, a name, and ends with both bits set.
unsigned PostSocial::find(std::string_view word) const {
  unsigned mask = 0;
  const char* base = folded.data();
  const char* at = base;
  const char* end = base + folded.size();
  while (at < end) {
    const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), word.data(), word.size());
    if (hit == nullptr) break;
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    const unsigned kind = offset < comments_end  ? kInComment
                          : offset < replies_end ? kInReply
                                                 : kInName;
    mask |= kind;
    // The rest of this kind's pieces add nothing: go on from the next kind.
    const std::size_t next = kind == kInComment ? comments_end
                             : kind == kInReply ? replies_end
                                                : folded.size();
    at = base + next;
  }
  return mask;
}

// finish() keeps one Touch per person and post, so the first match is the only one.
const Touch* PostSocial::touch(std::uint32_t person) const {
  for (const Touch& seen : people) {
    if (seen.person == person) return &seen;
  }
  return nullptr;
}

std::optional<std::uint32_t> SocialIndex::person_id(std::string_view uin) const {
  const auto found = person_ids.find(uin);
  if (found == person_ids.end()) return std::nullopt;
  return found->second;
}

// An unknown number and a known person who did nothing under this post both give nullptr.
const Touch* SocialIndex::touch(const PostSocial& post, std::string_view uin) const {
  const std::optional<std::uint32_t> id = person_id(uin);
  return id ? post.touch(*id) : nullptr;
}

// The result points into the index, so it must not be kept across a refresh, which may erase or
// replace the post.
const PostSocial* SocialIndex::find(std::string_view post_id) const {
  const auto found = posts.find(post_id);
  return found == posts.end() ? nullptr : &found->second;
}

std::optional<SocialIndex> build_social_index(archive::Connection& db,
                                              const std::atomic<bool>* cancel) {
  std::optional<archive::ReadTransaction> read;
  // Identity, change stamp and rows have to come from one snapshot, or the stamp could vouch for
  // rows it does not match. A caller's open transaction is used as it is, since SQLite does not
  // nest them.
  if (!db.in_transaction()) read.emplace(db);
  SocialIndex index;
  index.identity = archive::archive_identity(db);
  index.changes = archive::change_stamp(db);
  // Through the index on post_id: one post's rows come together, in the order they were stored.
  archive::Statement select =
      db.prepare("SELECT post_id, payload FROM evidence ORDER BY post_id, id");
  if (!gather_posts(select, index, cancel)) return std::nullopt;
  return index;
}

// False means that the index cannot be brought up to date this way and has to be built anew; it is
// then unchanged.
bool refresh_social_index(archive::Connection& db, SocialIndex& index) {
  if (!index.changes || !index.identity) return false;
  std::optional<archive::ReadTransaction> read;
  if (!db.in_transaction()) read.emplace(db);
  if (archive::archive_identity(db) != index.identity) return false;
  const std::optional<std::int64_t> stamp = archive::change_stamp(db);
  // A stamp lower than the index's own means the changes since then cannot be told from it.
  if (!stamp || *stamp < *index.changes) return false;
  if (*stamp == *index.changes) return true;
  const std::vector<std::string> changed = archive::posts_changed_since(db, *index.changes);
  // With 2000 posts the limit stays at 1000 changes; with 8000 it is 2000.
  if (changed.size() > std::max(kMostChangesReadOneByOne, index.posts.size() / 4)) return false;
  // Read into a copy first and changed last: a failed read leaves the index as it was.
  SocialIndex fresh;
  // Posts that did not change keep their person ids, so the copy must start from the same list;
  // new people are only added at its end.
  fresh.persons = index.persons;
  fresh.person_ids = index.person_ids;
  archive::Statement select = db.prepare(
      "SELECT post_id, payload FROM evidence WHERE post_id IN (SELECT value FROM json_each(?)) "
      "ORDER BY post_id, id");
  // The ids travel as one JSON array in a single parameter, so the statement stays the same
  // however many posts changed.
  select.bind(1, core::dump_line(core::Json(changed)));
  gather_posts(select, fresh, nullptr);
  // Erasing all changed posts first also removes those with no evidence left, which yield no rows
  // and so are missing from `fresh`.
  for (const std::string& id : changed) index.posts.erase(id);
  for (auto& [id, social] : fresh.posts) index.posts.insert_or_assign(id, std::move(social));
  index.persons = std::move(fresh.persons);
  index.person_ids = std::move(fresh.person_ids);
  index.changes = stamp;
  return true;
}

}  // namespace velmora::read
