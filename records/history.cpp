#include "records/history.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/html_nesting.h"
#include "core/text.h"
#include "core/url.h"
#include "media/parsing.h"
#include "records/activities.h"
#include "records/social.h"

namespace velmora::records {
namespace {

using core::HtmlNode;
using core::Json;

constexpr std::size_t npos = std::string_view::npos;

// ---- Character references ----

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a numeric reference stands for, as html.unescape() decides: a few code points have
// replacements (windows-1252 for 0x80-0x9F), surrogates and values past Unicode read as U+FFFD,
// and the remaining control characters and non-characters vanish.
void append_numeric_reference(std::string& out, char32_t value) {
  static constexpr char32_t kWindows1252[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  if (value == 0) return core::append_utf8(out, 0xFFFD);
  if (value == 0x0D) return core::append_utf8(out, 0x0D);
  if (value >= 0x80 && value <= 0x9F) return core::append_utf8(out, kWindows1252[value - 0x80]);
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return core::append_utf8(out, 0xFFFD);
  }
  const bool dropped = (value >= 0x01 && value <= 0x08) || value == 0x0B ||
                       (value >= 0x0E && value <= 0x1F) || value == 0x7F ||
                       (value >= 0xFDD0 && value <= 0xFDEF) || (value & 0xFFFE) == 0xFFFE;
  if (!dropped) core::append_utf8(out, value);
}

// Reads a numeric reference after "&#" at `pos`; false (nothing read) without digits.
bool read_numeric_reference(std::string_view text, std::size_t& pos, std::string& out) {
  std::size_t i = pos;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digits = i;
  char32_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = hex ? hex_value(text[i]) : (is_ascii_digit(text[i]) ? text[i] - '0' : -1);
    if (digit < 0) break;
    // Saturate: anything past U+10FFFF reads the same.
    value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(digit), 0x110000);
  }
  if (i == digits) return false;
  if (i < text.size() && text[i] == ';') ++i;
  append_numeric_reference(out, value);
  pos = i;
  return true;
}

// Reads a named reference after "&" at `pos`: up to 32 characters other than tab, line feed, form
// feed, blank, "<", "&", "#" and ";", then an optional ";". A known name is replaced; otherwise
// its longest known prefix (of at least two characters) is, and the rest stays as text.
bool read_named_reference(std::string_view text, std::size_t& pos, std::string& out) {
  constexpr std::size_t kLongestName = 32;  // as html.unescape() reads names
  std::vector<std::size_t> ends;            // byte offset after each character of the name
  std::size_t i = pos;
  while (i < text.size() && ends.size() < kLongestName) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
        c == ';') {
      break;
    }
    core::next_code_point(text, i);
    ends.push_back(i);
  }
  if (ends.empty()) return false;
  if (i < text.size() && text[i] == ';') {
    ++i;
    ends.push_back(i);
  }
  const std::string_view name = text.substr(pos, i - pos);
  if (const auto known = media::named_reference(name)) {
    out.append(*known);
    pos = i;
    return true;
  }
  for (std::size_t count = ends.size() - 1; count >= 2; --count) {
    const std::size_t prefix = ends[count - 1] - pos;
    if (const auto known = media::named_reference(name.substr(0, prefix))) {
      out.append(*known);
      out.append(name.substr(prefix));
      pos = i;
      return true;
    }
  }
  return false;
}

// ---- Scanning the raw markup ----

// A letter, digit or underscore (Unicode letters and digits included) ends at `end`.
bool word_character_before(std::string_view text, std::size_t end) {
  if (end == 0) return false;
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t pos = start;
  const char32_t cp = core::next_code_point(text, pos);
  return cp == U'_' || core::is_alnum(cp);
}

bool word_character_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const char32_t cp = core::next_code_point(text, pos);
  return cp == U'_' || core::is_alnum(cp);
}

bool is_quote(char c) {
  return c == '"' || c == '\'';
}

constexpr std::string_view kQuotes = "\"'";

