#include "collect/deep_history.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "archive/locking.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/html.h"
#include "core/html_nesting.h"
#include "core/text.h"
#include "records/history.h"

namespace velmora::collect {

using core::Json;

namespace {

// One row expands in plan() into a task at start, start + step and so on, up to and including the
// end. 加密2500–3200 with step 25 gives 29 tasks of at most 5 pages each, if the maximum offset
// allows it.
struct Sweep {
  std::string_view label;
  std::int64_t start;
  std::int64_t end;  // before the cut at the maximum offset; 0: the maximum offset itself
  std::int64_t step;
  int pages;
};

// The order of these rows does not set the order of the run, since plan() sorts by task_order(). A
// label must begin with a prefix from kRanks, or its tasks fall to rank 7 among the half years.
constexpr std::array<Sweep, 6> kSweeps = {{
    {"稀疏深扫", 700, 6000, 100, 10},
    {"加密2500–3200", 2500, 3200, 25, 5},
    {"加密4500–5500", 4500, 5500, 50, 5},
    {"深层offset", 6000, 0, 100, 10},
    {"超细offset", 5500, 15000, 20, 4},
    {"远端offset", 15000, 0, 250, 3},
}};

constexpr std::array<std::int64_t, 13> kSetOffsets = {0,    800,  1500,  2200,  3000,  4000, 5000,
                                                      6000, 8000, 10000, 12000, 15000, 20000};
constexpr std::array<std::int64_t, 7> kScopeOffsets = {0, 3000, 6000, 9000, 12000, 15000, 20000};
// Newest quarter first, so that the time cursors go backwards through each year.
constexpr std::array<unsigned, 4> kQuarterMonths = {10, 7, 4, 1};

// Ranks by label prefix, tested in order after the kind.
constexpr std::array<std::pair<std::string_view, int>, 7> kRanks = {{
    {"顺序分页", 0},
    {"稀疏深扫", 1},
    {"加密2500", 2},
    {"加密4500", 3},
    {"深层offset", 4},
    {"超细offset", 5},
    {"远端offset", 6},
}};

// The stored form of a task: page(), failed_segment() and task_order() read these keys back from
// the checkpoint, so renaming one breaks saved scans. "sparse" lets the first two pages pass over
// a "no more" answer.
Json task(std::string label, Json params, int pages, std::string_view kind, bool sparse) {
  Json out = core::object_with_room(5);
  out["label"] = std::move(label);
  out["params"] = std::move(params);
  out["pages"] = pages;
  out["kind"] = kind;
  out["sparse"] = sparse;
  return out;
}

Json offset_params(std::int64_t offset) {
  Json params = core::object_with_room(1);
  params["offset"] = offset;
  return params;
}

// Floor rather than truncation, so a time before 1970 also rounds to the earlier second.
std::int64_t epoch_seconds(core::Micros when) {
  return std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
}

// 00:00:00 on the first of `month` of `year` in the plan's zone, as epoch seconds.
std::int64_t month_start(int year, unsigned month) {
  return epoch_seconds(core::shanghai_to_utc(year, month, 1));
}

// The zone offset is added before the year is taken: 16:30 UTC on 31 December 2023 is 00:30 on 1
// January 2024 in the zone, so the result is 2024.
int zone_year(core::Micros when) {
  const auto local = when + std::chrono::seconds(core::shanghai_offset(when));
  const std::chrono::year_month_day day(std::chrono::floor<std::chrono::days>(local));
  return static_cast<int>(day.year());
}

// A card: a copy of `meta` (null: none) with "html" set to `html`, in the place it had there.
Json card_of(const Json* meta, std::string html) {
  if (meta == nullptr) {
    Json card = core::object_with_room(1);
    card["html"] = std::move(html);
    return card;
  }
  // "html" is replaced but not added, so `meta` must already have it. split() gets a non-null
  // `meta` just from the place that found the markup in that very object.
  Json card = core::object_with_room(meta->size());
  for (const auto& [key, value] : meta->items()) {
    if (key == "html") {
      card["html"] = std::move(html);
    } else {
      card[key] = value;
    }
  }
  return card;
}

// True when an element of `items` lies inside another one.
bool any_nested(const std::vector<core::HtmlNode*>& items) {
  if (items.size() < 2) return false;
  // A sorted copy makes each ancestor lookup a binary search and leaves `items` in page order for
  // the caller.
  std::vector<const core::HtmlNode*> sorted(items.begin(), items.end());
  std::sort(sorted.begin(), sorted.end());
  for (const core::HtmlNode* item : items) {
    for (const core::HtmlNode* up = item->parent(); up != nullptr; up = up->parent()) {
      if (std::binary_search(sorted.begin(), sorted.end(), up)) return true;
    }
  }
  return false;
}

// The cards of markup whose tree may be built: one per `li.f-single` element, else the whole text
// as one card. Each card's tree goes along where it is sure to be the one its markup parses into:
// an element whose serialization reads back unchanged (taken out of the page's tree, or copied
// when cards nest), or the tree of the whole text.
void split_tree(std::string_view text, const Json* meta, FeedPage& page) {
  std::unique_ptr<core::HtmlNode> tree = core::parse_html(text);
  const std::vector<core::HtmlNode*> items = tree->select("li.f-single");
  if (items.empty()) {
    page.cards.push_back(card_of(meta, std::string(text)));
    page.trees.push_back(std::move(tree));
    return;
  }
  const bool nested = any_nested(items);
  for (core::HtmlNode* item : items) {
    page.cards.push_back(card_of(meta, item->html()));
    std::unique_ptr<core::HtmlNode> card_tree;
    if (item->reads_back_unchanged()) {
      card_tree = nested ? item->copy_as_fragment() : item->take_as_fragment();
    }
    page.trees.push_back(std::move(card_tree));
  }
}

bool is_tag_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Elements whose content the tokenizer reads as text up to their own end tag.
constexpr std::array<std::string_view, 8> kRawText = {"script",  "style",    "xmp",      "iframe",
                                                      "noembed", "noframes", "textarea", "title"};

// True when the class attribute value `classes` holds the word "f-single" (split on ASCII white
// space, as the selector compares).
bool names_card(std::string_view classes) {
  for (std::size_t word = 0; word < classes.size();) {
    while (word < classes.size() && is_tag_space(classes[word])) ++word;
    std::size_t stop = word;
    while (stop < classes.size() && !is_tag_space(classes[stop])) ++stop;
    if (classes.substr(word, stop - word) == "f-single") return true;
    word = stop;
  }
  return false;
}

// Where the start tags of `li` elements whose class holds the word "f-single" begin in `text`, by
// the tokenizer's rules of what is a tag: comments, bogus comments, quoted attribute values and
// the text of raw-text elements hold none, and a tag cut off by the end is none. No tree is built;
// linear in the length of the text.
std::vector<std::size_t> card_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  const auto past = [&](std::size_t from, std::string_view what) {
    const std::size_t at = text.find(what, from);
    return at == std::string_view::npos ? text.size() : at + what.size();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos || lt + 1 >= text.size()) break;
    const char c = text[lt + 1];
    const char next = lt + 2 < text.size() ? text[lt + 2] : '\0';
    if (c == '!' || c == '?' || (c == '/' && !is_letter(next))) {
      if (text.substr(lt + 1, 3) == "!--") {
        // "<!-->" and "<!--->" end at once; otherwise at "-->" or "--!>".
        const std::size_t body = lt + 4;
        if (text.substr(body, 1) == ">") {
          pos = body + 1;
        } else if (text.substr(body, 2) == "->") {
          pos = body + 2;
        } else {
          pos = std::min(past(body, "-->"), past(body, "--!>"));
        }
      } else {
        pos = past(lt + 1, ">");
      }
      continue;
    }
    const bool end = c == '/';
    std::size_t at = end ? lt + 2 : lt + 1;
    if (!is_letter(text[at])) {
      pos = lt + 1;  // the "<" was text
      continue;
    }
    const std::size_t name_start = at;
    while (at < text.size() && !is_tag_space(text[at]) && text[at] != '/' && text[at] != '>') ++at;
    const std::string name = core::ascii_lower(text.substr(name_start, at - name_start));
    std::optional<std::string> classes;  // of repeated attributes, the first counts
    bool whole = false;
    while (at < text.size()) {
      if (is_tag_space(text[at]) || text[at] == '/') {
        ++at;
        continue;
      }
      if (text[at] == '>') {
        ++at;
        whole = true;
        break;
      }
      // An attribute: its name (a leading "=" belongs to it), then maybe "=" and a value.
      const std::size_t attribute_start = at++;
      while (at < text.size() && !is_tag_space(text[at]) && text[at] != '/' && text[at] != '>' &&
             text[at] != '=') {
        ++at;
      }
      const std::string attribute =
          core::ascii_lower(text.substr(attribute_start, at - attribute_start));
      while (at < text.size() && is_tag_space(text[at])) ++at;
      std::string_view value;
      if (at < text.size() && text[at] == '=') {
        ++at;
        while (at < text.size() && is_tag_space(text[at])) ++at;
        if (at >= text.size()) break;
        if (text[at] == '"' || text[at] == '\'') {
          const std::size_t close = text.find(text[at], at + 1);
          if (close == std::string_view::npos) {
            at = text.size();
            break;
          }
          value = text.substr(at + 1, close - at - 1);
          at = close + 1;
        } else {
          const std::size_t value_start = at;
          while (at < text.size() && !is_tag_space(text[at]) && text[at] != '>') ++at;
          value = text.substr(value_start, at - value_start);
        }
      }
      if (attribute == "class" && !classes) {
        classes = value.find('&') == std::string_view::npos ? std::string(value)
                                                            : records::html_unescape(value);
      }
    }
    if (!whole) break;  // cut off by the end: never a tag
    pos = at;
    if (end) continue;
    if (name == "plaintext") break;
    if (name == "li" && classes && names_card(*classes)) starts.push_back(lt);
    if (std::find(kRawText.begin(), kRawText.end(), name) != kRawText.end()) {
      // Text up to "</name" (in any case) followed by a space, "/" or ">".
      std::size_t close = text.find("</", pos);
      for (; close != std::string_view::npos; close = text.find("</", close + 1)) {
        const std::size_t after = close + 2 + name.size();
        if (after < text.size() && core::ascii_lower(text.substr(close + 2, name.size())) == name &&
            (is_tag_space(text[after]) || text[after] == '/' || text[after] == '>')) {
          break;
        }
      }
      if (close == std::string_view::npos) break;
      pos = close;
    }
  }
  return starts;
}

