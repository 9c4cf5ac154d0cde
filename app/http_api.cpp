#include "app/http_api.h"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "app/browser.h"
#include "app/startup.h"
#include "archive/accounts.h"
#include "collect/deep_history.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "export/export_folders.h"
#include "export/exporting.h"
#include "media/emoji.h"
#include "media/image_check.h"
#include "media/thumbnails.h"
#include "read/archive_view.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Every connection has a thread of its own (a connection holds its thread while it waits for a
// request, so a shared pool lets idle or slow clients starve the state route), up to a cap.
// Between requests a connection waits at most the keep-alive; a request's head and body must
// arrive within kRequestReadTime in all, however the bytes trickle in.
constexpr std::size_t kMaxConnections = 2048;
constexpr time_t kKeepAliveSeconds = 2;
constexpr auto kRequestReadTime = std::chrono::seconds(5);
constexpr auto kIdleThreadTime = std::chrono::seconds(10);
constexpr std::size_t kMaxBodyBytes = 65'536;

// Scripts and styles load only from this server's own files, so inline ones in the page would be
// blocked by the browser. Images may also be data: URLs, and no other page may frame this one.
constexpr std::string_view kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'";

// Both bounds are inclusive, and only ASCII digits count, whatever the locale.
bool is_digits(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Exactly 32 lower-case hexadecimal digits; upper case is refused rather than folded.
bool is_media_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Equal texts, in a time that depends on the lengths only.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // The early exit tells only that the lengths differ. protect() has already made both sides
  // equally long, so there the loop below always runs.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered with OR and never leave the loop early: one differing bit at any
    // position keeps diff non-zero to the end.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// application/json or application/<anything>+json, parameters allowed.
bool is_json_type(std::string_view content_type) {
  const std::string type = core::ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json") &&
         type.size() > std::string_view("application/+json").size();
}

// A whole number from a query or body text: optional sign and decimal digits only.
std::optional<std::int64_t> whole_number(std::string_view text) {
  text = trim(text);
  // from_chars understands a minus but not a plus, so the plus is taken off by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must consume the whole text: " 12 " gives 12, while "12a", "1.5", an empty text and
  // a number too large for 64 bits all give nothing.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Fractions are cut toward zero, so 6.9 gives 6. The range keeps the cast defined and stays
    // below 2^53, where doubles still hold every whole number; NaN fails both comparisons and
    // gives nothing.
    if (number >= -9e15 && number <= 9e15) return static_cast<std::int64_t>(number);
    return std::nullopt;
  }
  if (value.is_string()) return whole_number(std::string_view(value.get_ref<const std::string&>()));
  return std::nullopt;
}

// Whether `inner` lies inside `outer` (both resolved), component by component: a sibling whose
// name merely starts with the folder's does not count.
bool inside(const fs::path& outer, const fs::path& inner) {
  // Compares names only and touches no disk, which is why both paths must be resolved beforehand.
  // "/a/b" against "/a/bc/x" stops at "b" versus "bc" and gives false.
  auto a = outer.begin();
  auto b = inner.begin();
  for (; a != outer.end(); ++a, ++b) {
    if (b == inner.end() || *a != *b) return false;
  }
  // Something must remain of the inner path: the folder is not inside itself.
  return b != inner.end();
}

// `file` with every link resolved, when that is a regular file inside `folder` (resolved as well):
// a link planted in a folder a route reads must not lead it anywhere else.
std::optional<fs::path> resolved_inside(const fs::path& folder, const fs::path& file) {
  std::error_code error;
  const fs::path outer = fs::canonical(folder, error);
  if (error) return std::nullopt;
  fs::path inner = fs::canonical(file, error);
  if (error || !inside(outer, inner) || !fs::is_regular_file(inner, error)) return std::nullopt;
  return inner;
}

