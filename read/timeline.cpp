/*
 * Turns an archive's posts, evidence and media rows into timeline entries, for the whole archive
 * or for given ids. Both routes read the post row first, fold its evidence in id order and its
 * photo slots into a PostState, and let finish_post() build the entry from the two. Statistics are
 * counted from the same rows on the way, including rows whose post is missing. A listing entry
 * lacks its details until DetailReader::add() folds the evidence again in full, and to_json()
 * expects them to be there.
 */
#include "read/timeline.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <utility>

#include "archive/storage.h"
#include "core/errors.h"
#include "core/stored_json.h"
#include "core/text.h"
#include "media/parsing.h"
#include "read/post_time.h"
#include "read/richtext.h"
#include "records/activities.h"

namespace velmora::read {
namespace {

using core::Json;

// ---- Text ----

// Python's str.splitlines() boundaries: the byte length of the line break at `pos`, or 0.
std::size_t line_break_at(std::string_view text, std::size_t pos) {
  // Plain char may be signed, in which case the bytes 0xC2 and 0xE2 would be negative and match no
  // case below.
  const auto c = static_cast<unsigned char>(text[pos]);
  switch (c) {
    case '\r':
      // "\r\n" is one break of two bytes; counted as two breaks it would put an empty line between
      // the lines.
      return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
    case '\n':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return 1;
    case 0xC2:  // U+0085 NEXT LINE
      // The lead byte also starts other characters, so the bytes after it decide. A sequence cut
      // off by the end of the text is no break.
      return pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85 ? 2 : 0;
    case 0xE2:  // U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR
      return pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[pos + 2]) == 0xA8 ||
                      static_cast<unsigned char>(text[pos + 2]) == 0xA9)
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

// Expects a line that is already stripped: " : " with its blanks would not match. The second colon
// is the full-width one.
bool is_colon_line(std::string_view line) {
  return line.empty() || line == ":" || line == "：";
}

// ---- Rows ----

Json with_tokens(const Json& entry) {
  // Member by member into an object with room for one more: a copy would grow once more.
  Json copy = core::object_with_room(entry.size() + 1);
  for (const auto& [key, value] : entry.items()) copy[key] = value;
  const Json& content = core::member_or_null(entry, "content");
  // Text and empty values go to tokens() as they are; another value, such as a number, is turned
  // into text first.
  copy["content_tokens"] = content.is_string() || core::is_empty(content)
                               ? tokens(content)
                               : tokens(core::text_of(content));
  return copy;
}

// with_tokens() copies the stored replies too, and they are then replaced by replies with tokens
// of their own. Replies that are not objects are dropped, and a comment without a reply list gets
// an empty array.
Json merged_comment(const Json& comment) {
  Json copy = with_tokens(comment);
  Json replies = Json::array();
  const Json& stored = core::member_or_null(comment, "replies");
  if (stored.is_array()) {
    for (const Json& reply : stored) {
      if (reply.is_object()) replies.push_back(with_tokens(reply));
    }
  }
  copy["replies"] = std::move(replies);
  return copy;
}

// `failure_reasons` came after the other columns: an archive that no writer of this version has
// opened yet lacks it, and its slots then have no reasons to show.
std::string failure_reasons_column(archive::Connection& db) {
  const bool present = db.row(
                             "SELECT 1 AS present FROM pragma_table_info('media') "
                             "WHERE name = 'failure_reasons'")
                           .has_value();
  // The literal NULL takes the column's place in the select list, so column 9 can be read either
  // way.
  return present ? "failure_reasons" : "NULL";
}

// Reads a row of media_query() by column number. Columns 0 (post_id) and 5 (candidates) are
// skipped here because the callers use them.
MediaItem media_item(archive::Statement& row) {
  auto nullable_integer = [&](int column) {
    return row.is_null(column) ? std::nullopt : std::optional<std::int64_t>(row.integer(column));
  };
  MediaItem item;
  item.id = row.text(1);
  item.state = row.text(2);
  item.position = row.integer(3);
  item.error = row.optional_text(4);
  item.width = nullable_integer(6);
  item.height = nullable_integer(7);
  item.sha256 = row.optional_text(8);
  // Reasons are taken over only while the slot's state is "failed"; in another state they stay
  // absent even if the column holds text.
  if (item.state == "failed") item.failure_reasons = row.optional_text(9);
  return item;
}

struct PostRow {
  std::string id;
  Json source_id;
  Json content;
  Json published_at;
  Json created_at;
};

// Keeps SQL NULL apart from empty text: the first becomes JSON null, the second "".
Json nullable(archive::Statement& row, int column) {
  return row.is_null(column) ? Json() : Json(row.text(column));
}

// The columns post_row() reads.
constexpr std::string_view kPostColumns = "SELECT id, source_id, content, published_at, created_at";

// The column numbers follow the order in kPostColumns, so the two must change together.
PostRow post_row(archive::Statement& select) {
  PostRow row;
  row.id = select.text(0);
  row.source_id = nullable(select, 1);
  row.content = select.text(2);
  row.published_at = nullable(select, 3);
  row.created_at = nullable(select, 4);
  return row;
}

// The media columns media_item() and read_media() read, then `where`.
std::string media_query(archive::Connection& db, std::string_view where) {
  // `where` is appended directly after the table name, so a condition has to start with a blank.
  // The order of the columns is fixed by the numbers that media_item(), read_media() and
  // full_timeline() use.
  return "SELECT post_id, id, state, position, error, candidates, width, height, sha256, " +
         failure_reasons_column(db) + " FROM media" + std::string(where);
}

// One evidence row (source, payload): counted in `statistics` and in the post id's `share`, and
// folded into its post's `state` when it has a post.
void read_evidence(archive::Statement& select, core::StoredRecord& record, PostState* state,
                   Detail detail, StatisticsBuilder& statistics, StatisticsBuilder* share) {
  // The caller's one record is refilled for each row, so this has to come before the value and the
  // fold below, which read from it.
  record.read(select.text_view(1));
  const Json interaction_time = record.value(kInteractionTimeField);
  statistics.add_interaction(select.text_view(0), interaction_time);
  if (share != nullptr) share->add_interaction(select.text_view(0), interaction_time);
  if (state != nullptr) fold_record(*state, record, detail);
}

// One media row of media_query(), the same way; slots without a photo worth showing are left out.
void read_media(archive::Statement& select, PostState* state, StatisticsBuilder& statistics,
                StatisticsBuilder* share) {
  // Tested before anything is counted, so a slot that is not shown is missing from the statistics
  // as well.
  if (!shows_photo(select.text_view(5))) return;
  statistics.add_photo(select.text_view(2));
  if (share != nullptr) share->add_photo(select.text_view(2));
  if (state == nullptr) return;
  add_media(*state, media_item(select));
}

// The fields only a shown post needs, from everything its evidence gathered.
void set_details(TimelineEntry& entry, PostState& state) {
  // Moves values out of `state`, which is used up afterwards.
  entry.title = state.title.value_or("");
  // std::unique only removes equal neighbours, hence the sort first: b, a, b becomes a, b, b and
  // then a, b.
  std::sort(state.actions.begin(), state.actions.end());
  state.actions.erase(std::unique(state.actions.begin(), state.actions.end()), state.actions.end());
  entry.notification_actions = std::move(state.actions);
  entry.author = state.author.is_object() ? std::move(state.author) : Json::object();
  entry.social_available = state.social;
  entry.likes = std::move(state.likes.values());
  entry.comments = std::move(state.comments.values());
  // Compared after the list has moved into the entry. The count is never below the number of likes
  // held: a count of 12 with 3 likes gives 12, a count of 2 with 3 likes gives 3.
  entry.like_count = std::max<std::int64_t>(state.like_count, entry.likes.size());
  entry.comment_count = std::max<std::int64_t>(state.comment_count, entry.comments.size());
  // Makes a later DetailReader::add() on this entry return at once.
  entry.detailed = true;
}

// Consumes both `row` and `state`. With Detail::kListing the detail fields keep their defaults and
// `detailed` stays false.
TimelineEntry finish_post(PostRow& row, PostState& state, Detail detail) {
  TimelineEntry entry;
  entry.id = std::move(row.id);
  entry.source_id = std::move(row.source_id);
  entry.content = clean_content(row.content);
  entry.published_at = std::move(row.published_at);
  entry.created_at = std::move(row.created_at);
  entry.is_related = state.related;
  entry.category = post_category(state);
  // Reads published_at from the entry, since the row's value has been moved there by now.
  PostTime time = post_time(entry.published_at, state.first_interaction);
  entry.timed = time.timed;
  entry.sort_time = time.sort_time;
  entry.date = std::move(time.date);
  entry.year = std::move(time.year);
  entry.time_basis = time.basis;
  entry.media = std::move(state.media);
  if (detail == Detail::kFull) set_details(entry, state);
  return entry;
}

}  // namespace

// Splits the text into stripped lines, drops the leading blank or colon-only ones, joins the rest
// with "\n" and removes one colon from the front. For example ":", "", ": hello ", "world" on four
// lines becomes "hello" and "world" on two.
std::string clean_content(const Json& value) {
  const std::string text = core::text_or_empty(value);
  std::vector<std::string_view> lines;
  // The collected lines are views into `text`, so it must stay alive and unchanged until they are
  // joined.
  const std::string_view view = text;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < view.size()) {
    if (const std::size_t width = line_break_at(view, pos)) {
      lines.push_back(core::strip(view.substr(start, pos - start)));
      pos += width;
      start = pos;
    } else {
      // Stepping by single bytes cannot mistake the middle of a UTF-8 character for a break,
      // because continuation bytes lie in 0x80-0xBF and no case of line_break_at() does.
      ++pos;
    }
  }
  // Text that ends in a line break gets no extra empty line, as with splitlines().
  if (start < view.size()) lines.push_back(core::strip(view.substr(start)));