// The cards of one markup text. Markup nested too deep to build a tree from in good time (the
// tree builder's time grows with the square of the nesting) is not parsed whole. The scan of its
// tags counts the elements that sibling cards leave unclosed as still open, although the next
// card's start tag closes them in the tree; so each card's markup, from its `li.f-single` start
// tag to the next one, is measured and read alone. A card that still nests too deep stays one
// card, which the classifier rejects unread: a hostile text must neither stall the scan nor cost
// the cards beside it.
void split(const std::string& text, const Json* meta, FeedPage& page) {
  if (core::strip(text).empty()) return;
  const auto too_deep = [](std::string_view markup) {
    return core::html_nesting_depth(markup, records::kMaxCardNesting) > records::kMaxCardNesting;
  };
  if (!too_deep(text)) {
    split_tree(text, meta, page);
    return;
  }
  const std::vector<std::size_t> starts = card_starts(text);
  if (starts.empty()) {
    page.cards.push_back(card_of(meta, text));
    page.trees.emplace_back();
    return;
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    const std::string_view card = std::string_view(text).substr(starts[i], end - starts[i]);
    if (too_deep(card)) {
      page.cards.push_back(card_of(meta, std::string(card)));
      page.trees.emplace_back();
    } else {
      split_tree(card, meta, page);
    }
  }
}

