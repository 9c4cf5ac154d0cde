#include "records/social.h"

#include <string>
#include <string_view>

#include "core/errors.h"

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
// history_social goes here.

}  // namespace velmora::records
