#include "records/mobile.h"

#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "media/parsing.h"

namespace velmora::records {
namespace {

using core::Json;

// Members that hold the video, the author, the comments and the likes: none holds a photo of the
// post itself.
constexpr std::array<std::string_view, 4> kNotWalked = {"cell_video", "cell_userinfo",
                                                        "cell_comment", "cell_like"};

// One step of a path: a missing or empty member reads as an empty object; any other non-object is
// a feed item of the wrong shape.
const Json& object_member(const Json& object, std::string_view key) {
  static const Json empty_object = Json::object();
  const Json* value = core::member(object, key);
  return core::is_empty(value) ? empty_object : core::as_object(*value);
}

const Json& list_member(const Json& object, std::string_view key) {
  static const Json empty_list = Json::array();
  const Json* value = core::member(object, key);
  return core::is_empty(value) ? empty_list : core::as_list(*value);
}

// The object's own candidate list: `busi_param` "-1" and "0", then the `url` of each `photourl`
// entry, each accepted URL once.
Json own_candidates(const Json& object) {
  Json urls = Json::array();
  std::unordered_set<std::string> seen;
  const auto add = [&](const Json* value) {
    if (value == nullptr) return;
    auto url = media::http_url(*value);
    if (url && seen.insert(*url).second) urls.push_back(std::move(*url));
  };
  if (const Json* busi = core::member(object, "busi_param"); busi != nullptr && busi->is_object()) {
    add(core::member(*busi, "-1"));
    add(core::member(*busi, "0"));
  }
  if (const Json* sizes = core::member(object, "photourl");
      sizes != nullptr && sizes->is_object()) {
    for (const auto& [name, size] : sizes->items()) {
      if (size.is_object()) add(core::member(size, "url"));
    }
  }
  return urls;
}

Json comment(const Json& row) {
  if (!row.is_object()) throw core::TypeError("a comment row is not an object");
  const Json& user = object_member(row, "user");
  return Json{{"uin", core::text_or_empty(core::member_or_null(user, "uin"))},
              {"nickname", core::or_else(core::member_or_null(user, "nickname"), "")},
              {"content", core::or_else(core::member_or_null(row, "content"), "")},
              {"time", core::member_or_null(row, "date")},
              {"replies", Json::array()}};
}

}  // namespace

Json mobile_photos(const Json& content) {
  Json photos = Json::array();
  std::unordered_set<std::string> taken;  // every URL of every photo so far

  // An explicit stack instead of recursion: the payload decides how deep the walk goes.
  struct Frame {
    Json::const_iterator next;
    Json::const_iterator end;
    bool members;  // an object's members, whose names may exclude them
  };
  std::vector<Frame> stack;

  // Takes `value` as a photo, or returns true when its members or elements must be walked.
  const auto visit = [&](const Json& value) {
    if (value.is_array()) return !value.empty();
    if (!value.is_object()) return false;
    Json candidates = own_candidates(value);
    if (candidates.empty()) return !value.empty();
    bool shared = false;
    for (const Json& url : candidates) {
      if (taken.count(url.get_ref<const std::string&>()) != 0) shared = true;
    }
    if (!shared) {
      for (const Json& url : candidates) taken.insert(url.get<std::string>());
      photos.push_back(std::move(candidates));
    }
    return false;  // a photo's children are its own sizes, never further photos
  };

  if (visit(content)) stack.push_back({content.cbegin(), content.cend(), content.is_object()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.end) {
      stack.pop_back();
      continue;
    }
    const auto current = top.next++;
    if (top.members) {
      const std::string& key = current.key();
      bool skipped = false;
      for (const std::string_view name : kNotWalked) skipped = skipped || key == name;
      if (skipped) continue;
    }
    const Json& value = *current;
    if (visit(value)) stack.push_back({value.cbegin(), value.cend(), value.is_object()});
  }
  return photos;
}

std::optional<Json> mobile_record(const Json& feed, std::string_view uin) {
  if (!feed.is_object()) throw core::TypeError("a feed item is not an object");
  const Json& original = object_member(feed, "original");
  // The author decides first: another person's item is absent whatever else it holds.
  const Json& author = object_member(object_member(original, "cell_userinfo"), "user");
  if (core::text_or_empty(core::member_or_null(author, "uin")) != uin) return std::nullopt;
  const std::string tid =
      core::text_or_empty(core::member_or_null(object_member(original, "cell_id"), "cellid"));
  if (tid.empty()) return std::nullopt;

  Json photos = mobile_photos(original);

  const Json& comment_block = object_member(original, "cell_comment");
  Json comments = Json::array();
  for (const Json& row : list_member(comment_block, "comments")) comments.push_back(comment(row));
  const Json& main_comment = object_member(comment_block, "main_comment");
  if (!core::is_empty(core::member(main_comment, "content"))) {
    comments.push_back(comment(main_comment));
  }

  const Json& comm = object_member(feed, "comm");
  const std::string feed_key = core::text_or_empty(core::member_or_null(comm, "feedskey"));
  return Json{
      {"source", "mobile"},
      {"record_key", feed_key.empty() ? tid : feed_key},
      {"source_id", tid},
      {"published_at", nullptr},
      {"interaction_time", core::member_or_null(comm, "time")},
      {"content",
       core::or_else(core::member_or_null(object_member(original, "cell_summary"), "summary"), "")},
      {"photos", std::move(photos)},
      {"author",
       {{"uin", std::string(uin)},
        {"nickname", core::or_else(core::member_or_null(author, "nickname"), "")}}},
      {"comments", std::move(comments)}};
}

}  // namespace velmora::records