constexpr std::array<std::string_view, 4> kCardKeys = {"data", "main", "feeds", "items"};

}  // namespace

// An explicit stack replaces recursion, so deeply nested JSON does not use up the call stack. A
// ProtocolError from here counts in Scanner::page() as a failed attempt on that gateway.
FeedPage page_cards(const Json& data) {
  if (!data.is_object()) throw core::ProtocolError(std::string(kNotAnObject));
  FeedPage page;
  // Set by a text "html", a list, or a string where cards are expected, but not by an object
  // alone: {"data": []} is a valid empty page, while {"data": {}} ends in kUnknownShape.
  bool recognised = false;
  // Depth-first in document order: children are pushed last to first.
  struct Visit {
    const Json* value;
    bool in_cards;  // reached through one of kCardKeys
  };
  std::vector<Visit> stack = {{&data, false}};
  while (!stack.empty()) {
    const Visit visit = stack.back();
    stack.pop_back();
    const Json& value = *visit.value;
    if (value.is_object()) {
      // A later visit overwrites an earlier one, so a flag in a nested object wins over the one
      // around it.
      if (const auto more = value.find("hasMoreFeeds"); more != value.end()) page.more = *more;
      if (const auto html = value.find("html"); html != value.end() && html->is_string()) {
        recognised = true;
        // The whole object goes along as `meta`, so the fields beside "html", such as "abstime",
        // stay on each card cut from it.
        split(html->get_ref<const std::string&>(), &value, page);
      }
      // Members are followed in the order of kCardKeys, whatever their order in the response.
      // Children under other keys are not searched.
      for (auto key = kCardKeys.rbegin(); key != kCardKeys.rend(); ++key) {
        if (const auto child = value.find(*key); child != value.end()) {
          stack.push_back({&*child, true});
        }
      }
    } else if (value.is_array()) {
      recognised = true;
      for (auto item = value.rbegin(); item != value.rend(); ++item) {
        stack.push_back({&*item, visit.in_cards});
      }
    } else if (value.is_string() && visit.in_cards) {
      recognised = true;
      const std::string& text = value.get_ref<const std::string&>();
      // Text without any tag is taken for a message rather than a card and fails the whole page.
      // Blank text passes as a page part with no cards.
      if (text.find('<') != std::string::npos) {
        split(text, nullptr, page);
      } else if (!core::strip(text).empty()) {
        throw core::ProtocolError(std::string(kNotCardText));
      }
    }
  }
  if (!recognised) throw core::ProtocolError(std::string(kUnknownShape));
  return page;
}

