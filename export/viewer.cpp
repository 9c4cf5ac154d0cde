/*
 * Turns posts into script files that a static page loads from disk, so the page needs no server.
 * Posts arrive one at a time through add, which compacts each into JSON, folds its words into
 * search text and buffers both until a file's worth is written. Post numbers follow the order of
 * the add calls, and the chunk files, search files, category string and day runs all rest on that
 * numbering. finish comes once, after the last add and once the emoji images are in the staging
 * folder. It writes what is still buffered, the reasons for photos not copied, the index and
 * lastly the page.
 */
#include "export/viewer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "read/richtext.h"
#include "read/timeline.h"
#include "records/activities.h"

// The page, script and style, embedded at build time from export/viewer_assets/.
namespace velmora::exporting::viewer_assets {
std::string_view page();
std::string_view script();
std::string_view style();
}  // namespace velmora::exporting::viewer_assets

namespace velmora::exporting {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Replaces any file already at the path. The write loop carries on after a short write, so a
// normal return means each byte was accepted. A full disk or an exhausted quota gives DiskFull,
// other failures IOError.
void write_whole(const fs::path& path, std::string_view bytes) {
  const auto fail = [&path](int error) {
    if (error == ENOSPC || error == EDQUOT) {
      throw core::DiskFull("磁盘空间不足，无法写入 " + path.string());
    }
    throw core::IOError("cannot write " + path.string());
  };
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.is_open()) fail(errno);
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    // A write that accepts nothing sets no errno, so it is treated as a full disk; without this
    // the loop could spin forever.
    if (put <= 0) fail(put < 0 ? errno : ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  // Some file systems report a delayed write error only at close, so a failed close counts as a
  // failed write.
  if (fd.close() != 0) fail(errno);
}

// A script file the page loads: one call of its loader with the kind, the number and the data.
std::string loader_call(std::string_view kind, std::size_t number, std::string_view data) {
  // Kind and data go in unescaped: kind must be a plain word and data valid JSON text. Kind posts,
  // number 3 and data [] give VelmoraViewer.load("posts",3,[]); and a newline.
  std::string out = "VelmoraViewer.load(\"";
  out.append(kind).append("\",").append(std::to_string(number)).append(",");
  out.append(data).append(");\n");
  return out;
}

// Anything but an object gives empty text, so callers can pass a null or a malformed record
// without checking it first.
std::string text_of_member(const Json& object, std::string_view key) {
  return object.is_object() ? core::text_or_empty(core::member(object, key)) : std::string();
}

// [uin, nickname] of a person object, both text.
Json person(const Json& value) {
  return Json::array({text_of_member(value, "uin"), text_of_member(value, "nickname")});
}

// The name a person is shown by: the nickname, or else the number, or else "空间好友".
std::string shown_name(const Json& compact) {
  // Relies on both elements being strings, as person() makes them.
  const std::string& nickname = compact[1].get_ref<const std::string&>();
  if (!nickname.empty()) return nickname;
  const std::string& uin = compact[0].get_ref<const std::string&>();
  return uin.empty() ? std::string("空间好友") : uin;
}

// Display tokens in the viewer's compact form: a text as a string, a mention as ["m", uin,
// nickname], an emoji as ["e", code]. Adds the shown text to `search` and the codes to `emoji`.
Json compact_tokens(const Json& tokens, std::string& search,
                    std::unordered_set<std::string>& emoji) {
  // Tokens of other types are dropped, and an emoji adds nothing to the search text.
  Json out = Json::array();
  if (!tokens.is_array()) return out;
  for (const Json& token : tokens) {
    const std::string type = text_of_member(token, "type");
    if (type == "text") {
      std::string text = text_of_member(token, "text");
      search.append(text);
      out.push_back(std::move(text));
    } else if (type == "mention") {
      Json mention =
          Json::array({"m", text_of_member(token, "uin"), text_of_member(token, "nickname")});
      // The mention starts with its "m" mark, so number and nickname are repacked into the pair
      // shown_name expects.
      search.append("@").append(shown_name(Json::array({mention[1], mention[2]})));
      out.push_back(std::move(mention));
    } else if (type == "emoji") {
      std::string code = text_of_member(token, "code");
      // The code must be recorded before the next line moves it away.
      emoji.insert(code);
      out.push_back(Json::array({"e", std::move(code)}));
    }
  }
  return out;
}

// The display tokens of a comment or reply: its own, or those of its content.
Json tokens_of(const Json& comment) {
  if (!comment.is_object()) return Json::array();
  if (const Json* tokens = core::member(comment, "content_tokens"); tokens && tokens->is_array()) {
    return *tokens;
  }
  return read::tokens(text_of_member(comment, "content"));
}

// Year, month and day of a display date "%Y年%m月%d日 %H:%M"; false for any other text.
bool date_parts(std::string_view date, int& year, int& month, int& day) {
  // Each pass reads the digits before one mark, then cuts them and the mark off. For "2023年5月7日
  // 12:30" the marks are found at 4, 1 and 1, giving 2023, 5 and 7; the time is left unread. At
  // most four digits are taken, so the cast to int cannot overflow. On false, some of the outputs
  // may already be set.
  int* const parts[] = {&year, &month, &day};
  static constexpr std::string_view kMarks[] = {"年", "月", "日"};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t mark = date.find(kMarks[i]);
    if (mark == std::string_view::npos || mark == 0 || mark > 4) return false;
    const std::optional<std::int64_t> value = core::digits_value(date.substr(0, mark));
    if (!value) return false;
    *parts[i] = static_cast<int>(*value);
    date.remove_prefix(mark + kMarks[i].size());
  }
  return year > 0 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::size_t category_index(const std::string& key) {
  for (std::size_t i = 0; i < records::CATEGORIES.size(); ++i) {
    if (records::CATEGORIES[i].key == key) return i;
  }
  // An unknown or empty key counts under the first category.
  return 0;
}

}  // namespace

