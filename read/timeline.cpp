#include "read/timeline.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "archive/storage.h"
#include "core/errors.h"
#include "core/stored_json.h"
#include "core/text.h"
#include "core/time.h"
#include "media/parsing.h"
#include "read/richtext.h"
#include "read/statistics.h"
#include "read/stored_listings.h"
#include "records/social.h"

namespace velmora::read {
namespace {

using core::Json;

// ---- Raw JSON scanning ----

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

[[noreturn]] void malformed() {
  throw core::ValueError("invalid JSON in a stored record");
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over JSON text that checks structure while skipping values without decoding them.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  void expect(char c) {
    if (peek() != c) malformed();
    ++pos_;
  }

  // Past the string that starts at the current quote; true when it holds escapes.
  bool skip_string() {
    expect('"');
    bool escaped = false;
    const char* p = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    for (;;) {
      // Eight bytes at a time while none is a quote, a backslash or a control character: card
      // markup is long and mostly plain.
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t slash = word ^ (kOnes * '\\');
        const std::uint64_t hits = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                                   ((word - kOnes * 0x20) & ~word);
        if ((hits & kHighs) != 0) break;
        p += 8;
      }
      if (p == end) malformed();
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        pos_ = static_cast<std::size_t>(p + 1 - text_.data());
        return escaped;
      }
      if (c < 0x20) malformed();
      if (c != '\\') {
        ++p;
        continue;
      }
      escaped = true;
      if (end - p < 2) malformed();
      const char kind = p[1];
      if (kind == 'u') {
        if (end - p < 6 || !is_hex(p[2]) || !is_hex(p[3]) || !is_hex(p[4]) || !is_hex(p[5])) {
          malformed();
        }
        p += 6;
      } else if (std::strchr("\"\\/bfnrt", kind) != nullptr && kind != '\0') {
        p += 2;
      } else {
        malformed();
      }
    }
  }

  // A number (with Python's NaN, Infinity, -Infinity) or one of true, false, null.
  void skip_scalar() {
    for (const std::string_view word : {"true", "false", "null", "NaN", "Infinity", "-Infinity"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return;
      }
    }
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      malformed();
    }
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) malformed();
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) malformed();
      while (is_digit(peek())) ++pos_;
    }
  }

  // Past one value of any depth up to the readers' limit, without recursion.
  void skip_value() {
    std::string open;  // the brackets still open, innermost last
    for (;;) {
      skip_space();
      const char c = peek();
      bool done = true;  // whether a whole value ended here
      if (c == '{' || c == '[') {
        if (open.size() >= static_cast<std::size_t>(core::kMaxJsonDepth)) malformed();
        ++pos_;
        skip_space();
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(c);
          if (c == '{') skip_key();
          done = false;
        }
      } else if (c == '"') {
        skip_string();
      } else {
        skip_scalar();
      }
      while (done) {
        if (open.empty()) return;
        skip_space();
        const char next = peek();
        if (next == ',') {
          ++pos_;
          if (open.back() == '{') {
            skip_space();
            skip_key();
          }
          done = false;
        } else if (next == (open.back() == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else {
          malformed();
        }
      }
    }
  }

 private:
  // A member name and its colon.
  void skip_key() {
    skip_string();
    skip_space();
    expect(':');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- Times ----

// The instants whose Asia/Shanghai date lies within the years 1-9999, where dates can be shown.
struct ShownRange {
  std::int64_t first;
  std::int64_t last;
};

const ShownRange& shown_range() {
  static const ShownRange range = [] {
    using std::chrono::seconds;
    const auto first = core::shanghai_to_utc(1, 1, 1);
    const auto last = core::shanghai_to_utc(9999, 12, 31, 23, 59, 59);
    return ShownRange{std::chrono::floor<seconds>(first).time_since_epoch().count(),
                      std::chrono::floor<seconds>(last).time_since_epoch().count()};
  }();
  return range;
}

bool can_show(std::int64_t epoch_seconds) {
  const ShownRange& range = shown_range();
  return epoch_seconds >= range.first && epoch_seconds <= range.last;
}

// Python's int(x) of the float x = micros / 10**6 (a correctly rounded division), so that times
// far in the future truncate as Python's datetime.timestamp() does.
std::int64_t truncate_micros(std::int64_t micros) {
  const long double quotient = static_cast<long double>(micros) / 1e6L;
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(quotient)));
}

