// The HTTPS client: one libcurl handle per client (one client per thread) with its own cookie jar,
// default headers, connect and read time-outs, redirects left to the caller and bodies streamed in
// 64 KiB blocks under a byte cap. Where connections go and which CAs are trusted: NetSettings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace velmora::core {

// Ordered name/value pairs: query parameters and header fields keep the order they are given in.
using Params = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A caller's reason to give up a transfer under way (its stop event, its time budget): returns
// when the transfer may go on, throws when it must end.
using AbortCheck = std::function<void()>;

// Where connections go and what is trusted. Tests and demos point every connection at a local
// stand-in of the service without changing any host name or URL rule.
struct NetSettings {
  // "HOST:PORT" that every connection goes to, whatever the URL's host and port; empty: the URL's.
  std::string connect_to;
  // A PEM file of one more trusted CA, added to the system's store; empty: the system's store only.
  std::string ca_file;

  // VELMORA_CONNECT_TO and VELMORA_CA_FILE, read once on first use (the process's start-up).
  static const NetSettings& from_environment();
};

struct ClientOptions {
  NetSettings net = NetSettings::from_environment();
  // Limits the connection phase (TCP and TLS handshakes).
  std::chrono::milliseconds connect_timeout{10'000};
  // Limits each wait for bytes once connected: the request fails when no byte arrived for this
  // long.
  std::chrono::milliseconds read_timeout{20'000};
};

// One cookie of a jar, as libcurl's cookie engine keeps it.
struct Cookie {
  std::string domain;  // without a leading "."
  bool include_subdomains = false;
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::int64_t expires = 0;  // Unix time; 0 for a session cookie
  std::string name;
  std::string value;
};

struct RequestOptions {
  // Appended to the URL's own query in this order, each name and value form-encoded.
  Params params;
  // Sent on top of the client's default headers, replacing default fields of the same name.
  Headers headers;
  // The most body bytes accepted, counted after content decoding; one more fails the request
  // with ResponseTooLarge.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // When set, receives the body in blocks of 64 KiB (the last may be shorter) and Response::body
  // stays empty. An exception it throws ends the request and reaches the caller unchanged.
  std::function<void(std::string_view block)> on_block;
  // When set, consulted at least once a second for as long as the request runs (connecting,
  // waiting, and after every read from the socket), whatever the peer sends or withholds: an
  // exception it throws ends the request and reaches the caller unchanged. Each byte resets the
  // read time-out, so without it a peer that trickles its body keeps the request alive for good.
  AbortCheck abort_check;
  // Statuses 400 to 599 fail with HttpStatusError before the body is read; when false, such
  // responses are returned like any other.
  bool raise_for_status = true;
  // When true, only the body of a 200 answer is read: any other status that does not fail comes
  // back at once, as a redirect does, with its body unread and empty.
  bool body_of_200_only = false;
  // When false, the body arrives as sent: a content encoding is not undone (Accept-Encoding is
  // still offered) and max_bytes counts the bytes on the wire.
  bool decode_content = true;
};

struct Response {
  int status = 0;
  std::string url;  // the URL that was requested, query parameters included
  // The Location header of a redirect (301, 302, 303, 307, 308); its body is never read.
  std::optional<std::string> location;
  std::string content_type;
  std::string body;
  std::size_t body_bytes = 0;  // delivered body bytes after content decoding
};

// A body longer than RequestOptions::max_bytes; the transfer was cut off at that point.
class ResponseTooLarge : public HttpClientError {
 public:
  explicit ResponseTooLarge(std::size_t limit, SourceLocation where = SourceLocation::current())
      : HttpClientError("response body exceeds " + std::to_string(limit) + " bytes", where),
        limit_(limit) {}
  std::size_t limit() const noexcept { return limit_; }
  std::string_view kind() const noexcept override { return "ResponseTooLarge"; }
  std::string_view type_name() const noexcept override { return "velmora.core.ResponseTooLarge"; }

 private:
  std::size_t limit_;
};

// `url` with `params` appended to its query (form-encoded, in order) and its fragment dropped.
std::string with_query(std::string_view url, const Params& params);

// Not thread-safe: each thread uses its own client (copy the jar with cookies()/set_cookies()).
// Redirects are never followed; a redirect comes back as a Response with `location` set.
class HttpClient {
 public:
  // Fails with ValueError when the extra CA file of `options.net` cannot be read.
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one GET with the jar's cookies and the default headers; cookies the response sets
  // (redirects included) go into the jar. Fails with HttpStatusError (status 400 to 599, unless
  // disabled), NetworkError (kinds "ConnectError", "ConnectTimeout", "ReadTimeout",
  // "NetworkError"), ResponseTooLarge, ValueError for a URL that cannot be requested, or whatever
  // the options' on_block or abort_check throws (the connection is then closed).
  Response get(std::string_view url, const RequestOptions& options = {});

  // Default headers, sent on every request in this order. set_header replaces a field of the
  // same name (compared without regard to case) in place, or appends it.
  void set_header(std::string_view name, std::string_view value);
  void remove_header(std::string_view name);
  std::optional<std::string> header(std::string_view name) const;
  const Headers& headers_for_testing() const;

  // The jar. add_cookies merges (a cookie of the same domain, path and name is replaced);
  // set_cookies makes the jar exactly `cookies` (a copy of another client's jar).
  std::vector<Cookie> cookies() const;
  void add_cookies(const std::vector<Cookie>& cookies);
  void set_cookies(const std::vector<Cookie>& cookies);
  void clear_cookies();

  // Empties the jar and releases the handle and its connections. Later requests fail with
  // ValueError.
  void close();
  bool is_closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::core
