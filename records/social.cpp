#include "records/social.h"

#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/errors.h"
#include "core/text.h"
#include "protocol/endpoints.h"

namespace velmora::records {
namespace {

using core::Json;

const Json& require_object(const Json& value, std::string_view what) {
  if (!value.is_object()) throw core::TypeError(std::string(what) + " is not an object");
  return value;
}

// A list member; an empty value (absent, null, 0, "", {}) reads as no elements, while any other
// non-list is a service item of the wrong shape.
const Json& list_member(const Json& object, std::string_view key) {
  static const Json empty_list = Json::array();
  const Json* value = core::member(object, key);
  return core::is_empty(value) ? empty_list : core::as_list(*value);
}

// The fields a visible comment and a visible reply share: the person, `content` and `time`.
Json visible_entry(const Json& entry, std::string_view what) {
  Json result = person(require_object(entry, what));
  result["content"] = core::or_else(core::member_or_null(entry, "content"), "");
  result["time"] = core::member_or_null(entry, "create_time");
  return result;
}

}  // namespace

Json person(const Json& value) {
  require_object(value, "a person");
  const Json& uin = core::member_or_null(value, "uin");
  const Json nickname = core::or_else(core::member_or_null(value, "nickname"),
                                      core::or_else(core::member_or_null(value, "name"), ""));
  return Json{{"uin", core::is_empty(uin) ? std::string() : core::text_of(uin)},
              {"nickname", nickname}};
}

Json visible_social(const Json& mood) {
  require_object(mood, "a mood item");
  // The mood's own `nickname` member is not read: the list names the author by `name`.
  Json author = person(Json{{"uin", core::member_or_null(mood, "uin")},
                            {"name", core::member_or_null(mood, "name")}});

  Json likes = Json::array();
  for (const Json& liker : list_member(mood, "likelist")) {
    if (liker.is_object()) likes.push_back(person(liker));
  }

  Json comments = Json::array();
  for (const Json& element : list_member(mood, "commentlist")) {
    Json comment = visible_entry(element, "a comment");
    Json replies = Json::array();
    for (const Json& reply : list_member(element, "list_3")) {
      replies.push_back(visible_entry(reply, "a reply"));
    }
    comment["replies"] = std::move(replies);
    comments.push_back(std::move(comment));
  }

  const Json count_of_comments = comments.size();
  const Json like_count = core::or_else(core::member_or_null(mood, "likenum"), 0);
  const Json comment_count = core::or_else(core::member_or_null(mood, "cmtnum"), count_of_comments);
  return Json{{"author", std::move(author)},
              {"likes", std::move(likes)},
              {"comments", std::move(comments)},
              {"like_count", like_count},
              {"comment_count", comment_count}};
}

// ---- History card markup ----

namespace {

using core::HtmlNode;

// Texts kept by the memo; a card is a few kilobytes, so the memo stays in the tens of megabytes.
constexpr std::size_t kMemoCapacity = 8192;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The run of ASCII digits that starts at `pos` (possibly empty).
std::string_view digits_at(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && is_digit(text[end])) ++end;
  return text.substr(pos, end - pos);
}

// The digits after the earliest "nameCard_" or "<WEB_HOST>/" that is directly followed by digits.
std::string_view reference_digits(std::string_view value) {
  static const std::string kProfilePath = std::string(protocol::WEB_HOST) + "/";
  constexpr std::string_view kNameCard = "nameCard_";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string_view rest = value.substr(i);
    std::size_t skip = 0;
    if (rest.starts_with(kNameCard)) {
      skip = kNameCard.size();
    } else if (rest.starts_with(kProfilePath)) {
      skip = kProfilePath.size();
    } else {
      continue;
    }
    const std::string_view digits = digits_at(value, i + skip);
    if (!digits.empty()) return digits;
  }
  return {};
}

std::string mention_token(std::string_view number, std::string_view name) {
  std::string token = "@{uin:";
  token.append(number).append(",nick:").append(name).append(",who:1}");
  return token;
}

