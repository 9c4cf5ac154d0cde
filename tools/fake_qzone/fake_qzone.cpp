/*
 * Runs a TLS server on a loopback port that plays several hosts at once and tells them apart by
 * the Host header. Each request passes through one handler: record() logs it, then handle() tries
 * the scenario's routes, the login steps, the media and data answers, the account's page and last
 * a 404. The login steps build on each other: ptqrshow restarts the polls, a successful ptqrlogin
 * makes the signature, and check_sig accepts only that one. Worker threads share the log, counters
 * and login progress under one mutex, while the scenario sits in an immutable State that is
 * swapped whole.
 */
#include "tools/fake_qzone/fake_qzone.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/url.h"
#include "tools/fake_qzone/answer.h"
#include "tools/fake_qzone/data.h"
#include "tools/fake_qzone/images.h"
#include "tools/fake_qzone/items.h"
#include "tools/fake_qzone/media_hosts.h"
#include "tools/fake_qzone/pki.h"
#include "tools/fake_qzone/qr_png.h"
#include "tools/fake_qzone/scenario.h"

namespace velmora::fake_qzone {
namespace {

using core::Json;

// The real service's host names, written out: the fake must not borrow the client's constants,
// or a wrong constant would pass unnoticed.
constexpr std::string_view kLoginHost = "ssl.ptlogin2.qq.com";
constexpr std::string_view kCheckSigHost = "ptlogin2.qzone.qq.com";
constexpr std::string_view kWebHost = "user.qzone.qq.com";

// Every idle keep-alive connection holds a worker, so the pool is larger than httplib's 8 and
// idle connections are let go after a while. Not too soon: a sanitized client takes about two
// seconds between the pages of a run, and a connection closed at 2 s failed its next request.
// A run keeps a connection per photo host and worker: with 24 workers a new connection could
// wait out the client's 5 s connect time-out for an idle one to be let go.
constexpr std::size_t kWorkers = 64;
constexpr time_t kKeepAliveSeconds = 10;

// Makes a C free function usable as a unique_ptr deleter. The function is a template argument, so
// the deleter itself holds no data.
template <auto free_function>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    free_function(p);
  }
};

// Keeps the order and any duplicates. "a=1&&b&c=x=y" gives a="1", b="" and c="x=y": empty fields
// are skipped, and only the first "=" splits.
core::Params parse_query(std::string_view query) {
  core::Params fields;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (field.empty()) continue;
    const auto equals = field.find('=');
    fields.emplace_back(core::percent_decode(field.substr(0, equals), true),
                        equals == std::string_view::npos
                            ? std::string()
                            : core::percent_decode(field.substr(equals + 1), true));
  }
  return fields;
}

std::string host_of(std::string_view header) {
  // A bracketed IPv6 address has colons of its own, so it is left as it is, port included.
  // Otherwise "User.qzone.qq.com:443" becomes "user.qzone.qq.com".
  if (!header.starts_with('[')) {
    const auto colon = header.rfind(':');
    if (colon != std::string_view::npos) header = header.substr(0, colon);
  }
  return core::ascii_lower(header);
}

bool is_route_member(std::string_view name) {
  return name == "host" || name == "path" || name == "times" || is_answer_member(name);
}

void check_routes(const Json& scenario) {
  const Json& routes = list_member(scenario, "routes");
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const std::string where = "scenario: routes[" + std::to_string(i) + "]";
    const Json& route = routes[i];
    // answer_route() reads route["path"] without a check, and on a const Json that is only valid
    // when the member exists.
    if (!route.is_object() || !route.contains("path") || !route["path"].is_string()) {
      throw core::ValueError("scenario: each route needs a \"path\" text");
    }
    for (const auto& [name, value] : route.items()) {
      // Refusing unknown names makes a misspelt member fail at load time; otherwise it would just
      // have no effect.
      if (!is_route_member(name)) {
        throw core::ValueError(where + ": unknown member \"" + name + "\"");
      }
    }
    // 0 is allowed and means that the route never answers. Ruling out negatives here lets
    // answer_route() cast the number to unsigned.
    if (const Json* times = core::member(route, "times");
        times && (!times->is_number_integer() || times->get<std::int64_t>() < 0)) {
      throw core::ValueError(where + ": \"times\" must be a whole number of at least 0");
    }
    check_answer(route, where);
  }
}