Viewer::Viewer(fs::path staging, std::string account)
    : staging_(std::move(staging)),
      account_(std::move(account)),
      category_counts_(records::CATEGORIES.size(), 0) {
  // write_whole does not create folders, so the data folder has to exist before the first flush.
  fs::create_directories(staging_ / kViewerFolder / "data");
}

fs::path Viewer::data_file(std::string_view kind, std::size_t number) const {
  char name[32];
  // Pads to four digits: posts and 12 give posts-0012.js. Larger numbers just make longer names,
  // and the buffer holds the longest size_t.
  std::snprintf(name, sizeof name, "-%04zu.js", number);
  return staging_ / kViewerFolder / "data" / (std::string(kind) + name);
}

// The row supplies the id, category, people and raw content, while shown supplies the date, its
// basis, the title and ready-made tokens where it has them.
void Viewer::add(const Json& row, const Json& shown, const std::vector<ViewerPhoto>& photos) {
  const std::size_t category = category_index(text_of_member(row, "category"));
  ++category_counts_[category];
  // One character per post, so the position in this string is the post number; category 3 is
  // stored as '3'.
  categories_.push_back(static_cast<char>('0' + category));

  const std::string date = text_of_member(shown, "date");
  const std::string basis = text_of_member(shown, "time_basis");
  Day day;
  // Resets the whole day, since date_parts may have filled some fields before it failed.
  if (basis == "unknown" || !date_parts(date, day.year, day.month, day.day)) day = Day{};
  // Only the last run is compared, so posts of one day share an entry only when added one after
  // another. Three posts of one day and then one of another give counts 3 and 1, and the counts
  // add up to the number of posts.
  if (!days_.empty() && days_.back().year == day.year && days_.back().month == day.month &&
      days_.back().day == day.day) {
    ++days_.back().count;
  } else {
    day.count = 1;
    days_.push_back(day);
  }

  // Gathers the words to search in display order, with newlines between the author, title, text
  // and each further person.
  std::string search;
  const Json* author_value = core::member(row, "author");
  Json author = person(author_value ? *author_value : Json());
  // The account stands in for a missing author number only when it is all digits; otherwise the
  // number stays empty.
  if (author[0].get_ref<const std::string&>().empty() && core::all_digits(account_)) {
    author[0] = account_;
  }
  if (author[1].get_ref<const std::string&>().empty()) author[1] = "我的空间";
  search.append(shown_name(author)).append("\n");
  const std::string title = text_of_member(shown, "title");
  search.append(title).append("\n");

  const Json* content_tokens = core::member(shown, "content_tokens");
  Json tokens =
      compact_tokens(content_tokens && content_tokens->is_array()
                         ? *content_tokens
                         : read::tokens(read::clean_content(core::member_or_null(row, "content"))),
                     search, emoji_);

  Json likes = Json::array();
  if (const Json* list = core::member(row, "likes"); list && list->is_array()) {
    for (const Json& liker : *list) {
      likes.push_back(person(liker));
      search.append("\n").append(shown_name(likes.back()));
    }
  }
  Json comments = Json::array();
  if (const Json* list = core::member(row, "comments"); list && list->is_array()) {
    for (const Json& comment : *list) {
      // A comment becomes [uin, nickname, tokens, replies]; a reply has the first three only.
      Json one = person(comment);
      search.append("\n").append(shown_name(one)).append("\n");
      one.push_back(compact_tokens(tokens_of(comment), search, emoji_));
      Json replies = Json::array();
      const Json* answers = comment.is_object() ? core::member(comment, "replies") : nullptr;
      if (answers != nullptr && answers->is_array()) {
        for (const Json& reply : *answers) {
          Json answer = person(reply);
          search.append("\n").append(shown_name(answer)).append("\n");
          answer.push_back(compact_tokens(tokens_of(reply), search, emoji_));
          replies.push_back(std::move(answer));
        }
      }
      one.push_back(std::move(replies));
      comments.push_back(std::move(one));
    }
  }

  // Taken before posts_ grows, so it is the number of the file this post will land in.
  const auto chunk = static_cast<std::uint32_t>(posts_ / kChunkPosts);
  Json shown_photos = Json::array();
  for (const ViewerPhoto& photo : photos) {
    const bool saved = photo.state == "saved" && photo.local_path.is_string();
    shown_photos.push_back(Json::array({photo.id, saved ? photo.local_path : Json(),
                                        photo.width.is_number() ? photo.width : Json(),
                                        photo.height.is_number() ? photo.height : Json()}));
    // Lets finish put the reason for a photo that was not copied beside the posts that show it.
    photo_chunk_[photo.id] = chunk;
  }

  Json post = Json::object();
  post["i"] = text_of_member(row, "id");
  post["c"] = category;
  post["d"] = date;
  // Any basis other than interaction or published is written as unknown.
  post["b"] = basis == "interaction" ? "i" : basis == "published" ? "p" : "u";
  // Empty titles, likes, comments and photos are left out, so a missing key means there are none.
  if (!title.empty()) post["t"] = title;
  post["x"] = std::move(tokens);
  post["a"] = std::move(author);
  if (!likes.empty()) post["l"] = std::move(likes);
  if (!comments.empty()) post["m"] = std::move(comments);
  if (!shown_photos.empty()) post["p"] = std::move(shown_photos);

  // The buffer holds objects joined by commas without the outer brackets, which the flush adds.
  if (!chunk_.empty()) chunk_.push_back(',');
  chunk_.append(core::dump_line(post));
  if (!search_.empty()) search_.push_back(',');
  search_.append(core::dump_line(Json(fold_for_search(search))));
  ++posts_;
  // The count already includes this post, as both flushes expect. Chunk and search files fill
  // separately, each by its own size.
  if (posts_ % kChunkPosts == 0) flush_chunk();
  if (posts_ % kSearchPosts == 0) flush_search();
}

