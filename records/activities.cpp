/*
 * Turns one history card, a JSON object holding HTML markup, into an activity record for a blog
 * notification or a gift, or into nothing when the card is neither. The state label in the markup,
 * or failing that an official sender, decides the category first, because the title, source id and
 * author all depend on it. Owner, title, excerpt, time, photos and social data are then read from
 * the same parsed tree. Nothing is kept between calls, and a malformed card is reported by
 * exception rather than by an empty result.
 */
#include "records/activities.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/text.h"
#include "media/parsing.h"
#include "records/social.h"

namespace velmora::records {
namespace {

using core::HtmlNode;
using core::Json;

constexpr std::string_view kBlogWord = "日志";
// In an action this keeps a blog card even when the owner read from the markup is not the account.
constexpr std::string_view kOwnBlogMarker = "我的日志";
constexpr std::string_view kOfficialMarker = "官方";
// The action shown for an official wish that the card itself leaves unnamed.
constexpr std::string_view kOfficialAction = "官方祝福与礼物";

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [text](std::string_view word) { return contains(text, word); });
}

// Looks at the action label only. The caller tests for a blog first, so an action with both "日志"
// and "礼物" is filed under blogs.
bool is_gift_action(std::string_view action) {
  return contains_any(action, {"送我", "赠送", "邀请我", "邀请你", "礼物", "卡片"});
}

// Birthday wishes and prizes from an official account, which name no gift in their action.
bool is_official_gift(const HtmlNode& tree, const HtmlNode* sender) {
  // Both conditions must hold: the marker in the sender's name, and one of the words anywhere in
  // the card's text.
  return sender != nullptr && contains(sender->text(), kOfficialMarker) &&
         contains_any(tree.text(), {"生日快乐", "赠送", "礼物", "抽奖资格"});
}

// A missing node and a missing attribute both give an empty text, so callers can chain fallbacks
// with a single empty() test.
std::string attribute_or_empty(const HtmlNode* node, std::string_view name) {
  return node != nullptr ? node->attribute(name).value_or("") : std::string();
}

// A blog's title from its title paragraph: the name in 《》 on one line, else the text after
// "…的日志" on the first line, else the whole text.
std::string blog_title(const std::string& text) {
  constexpr std::string_view kOpen = "《";
  constexpr std::string_view kClose = "》";
  // Only a pair closed on its own line counts. In "《甲\n乙》《丙》" the first pair spans a line break,
  // so the search goes on and returns "丙".
  for (std::size_t open = text.find(kOpen); open != std::string::npos;) {
    const std::size_t start = open + kOpen.size();
    const std::size_t close = text.find(kClose, start);
    if (close == std::string::npos) break;  // no later "《" can be closed either
    const std::size_t line_break = text.find('\n', start);
    if (line_break == std::string::npos || line_break > close) {
      return text.substr(start, close - start);
    }
    // Resumes just after the rejected opening mark, not after its closing one, so "《甲\n《乙》" still
    // gives "乙".
    open = text.find(kOpen, start);
  }
  constexpr std::string_view kOfBlog = "的日志";
  const std::size_t mark = text.find(kOfBlog);
  // Without a line break find() returns npos, the largest value, so a one-line text passes: "小明的日志
  // 春天" gives "春天". If nothing follows the mark the result is empty and the caller falls back to
  // the action.
  if (mark != std::string::npos && mark < text.find('\n')) {
    return std::string(core::lstrip(std::string_view(text).substr(mark + kOfBlog.size())));
  }
  return text;
}

// The excerpt lines of the card: distinct non-empty texts of its info paragraphs, in order.
std::string excerpt_of(const HtmlNode& tree) {
  std::vector<std::string> lines;
  for (const HtmlNode* info : tree.select(".f-single-content p.info")) {
    std::string line = info->stripped_text(" ");
    if (!line.empty() && std::ranges::find(lines, line) == lines.end()) {
      lines.push_back(std::move(line));
    }
  }
  std::string excerpt;
  for (const std::string& line : lines) {
    if (!excerpt.empty()) excerpt += '\n';
    excerpt += line;
  }
  return excerpt;
}

Json person_of(std::string uin, std::string nickname) {
  return Json{{"uin", std::move(uin)}, {"nickname", std::move(nickname)}};
}

}  // namespace

// The view points into the string inside `card`, so the card must outlive it and stay unchanged.
// Empty markup is no error, but a card that is not an object, or markup of another type, throws
// TypeError.
std::string_view card_markup(const Json& card) {
  if (!card.is_object()) throw core::TypeError("a history card is not an object");
  const Json* html = core::member(card, "html");
  if (core::is_empty(html)) return {};
  if (!html->is_string()) throw core::TypeError("the markup of a history card is not text");
  return html->get_ref<const std::string&>();
}

std::optional<Json> activity_record(const Json& card, std::string_view account) {
  const std::string_view markup = card_markup(card);
  const std::unique_ptr<HtmlNode> tree = core::parse_html(markup);
  return activity_record(card, account, *tree);
}

