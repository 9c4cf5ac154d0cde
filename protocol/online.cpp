/*
 * Runs the QR login and then fetches pages with the cookies it left. qr(), poll() and data() all
 * go through get(), which passes the first URL and every redirect target through guarded() before
 * sending. qr() must come first: it clears the previous login and hashes the qrsig cookie into the
 * number that poll() sends along. Once poll() reads code 0 it follows the login redirect, and from
 * the cookies gathered there it sets the account and the request token.
 */
#include "protocol/online.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "core/json5.h"
#include "core/text.h"
#include "core/url.h"
#include "protocol/decode.h"
#include "protocol/endpoints.h"

namespace velmora::protocol {
namespace {

// The same number is written out in the appid parameter of REFERER.
constexpr std::string_view kAppId = "549000912";

bool is_ascii_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ends_with_subdomain_of(std::string_view host, std::string_view domain) {
  // The dot before the domain is required: "a.qq.com" passes for "qq.com", while "aqq.com" and
  // ".qq.com" do not. The size test also keeps the index in range.
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// Lies outside 0 to 65535, so a port written as 0 is not taken for a missing one.
constexpr int kNoPort = -1;

// The port as a number, kNoPort when the URL gives none; ValueError when it is not one.
int port_number(const std::optional<std::string>& port) {
  if (!port) return kNoPort;
  if (!is_ascii_digits(*port)) {
    throw core::ValueError("Port could not be cast to integer value as '" + *port + "'");
  }
  // Leading zeros go first, so "000443" reads as 443. A text of zeros alone finds no other digit,
  // is clamped to its size and leaves nothing, which stands for port 0.
  const std::string digits = port->substr(std::min(port->find_first_not_of('0'), port->size()));
  // The length is tested before std::stoi, which therefore never sees a number too large for an
  // int.
  if (digits.size() > 5 || (!digits.empty() && std::stoi(digits) > 65535)) {
    throw core::ValueError("Port out of range 0-65535");
  }
  return digits.empty() ? 0 : std::stoi(digits);
}

// Bytes a request line cannot carry as they are (controls, blanks, non-ASCII), percent-encoded.
std::string encode_unsafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // '%' is in the range that passes, so escapes already in the URL are not encoded twice. A byte
    // such as 0xC3 becomes "%C3".
    if (byte > 0x20 && byte < 0x7f) {
      out.push_back(c);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return out;
}

// Applies the http upgrade and the domain guard to one URL and returns the URL to send, rebuilt
// from the very parts that were checked so that no other reading of the text reaches another host.
std::string guarded(std::string_view url) {
  core::SplitUrl parts = core::split_url(url);
  int port = port_number(parts.port);
  if (parts.scheme == "http" && (port == kNoPort || port == 80) && !parts.has_userinfo &&
      ends_with_subdomain_of(parts.host, SERVICE_DOMAIN)) {
    parts.scheme = "https";
    port = kNoPort;
  }
  const bool trusted =
      parts.scheme == "https" && (port == kNoPort || port == 443) && !parts.has_userinfo &&
      (parts.host == SERVICE_DOMAIN || ends_with_subdomain_of(parts.host, SERVICE_DOMAIN));
  if (!trusted) throw ProtocolError(std::string(kUntrustedUrl));
  // The port can be left out because only 443 or none gets this far.
  std::string out = "https://" + parts.host;
  out += parts.path.empty() ? "/" : encode_unsafe(parts.path);
  if (parts.has_query) out += "?" + encode_unsafe(parts.query);
  return out;
}

// The arguments of a reply "ptuiCB(...)" (white space around it and a final ";" allowed; the
// arguments run to the last ")"), or nothing when the text is not such a call.
std::optional<std::string_view> callback_arguments(std::string_view text) {
  constexpr std::string_view kCall = "ptuiCB(";
  std::string_view rest = core::lstrip(text);
  if (!rest.starts_with(kCall)) return std::nullopt;
  rest.remove_prefix(kCall.size());
  // The search runs from the end, so a ')' inside a quoted argument does not cut the list short.
  const auto close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view tail = core::lstrip(rest.substr(close + 1));
  if (tail.starts_with(';')) tail.remove_prefix(1);
  if (!core::lstrip(tail).empty()) return std::nullopt;
  return rest.substr(0, close);
}

// The first non-empty value of query parameter `name`, read as a form query is read.
std::string query_value(std::string_view url, std::string_view name) {
  const core::SplitUrl parts = core::split_url(url);
  std::string_view query = parts.query;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto equals = field.find('=');
    // A field without '=' has no value and is passed over; an empty value is too, so "uin=&uin=5"
    // gives "5".
    if (equals == std::string_view::npos) continue;
    if (core::percent_decode(field.substr(0, equals), true) != name) continue;
    std::string value = core::percent_decode(field.substr(equals + 1), true);
    if (!value.empty()) return value;
  }
  return {};
}

std::string unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  return core::float_repr(static_cast<double>(micros) / 1e6);
}

std::string unix_millis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

std::string login_failed_message(std::string_view code) {
  return "扫码登录失败（code=" + echoed(code) + "）";
}

std::int64_t hash33(std::string_view value, std::int64_t seed) {
  // Unsigned wrap-around keeps the low 31 bits exact whatever the seed, as big integers would.
  auto hash = static_cast<std::uint64_t>(seed);
  // Returned before the mask, which would change a seed that is negative or wider than 31 bits.
  if (value.empty()) return seed;
  std::size_t pos = 0;
  while (pos < value.size()) {
    // With seed 0, "ab" gives 97 after the first character and 97 * 33 + 98 = 3299 after the
    // second.
    hash = (hash * 33 + core::next_code_point(value, pos)) & 0x7fffffffU;
  }
  return static_cast<std::int64_t>(hash);
}

QQSession::QQSession(core::ClientOptions options) : session_(std::move(options)) {
  session_.set_header("User-Agent", UA);
  session_.set_header("Referer", REFERER);
}

std::string QQSession::get(std::string_view url, const core::Params& params, std::size_t limit,
                           const core::AbortCheck& abort_check) {
  std::string next(url);
  core::RequestOptions options;
  options.params = params;
  options.max_bytes = limit;
  options.abort_check = abort_check;
  // Eight requests allow seven redirects to be followed; when the eighth answer is a redirect as
  // well, the loop ends in kTooManyRedirects.
  for (int request = 0; request < kMaxRequests; ++request) {
    const std::string target = guarded(next);
    core::Response response;
    try {
      response = session_.get(target, options);
    } catch (const core::ResponseTooLarge&) {
      // Only the size limit is translated; other errors of the client, and whatever `abort_check`
      // throws, pass through as they are.
      throw ProtocolError(std::string(kBodyTooLarge));
    }
    if (!response.location) return std::move(response.body);
    // Resolved against what was requested, query parameters included; later hops carry only the
    // query of their own URL.
    next = core::resolve_url(response.url, *response.location);
    options.params.clear();
  }
  throw ProtocolError(std::string(kTooManyRedirects));
}

std::string QQSession::qr(const core::AbortCheck& abort_check) {
  // Cleared before the request, so even a failed fetch leaves nothing of the previous login's
  // cookies, account or token.
  session_.clear_cookies();
  uin_.reset();
  token_.reset();
  nickname_.clear();
  // A finished poll() points the Referer at the user's space; a new login needs the login page
  // again.
  session_.set_header("Referer", REFERER);
  std::string image = get("https://" + std::string(LOGIN_HOST) + "/ptqrshow",
                          {{"appid", std::string(kAppId)},
                           {"e", "2"},
                           {"l", "M"},
                           {"s", "3"},
                           {"d", "72"},
                           {"v", "4"},
                           {"t", unix_seconds()},
                           {"daid", "5"}},
                          kMaxBody, abort_check);
  const auto cookies = session_.cookies();
  const auto qrsig = std::find_if(cookies.begin(), cookies.end(),
                                  [](const core::Cookie& c) { return c.name == "qrsig"; });
  if (qrsig == cookies.end() || qrsig->value.empty())
    throw ProtocolError(std::string(kNoQrSession));
  qr_token_ = hash33(qrsig->value, 0);
  return image;
}

std::string QQSession::poll(const core::AbortCheck& abort_check) {
  const std::string body = get("https://" + std::string(LOGIN_HOST) + "/ptqrlogin",
                               {{"u1", "https://" + std::string(WEB_HOST) + "/"},
                                {"ptqrtoken", std::to_string(qr_token_)},
                                {"ptredirect", "0"},
                                {"h", "1"},
                                {"t", "1"},
                                {"g", "1"},
                                {"from_ui", "1"},
                                {"ptlang", "2052"},
                                {"action", "0-0-" + unix_millis()},
                                {"js_ver", "24082614"},
                                {"js_type", "1"},
                                {"login_sig", ""},
                                {"pt_uistyle", "40"},
                                {"aid", std::string(kAppId)},
                                {"daid", "5"},
                                {"o1v", "1"}},
                               kMaxBody, abort_check);
  // The parser below gets valid UTF-8 whatever bytes the service sent.
  const std::string text = core::sanitize_utf8(body);
  const auto arguments = callback_arguments(text);
  if (!arguments) throw ProtocolError(std::string(kBadPollReply));
  // The brackets turn the argument list into one array: "'66','0'" is parsed as ['66','0']. JSON5
  // is needed for the single quotes. A call without arguments gives an empty array, refused next.
  const Json args = core::parse_json5("[" + std::string(*arguments) + "]");
  if (args.empty()) throw ProtocolError(std::string(kBadPollReply));

  const std::string code = core::text_of(args[0]);
  // These codes go back to the caller with the account and token untouched, so it can ask again.
  if (code == "66" || code == "67" || code == "68" || code == "65") return code;
  if (code != "0") throw ProtocolError(login_failed_message(code));
  if (args.size() < 3) throw ProtocolError(std::string(kBadPollReply));

  // The redirect is fetched for the cookies it sets; its body is dropped.
  const std::string redirect = core::text_of(args[2]);
  get(redirect, {}, kMaxBody, abort_check);
  std::map<std::string, std::string, std::less<>> service_cookies;
  for (const auto& cookie : session_.cookies()) {
    if (!cookie.domain.ends_with(SERVICE_DOMAIN)) continue;
    // The lookup creates an empty entry, and an empty one may still be filled: for a name set on
    // several hosts, the first non-empty value in jar order wins.
    auto& value = service_cookies[cookie.name];
    if (value.empty()) value = cookie.value;
  }

  std::string uin = query_value(redirect, "uin");
  if (uin.empty()) {
    const auto found = service_cookies.find("uin");
    if (found != service_cookies.end()) uin = found->second;
  }
  // The leading letters 'o' are dropped, so "o12345" becomes "12345". A value of nothing else
  // becomes empty and fails the digits test.
  uin.erase(0, std::min(uin.find_first_not_of('o'), uin.size()));
  if (!is_ascii_digits(uin)) throw ProtocolError(std::string(kNoAccount));
  const auto p_skey = service_cookies.find("p_skey");
  if (p_skey == service_cookies.end() || p_skey->second.empty()) {
    throw ProtocolError(std::string(kNoSessionKey));
  }

  // The members are set only after account and session key are both found, so a login lacking
  // either leaves them as they were. The nickname is optional and empty when the reply has fewer
  // than six arguments.
  nickname_ = args.size() > 5 ? core::text_of(args[5]) : std::string();
  token_ = hash33(p_skey->second, 5381);
  uin_ = uin;
  session_.set_header("Referer", "https://" + std::string(WEB_HOST) + "/" + uin + "/");
  return "ok";
}

Json QQSession::data(std::string_view url, const core::Params& params,
                     const core::AbortCheck& abort_check) {
  // Invalid bytes are replaced first because decode_response() expects UTF-8.
  return decode_response(core::sanitize_utf8(get(url, params, kMaxBody, abort_check)));
}

void QQSession::close() {
  session_.close();
  // Only the token is forgotten here; uin() and nickname() still answer after closing.
  token_.reset();
}

}  // namespace velmora::protocol
