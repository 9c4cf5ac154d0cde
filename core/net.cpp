#include "core/net.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iterator>

#include "core/files.h"
#include "core/text.h"
#include "core/url.h"

namespace velmora::core {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlockSize = 65536;
constexpr const char* kFallbackCaBundle = "/etc/ssl/certs/ca-certificates.crt";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

void global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) throw NetworkError("libcurl could not be initialised");
}

bool same_name(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

// The whole file, or empty text when it cannot be read: an unreadable CA file is then refused
// like an empty one.
std::string read_or_empty(const std::string& path) {
  try {
    return read_file(path);
  } catch (const IOError&) {
    return {};
  }
}

// What one request gathers in libcurl's callbacks. The callbacks never throw into C code: they
// record why they stopped the transfer and get() raises afterwards.
struct Transfer {
  enum class Stop { kNone, kRedirect, kUnread, kStatus, kTooLarge, kSinkFailed };

  CURL* easy = nullptr;
  const RequestOptions* options = nullptr;
  std::string body;
  std::string block;
  std::size_t delivered = 0;
  int status = 0;
  std::optional<std::string> location;
  Stop stop = Stop::kNone;
  std::exception_ptr sink_error;
  bool connected = false;
  bool answered = false;  // a byte of the answer's head arrived
  Clock::time_point last_byte;
  curl_off_t received = 0;
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int on_prereq(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.last_byte = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Raw bytes that arrive without producing decoded output (TLS records, compressed data) still
// count as signs of life for the read time-out.
int on_progress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (now_received != t.received) {
    t.received = now_received;
    t.last_byte = Clock::now();
  }
  return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.answered = true;
  t.last_byte = Clock::now();
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // interim answers (1xx) and proxy tunnels: more headers follow
  t.status = static_cast<int>(status);
  curl_header* location = nullptr;
  if (is_redirect(t.status) &&
      curl_easy_header(t.easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
    // The body of a redirect is never read: stopping here closes the response.
    t.location = location->value;
    t.stop = Transfer::Stop::kRedirect;
    return 0;
  }
  if (t.status >= 400 && t.status <= 599 && t.options->raise_for_status) {
    t.stop = Transfer::Stop::kStatus;
    return 0;
  }
  if (t.status != 200 && t.options->body_of_200_only) {
    t.stop = Transfer::Stop::kUnread;
    return 0;
  }
  return n;
}

// The cap is checked here, on decoded bytes, because CURLOPT_MAXFILESIZE only sees a declared
// Content-Length and misses chunked and compressed bodies.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_byte = Clock::now();
  if (n > t.options->max_bytes - t.delivered) {
    t.stop = Transfer::Stop::kTooLarge;
    return 0;
  }
  t.delivered += n;
  if (!t.options->on_block) {
    t.body.append(data, n);
    return n;
  }
  try {
    t.block.append(data, n);
    std::size_t start = 0;
    while (t.block.size() - start >= kBlockSize) {
      t.options->on_block(std::string_view(t.block).substr(start, kBlockSize));
      start += kBlockSize;
    }
    t.block.erase(0, start);
  } catch (...) {
    t.sink_error = std::current_exception();
    t.stop = Transfer::Stop::kSinkFailed;
    return 0;
  }
  return n;
}

std::string describe(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') message += std::string(": ") + detail;
  return message;
}

[[noreturn]] void raise_curl_error(CURLcode code, const char* detail) {
  const std::string message = describe(code, detail);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:  // only the connect time-out is given to libcurl
      throw NetworkError(message, "ConnectTimeout");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      throw NetworkError(message, "ConnectError");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw ValueError("Invalid URL: " + message);
    default:
      throw NetworkError(message, "NetworkError");
  }
}

void check(CURLcode code) {
  if (code != CURLE_OK) raise_curl_error(code, nullptr);
}

// A kept-alive connection that the server closed just as it was reused (its idle time ran out)
// fails the request before any byte of an answer. libcurl retries that itself, but its count of
// such retries lasts as long as the handle (7.88 never resets it), so a long-lived client ends up
// failing them.
bool died_on_reuse(CURL* easy, CURLcode result, const Transfer& t) {
  if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR && result != CURLE_GOT_NOTHING) {
    return false;
  }
  long connects = -1;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  return connects == 0 && !t.answered && t.received == 0 && t.stop == Transfer::Stop::kNone;
}

Cookie parse_cookie_line(std::string_view line) {
  Cookie cookie;
  constexpr std::string_view kHttpOnly = "#HttpOnly_";
  if (line.substr(0, kHttpOnly.size()) == kHttpOnly) {
    cookie.http_only = true;
    line.remove_prefix(kHttpOnly.size());
  }
  std::vector<std::string_view> fields;
  while (fields.size() < 6) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    fields.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  if (fields.size() < 6) throw ValueError("malformed cookie line");
  fields.push_back(line);  // the value may hold anything but a line break
  std::string_view domain = fields[0];
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  cookie.domain = domain;
  cookie.include_subdomains = fields[1] == "TRUE";
  cookie.path = fields[2];
  cookie.secure = fields[3] == "TRUE";
  cookie.expires = std::strtoll(std::string(fields[4]).c_str(), nullptr, 10);
  cookie.name = fields[5];
  cookie.value = fields[6];
  return cookie;
}

