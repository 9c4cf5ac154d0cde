#include "protocol/online.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/url.h"
#include "protocol/endpoints.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::protocol {
namespace {

using fake_qzone::FakeQzone;
using fake_qzone::LoggedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// These three repeat the account written out in scenario(), so both places have to change
// together. The leading zeros matter: an account number that passed through an integer would come
// back as 271828 and fail the comparisons.
constexpr std::string_view kUin = "00271828";
constexpr std::string_view kPSkey = "pskey-Secret-91";
constexpr std::string_view kSkey = "@Skey-Secret";

// The account every login scenario signs in, with `login` and `routes` added.
core::Json scenario(std::string_view login = "{}", std::string_view routes = "[]") {
  core::Json s = core::parse_json(R"({"account": {"uin": "00271828", "nickname": "鹿小葵",
      "p_skey": "pskey-Secret-91", "skey": "@Skey-Secret"}})");
  // Both arguments are JSON text. The defaults "{}" and "[]" leave the login unmodified and add no
  // routes, so a test spells out only what it changes.
  s["login"] = core::parse_json(login);
  s["routes"] = core::parse_json(routes);
  return s;
}

core::ClientOptions options_for(const FakeQzone& fake,
                                std::chrono::milliseconds read_timeout = 5s) {
  core::ClientOptions options;
  options.net = fake.net_settings();
  options.connect_timeout = 5s;
  // A parameter because the time-out test needs a short wait, while the other tests want enough
  // slack not to fail on a slow machine.
  options.read_timeout = read_timeout;
  return options;
}

// The failure of `action` as "kind: message".
std::string failure(const std::function<void()>& action) {
  // Only core::Error and what derives from it is turned into text; another exception type escapes
  // and fails the test. Returning "(no failure)" means an action that wrongly succeeds shows up as
  // an ordinary mismatch.
  try {
    action();
  } catch (const core::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "(no failure)";
}

// Keeps the order of the fields, so ElementsAre on the result pins the order of query parameters
// as well as their presence.
std::vector<std::string> names(const core::Params& fields) {
  std::vector<std::string> out;
  for (const auto& field : fields) out.push_back(field.first);
  return out;
}

// Entries follow the order of the fake's log and include the query string, for example
// "user.qzone.qq.com/a/b/next?y=2". The scheme is not part of an entry.
std::vector<std::string> hosts_and_targets(const FakeQzone& fake) {
  std::vector<std::string> out;
  for (const auto& request : fake.requests()) out.push_back(request.host + request.target);
  return out;
}

// The expected values follow h = h * 33 + code point, cut to the low 31 bits. From seed 0, the two
// code points 20013 and 25991 give 20013 * 33 + 25991 = 686420. Empty input returns the seed
// unchanged.
TEST(Hash33, FoldsCodePointsIntoThirtyOneBits) {
  struct Case {
    std::string value;
    std::int64_t seed;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"", 5381, 5381},
      {"a", 0, 97},
      {"a", 5381, 5381 * 33 + 97},
      {"中文", 0, 686420},  // code points, not UTF-8 bytes
      {"pskey-Secret-91", 5381, 839933211},
      {"qrsig-fake-7f3a9c0d", 0, 329382680},
      {std::string(1000, 'z'), 5381, 901116309},
      {"@", std::int64_t{1} << 40, 64},  // a seed beyond 31 bits only keeps its low bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash33(c.value, c.seed), c.want) << c.value.substr(0, 20) << " " << c.seed;
    // The upper bound is checked separately for each case, so the long input and the oversized
    // seed also prove that the result fits in 31 bits.
    EXPECT_LT(hash33(c.value, c.seed), std::int64_t{1} << 31);
  }
}