// Everything a request is answered from, made once per scenario and never changed afterwards.
struct State {
  Json scenario;
  Account account;
  Content content;
};

// Runs the checks before anything is generated and touches no shared data, so a throw leaves the
// running scenario in force.
std::shared_ptr<const State> load(Json scenario) {
  if (!scenario.is_object()) throw core::ValueError("scenario: must be a JSON object");
  object_member(scenario, "login");
  check_routes(scenario);
  check_media(scenario);
  check_data(scenario);
  auto state = std::make_shared<State>();
  state->account = account_of(scenario);
  state->content = generate_content(scenario, state->account);
  // Moved last, because the account and the content are both made from `scenario`.
  state->scenario = std::move(scenario);
  return state;
}

// One argument of a ptuiCB call, in the service's single quotes.
std::string js_quoted(std::string_view text) {
  // Escapes only the quote and the backslash: it's becomes 'it\'s'.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

std::string poll_message(std::string_view code) {
  if (code == "66") return "二维码未失效。";
  if (code == "67") return "二维码认证中。";
  if (code == "68") return "本次登录已被拒绝。";
  if (code == "65") return "二维码已失效。";
  if (code == "0") return "登录成功！";
  // Any code not listed above gets the general failure text.
  return "登录失败，请稍后再试。";
}

}  // namespace

// The server's handler and the listener thread capture `this`, so an Impl must not move; FakeQzone
// keeps it behind a unique_ptr. stop() has to run before destruction once the listener exists,
// since destroying a joinable std::thread ends the process.
struct FakeQzone::Impl {
  std::filesystem::path dir;
  std::filesystem::path ca;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  int port = 0;
  // Set once by stop(). send() and its providers wait on it by reference, so it has to outlive the
  // server's workers.
  core::Event stopping;
  // Set by the listener thread when listening returns, so start() does not wait for ever on a loop
  // that never ran.
  std::atomic<bool> listen_ended = false;

  MediaHosts media;

  mutable std::mutex mutex;
  std::shared_ptr<const State> state;         // guarded by mutex; the state itself never changes
  std::vector<LoggedRequest> log;             // guarded by mutex
  // One entry per route, in the order of the scenario's "routes"; reset() keeps the sizes equal.
  std::vector<std::size_t> route_hits;        // guarded by mutex: answers given by each route
  std::map<std::string, std::size_t> counts;  // guarded by mutex: requests by counter key
  std::map<std::string, Json> pages;          // guarded by mutex: the last page of each feed
  std::size_t polls = 0;  // guarded by mutex: ptqrlogin answers since the last ptqrshow
  std::string ptsigx;     // guarded by mutex: the signature of the last login URL

  void start();
  void stop();
  void reset(std::shared_ptr<const State> next);  // call with mutex held
  std::shared_ptr<const State> current() const;
  std::size_t count(const std::string& key);
  LoggedRequest record(const httplib::Request& req);
  void handle(const LoggedRequest& req, httplib::Response& res);
  bool answer_route(const LoggedRequest& req, httplib::Response& res);
  void qrshow(httplib::Response& res);
  void qrlogin(const LoggedRequest& req, httplib::Response& res);
  void check_sig(const LoggedRequest& req, httplib::Response& res);
  bool space(const std::string& path, httplib::Response& res);
};

