/*
 * Drives the local HTTP server over real loopback sockets and checks status, headers and JSON
 * against what the archive and the controller hold. The Api fixture builds a temporary root with a
 * small front end, a Controller on its data folder and a LocalServer on top. Tests that need posts
 * call with_archive first, which fills an account folder and restarts both. Requests are assembled
 * as raw text by send, so a test can also produce malformed or unusual ones. The LocalServer tests
 * at the end build their own controller, one of them against a FakeQzone service for a complete
 * collection.
 */
#include "app/http_api.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/controller.h"
#include "archive/sqlite.h"
#include "archive/storage.h"
#include "core/json.h"
#include "core/text.h"
#include "support/http.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"
#include "tools/make_archive/make_archive.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::Answer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::raw;

// The last character matters to the host and path test, which changes it to 'm' to get a token of
// equal length that differs in one place.
const std::string kToken = "Tok3n_for-tests_0123456789abcdefghijkl";  // 38 characters
constexpr const char* kUin = "10001";

// One request as send writes it out. The defaults give a plain GET with the right Host, so a case
// spells out only what it varies; the fields are filled by position, which makes their order part
// of every case table.
struct Request {
  std::string method = "GET";
  std::string path;  // after the prefix, or absolute when it does not start with "/"
  std::vector<std::string> headers = {};
  std::string body = "";
  std::string host = "";  // empty: 127.0.0.1:PORT
  bool length = true;     // false: a POST without Content-Length
};

// `body` in the chunked framing, `piece` bytes a chunk.
std::string chunked(const std::string& body, std::size_t piece) {
  // Sizes are written in hexadecimal and a chunk of size zero ends the body. For example, "{}" in
  // pieces of 1 becomes 1, {, 1, }, 0, each followed by CRLF, and then one more CRLF. An empty
  // body gives only the closing chunk. A piece of 0 would never advance the loop.
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    // Room for the 16 hexadecimal digits of a 64-bit size, CRLF and the terminating null: 19
    // bytes.
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A JSON object of exactly `size` bytes.
std::string padded_object(std::size_t size) {
  // Spaces between the braces are legal JSON, so the object stays valid at whatever length is
  // asked. The size must be at least 2, because the subtraction is unsigned and would wrap.
  return "{" + std::string(size - 2, ' ') + "}";
}

// The fixture owns the folder, the controller and the server. Members are destroyed in reverse
// order of declaration, so the server goes before the controller it refers to, and the controller
// before the folder its archives lie in.
class Api : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Also called a second time by with_archive, so each step tolerates a folder that already
  // exists: directories are kept and the three front end files are rewritten with the same text.
  void start() {
    std::filesystem::create_directories(root_ / "ui");
    std::ofstream(root_ / "ui" / "index.html") << "<!DOCTYPE html><title>Velmora</title>";
    std::ofstream(root_ / "ui" / "app.js") << "'use strict';";
    std::ofstream(root_ / "ui" / "app.css") << "body{}";
    std::filesystem::create_directories(root_ / "data");
    controller_ = std::make_unique<Controller>(root_ / "data");
    ServerOptions options;
    options.token = kToken;
    options.ui = root_ / "ui";
    // Stands in for opening the exported page on the desktop: the path is recorded instead. The
    // lock is there because the server may call this from a thread other than the one that runs
    // the test.
    options.open_export = [this](const std::filesystem::path& index) {
      std::lock_guard lock(mutex_);
      opened_.push_back(index);
    };
    server_ = create_server(*controller_, options);
    server_->start();
  }

  // Replaces the running pair with one that starts on a filled archive. The server is released
  // first since it holds a reference to the controller, and both are gone before the archive is
  // written. A port read before this call belongs to the old server.
  void with_archive(int posts = 40) {
    server_.reset();
    controller_.reset();
    make_archive::ArchiveSpec spec;
    spec.posts = posts;
    spec.uin = kUin;
    make_archive::make_archive(root_ / "data" / kUin, spec);
    start();
  }

  Answer send(const Request& request) {
    // The port is read for each request, so requests still reach the right server after
    // with_archive has replaced it.
    const std::string host = request.host.empty()
                                 ? "127.0.0.1:" + std::to_string(server_->port_for_testing())
                                 : request.host;
    // A path with a leading slash gets the token in front: "/api/state" becomes
    // "/TOKEN/api/state". Without one it is used as the whole target, which is how a case leaves
    // out or alters the token.
    const std::string target =
        request.path.starts_with("/") ? "/" + kToken + request.path : "/" + request.path;
    std::string text =
        request.method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    // The extra headers follow the generated ones and replace nothing, so a Host given here
    // becomes a second Host header. The cases that expect 400 rely on this.
    for (const std::string& header : request.headers) text += header + "\r\n";
    // Only a POST gets a Content-Length. A chunked POST turns it off through the length field, and
    // a PUT has to bring its own framing among the headers.
    if (request.method == "POST" && request.length)
      text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    return raw(server_->port_for_testing(), text + "\r\n" + request.body);
  }
  Answer get(const std::string& path) { return send({"GET", path}); }
  // Sends the JSON content type, without which a command is refused with 415 before its body
  // matters.
  Answer post(const std::string& path, const std::string& body = "{}") {
    return send({"POST", path, {"Content-Type: application/json"}, body});
  }

  std::filesystem::path data() const { return root_ / "data"; }

  testing::TempDir root_;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<LocalServer> server_;
  std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
};