std::string without_leading_at(std::string text) {
  const std::size_t start = text.find_first_not_of('@');
  return start == std::string::npos ? std::string() : text.substr(start);
}

// Runs of tabs, carriage returns and blanks become one blank; line feeds stay.
std::string collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (blank && in_run) continue;
    out += blank ? ' ' : c;
    in_run = blank;
  }
  return out;
}

// Drops every leading and trailing ":", "：", blank and line feed.
std::string_view trim_separators(std::string_view text) {
  constexpr std::string_view kFullWidthColon = "\uFF1A";
  const auto is_separator_at_start = [&](std::string_view rest) -> std::size_t {
    if (rest.starts_with(kFullWidthColon)) return kFullWidthColon.size();
    return rest[0] == ':' || rest[0] == ' ' || rest[0] == '\n' ? 1 : 0;
  };
  const auto is_separator_at_end = [&](std::string_view rest) -> std::size_t {
    if (rest.ends_with(kFullWidthColon)) return kFullWidthColon.size();
    const char c = rest.back();
    return c == ':' || c == ' ' || c == '\n' ? 1 : 0;
  };
  while (!text.empty()) {
    const std::size_t n = is_separator_at_start(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = is_separator_at_end(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

// The liker's number from the raw text: the digits of the first `id=` + quote + "fct_" + digits
// + "_" (the `id=` may end a longer attribute name).
std::string liker_number(std::string_view markup) {
  for (std::size_t pos = markup.find("id="); pos != std::string_view::npos;
       pos = markup.find("id=", pos + 1)) {
    std::size_t i = pos + 3;
    if (i >= markup.size() || (markup[i] != '"' && markup[i] != '\'')) continue;
    ++i;
    if (markup.substr(i, 4) != "fct_") continue;
    const std::string_view digits = digits_at(markup, i + 4);
    const std::size_t after = i + 4 + digits.size();
    if (!digits.empty() && after < markup.size() && markup[after] == '_') {
      return std::string(digits);
    }
  }
  return {};
}

// {uin, nickname}.
Json person_json(std::string uin, std::string nickname) {
  Json out = core::object_with_room(2);
  out["uin"] = std::move(uin);
  out["nickname"] = std::move(nickname);
  return out;
}

// One `.comments-item` as a comment, or absent when it holds no text besides its author's name.
std::optional<Json> history_comment(const HtmlNode& item) {
  const HtmlNode* content_node = item.select_one(".comments-content");
  const HtmlNode& container = content_node != nullptr ? *content_node : item;
  const HtmlNode* author = container.select_one("a.nickname");

  // The copy loses the item's controls, nested replies and thumbnails, then the author's name.
  const std::unique_ptr<HtmlNode> copy = container.copy_without([](const HtmlNode& node) {
    return node.is_element() && (node.has_class("comments-op") || node.has_class("comments-list") ||
                                 node.has_class("comments-thumbnails"));
  });
  if (HtmlNode* first = copy->select_one("a.nickname")) first->remove();

  // A reply names the person it answers with the first numbered anchor, when the text says
  // "回复". The text is read once: after that, a token can bring the word in only through its
  // name, because the "@" and "}" around a token never form part of it.
  constexpr std::string_view kReplyWord = "回复";
  Json reply_to = nullptr;
  std::optional<bool> says_reply;
  for (HtmlNode* anchor : copy->select("a.nickname")) {
    const std::string number = uid(anchor);
    if (number.empty()) continue;  // a name without a number stays as text
    const std::string name = without_leading_at(anchor->stripped_text(""));
    if (reply_to.is_null()) {
      if (!says_reply) says_reply = copy->text().find(kReplyWord) != std::string::npos;
      if (*says_reply) reply_to = person_json(number, name);
    }
    anchor->replace_with_text(mention_token(number, name));
    if (name.find(kReplyWord) != std::string::npos) says_reply = true;
  }

  std::string content(trim_separators(collapse_blanks(copy->stripped_text(" "))));
  if (content.empty()) return std::nullopt;

  std::string uin = item.attribute("data-uin").value_or("");
  if (uin.empty()) uin = uid(author);
  std::string nickname = item.attribute("data-nick").value_or("");
  if (nickname.empty() && author != nullptr) nickname = author->stripped_text("");
  const HtmlNode* time_node = item.select_one(".comments-op span.state");
  Json comment = core::object_with_room(6);
  comment["uin"] = std::move(uin);
  comment["nickname"] = std::move(nickname);
  comment["content"] = std::move(content);
  comment["time"] = time_node != nullptr ? Json(time_node->stripped_text("")) : Json();
  comment["reply_to"] = std::move(reply_to);
  comment["replies"] = Json::array();
  return comment;
}

Json read_history_social(std::string_view markup, const HtmlNode* given_tree) {
  std::unique_ptr<HtmlNode> own_tree;
  if (given_tree == nullptr) own_tree = core::parse_html(markup);
  const HtmlNode* tree = given_tree != nullptr ? given_tree : own_tree.get();
  const HtmlNode* state = tree->select_one("span.state");
  const std::string action = state != nullptr ? state->stripped_text(" ") : std::string();
  const HtmlNode* actor = tree->select_one("a.f-name");

  Json likes = Json::array();
  if (actor != nullptr && action.find("赞") != std::string::npos) {
    likes.push_back(person_json(liker_number(markup), actor->stripped_text("")));
  }
  Json comments = Json::array();
  for (const HtmlNode* item : tree->select(".comments-item")) {
    if (std::optional<Json> comment = history_comment(*item))
      comments.push_back(std::move(*comment));
  }
  Json social = core::object_with_room(3);
  social["likes"] = std::move(likes);
  social["comments"] = std::move(comments);
  social["social_version"] = 2;
  return social;
}

// Results of read_history_social by markup, least recently used evicted. The parse runs outside
// the lock, so two threads may read the same new markup at once; the first stored result wins and
// both callers get it.
class SocialMemo {
 public:
  std::shared_ptr<const Json> find(std::string_view markup) {
    const std::lock_guard lock(mutex_);
    const auto it = index_.find(markup);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  std::shared_ptr<const Json> insert(std::string_view markup, std::shared_ptr<const Json> value) {
    const std::lock_guard lock(mutex_);
    if (const auto it = index_.find(markup); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    order_.emplace_front(std::string(markup), std::move(value));
    // The key views the string inside the list node, which never moves.
    index_.emplace(order_.front().first, order_.begin());
    if (order_.size() > kMemoCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return order_.front().second;
  }

  void clear() {
    const std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const Json>>;
  std::mutex mutex_;
  std::list<Entry> order_;  // guarded by mutex_; most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // guarded by mutex_
};

SocialMemo& memo() {
  static SocialMemo instance;
  return instance;
}

}  // namespace

std::string uid(const HtmlNode* node) {
  if (node == nullptr) return {};
  for (const std::string_view name : {"data-uin", "uin", "link", "href"}) {
    const std::optional<std::string> value = node->attribute(name);
    if (!value) continue;
    if ((name == "data-uin" || name == "uin") && core::all_digits(*value)) return *value;
    const std::string_view digits = reference_digits(*value);
    if (!digits.empty()) return std::string(digits);
  }
  return {};
}

std::shared_ptr<const Json> history_social(std::string_view markup) {
  if (std::shared_ptr<const Json> known = memo().find(markup)) return known;
  return memo().insert(markup, std::make_shared<const Json>(read_history_social(markup, nullptr)));
}

std::shared_ptr<const Json> history_social(std::string_view markup, const HtmlNode& tree) {
  if (std::shared_ptr<const Json> known = memo().find(markup)) return known;
  return memo().insert(markup, std::make_shared<const Json>(read_history_social(markup, &tree)));
}

void clear_history_social_memo_for_testing() {
  memo().clear();
}

}  // namespace velmora::records