std::string image_type(const fs::path& file) {
  const std::string ext = core::ascii_lower(file.extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

void send_json(httplib::Response& res, const Json& value, int status = 200) {
  res.status = status;
  res.set_content(core::dump_line(value), "application/json");
}

void send_error(httplib::Response& res, int status, std::string_view message) {
  send_json(res, Json{{"error", std::string(message)}}, status);
}

void send_ok(httplib::Response& res, const Json& ok = true) {
  send_json(res, Json{{"ok", ok}});
}

// The deep scan summary of the stored state, or absent when there is none.
std::optional<Json> deep_scan_summary(archive::Connection& db) {
  // Without a stored state the answer omits deep_scan altogether instead of sending an empty
  // object.
  const std::optional<Json> stored = collect::load_state(db);
  if (!stored) return std::nullopt;
  const Json& state = *stored;
  const Json& tasks = core::as_list(core::member_or_null(state, "tasks"));
  const Json& index = core::member_or_null(state, "index");
  // An index that is not an integer counts as 0 for choosing the label, while "segment" below
  // still carries the stored value as it is.
  const std::int64_t at = index.is_number_integer() ? index.get<std::int64_t>() : 0;
  Json label;
  // The index points at the segment being scanned. With 5 tasks, index 4 takes the last task's
  // label; index 5 is past the end, and the label then depends on whether failed segments wait for
  // a retry.
  if (at >= 0 && static_cast<std::size_t>(at) < tasks.size()) {
    label = core::member_or_null(core::as_object(tasks[static_cast<std::size_t>(at)]), "label");
  } else {
    label =
        core::is_empty(core::member(state, "retry_tasks")) ? "全部分段已扫描" : "等待失败分段重试";
  }
  const Json& raw_cards = core::member_or_null(state, "raw_cards");
  Json out = core::object_with_room(7);
  out["segment"] = index;
  out["total"] = tasks.size();
  out["page"] = core::member_or_null(state, "page");
  out["complete"] = core::member_or_null(state, "complete");
  out["requests"] = core::member_or_null(state, "requests");
  out["raw_cards"] = raw_cards.is_null() ? Json(0) : raw_cards;
  out["label"] = std::move(label);
  return out;
}

// An absent value is written as null, so the key is present in the answer either way.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json text_list(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const std::string& value : values) out.push_back(value);
  return out;
}

// One request's reads and the answer's writes on a connection, as httplib's own socket stream
// makes them, with two bounds of our own: no read waits past the request's deadline, and none
// goes on once the server stops.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int sock, int stopped, time_t read_seconds, time_t write_seconds,
                std::chrono::steady_clock::time_point deadline)
      : sock_(sock),
        stopped_(stopped),
        read_timeout_(std::chrono::seconds(read_seconds)),
        write_timeout_(std::chrono::seconds(write_seconds)),
        deadline_(deadline) {}

  bool is_readable() const override {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{sock_, POLLIN, 0}, {stopped_, POLLIN, 0}};
    const int ready = poll_retrying(fds, 2, std::min(left, read_timeout_));
    return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }

  bool is_writable() const override {
    pollfd fd{sock_, POLLOUT, 0};
    return poll_retrying(&fd, 1, write_timeout_) > 0 && peer_alive();
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (offset_ < filled_) {
      const std::size_t n = std::min(size, filled_ - offset_);
      std::memcpy(ptr, buffer_.data() + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    offset_ = filled_ = 0;
    if (size >= buffer_.size()) return receive(ptr, size);
    const ssize_t n = receive(buffer_.data(), buffer_.size());
    if (n <= 0) return n;
    const std::size_t given = std::min(size, static_cast<std::size_t>(n));
    std::memcpy(ptr, buffer_.data(), given);
    offset_ = given;
    filled_ = static_cast<std::size_t>(n);
    return static_cast<ssize_t>(given);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

  static int poll_retrying(pollfd* fds, nfds_t count, std::chrono::milliseconds timeout) {
    int ready;
    do {
      ready = ::poll(fds, count, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    return ready;
  }

 private:
  ssize_t receive(char* ptr, std::size_t size) const {
    ssize_t n;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // As httplib asks before each write: nothing to read yet, or something (not the end) waiting.
  bool peer_alive() const {
    pollfd fd{sock_, POLLIN, 0};
    const int ready = poll_retrying(&fd, 1, std::chrono::milliseconds(0));
    if (ready == 0) return true;
    if (ready < 0 && errno == EBADF) return false;
    char byte;
    return ::recv(sock_, &byte, 1, MSG_PEEK) > 0;
  }

  template <typename Lookup>
  void address(Lookup lookup, std::string& ip, int& port) const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (lookup(sock_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(service);
  }

  int sock_;
  int stopped_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::chrono::steady_clock::time_point deadline_;
  std::array<char, 4096> buffer_{};
  std::size_t offset_ = 0;
  std::size_t filled_ = 0;
};

// Set on the accepting thread while it hands a connection over the cap back to be closed unread.
thread_local bool refusing_connection = false;
// Set by a route whose request body was left unread or half read: the connection ends after the
// answer, since what follows on it is no request.
thread_local bool close_after_answer = false;

// httplib's task queue, as a thread for every connection: threads are made when none is free,
// kept kIdleThreadTime for the next connection, and never more than `cap` at once (a connection
// past that is closed at once).
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t cap) : cap_(cap) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    for (const auto& done : finished_) {
      done->join();
      threads_.erase(done);
    }
    finished_.clear();
    if (jobs_.size() < idle_) {
      jobs_.push_back(std::move(fn));
      wake_.notify_one();
      return;
    }
    if (threads_.size() >= cap_) {
      lock.unlock();
      refusing_connection = true;
      fn();
      refusing_connection = false;
      return;
    }
    threads_.emplace_back();
    const auto self = std::prev(threads_.end());
    *self = std::thread([this, self, fn = std::move(fn)]() mutable { work(self, std::move(fn)); });
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      down_ = true;
    }
    wake_.notify_all();
    // No enqueue follows a shutdown, and workers only add to finished_: the list holds still.
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  using Threads = std::list<std::thread>;

  void work(Threads::iterator self, std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait_for(lock, kIdleThreadTime, [this] { return !jobs_.empty() || down_; });
      --idle_;
      if (jobs_.empty()) {
        if (!down_) finished_.push_back(self);
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  const std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Threads threads_;                          // GUARDED_BY(mutex_)
  std::vector<Threads::iterator> finished_;  // GUARDED_BY(mutex_): ended, not yet joined
  std::deque<std::function<void()>> jobs_;   // GUARDED_BY(mutex_)
  std::size_t idle_ = 0;                     // GUARDED_BY(mutex_)
  bool down_ = false;                        // GUARDED_BY(mutex_)
};

// As many connections as the descriptor limit leaves room for, raising the soft limit first when
// the hard one allows.
std::size_t connection_cap() {
  constexpr rlim_t kSpare = 256;  // archive connections, photo files, the service's sockets
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  const rlim_t wanted = kMaxConnections + kSpare;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  if (limit.rlim_cur <= kSpare + 64) return 64;
  return std::min<std::size_t>(kMaxConnections, limit.rlim_cur - kSpare);
}

// httplib's server with its connection loop replaced (the loop is all httplib lets a subclass
// change): a thread per connection, the keep-alive wait in one poll instead of a poll every 10 ms,
// a deadline for reading each request, and every waiting connection woken when the server stops.
class GuardedServer final : public httplib::Server {
 public:
  GuardedServer() : stopped_(::eventfd(0, EFD_CLOEXEC)) {
    if (!stopped_.is_open()) throw std::runtime_error("cannot create an event descriptor");
    const std::size_t cap = connection_cap();
    new_task_queue = [cap] { return new ConnectionThreads(cap); };
  }

  // A longer queue of connections not yet accepted than httplib's 5, so that a burst of
  // connections is not answered with dropped handshakes (a second's wait each). Call after binding.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  // Ends the serving loop and every wait for a request; an answer being made is still sent.
  void halt() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopped_.get(), &one, sizeof one);
    stop();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ret = false;
    if (!refusing_connection) {
      for (std::size_t count = keep_alive_max_count_;
           count > 0 && svr_sock_ != INVALID_SOCKET && next_request(sock); --count) {
        RequestStream stream(sock, stopped_.get(), read_timeout_sec_, write_timeout_sec_,
                             std::chrono::steady_clock::now() + kRequestReadTime);
        bool connection_closed = false;
        close_after_answer = false;
        ret = process_request(stream, count == 1, connection_closed, nullptr);
        if (!ret || connection_closed || close_after_answer) break;
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // Whether the client sent something (or closed) within the keep-alive before the server stopped.
  bool next_request(socket_t sock) const {
    pollfd fds[2] = {{sock, POLLIN, 0}, {stopped_.get(), POLLIN, 0}};
    const int ready =
        RequestStream::poll_retrying(fds, 2, std::chrono::seconds(keep_alive_timeout_sec_));
    return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }

  core::Fd stopped_;  // an eventfd, readable once the server stops
};

}  // namespace

// The permitted characters need no percent-encoding, so the token can stand in a URL path as it is
// and compare equal to the path httplib has decoded.
bool valid_token(std::string_view token) {
  return token.size() >= 32 && token.size() <= 128 &&
         std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

struct LocalServer::Impl {
  Impl(Controller& controller, ServerOptions options, std::string prefix)
      : controller(controller), options(std::move(options)), prefix(std::move(prefix)) {}

  enum class Method { Get, Post };
  using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&,
                                 std::string_view rest);

  Controller& controller;
  ServerOptions options;
  std::string prefix;
  int port = 0;
  read::ArchiveView view;
  GuardedServer server;
  std::thread loop;

  void configure() {
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    // An answer goes out in two writes (head, then body): with Nagle's algorithm the body waits
    // for the client's delayed acknowledgement of the head, about 40 ms on every large answer.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(kMaxBodyBytes);
    // No request log: nothing is written per request.
    server.set_logger([](const httplib::Request&, const httplib::Response&) {});
    // The checks run before routing; httplib reads a body only after this handler, so the routes
    // themselves are one catch-all per method that dispatches by our own table.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Compressing for a reader on the same machine only costs time (brotli takes longer than
      // the whole state answer): httplib compresses whatever the client accepts, so the request
      // (a mutable object that httplib hands out as const) forgets what it accepts.
      auto& request = const_cast<httplib::Request&>(req);
      request.headers.erase("Accept-Encoding");
      // HTTP/1.1 reads a request with neither a length nor a framing as one without a body;
      // httplib would wait for the client to close (and answer 400 when it does not).
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        request.headers.emplace("Content-Length", "0");
      }
      return protect(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
    });
    const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      route(req, res, std::string_view(req.path).substr(prefix.size()));
    };
    // Methods that carry a body read it here, so that the cap counts the bytes received: httplib
    // applies its own limit to a declared length only, and takes a chunked body whole.
    const auto read_body = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      std::string body;
      bool too_large = false;
      const bool whole = reader([&](const char* data, std::size_t size) {
        // Past the cap the rest is still read (and dropped), so that the connection stays in
        // step for its next request; the request's deadline bounds how long that may take.
        if (too_large || body.size() + size > kMaxBodyBytes) {
          too_large = true;
          body.clear();
        } else {
          body.append(data, size);
        }
        return true;
      });
      if (!whole) close_after_answer = true;
      if (too_large) return void(res.status = 413);
      if (!whole) return;  // httplib's status: 413 for a declared length over the cap, else 400
      const_cast<httplib::Request&>(req).body = std::move(body);
      route(req, res, std::string_view(req.path).substr(prefix.size()));
    };
    server.Get(".*", dispatch);
    server.Post(".*", read_body);
    server.Put(".*", read_body);
    server.Patch(".*", read_body);
    server.Delete(".*", read_body);
    server.Options(".*", dispatch);
    server.set_post_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { headers(req, res); });
    // httplib's own answer would carry the exception's text.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.body.clear();
          res.set_content("", "text/plain");
        });
  }

  // The host a browser names when it really talks to this server.
  bool own_host(const std::string& host) const {
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }

  // The checks before routing: false with the refusal's status set.
  bool protect(const httplib::Request& req, httplib::Response& res) {
    // Two hosts name no one origin: which one a proxy or a browser believes is anyone's guess.
    if (req.get_header_value_count("Host") > 1) {
      res.status = 400;
      return false;
    }
    const std::string host = req.get_header_value("Host");
    if (!own_host(host)) {
      res.status = 403;
      return false;
    }
    const std::string& path = req.path;
    const std::string_view with_slash = std::string_view(path).substr(0, prefix.size() + 1);
    if (path.size() <= prefix.size() ||
        !constant_time_equal(with_slash, std::string_view(prefix + "/"))) {
      res.status = 404;
      return false;
    }
    if (req.method == "POST") {
      if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
        res.status = 403;
        return false;
      }
      if (!is_json_type(req.get_header_value("Content-Type"))) {
        res.status = 415;
        return false;
      }
    }
    return true;
  }

  void route(const httplib::Request& req, httplib::Response& res, std::string_view rest) {
    struct Route {
      std::string_view path;
      bool is_prefix;
      Method method;
      Handler handler;
    };
    static const Route kRoutes[] = {
        {"/", false, Method::Get, &Impl::index},
        {"/assets/", true, Method::Get, &Impl::asset},
        {"/api/state", false, Method::Get, &Impl::state},
        {"/api/memories", false, Method::Get, &Impl::memories},
        {"/api/random", false, Method::Get, &Impl::random},
        {"/api/people", false, Method::Get, &Impl::people},
        {"/api/post", false, Method::Get, &Impl::post},
        {"/api/accounts", false, Method::Get, &Impl::accounts},
        {"/api/accounts/select", false, Method::Post, &Impl::select_account},
        {"/api/qr/refresh", false, Method::Post, &Impl::refresh_qr},
        {"/api/start", false, Method::Post, &Impl::start},
        {"/api/media/retry", false, Method::Post, &Impl::retry_media},
        {"/api/upgrade", false, Method::Post, &Impl::upgrade},
        {"/api/relogin", false, Method::Post, &Impl::relogin},
        {"/api/stop", false, Method::Post, &Impl::stop},
        {"/api/export", false, Method::Post, &Impl::export_},
        {"/api/open-export", false, Method::Post, &Impl::open_export},
        {"/api/exports", false, Method::Get, &Impl::list_exports},
        {"/api/exports/open", false, Method::Post, &Impl::open_listed_export},
        {"/api/exports/remove", false, Method::Post, &Impl::remove_listed_export},
        {"/media/", true, Method::Get, &Impl::media},
        {"/emoji/", true, Method::Get, &Impl::emoji},
        {"/avatar/", true, Method::Get, &Impl::avatar},
    };
    for (const Route& route : kRoutes) {
      const bool match = route.is_prefix
                             ? rest.starts_with(route.path) && rest.size() > route.path.size()
                             : rest == route.path;
      if (!match) continue;
      const std::string_view wanted = route.method == Method::Get ? "GET" : "POST";
      if (req.method != wanted) {
        res.status = 405;
        return;
      }
      (this->*route.handler)(req, res, route.is_prefix ? rest.substr(route.path.size()) : rest);
      return;
    }
    res.status = 404;
  }

  // Cache and security headers on every answer, errors included.
  void headers(const httplib::Request& req, httplib::Response& res) const {
    const std::string& path = req.path;
    // The default for the page, the API and media answers that miss the condition below: stored
    // nowhere, so each poll sees fresh state.
    std::string cache = "no-store";
    // Avatars and emoji may be reused by the browser for one day.
    if (path.starts_with(prefix + "/avatar/") || path.starts_with(prefix + "/emoji/")) {
      cache = "private, max-age=86400";
    } else if (path.starts_with(prefix + "/media/") && res.status == 200 &&
               !req.get_param_value("v").empty()) {
      // A year, for a found photo whose address carries a non-empty v: another v is another
      // address and is fetched anew. A 404 keeps no-store, so a photo saved later shows up at the
      // next request.
      cache = "private, max-age=31536000, immutable";
    }
    res.set_header("Cache-Control", cache);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", std::string(kCsp));
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
  }

  fs::path ui() const { return options.ui.empty() ? ui_dir() : options.ui; }

  void send_file(httplib::Response& res, const fs::path& file, const std::string& type) {
    res.status = 200;
    res.set_content(core::read_file(file), type);
  }

  // The body of a command that reads one: a JSON object, else absent (the caller answers 400).
  static std::optional<Json> body_object(const httplib::Request& req) {
    // Malformed JSON and well-formed JSON that is no object, such as a list, both come back as
    // absent.
    try {
      Json body = core::parse_json(req.body);
      if (body.is_object()) return body;
    } catch (const core::ValueError&) {
    }
    return std::nullopt;
  }

  void index(const httplib::Request&, httplib::Response& res, std::string_view) {
    send_file(res, ui() / "index.html", "text/html; charset=utf-8");
  }

  void asset(const httplib::Request&, httplib::Response& res, std::string_view name) {
    // The two names are compared, never joined to a path, so no request can reach another file in
    // the folder.
    if (name == "app.js") return send_file(res, ui() / "app.js", "text/javascript; charset=utf-8");
    if (name == "app.css") return send_file(res, ui() / "app.css", "text/css; charset=utf-8");
    res.status = 404;
  }

  void state(const httplib::Request& req, httplib::Response& res, std::string_view) {
    read::TimelineQuery query;
    query.search = req.get_param_value("search");
    query.year = req.get_param_value("year");
    query.category = req.get_param_value("category");
    query.photos_only = req.get_param_value("photos") == "1";
    // Beyond the listed parameters: the forgiving search, a month of the year, unsaved photos,
    // one person's posts, and the facets.
    query.q = req.get_param_value("q");
    query.unsaved = req.get_param_value("unsaved") == "1";
    query.facets = req.get_param_value("facets") == "1";
    if (req.has_param("person")) {
      query.person = req.get_param_value("person");
      if (!is_digits(query.person, 1, 15)) return void(res.status = 400);
    }
    if (req.has_param("month")) {
      const std::string& month = req.get_param_value("month");
      if (!is_digits(month, 1, 2) || !is_digits(query.year, 4, 4)) return void(res.status = 400);
      query.month = std::stoi(month);
      if (query.month < 1 || query.month > 12) return void(res.status = 400);
    }
    if (req.has_param("limit")) {
      const auto limit = whole_number(std::string_view(req.get_param_value("limit")));
      if (!limit) return void(res.status = 400);
      query.limit = std::clamp<std::int64_t>(*limit, 1, 100);
    }
    if (req.has_param("offset")) {
      const auto offset = whole_number(std::string_view(req.get_param_value("offset")));
      if (!offset) return void(res.status = 400);
      query.offset = std::max<std::int64_t>(*offset, 0);
    }

    ControllerState fields = controller.state();
    // A selected archive that cannot be read (damaged, truncated) still lets the state answer, so
    // that the user reads why in `message` and `error` and can switch to another archive.
    std::string members(kNoArchiveMembers);
    if (fields.account) {
      try {
        members = archive_members(*fields.account, query);
      } catch (const core::Error& error) {
        const std::string why = unreadable_archive_message(*fields.account, error);
        if (!fields.active) fields.message = why;
        members = std::string(kNoArchiveMembers) + ", \"error\": " + core::dump_line(Json(why));
      }
    }
    Json out = core::object_with_room(13);
    out["active"] = fields.active;
    out["phase"] = std::move(fields.phase);
    out["message"] = std::move(fields.message);
    out["mode"] = std::move(fields.mode);
    out["media_running"] = text_list(fields.media_running);
    out["media_queued"] = text_list(fields.media_queued);
    out["qr"] = optional_text(fields.qr);
    out["account"] = optional_text(fields.account);
    out["nickname"] = std::move(fields.nickname);
    out["events"] = std::move(fields.events);
    out["task_account"] = optional_text(fields.task_account);
    out["outcome"] = optional_text(fields.outcome);
    out["progress"] = std::move(fields.progress);

    // One object written in three pieces: the controller's members, the archive's (cached) and,
    // beyond the listed members, the last export's index.html for the page's "open" button.
    std::string body = core::dump_line(out);
    body.pop_back();
    body += ", ";
    body += members;
    body += ", \"output\": ";
    body += core::dump_line(optional_text(fields.output));
    body += '}';
    res.status = 200;
    res.set_content(std::move(body), "application/json");
  }

  // The archive's members of the state answer when the account has no archive (yet).
  static constexpr std::string_view kNoArchiveMembers =
      R"("posts": [], "total": 0, "years": [], "stats": {})";

  // The archive's members of the state answer as JSON text without braces (posts, total, years,
  // category_counts, stats and, once a deep scan has stored its state, deep_scan) for the page
  // `query` asks of `account`. Answers made for the archive's current revision are kept, so that
  // a poll that finds nothing changed neither opens the archive nor writes its posts again.
  std::string archive_members(const std::string& account, const read::TimelineQuery& query) {
    const fs::path folder = controller.root() / account;
    std::error_code error;
    if (!fs::is_regular_file(folder / archive::kArchiveFile, error)) {
      return std::string(kNoArchiveMembers);
    }
    // Taken before any read: a write that lands during the reads below then shows as a newer
    // revision at the next poll instead of hiding behind this one.
    read::Revision current = read::revision(folder);
    std::string key = query_key(query);
    {
      std::lock_guard lock(members_mutex);
      for (const KeptMembers& kept : kept_members) {
        if (kept.account == account && kept.query == key && kept.revision == current) {
          return kept.text;
        }
      }
    }

    std::optional<ReadHandle> handle = controller.read_archive(account);
    if (!handle) return std::string(kNoArchiveMembers);
    Json page = view.page(handle->root, handle->db, query);
    Json members = core::object_with_room(6);
    members["posts"] = std::move(page["posts"]);
    members["total"] = std::move(page["total"]);
    members["years"] = std::move(page["years"]);
    members["category_counts"] = std::move(page["category_counts"]);
    members["stats"] = std::move(page["stats"]);
    if (std::optional<Json> deep = deep_scan_summary(handle->db)) members["deep_scan"] = *deep;
    for (const char* extra : {"facets", "saved_photos", "matches"}) {
      if (page.contains(extra)) members[extra] = std::move(page[extra]);
    }
    handle->db.close();
    // The first search of this archive then finds its index read.
    view.prepare_search(handle->root);
    std::string text = core::dump_line(members);
    text = text.substr(1, text.size() - 2);

    std::lock_guard lock(members_mutex);
    std::erase_if(kept_members, [&](const KeptMembers& kept) {
      return kept.account != account || kept.revision != current || kept.query == key;
    });
    if (kept_members.size() >= kKeptAnswers) kept_members.pop_back();
    kept_members.push_front(KeptMembers{account, std::move(current), std::move(key), text});
    return text;
  }

  static std::string query_key(const read::TimelineQuery& query) {
    std::string key = std::to_string(query.limit) + ',' + std::to_string(query.offset) + ',' +
                      (query.photos_only ? '1' : '0') + (query.unsaved ? '1' : '0') +
                      (query.facets ? '1' : '0') + ',' + std::to_string(query.month);
    for (const std::string* part :
         {&query.year, &query.category, &query.search, &query.q, &query.person}) {
      key += '\0';
      key += *part;
    }
    return key;
  }

  // A few pages of the current revision (tabs may show different pages or searches).
  static constexpr std::size_t kKeptAnswers = 8;
  // One finished page: `text` is valid only for exactly this account, revision and query.
  struct KeptMembers {
    std::string account;
    read::Revision revision;
    std::string query;
    std::string text;
  };
  std::mutex members_mutex;
  std::deque<KeptMembers> kept_members;  // GUARDED_BY(members_mutex), the newest first

  // ---- Reading the archive beyond the state: memories, a random post, people, one post. ----
  // Each answers for the selected account, through a read-only handle of its own.

  // A query parameter read as a whole number bounded to [min, max], `fallback` when absent;
  // nullopt for a value that is no whole number (the route answers 400).
  static std::optional<std::int64_t> bounded(const httplib::Request& req, const char* name,
                                             std::int64_t fallback, std::int64_t min,
                                             std::int64_t max) {
    if (!req.has_param(name)) return fallback;
    const auto value = whole_number(std::string_view(req.get_param_value(name)));
    if (!value) return std::nullopt;
    return std::clamp(*value, min, max);
  }

  // The selected account's read-only handle, or nullopt without an archive.
  std::optional<ReadHandle> archive_handle() {
    const std::optional<std::string> account = controller.account();
    if (!account) return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(controller.root() / *account / archive::kArchiveFile, error)) {
      return std::nullopt;
    }
    return controller.read_archive(*account);
  }

  void memories(const httplib::Request& req, httplib::Response& res, std::string_view) {
    read::MemoriesQuery query;
    // Today in Asia/Shanghai, unless the request names a day ("MM-DD", or "YYYY-MM-DD" which
    // also names the year remembered from).
    std::string date =
        core::format_in_shanghai(static_cast<std::int64_t>(std::time(nullptr)), "%Y-%m-%d");
    query.reference_year = std::stoi(date.substr(0, 4));
    date = date.substr(5);
    if (req.has_param("date")) {
      std::string asked = req.get_param_value("date");
      if (asked.size() == 10 && is_digits(asked.substr(0, 4), 4, 4) && asked[4] == '-') {
        query.reference_year = std::stoi(asked.substr(0, 4));
        asked = asked.substr(5);
      }
      date = asked;
    }
    static constexpr int kDays[] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (date.size() != 5 || date[2] != '-' || !is_digits(date.substr(0, 2), 2, 2) ||
        !is_digits(date.substr(3), 2, 2)) {
      return void(res.status = 400);
    }
    query.month = std::stoi(date.substr(0, 2));
    query.day = std::stoi(date.substr(3));
    if (query.month < 1 || query.month > 12 || query.day < 1 || query.day > kDays[query.month]) {
      return void(res.status = 400);
    }
    const std::optional<std::int64_t> limit = bounded(req, "limit", 50, 1, 100);
    if (!limit) return void(res.status = 400);
    query.limit = *limit;
    std::optional<ReadHandle> handle = archive_handle();
    if (!handle) {
      return send_json(res, Json{{"date", date},
                                 {"shown", nullptr},
                                 {"is_today", false},
                                 {"reference_year", query.reference_year},
                                 {"total", 0},
                                 {"groups", Json::array()}});
    }
    Json answer = view.memories(handle->root, handle->db, query);
    handle->db.close();
    send_json(res, answer);
  }

  void random(const httplib::Request&, httplib::Response& res, std::string_view) {
    std::optional<ReadHandle> handle = archive_handle();
    if (!handle) return send_json(res, Json{{"post", nullptr}});
    Json post = view.random_post(handle->root, handle->db);
    handle->db.close();
    send_json(res, Json{{"post", std::move(post)}});
  }

  void people(const httplib::Request& req, httplib::Response& res, std::string_view) {
    read::PeopleQuery query;
    query.q = req.get_param_value("q");
    const std::optional<std::int64_t> limit = bounded(req, "limit", 50, 1, 200);
    const std::optional<std::int64_t> offset =
        bounded(req, "offset", 0, 0, std::numeric_limits<std::int64_t>::max());
    if (!limit || !offset) return void(res.status = 400);
    query.limit = *limit;
    query.offset = *offset;
    std::optional<ReadHandle> handle = archive_handle();
    if (!handle) return send_json(res, Json{{"people", Json::array()}, {"total", 0}});
    Json answer = view.people(handle->root, handle->db, query);
    handle->db.close();
    send_json(res, answer);
  }

  void post(const httplib::Request& req, httplib::Response& res, std::string_view) {
    const std::string id = req.get_param_value("id");
    if (!is_media_id(id)) return void(res.status = 400);  // post ids have the same form
    std::optional<ReadHandle> handle = archive_handle();
    if (!handle) return void(res.status = 404);
    std::optional<Json> answer = view.post(handle->root, handle->db, id);
    handle->db.close();
    if (!answer) return void(res.status = 404);
    send_json(res, *answer);
  }

  // The profiles are read from the data root at each request; "selected" is null when no account
  // is chosen.
  void accounts(const httplib::Request&, httplib::Response& res, std::string_view) {
    send_json(res, Json{{"accounts", archive::profiles(controller.root())},
                        {"selected", optional_text(controller.account())}});
  }

  void select_account(const httplib::Request& req, httplib::Response& res, std::string_view) {
    const std::optional<Json> body = body_object(req);
    if (!body) return void(res.status = 400);
    const Json& uin = core::member_or_null(*body, "uin");
    try {
      // A missing or non-string uin is passed on as an empty text, which switch_account refuses
      // like any other malformed number, so the page gets its message with the 400.
      controller.switch_account(uin.is_string() ? uin.get<std::string>() : std::string());
    } catch (const core::ValueError& error) {
      return send_error(res, 400, error.what());
    }
    send_ok(res);
  }

  void refresh_qr(const httplib::Request&, httplib::Response& res, std::string_view) {
    if (!controller.request_qr_refresh()) return send_error(res, 409, "请先打开扫码窗口");
    send_ok(res);
  }

  void start(const httplib::Request& req, httplib::Response& res, std::string_view) {
    const std::optional<Json> body = body_object(req);
    if (!body) return void(res.status = 400);
    // A default applies only when the key is absent. A present value of the wrong kind turns into
    // something the check below refuses: "mode": 3 becomes an empty text and ends as 400.
    const Json* workers_value = core::member(*body, "workers");
    // Six workers when none are named. whole_number also takes "6" as text and cuts 6.9 to 6.
    const std::optional<std::int64_t> workers =
        workers_value ? whole_number(*workers_value) : std::optional<std::int64_t>(6);
    const Json* mode_value = core::member(*body, "mode");
    const Json* intent_value = core::member(*body, "intent");
    // During a task the default is the running mode, so a start that only changes the workers of a
    // login keeps its mode.
    const std::string mode =
        mode_value ? (mode_value->is_string() ? mode_value->get<std::string>() : std::string())
                   : controller.default_mode();
    const std::string intent =
        intent_value ? (intent_value->is_string() ? intent_value->get<std::string>() : "")
                     : "update";
    // The controller relies on its caller for these ranges, so nothing may reach start()
    // unchecked. `workers` is tested for presence before it is read.
    const bool valid = workers && *workers >= 1 && *workers <= 12 &&
                       (mode == "backup" || mode == "collect" || mode == "deep") &&
                       (intent == "update" || intent == "add");
    if (!valid) return void(res.status = 400);
    controller.start(static_cast<int>(*workers), mode, intent);
    send_ok(res);
  }

  void retry_media(const httplib::Request& req, httplib::Response& res, std::string_view) {
    const std::optional<Json> body = body_object(req);
    if (!body) return void(res.status = 400);
    const Json& id = core::member_or_null(*body, "id");
    if (!id.is_string() || !is_media_id(id.get_ref<const std::string&>())) {
      return void(res.status = 400);
    }
    // Gives the usual busy case a message. A task may still start right after this test, and
    // resume_media then refuses by itself.
    if (controller.active()) return send_error(res, 409, "已有任务正在运行，请稍后重试");
    // "ok" carries the result: false with status 200 means that no back-fill was started, for
    // instance because the photo is saved already.
    send_ok(res, controller.resume_media(id.get<std::string>()));
  }

  void upgrade(const httplib::Request&, httplib::Response& res, std::string_view) {
    if (!controller.upgrade()) return send_error(res, 409, "请先停止当前采集任务");
    send_ok(res);
  }

  void relogin(const httplib::Request&, httplib::Response& res, std::string_view) {
    if (!controller.relogin()) return send_error(res, 409, "请先停止当前任务，再重新扫码");
    send_ok(res);
  }

  void stop(const httplib::Request&, httplib::Response& res, std::string_view) {
    // Only asks for the stop: the answer does not wait for the task, whose end shows in "active"
    // at a later poll.
    controller.request_stop();
    send_ok(res);
  }

  void export_(const httplib::Request&, httplib::Response& res, std::string_view) {
    if (controller.active()) return send_error(res, 409, "请先停止采集，收尾后可打开导出结果");
    std::optional<ReadHandle> handle = controller.read_archive();
    if (!handle) return send_error(res, 400, "还没有归档数据");
    const fs::path destination =
        controller.root() / "exports" /
        ("desktop-" + core::format_local_now("%Y%m%d-%H%M%S") + "-" + core::random_hex(4));
    const std::string account = handle->root.filename().string();
    const fs::path folder = exporting::export_archive(
        handle->root, handle->db, destination,
        [this](const std::string& message) { controller.notify("status", message); },
        [&account](const fs::path& staging) { exporting::write_marker(staging, account); });
    handle->db.close();
    const fs::path index = folder / "index.html";
    controller.set_output(index);
    const Opened opened = open_output(index);
    controller.notify("status", opened.message);
    send_ok(res);
  }

  // Opens the last export's page again in the user's browser (the web view cannot open files).
  void open_export(const httplib::Request&, httplib::Response& res, std::string_view) {
    const std::optional<std::string> output = controller.state().output;
    std::error_code error;
    if (!output || !fs::is_regular_file(*output, error)) {
      return send_error(res, 409, "还没有可打开的导出结果");
    }
    send_opened(res, open_output(*output));
  }

  // What opening an export did, for the window and the terminal alike.
  struct Opened {
    fs::path page;
    bool opened;
    std::string message;
  };

  // Opens the page of the export whose index.html is `index`: its viewer when it has one.
  Opened open_output(const fs::path& index) {
    Opened out;
    out.page = exporting::page_to_open(index.parent_path());
    if (options.open_export) {
      options.open_export(out.page);
      out.opened = true;
    } else {
      // No browser or no display is not a failure: the user is told where the page is.
      out.opened = open_in_browser(file_url(out.page.string()));
    }
    out.message = out.opened ? "已在浏览器中打开导出结果：" + out.page.string()
                             : "没有可用的浏览器，请手动打开：" + out.page.string();
    if (options.tell_user) options.tell_user(out.message);
    return out;
  }

  static void send_opened(httplib::Response& res, const Opened& opened) {
    send_json(res, Json{{"ok", true},
                        {"opened", opened.opened},
                        {"path", opened.page.string()},
                        {"message", opened.message}});
  }

  void media(const httplib::Request& req, httplib::Response& res, std::string_view mid) {
    res.status = 404;
    std::optional<ReadHandle> handle = controller.read_archive(req.get_param_value("account"));
    if (!handle) return;
    const std::optional<Json> row = handle->db.row(
        "SELECT local_path, sha256 FROM media WHERE id = ? AND state = 'saved'", mid);
    handle->db.close();
    if (!row || !(*row)["local_path"].is_string()) return;
    const std::string local_path = (*row)["local_path"].get<std::string>();
    if (local_path.empty()) return;
    std::error_code error;
    const fs::path account = fs::canonical(handle->root, error);
    if (error) return;
    const fs::path file = fs::weakly_canonical(account / local_path, error);
    if (error || !inside(account, file) || !fs::is_regular_file(file, error)) return;
    fs::path chosen = file;
    if (req.get_param_value("thumb") == "1") {
      const Json& digest = (*row)["sha256"];
      const std::optional<fs::path> thumbnail = resolved_inside(
          account, media::thumbnail(file, digest.is_string() ? digest.get<std::string>() : "",
                                    account / "thumbnails"));
      if (!thumbnail) return;
      chosen = *thumbnail;
    }
    send_file(res, chosen, image_type(chosen));
  }

  void emoji(const httplib::Request&, httplib::Response& res, std::string_view code) {
    res.status = 404;
    if (!media::emoji_code(code)) return;
    const fs::path cache = controller.root() / "emojis";
    std::optional<fs::path> file = media::get_emoji(code, cache);
    if (file) file = resolved_inside(cache, *file);
    if (!file) return;
    std::string bytes = core::read_file(*file);
    std::string ext;
    try {
      ext = media::validate_image(bytes);
    } catch (const core::Error&) {
      return;
    }
    res.status = 200;
    res.set_content(std::move(bytes), ext == "jpg" ? "image/jpeg" : "image/" + ext);
  }

  void avatar(const httplib::Request&, httplib::Response& res, std::string_view uin) {
    res.status = 404;
    if (!is_digits(uin, 1, 15)) return;
    std::optional<fs::path> file;
    try {
      file =
          resolved_inside(controller.root() / "avatars", media::get_avatar(controller.root(), uin));
    } catch (const core::Error&) {
      return;
    }
    if (!file) return;
    send_file(res, *file, "image/jpeg");
  }

  // ---- The exports of the selected account: listed, opened, removed ----

  // {"account", "exports": [ExportFolder::to_json…]}, the newest first; none without an account.
  void list_exports(const httplib::Request&, httplib::Response& res, std::string_view) {
    const std::optional<std::string> account = controller.account();
    Json listed = Json::array();
    if (account) {
      for (const exporting::ExportFolder& folder :
           exporting::list_exports(controller.root(), *account)) {
        listed.push_back(folder.to_json());
      }
    }
    send_json(res, Json{{"account", optional_text(account)}, {"exports", std::move(listed)}});
  }

  // The member "name" of a command's body, or absent (the caller answers a plain 400).
  static std::optional<std::string> export_name(const httplib::Request& req) {
    const std::optional<Json> body = body_object(req);
    if (!body) return std::nullopt;
    const Json& name = core::member_or_null(*body, "name");
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) return std::nullopt;
    return name.get<std::string>();
  }

  void open_listed_export(const httplib::Request& req, httplib::Response& res, std::string_view) {
    const std::optional<std::string> name = export_name(req);
    if (!name) return void(res.status = 400);
    exporting::ExportFolder folder;
    try {
      folder = exporting::find_export(controller.root(), controller.account().value_or(""), *name);
    } catch (const core::ValueError& refusal) {
      return send_error(res, 400, refusal.what());
    }
    send_opened(res, open_output(folder.index));
  }

  void remove_listed_export(const httplib::Request& req, httplib::Response& res, std::string_view) {
    const std::optional<std::string> name = export_name(req);
    if (!name) return void(res.status = 400);
    try {
      exporting::remove_export(controller.root(), controller.account().value_or(""), *name);
    } catch (const core::ValueError& refusal) {
      return send_error(res, 400, refusal.what());
    } catch (const core::IOError& failure) {
      // Whatever is left lies under a hidden name that the next removal clears.
      return send_error(res, 500, std::string("删除未完成，有文件无法移除：") + failure.what());
    }
    send_ok(res);
  }
};