// The expected statuses also pin the order of the checks. A POST to the state route with a foreign
// Origin gives 403, while the same POST without one gives 405, so the Origin is judged before the
// method. A repeated Host header gives 400 even when both values are right.
TEST_F(Api, ChecksHostPathOriginAndContentTypeBeforeRouting) {
  const std::string port = std::to_string(server_->port_for_testing());
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* name;
    Request request;
    int status;
  };
  // Same length as the real token, so a comparison of lengths or of a shorter prefix would not
  // tell them apart.
  std::string off_by_one = kToken;
  off_by_one.back() = 'm';
  const Case cases[] = {
      {"the front end", {"GET", "/"}, 200},
      {"bare prefix", {"GET", kToken}, 404},
      {"outside the prefix", {"GET", "api/state"}, 404},
      {"wrong token", {"GET", std::string(43, 'A') + "/api/state"}, 404},
      {"token one character off", {"GET", off_by_one + "/api/state"}, 404},
      {"token as a longer name", {"GET", kToken + "x/api/state"}, 404},
      {"unknown route", {"GET", "/api/nothing"}, 404},
      {"other asset", {"GET", "/assets/index.html"}, 404},
      {"asset up a level", {"GET", "/assets/../index.html"}, 404},
      {"script", {"GET", "/assets/app.js"}, 200},
      {"style", {"GET", "/assets/app.css"}, 200},
      {"localhost by name", {"GET", "/api/state", {}, "", "localhost:" + port}, 200},
      {"rebound name", {"GET", "/api/state", {}, "", "evil.example:" + port}, 403},
      {"other port in Host", {"GET", "/api/state", {}, "", "127.0.0.1:1"}, 403},
      {"no port in Host", {"GET", "/api/state", {}, "", "127.0.0.1"}, 403},
      {"POST without Origin", {"POST", "/api/stop", {json}, "{}"}, 200},
      {"POST with own Origin",
       {"POST", "/api/stop", {json, "Origin: http://127.0.0.1:" + port}, "{}"},
       200},
      {"foreign Origin", {"POST", "/api/stop", {json, "Origin: http://127.0.0.1:1"}, "{}"}, 403},
      {"Origin null", {"POST", "/api/stop", {json, "Origin: null"}, "{}"}, 403},
      {"plain text", {"POST", "/api/stop", {"Content-Type: text/plain"}, "{}"}, 415},
      {"form",
       {"POST", "/api/stop", {"Content-Type: application/x-www-form-urlencoded"}, "a=1"},
       415},
      {"no content type", {"POST", "/api/stop", {}, "{}"}, 415},
      {"json suffix type",
       {"POST", "/api/stop", {"Content-Type: application/vnd.x+json; charset=utf-8"}, "{}"},
       200},
      {"GET on a command", {"GET", "/api/stop"}, 405},
      {"POST on the state", {"POST", "/api/state", {json}, "{}"}, 405},
      {"DELETE on the state", {"DELETE", "/api/state"}, 405},
      {"foreign POST on the state",
       {"POST", "/api/state", {json, "Origin: http://evil"}, "{}"},
       403},
      {"two Host headers", {"GET", "/api/state", {"Host: 127.0.0.1:" + port}}, 400},
      {"two Host headers, one foreign", {"GET", "/api/state", {"Host: evil.example"}}, 400},
      {"two Host headers on a command",
       {"POST", "/api/stop", {json, "Host: 127.0.0.1:1"}, "{}"},
       400},
      {"avatar of 16 digits", {"GET", "/avatar/1234567890123456"}, 404},
      {"avatar not digits", {"GET", "/avatar/12a"}, 404},
      {"emoji not a code", {"GET", "/emoji/x100"}, 404},
      {"emoji of 9 digits", {"GET", "/emoji/e123456789"}, 404},
  };
  for (const Case& c : cases) {
    const Answer answer = send(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    // Every answer, errors included, carries the security headers.
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer") << c.name;
    EXPECT_EQ(answer.header("Cross-Origin-Resource-Policy"), "same-origin") << c.name;
    // The policy is compared as a whole string, so adding or loosening a single source has to be
    // repeated here.
    EXPECT_EQ(answer.header("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
              "connect-src 'self'; frame-ancestors 'none'")
        << c.name;
    // The value depends on the route, so the loop asks only that there is one; the exact values
    // for an avatar and for the state are checked after it.
    EXPECT_FALSE(answer.header("Cache-Control").empty()) << c.name;
  }
  // Nothing refused reached the controller: one stop without a task changes nothing.
  const ControllerState state = controller_->state();
  EXPECT_EQ(state.phase, "ready");
  EXPECT_EQ(state.events, Json::array());
  EXPECT_EQ(get("/assets/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(get("/").header("Content-Type"), "text/html; charset=utf-8");
  // This avatar request is itself a 404, and it still may be cached for a day (86,400 seconds), so
  // a page that shows the same person many times need not ask again each time.
  EXPECT_EQ(get("/avatar/1234567890123456").header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(get("/api/state").header("Cache-Control"), "no-store");
  // Nothing is compressed for a reader on the same machine.
  const Answer plain = send({"GET", "/api/state", {"Accept-Encoding: br, gzip"}});
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_EQ(plain.json()["phase"], "ready");
}

// Covers the two forms of refusal: a plain status for a body that does not have the right shape,
// and a JSON error text for a valid command that cannot be carried out now. The ids tried are 31
// digits long, or 32 but in capitals, and the worker counts lie at 0 and 13.
TEST_F(Api, RefusesInvalidCommandsWithPlainOrReadableErrors) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* error;  // the `error` text, or "" for a plain status
  };
  const Case cases[] = {
      {"/api/start", "", 400, ""},
      {"/api/start", "[]", 400, ""},
      {"/api/start", "{\"workers\": 0}", 400, ""},
      {"/api/start", "{\"workers\": 13}", 400, ""},
      {"/api/start", "{\"workers\": \"six\"}", 400, ""},
      {"/api/start", "{\"mode\": \"media\"}", 400, ""},
      {"/api/start", "{\"mode\": \"backfill\"}", 400, ""},
      {"/api/start", "{\"intent\": \"replace\"}", 400, ""},
      {"/api/media/retry", "{\"id\": \"0123456789abcdef0123456789abcde\"}", 400, ""},
      {"/api/media/retry", "{\"id\": \"0123456789ABCDEF0123456789ABCDEF\"}", 400, ""},
      {"/api/media/retry", "{}", 400, ""},
      {"/api/media/retry", "not json", 400, ""},
      {"/api/qr/refresh", "", 409, "请先打开扫码窗口"},
      {"/api/export", "", 400, "还没有归档数据"},
      {"/api/accounts/select", "{\"uin\": \"12x\"}", 400, "无效的档案账号"},
      {"/api/accounts/select", "{\"uin\": \"123\"}", 400, "本机没有这个账号的档案"},
      {"/api/accounts/select", "", 400, ""},
  };
  for (const Case& c : cases) {
    const Answer answer = post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
    // Looks at the first character of the text: an empty string means a plain status is expected,
    // so the body must not contain an error key. The pointer itself must not be null.
    if (*c.error) {
      EXPECT_EQ(answer.json(), (Json{{"error", c.error}})) << c.path;
      EXPECT_EQ(answer.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(answer.body.find("\"error\""), std::string::npos) << c.path;
    }
  }
  // An id of 32 lower-case hexadecimal digits is well formed, so it passes the check of the body;
  // with no such photo to retry the answer is 200 with ok false, not 400.
  EXPECT_EQ(post("/api/media/retry", "{\"id\": \"" + std::string(32, 'a') + "\"}").json(),
            (Json{{"ok", false}}));
  // The refused start commands above must not have left a task behind, nor moved the controller
  // out of its first phase.
  EXPECT_EQ(controller_->state().phase, "ready");
  EXPECT_FALSE(controller_->active());
}

// HTTP/1.1 reads a request with neither Content-Length nor chunked framing as one without a body.
TEST_F(Api, AnswersAPostWithoutLengthAsOneWithAnEmptyBody) {
  const std::string json = "Content-Type: application/json";
  // Each path is asked twice and must answer alike, which works because there is no archive and no
  // login here: a start with an empty body is refused, and refresh and export find nothing to act
  // on.
  for (const char* path :
       {"/api/stop", "/api/qr/refresh", "/api/export", "/api/open-export", "/api/start",
        "/api/accounts/select", "/api/media/retry", "/api/state"}) {
    const auto started = std::chrono::steady_clock::now();
    // The last field drops the Content-Length header, so nothing in the request says whether a
    // body follows.
    const Answer without = send({"POST", path, {json}, "", "", false});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << path;  // not a read time-out
    // The same request with "Content-Length: 0", the answer to compare with.
    const Answer empty = send({"POST", path, {json}, ""});
    EXPECT_EQ(without.status, empty.status) << path;
    EXPECT_EQ(without.body, empty.body) << path;
    EXPECT_EQ(without.header("Content-Type"), empty.header("Content-Type")) << path;
  }
  EXPECT_EQ(send({"POST", "/api/state", {json}, "", "", false}).status, 405);
  EXPECT_EQ(send({"POST", "/api/stop", {json}, "", "", false}).json(), (Json{{"ok", true}}));
}

// The body cap counts the bytes received, whether the body declares its length or comes chunked.
TEST_F(Api, CapsRequestBodiesByTheBytesReceived) {
  const std::string json = "Content-Type: application/json";
  const std::string chunks = "Transfer-Encoding: chunked";
  struct Case {
    const char* name;
    Request request;
    int status;
  };
  // The cap is 65,536 bytes of body, framing not counted. At the cap, pieces of 4,000 give 16 full
  // chunks and one of 1,536; each adds 7 bytes of framing and the end adds 5, so 65,660 bytes
  // travel after the head and the answer is still 200. One more byte of body gives 413. The PUT
  // shows that the cap comes before the method check, which would answer 405.
  const Case cases[] = {
      {"chunked, small", {"POST", "/api/stop", {json, chunks}, chunked("{}", 1), "", false}, 200},
      {"chunked, at the cap",
       {"POST", "/api/stop", {json, chunks}, chunked(padded_object(65'536), 4000), "", false},
       200},
      {"chunked, one byte over",
       {"POST", "/api/stop", {json, chunks}, chunked(padded_object(65'537), 4000), "", false},
       413},
      {"chunked, 5 MB in one chunk",
       {"POST",
        "/api/stop",
        {json, chunks},
        chunked(padded_object(5'000'000), 5'000'000),
        "",
        false},
       413},
      {"chunked, 5 MB in small chunks",
       {"POST", "/api/start", {json, chunks}, chunked(padded_object(5'000'000), 1000), "", false},
       413},
      {"declared, at the cap", {"POST", "/api/stop", {json}, padded_object(65'536)}, 200},
      {"declared, one byte over", {"POST", "/api/stop", {json}, padded_object(65'537)}, 413},
      {"chunked PUT, 5 MB",
       {"PUT", "/api/state", {chunks}, chunked(padded_object(5'000'000), 65'536)},
       413},
  };
  for (const Case& c : cases) {
    const Answer answer = send(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << c.name;
  }
  // One of the oversized bodies was sent to the start route, so this also shows that it began no
  // task.
  EXPECT_EQ(controller_->state().phase, "ready");
  EXPECT_EQ(get("/api/state").status, 200);
}

// Clients that trickle their request heads or connect and send nothing hold no thread that the
// state route needs, and one that trickles is cut off once its request's time is up.
TEST_F(Api, AnswersTheStateWhileSlowAndIdleClientsHang) {
  const int port = server_->port_for_testing();
  // Opens one TCP connection to the server and hands its descriptor to the caller, which keeps it
  // open. The check is EXPECT because GoogleTest's fatal assertions cannot be used in a function
  // that returns a value.
  const auto connected = [port] {
    core::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // Ends inside a header value with no line break, so each further byte only lengthens that value
  // and the request head never completes.
  const std::string head = "GET /" + kToken + "/api/state HTTP/1.1\r\nX-Slow: ";
  std::vector<core::Fd> slow;
  std::vector<core::Fd> idle;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(connected());
    ::send(slow.back().get(), head.data(), head.size(), MSG_NOSIGNAL);
  }
  // Together with the 40 trickling clients this makes 140 open connections that never deliver a
  // request.
  for (int i = 0; i < 100; ++i) idle.push_back(connected());
  // Written by the test and read by the trickling thread, hence atomic. It is declared before the
  // thread, which captures it by reference.
  std::atomic<bool> done = false;
  // Must be joined on every way out, since destroying a joinable thread ends the process. That is
  // why the checks up to the join are EXPECT and not ASSERT, which would return early.
  std::thread trickle([&] {
    while (!done) {
      // Clients that were cut off stay in the list, so sending to a closed connection is expected
      // here: MSG_NOSIGNAL turns the fatal SIGPIPE into an error, which is ignored. Both threads
      // walk the list without a lock, so nothing may be added to it or removed once this thread
      // runs.
      for (const core::Fd& fd : slow) ::send(fd.get(), "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(300ms);
    }
  });
  // Gives the trickling thread time for a round or two, so that the state is asked for while the
  // other connections are already in place.
  std::this_thread::sleep_for(500ms);
  const Answer state =
      raw(port,
          "GET /" + kToken + "/api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nConnection: close\r\n\r\n",
          4);
  EXPECT_EQ(state.status, 200);
  // Every trickling client is cut off: its socket reaches its end while it still sends.
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The 20 seconds are shared by all 40 clients and do not start anew for each one. They are
  // checked one after the other while the trickling goes on.
  for (const core::Fd& fd : slow) {
    // Makes recv give up after a second of silence with EAGAIN, so that the loop below gets to
    // look at the clock instead of blocking for good on a connection that stays open.
    const timeval wait{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    ssize_t n;
    // Reads away whatever the server sends before it closes. The loop ends at end of stream (0) or
    // at an error other than EAGAIN, such as a reset, and both count as cut off. EAGAIN means the
    // connection is still open, so it tries again until the deadline.
    while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0 ||
           (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < until)) {
    }
    // Time left over is the proof: a client that was never cut off leaves the loop only when the
    // deadline has passed.
    EXPECT_LT(std::chrono::steady_clock::now(), until);
  }
  done = true;
  trickle.join();
}

TEST_F(Api, StateWithoutArchiveHasEmptyPageAndNoCounts) {
  const Answer answer = get("/api/state");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  const Json state = answer.json();
  // ElementsAre compares the order as well as the names, so a key that is added, lost or moved
  // shows up here. Without an archive there is no category_counts; the next test expects it
  // between years and stats.
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("active", "phase", "message", "mode", "media_running", "media_queued", "qr",
                        "account", "nickname", "events", "task_account", "outcome", "progress",
                        "posts", "total", "years", "stats", "output"));
  EXPECT_EQ(state["posts"], Json::array());
  EXPECT_EQ(state["total"], 0);
  EXPECT_EQ(state["stats"], Json::object());
  EXPECT_EQ(state["account"], nullptr);
  EXPECT_EQ(get("/api/accounts").json(),
            (Json{{"accounts", Json::array()}, {"selected", nullptr}}));
}

// The archive holds 140 posts, more than the largest page, so a clamped limit can be told from a
// short archive.
TEST_F(Api, StatePagesTheArchiveWithBoundedLimitsAndTheDeepScanSummary) {
  with_archive(140);
  Json state = get("/api/state").json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("active", "phase", "message", "mode", "media_running", "media_queued", "qr",
                        "account", "nickname", "events", "task_account", "outcome", "progress",
                        "posts", "total", "years", "category_counts", "stats", "output"));
  EXPECT_EQ(state["account"], kUin);
  EXPECT_EQ(state["nickname"], "我自己");
  EXPECT_EQ(state["total"], 140);
  // The page size when the query gives no limit.
  EXPECT_EQ(state["posts"].size(), 30u);

  struct Case {
    const char* query;
    std::size_t posts;
    int status;
  };
  // Whole numbers out of range are pulled into it: a limit of 0 or -3 becomes 1, 500 becomes 100,
  // and an offset of -5 becomes 0. An offset of 130 leaves 140 - 130 = 10 posts. Text that is not
  // a whole number is refused with 400 instead.
  const Case cases[] = {
      {"limit=0", 1, 200},    {"limit=500", 100, 200}, {"limit=-3", 1, 200},
      {"offset=-5", 30, 200}, {"offset=130", 10, 200}, {"limit=abc", 0, 400},
      {"offset=1.5", 0, 400},
  };
  for (const Case& c : cases) {
    const Answer answer = get(std::string("/api/state?") + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(answer.json()["posts"].size(), c.posts) << c.query;
    }
  }
  EXPECT_EQ(get("/api/state?offset=-5").json()["posts"][0], state["posts"][0]);

  // A stored deep scan state: summary only, never its task list.
  {
    // Opened beside the running server and closed at the end of the block, so the state asked for
    // next has to pick up a change made from outside.
    archive::Archive archive(data() / kUin);
    archive.db.run(
        "INSERT INTO scan_checkpoints (name, payload) VALUES ('deep-history-v1', ?)",
        std::string(R"({"tasks": [{"label": "顺序翻页"}, {"label": "2019 上半年"}], "index": 1,
                        "page": 3, "next": null, "requests": 17, "complete": false,
                        "rejected": {}, "last_digest": null})"));
  }
  state = get("/api/state").json();
  // The total is the number of tasks, and the label is that of the task at index 1. The stored
  // text has no raw_cards, which then reads as 0. The other stored fields, such as next and
  // last_digest, must not appear.
  EXPECT_EQ(state["deep_scan"], (Json{{"segment", 1},
                                      {"total", 2},
                                      {"page", 3},
                                      {"complete", false},
                                      {"requests", 17},
                                      {"raw_cards", 0},
                                      {"label", "2019 上半年"}}));
  {
    archive::Archive archive(data() / kUin);
    // Here the index equals the number of tasks, so no task is current, yet the scan is incomplete
    // and one task waits to be retried. The label then has to be the waiting text and not one
    // looked up past the end of the list.
    archive.db.run("UPDATE scan_checkpoints SET payload = ?",
                   std::string(R"({"tasks": [{"label": "a"}], "index": 1, "page": 0,
                                   "requests": 2, "raw_cards": 5, "complete": false,
                                   "retry_tasks": [{"label": "a"}]})"));
  }
  EXPECT_EQ(get("/api/state").json()["deep_scan"]["label"], "等待失败分段重试");
}

// The state's parameters beyond the listed ones: each filters only when given, bad values are
// refused, and the added keys come only when asked for.
TEST_F(Api, StateTakesTheForgivingSearchMonthPersonUnsavedAndFacets) {
  with_archive(140);
  const Json all = get("/api/state?limit=100").json();
  const Json first = all["posts"][0];
  // A Latin word of the newest post, asked in full-width capitals.
  std::string word;
  // Takes the first unbroken run of ASCII letters. Bytes of Chinese characters lie outside both
  // ranges and act as separators, so a text such as "今天 Hello!" would give "Hello".
  for (const char c : first["content"].get<std::string>()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += c;
    } else if (!word.empty()) {
      break;
    }
  }
  std::string wide;
  for (const char c : word) {
    // U+FF21 is the full-width A and the other capitals follow in order, so 'c' is 2 places on and
    // becomes U+FF23. The cast is needed because toupper is undefined for negative values.
    const char32_t full = U'\uFF21' + (std::toupper(static_cast<unsigned char>(c)) - 'A');
    core::append_utf8(wide, full);
  }
  std::string escaped;
  // Percent-encodes each UTF-8 byte: U+FF23 is EF BC A3 and becomes %EF%BC%A3. The loop variable
  // is unsigned so that bytes above 7F print as two digits.
  for (const unsigned char c : wide) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    escaped += hex;
  }
  // A newest post without Latin letters leaves nothing to search for, and an empty q would not
  // filter at all, so the search is then left out.
  if (!word.empty()) {
    const Json found = get("/api/state?limit=100&q=" + escaped).json();
    // The word comes from the newest post and the results start with the newest, so that post must
    // lead them again.
    EXPECT_EQ(found["posts"][0]["id"], first["id"]);
    EXPECT_EQ(found["matches"][first["id"].get<std::string>()][0], "text");
  }

  const std::string year = first["year"];
  // Counts bytes, not characters: four digits of the year and three bytes for 年 put the month at
  // offset 7.
  const std::string month = first["date"].get<std::string>().substr(7, 2);
  const Json in_month =
      get("/api/state?limit=100&facets=1&year=" + year + "&month=" + month).json();
  EXPECT_EQ(in_month["posts"][0]["id"], first["id"]);
  for (const Json& post : in_month["posts"]) {
    // The first 9 bytes are the year, 年 and the two digits of the month, so equal prefixes mean
    // the same month of the same year.
    EXPECT_EQ(post["date"].get<std::string>().substr(0, 9),
              first["date"].get<std::string>().substr(0, 9));
  }
  // Months are keyed without a leading zero, so "03" goes through the number 3 to the key "3".
  EXPECT_EQ(in_month["facets"]["months"][std::to_string(std::stoi(month))], in_month["total"]);
  // The count for the year must equal the total of a query for the year alone, although this
  // request also filters by month: that filter does not narrow the year counts.
  EXPECT_EQ(in_month["facets"]["years"][year], get("/api/state?year=" + year).json()["total"]);
  EXPECT_TRUE(in_month.contains("saved_photos"));

  const Json unsaved = get("/api/state?limit=100&unsaved=1").json();
  for (const Json& post : unsaved["posts"]) {
    const Json& media = post["media"];
    // One photo that is not saved is enough for a post to be listed. A post without photos fails
    // this test, so it must not be listed either.
    EXPECT_TRUE(std::any_of(media.begin(), media.end(),
                            [](const Json& item) { return item["state"] != "saved"; }));
  }
  EXPECT_LT(unsaved["total"].get<int>(), 140);

  // A month needs a year with a number, so it is refused alone or with 未知. A person is refused
  // when empty, not numeric or 16 digits long. The cases with 200 filter nothing: unsaved takes
  // effect only with a proper value, and %E3%80%80 is the ideographic space, which counts as a
  // blank search.
  struct Case {
    const char* query;
    int status;
    std::size_t total;  // 0: not checked
  } cases[] = {
      {"month=3", 400, 0},
      {"year=2020&month=13", 400, 0},
      {"year=2020&month=x", 400, 0},
      {"year=未知&month=3", 400, 0},
      {"person=abc", 400, 0},
      {"person=1234567890123456", 400, 0},
      {"person=", 400, 0},
      {"unsaved=yes", 200, 140},
      {"q=", 200, 140},
      {"q=%E3%80%80", 200, 140},
      {"facets=0", 200, 140},
  };
  for (const Case& c : cases) {
    const Answer answer = get(std::string("/api/state?") + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    if (c.total != 0) {
      EXPECT_EQ(answer.json()["total"], c.total) << c.query;
      EXPECT_FALSE(answer.json().contains("facets")) << c.query;
      EXPECT_FALSE(answer.json().contains("matches")) << c.query;
    }
  }
}

// The first part runs before with_archive, while there is no account folder at all; the rest uses
// 140 posts.
TEST_F(Api, AnswersMemoriesARandomPostPeopleAndOnePost) {
  // Without an archive every route answers its empty form.
  EXPECT_EQ(get("/api/memories?date=2024-03-08").json(),
            Json::parse(R"({"date": "03-08", "shown": null, "is_today": false,
                            "reference_year": 2024, "total": 0, "groups": []})"));
  EXPECT_EQ(get("/api/random").json(), (Json{{"post", nullptr}}));
  EXPECT_EQ(get("/api/people").json(), Json::parse(R"({"people": [], "total": 0})"));
  EXPECT_EQ(get("/api/post?id=" + std::string(32, 'a')).status, 404);

  with_archive(140);
  const Json all = get("/api/state?limit=100").json();
  const Json newest = all["posts"][0];
  const std::string date = newest["date"];  // "%Y年%m月%d日 %H:%M"
  // Byte offsets again: the month is at 7, and the day at 12, after two digits and the three bytes
  // of 月.
  const std::string month_day = date.substr(7, 2) + "-" + date.substr(12, 2);
  const int year = std::stoi(newest["year"].get<std::string>());
  // Asks as if today were the same day one year after the newest post, so that this post is due as
  // a memory from one year ago whatever the real date is.
  const Json memories =
      get("/api/memories?date=" + std::to_string(year + 1) + "-" + month_day).json();
  EXPECT_EQ(memories["shown"], month_day);
  EXPECT_EQ(memories["is_today"], true);
  EXPECT_EQ(memories["groups"][0]["year"], newest["year"]);
  EXPECT_EQ(memories["groups"][0]["years_ago"], 1);
  EXPECT_EQ(memories["groups"][0]["posts"][0], newest);
  EXPECT_EQ(get("/api/memories").status, 200);  // today

  // A date needs two digits for the month and must exist in the calendar; without a year, 02-29 is
  // accepted. Numbers out of range, such as a limit of 0 or an offset of -4, are tolerated, but
  // text is not. A malformed id gives 400, a well-formed unknown one 404.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/api/memories?date=13-01", 400},
      {"/api/memories?date=02-30", 400},
      {"/api/memories?date=2-29", 400},
      {"/api/memories?date=02-29", 200},
      {"/api/memories?limit=x", 400},
      {"/api/memories?limit=0", 200},
      {"/api/people?limit=x", 400},
      {"/api/people?offset=-4", 200},
      {"/api/post?id=abc", 400},
      {"/api/post?id=" + std::string(32, 'A'), 400},
      {"/api/post?id=" + std::string(32, '0'), 404},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.path).status, c.status) << c.path;
  EXPECT_EQ(post("/api/random").status, 405);

  // Which post comes back cannot be foreseen, so it is checked by asking for its id through the
  // single post route and comparing the two in full.
  const Json chosen = get("/api/random").json()["post"];
  ASSERT_TRUE(chosen.is_object());
  EXPECT_EQ(get("/api/post?id=" + chosen["id"].get<std::string>()).json()["post"], chosen);

  const Json one = get("/api/post?id=" + all["posts"][7]["id"].get<std::string>()).json();
  EXPECT_EQ(one["post"], all["posts"][7]);
  // Positions count from zero in the order of the state's list, so the eighth post of that page
  // has position 7.
  EXPECT_EQ(one["position"], 7);
  EXPECT_EQ(one["total"], 140);

  // Each person's posts are those the state's person filter gives.
  const Json people = get("/api/people?limit=3").json();
  ASSERT_FALSE(people["people"].empty());
  EXPECT_LE(people["people"].size(), 3u);
  for (const Json& person : people["people"]) {
    const std::string uin = person["uin"];
    // The owner of the archive is not listed among the people.
    EXPECT_NE(uin, kUin);
    EXPECT_EQ(get("/api/state?person=" + uin).json()["total"], person["posts"]) << uin;
    const Json found = get("/api/people?q=" + uin).json();
    EXPECT_EQ(found["people"][0], person);
  }
}

// Polls that find nothing changed are answered from kept text: the answer must still follow
// each commit, and one page's text must never answer another page's query.
TEST_F(Api, StateAnswersFollowEveryCommitAndTheirOwnQuery) {
  with_archive(40);
  // The one clock reading in a state: progress.elapsed counts seconds also while nothing runs.
  const auto without_clock = [](const std::string& body) {
    Json state = Json::parse(body);
    // Two answers that fall on either side of a full second would otherwise differ although
    // nothing has changed.
    state["progress"]["elapsed"] = 0;
    return state;
  };
  const std::string first = get("/api/state").body;
  EXPECT_EQ(without_clock(get("/api/state").body), without_clock(first));
  // Asked right after the default page, whose text may be kept: this answer must have 5 posts, not
  // 30. Offset 39 of 40 leaves a single one.
  EXPECT_EQ(get("/api/state?limit=5").json()["posts"].size(), 5u);
  EXPECT_EQ(get("/api/state?offset=39").json()["posts"].size(), 1u);
  const Json state = Json::parse(first);
  EXPECT_EQ(without_clock(get("/api/state").body), without_clock(first));

  const std::string newest = state["posts"][0]["id"].get<std::string>();
  {
    // Commits through a connection of its own, so the server is not told and must notice by
    // itself. Rows that name the post go before the post, so no step leaves one pointing at
    // nothing.
    archive::Archive archive(data() / kUin);
    archive.db.run("DELETE FROM media WHERE post_id = ?", newest);
    archive.db.run("DELETE FROM evidence WHERE post_id = ?", newest);
    archive.db.run("DELETE FROM posts WHERE id = ?", newest);
  }
  const Json after = get("/api/state").json();
  EXPECT_EQ(after["total"], 39);
  EXPECT_EQ(after["posts"][0], state["posts"][1]);
  // The same query was answered before the deletion, so text kept for it has to be renewed too,
  // not only that of the default page.
  EXPECT_EQ(get("/api/state?limit=5").json()["posts"][0], state["posts"][1]);
}

// The id, digest and local path of the first saved photo of the archive in `account`.
std::tuple<std::string, std::string, std::string> first_saved_photo(
    const std::filesystem::path& account) {
  // Needs an archive with at least one saved photo, because the row is used without a check.
  // Ordering by id makes the choice the same on each call, and the values are returned as strings
  // that outlive the connection.
  archive::Connection db(account / "archive.sqlite3", archive::Access::ReadOnly, 2s);
  const Json row =
      *db.row("SELECT id, sha256, local_path FROM media WHERE state = 'saved' ORDER BY id LIMIT 1");
  return {row["id"], row["sha256"], row["local_path"]};
}

TEST_F(Api, ServesSavedPhotosInsideTheAccountFolderOnly) {
  with_archive(60);
  const std::filesystem::path account = data() / kUin;
  const auto [id, digest, local_path] = first_saved_photo(account);
  const Answer photo = get("/media/" + id + "?v=" + digest);
  ASSERT_EQ(photo.status, 200);
  EXPECT_THAT(photo.header("Content-Type"), ::testing::StartsWith("image/"));
  // An address that carries the digest names fixed content, so it may be kept for a year: 365 days
  // are 31,536,000 seconds. Without the digest the same photo must not be stored.
  EXPECT_EQ(photo.header("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(get("/media/" + id).header("Cache-Control"), "no-store");  // no "v"
  const Answer thumb = get("/media/" + id + "?thumb=1&v=" + digest);
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(get("/media/" + id + "?account=" + kUin).status, 200);
  EXPECT_EQ(get("/media/" + id + "?account=99999").status, 404);
  // The value decodes to "../10001", which would lead back to the real folder if it were joined to
  // a path, so a 404 shows that it is not accepted as an account.
  EXPECT_EQ(get("/media/" + id + "?account=..%2f" + kUin).status, 404);

  // Rows whose stored path leads elsewhere.
  std::filesystem::create_directories(data() / (std::string(kUin) + "0") / "media");
  // The folder is named 100010, so its path begins with the same text as that of account 10001. A
  // check that compares path text without regard to folder boundaries would let it through.
  std::ofstream(data() / (std::string(kUin) + "0") / "media" / "x.jpg") << "sibling";
  std::ofstream(data() / "outside.jpg") << "outside";
  // The link itself lies inside the account folder, so only following it reveals that the file is
  // outside.
  std::filesystem::create_symlink(data() / "outside.jpg", account / "media" / "link.jpg");
  const std::pair<const char*, std::string> escapes[] = {
      {"dot-dot", "../outside.jpg"},
      {"encoded dot-dot stays literal", "%2e%2e/outside.jpg"},
      {"sibling folder sharing the prefix", "../" + std::string(kUin) + "0/media/x.jpg"},
      {"symbolic link out", "media/link.jpg"},
      {"absolute", (data() / "outside.jpg").string()},
      {"the folder itself", "."},
      {"missing file", "media/none.jpg"},
  };
  {
    archive::Archive archive(account);
    for (const auto& [name, path] : escapes) {
      // The same row is pointed at one path after another, so the id and digest in the request
      // stay valid and only the stored path can cause the 404.
      archive.db.run("UPDATE media SET local_path = ? WHERE id = ?", path, id);
      const Answer answer = get("/media/" + id + "?v=" + digest);
      EXPECT_EQ(answer.status, 404) << name;
      EXPECT_EQ(answer.header("Cache-Control"), "no-store") << name;
    }
    // Puts the right path back, so that the 200 near the end shows the photo was refused for its
    // path alone.
    archive.db.run("UPDATE media SET local_path = ? WHERE id = ?", local_path, id);
  }
  for (const char* path :
       {"/media/..%2f..%2foutside.jpg", "/media/%2e%2e/outside.jpg", "/media/../../outside.jpg"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
  EXPECT_EQ(get("/media/" + id).status, 200);

  // A cached emoji image, in either case of its code.
  std::filesystem::path cached;
  for (const auto& entry : std::filesystem::directory_iterator(data() / "emojis")) {
    cached = entry.path();
  }
  ASSERT_FALSE(cached.empty());
  std::string code = cached.stem().string();
  // The file name without its extension is the code. Its first letter is replaced by a capital,
  // and both forms must find the same cached image.
  for (const std::string& asked : {code, "E" + code.substr(1)}) {
    const Answer emoji = get("/emoji/" + asked);
    EXPECT_EQ(emoji.status, 200) << asked;
    EXPECT_THAT(emoji.header("Content-Type"), ::testing::StartsWith("image/")) << asked;
    EXPECT_EQ(emoji.header("Cache-Control"), "private, max-age=86400");
  }
}

// A link planted among the thumbnails or in the data root's caches is read only when it stays in
// the folder it lies in (the account folder; the emoji or avatar cache).
TEST_F(Api, ServesNoFileThroughALinkThatLeavesItsFolder) {
  namespace fs = std::filesystem;
  with_archive(20);
  const fs::path account = data() / kUin;
  const auto [id, digest, local_path] = first_saved_photo(account);
  // Has to come before the search of the folder below, which looks for the file this request
  // creates.
  ASSERT_EQ(get("/media/" + id + "?thumb=1").status, 200);  // the thumbnail is made
  fs::path thumbnail;
  for (const auto& entry : fs::directory_iterator(account / "thumbnails")) {
    if (entry.path().filename().string().starts_with(digest)) thumbnail = entry.path();
  }
  ASSERT_FALSE(thumbnail.empty());
  fs::path emoji;
  for (const auto& entry : fs::directory_iterator(data() / "emojis")) emoji = entry.path();
  ASSERT_FALSE(emoji.empty());
  fs::create_directories(data() / "avatars");
  fs::copy_file(thumbnail, data() / "avatars" / "777.img");
  // Real pictures outside every folder the routes read, and a second emoji inside the cache.
  fs::create_directories(root_ / "elsewhere");
  // Copied while the thumbnail is still a regular file; the cases replace it by links. As the copy
  // is a real picture, a 404 for it comes from where it lies and not from what it contains.
  fs::copy_file(thumbnail, root_ / "elsewhere" / "thumb.jpg");
  fs::copy_file(emoji, root_ / "elsewhere" / "emoji.gif");
  fs::copy_file(emoji, data() / "emojis" / "e424242.gif");

  // Removes first because a link cannot be created over an existing name. For the avatars that do
  // not exist yet, the removal does nothing and raises no error. Removing a link leaves its target
  // alone.
  const auto plant = [](const fs::path& link, const fs::path& target) {
    fs::remove(link);
    fs::create_symlink(target, link);
  };
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
    std::string path;
    int status;
  };
  // Each kind of file comes in a pair, one link that leaves its folder and one that stays inside.
  // The second thumbnail and emoji cases plant over the link of the first, so the 200 also shows
  // that the earlier refusal is not remembered.
  const Case cases[] = {
      {"thumbnail out of the account", thumbnail, root_ / "elsewhere" / "thumb.jpg",
       "/media/" + id + "?thumb=1", 404},
      {"thumbnail to the photo beside it", thumbnail, account / local_path,
       "/media/" + id + "?thumb=1", 200},
      {"emoji out of the cache", emoji, root_ / "elsewhere" / "emoji.gif",
       "/emoji/" + emoji.stem().string(), 404},
      {"emoji to another cached one", emoji, data() / "emojis" / "e424242.gif",
       "/emoji/" + emoji.stem().string(), 200},
      {"avatar out of the cache", data() / "avatars" / "888.img", root_ / "elsewhere" / "thumb.jpg",
       "/avatar/888", 404},
      {"avatar to another cached one", data() / "avatars" / "999.img",
       data() / "avatars" / "777.img", "/avatar/999", 200},
  };
  for (const Case& c : cases) {
    plant(c.link, c.target);
    EXPECT_EQ(get(c.path).status, c.status) << c.name;
  }
  EXPECT_EQ(get("/avatar/777").status, 200);
  EXPECT_EQ(get("/media/" + id).status, 200);
}

TEST_F(Api, ExportsIntoANewDesktopFolderAndOpensIt) {
  with_archive(20);
  EXPECT_EQ(post("/api/open-export").json(), (Json{{"error", "还没有可打开的导出结果"}}));
  // An export opens its own result, so two exports and one explicit request to open make the three
  // recorded paths checked below.
  const Answer first = post("/api/export");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json(), (Json{{"ok", true}}));
  const Answer second = post("/api/export");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(post("/api/open-export").status, 200);  // the last one, again
  // Held to the end of the test, so no request that opens an export may follow: the callback would
  // wait for this lock while the test waits for the answer. The later state request does not use
  // it.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(opened_.size(), 3u);
  EXPECT_EQ(opened_[2], opened_[1]);
  // Drops the repeated path, so that the loop sees each export once and the last entry is the
  // newest.
  opened_.pop_back();
  // The time in the folder name has a resolution of one second, so two quick exports are kept
  // apart by the four hexadecimal digits at its end.
  EXPECT_NE(opened_[0].parent_path(), opened_[1].parent_path());  // random suffixes differ
  for (const auto& index : opened_) {
    EXPECT_TRUE(std::filesystem::is_regular_file(index));
    EXPECT_EQ(index.parent_path().parent_path(), data() / "exports");
    EXPECT_THAT(index.parent_path().filename().string(),
                ::testing::MatchesRegex("desktop-[0-9]{8}-[0-9]{6}-[0-9a-f]{4}"));
  }
  const ControllerState state = controller_->state();
  EXPECT_EQ(state.output, opened_[1].string());
  EXPECT_EQ(get("/api/state").json()["output"], opened_[1].string());
  EXPECT_FALSE(state.events.empty());  // the export's progress messages
}

TEST_F(Api, SelectsAnAccountAndListsTheArchives) {
  with_archive(5);
  EXPECT_EQ(post("/api/accounts/select", "{\"uin\": \"10001\"}").json(), (Json{{"ok", true}}));
  const Json accounts = get("/api/accounts").json();
  EXPECT_EQ(accounts["selected"], kUin);
  ASSERT_EQ(accounts["accounts"].size(), 1u);
  EXPECT_EQ(accounts["accounts"][0]["uin"], kUin);
}

TEST(LocalServer, RefusesMalformedTokensAndNeedsNoSocketWhenNotBound) {
  testing::TempDir root;
  Controller controller(root.path());
  // Too short at 31 characters, too long at 129, then two of allowed length with a character that
  // is refused. Creation itself must throw, before there is a server.
  for (const std::string& token : {std::string(31, 'a'), std::string(129, 'a'),
                                   std::string(32, 'a') + "/", std::string(40, '%')}) {
    ServerOptions options;
    options.bind = false;
    options.token = token;
    EXPECT_THROW(create_server(controller, options), core::ValueError) << token;
  }
  // No token is given this time, so the server makes one itself, 43 characters from letters,
  // digits, - and _. With nothing bound, the port in the address stays 0.
  ServerOptions options;
  options.bind = false;
  const auto server = create_server(controller, options);
  EXPECT_THAT(server->url(),
              ::testing::MatchesRegex("http://127\\.0\\.0\\.1:0/[A-Za-z0-9_-]{43}/"));
}

// The controller's task, the pipeline's threads and the server's request threads together: a
// collection driven and watched through the API only, with the state polled all along.
TEST(LocalServer, AnswersTheStateThroughoutACollectionItStarted) {
  Json scenario = core::parse_json(R"({"login": {"polls": ["66", "0"]}, "moods": {"count": 45,
      "photos_per_mood": [1, 2, 0], "photo_host": "a1.photo.store.qq.com",
      "photo": {"format": "png", "width": 24, "height": 16}}})");
  scenario["account"] = {{"uin", "00271828"}, {"nickname", "鹿小葵"}};
  // Declared first so that it is destroyed last: the controller and the server, which are declared
  // later and depend on it, are gone before the service disappears.
  fake_qzone::FakeQzone fake(scenario);
  testing::TempDir root;
  ControllerOptions options;
  options.net = fake.net_settings();
  collect::Limits limits;
  // Short pauses between requests, and between login polls below, keep the whole collection well
  // within the minute allowed for it.
  limits.pacing = 10ms;
  options.limits = limits;
  options.poll_interval = 30ms;
  Controller controller(root.path(), options);
  ServerOptions server_options;
  // Does nothing, so the export at the end opens no window on the machine that runs the tests.
  server_options.open_export = [](const std::filesystem::path&) {};
  const auto server = create_server(controller, server_options);
  server->start();
  const std::string prefix = server->prefix_for_testing();
  const int port = server->port_for_testing();
  ASSERT_EQ(
      testing::http_post(port, prefix + "/api/start", R"({"intent": "add", "workers": 4})").status,
      200);
  Json state;
  int answers = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Polls without a pause, so requests for the state overlap with the collection as much as
  // possible. The time limit only ends a run that hangs, and the check of the phase then fails.
  do {
    const Answer answer = testing::http_get(port, prefix + "/api/state?limit=5");
    ASSERT_EQ(answer.status, 200) << answer.body;
    state = answer.json();
    ++answers;
  } while (state["active"] == true && std::chrono::steady_clock::now() < until);
  // The loop goes round again only when an answer said the task was active, so a second answer
  // proves that the first was given during the collection.
  EXPECT_GT(answers, 1);
  EXPECT_EQ(state["phase"], "done");
  // The total is that of the whole archive, 45 as in the scenario, while the page keeps to the 5
  // posts asked for.
  EXPECT_EQ(state["total"], 45);
  EXPECT_EQ(state["posts"].size(), 5u);
  EXPECT_EQ(testing::http_post(port, prefix + "/api/export").status, 200);
}

}  // namespace
}  // namespace velmora::app