// Compares against full literals, so an edit to an endpoint has to be repeated here deliberately.
// The address nested in s_url must stay percent-encoded, or its own punctuation would be read as
// part of the outer URL.
TEST(Endpoints, HoldTheServiceHostsAndAddresses) {
  EXPECT_EQ(REFERER,
            "https://xui.ptlogin2.qq.com/cgi-bin/xlogin?appid=549000912&daid=5&s_url="
            "https%3A%2F%2Fuser.qzone.qq.com%2F");
  EXPECT_EQ(MOODS,
            "https://user.qzone.qq.com/proxy/domain/taotao.qq.com/cgi-bin/"
            "emotion_cgi_msglist_v6");
  EXPECT_EQ(FEEDS,
            "https://user.qzone.qq.com/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/"
            "feeds2_html_pav_all");
  EXPECT_EQ(PHOTO_DOMAINS.size(), 2u);
}

// The whole QR login, as the user sees it: the code, a scan, a confirmation, the space.
TEST(QQSession, LogsInByQrCodeThroughTheRedirectChain) {
  FakeQzone fake(scenario(R"({"polls": ["66", "67", "0"]})",
                          R"([{"host": "user.qzone.qq.com",
                               "path": "/proxy/domain/taotao.qq.com/cgi-bin/emotion_cgi_msglist_v6",
                               "body": "_preloadCallback({\"code\": 0, \"total\": 0, \"msglist\": []});"},
                              {"host": "user.qzone.qq.com", "path": "/gone", "status": 404}])"));
  QQSession session(options_for(fake));
  EXPECT_FALSE(session.uin());
  EXPECT_EQ(session.session().header("User-Agent"), UA);

  const std::string image = session.qr();
  // The first eight bytes are the PNG signature. Its high byte and its CR LF pair would be damaged
  // by any text conversion, so this also shows that the image arrives as raw bytes.
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Uses the default seed of hash33, unlike token() further down, which starts from 5381. Mixing
  // up the two seeds gives a different number for the same text.
  EXPECT_EQ(session.qr_token(), hash33("qrsig-fake-7f3a9c0d"));
  // Each poll() consumes the next scripted code. The third receives "0" and follows the whole
  // redirect chain before it returns "ok", so the account is available as soon as that call ends.
  EXPECT_EQ(session.poll(), "66");
  EXPECT_EQ(session.poll(), "67");
  EXPECT_FALSE(session.uin());
  EXPECT_EQ(session.poll(), "ok");

  EXPECT_EQ(session.uin(), std::string(kUin));  // "o" removed, zeros kept
  EXPECT_EQ(session.nickname(), "鹿小葵");
  // For this p_skey and seed the value is 839933211, the same pair as in the Hash33 table.
  EXPECT_EQ(session.token(), hash33(kPSkey, 5381));
  // Keyed by name alone, so if two domains set the same cookie the later entry wins. A missing
  // cookie reads as an empty string and fails the comparison.
  std::map<std::string, std::string> jar;
  for (const auto& cookie : session.session().cookies()) jar[cookie.name] = cookie.value;
  EXPECT_EQ(jar["p_skey"], kPSkey);  // set by the second hop of the chain
  EXPECT_EQ(jar["uin"], "o" + std::string(kUin));
  EXPECT_EQ(jar["skey"], kSkey);

  const auto login = fake.requests();
  // One QR request, three polls and three hops of the chain make seven. This is an ASSERT because
  // the checks below index up to login[6].
  ASSERT_EQ(login.size(), 7u);
  EXPECT_EQ(login[0].path, "/ptqrshow");
  EXPECT_THAT(names(login[0].query), ElementsAre("appid", "e", "l", "s", "d", "v", "t", "daid"));
  // The fake's server library percent-decodes header values.
  EXPECT_EQ(login[0].header("Referer"), core::percent_decode(REFERER));
  EXPECT_THAT(names(login[1].query), ElementsAre("u1", "ptqrtoken", "ptredirect", "h", "t", "g",
                                                 "from_ui", "ptlang", "action", "js_ver", "js_type",
                                                 "login_sig", "pt_uistyle", "aid", "daid", "o1v"));
  EXPECT_EQ(login[1].param("u1"), "https://user.qzone.qq.com/");
  // Only the start of the value is pinned; the rest is left open.
  EXPECT_THAT(*login[1].param("action"), ::testing::StartsWith("0-0-"));
  EXPECT_EQ(login[4].host + login[4].path, "ptlogin2.qzone.qq.com/check_sig");
  EXPECT_EQ(login[5].target, "/00271828");
  EXPECT_EQ(login[6].target, "/00271828/");  // the relative Location of the previous hop
  // The cookie set in the middle of the chain has to be sent on the very next hop, not just stored
  // for later calls.
  EXPECT_EQ(login[6].cookie("p_skey"), kPSkey);

  // Later requests come from the user's own space and carry the session.
  const std::string g_tk = std::to_string(*session.token());
  // The scripted body is wrapped in _preloadCallback(...); and data() has to strip that wrapper
  // before parsing. The comparison on the next line also shows that the keys keep their order.
  const core::Json moods = session.data(MOODS, {{"uin", std::string(kUin)}, {"g_tk", g_tk}});
  EXPECT_EQ(core::dump_line(moods), R"({"code": 0, "total": 0, "msglist": []})");
  const LoggedRequest data = fake.requests().back();
  EXPECT_EQ(data.header("Referer"), "https://user.qzone.qq.com/00271828/");
  EXPECT_EQ(data.header("User-Agent"), UA);
  EXPECT_EQ(data.cookie("p_skey"), kPSkey);
  EXPECT_EQ(data.param("g_tk"), g_tk);

  // Nothing that authenticates leaks into error messages or files.
  const std::string gone = failure([&] {
    // The account and token are in the query of this failing request, so an error message that
    // quoted the full URL would fail the check on kUin below.
    session.data("https://user.qzone.qq.com/gone", {{"uin", std::string(kUin)}, {"g_tk", g_tk}});
  });
  EXPECT_THAT(gone, HasSubstr("404"));
  for (const auto& secret : {kUin, kPSkey, kSkey}) {
    EXPECT_THAT(gone, Not(HasSubstr(std::string(secret))));
    // Walks the directory while the fake is still alive and reads files as binary, so the search
    // sees their exact bytes. The path is printed on a mismatch to show which file held the value.
    for (const auto& file : std::filesystem::recursive_directory_iterator(fake.temp_dir())) {
      std::ifstream in(file.path(), std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      EXPECT_THAT(text, Not(HasSubstr(std::string(secret)))) << file.path();
    }
  }

  // Closing must drop the derived token as well as the cookies it came from; clearing only one
  // would leave part of the login usable.
  session.close();
  EXPECT_FALSE(session.token());
  EXPECT_TRUE(session.session().cookies().empty());
}