// The raw attribute `name` of a markup text: the value of its first `name="…"` (or '…') that is
// not preceded by a word character, character references decoded; empty text without one.
std::string raw_attribute(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find(name); at != npos; at = text.find(name, at + 1)) {
    if (word_character_before(text, at)) continue;
    std::size_t i = at + name.size();
    if (i + 1 >= text.size() || text[i] != '=' || !is_quote(text[i + 1])) continue;
    i += 2;
    const std::size_t end = text.find_first_of(kQuotes, i);
    if (end == npos) break;  // no later value could be closed either
    return html_unescape(text.substr(i, end - i));
  }
  return {};
}

// Finds start tags "<tag" (not followed by a word character) that hold, before their first ">",
// `class=` with a quoted value containing `word`; the tag is taken to end at the first ">" after
// that value. Queries must come with increasing positions; the caches of the next ">" and of the
// next fitting class value keep a whole scan linear in the text.
class ClassedTagFinder {
 public:
  ClassedTagFinder(std::string_view text, std::string_view tag, std::string_view word)
      : text_(text), open_("<" + std::string(tag)), word_(word) {}

  struct Match {
    std::size_t begin;  // at "<"
    std::size_t end;    // just past ">"
  };

  // The first such tag that begins at or after `from`.
  std::optional<Match> next(std::size_t from) {
    for (std::size_t begin = text_.find(open_, from); begin != npos;
         begin = text_.find(open_, begin + 1)) {
      const std::size_t after = begin + open_.size();
      if (word_character_at(text_, after)) continue;
      const std::size_t tag_end = tag_end_.next(text_, after);
      if (tag_end == npos) return std::nullopt;
      const ClassValue& value = class_value(after);
      if (value.at == npos) return std::nullopt;
      if (value.at >= tag_end) continue;
      return Match{begin, value.tag_end + 1};
    }
    return std::nullopt;
  }

 private:
  // The first ">" at or after a position, remembered for the next query.
  struct NextGreater {
    std::size_t from = npos;
    std::size_t at = npos;
    std::size_t next(std::string_view text, std::size_t query) {
      if (from == npos || query < from || (at != npos && query > at)) {
        from = query;
        at = text.find('>', query);
      }
      return at;
    }
  };

  struct ClassValue {
    std::size_t from = npos;
    std::size_t at = npos;       // the "class=" found, or npos
    std::size_t tag_end = npos;  // the first ">" after its closing quote
  };

  // The first `class=` at or after `query` with a quoted value holding the word and a ">" after.
  const ClassValue& class_value(std::size_t query) {
    if (value_.from != npos && query >= value_.from && (value_.at == npos || query <= value_.at)) {
      return value_;
    }
    value_ = ClassValue{query, npos, npos};
    constexpr std::string_view kClass = "class=";
    for (std::size_t at = text_.find(kClass, query); at != npos; at = text_.find(kClass, at + 1)) {
      const std::size_t quote = at + kClass.size();
      if (quote >= text_.size() || !is_quote(text_[quote])) continue;
      const std::size_t close = text_.find_first_of(kQuotes, quote + 1);
      if (close == npos) break;
      if (text_.substr(quote + 1, close - quote - 1).find(word_) == npos) continue;
      const std::size_t tag_end = value_end_.next(text_, close + 1);
      if (tag_end == npos) break;
      value_.at = at;
      value_.tag_end = tag_end;
      break;
    }
    return value_;
  }

  std::string_view text_;
  std::string open_;
  std::string_view word_;
  NextGreater tag_end_;
  NextGreater value_end_;
  ClassValue value_;
};

// The inner markup of the first `<p class="…txt-box-title…">` up to the next "</p>".
std::optional<std::string_view> raw_title_markup(std::string_view markup) {
  ClassedTagFinder finder(markup, "p", "txt-box-title");
  const std::optional<ClassedTagFinder::Match> tag = finder.next(0);
  if (!tag) return std::nullopt;
  const std::size_t close = markup.find("</p>", tag->end);
  if (close == npos) return std::nullopt;
  return markup.substr(tag->end, close - tag->end);
}

