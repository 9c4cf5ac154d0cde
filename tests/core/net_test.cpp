/*
 * Runs the HTTP client against scripted servers on loopback, so that the exact bytes sent and the
 * timing of each answer are under the test's control. A RawServer takes its replies in order, one
 * connection each, on its own thread, and records the request heads that the tests then inspect.
 * That thread and the test share the recorded heads under a mutex and a stop event that the
 * destructor sets. Failures are compared by the kind string of the Error thrown, and timing checks
 * allow kLate on top of the limit being tested. A bare Socket stands in where no HTTP answer is
 * wanted.
 */
#include "core/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/sync.h"

namespace velmora::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// How late past its time-out a request may end: sanitized builds on a busy machine run several
// times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kLate = 5s;
#else
constexpr auto kLate = 1s;
#endif

// A loopback socket bound to a free port, listening (but never accepting) when asked to.
class Socket {
 public:
  explicit Socket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in the zeroed address is 0, which makes bind pick a free one; getsockname then
    // writes the chosen port back into address. The conditions run left to right, so listen comes
    // after bind and the port is read last.
    if (!fd_.is_open() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (listening && ::listen(fd_.get(), 8) != 0) ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no loopback socket");
    }
    port_ = ntohs(address.sin_port);
  }
  int fd() const { return fd_.get(); }
  int port() const { return port_; }

 private:
  Fd fd_;
  int port_ = 0;
};

// Plain HTTP on loopback, one connection at a time: reads a request's head and writes the next
// scripted reply as raw bytes (a trickling reply one byte at a time, `trickle` apart), then
// closes, or, for a stalling reply, keeps the connection open and silent until the server is
// destroyed. A reply that keeps its connection alive is followed
// by a server whose idle time ran out just then: it reads the next request on that connection and
// closes it unanswered.
class RawServer {
 public:
  // Tests fill these fields by position, as in {kept, false, true}, so reordering them changes
  // what existing scripts mean. Zero trickle sends the bytes without pauses.
  struct Reply {
    std::string bytes;
    bool stall = false;
    bool drop_next = false;
    std::chrono::milliseconds trickle{0};
  };

  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns; the kernel queues the connection until serve() accepts it.
  explicit RawServer(std::vector<Reply> replies)
      : listener_(true), replies_(std::move(replies)), thread_([this] { serve(); }) {}
  ~RawServer() {
    // Must come before the join: serve() may be waiting for a connection, in a trickle pause or in
    // a stall, and ends those waits only once the event is set.
    stop_.set();
    thread_.join();
  }

  std::string url(std::string_view target = "/") const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + std::string(target);
  }
  // Returns a copy because the server thread may append to the list while the caller looks at it.
  std::vector<std::string> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // The 20 ms limit lets the calling loops look at stop_ again soon. A connection closed by the
  // peer also counts as readable, and the read that follows then returns 0.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }

  void serve() {
    for (const Reply& reply : replies_) {
      int fd = -1;
      while (fd < 0) {
        if (stop_.is_set()) return;
        // A failed accept leaves fd at -1, so the loop simply waits for the next connection.
        if (readable(listener_.fd())) fd = ::accept(listener_.fd(), nullptr, nullptr);
      }
      // Recorded before the first byte of the reply, so a client that has its answer can find its
      // request in requests() at once.
      record(read_head(fd));
      std::size_t written = 0;
      while (written < reply.bytes.size()) {
        // The first byte goes out without a pause. Later pauses wait on the stop event instead of
        // sleeping, so destroying the server does not have to sit out a long trickle.
        if (reply.trickle.count() > 0 && written > 0 && stop_.wait_for(reply.trickle)) break;
        const std::size_t piece = reply.trickle.count() > 0 ? 1 : reply.bytes.size() - written;
        // A client that has given up may have closed its end. MSG_NOSIGNAL turns that into an
        // error return, which ends the loop, where SIGPIPE would by default kill the whole test
        // process.
        const ssize_t n = ::send(fd, reply.bytes.data() + written, piece, MSG_NOSIGNAL);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
      if (reply.stall) stop_.wait();
      if (reply.drop_next) {
        const std::string next = read_head(fd);
        // An empty head means that the client closed the connection or the server was stopped
        // before another request came, so there is nothing to count.
        if (!next.empty()) record(next);
      }
      ::close(fd);
    }
  }

  std::string read_head(int fd) {
    std::string head;
    char buffer[4096];
    // A head may arrive in several reads, and its closing blank line may be split between two, so
    // the search covers all the text so far. On end of stream, error or stop the result is
    // whatever arrived, possibly nothing.
    while (head.find("\r\n\r\n") == std::string::npos && !stop_.is_set()) {
      if (!readable(fd)) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
  }

  void record(const std::string& head) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(head);
  }

  Socket listener_;
  std::vector<Reply> replies_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  Event stop_;
  // Has to stay the last member: members are built in declaration order, and serve() uses all the
  // others from the moment the thread starts.
  std::thread thread_;
};

