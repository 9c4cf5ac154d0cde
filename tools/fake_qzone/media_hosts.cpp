#include "tools/fake_qzone/media_hosts.h"

#include <algorithm>

#include "core/errors.h"
#include "core/text.h"
#include "tools/fake_qzone/images.h"

namespace velmora::fake_qzone {
namespace {

using core::Json;

// The real hosts, written out (not the client's constants, so that a wrong constant shows).
constexpr std::string_view kEmojiHost = "qzonestyle.gtimg.cn";
constexpr std::string_view kAvatarHost = "q1.qlogo.cn";
constexpr std::string_view kEmojiPrefix = "/qzone/em/";
constexpr std::size_t kCacheBytes = std::size_t{512} << 20;

bool is_photo_host(std::string_view host) {
  for (std::string_view domain : {"qpic.cn", "photo.store.qq.com"}) {
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// The spec an entry gives for its `index`-th request (0-based): the entry itself, or the element
// of a list at that position (its last element from then on).
const Json& in_turn(const Json& entry, std::size_t index) {
  if (!entry.is_array()) return entry;
  return entry[std::min(index, entry.size() - 1)];
}

// Only the members that describe the picture, so that one picture answered in several ways is
// made once.
Json picture_part(const Json& spec) {
  Json picture = Json::object();
  for (const auto& [name, value] : spec.items()) {
    if (is_image_member(name)) picture[name] = value;
  }
  return picture;
}

// A spec sends a picture unless it gives its own body, or answers other than 200 (a status, a
// redirect) without naming a picture.
bool wants_image(const Json& spec) {
  if (has_body(spec)) return false;
  if (spec.contains("format") || spec.contains("placeholder")) return true;
  const Json* status = core::member(spec, "status");
  return (status == nullptr || *status == 200) && !spec.contains("redirect");
}

// A generated photo at size `marker`: full size for "q" (and unknown letters), half for "b", a
// quarter for "m", an eighth for "s" and "n". Only the full size keeps an exact byte size.
Json scaled(Json spec, char marker) {
  int divisor = 1;
  if (marker == 'b') divisor = 2;
  if (marker == 'm') divisor = 4;
  if (marker == 's' || marker == 'n') divisor = 8;
  if (divisor == 1) return spec;
  for (const char* side : {"width", "height"}) {
    const int full = spec.value(side, std::string_view(side) == "width" ? 640 : 480);
    spec[side] = std::max(1, full / divisor);
  }
  spec.erase("size");
  return spec;
}

void check_spec_object(const Json& spec, const std::string& where) {
  if (!spec.is_object()) throw core::ValueError(where + ": must be an object");
  for (const auto& [name, value] : spec.items()) {
    if (!is_answer_member(name) && !is_image_member(name)) {
      throw core::ValueError(where + ": unknown member \"" + name + "\"");
    }
  }
  check_answer(spec, where);
  if (const Json* cookies = core::member(spec, "require_cookies")) {
    const bool names = cookies->is_array() &&
                       std::ranges::all_of(*cookies, [](const Json& n) { return n.is_string(); });
    if (!cookies->is_boolean() && !names) {
      throw core::ValueError(where +
                             ": \"require_cookies\" must be true, false or a list of names");
    }
  }
  try {
    check_image_spec(spec);
    // Whether padding can reach an exact size shows only once the picture is made.
    if (spec.contains("size") && wants_image(spec)) generate_image(spec);
  } catch (const core::ValueError& e) {
    throw core::ValueError(where + ": " + e.what());
  }
}

}  // namespace

bool cookies_ok(const Json& spec, const LoggedRequest& req, const Account& account) {
  const Json* wanted = core::member(spec, "require_cookies");
  if (wanted == nullptr || *wanted == false) return true;
  const auto expected = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "uin" || name == "p_uin") return "o" + account.uin;
    if (name == "p_skey") return account.p_skey;
    if (name == "skey") return account.skey;
    return std::nullopt;  // any value
  };
  const auto present = [&](const std::string& name) {
    const auto value = req.cookie(name);
    if (!value) return false;
    const auto want = expected(name);
    return !want || *value == *want;
  };
  if (wanted->is_array()) {
    return std::ranges::all_of(*wanted,
                               [&](const Json& name) { return present(name.get<std::string>()); });
  }
  return present("uin") || present("p_skey") || present("skey");
}

void check_media_spec(const Json& spec, const std::string& where) {
  if (!spec.is_array()) return check_spec_object(spec, where);
  if (spec.empty()) throw core::ValueError(where + ": a list of answers must not be empty");
  for (std::size_t i = 0; i < spec.size(); ++i) {
    check_spec_object(spec[i], where + "[" + std::to_string(i) + "]");
  }
}

void check_media(const Json& scenario) {
  if (const Json* photo = core::member(object_member(scenario, "moods"), "photo")) {
    check_spec_object(*photo, "scenario: moods \"photo\"");
  }
  for (const char* part : {"images", "emoji", "avatars"}) {
    for (const auto& [key, spec] : object_member(scenario, part).items()) {
      check_media_spec(spec, std::string("scenario: ") + part + " \"" + key + "\"");
    }
  }
}

std::shared_ptr<const std::string> MediaHosts::image(const Json& spec) {
  const std::string key = core::dump_line(picture_part(spec));
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = cache_.find(key); found != cache_.end()) return found->second;
  }
  // Made outside the lock: two threads may both make a new picture; the bytes are the same.
  auto bytes = std::make_shared<const std::string>(generate_image(spec));
  const std::lock_guard lock(mutex_);
  if (cached_bytes_ + bytes->size() > kCacheBytes) {
    cache_.clear();
    cached_bytes_ = 0;
  }
  const auto [at, added] = cache_.emplace(key, bytes);
  if (added) cached_bytes_ += bytes->size();
  return at->second;
}