// The text of a raw title: name anchors dropped with their text, other tags dropped, character
// references decoded, white space stripped.
std::string raw_title_text(std::string_view title) {
  constexpr std::string_view kAnchorEnd = "</a>";
  std::string without_names;
  ClassedTagFinder names(title, "a", "nickname");
  std::size_t pos = 0;
  while (const std::optional<ClassedTagFinder::Match> name = names.next(pos)) {
    const std::size_t close = title.find(kAnchorEnd, name->end);
    if (close == npos) break;
    without_names.append(title.substr(pos, name->begin - pos));
    pos = close + kAnchorEnd.size();
  }
  without_names.append(title.substr(pos));

  std::string text;
  text.reserve(without_names.size());
  for (std::size_t i = 0; i < without_names.size();) {
    const std::size_t open = without_names.find('<', i);
    if (open == npos) {
      text.append(without_names, i);
      break;
    }
    text.append(without_names, i, open - i);
    const std::size_t close = without_names.find('>', open + 1);
    if (close == npos) {
      text.append(without_names, open);
      break;
    }
    if (close == open + 1) {  // "<>" is no tag
      text += '<';
      i = open + 1;
      continue;
    }
    i = close + 1;
  }
  return std::string(core::strip(html_unescape(text)));
}

bool photo_listed(const Json& photos, const std::string& url) {
  return std::ranges::any_of(photos, [&url](const Json& candidates) {
    return std::ranges::find(candidates, Json(url)) != candidates.end();
  });
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!core::is_space(core::next_code_point(text, next))) break;
    pos = next;
  }
  return pos;
}

// Photo URLs written as `trueSrc: "…"` in a card's scripts and data, appended as one-element
// candidate lists when they lie on a photo host and are not listed yet.
void add_true_sources(std::string_view markup, Json& photos) {
  constexpr std::string_view kName = "trueSrc";
  std::size_t from = 0;
  for (std::size_t at = markup.find(kName, from); at != npos; at = markup.find(kName, from)) {
    from = at + 1;
    std::size_t i = skip_space(markup, at + kName.size());
    if (i >= markup.size() || markup[i] != ':') continue;
    i = skip_space(markup, i + 1);
    if (i >= markup.size() || !is_quote(markup[i])) continue;
    const std::size_t start = i + 1;
    const std::size_t end = markup.find_first_of(kQuotes, start);
    if (end == npos) break;
    if (end == start) continue;
    from = end + 1;
    const std::optional<std::string> url =
        media::http_url(html_unescape(markup.substr(start, end - start)));
    if (!url || !media::is_photo_host(core::split_url(*url).host)) continue;
    if (!photo_listed(photos, *url)) photos.push_back(Json::array({*url}));
  }
}

// ---- Reading the tree ----

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [text](std::string_view word) { return contains(text, word); });
}

bool is_mood_app(std::string_view appid) {
  return appid.empty() || appid == "311";
}

// The stripped texts of every `span.state`, joined by a blank.
std::string joined_actions(const HtmlNode& tree) {
  std::string joined;
  bool first = true;
  for (const HtmlNode* state : tree.select("span.state")) {
    if (!first) joined += ' ';
    joined += state->stripped_text(" ");
    first = false;
  }
  return joined;
}

bool non_mood_tree(const HtmlNode& tree) {
  if (const HtmlNode* app = tree.select_one("[data-appid]")) {
    if (!is_mood_app(app->attribute("data-appid").value_or(""))) return true;
  }
  const std::string actions = joined_actions(tree);
  return !contains(actions, "说说") &&
         contains_any(actions, {"相册", "照片", "留言", "日志", "主页"});
}

std::string attribute_or_empty(const HtmlNode* node, std::string_view name) {
  return node != nullptr ? node->attribute(name).value_or("") : std::string();
}

std::string mention_token(std::string_view number, std::string_view name) {
  std::string token = "@{uin:";
  token.append(number).append(",nick:").append(name).append(",who:1}");
  return token;
}

std::string without_leading(std::string_view text, std::initializer_list<std::string_view> marks) {
  for (bool found = true; found && !text.empty();) {
    found = false;
    for (const std::string_view mark : marks) {
      if (text.starts_with(mark)) {
        text.remove_prefix(mark.size());
        found = true;
      }
    }
  }
  return std::string(text);
}

bool mentions_account(const HtmlNode& title, std::string_view uin) {
  for (const HtmlNode* anchor : title.select("a")) {
    if (user_id(anchor) == uin && anchor->stripped_text("").starts_with("@")) return true;
  }
  return contains(title.text(), "@{uin:" + std::string(uin) + ",");
}