TEST(QQSession, ReadsTheAccountFromTheCookieAndTakesFiveArguments) {
  // With the account left out of the login URL, the uin cookie is the remaining source, and the
  // checks below still expect the zeros to be kept.
  FakeQzone fake(scenario(R"({"uin_in_url": false, "five_arguments": true})"));
  QQSession session(options_for(fake));
  session.qr();
  EXPECT_EQ(session.poll(), "ok");
  EXPECT_EQ(session.uin(), std::string(kUin));
  // The shorter callback has no nickname, which leaves an empty string instead of failing the
  // login.
  EXPECT_EQ(session.nickname(), "");
}

TEST(QQSession, PollPassesWaitingCodesAndReadsLenientCallbacks) {
  // The raw replies cover stray whitespace, a trailing comma, a space before the semicolon and an
  // unquoted code. The last one has a ")" inside quotes, so a parser that stopped at the first ")"
  // would cut the call short. The j delimiter is needed because the JSON itself contains a
  // parenthesis followed by a quote.
  FakeQzone fake(scenario(R"j({"polls": ["65", "68", {"raw": " \n ptuiCB('66','0',)  ; \n"},
                                         {"raw": "ptuiCB(67, 'a)b')"}]})j"));
  QQSession session(options_for(fake));
  session.qr();
  EXPECT_EQ(session.poll(), "65");
  EXPECT_EQ(session.poll(), "68");
  EXPECT_EQ(session.poll(), "66");
  EXPECT_EQ(session.poll(), "67");
}