  // Only the start is trimmed; a blank or colon-only line after the first real line is kept. If
  // every line goes, the result is empty.
  std::size_t first = 0;
  while (first < lines.size() && is_colon_line(lines[first])) ++first;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  std::string_view result = core::strip(joined);
  // At most one colon goes, of either width: "::a" becomes ":a".
  for (const std::string_view colon : {std::string_view(":"), std::string_view("：")}) {
    if (result.substr(0, colon.size()) == colon) {
      result = core::lstrip(result.substr(colon.size()));
      break;
    }
  }
  return std::string(result);
}

bool shows_photo(std::string_view candidates) {
  try {
    // Both the reading of the JSON text and the check of its URLs are inside the try, so a
    // core::Error from either means no photo.
    return media::photo_candidates(core::read_stored(candidates));
  } catch (const core::Error&) {
    return false;
  }
}

// Works on copies and leaves the entry unchanged, so one entry can be turned into JSON repeatedly.
Json TimelineEntry::to_json() const {
  Json likes_list = Json::array();
  for (const Json& like : likes) likes_list.push_back(like);
  Json comments_list = Json::array();
  for (const Json& comment : comments) comments_list.push_back(merged_comment(comment));
  Json media_list = Json::array();
  for (const MediaItem& item : media) {
    // The reference points into media_list and is filled in place; it is not used after the next
    // item is added.
    Json& out = media_list.emplace_back(core::object_with_room(8));
    out["id"] = item.id;
    out["state"] = item.state;
    out["position"] = item.position;
    // Absent values are written as null, so every media object has the same eight keys.
    out["error"] = item.error ? Json(*item.error) : Json();
    out["width"] = item.width ? Json(*item.width) : Json();
    out["height"] = item.height ? Json(*item.height) : Json();
    out["sha256"] = item.sha256 ? Json(*item.sha256) : Json();
    out["failure_reasons"] = item.failure_reasons ? Json(*item.failure_reasons) : Json();
  }
  Json post = core::object_with_room(21);
  post["id"] = id;
  post["source_id"] = source_id;
  post["content"] = content;
  post["published_at"] = published_at;
  post["created_at"] = created_at;
  post["content_tokens"] = tokens(content);
  post["is_related"] = is_related;
  post["category"] = category_key();
  post["title"] = title;
  post["notification_actions"] = notification_actions;
  post["sort_time"] = sort_time;
  post["date"] = date;
  // An untimed entry has an empty year, so the placeholder is written instead.
  post["year"] = timed ? Json(year) : Json(kUnknownYear);
  post["time_basis"] = time_basis;
  post["author"] = author;
  post["social_available"] = social_available;
  post["likes"] = std::move(likes_list);
  post["like_count"] = like_count;
  post["comments"] = std::move(comments_list);
  post["comment_count"] = comment_count;
  post["media"] = std::move(media_list);
  return post;
}