Reply MediaHosts::reply_for(const Json& spec, const LoggedRequest& req, const Account& account) {
  Reply base;
  base.content_type = "application/octet-stream";  // never compressed on the way
  if (!cookies_ok(spec, req, account)) {
    base.status = 403;
    base.set_body("forbidden");
    return base;
  }
  if (wants_image(spec)) {
    base.body = image(spec);
    base.content_type = image_content_type(spec);
  }
  return reply_of(spec, std::move(base));
}

std::optional<Reply> MediaHosts::answer(const LoggedRequest& req, const Json& scenario,
                                        const Account& account, const Content& content,
                                        const Counter& count) {
  const Json& images = object_member(scenario, "images");
  const std::string url = "https://" + req.host + req.target;
  const std::string bare_url = "https://" + req.host + req.path;
  const bool photo_host = is_photo_host(req.host);
  const auto from = [&](const Json& entry, const std::string& counter) {
    return reply_for(in_turn(entry, count(counter)), req, account);
  };

  // Full URLs name any host; paths only the photo hosts.
  for (const std::string& key : {url, bare_url}) {
    if (const Json* entry = core::member(images, key)) return from(*entry, "image:" + key);
  }
  if (photo_host) {
    for (const std::string& key : {req.target, req.path}) {
      if (const Json* entry = core::member(images, key)) return from(*entry, "image:" + key);
    }
    std::string photo;
    char marker = 0;
    if (parse_photo_target(req.target, photo, marker)) {
      if (const auto found = content.photos.find(photo); found != content.photos.end()) {
        return reply_for(scaled(found->second, marker), req, account);
      }
    }
    if (const Json* entry = core::member(images, "*")) return from(*entry, "image:*");
  }

  if (req.host == kEmojiHost && req.path.starts_with(kEmojiPrefix) && req.path.ends_with(".gif")) {
    const std::string code =
        req.path.substr(kEmojiPrefix.size(),
                        req.path.size() - kEmojiPrefix.size() - std::string_view(".gif").size());
    const Json& emoji = object_member(scenario, "emoji");
    if (const Json* entry = core::member(emoji, code)) return from(*entry, "emoji:" + code);
    if (const Json* entry = core::member(emoji, "*")) return from(*entry, "emoji:*");
    if (code.size() > 1 && code[0] == 'e' && core::all_digits(std::string_view(code).substr(1))) {
      return reply_for(Json{{"format", "gif"}, {"width", 24}, {"height", 24}, {"seed", code}}, req,
                       account);
    }
  }
  if (req.host == kAvatarHost && req.path == "/g") {
    const std::string uin = req.param("nk").value_or("");
    const Json& avatars = object_member(scenario, "avatars");
    if (const Json* entry = core::member(avatars, uin)) return from(*entry, "avatar:" + uin);
    if (const Json* entry = core::member(avatars, "*")) return from(*entry, "avatar:*");
    if (req.param("b") == "qq" && core::all_digits(uin)) {
      return reply_for(Json{{"format", "jpeg"}, {"width", 100}, {"height", 100}, {"seed", uin}},
                       req, account);
    }
  }
  if (photo_host || req.host == kEmojiHost || req.host == kAvatarHost) {
    Reply missing;
    missing.status = 404;
    missing.content_type = "application/octet-stream";
    missing.set_body("not found");
    return missing;
  }
  return std::nullopt;
}

}  // namespace velmora::fake_qzone