std::optional<std::int64_t> iso_timestamp(std::string_view text) {
  const std::optional<core::IsoTime> parsed = core::parse_iso(text);
  if (!parsed) return std::nullopt;
  try {
    using std::chrono::seconds;
    if (const std::optional<core::Micros> instant = parsed->instant()) {
      return truncate_micros(instant->time_since_epoch().count());
    }
    // Python reads a naive time in the machine's zone: whole seconds of the wall time, then the
    // microseconds added as a float.
    const core::Micros wall = parsed->local;
    const auto whole = std::chrono::floor<seconds>(wall);
    const std::int64_t base =
        std::chrono::floor<seconds>(core::local_to_utc(whole)).time_since_epoch().count();
    const double fraction = static_cast<double>((wall - whole).count()) / 1e6;
    return static_cast<std::int64_t>(std::trunc(static_cast<double>(base) + fraction));
  } catch (const core::Error&) {
    return std::nullopt;  // outside the dates the platform can convert
  }
}

// Digits of a decimal text as a whole number; nullopt when it is no such text or too large.
std::optional<std::int64_t> digits_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The whole part of a JSON number; nullopt for NaN, infinities and values beyond 64 bits.
std::optional<std::int64_t> number_value(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  const double d = std::trunc(value.get<double>());
  // 2^63 is the first double beyond the 64-bit range.
  if (!(d > -9.2233720368547758e18 && d < 9.2233720368547758e18)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// A record's like or comment count: a number or a text of digits; anything else counts 0.
std::int64_t count_value(const Json& value) {
  if (value.is_number()) return number_value(value).value_or(0);
  if (value.is_string()) return digits_value(value.get_ref<const std::string&>()).value_or(0);
  return 0;
}

// ---- Text ----

// Python's str.splitlines() boundaries: the byte length of the line break at `pos`, or 0.
std::size_t line_break_at(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  switch (c) {
    case '\r':
      return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
    case '\n':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return 1;
    case 0xC2:  // U+0085 NEXT LINE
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

bool is_colon_line(std::string_view line) {
  return line.empty() || line == ":" || line == "：";
}

std::string text_or_empty(const Json& value) {
  if (core::is_empty(value)) return {};
  return value.is_string() ? value.get<std::string>() : core::text_of(value);
}

// ---- Records ----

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

int category_index(const Json& value) {
  if (!value.is_string()) return -1;
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kCategoryKeys); ++i) {
    if (kCategoryKeys[i] == text) return static_cast<int>(i);
  }
  return -1;
}

// Likes or comments merged by key: a later value with a known key replaces the earlier one in
// its first place.
class Merged {
 public:
  void add(std::string key, Json value) {
    if (const auto found = find(key)) {
      values_[*found] = std::move(value);
      return;
    }
    keys_.push_back(std::move(key));
    values_.push_back(std::move(value));
    if (!index_.empty() || keys_.size() > kLinearLimit) {
      if (index_.empty()) {
        for (std::size_t i = 0; i < keys_.size(); ++i) index_.emplace(keys_[i], i);
      } else {
        index_.emplace(keys_.back(), keys_.size() - 1);
      }
    }
  }
  std::vector<Json>& values() { return values_; }

 private:
  // Most posts have a handful of likes and comments: a linear look-up until then.
  static constexpr std::size_t kLinearLimit = 16;

  std::optional<std::size_t> find(const std::string& key) const {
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

  std::vector<std::string> keys_;
  std::vector<Json> values_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A key part that keeps texts and other values apart ("1" and 1 read alike as text on purpose).
void append_key_part(std::string& key, const std::string& part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

std::string like_key(const Json& like) {
  const Json& uin = core::member_or_null(like, "uin");
  return text_or_empty(core::is_empty(uin) ? core::member_or_null(like, "nickname") : uin);
}

std::string comment_key(const Json& comment) {
  std::string key;
  append_key_part(key, text_or_empty(core::member_or_null(comment, "uin")));
  const Json& content = core::member_or_null(comment, "content");
  append_key_part(
      key, content.is_string() ? content.get<std::string>() : "\x01" + core::dump_line(content));
  append_key_part(key, text_or_empty(core::member_or_null(comment, "time")));
  return key;
}

// Everything a post gathers from its evidence, in reading order.
struct PostState {
  bool related = false;
  int category = -1;
  std::optional<std::string> title;
  std::vector<std::string> actions;
  std::optional<std::int64_t> first_interaction;
  Json author;
  bool social = false;
  Merged likes;
  Merged comments;
  std::int64_t like_count = 0;
  std::int64_t comment_count = 0;
  std::vector<MediaItem> media;
};

// Likes and comments are taken over from a decoded record (`Json&&`) or copied from the shared
// history memo (`const Json&`).
template <typename List>
void add_persons(Merged& merged, List&& list, std::string (*key_of)(const Json&)) {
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

// What every listing needs (relation, category, interaction time) and, with `details`, what only
// a shown post needs (likes, comments, author, title, actions, counts).
void fold_record(PostState& state, const core::StoredRecord& record, bool details) {
  if (record.has(kRelation)) {
    const Json relation = record.value(kRelation);
    if (relation == "mentioned" || relation == "participated") state.related = true;
  }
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
  if (!details) return;

  // History evidence read by an older markup reader shows what today's reader finds in its
  // markup; the memo keeps repeated rebuilds from parsing the same card again.
  std::shared_ptr<const Json> reread;
  const std::optional<std::string_view> html = record.text(kEvidenceHtml);
  if (html && !html->empty() && !(record.value(kSocialVersion) == 2)) {
    reread = records::history_social(*html);
  }
  if (reread) {
    state.social = true;
    add_persons(state.likes, reread->at("likes"), like_key);
    add_persons(state.comments, reread->at("comments"), comment_key);
  } else {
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
    state.like_count = std::max(state.like_count, count_value(record.value(kLikeCount)));
  }
  if (record.has(kCommentCount)) {
    state.comment_count = std::max(state.comment_count, count_value(record.value(kCommentCount)));
  }
}

Json with_tokens(const Json& entry) {
  // Member by member into an object with room for one more: a copy would grow once more.
  Json copy = core::object_with_room(entry.size() + 1);
  for (const auto& [key, value] : entry.items()) copy[key] = value;
  const Json& content = core::member_or_null(entry, "content");
  copy["content_tokens"] = content.is_string() || core::is_empty(content)
                               ? tokens(content)
                               : tokens(core::text_of(content));
  return copy;
}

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
  return present ? "failure_reasons" : "NULL";
}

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

Json nullable(archive::Statement& row, int column) {
  return row.is_null(column) ? Json() : Json(row.text(column));
}

// The columns post_row() reads.
constexpr std::string_view kPostColumns = "SELECT id, source_id, content, published_at, created_at";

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
  return "SELECT post_id, id, state, position, error, candidates, width, height, sha256, " +
         failure_reasons_column(db) + " FROM media" + std::string(where);
}

// One evidence row (source, payload): counted in `statistics` and in the post id's `share`, and
// folded into its post's `state` when it has a post.
void read_evidence(archive::Statement& select, core::StoredRecord& record, PostState* state,
                   bool details, StatisticsBuilder& statistics, StatisticsBuilder* share) {
  record.read(select.text_view(1));
  const Json interaction_time = record.value(kInteractionTime);
  statistics.add_interaction(select.text_view(0), interaction_time);
  if (share != nullptr) share->add_interaction(select.text_view(0), interaction_time);
  if (state != nullptr) fold_record(*state, record, details);
}

// One media row of media_query(), the same way; slots without a photo worth showing are left out.
void read_media(archive::Statement& select, PostState* state, StatisticsBuilder& statistics,
                StatisticsBuilder* share) {
  if (!shows_photo(select.text_view(5))) return;
  statistics.add_photo(select.text_view(2));
  if (share != nullptr) share->add_photo(select.text_view(2));
  if (state == nullptr) return;
  // Kept in position order: rows come in table order, and a post has a few.
  MediaItem item = media_item(select);
  auto at = std::upper_bound(
      state->media.begin(), state->media.end(), item.position,
      [](std::int64_t position, const MediaItem& other) { return position < other.position; });
  state->media.insert(at, std::move(item));
}

// The fields only a shown post needs, from everything its evidence gathered.
void set_details(TimelineEntry& entry, PostState& state) {
  entry.title = state.title.value_or("");
  std::sort(state.actions.begin(), state.actions.end());
  state.actions.erase(std::unique(state.actions.begin(), state.actions.end()), state.actions.end());
  entry.notification_actions = std::move(state.actions);
  entry.author = state.author.is_object() ? std::move(state.author) : Json::object();
  entry.social_available = state.social;
  entry.likes = std::move(state.likes.values());
  entry.comments = std::move(state.comments.values());
  entry.like_count = std::max<std::int64_t>(state.like_count, entry.likes.size());
  entry.comment_count = std::max<std::int64_t>(state.comment_count, entry.comments.size());
  entry.detailed = true;
}

TimelineEntry finish_post(PostRow& row, PostState& state, bool details) {
  TimelineEntry entry;
  entry.id = std::move(row.id);
  entry.source_id = std::move(row.source_id);
  entry.content = clean_content(row.content);
  entry.published_at = std::move(row.published_at);
  entry.created_at = std::move(row.created_at);
  entry.is_related = state.related;
  entry.category = state.category >= 0 ? state.category : (state.related ? 1 : 0);
  std::optional<std::int64_t> published = timestamp(entry.published_at);
  if (published && (*published == 0 || !can_show(*published))) published.reset();
  const std::optional<std::int64_t> effective = published ? published : state.first_interaction;
  if (effective) {
    entry.timed = true;
    entry.sort_time = *effective;
    entry.date = core::format_in_shanghai(*effective, "%Y年%m月%d日 %H:%M");
    entry.year = entry.date.substr(0, entry.date.find("年"));
  } else {
    entry.date = "时间待确认";
  }
  entry.time_basis = published ? "published" : state.first_interaction ? "interaction" : "unknown";
  entry.media = std::move(state.media);
  if (details) set_details(entry, state);
  return entry;
}

}  // namespace

// Above this page size timeline() gathers the details of every post in its one pass: reading
// them post by post costs more once a page holds a good part of the archive.
constexpr std::int64_t kDetailsPerPost = 1000;

// ---- Public ----

void for_each_member(std::string_view payload,
                     const std::function<void(std::string_view, std::string_view)>& visit) {
  Scanner scan(payload);
  scan.skip_space();
  scan.expect('{');
  scan.skip_space();
  if (scan.peek() == '}') {
    scan.expect('}');
  } else {
    std::string decoded;
    for (;;) {
      scan.skip_space();
      const std::size_t key_begin = scan.pos();
      const bool escaped = scan.skip_string();
      std::string_view key = payload.substr(key_begin + 1, scan.pos() - key_begin - 2);
      if (escaped) {
        decoded =
            core::parse_json(payload.substr(key_begin, scan.pos() - key_begin)).get<std::string>();
        key = decoded;
      }
      scan.skip_space();
      scan.expect(':');
      scan.skip_space();
      const std::size_t value_begin = scan.pos();
      scan.skip_value();
      visit(key, payload.substr(value_begin, scan.pos() - value_begin));
      scan.skip_space();
      if (scan.peek() == ',') {
        scan.expect(',');
        continue;
      }
      scan.expect('}');
      break;
    }
  }
  scan.skip_space();
  if (!scan.at_end()) malformed();
}

Json decode_member(std::string_view raw) {
  return core::read_stored(raw);
}

std::optional<std::int64_t> timestamp(const Json& value) {
  if (value.is_number()) {
    const auto whole = number_value(value);
    if (whole && *whole > 0) return whole;
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), is_digit)) {
    // Leading zeros do not make a number too large.
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
    const auto whole = first == text.size() ? std::optional<std::int64_t>(0)
                                            : digits_value(std::string_view(text).substr(first));
    if (whole && *whole > 0) return whole;
    return std::nullopt;
  }
  return iso_timestamp(text);
}

std::string clean_content(const Json& value) {
  const std::string text = text_or_empty(value);
  std::vector<std::string_view> lines;
  const std::string_view view = text;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < view.size()) {
    if (const std::size_t width = line_break_at(view, pos)) {
      lines.push_back(core::strip(view.substr(start, pos - start)));
      pos += width;
      start = pos;
    } else {
      ++pos;
    }
  }
  if (start < view.size()) lines.push_back(core::strip(view.substr(start)));

  std::size_t first = 0;
  while (first < lines.size() && is_colon_line(lines[first])) ++first;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  std::string_view result = core::strip(joined);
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
    return media::photo_candidates(core::read_stored(candidates));
  } catch (const core::Error&) {
    return false;
  }
}