// Makes one pass each over posts, evidence and media. Posts come first because the later passes
// find a row's state through `index`.
FullTimeline full_timeline(archive::Connection& db, Detail detail, StatisticsByPost* by_post) {
  FullTimeline result;

  std::vector<PostRow> rows;
  std::unordered_map<std::string, std::size_t, core::TextHash, std::equal_to<>> index;
  StatisticsBuilder statistics;
  // The share of one post id, created on its first row.
  auto share = [&](std::string_view post_id) -> StatisticsBuilder* {
    if (by_post == nullptr) return nullptr;
    // The lookup takes the view as it is; a string is built only for an id that is new to the map.
    const auto found = by_post->find(post_id);
    if (found != by_post->end()) return &found->second;
    return &by_post->emplace(std::string(post_id), StatisticsBuilder()).first->second;
  };
  {
    archive::Statement select = db.prepare(std::string(kPostColumns) + " FROM posts");
    while (select.step()) {
      PostRow row = post_row(select);
      statistics.add_post(select.optional_text(3));
      if (StatisticsBuilder* own = share(row.id)) own->add_post(select.optional_text(3));
      // rows.size() is the position the row is about to get, and row.id must be read before the
      // row is moved on the next line.
      index.emplace(row.id, rows.size());
      rows.push_back(std::move(row));
    }
  }
  // Parallel to `rows`: states[i] belongs to rows[i]. It is sized once all posts are read and does
  // not grow, so pointers to its elements stay valid during the passes below.
  std::vector<PostState> states(rows.size());

  {
    archive::Statement select =
        db.prepare("SELECT source, payload, post_id FROM evidence ORDER BY id");
    core::StoredRecord record(evidence_fields());
    while (select.step()) {
      const std::string_view post_id = select.text_view(2);
      const auto found = index.find(post_id);
      // Evidence whose post is missing gets a null state: it is counted in the statistics but
      // folded into nothing.
      read_evidence(select, record, found != index.end() ? &states[found->second] : nullptr, detail,
                    statistics, share(post_id));
    }
  }
  {
    // In table order, which saves a look-up per row through the (post_id, position) index;
    // each post's few items are put in position order afterwards.
    archive::Statement select = db.prepare(media_query(db, ""));
    while (select.step()) {
      const std::string_view post_id = select.text_view(0);
      const auto found = index.find(post_id);
      read_media(select, found != index.end() ? &states[found->second] : nullptr, statistics,
                 share(post_id));
    }
  }

  result.statistics = statistics.result();
  result.entries.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    result.entries.push_back(finish_post(rows[i], states[i], detail));
    states[i] = PostState();  // free the merged values early
  }
  std::sort(result.entries.begin(), result.entries.end(), listed_before);
  result.category_counts = category_counts(result.entries);
  return result;
}