// `tree` must be parsed from this card's own markup. That is not checked, yet the record combines
// both: fields come from the tree, the evidence and the fallback key from the text.
std::optional<Json> activity_record(const Json& card, std::string_view account,
                                    const HtmlNode& tree) {
  const std::string_view markup = card_markup(card);

  const HtmlNode* state = tree.select_one(".f-nick span.state");
  if (state == nullptr) state = tree.select_one("span.state");
  std::string action = state != nullptr ? state->stripped_text(" ") : std::string();

  std::string_view category;
  if (contains(action, kBlogWord)) {
    category = "blogs";
  } else if (is_gift_action(action)) {
    category = "gifts";
  }
  const HtmlNode* sender_node = tree.select_one("a.f-name");
  // Reached only when the action named neither a blog nor a gift. An action the card does have is
  // kept as it stands.
  if (category.empty() && is_official_gift(tree, sender_node)) {
    category = "gifts";
    if (action.empty()) action = kOfficialAction;
  }
  if (category.empty()) return std::nullopt;
  const bool blog = category == "blogs";

  const HtmlNode* title_node = tree.select_one("p.txt-box-title");
  const HtmlNode* author_node =
      title_node != nullptr ? title_node->select_one("a.nickname") : nullptr;
  const HtmlNode* meta = tree.select_one("[name=feed_data]");
  if (meta == nullptr) meta = tree.select_one("[data-tid]");

  // The owner is the author linked in the title, else the first non-empty of two attributes on the
  // meta node. It only decides whether a blog card is kept.
  std::string owner = uid(author_node);
  if (owner.empty()) owner = attribute_or_empty(meta, "data-origuin");
  if (owner.empty()) owner = attribute_or_empty(meta, "data-uin");
  // Notifications about other people's blogs are not kept.
  if (blog && owner != account && !contains(action, kOwnBlogMarker)) return std::nullopt;

  Json sender = person_of(uid(sender_node),
                          sender_node != nullptr ? sender_node->stripped_text("") : std::string());

  std::string title;
  if (blog && title_node != nullptr) title = blog_title(title_node->stripped_text(" "));
  const std::string excerpt = excerpt_of(tree);
  // Gifts always take this path. The action cannot be empty here, since each way into a category
  // needs or sets a text, so every record has a title.
  if (title.empty()) title = action;
  std::string content = title;
  // An excerpt equal to the title is not repeated in the content.
  if (!excerpt.empty() && excerpt != title) content += "\n" + excerpt;

  const Json& abstime = core::member_or_null(card, "abstime");
  // The meta node's non-empty time wins over the card's. It is stored as text, while the card's
  // value keeps its JSON type, so readers must accept both, and null.
  Json interaction_time = abstime;
  if (meta != nullptr) {
    const std::optional<std::string> meta_time = meta->attribute("data-abstime");
    if (meta_time && !meta_time->empty()) interaction_time = *meta_time;
  }

  const HtmlNode* root = tree.select_one("li.f-single");
  if (root == nullptr) root = tree.first_element();
  const std::string identity = attribute_or_empty(root, "id");
  // Hashing the element's id keeps the key stable when other markup of the card changes. Without
  // an id the whole markup is hashed, so any change gives a new key.
  std::string record_key = core::sha256_hex(identity.empty() ? markup : identity);

  const std::string blog_tid = attribute_or_empty(meta, "data-tid");
  // Cards about the same blog share a source id built from the blog's tid, while their record keys
  // still tell them apart. Gifts, and blogs without a tid, use the record key instead.
  std::string source_id = blog && !blog_tid.empty()
                              ? "blog:" + std::string(account) + ":" + blog_tid
                              : std::string(category) + ":" + record_key;

  // A kept blog is credited to the account itself, whatever owner the markup gave. For a gift the
  // author is a copy of the sender, which is still needed below.
  Json author =
      blog ? person_of(std::string(account),
                       author_node != nullptr ? author_node->stripped_text("") : std::string())
           : sender;

  // Images outside the content element are not collected, and a card without that element gets an
  // empty list.
  const HtmlNode* body = tree.select_one(".f-single-content");
  Json photos = body != nullptr ? media::images_from_html(body->html()) : Json::array();

  const std::shared_ptr<const Json> social = history_social(markup, tree);
  return Json{{"source", "activity-history"},
              {"record_key", std::move(record_key)},
              {"source_id", std::move(source_id)},
              {"category", std::string(category)},
              {"title", std::move(title)},
              {"excerpt", excerpt},
              {"content", std::move(content)},
              {"published_at", nullptr},
              {"interaction_time", std::move(interaction_time)},
              {"notification_action", std::move(action)},
              {"sender", std::move(sender)},
              {"author", std::move(author)},
              {"photos", std::move(photos)},
              {"evidence_html", markup},
              {"likes", social->at("likes")},
              {"comments", social->at("comments")},
              {"social_version", social->at("social_version")}};
}

}  // namespace velmora::records