Json TimelineEntry::to_json() const {
  Json likes_list = Json::array();
  for (const Json& like : likes) likes_list.push_back(like);
  Json comments_list = Json::array();
  for (const Json& comment : comments) comments_list.push_back(merged_comment(comment));
  Json media_list = Json::array();
  for (const MediaItem& item : media) {
    Json& out = media_list.emplace_back(core::object_with_room(8));
    out["id"] = item.id;
    out["state"] = item.state;
    out["position"] = item.position;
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
  post["category"] = kCategoryKeys[category];
  post["title"] = title;
  post["notification_actions"] = notification_actions;
  post["sort_time"] = sort_time;
  post["date"] = date;
  post["year"] = timed ? Json(year) : Json("未知");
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

FullTimeline full_timeline(archive::Connection& db, Detail detail, StatisticsByPost* by_post) {
  const bool details = detail == Detail::kFull;
  FullTimeline result;

  std::vector<PostRow> rows;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index;
  StatisticsBuilder statistics;
  // The share of one post id, created on its first row.
  auto share = [&](std::string_view post_id) -> StatisticsBuilder* {
    if (by_post == nullptr) return nullptr;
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
      index.emplace(row.id, rows.size());
      rows.push_back(std::move(row));
    }
  }
  std::vector<PostState> states(rows.size());

  {
    archive::Statement select =
        db.prepare("SELECT source, payload, post_id FROM evidence ORDER BY id");
    core::StoredRecord record(kFieldNames);
    while (select.step()) {
      const std::string_view post_id = select.text_view(2);
      const auto found = index.find(post_id);
      read_evidence(select, record, found != index.end() ? &states[found->second] : nullptr,
                    details, statistics, share(post_id));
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
    result.entries.push_back(finish_post(rows[i], states[i], details));
    states[i] = PostState();  // free the merged values early
  }
  std::sort(result.entries.begin(), result.entries.end(), listed_before);
  result.category_counts = category_counts(result.entries);
  return result;
}

std::vector<PostListing> list_posts(archive::Connection& db, const std::vector<std::string>& ids) {
  archive::Statement post = db.prepare(std::string(kPostColumns) + " FROM posts WHERE id = ?");
  archive::Statement evidence =
      db.prepare("SELECT source, payload FROM evidence WHERE post_id = ? ORDER BY id");
  archive::Statement media = db.prepare(media_query(db, " WHERE post_id = ?"));
  core::StoredRecord record(kFieldNames);
  std::vector<PostListing> listings;
  listings.reserve(ids.size());
  for (const std::string& id : ids) {
    PostListing& listing = listings.emplace_back();
    // What the whole archive's statistics would count for this id alone.
    StatisticsBuilder ignored;
    post.reset();
    post.bind(1, id);
    std::optional<PostRow> row;
    if (post.step()) {
      row = post_row(post);
      listing.statistics.add_post(post.optional_text(3));
    }
    post.reset();
    PostState state;
    evidence.reset();
    evidence.bind(1, id);
    while (evidence.step()) {
      read_evidence(evidence, record, row ? &state : nullptr, false, ignored, &listing.statistics);
    }
    evidence.reset();
    media.reset();
    media.bind(1, id);
    while (media.step()) read_media(media, row ? &state : nullptr, ignored, &listing.statistics);
    media.reset();
    if (row) listing.entry = finish_post(*row, state, false);
  }
  return listings;
}

bool listed_before(const TimelineEntry& a, const TimelineEntry& b) {
  if (a.timed != b.timed) return a.timed;
  if (a.sort_time != b.sort_time) return a.sort_time > b.sort_time;
  return a.id < b.id;
}

Json category_counts(const std::vector<TimelineEntry>& entries) {
  std::array<std::int64_t, std::size(kCategoryKeys)> counts{};
  for (const TimelineEntry& entry : entries) ++counts[static_cast<std::size_t>(entry.category)];
  Json result = core::object_with_room(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) result[std::string(kCategoryKeys[i])] = counts[i];
  return result;
}

DetailReader::DetailReader(archive::Connection& db)
    : select_(db.prepare("SELECT payload FROM evidence WHERE post_id = ? ORDER BY id")),
      record_(std::make_unique<core::StoredRecord>(kFieldNames)) {}

DetailReader::~DetailReader() = default;

void DetailReader::add(TimelineEntry& entry) {
  if (entry.detailed) return;
  select_.reset();
  select_.bind(1, entry.id);
  PostState state;
  while (select_.step()) {
    record_->read(select_.text_view(0));
    fold_record(state, *record_, true);
  }
  select_.reset();
  set_details(entry, state);
}

void add_details(archive::Connection& db, TimelineEntry& entry) {
  if (!entry.detailed) DetailReader(db).add(entry);
}

Json timeline(archive::Connection& db, const TimelineQuery& query) {
  // Likes, comments and the rest are gathered only for the page's posts: they decide no filter,
  // no order and no count.
  // A page of most of the archive (the export's) gathers everything in the one pass instead.
  std::optional<FullTimeline> stored;
  if (query.limit <= kDetailsPerPost) stored = stored_timeline(db);
  FullTimeline full =
      stored ? std::move(*stored)
             : full_timeline(db, query.limit > kDetailsPerPost ? Detail::kFull : Detail::kListing);
  std::optional<DetailReader> details;
  std::set<std::string, std::greater<>> years;
  const std::string* last_year = nullptr;
  // Only the page's slice is kept; the rest is counted.
  const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(query.offset, 0));
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(query.limit, 0));
  std::size_t total = 0;
  Json posts = Json::array();
  for (TimelineEntry& entry : full.entries) {
    if (!query.search.empty() && entry.content.find(query.search) == std::string::npos) continue;
    if (!query.category.empty() && kCategoryKeys[entry.category] != query.category) continue;
    // Posts come newest first, so a year repeats in runs: one set insertion per run.
    if (entry.timed && (last_year == nullptr || *last_year != entry.year)) {
      years.insert(entry.year);
      last_year = &entry.year;
    }
    if (query.photos_only && entry.media.empty()) continue;
    if (!query.year.empty() && (!entry.timed || entry.year != query.year)) continue;
    if (total >= offset && total - offset < limit) {
      if (!entry.detailed) {
        if (!details) details.emplace(db);
        details->add(entry);
      }
      posts.push_back(entry.to_json());
    }
    ++total;
  }
  // Room first: growing an object copies its members, and the posts are the page's bulk.
  Json page = core::object_with_room(4);
  page["posts"] = std::move(posts);
  page["total"] = total;
  page["years"] = Json(std::vector<std::string>(years.begin(), years.end()));
  page["category_counts"] = std::move(full.category_counts);
  return page;
}

Json read_timeline(const std::filesystem::path& account_dir, const TimelineQuery& query) {
  archive::Connection db(account_dir / archive::kArchiveFile, archive::Access::ReadOnly,
                         std::chrono::milliseconds(2000));
  archive::ReadTransaction read(db);
  return timeline(db, query);
}

}  // namespace velmora::read