void Viewer::flush_chunk() {
  // Subtracting one makes full and partly filled files number alike: with a size of 100, a count
  // of 100 gives file 0 and 130 gives file 1. At least one post must have been added, or the
  // subtraction would wrap around.
  const std::size_t number = (posts_ - 1) / kChunkPosts;
  write_whole(data_file("posts", number), loader_call("posts", number, "[" + chunk_ + "]"));
  chunk_.clear();
}

void Viewer::flush_search() {
  const std::size_t number = (posts_ - 1) / kSearchPosts;
  write_whole(data_file("search", number), loader_call("search", number, "[" + search_ + "]"));
  search_.clear();
}

// A second call does nothing, even if the first one threw. Posts added afterwards would not reach
// the index.
void Viewer::finish(const Json& report) {
  if (finished_) return;
  finished_ = true;
  // An exact multiple was already flushed by add, so only a partly filled buffer remains; with no
  // posts nothing is flushed.
  if (posts_ % kChunkPosts != 0) flush_chunk();
  if (posts_ % kSearchPosts != 0) flush_search();
  // Rounds up: with a size of 100, 130 posts make 2 chunks and no posts make 0.
  const std::size_t chunks = (posts_ + kChunkPosts - 1) / kChunkPosts;

  // The reasons of the photos that were not copied, with the chunk that shows them.
  std::vector<Json> missing(chunks, Json::object());
  if (report.is_array()) {
    for (const Json& entry : report) {
      const std::string id = text_of_member(entry, "media_id");
      const auto found = photo_chunk_.find(id);
      // Report entries for photos that no added post shows are skipped.
      if (found == photo_chunk_.end()) continue;
      missing[found->second][id] = text_of_member(entry, "reason");
    }
  }
  // Each chunk gets its file, with an empty object when nothing is missing.
  for (std::size_t number = 0; number < chunks; ++number) {
    write_whole(data_file("missing", number),
                loader_call("missing", number, core::dump_line(missing[number])));
  }

  // The emoji the texts use whose images the export copied; the others show as missing.
  std::vector<std::string> emoji;
  for (const std::string& code : emoji_) {
    std::error_code error;
    // With the error code form a failed lookup counts as no image instead of throwing.
    if (fs::is_regular_file(staging_ / "assets" / "emoji" / (code + ".gif"), error)) {
      emoji.push_back(code);
    }
  }
  // The set has no fixed order, so sorting makes the list the same for the same posts and images.
  std::sort(emoji.begin(), emoji.end());

  Json categories = Json::array();
  for (std::size_t i = 0; i < records::CATEGORIES.size(); ++i) {
    categories.push_back(Json{{"key", records::CATEGORIES[i].key},
                              {"label", records::CATEGORIES[i].label},
                              {"count", category_counts_[i]}});
  }
  Json days = Json::array();
  for (const Day& day : days_)
    days.push_back(Json::array({day.year, day.month, day.day, day.count}));
  Json index = Json::object();
  index["version"] = 1;
  index["account"] = account_;
  index["posts"] = posts_;
  // Both sizes go into the index, because a post number divided by them gives its chunk and search
  // file.
  index["chunk"] = kChunkPosts;
  index["search"] = kSearchPosts;
  index["categories"] = std::move(categories);
  index["order"] = categories_;
  index["days"] = std::move(days);
  index["emoji"] = std::move(emoji);
  write_whole(staging_ / kViewerFolder / "data" / "index.js",
              loader_call("index", 0, core::dump_line(index)));

  write_whole(staging_ / kViewerFolder / "viewer.js", viewer_assets::script());
  write_whole(staging_ / kViewerFolder / "viewer.css", viewer_assets::style());
  write_whole(staging_ / kViewerPage, viewer_assets::page());
}

}  // namespace velmora::exporting