// May throw halfway with some members already set; the constructor then calls stop() to clear up.
void FakeQzone::Impl::start() {
  const TestPki pki = make_test_pki();
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-qzone-XXXXXX").string();
  // mkdtemp() writes the chosen name over the XXXXXX, so it needs a writable buffer. `dir` is set
  // only after it succeeds, so stop() never deletes a folder that was not made here.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("fake service: no temp folder");
  dir = pattern;
  ca = dir / "ca.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before anyone
  // can ask for its path.
  std::ofstream(ca, std::ios::binary) << pki.ca_pem;

  // A memory BIO reads the buffer in place without copying it, so `pki` must live until both PEM
  // texts are parsed.
  std::unique_ptr<BIO, Deleter<BIO_free_all>> cert_bio(
      BIO_new_mem_buf(pki.cert_pem.data(), static_cast<int>(pki.cert_pem.size())));
  std::unique_ptr<BIO, Deleter<BIO_free_all>> key_bio(
      BIO_new_mem_buf(pki.key_pem.data(), static_cast<int>(pki.key_pem.size())));
  std::unique_ptr<X509, Deleter<X509_free>> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) throw std::runtime_error("fake service: unreadable test PKI");

  server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());  // takes references
  if (!server->is_valid()) throw std::runtime_error("fake service: TLS set-up failed");
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server->set_keep_alive_timeout(kKeepAliveSeconds);
  server->set_keep_alive_max_count(1000);
  server->set_tcp_nodelay(true);
  server->set_read_timeout(5, 0);
  server->set_write_timeout(5, 0);
  server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    handle(record(req), res);
    // "Handled" ends httplib's own routing, so no paths are registered with the server and
    // handle() decides about every request.
    return httplib::Server::HandlerResponse::Handled;
  });
  // httplib's default answer would carry the exception's text; the tester reads it on stderr.
  server->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        try {
          if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
          std::cerr << "fake-qzone: " << req.target << ": " << e.what() << "\n";
        } catch (...) {
        }
        res.status = 500;
        res.set_content("fake service error", "text/plain");
      });
  // Binding here and not on the listener thread means that the port is known, and a failure can be
  // thrown, before the constructor returns.
  port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake service: cannot bind a loopback port");
  listener = std::thread([this] {
    server->listen_after_bind();
    listen_ended = true;
  });
  // httplib's stop() does nothing until the accept loop runs, so a service stopped right after
  // it started would never end: wait for the loop.
  while (!server->is_running() && !listen_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Also copes with a start() that failed early: the server may be null, the thread not running and
// the folder unset.
void FakeQzone::Impl::stop() {
  stopping.set();  // releases stalled answers first, so the workers can finish
  if (server) server->stop();
  // The listener thread still uses `server`, so it is joined before the server is destroyed.
  if (listener.joinable()) listener.join();
  server.reset();
  std::error_code ignored;
  // The error_code overload does not throw on file system errors, which matters because the
  // destructor calls this.
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

LoggedRequest FakeQzone::Impl::record(const httplib::Request& req) {
  LoggedRequest entry;
  entry.at = std::chrono::steady_clock::now();
  entry.method = req.method;
  entry.host = host_of(req.get_header_value("Host"));
  entry.target = req.target;
  const std::string_view target = req.target;
  const auto question = target.find('?');
  entry.path = target.substr(0, question);
  if (question != std::string_view::npos) {
    // For "/a?x=1#f" the "?" is at 2 and the "#" at 6, so 6 - 2 - 1 = 3 characters remain: "x=1".
    // Without a "#" the count is huge and substr() clips it to the end.
    entry.query = parse_query(target.substr(question + 1, target.find('#') - question - 1));
  }
  for (const auto& [name, value] : req.headers) {
    // httplib files the peer's addresses among the headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    entry.headers.emplace_back(name, value);
  }
  // Parsing is done by now, so the lock covers only the append. The caller works on its own copy
  // of the entry.
  const std::lock_guard lock(mutex);
  log.push_back(entry);
  return entry;
}

// The log is kept on purpose of this split: only clear_requests() empties it, so requests stay
// listed across a change of scenario.
void FakeQzone::Impl::reset(std::shared_ptr<const State> next) {
  // Sized from `next` before the move below empties that pointer.
  route_hits.assign(list_member(next->scenario, "routes").size(), 0);
  counts.clear();
  pages.clear();
  polls = 0;
  ptsigx.clear();
  state = std::move(next);
}

// The returned pointer keeps its State alive even if set_scenario() swaps in another while the
// request is being answered.
std::shared_ptr<const State> FakeQzone::Impl::current() const {
  const std::lock_guard lock(mutex);
  return state;
}

std::size_t FakeQzone::Impl::count(const std::string& key) {
  const std::lock_guard lock(mutex);
  // Gives the count before this call: 0 for a new key, then 1, 2 and so on.
  return counts[key]++;
}

void FakeQzone::Impl::handle(const LoggedRequest& req, httplib::Response& res) {
  // Routes come first, so a scenario can replace any built-in answer, the login steps included.
  if (answer_route(req, res)) return;
  if (req.host == kLoginHost && req.path == "/ptqrshow") return qrshow(res);
  if (req.host == kLoginHost && req.path == "/ptqrlogin") return qrlogin(req, res);
  if (req.host == kCheckSigHost && req.path == "/check_sig") return check_sig(req, res);
  // One snapshot serves both the media and the data answer, so scenario, account and content
  // always belong together.
  const std::shared_ptr<const State> now = current();
  // This and `memory` below lock the mutex themselves. It is not recursive, so neither may be
  // called with it held.
  const Counter counter = [this](const std::string& key) { return count(key); };
  std::optional<Reply> reply =
      media.answer(req, now->scenario, now->account, now->content, counter);
  const PageMemory memory = [this](const std::string& key, const Json& page) {
    const std::lock_guard lock(mutex);
    std::optional<Json> previous;
    // The old page is moved out before the next line overwrites it. The first call for a key
    // returns nullopt, the second returns the first page.
    if (const auto it = pages.find(key); it != pages.end()) previous = std::move(it->second);
    pages[key] = page;
    return previous;
  };
  if (!reply) {
    reply = data_answer(req, now->scenario, now->account, now->content, counter, memory);
  }
  if (reply) return send(*reply, res, stopping);
  if (req.host == kWebHost && space(req.path, res)) return;
  res.status = 404;
  res.set_content("not found", "text/plain");
}

bool FakeQzone::Impl::answer_route(const LoggedRequest& req, httplib::Response& res) {
  Json route;
  Account account;
  {
    // The lock ends with this block, after copying the route and account. send() may wait for
    // delay_seconds, and holding the mutex that long would block every other request.
    const std::lock_guard lock(mutex);
    account = state->account;
    const Json& routes = list_member(state->scenario, "routes");
    std::size_t index = 0;
    for (; index < routes.size(); ++index) {
      const Json& r = routes[index];
      const std::string want = text_member(r, "host", "*");
      if ((want != "*" && want != req.host) || r["path"] != req.path) continue;
      const Json* times = core::member(r, "times");
      // With "times": 2 the route answers at 0 and 1 hits; at the third request 2 >= 2 holds and
      // the search goes on.
      if (times != nullptr &&
          route_hits[index] >= static_cast<std::uint64_t>(times->get<std::int64_t>())) {
        continue;  // used up: a later route of the same path answers
      }
      break;
    }
    if (index == routes.size()) return false;
    // Counted before the cookie check, so a request refused with 403 also uses up one of the
    // route's "times". Finding and counting under one lock keeps parallel requests from sharing
    // the last one.
    ++route_hits[index];
    route = routes[index];
  }
  Reply base;
  if (!cookies_ok(route, req, account)) {
    base.status = 403;
    base.set_body("forbidden");
    send(base, res, stopping);
    return true;
  }
  send(reply_of(route, std::move(base)), res, stopping);
  return true;
}

void FakeQzone::Impl::qrshow(httplib::Response& res) {
  std::string qrsig;
  {
    const std::lock_guard lock(mutex);
    // A new code starts the scenario's list of poll steps from the beginning.
    polls = 0;
    qrsig = text_member(object_member(state->scenario, "login"), "qrsig", "qrsig-fake-7f3a9c0d");
  }
  // An empty "qrsig" in the scenario means no cookie at all; the picture then encodes "no
  // session".
  if (!qrsig.empty()) {
    res.set_header("Set-Cookie", "qrsig=" + qrsig + "; Path=/; Domain=ptlogin2.qq.com; Secure");
  }
  res.set_content(qr_png(qrsig.empty() ? "no session" : qrsig), "image/png");
}

void FakeQzone::Impl::qrlogin(const LoggedRequest& req, httplib::Response& res) {
  std::string body;
  {
    const std::lock_guard lock(mutex);
    const Json& login = object_member(state->scenario, "login");
    const Account& account = state->account;
    const std::string qrsig = text_member(login, "qrsig", "qrsig-fake-7f3a9c0d");
    const auto sent_sig = req.cookie("qrsig");
    const auto token = req.param("ptqrtoken");
    // The client must send back the qrsig cookie and a ptqrtoken equal to hash33() of it. The
    // refusal travels as code 403 inside the callback, and no poll step is used up.
    if (!sent_sig || *sent_sig != qrsig || !token || *token != std::to_string(hash33(qrsig, 0))) {
      res.set_content("ptuiCB('403','0','','0','ptqrtoken mismatch', '')",
                      "application/javascript");
      return;
    }
    Json steps = core::member(login, "polls") ? login["polls"] : Json::array({"0"});
    if (!steps.is_array() || steps.empty()) steps = Json::array({"0"});
    // The last step repeats: with ["66", "67", "0"] the polls give 66, 67, 0, and the fourth takes
    // min(3, 2) = 2, again 0.
    const Json step = steps[std::min(polls, steps.size() - 1)];
    ++polls;
    // An object step sends its "raw" text as the whole body and leaves ptsigx unchanged.
    if (step.is_object()) {
      body = text_member(step, "raw", "");
    } else {
      const std::string code = core::text_of(step);
      std::string url;
      if (code == "0") {
        // Each successful poll replaces the signature, so an earlier login URL stops working. It
        // is also made when "login_url" supplies its own URL.
        ptsigx = core::random_hex(32);
        url = text_member(login, "login_url", "");
        if (url.empty()) {
          url = "https://" + std::string(kCheckSigHost) + "/check_sig?pttype=1";
          if (flag(login, "uin_in_url", true)) url += "&uin=o" + account.uin;
          url += "&service=ptqrlogin&nodirect=0&ptsigx=" + ptsigx +
                 "&s_url=https%3A%2F%2Fuser.qzone.qq.com%2F&f_url=&ptlang=2052&ptredirect=100"
                 "&aid=549000912&daid=5&j_later=0&low_login_hour=0&regmaster=0&pt_login_type=3"
                 "&pt_aid=0&pt_aaid=16&pt_light=0&pt_3rd_aid=0";
        }
      }
      body = "ptuiCB(" + js_quoted(code) + ",'0'," + js_quoted(url) + ",'0'," +
             js_quoted(poll_message(code));
      // The nickname is the sixth argument. "five_arguments" drops it from a success only; other
      // codes keep an empty one.
      if (!(code == "0" && flag(login, "five_arguments", false))) {
        body += ", " + js_quoted(code == "0" ? account.nickname : "");
      }
      body += ")\r\n";
    }
  }
  res.set_content(body, "application/javascript; charset=utf-8");
}

void FakeQzone::Impl::check_sig(const LoggedRequest& req, httplib::Response& res) {
  const std::lock_guard lock(mutex);
  // The first test refuses everything before a successful poll, even an empty parameter; a missing
  // parameter never equals the text. Success does not clear the signature, so the same URL keeps
  // working until the next login or reset.
  if (ptsigx.empty() || req.param("ptsigx") != ptsigx) {
    res.status = 403;
    res.set_content("bad signature", "text/plain");
    return;
  }
  const Json& login = object_member(state->scenario, "login");
  const Account& account = state->account;
  // The chain sets its cookies on two hops: the account's here, the space key on the next.
  if (flag(login, "uin_cookie", true)) {
    res.set_header("Set-Cookie", "uin=o" + account.uin + "; Path=/; Domain=qq.com");
  }
  // httplib's set_header() adds a line and does not replace an earlier one, so all these cookies
  // are sent.
  res.set_header("Set-Cookie", "skey=" + account.skey + "; Path=/; Domain=qq.com");
  res.set_header("Set-Cookie", "p_uin=o" + account.uin + "; Path=/; Domain=qzone.qq.com");
  res.status = 302;
  res.set_header("Location", text_member(login, "redirect",
                                         "https://" + std::string(kWebHost) + "/" + account.uin));
  res.set_content("", "text/html");
}

// Knows only the account's own two paths. For uin 10001, "/10001" redirects to "/10001/", which
// gives the page; false for anything else lets handle() answer 404.
bool FakeQzone::Impl::space(const std::string& path, httplib::Response& res) {
  const std::lock_guard lock(mutex);
  const Account& account = state->account;
  if (path == "/" + account.uin) {
    // With "p_skey" false the redirect still happens, but the login ends without the space key.
    if (flag(object_member(state->scenario, "login"), "p_skey", true)) {
      res.set_header("Set-Cookie", "p_skey=" + account.p_skey + "; Path=/; Domain=qzone.qq.com");
    }
    res.status = 301;
    res.set_header("Location", "/" + account.uin + "/");  // relative, as the real site answers
    res.set_content("<html><body>Moved</body></html>", "text/html");
    return true;
  }
  if (path == "/" + account.uin + "/") {
    res.set_content("<!DOCTYPE html><html><head><title>QQ空间</title></head><body></body></html>",
                    "text/html; charset=utf-8");
    return true;
  }
  return false;
}

FakeQzone::FakeQzone(Json scenario) : impl_(std::make_unique<Impl>()) {
  start_images();
  // Must come before start(), because requests read `state` without testing for null. No other
  // thread uses the Impl yet, so the mutex is not needed.
  impl_->reset(load(std::move(scenario)));
  try {
    impl_->start();
  } catch (...) {
    // The destructor does not run when the constructor throws, so the thread, server and folder
    // have to be released here.
    impl_->stop();
    throw;
  }
}

FakeQzone::~FakeQzone() {
  impl_->stop();
}

int FakeQzone::port() const {
  return impl_->port;
}

// The file exists only while the service does: stop() removes the folder around it.
const std::filesystem::path& FakeQzone::ca_file() const {
  return impl_->ca;
}

const std::filesystem::path& FakeQzone::temp_dir() const {
  return impl_->dir;
}

core::NetSettings FakeQzone::net_settings() const {
  return core::NetSettings{"127.0.0.1:" + std::to_string(impl_->port), impl_->ca.string()};
}

void FakeQzone::set_scenario(Json scenario) {
  // Loaded before taking the lock, so generating content does not hold up requests, and a scenario
  // that fails its checks leaves the old one in place.
  std::shared_ptr<const State> next = load(std::move(scenario));
  const std::lock_guard lock(impl_->mutex);
  impl_->reset(std::move(next));
}

std::vector<LoggedRequest> FakeQzone::requests() const {
  const std::lock_guard lock(impl_->mutex);
  // Returns a copy, since workers may append to the log as soon as the lock is released.
  return impl_->log;
}

// Leaves the route hits, counters and login progress as they are; only a new scenario resets
// those.
void FakeQzone::clear_requests() {
  const std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

std::string image_bytes(const Json& spec) {
  return generate_image(spec);
}

std::string mood_tid(std::size_t index) {
  return generated_tid(index);
}

std::string mood_photo_url(const Json& scenario, std::size_t mood, std::size_t photo, char marker) {
  // Photo 1 of a mood is named by the mood's tid followed by "p1", so the same indexes give the
  // same name.
  return generated_photo_url(scenario, mood_tid(mood) + "p" + std::to_string(photo), marker);
}

}  // namespace velmora::fake_qzone
