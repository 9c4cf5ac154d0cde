// The fake photo hosts (any host under qpic.cn or photo.store.qq.com), the emoji host and the
// avatar service: which image spec answers a request, login-cookie checks, and the generated
// pictures, each made once and kept in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "tools/fake_qzone/answer.h"
#include "tools/fake_qzone/items.h"
#include "tools/fake_qzone/logged_request.h"
#include "tools/fake_qzone/scenario.h"

namespace velmora::fake_qzone {

// Gives how many requests counted under `key` came before this one, and counts this one.
using Counter = std::function<std::size_t(const std::string& key)>;

// Checks "images", "emoji" and "avatars" of `scenario`; core::ValueError naming the entry.
void check_media(const core::Json& scenario);

// Checks one media spec: an object of answer and image members, or a non-empty list of such
// objects that answer requests in turn. `where` names it in the ValueError.
void check_media_spec(const core::Json& spec, const std::string& where);

// False when `spec` has "require_cookies" and `req` lacks them: true asks for any one of the
// account's login cookies (uin "o<uin>", p_skey, skey) with its value, a list for all of those
// named ("uin", "p_uin", "p_skey", "skey" with their values, any other name only present).
bool cookies_ok(const core::Json& spec, const LoggedRequest& req, const Account& account);

class MediaHosts {
 public:
  // The reply to `req` when it asks for an image the scenario or the generated content knows, or
  // when its host is a photo, emoji or avatar host (404 for anything unknown there); nullopt for
  // every other request.
  std::optional<Reply> answer(const LoggedRequest& req, const core::Json& scenario,
                              const Account& account, const Content& content, const Counter& count);

  // The bytes of the picture `spec` describes, made once per distinct spec. Thread-safe.
  std::shared_ptr<const std::string> image(const core::Json& spec);

 private:
  Reply reply_for(const core::Json& spec, const LoggedRequest& req, const Account& account);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> cache_;  // guarded by mutex_
  std::size_t cached_bytes_ = 0;                                     // guarded by mutex_
};

}  // namespace velmora::fake_qzone