// Each failure of the login, from the QR request to the end of the redirect chain. A failed poll
// leaves the session without an account.
TEST(QQSession, LoginFailuresSayWhatWentWrong) {
  struct Case {
    std::string login;
    std::string routes;
    // Matched as a prefix, so a bare "ValueError" pins the kind and leaves the message free.
    std::string want;
  };
  const std::string untrusted = "ProtocolError: " + std::string(kUntrustedUrl);
  // The first four replies are not a whole ptuiCB(...) call: other text, a space before the
  // parenthesis, no closing parenthesis, and text after it. The fifth has the right outer shape
  // but no comma between its arguments, so it fails later, as a ValueError. The remaining cases
  // move on through the login URL, the redirects, the session key, the account and the final page.
  const std::vector<Case> cases = {
      {R"({"polls": [{"raw": "<html>login</html>"}]})", "[]",
       "ProtocolError: QQ 扫码接口返回异常，请刷新二维码"},
      {R"j({"polls": [{"raw": "ptuiCB ('66')"}]})j", "[]",
       "ProtocolError: QQ 扫码接口返回异常，请刷新二维码"},
      {R"j({"polls": [{"raw": "ptuiCB('66'"}]})j", "[]",
       "ProtocolError: QQ 扫码接口返回异常，请刷新二维码"},
      {R"j({"polls": [{"raw": "ptuiCB('66') x"}]})j", "[]",
       "ProtocolError: QQ 扫码接口返回异常，请刷新二维码"},
      {R"j({"polls": [{"raw": "ptuiCB('66' '0')"}]})j", "[]", "ValueError"},
      {R"({"polls": ["10009"]})", "[]", "ProtocolError: 扫码登录失败（code=10009）"},
      {R"({"login_url": "https://evil.example.com/check_sig?uin=o1"})", "[]", untrusted},
      {R"({"redirect": "https://evil.example.com/steal"})", "[]", untrusted},
      {R"({"redirect": "https://user.qzone.qq.com:8443/00271828"})", "[]", untrusted},
      {R"({"redirect": "https://user.qzone.qq.com/loop"})",
       R"([{"path": "/loop", "status": 302, "headers": {"Location": "/loop"}}])",
       "ProtocolError: QQ 登录跳转次数异常"},
      {R"({"p_skey": false})", "[]",
       "ProtocolError: 手机已确认，但 QQ 未返回空间会话密钥，请刷新后重试"},
      {R"({"uin_in_url": false, "uin_cookie": false})", "[]", "ProtocolError: 未识别到已登录账号"},
      {"{}", R"([{"host": "user.qzone.qq.com", "path": "/00271828/", "body_bytes": 12582913}])",
       "ProtocolError: 接口响应超过大小限制"},
      {"{}", R"([{"host": "user.qzone.qq.com", "path": "/00271828/", "status": 502}])",
       "HTTPError: HTTP status 502 from user.qzone.qq.com"},
  };
  for (const auto& c : cases) {
    FakeQzone fake(scenario(c.login, c.routes));
    QQSession session(options_for(fake));
    session.qr();
    EXPECT_THAT(failure([&] { session.poll(); }), ::testing::StartsWith(c.want)) << c.login;
    EXPECT_FALSE(session.uin()) << c.login;
    // The last two cases break on the final page, after an earlier hop has already set p_skey. The
    // token must still be empty, so holding that cookie does not count as being logged in.
    EXPECT_FALSE(session.token()) << c.login;
    // The error text alone would not show whether the foreign address was contacted first, so the
    // log is searched too.
    for (const auto& request : fake.requests()) {
      EXPECT_NE(request.host, "evil.example.com");
      EXPECT_NE(request.target, "/steal");
    }
  }
}

// A failure code is the service's text: it is echoed in the message only up to a length a person
// can read, however long the reply made it.
TEST(QQSession, LoginFailureEchoesAtMostAShortCode) {
  const std::string long_code(100'000, '7');
  const struct Case {
    std::string code;
    std::string want;
  } cases[] = {
      {"10009", "扫码登录失败（code=10009）"},
      {std::string(32, '7'), "扫码登录失败（code=" + std::string(32, '7') + "）"},
      {long_code, "扫码登录失败（code=" + std::string(32, '7') + "…）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.size());
    FakeQzone fake(scenario(R"({"polls": [")" + c.code + R"("]})", "[]"));
    QQSession session(options_for(fake));
    session.qr();
    EXPECT_EQ(failure([&] { session.poll(); }), "ProtocolError: " + c.want);
  }
}

TEST(QQSession, QrFailsWithoutAQrSessionCookie) {
  FakeQzone fake(scenario(R"({"qrsig": ""})"));
  QQSession session(options_for(fake));
  // The failure has to come from qr() itself, because qr_token() is a hash of the qrsig cookie and
  // polling relies on the QR step having succeeded.
  EXPECT_EQ(failure([&] { session.qr(); }), "ProtocolError: 未取得二维码会话，请重试");
}

// Every URL outside https on port 443 of the service's domain is refused before anything is sent.
TEST(QQSession, RefusesUntrustedUrlsBeforeSending) {
  FakeQzone fake;
  QQSession session(options_for(fake));
  const std::string untrusted = "ProtocolError: " + std::string(kUntrustedUrl);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user.qzone.qq.com:8443/p", untrusted},
      {"https://user.qzone.qq.com:80/p", untrusted},
      {"https://me@user.qzone.qq.com/p", untrusted},
      {"https://me:pw@user.qzone.qq.com/p", untrusted},
      {"https://@user.qzone.qq.com/p", untrusted},
      {"https://example.com/p", untrusted},
      {"https://evilqq.com/p", untrusted},
      {"https://user.qzone.qq.com.example.com/p", untrusted},
      {"http://qq.com/p", untrusted},  // the bare domain is not upgraded
      {"http://user.qzone.qq.com:8080/p", untrusted},
      {"http://me@user.qzone.qq.com/p", untrusted},
      {"ftp://user.qzone.qq.com/p", untrusted},
      {"//user.qzone.qq.com/p", untrusted},
      {"https://user.qzone.qq.com:http/p", "ValueError"},
      {"https://user.qzone.qq.com:99999/p", "ValueError"},
      {"https://[user.qzone.qq.com/p", "ValueError"},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_THAT(failure([&] { session.get(url); }), ::testing::StartsWith(want)) << url;
  }
  // Checked once after the loop: a single request from any of the cases would make the log
  // non-empty.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(QQSession, UpgradesHttpOnSubdomainsAndAcceptsTheDefaultPort) {
  FakeQzone fake(scenario("{}", R"([{"path": "/p", "body": "here"}])"));
  QQSession session(options_for(fake));
  // Port 80 is accepted with http, where it is the default, although the refusal test rejects it
  // with https. Scheme and host are compared without regard to case, and the log shows the host in
  // lower case.
  for (const std::string url :
       {"http://user.qzone.qq.com/p", "http://user.qzone.qq.com:80/p",
        "https://user.qzone.qq.com:443/p", "HTTPS://User.QZone.QQ.com/p", "https://qq.com/p"}) {
    EXPECT_EQ(session.get(url), "here") << url;
  }
  EXPECT_THAT(hosts_and_targets(fake),
              ElementsAre("user.qzone.qq.com/p", "user.qzone.qq.com/p", "user.qzone.qq.com/p",
                          "user.qzone.qq.com/p", "qq.com/p"));
}

TEST(QQSession, FollowsRedirectsByHandWithParamsOnTheFirstRequestOnly) {
  // "../b/next?y=2" resolves against /a/dir/start to /a/b/next?y=2. "#top" then names the same
  // address, so it is requested again with its query and without the fragment. The "times": 1
  // route answers only once, which lets the next route for that path answer the repeat with a
  // redirect to another host.
  FakeQzone fake(scenario("{}", R"([
      {"path": "/a/dir/start", "status": 302, "headers": {"Location": "../b/next?y=2"}},
      {"path": "/a/b/next", "times": 1, "status": 307, "headers": {"Location": "#top"}},
      {"path": "/a/b/next", "status": 301, "headers": {"Location": "http://h5.qzone.qq.com/end"}},
      {"path": "/end", "body": "done"}])"));
  QQSession session(options_for(fake));
  // Parameters are appended after the existing w=0, with the space sent as "+" and the Chinese
  // character as percent-encoded UTF-8. They must not reappear on the redirected requests.
  EXPECT_EQ(session.get("https://user.qzone.qq.com/a/dir/start?w=0", {{"x", "1 2"}, {"z", "中"}}),
            "done");
  EXPECT_THAT(hosts_and_targets(fake),
              ElementsAre("user.qzone.qq.com/a/dir/start?w=0&x=1+2&z=%E4%B8%AD",
                          "user.qzone.qq.com/a/b/next?y=2", "user.qzone.qq.com/a/b/next?y=2",
                          "h5.qzone.qq.com/end"));
}

// With 7 redirects, /r0 to /r6 redirect and /r7 answers, which is 8 requests. With 8, /r7
// redirects as well, and the session gives up there without asking for /r8, so the log holds 8
// requests in both rounds.
TEST(QQSession, AllowsSevenRedirectsButNotEight) {
  for (const int redirects : {7, 8}) {
    core::Json routes = core::Json::array();
    for (int i = 0; i < redirects; ++i) {
      routes.push_back({{"path", "/r" + std::to_string(i)},
                        {"status", 302},
                        {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}});
    }
    routes.push_back({{"path", "/r" + std::to_string(redirects)}, {"body", "end"}});
    FakeQzone fake(core::Json{{"routes", routes}});
    QQSession session(options_for(fake));
    // The inner comparison runs only if get() returns. When it throws, the outer text carries the
    // result instead.
    const std::string got = failure([&] { EXPECT_EQ(session.get("https://qq.com/r0"), "end"); });
    EXPECT_EQ(got, redirects == 7 ? "(no failure)" : "ProtocolError: QQ 登录跳转次数异常");
    EXPECT_EQ(fake.requests().size(), 8u);
  }
}

TEST(QQSession, RefusesRedirectsOffTheDomainBeforeFollowing) {
  // The /x route names no host, so it could answer for whichever host a wrongly followed redirect
  // asked for. The log has to show the two starting addresses and nothing else.
  FakeQzone fake(scenario("{}", R"([
      {"path": "/away", "status": 302, "headers": {"Location": "https://evil.example.com/x"}},
      {"path": "/port", "status": 302, "headers": {"Location": "https://qq.com:99999/x"}},
      {"path": "/x", "body": "should not be fetched"}])"));
  QQSession session(options_for(fake));
  EXPECT_EQ(failure([&] { session.get("https://user.qzone.qq.com/away"); }),
            "ProtocolError: " + std::string(kUntrustedUrl));
  EXPECT_THAT(failure([&] { session.get("https://user.qzone.qq.com/port"); }),
              ::testing::StartsWith("ValueError"));
  EXPECT_THAT(hosts_and_targets(fake),
              ElementsAre("user.qzone.qq.com/away", "user.qzone.qq.com/port"));
}

// The cap counts decoded bytes: text bodies travel compressed, binary ones as they are.
TEST(QQSession, CapsBodiesAtTwelveMebibytes) {
  // 12582912 is 12 * 1024 * 1024, so "exact" sits on the limit and must pass, while "over" is one
  // byte past it and must fail.
  FakeQzone fake(scenario("{}", R"([
      {"path": "/text/exact", "body_bytes": 12582912},
      {"path": "/text/over", "body_bytes": 12582913},
      {"path": "/raw/exact", "body_bytes": 12582912, "content_type": "application/octet-stream"},
      {"path": "/raw/over", "body_bytes": 12582913, "content_type": "application/octet-stream"}])"));
  QQSession session(options_for(fake));
  for (const std::string kind : {"text", "raw"}) {
    EXPECT_EQ(session.get("https://user.qzone.qq.com/" + kind + "/exact").size(), kMaxBody);
    EXPECT_EQ(failure([&] { session.get("https://user.qzone.qq.com/" + kind + "/over"); }),
              "ProtocolError: 接口响应超过大小限制");
  }
}

TEST(QQSession, TimeOutsAreRealAndBounded) {
  // The two routes cover different waits: /stall stops after 5 of its 20 characters, in the middle
  // of the body, and /silent holds back its reply for 30 s. Both have to end as ReadTimeout.
  FakeQzone fake(scenario("{}", R"([
      {"path": "/stall", "body": "0123456789abcdefghij", "stall_after": 5},
      {"path": "/silent", "delay_seconds": 30}])"));
  constexpr auto kReadTimeout = 1s;
  QQSession session(options_for(fake, kReadTimeout));
  for (const std::string path : {"/stall", "/silent"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(failure([&] { session.get("https://user.qzone.qq.com" + path); }),
                ::testing::StartsWith("ReadTimeout"));
    // Bounded by the time-out, far below the 30 s the service would take (the margin is for
    // slow sanitizer builds on a busy machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, kReadTimeout + 5s) << path;
  }

  // A server that takes connections but never speaks: bounded by the connect time-out.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system for a free one, so parallel runs do not collide. getsockname()
  // then reads back the port that was chosen.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), size), 0);
  // Nothing calls accept(), but the kernel completes the TCP handshake for connections waiting in
  // the backlog. The client therefore connects and then hears nothing, and that wait must still
  // count as ConnectTimeout.
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
  core::ClientOptions options = options_for(fake);
  // Replaces only the address to connect to and keeps the rest of the fake's network settings.
  options.net.connect_to = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  options.connect_timeout = 1s;
  QQSession unanswered(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(failure([&] { unanswered.qr(); }), ::testing::StartsWith("ConnectTimeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, options.connect_timeout + 5s);
  ::close(silent);
}

TEST(QQSession, DataDecodesRepliesAndPassesRefusalsOn) {
  // The first reply combines a byte order mark, single-quoted strings and undefined, which has to
  // come out as null. The others arrive in a callback wrapper.
  FakeQzone fake(scenario("{}", R"j([
      {"path": "/ok", "body": "\ufeff{'code': 0, 'name': 'caf\u00e9', 'total': undefined}"},
      {"path": "/bad-bytes", "body_base64": "Y2IoeyJ2IjogIv8ifSk="},
      {"path": "/refused", "body": "cb({\"code\": -3000, \"message\": \"请先登录\"})"}])j"));
  QQSession session(options_for(fake));
  EXPECT_EQ(core::dump_line(session.data("https://user.qzone.qq.com/ok")),
            R"({"code": 0, "name": "café", "total": null})");
  // Bytes that are not valid text become U+FFFD, so one damaged character does not lose the whole
  // reply.
  EXPECT_EQ(core::dump_line(session.data("https://user.qzone.qq.com/bad-bytes")),
            "{\"v\": \"\ufffd\"}");
  // Written out instead of using failure(), because the code and the service's own message are
  // read from the exception object. A reply with the negative code -3000 is well formed, yet
  // data() must throw it as a refusal, not return it as data.
  try {
    session.data("https://user.qzone.qq.com/refused");
    FAIL() << "no refusal";
  } catch (const ProtocolError& e) {
    EXPECT_TRUE(e.is_refusal());
    EXPECT_EQ(e.code(), -3000);
    EXPECT_EQ(e.remote_message(), "请先登录");
  }
}

}  // namespace
}  // namespace velmora::protocol