// Returns one listing for each id, in the same positions, even when no post has the id. The three
// statements are prepared once and bound anew for each id.
std::vector<PostListing> list_posts(archive::Connection& db, const std::vector<std::string>& ids) {
  archive::Statement post = db.prepare(std::string(kPostColumns) + " FROM posts WHERE id = ?");
  archive::Statement evidence =
      db.prepare("SELECT source, payload FROM evidence WHERE post_id = ? ORDER BY id");
  archive::Statement media = db.prepare(media_query(db, " WHERE post_id = ?"));
  core::StoredRecord record(evidence_fields());
  std::vector<PostListing> listings;
  listings.reserve(ids.size());
  for (const std::string& id : ids) {
    PostListing& listing = listings.emplace_back();
    // What the whole archive's statistics would count for this id alone.
    StatisticsBuilder ignored;
    // SQLite refuses to bind a statement that has been stepped and not reset, so each one is reset
    // before its bind.
    post.reset();
    post.bind(1, id);
    std::optional<PostRow> row;
    if (post.step()) {
      row = post_row(post);
      // The column has to be read before the reset below, which ends the current row.
      listing.statistics.add_post(post.optional_text(3));
    }
    post.reset();
    PostState state;
    evidence.reset();
    evidence.bind(1, id);
    while (evidence.step()) {
      // Without a post row the evidence still counts towards this id's share, as in
      // full_timeline(), while `entry` stays absent.
      read_evidence(evidence, record, row ? &state : nullptr, Detail::kListing, ignored,
                    &listing.statistics);
    }
    evidence.reset();
    media.reset();
    media.bind(1, id);
    while (media.step()) read_media(media, row ? &state : nullptr, ignored, &listing.statistics);
    media.reset();
    if (row) listing.entry = finish_post(*row, state, Detail::kListing);
  }
  return listings;
}