bool commented_by(const Json& social, std::string_view uin) {
  for (const Json& comment : social.at("comments")) {
    if (core::text_of(comment.at("uin")) == uin) return true;
    for (const Json& reply : comment.at("replies")) {
      if (core::text_of(reply.at("uin")) == uin) return true;
    }
  }
  return false;
}

// {uin, nickname}.
Json person_json(std::string uin, std::string nickname) {
  Json out = core::object_with_room(2);
  out["uin"] = std::move(uin);
  out["nickname"] = std::move(nickname);
  return out;
}

Classification rejected(std::string_view reason) {
  return Classification{std::nullopt, std::string(reason)};
}

}  // namespace

std::string html_unescape(std::string_view text) {
  if (text.find('&') == npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    std::size_t pos = amp + 1;
    bool read = false;
    if (pos < text.size() && text[pos] == '#') {
      ++pos;
      read = read_numeric_reference(text, pos, out);
    } else {
      read = read_named_reference(text, pos, out);
    }
    if (read) {
      i = pos;
    } else {
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

std::string user_id(const HtmlNode* node) {
  return uid(node);
}

bool non_mood(std::string_view markup) {
  return non_mood_tree(*core::parse_html(markup));
}

namespace {

// history_record, reading its likes and comments from `tree` (the card's unchanged tree) when a
// caller holds one.
std::optional<Json> strict_record(const Json& card, std::string_view uin, const HtmlNode* tree) {
  const std::string_view markup = card.is_object() ? card_markup(card) : std::string_view();
  // Each attribute is its first occurrence in the text, whichever element holds it.
  std::string tid = raw_attribute(markup, "data-tid");
  if (tid.empty() || raw_attribute(markup, "data-uin") != uin ||
      !is_mood_app(raw_attribute(markup, "data-appid"))) {
    return std::nullopt;
  }
  const std::optional<std::string_view> title = raw_title_markup(markup);
  if (!title) return std::nullopt;

  Json photos = media::images_from_html(markup);
  add_true_sources(markup, photos);
  const std::shared_ptr<const Json> social =
      tree != nullptr ? history_social(markup, *tree) : history_social(markup);
  Json record = core::object_with_room(12);
  record["source"] = "history";
  record["record_key"] = core::sha256_hex(markup);
  record["source_id"] = std::move(tid);
  record["content"] = raw_title_text(*title);
  record["published_at"] = nullptr;
  record["photos"] = std::move(photos);
  record["interaction_time"] = raw_attribute(markup, "data-abstime");
  record["evidence_html"] = markup;
  record["author"] = person_json(std::string(uin), "");
  record["likes"] = social->at("likes");
  record["comments"] = social->at("comments");
  record["social_version"] = social->at("social_version");
  return record;
}

}  // namespace

std::optional<Json> history_record(const Json& card, std::string_view uin) {
  return strict_record(card, uin, nullptr);
}

Classification record(const Json& card, std::string_view uin) {
  return record(card, uin, nullptr);
}

Classification record(const Json& card, std::string_view uin, std::unique_ptr<HtmlNode> tree) {
  const std::string_view markup = card_markup(card);
  // Measured before any tree is built: a card nested too deep is not read at all, and nothing
  // shows whose post it is. A tree at hand is measured itself.
  if (tree != nullptr) {
    if (core::element_depth(*tree) > kMaxCardNesting) return rejected("unknown_owner");
  } else {
    if (core::html_nesting_depth(markup, kMaxCardNesting) > kMaxCardNesting) {
      return rejected("unknown_owner");
    }
    tree = core::parse_html(markup);
  }
  if (std::optional<Json> activity = activity_record(card, uin, *tree)) {
    return Classification{std::move(activity), "typed_activity"};
  }
  if (non_mood_tree(*tree)) return rejected("other_app");
  const Json& card_time = core::member_or_null(card, "abstime");
  if (std::optional<Json> owned = strict_record(card, uin, tree.get())) {
    Json& time = (*owned)["interaction_time"];
    if (core::is_empty(time)) time = card_time;
    return Classification{std::move(owned), "id"};
  }

  HtmlNode* title = tree->select_one("p.txt-box-title");
  if (title == nullptr) return rejected("missing_title");
  // A first name anchor written "@name" is a mention, not the post's author.
  HtmlNode* body_author = title->select_one("a.nickname");
  if (body_author != nullptr && body_author->stripped_text("").starts_with("@")) {
    body_author = nullptr;
  }
  const std::string owner = user_id(body_author);
  // Read before the title below is changed.
  const std::shared_ptr<const Json> social = history_social(markup, *tree);
  const bool mentioned = mentions_account(*title, uin);
  const bool participated = commented_by(*social, uin);
  const bool related = !owner.empty() && owner != uin && (mentioned || participated);
  const std::string author_name =
      body_author != nullptr ? body_author->stripped_text("") : std::string();

  const HtmlNode* root = tree->select_one("[data-tid]");
  if (root == nullptr) root = tree->select_one("li");
  if (root == nullptr) root = tree->first_element();
  const std::string root_owner = attribute_or_empty(root, "data-uin");
  if (!is_mood_app(attribute_or_empty(root, "data-appid"))) return rejected("other_app");

  const std::string actions = joined_actions(*tree);
  if (!owner.empty() && owner != uin && !related) return rejected("other_owner");
  if (!related && owner != uin && root_owner != uin && !contains(actions, "我的说说")) {
    return rejected("unknown_owner");
  }
  if (owner != uin && root_owner != uin && contains_any(actions, {"相册", "留言", "日志"})) {
    return rejected("other_app");
  }

  if (body_author != nullptr) body_author->remove();
  for (HtmlNode* anchor : title->select("a.nickname")) {
    const std::string number = user_id(anchor);
    if (number.empty()) continue;  // a name without a number stays as text
    anchor->replace_with_text(
        mention_token(number, without_leading(anchor->stripped_text(""), {"@"})));
  }
  const std::string content(
      core::strip(without_leading(core::strip(title->text()), {":", "\uFF1A"})));
  if (content.empty()) return rejected("empty_title");

  Json timestamp = card_time;
  for (const HtmlNode* node : tree->select("[data-abstime]")) {
    std::string value = node->attribute("data-abstime").value_or("");
    if (core::all_digits(value)) {
      timestamp = std::move(value);
      break;
    }
  }
  const std::string target_owner = related ? owner : std::string(uin);
  std::string tid;
  for (const HtmlNode* node : tree->select("[data-tid]")) {
    if (node->attribute("data-uin") == target_owner) {
      tid = node->attribute("data-tid").value_or("");
      break;
    }
  }
  const HtmlNode* actor = tree->select_one("a.f-name");
  const std::string activity_id = attribute_or_empty(root, "id");

  Json identity =
      Json::array({activity_id, tid, user_id(actor),
                   core::is_empty(timestamp) ? std::string() : core::text_of(timestamp), content});
  if (activity_id.empty() && tid.empty() && core::is_empty(timestamp)) {
    identity.push_back(core::sha256_hex(markup));
  }
  std::string_view basis = "mentioned_account";
  if (!related) {
    basis = owner == uin ? "body_author" : root_owner == uin ? "card_owner" : "my_mood_activity";
  }
  const std::string_view reason = tid.empty() ? "activity_clue" : "id";
  Json source_id = tid.empty() ? Json() : Json(tid);
  Json record = core::object_with_room(15);
  record["source"] = related ? "related-history" : "deep-history";
  record["record_key"] = core::sha256_hex(core::dump_line(identity));
  record["source_id"] = std::move(source_id);
  record["content"] = content;
  record["published_at"] = nullptr;
  record["interaction_time"] = std::move(timestamp);
  record["photos"] = media::images_from_html(markup);
  record["evidence_html"] = markup;
  record["author"] = person_json(target_owner, related ? author_name : "");
  record["category"] = related ? "interactions" : "posts";
  record["relation"] = related ? (participated ? "participated" : "mentioned") : "own";
  record["ownership_basis"] = std::string(basis);
  record["likes"] = social->at("likes");
  record["comments"] = social->at("comments");
  record["social_version"] = social->at("social_version");
  return Classification{std::move(record), std::string(reason)};
}

}  // namespace velmora::records