LocalServer::LocalServer(Controller& controller, ServerOptions options) {
  if (options.token && !valid_token(*options.token)) {
    throw core::ValueError("Invalid local UI token");
  }
  const std::string token = options.token ? *options.token : core::url_safe_token();
  prefix_ = "/" + token;
  const bool bind = options.bind;
  const int port = options.port;
  impl_ = std::make_unique<Impl>(controller, std::move(options), prefix_);
  impl_->configure();
  if (bind) {
    port_ = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                      : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
    impl_->server.widen_backlog();
  }
  impl_->port = port_;
  url_ = "http://127.0.0.1:" + std::to_string(port_) + prefix_ + "/";
}

// A std::thread destroyed while joinable ends the program, so the loop is stopped and joined even
// when the owner did not call stop().
LocalServer::~LocalServer() {
  stop();
}

void LocalServer::start() {
  // Without a bound port there is nothing to listen on, and a second start while the loop's thread
  // exists does nothing.
  if (port_ == 0 || impl_->loop.joinable()) return;
  impl_->loop = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only reaches a loop that runs: wait for it, so that an early stop cannot be lost.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LocalServer::stop() {
  if (!impl_) return;
  impl_->server.halt();
  if (impl_->loop.joinable()) impl_->loop.join();
}

std::unique_ptr<LocalServer> create_server(Controller& controller, ServerOptions options) {
  return std::make_unique<LocalServer>(controller, std::move(options));
}

}  // namespace velmora::app