// Each line in headers must bring its own CRLF, since Content-Length follows directly; an empty
// string adds no line. Connection: close matches the server, which closes after the reply.
std::string reply(std::string_view status_line, std::string_view headers, std::string_view body) {
  return std::string(status_line) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

std::string chunked(std::size_t size) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  constexpr std::size_t kChunk = 10000;
  // Chunk lengths are in hexadecimal: 100000 bytes become ten chunks headed 2710, and 100001 add
  // an eleventh headed 1. With no Content-Length, the client can learn the size only by counting.
  for (std::size_t sent = 0; sent < size; sent += kChunk) {
    const std::size_t n = std::min(kChunk, size - sent);
    char length[16];
    std::snprintf(length, sizeof length, "%zx\r\n", n);
    out += length + std::string(n, 'y') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

ClientOptions local(std::chrono::milliseconds read_timeout = 5s) {
  ClientOptions options;
  options.net = NetSettings{};
  options.connect_timeout = 5s;
  options.read_timeout = read_timeout;
  return options;
}

// Turns a failure into text that can be compared, copied because the exception is gone after the
// catch. Exceptions that are not an Error pass through and fail the test.
std::string kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return std::string(e.kind());
  }
  return "(no failure)";
}

TEST(WithQuery, AppendsFormEncodedParamsInOrderAndDropsTheFragment) {
  struct Case {
    std::string url;
    Params params;
    std::string want;
  };
  // The separator depends on how the URL ends once its fragment is gone: ? when there is no query,
  // & after x=0, and none after a trailing ? or &. An empty value still gets its equals sign.
  const std::vector<Case> cases = {
      {"https://h/p", {}, "https://h/p"},
      {"https://h/p#f", {}, "https://h/p"},
      {"https://h/p", {{"b", "1"}, {"a", "2"}}, "https://h/p?b=1&a=2"},
      {"https://h/p?x=0#f",
       {{"s p", "a&b=c"}, {"中", ""}},
       "https://h/p?x=0&s+p=a%26b%3Dc&%E4%B8%AD="},
      {"https://h/p?", {{"a", "1"}}, "https://h/p?a=1"},
      {"https://h/p?x=0&", {{"a", "1"}}, "https://h/p?x=0&a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_query(c.url, c.params), c.want) << c.url;
}

TEST(HttpClient, SendsParamsInOrderWithDefaultHeadersAndRequestOverrides) {
  RawServer server({{reply("HTTP/1.1 200 OK", "", "fine")}});
  HttpClient client(local());
  client.set_header("User-Agent", "agent-1");
  client.set_header("Referer", "https://first/");
  client.set_header("referer", "https://second/");  // replaces, whatever the case
  EXPECT_EQ(client.headers_for_testing().size(), 2u);
  RequestOptions options;
  options.params = {{"b c", "d&e"}, {"中", "x"}, {"empty", ""}};
  // Header names match without regard to case, so this user-agent takes the place of the client's
  // User-Agent for the request. The check that agent-1 is absent rules out both being sent.
  options.headers = {{"X-Extra", "1"}, {"user-agent", "agent-2"}};
  const Response response = client.get(server.url("/p?a=1#frag"), options);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "fine");

  const std::string head = server.requests().at(0);
  EXPECT_THAT(head, ::testing::StartsWith("GET /p?a=1&b+c=d%26e&%E4%B8%AD=x&empty= HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nReferer: https://second/\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nuser-agent: agent-2\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Extra: 1\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("agent-1")));
  EXPECT_THAT(head, HasSubstr("Accept-Encoding: "));
}

TEST(HttpClient, KeepsCookiesOfRedirectsWithoutFollowingOrReadingThem) {
  RawServer server({
      {reply("HTTP/1.1 302 Found",
             "Location: /next?x=1\r\nSet-Cookie: a=1; Path=/\r\n"
             "Set-Cookie: b=2; Path=/; HttpOnly\r\n",
             "moved")},
      {reply("HTTP/1.1 200 OK", "", "")},
      {reply("HTTP/1.1 200 OK", "", "")},
      {reply("HTTP/1.1 200 OK", "", "")},
  });
  HttpClient first(local());
  const Response moved = first.get(server.url("/start"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.location, "/next?x=1");
  EXPECT_EQ(moved.body, "");
  // A single recorded request shows that the Location was reported but not followed.
  EXPECT_EQ(server.requests().size(), 1u);

  auto jar = first.cookies();
  ASSERT_EQ(jar.size(), 2u);
  // Sorted by name so that the checks do not depend on the order in which the jar lists its
  // cookies.
  std::sort(jar.begin(), jar.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  EXPECT_EQ(jar[0].name, "a");
  EXPECT_EQ(jar[0].value, "1");
  EXPECT_EQ(jar[0].domain, "127.0.0.1");
  EXPECT_FALSE(jar[0].http_only);
  EXPECT_EQ(jar[1].name, "b");
  EXPECT_TRUE(jar[1].http_only);

  // A copy into another client is sent by it; a merge replaces the cookie of the same name.
  HttpClient second(local());
  second.set_cookies(first.cookies());
  // Domain, path and name equal those of the copied a=1, so it is replaced and the jar stays at
  // two cookies.
  second.add_cookies({Cookie{"127.0.0.1", false, "/", false, false, 0, "a", "9"}});
  EXPECT_EQ(second.cookies().size(), 2u);
  second.get(server.url("/copy"));
  EXPECT_THAT(server.requests().at(1), HasSubstr("a=9"));
  EXPECT_THAT(server.requests().at(1), HasSubstr("b=2"));
  EXPECT_EQ(first.cookies().size(), 2u);  // the source jar is untouched

  second.clear_cookies();
  EXPECT_TRUE(second.cookies().empty());
  second.get(server.url("/cleared"));
  EXPECT_THAT(server.requests().at(2), Not(HasSubstr("Cookie:")));

  first.close();
  EXPECT_TRUE(first.cookies().empty());
  EXPECT_EQ(kind_of([&] { first.get(server.url("/closed")); }), "ValueError");
}

TEST(HttpClient, StatusErrorsCarryTheStatusButNotTheQuery) {
  RawServer server(
      {{reply("HTTP/1.1 404 Not Found", "", "gone")}, {reply("HTTP/1.1 503 Busy", "", "busy")}});
  HttpClient client(local());
  // Caught by hand because the status, kind and message all need checking. If get() returns
  // instead, FAIL() ends the test.
  try {
    client.get(server.url("/page?uin=31415926"));
    FAIL() << "no failure";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.kind(), "HTTPError");
    EXPECT_THAT(e.what(), Not(HasSubstr("31415926")));
  }
  RequestOptions options;
  // With this off, an error status comes back as an ordinary response with its body, so the caller
  // has to check the status itself.
  options.raise_for_status = false;
  const Response response = client.get(server.url("/page"), options);
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "busy");
}

TEST(HttpClient, ReadsOnlyTheBodyOf200WhenAsked) {
  RawServer server({{reply("HTTP/1.1 206 Partial Content", "", "part")},
                    {reply("HTTP/1.1 300 Multiple Choices", "", "choose")},
                    {reply("HTTP/1.1 200 OK", "", "whole")}});
  HttpClient client(local());
  RequestOptions options;
  options.body_of_200_only = true;
  std::string streamed;
  options.on_block = [&](std::string_view block) { streamed += block; };
  // The order has to match the server's script, as replies are handed out by connection and not by
  // request. Neither body may reach on_block or be counted, though both statuses are successes or
  // redirects that raise nothing.
  for (const int status : {206, 300}) {
    const Response response = client.get(server.url(), options);
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body_bytes, 0u);
  }
  EXPECT_EQ(streamed, "");
  EXPECT_EQ(client.get(server.url(), options).status, 200);
  EXPECT_EQ(streamed, "whole");
}

TEST(HttpClient, CapsDeliveredBytesOfChunkedBodies) {
  constexpr std::size_t kLimit = 100000;
  RawServer server({{chunked(kLimit)}, {chunked(kLimit + 1)}});
  HttpClient client(local());
  RequestOptions options;
  options.max_bytes = kLimit;
  // The limit is inclusive: exactly 100000 bytes pass, and one more fails the request.
  EXPECT_EQ(client.get(server.url(), options).body.size(), kLimit);
  EXPECT_EQ(kind_of([&] { client.get(server.url(), options); }), "ResponseTooLarge");
}

TEST(HttpClient, StreamsBodiesInBlocksOf64KiB) {
  RawServer server({{reply("HTTP/1.1 200 OK", "", std::string(150000, 'z'))},
                    {reply("HTTP/1.1 200 OK", "", std::string(70000, 'z'))}});
  HttpClient client(local());
  std::vector<std::size_t> blocks;
  RequestOptions options;
  options.on_block = [&](std::string_view block) { blocks.push_back(block.size()); };
  const Response response = client.get(server.url(), options);
  // Two full blocks make 131072 bytes, leaving 18928 for the last, shorter one. Streamed bytes are
  // counted in body_bytes but not kept in body.
  EXPECT_EQ(blocks, (std::vector<std::size_t>{65536, 65536, 18928}));
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.body_bytes, 150000u);

  // A failing receiver ends the request with its own exception.
  options.on_block = [](std::string_view) { throw std::runtime_error("disk full"); };
  // The receiver throws on the first block of 65536 with 4464 bytes still to deliver, so the
  // exception has to get out of an unfinished transfer with its type intact.
  EXPECT_THROW(client.get(server.url(), options), std::runtime_error);
}

TEST(HttpClient, ReadTimeOutEndsAStalledAnswerPromptly) {
  constexpr auto kReadTimeout = 800ms;
  RawServer server({
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", true},
      {"", true},  // never answers at all
  });
  HttpClient client(local(kReadTimeout));
  // The first stall holds the server's one thread until destruction, so the second connection
  // waits in the listen queue. To the client that is equally a connected server that never
  // answers.
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kind_of([&] { client.get(server.url()); }), "ReadTimeout");
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound catches a request that fails early for some other reason or cuts the
    // time-out short.
    EXPECT_GE(took, kReadTimeout);
    EXPECT_LT(took, kReadTimeout + kLate);
  }
}

