// The logged-in connection to the service: QR login, the request token, and the one guarded GET
// through which every page is fetched (HTTPS to the service's own domain only, redirects followed
// by hand within a hop limit, bodies capped). What authenticates lives only in this object's
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "core/net.h"

namespace velmora::protocol {

using core::Json;
using core::ProtocolError;

// The cap on every body the session reads (12 MiB).
inline constexpr std::size_t kMaxBody = 12582912;
// Requests one get() may send, redirects included.
inline constexpr int kMaxRequests = 8;

// Messages shown to the user as they stand.
inline constexpr std::string_view kUntrustedUrl = "登录跳转目标不在可信 QQ 域名内";
inline constexpr std::string_view kBodyTooLarge = "接口响应超过大小限制";
inline constexpr std::string_view kTooManyRedirects = "QQ 登录跳转次数异常";
inline constexpr std::string_view kNoQrSession = "未取得二维码会话，请重试";
inline constexpr std::string_view kBadPollReply = "QQ 扫码接口返回异常，请刷新二维码";
inline constexpr std::string_view kNoAccount = "未识别到已登录账号";
inline constexpr std::string_view kNoSessionKey =
    "手机已确认，但 QQ 未返回空间会话密钥，请刷新后重试";
// "扫码登录失败（code={code}）", the code echoed in part when it is long (echoed()).
std::string login_failed_message(std::string_view code);

// Each character's code point folded in: seed = (seed * 33 + code point) & 0x7fffffff. The empty
// text gives `seed` unchanged.
std::int64_t hash33(std::string_view value, std::int64_t seed = 0);

// Used by one thread at a time; close() only while no request runs.
class QQSession {
 public:
  // A fresh session: empty jar, default headers User-Agent = UA and Referer = REFERER, no uin or
  // token. The default options give a 10 s connect and a 20 s read time-out; tests shorten them.
  explicit QQSession(core::ClientOptions options = {});

  // The guarded GET (at most kMaxRequests requests): http on a sub-domain of SERVICE_DOMAIN is
  // upgraded to https; every URL, each redirect hop included, must be https on port 443 to
  // SERVICE_DOMAIN or a sub-domain, without user information, or ProtocolError kUntrustedUrl is
  // raised before anything is sent. `params` go to the first request only. Fails with
  // ProtocolError (kBodyTooLarge, kTooManyRedirects), HttpStatusError for 400 to 599,
  // NetworkError, or ValueError for a URL or Location that cannot be read. `abort_check` is asked
  // at least once a second during every hop's transfer; what it throws (the caller's stop or
  // budget) ends the call unchanged.
  std::string get(std::string_view url, const core::Params& params = {},
                  std::size_t limit = kMaxBody, const core::AbortCheck& abort_check = {});

  // Starts a QR login with an empty jar and returns the QR code image (PNG bytes). ProtocolError
  // kNoQrSession when the service set no qrsig cookie. `abort_check` is asked as get() asks it;
  // what it throws (the login's stop) ends the call unchanged.
  std::string qr(const core::AbortCheck& abort_check = {});
  // Asks once about the code: "66", "67", "68" or "65" as the service said, or "ok" once logged
  // in (uin, token and nickname set, Referer now the user's space). ProtocolError for a reply that
  // is not a ptuiCB call, another code, or a login without account or session key; ValueError
  // when the call's arguments are not JSON5. `abort_check` is asked during the poll and the login
  // chain as get() asks it; what it throws ends the call unchanged.
  std::string poll(const core::AbortCheck& abort_check = {});
  // get() of `url` and `params` (with `abort_check`), the body read as UTF-8 (invalid bytes as
  // U+FFFD) and decoded by decode_response: an object, or ProtocolError.
  Json data(std::string_view url, const core::Params& params = {},
            const core::AbortCheck& abort_check = {});
  // Empties the jar, forgets the token and closes the client. The session is not used again.
  void close();

  // The HTTPS client: the collection run copies its jar and its User-Agent.
  core::HttpClient& session() { return session_; }
  const core::HttpClient& session() const { return session_; }
  const std::optional<std::string>& uin() const { return uin_; }
  std::optional<std::int64_t> token() const { return token_; }
  const std::string& nickname() const { return nickname_; }
  std::int64_t qr_token() const { return qr_token_; }

 private:
  core::HttpClient session_;
  std::optional<std::string> uin_;
  std::optional<std::int64_t> token_;
  std::string nickname_;
  std::int64_t qr_token_ = 0;
};

}  // namespace velmora::protocol