// Tasks overlap on purpose of coverage: the same card can turn up under an offset, a half year and
// a time cursor. A target year after the current one leaves the year loops empty, but the other
// tasks are still made.
Json plan(int target_year, std::int64_t max_offset, std::optional<core::Micros> now) {
  const core::Micros moment = now.value_or(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  const int this_year = zone_year(moment);
  const std::int64_t now_seconds = epoch_seconds(moment);

  std::vector<Json> tasks;
  tasks.push_back(task("顺序分页", offset_params(0), 100, "feeds2", false));

  for (int year = this_year; year >= target_year; --year) {
    const std::int64_t january = month_start(year, 1);
    const std::int64_t july = month_start(year, 7);
    // Each half ends one second before the next begins: the second half of 2023 runs from 1 July
    // 00:00:00 to 31 December 23:59:59.
    const std::int64_t next_january = month_start(year + 1, 1);
    tasks.push_back(task(std::to_string(year) + "年下半年",
                         {{"begin_time", july}, {"end_time", next_january - 1}, {"offset", 0}}, 15,
                         "feeds2", false));
    tasks.push_back(task(std::to_string(year) + "年上半年",
                         {{"begin_time", january}, {"end_time", july - 1}, {"offset", 0}}, 15,
                         "feeds2", false));
  }

  // The present moment comes first, then past quarter starts. In May 2024 that gives now, 2024-04,
  // 2024-01, 2023-10 and so on; July and October 2024 are left out as future. The search for
  // duplicates matters when now is exactly a quarter start.
  std::vector<std::int64_t> points = {now_seconds};
  for (int year = this_year; year >= target_year; --year) {
    for (const unsigned month : kQuarterMonths) {
      const std::int64_t point = month_start(year, month);
      if (point <= now_seconds && std::find(points.begin(), points.end(), point) == points.end()) {
        points.push_back(point);
      }
    }
  }
  for (const std::int64_t point : points) {
    Json params = core::object_with_room(1);
    params["begintime"] = point;
    tasks.push_back(task("时间游标 " + core::format_in_shanghai(point, "%Y-%m"), std::move(params),
                         120, "feeds3", false));
  }

  for (const Sweep& sweep : kSweeps) {
    // With a maximum offset of 5000, 稀疏深扫 stops there instead of at 6000 and gives 44 tasks (700,
    // 800 ... 5000), while 远端offset starts beyond it and gives none.
    const std::int64_t end = sweep.end == 0 ? max_offset : std::min(sweep.end, max_offset);
    for (std::int64_t offset = sweep.start; offset <= end; offset += sweep.step) {
      tasks.push_back(
          task(std::string(sweep.label), offset_params(offset), sweep.pages, "feeds2", true));
    }
  }

  for (int variant = 0; variant < 4; ++variant) {
    for (const std::int64_t offset : kSetOffsets) {
      if (offset > max_offset) continue;
      Json params = core::object_with_room(2);
      params["offset"] = offset;
      params["set"] = variant;
      tasks.push_back(
          task("set=" + std::to_string(variant), std::move(params), 5, "feeds2", false));
    }
  }
  // These tasks carry their own "scope", which replaces the "1" of kFeeds2Base when the query is
  // built.
  for (int scope = 0; scope < 2; ++scope) {
    for (const std::int64_t offset : kScopeOffsets) {
      if (offset > max_offset) continue;
      Json params = core::object_with_room(2);
      params["offset"] = offset;
      params["scope"] = scope;
      tasks.push_back(
          task("scope=" + std::to_string(scope), std::move(params), 6, "feeds2", false));
    }
  }

  // The sort must be stable: tasks of equal rank keep the order they were built in, so half years
  // and time cursors stay newest first.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Json& a, const Json& b) { return task_order(a) < task_order(b); });
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(tasks.size());
  for (Json& each : tasks) out.push_back(std::move(each));
  return out;
}

// Ranks run from 0 to 6 for the labels in kRanks, then 7 for everything unnamed such as the half
// years, 8 for set and scope variants, and 9 for time cursors. It also sorts tasks read from a
// checkpoint, so a missing or non-text field reads as empty instead of throwing.
int task_order(const Json& task) {
  const auto text = [&](std::string_view key) -> std::string_view {
    if (!task.is_object()) return {};
    const auto it = task.find(key);
    if (it == task.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
  };
  const std::string_view label = text("label");
  // The label is tested before the kind, so a "feeds3" task with one of these prefixes would take
  // the prefix's rank.
  for (const auto& [prefix, rank] : kRanks) {
    if (label.starts_with(prefix)) return rank;
  }
  if (text("kind") == "feeds3") return 9;
  if (label.starts_with("set=") || label.starts_with("scope=")) return 8;
  return 7;
}

// ---- The scan ----

namespace {

// Tried in this order for each page; the second is asked when the first fails without a refusal.
constexpr std::array<std::string_view, 2> kGateways = {protocol::H5_HOST, protocol::WEB_HOST};
// Counts failed segments in a row, not single requests. One page read successfully sets the count
// back to 0.
constexpr int kMaxConsecutiveErrors = 3;

// Remote messages that mean the service refuses the session or its pace.
constexpr std::array<std::string_view, 11> kRefusalWords = {
    "未登录",         "登录失效",     "登录过期", "请先登录",     "need login", "not login",
    "login required", "访问过于频繁", "操作频繁", "请求过于频繁", "rate limit"};

using Params = core::Params;

const Params kFeeds3Base = {{"useutf8", "1"},  {"outputhtmlfeed", "1"}, {"format", "jsonp"},
                            {"scope", "0"},    {"view", "1"},           {"flag", "1"},
                            {"filter", "all"}, {"count", "50"}};
// Defaults that a task's own parameters replace by name. The zero times stay in force for tasks
// that carry just an offset.
const Params kFeeds2Base = {
    {"useutf8", "1"},    {"outputhtmlfeed", "1"}, {"format", "jsonp"},
    {"begin_time", "0"}, {"end_time", "0"},       {"getappnotification", "1"},
    {"getnotifi", "1"},  {"has_get_key", "0"},    {"offset", "0"},
    {"set", "0"},        {"count", "100"},        {"scope", "1"}};

// An absent key and a null look the same to callers. The result is a reference into `object`, so
// it must not be used after that member is erased or the object is restructured.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json null;
  if (!object.is_object()) throw core::TypeError("deep scan state: not an object");
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// A value of the wrong type throws instead of taking the fallback. Otherwise a damaged "index"
// would silently start the whole plan again from 0.
std::int64_t integer_of(const Json& object, std::string_view key, std::int64_t fallback = 0) {
  const Json& value = member_of(object, key);
  if (value.is_null()) return fallback;
  if (!value.is_number_integer()) {
    throw core::TypeError("deep scan state: \"" + std::string(key) + "\" is not an integer");
  }
  return value.get<std::int64_t>();
}

const std::string& text_member(const Json& object, std::string_view key) {
  const Json& value = member_of(object, key);
  if (!value.is_string()) {
    throw core::TypeError("deep scan state: \"" + std::string(key) + "\" is not text");
  }
  return value.get_ref<const std::string&>();
}

// Strict on purpose of type: 1 or "true" do not count, and a missing "complete" means that the
// scan goes on.
bool is_true(const Json& value) {
  return value.is_boolean() && value.get<bool>();
}

// Decimal digits as a number, saturating far beyond any time or offset.
std::int64_t digits_value(std::string_view digits) {
  constexpr std::int64_t kCap = std::int64_t{1} << 62;
  std::int64_t value = 0;
  for (const char c : digits) {
    // Checked before multiplying: a value of at most kCap / 10 times ten plus nine still fits in
    // 64 bits, so the sum cannot overflow.
    if (value > kCap / 10) return kCap;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A parameter as a number: an integer, or a text of digits; 0 otherwise.
std::int64_t param_number(const Json& params, std::string_view key) {
  const Json& value = member_of(params, key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  const std::string text = value.is_null() ? std::string() : core::text_of(value);
  return core::all_digits(text) ? digits_value(text) : 0;
}

// `key` set to `value` in `object`: in its place when present, else at the end.
void put(Json& object, std::string_view key, Json value) {
  object[std::string(key)] = std::move(value);
}

// The earliest card time of a "feeds3" page: the digits after data-abstime=" or =' in every
// card's markup, and every card's all-digit "abstime"; the smallest above 0, else 0.
std::int64_t earliest_time(const Json& cards) {
  std::int64_t earliest = 0;
  const auto consider = [&](std::int64_t time) {
    if (time > 0 && (earliest == 0 || time < earliest)) earliest = time;
  };
  constexpr std::string_view kAttribute = "data-abstime=";
  for (const Json& card : cards) {
    if (!card.is_object()) continue;
    if (const auto html = card.find("html"); html != card.end() && html->is_string()) {
      const std::string_view text = html->get_ref<const std::string&>();
      for (std::size_t at = text.find(kAttribute); at != std::string_view::npos;
           at = text.find(kAttribute, at + 1)) {
        std::size_t pos = at + kAttribute.size();
        if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) continue;
        const std::size_t start = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos > start) consider(digits_value(text.substr(start, pos - start)));
      }
    }
    if (const auto abstime = card.find("abstime"); abstime != card.end()) {
      const std::string text = core::text_of(*abstime);
      if (core::all_digits(text)) consider(digits_value(text));
    }
  }
  return earliest;
}

// A "hasMoreFeeds" that says the feed has nothing after this page.
bool says_no_more(const std::optional<Json>& more) {
  // A missing flag does not end a task, nor does null or any other text. False, 0, "0" and "false"
  // do.
  if (!more) return false;
  if (more->is_boolean()) return !more->get<bool>();
  if (more->is_number()) return more->get<double>() == 0;
  return more->is_string() && (more->get_ref<const std::string&>() == "0" ||
                               more->get_ref<const std::string&>() == "false");
}

// One failed attempt on one gateway, as "last_error" keeps it.
struct Attempt {
  std::string gateway;
  std::string error;
  std::optional<int> status;
  Json code;
  std::string message;         // the error's own message
  std::string remote_message;  // the service's, lower case

  // Both messages are left out of the stored form. "status" is null for an error that is not an
  // HTTP status error.
  Json json() const {
    Json out = core::object_with_room(4);
    out["gateway"] = gateway;
    out["error"] = error;
    out["status"] = status ? Json(*status) : Json();
    out["code"] = code;
    return out;
  }
  // The words are matched anywhere in the service's lower-case message, so "Need Login first"
  // counts. The error's own text in `message` is not searched.
  bool is_refusal() const {
    if (status && (*status == 401 || *status == 403 || *status == 429)) return true;
    return std::any_of(kRefusalWords.begin(), kRefusalWords.end(), [&](std::string_view word) {
      return remote_message.find(word) != std::string::npos;
    });
  }
};

// An error that is neither an HTTP status error nor a protocol error keeps a null status and an
// empty remote message, so it cannot be a refusal and the next gateway gets its turn.
Attempt attempt_of(std::string_view gateway, const core::Error& error) {
  Attempt attempt{
      std::string(gateway), std::string(error.kind()), std::nullopt, Json(), error.what(), ""};
  if (const auto* status = dynamic_cast<const core::HttpStatusError*>(&error)) {
    attempt.status = status->status();
  }
  if (const auto* protocol = dynamic_cast<const core::ProtocolError*>(&error)) {
    attempt.code = protocol->code();
    attempt.remote_message = core::ascii_lower(protocol->remote_message());
  }
  return attempt;
}

Json fresh_state() {
  // Room for the nine members set here and the four added during a scan: "go_order",
  // "consecutive_errors", "retry_tasks" and "last_error".
  Json state = core::object_with_room(13);
  state["tasks"] = plan();
  state["index"] = 0;
  state["page"] = 0;
  // Null means that the task starts from the cursor in its own "params"; page() puts a number here
  // once a page was read.
  state["next"] = nullptr;
  state["requests"] = 0;
  state["raw_cards"] = 0;
  state["complete"] = false;
  state["rejected"] = Json::object();
  state["last_digest"] = nullptr;
  return state;
}

// Writes `text` to `file`, readable and writable by the owner only from the first byte on. A
// trace is archive-side evidence: it reaches the disk, and a crash never leaves half of one.
void write_private(const std::filesystem::path& file, std::string_view text) {
  try {
    core::write_atomically(file, text, core::Durability::kDurable, core::Access::kOwnerOnly);
  } catch (const core::IOError&) {
    throw core::IOError("trace file could not be written: " + file.filename().string());
  }
}

// One call of scan(): the state being advanced and the run's steps.
class Scanner {
 public:
  // The arguments are kept as references, so a Scanner must not outlive the call that made it.
  // scan() uses it as a temporary within one expression.
  Scanner(archive::Archive& archive, const ScanAccount& account, const Request& request,
          const Save& save, const Notify& notify, const std::string& job)
      : archive_(archive),
        account_(account),
        request_(request),
        save_(save),
        notify_(notify),
        job_(job),
        traces_(archive.root / "evidence" / "deep") {}

  Json run();

 private:
  void note(const std::string& kind, const Json& value) const {
    if (notify_) notify_(kind, value);
  }
  void progress() const {
    Json value = core::object_with_room(3);
    value["stage"] = "deep";
    value["done"] = integer_of(state_, "index");
    value["total"] = state_["tasks"].size();
    note("progress", value);
  }
  // The qualified name is needed because this member hides the free function of the same name.
  void persist() { collect::persist(archive_, state_); }
  // A counter not yet in the state starts from 0, as "consecutive_errors" does after a fresh
  // start.
  void add(std::string_view key, std::int64_t amount) {
    put(state_, key, integer_of(state_, key) + amount);
  }
  // These members move together: a leftover "next" would be sent as the new task's cursor, and a
  // leftover digest could end it on its first page. The change is in memory until the caller
  // persists it.
  void next_task() {
    add("index", 1);
    state_["page"] = 0;
    state_["next"] = nullptr;
    state_["last_digest"] = nullptr;
  }
  // Reads the current page of the current task; false when its segment failed on both gateways.
  bool page(const Json& task);
  void failed_segment(const Json& task, const Json& own, const std::vector<Attempt>& attempts);
  void write_trace(std::string_view endpoint, std::string_view gateway, const Json& own,
                   const Json& response) const;

  archive::Archive& archive_;
  const ScanAccount& account_;
  const Request& request_;
  const Save& save_;
  const Notify& notify_;
  const std::string& job_;
  const std::filesystem::path traces_;
  Json state_;
};

Json Scanner::run() {
  std::optional<Json> stored = load_state(archive_);
  // A finished scan starts over with a new plan. An unfinished one keeps its stored tasks, because
  // plan() depends on the current time and a new list would no longer fit the saved index.
  if (!stored || is_true(member_of(*stored, "complete"))) {
    state_ = fresh_state();
    persist();
  } else {
    state_ = std::move(*stored);
  }
  if (!member_of(state_, "tasks").is_array()) {
    throw core::TypeError("deep scan state: \"tasks\" is not a list");
  }
  // Done once per state, for a list stored in another order. Tasks up to and including the current
  // one stay put, since "index" counts into this list: at index 5 the first six are kept and the
  // rest sorted. The clamp covers an index past the end.
  if (!is_true(member_of(state_, "go_order"))) {
    Json::array_t& tasks = state_["tasks"].get_ref<Json::array_t&>();
    const auto keep = static_cast<std::size_t>(std::clamp<std::int64_t>(
        integer_of(state_, "index") + 1, 0, static_cast<std::int64_t>(tasks.size())));
    std::stable_sort(tasks.begin() + static_cast<std::ptrdiff_t>(keep), tasks.end(),
                     [](const Json& a, const Json& b) { return task_order(a) < task_order(b); });
    state_["go_order"] = true;
    persist();
  }
  std::filesystem::create_directories(traces_);

  while (integer_of(state_, "index") >= 0 &&
         static_cast<std::size_t>(integer_of(state_, "index")) < state_["tasks"].size()) {
    progress();
    // A copy, because page() changes the state while it still reads the task.
    const Json task = state_["tasks"][static_cast<std::size_t>(integer_of(state_, "index"))];
    // The result can be ignored: after a failure the index has already moved to the next task.
    // After a success the same task comes round again until page() finds it done.
    page(task);
  }
  progress();

  const Json& retry = member_of(state_, "retry_tasks");
  if (retry.is_array() && !retry.empty()) {
    // The failed segments become the next plan, in the order in which they failed. The assignment
    // copies them before the erase, after which `retry` no longer refers to anything. Request and
    // card totals carry on.
    state_["tasks"] = retry;
    state_.erase("retry_tasks");
    state_["index"] = 0;
    state_["page"] = 0;
    state_["next"] = nullptr;
    state_["last_digest"] = nullptr;
    state_["consecutive_errors"] = 0;
    persist();
    // Persisted first, then reported as an error, so this run does not pass for a finished one.
    // The next call loads the shorter list and reads just those segments.
    throw core::ProtocolError(std::string(kRetryPending));
  }
  return state_;
}

bool Scanner::page(const Json& task) {
  const std::string& kind = text_member(task, "kind");
  const bool feeds3 = kind == "feeds3";
  const std::string_view cursor_key = feeds3 ? "begintime" : "offset";
  const std::string_view endpoint = feeds3 ? "feeds3_html_more" : "feeds2_html_pav_all";

  // The page's own parameters, then the full query of its kind.
  Json own = member_of(task, "params").is_object() ? task["params"] : Json::object();
  if (!member_of(state_, "next").is_null()) put(own, cursor_key, state_["next"]);
  Params params = {{"uin", account_.uin}, {"g_tk", std::to_string(account_.token)}};
  const Params& base = feeds3 ? kFeeds3Base : kFeeds2Base;
  params.insert(params.end(), base.begin(), base.end());
  // No structured binding here: clang 14 (the fuzz build) cannot capture one in the lambda.
  for (const auto& item : own.items()) {
    const std::string& key = item.key();
    std::string text = core::text_of(item.value());
    const auto at = std::find_if(params.begin(), params.end(),
                                 [&](const auto& field) { return field.first == key; });
    if (at != params.end()) {
      at->second = std::move(text);
    } else {
      params.emplace_back(key, std::move(text));
    }
  }

  const std::int64_t index = integer_of(state_, "index");
  const std::int64_t page_number = integer_of(state_, "page");
  const std::string& label = text_member(task, "label");
  note("status", "深度找回：" + label + "，分段 " + std::to_string(index + 1) + "/" +
                     std::to_string(state_["tasks"].size()) + "，第 " +
                     std::to_string(page_number + 1) + " 页（断点自动保存）");

  std::vector<Attempt> attempts;
  std::optional<FeedPage> read;
  std::string_view used;
  Json response;
  for (const std::string_view gateway : kGateways) {
    const std::string url =
        "https://" + std::string(gateway) + std::string(DOMAIN_PATH) + std::string(endpoint);
    bool counted = false;
    try {
      response = request_(url, params);
      add("requests", 1);
      counted = true;
      read = page_cards(response);
      used = gateway;
      break;
    } catch (const core::Stopped&) {
      throw;
    } catch (const core::Error& error) {
      const bool expected = dynamic_cast<const core::HttpClientError*>(&error) != nullptr ||
                            dynamic_cast<const core::ProtocolError*>(&error) != nullptr ||
                            dynamic_cast<const core::ValueError*>(&error) != nullptr;
      if (!expected) throw;
      if (!counted) add("requests", 1);
      attempts.push_back(attempt_of(gateway, error));
      const Attempt& attempt = attempts.back();
      if (attempt.is_refusal()) {
        Json noted = Json::array();
        for (const Attempt& each : attempts) noted.push_back(each.json());
        state_["last_error"] = std::move(noted);
        persist();
        throw core::ProtocolError(
            std::string(kRefusedPrefix) +
            (attempt.status ? " HTTP " + std::to_string(*attempt.status) : attempt.message));
      }
    }
  }
  if (!read) {
    failed_segment(task, own, attempts);
    return false;
  }

  state_["consecutive_errors"] = 0;
  add("raw_cards", static_cast<std::int64_t>(read->cards.size()));
  write_trace(endpoint, used, own, response);

  Json records = Json::array();
  Json& rejected = state_["rejected"];
  if (!rejected.is_object()) rejected = Json::object();
  for (std::size_t i = 0; i < read->cards.size(); ++i) {
    const Json& card = read->cards[i];
    records::Classification classified;
    if (const auto kind = unreadable(
            [&] { classified = records::record(card, account_.uin, std::move(read->trees[i])); })) {
      // One card that cannot be read costs that card alone; the run names it in its issues.
      classified.reason = "unreadable";
      note("skipped", unreadable_line("深度找回",
                                      label + " 第 " + std::to_string(page_number + 1) + " 页第 " +
                                          std::to_string(i + 1) + " 条",
                                      "", *kind));
    }
    if (classified.record) {
      records.push_back(std::move(*classified.record));
    } else {
      Json& count = rejected[classified.reason];
      count = (count.is_number_integer() ? count.get<std::int64_t>() : 0) + 1;
    }
  }
  Json cursor = core::object_with_room(3);
  cursor["phase"] = "deep-history";
  cursor["segment"] = index;
  cursor["params"] = own;
  save_(records, cursor);

  core::DumpOptions sorted;
  sorted.sort_keys = true;
  const std::string digest = core::sha256_hex(core::dump(read->cards, sorted));
  const Json& last = member_of(state_, "last_digest");
  const std::int64_t pages = integer_of(task, "pages", 1);
  bool done = read->cards.empty() ||
              (last.is_string() && last.get_ref<const std::string&>() == digest) ||
              page_number + 1 >= pages;
  if (feeds3) {
    const std::int64_t earliest = earliest_time(read->cards);
    if (earliest == 0 || earliest >= param_number(own, "begintime")) done = true;
    state_["next"] = earliest;
  } else {
    state_["next"] = param_number(own, "offset") + static_cast<std::int64_t>(read->cards.size());
    const bool early_sparse = is_true(member_of(task, "sparse")) && page_number <= 1;
    if (says_no_more(read->more) && !early_sparse) done = true;
  }
  state_["last_digest"] = digest;
  state_["page"] = page_number + 1;
  if (done) next_task();
  const Json& retry = member_of(state_, "retry_tasks");
  state_["complete"] =
      static_cast<std::size_t>(integer_of(state_, "index")) >= state_["tasks"].size() &&
      (!retry.is_array() || retry.empty());
  persist();
  return true;
}

void Scanner::failed_segment(const Json& task, const Json& own,
                             const std::vector<Attempt>& attempts) {
  Json retry = task;
  retry["params"] = own;
  // The retry begins at the failed page, as `own` holds its cursor, and gets the pages still due:
  // a task of 10 pages that fails after 3 is stored with 7. At least one page is left.
  retry["pages"] =
      std::max<std::int64_t>(1, integer_of(task, "pages", 1) - integer_of(state_, "page"));
  Json& waiting = state_["retry_tasks"];
  if (!waiting.is_array()) waiting = Json::array();
  waiting.push_back(std::move(retry));
  Json noted = Json::array();
  for (const Attempt& each : attempts) noted.push_back(each.json());
  state_["last_error"] = std::move(noted);
  add("consecutive_errors", 1);
  note("status", "分段请求失败，已保存重试点：" + text_member(task, "label") + "；继续其他分段");
  next_task();
  // Persisted before the limit is tested, so the last failure keeps its retry entry too. The count
  // is stored with it: after a stop at three, a new run ends on its first failed segment unless a
  // page is read before that.
  persist();
  if (integer_of(state_, "consecutive_errors") >= kMaxConsecutiveErrors) {
    throw core::ProtocolError(std::string(kThreeFailures));
  }
}

void Scanner::write_trace(std::string_view endpoint, std::string_view gateway, const Json& own,
                          const Json& response) const {
  // The object {"endpoint", "gateway", "params", "response"} written member by member, so the
  // page is not copied.
  std::string text = "{\"endpoint\": " + core::dump_line(std::string(endpoint)) +
                     ", \"gateway\": " + core::dump_line(std::string(gateway)) +
                     ", \"params\": " + core::dump_line(own) +
                     ", \"response\": " + core::dump_line(response) + "}";
  // "requests" was already raised for this response and continues over runs, so each page read
  // under one job gets its own number: request 12 of job "a" goes to a-12.json.
  write_private(traces_ / (job_ + "-" + std::to_string(integer_of(state_, "requests")) + ".json"),
                text);
}

}  // namespace

std::optional<Json> load_state(archive::Connection& db) {
  // No row means that no scan was started. A row that cannot be used throws instead, so that run()
  // does not overwrite a damaged checkpoint with a fresh plan.
  const std::optional<Json> row =
      db.row("SELECT payload FROM scan_checkpoints WHERE name = ?", STATE_KEY);
  if (!row) return std::nullopt;
  const Json& payload = row->at("payload");
  if (!payload.is_string()) throw core::ValueError("deep scan state is not text");
  Json state = core::parse_json(payload.get_ref<const std::string&>());
  if (!state.is_object()) throw core::ValueError("deep scan state is not an object");
  return state;
}

std::optional<Json> load_state(archive::Archive& archive) {
  return load_state(archive.db);
}

void persist(archive::Archive& archive, const Json& state) {
  // Serialized before the transaction opens, so a failure here leaves the stored state untouched
  // and the transaction stays short.
  const std::string payload = core::dump_line(state);
  archive::Transaction transaction(archive.db);
  archive.db.run(
      "INSERT INTO scan_checkpoints (name, payload) VALUES (?, ?) "
      "ON CONFLICT(name) DO UPDATE SET payload = excluded.payload",
      STATE_KEY, payload);
  transaction.commit();
}

Json scan(archive::Archive& archive, const ScanAccount& account, const Request& request,
          const Save& save, const Notify& notify, const std::string& job) {
  return Scanner(archive, account, request, save, notify, job).run();
}

Json scan(archive::Archive& archive, protocol::QQSession& qq, const Request& request,
          const Save& save, const Notify& notify, const std::string& job) {
  // Checked before any request or state change, because the number goes into every query and to
  // the classifier. A missing token is sent as 0.
  if (!qq.uin() || qq.uin()->empty()) throw core::ValueError("The QQ session is not logged in");
  return scan(archive, ScanAccount{*qq.uin(), qq.token().value_or(0)}, request, save, notify, job);
}

DeepScan deep_scan_hook() {
  DeepScan hook;
  // Both functions are overloaded, so the lambdas pick the overload that the hook needs.
  hook.load_state = [](archive::Archive& archive) { return load_state(archive); };
  hook.scan = [](archive::Archive& archive, protocol::QQSession& qq, const Request& request,
                 const Save& save, const Notify& notify,
                 const std::string& job) { return scan(archive, qq, request, save, notify, job); };
  return hook;
}

// An empty result means that nothing stands in the way of a scan. That includes a missing folder,
// archive file or checkpoint table, as there is no stored state to be unreadable.
std::optional<std::string> deep_refusal(const std::filesystem::path& account) {
  try {
    if (!std::filesystem::exists(account)) return std::nullopt;
    // Held until the function returns, so no collection that takes this lock can change the
    // checkpoint while it is read.
    archive::CollectionLock lock(account);
    const std::filesystem::path file = account / archive::kArchiveFile;
    if (!std::filesystem::exists(file)) return std::nullopt;
    archive::Connection db(file, archive::Access::ReadOnly, std::chrono::milliseconds(2000));
    const bool has_table =
        db.row(
              "SELECT 1 AS x FROM sqlite_master WHERE type = 'table' AND name = 'scan_checkpoints'")
            .has_value();
    // The state itself is dropped; the call is made for the error it throws when the row cannot be
    // used.
    if (has_table) load_state(db);
  } catch (const core::CollectionBusy&) {
    return std::string(archive::kCollectionBusyMessage);
  } catch (const core::Error&) {
    return "深度找回断点无法读取，请先修复档案";
  }
  return std::nullopt;
}

}  // namespace velmora::collect