// The id settles equal times, so the order does not depend on how std::sort treats ties. Times
// 200, 100, 100 with ids c, b, a are listed as c, a, b.
bool listed_before(const TimelineEntry& a, const TimelineEntry& b) {
  if (a.timed != b.timed) return a.timed;
  if (a.sort_time != b.sort_time) return a.sort_time > b.sort_time;
  return a.id < b.id;
}

Json category_counts(const std::vector<TimelineEntry>& entries) {
  std::array<std::int64_t, records::CATEGORIES.size()> counts{};
  // The category is used directly as an array index, so it must lie within records::CATEGORIES.
  for (const TimelineEntry& entry : entries) ++counts[static_cast<std::size_t>(entry.category)];
  Json result = core::object_with_room(counts.size());
  // Every category gets its key, also with a count of 0.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    result[std::string(records::CATEGORIES[i].key)] = counts[i];
  }
  return result;
}

// Selects the payload alone, so it is column 0 here and not column 1 as in read_evidence().
DetailReader::DetailReader(archive::Connection& db)
    : select_(db.prepare("SELECT payload FROM evidence WHERE post_id = ? ORDER BY id")),
      record_(std::make_unique<core::StoredRecord>(evidence_fields())) {}

// Defined here because the header only declares StoredRecord, and deleting it through the
// unique_ptr needs the full type.
DetailReader::~DetailReader() = default;

// Folds the post's evidence into a fresh state and sets only the detail fields; what the listing
// already filled, such as category and time, is not touched.
void DetailReader::add(TimelineEntry& entry) {
  if (entry.detailed) return;
  // Also clears a run that an exception cut short, for instance on a payload that could not be
  // read, so that the reader can go on with another entry.
  select_.reset();
  select_.bind(1, entry.id);
  PostState state;
  while (select_.step()) {
    record_->read(select_.text_view(0));
    fold_record(state, *record_, Detail::kFull);
  }
  select_.reset();
  set_details(entry, state);
}

// The view points to a constant of the program, so it stays valid after the entry is gone.
std::string_view TimelineEntry::category_key() const {
  return records::CATEGORIES[static_cast<std::size_t>(category)].key;
}

}  // namespace velmora::read