// The caller's abort check ends a request whatever the peer does: silent before its head, silent
// mid-body, or trickling its body a byte at a time so that the read time-out never runs out.
TEST(HttpClient, AbortCheckEndsAnyTransferWithinAboutASecond) {
  constexpr auto kGiveUpAfter = 300ms;
  const std::string trickled = reply("HTTP/1.1 200 OK", "", std::string(200, 't'));
  struct Case {
    const char* name;
    RawServer::Reply reply;
    bool streamed;
  };
  const std::vector<Case> cases = {
      {"no answer", {"", true}, false},
      {"silent mid-body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", true},
       false},
      {"trickled body", {trickled, false, false, 40ms}, false},
      {"trickled body in blocks", {trickled, false, false, 40ms}, true},
  };
  // The read time-out of 30 s is far beyond the abort at 300 ms, so it cannot be what ends these
  // requests.
  HttpClient client(local(30s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own server, because a stalling reply occupies the thread until the
    // server is destroyed.
    RawServer server({c.reply});
    RequestOptions options;
    if (c.streamed) options.on_block = [](std::string_view) {};
    const auto start = std::chrono::steady_clock::now();
    options.abort_check = [&] {
      if (std::chrono::steady_clock::now() - start > kGiveUpAfter) throw Stopped("given up");
    };
    EXPECT_EQ(kind_of([&] { client.get(server.url(), options); }), "Stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kGiveUpAfter + 1s + kLate);
  }
  // The client is whole after an abort.
  RawServer after({{reply("HTTP/1.1 200 OK", "", "fine")}});
  EXPECT_EQ(client.get(after.url()).body, "fine");
}

TEST(HttpClient, SendsARequestAgainWhenItsReusedConnectionDiesUnanswered) {
  // Each answer keeps its connection, and the server drops it at the next request: every request
  // after the first is sent twice. More of them than libcurl's own retries per handle (5).
  constexpr std::size_t kRequests = 8;
  const std::string kept = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  RawServer server(std::vector<RawServer::Reply>(kRequests, {kept, false, true}));
  HttpClient client(local());
  for (std::size_t i = 0; i < kRequests; ++i) EXPECT_EQ(client.get(server.url()).body, "ok") << i;
  // The first request is recorded once and the other seven twice, on the dropped connection and
  // again on a new one: 1 + 2 * 7 = 15.
  EXPECT_EQ(server.requests().size(), 2 * kRequests - 1);

  // A new connection closed unanswered may have had its request acted on: it is not sent again.
  RawServer closing({{""}, {reply("HTTP/1.1 200 OK", "", "second")}});
  HttpClient fresh(local());
  EXPECT_EQ(kind_of([&] { fresh.get(closing.url()); }), "NetworkError");
  EXPECT_EQ(closing.requests().size(), 1u);
}

TEST(HttpClient, ConnectFailuresHaveTheirOwnKinds) {
  // A listener that never accepts completes TCP in the kernel but never answers the TLS hello.
  const Socket silent(true);
  ClientOptions options = local();
  options.connect_timeout = 700ms;
  HttpClient client(options);
  const auto start = std::chrono::steady_clock::now();
  // TCP connects here, so the connect time-out has to cover the TLS handshake too; otherwise the 5
  // s read time-out would be the one to end it.
  EXPECT_EQ(
      kind_of([&] { client.get("https://127.0.0.1:" + std::to_string(silent.port()) + "/"); }),
      "ConnectTimeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, options.connect_timeout + kLate);

  int refused_port = 0;
  {
    // Bound but never listening, this socket only serves to find a port on which nothing accepts
    // connections; the number is kept after the scope ends.
    const Socket unused(false);
    refused_port = unused.port();
  }
  EXPECT_EQ(kind_of([&] { client.get("http://127.0.0.1:" + std::to_string(refused_port) + "/"); }),
            "ConnectError");
  EXPECT_EQ(kind_of([&] { client.get("ftp://127.0.0.1/"); }), "ValueError");
}

}  // namespace
}  // namespace velmora::core