std::string cookie_line(const Cookie& cookie) {
  for (const auto* text : {&cookie.domain, &cookie.path, &cookie.name, &cookie.value}) {
    if (text->find_first_of("\t\r\n") != std::string::npos) {
      throw ValueError("cookie fields may not hold tabs or line breaks");
    }
  }
  std::string line = cookie.http_only ? "#HttpOnly_" : "";
  if (cookie.include_subdomains) line += '.';
  line += cookie.domain;
  line += cookie.include_subdomains ? "\tTRUE\t" : "\tFALSE\t";
  line += cookie.path + (cookie.secure ? "\tTRUE\t" : "\tFALSE\t");
  line += std::to_string(cookie.expires) + '\t' + cookie.name + '\t' + cookie.value;
  return line;
}

}  // namespace

const NetSettings& NetSettings::from_environment() {
  static const NetSettings settings = [] {
    NetSettings read;
    if (const char* value = std::getenv("VELMORA_CONNECT_TO")) read.connect_to = value;
    if (const char* value = std::getenv("VELMORA_CA_FILE")) read.ca_file = value;
    return read;
  }();
  return settings;
}

std::string with_query(std::string_view url, const Params& params) {
  std::string out(url.substr(0, url.find('#')));
  if (params.empty()) return out;
  const auto question = out.find('?');
  if (question == std::string::npos) {
    out += '?';
  } else if (question + 1 != out.size() && out.back() != '&') {
    out += '&';
  }
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out += '&';
    first = false;
    out += form_encode(name) + '=' + form_encode(value);
  }
  return out;
}

struct HttpClient::Impl {
  ClientOptions options;
  Slist connect_to;  // before easy: the handle refers to it until it is cleaned up
  Easy easy;
  Multi multi;  // destroyed first; the easy handle is never left attached to it
  Headers headers;
  char error[CURL_ERROR_SIZE] = {};

  void open() {
    global_init();
    easy.reset(curl_easy_init());
    multi.reset(curl_multi_init());
    if (!easy || !multi) throw NetworkError("libcurl could not create a handle");
    CURL* h = easy.get();
    check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error));
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    check(curl_easy_setopt(h, CURLOPT_COOKIEFILE, ""));       // the in-memory cookie engine
    check(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""));  // every encoding libcurl decodes
    check(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kBlockSize)));
    check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(options.connect_timeout.count())));
    check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
    check(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq));
    check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
    if (!options.net.connect_to.empty()) {
      append(connect_to, "::" + options.net.connect_to);
      check(curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get()));
      // A redirected run talks to a local stand-in: no proxy of the environment may intervene.
      check(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    }
    if (!options.net.ca_file.empty()) trust_extra_ca();
  }

  // CURLOPT_CAINFO would replace the system's bundle; a blob of the system's bundle followed by
  // the extra CA adds to it instead (the blob takes the bundle file's place).
  void trust_extra_ca() {
    const std::string extra = read_or_empty(options.net.ca_file);
    if (extra.empty()) throw ValueError("the extra CA file cannot be read: " + options.net.ca_file);
    const char* bundle_path = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &bundle_path);
    std::string bundle = read_or_empty(bundle_path != nullptr ? bundle_path : kFallbackCaBundle);
    bundle += '\n';
    bundle += extra;
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
    check(curl_easy_setopt(easy.get(), CURLOPT_CAINFO_BLOB, &blob));
  }

  Slist header_list(const Headers& extra) const {
    Slist list;
    for (const auto& field : headers) {
      // A plain reference: clang 14 cannot capture structured bindings in a lambda.
      const std::string& name = field.first;
      const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& other) {
        return same_name(other.first, name);
      });
      if (!replaced) append(list, name + ": " + field.second);
    }
    // "Name;" is libcurl's spelling of a field sent with an empty value.
    for (const auto& [name, value] : extra)
      append(list, value.empty() ? name + ";" : name + ": " + value);
    return list;
  }

  // Drives the transfer through the multi handle so that every wait on the socket is bounded by
  // the read time-out: the loop wakes when it expires, not at libcurl's once-a-second progress
  // tick. It wakes at least once a second besides, and after every read, to ask the caller's
  // abort check; what the check throws leaves with the handle detached, which closes the
  // connection mid-answer.
  CURLcode perform(Transfer& t, bool& read_timed_out) {
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, easy.get()) != CURLM_OK)
      throw NetworkError("libcurl refused the request");
    CURLcode result = CURLE_OK;
    read_timed_out = false;
    for (;;) {
      int running = 0;
      const CURLMcode code = curl_multi_perform(m, &running);
      if (code != CURLM_OK) {
        curl_multi_remove_handle(m, easy.get());
        throw NetworkError(curl_multi_strerror(code));
      }
      if (running == 0) break;
      if (t.options->abort_check) {
        try {
          t.options->abort_check();
        } catch (...) {
          curl_multi_remove_handle(m, easy.get());
          throw;
        }
      }
      int wait_ms = 1000;
      if (t.connected) {
        const auto idle = Clock::now() - t.last_byte;
        if (idle >= options.read_timeout) {
          read_timed_out = true;
          break;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(options.read_timeout - idle).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 1, wait_ms));
      }
      curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    curl_multi_remove_handle(m, easy.get());
    return result;
  }
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->open();
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Response HttpClient::get(std::string_view url, const RequestOptions& options) {
  if (is_closed()) throw ValueError("the HTTP client is closed");
  Impl& impl = *impl_;
  CURL* h = impl.easy.get();
  Response response;
  response.url = with_query(url, options.params);

  Transfer t;
  const Slist headers = impl.header_list(options.headers);
  // However the request ends, thrown out of the transfer included, the handle keeps no pointer to
  // this call's header list or to its per-request settings.
  struct Reset {
    CURL* h;
    ~Reset() {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    }
  } reset{h};
  check(curl_easy_setopt(h, CURLOPT_URL, response.url.c_str()));
  check(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  check(curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, options.decode_content ? 1L : 0L));
  check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t));
  check(curl_easy_setopt(h, CURLOPT_PREREQDATA, &t));
  check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
  check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));

  // A reused connection that died before any answer was most likely closed by the server as it
  // idled, before the request reached it: the request goes out once more, on a new connection.
  bool read_timed_out = false;
  CURLcode result = CURLE_OK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    t = Transfer{};
    t.easy = h;
    t.options = &options;
    impl.error[0] = '\0';
    check(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, attempt == 0 ? 0L : 1L));
    result = impl.perform(t, read_timed_out);
    if (read_timed_out || !died_on_reuse(h, result, t)) break;
  }

  if (read_timed_out) {
    throw NetworkError(
        "no data received for " + std::to_string(impl.options.read_timeout.count()) + " ms",
        "ReadTimeout");
  }
  switch (t.stop) {
    case Transfer::Stop::kTooLarge:
      throw ResponseTooLarge(options.max_bytes);
    case Transfer::Stop::kSinkFailed:
      std::rethrow_exception(t.sink_error);
    case Transfer::Stop::kStatus: {
      // The host only: URLs of the service carry the account number in their query.
      SplitUrl parts;
      try {
        parts = split_url(response.url);
      } catch (const ValueError&) {
      }
      throw HttpStatusError("HTTP status " + std::to_string(t.status) + " from " + parts.host,
                            t.status);
    }
    case Transfer::Stop::kRedirect:
    case Transfer::Stop::kUnread:
    case Transfer::Stop::kNone:
      break;
  }
  if (t.stop == Transfer::Stop::kNone && result != CURLE_OK) raise_curl_error(result, impl.error);

  response.status = t.status;
  response.location = std::move(t.location);
  const char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
    response.content_type = content_type;
  }
  response.body_bytes = t.delivered;
  if (options.on_block && !t.block.empty()) options.on_block(t.block);
  response.body = std::move(t.body);
  return response;
}

void HttpClient::set_header(std::string_view name, std::string_view value) {
  auto& headers = impl_->headers;
  const auto found = std::find_if(headers.begin(), headers.end(),
                                  [&](const auto& field) { return same_name(field.first, name); });
  if (found != headers.end()) {
    found->second = value;
  } else {
    headers.emplace_back(name, value);
  }
}

void HttpClient::remove_header(std::string_view name) {
  std::erase_if(impl_->headers, [&](const auto& field) { return same_name(field.first, name); });
}

std::optional<std::string> HttpClient::header(std::string_view name) const {
  for (const auto& [field, value] : impl_->headers) {
    if (same_name(field, name)) return value;
  }
  return std::nullopt;
}

const Headers& HttpClient::headers_for_testing() const {
  return impl_->headers;
}

std::vector<Cookie> HttpClient::cookies() const {
  std::vector<Cookie> out;
  if (is_closed()) return out;
  curl_slist* raw = nullptr;
  check(curl_easy_getinfo(impl_->easy.get(), CURLINFO_COOKIELIST, &raw));
  const Slist list(raw);
  for (const curl_slist* item = list.get(); item != nullptr; item = item->next) {
    out.push_back(parse_cookie_line(item->data));
  }
  return out;
}

void HttpClient::add_cookies(const std::vector<Cookie>& cookies) {
  if (is_closed()) throw ValueError("the HTTP client is closed");
  for (const auto& cookie : cookies) {
    check(curl_easy_setopt(impl_->easy.get(), CURLOPT_COOKIELIST, cookie_line(cookie).c_str()));
  }
}

void HttpClient::set_cookies(const std::vector<Cookie>& cookies) {
  clear_cookies();
  add_cookies(cookies);
}

void HttpClient::clear_cookies() {
  if (is_closed()) return;
  check(curl_easy_setopt(impl_->easy.get(), CURLOPT_COOKIELIST, "ALL"));
}

void HttpClient::close() {
  if (is_closed()) return;
  clear_cookies();
  impl_->multi.reset();
  impl_->easy.reset();
}

bool HttpClient::is_closed() const {
  return !impl_ || !impl_->easy;
}

}  // namespace velmora::core
