#include "media/photo_fetch.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "media/image_check.h"
#include "support/pictures.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::media {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using testing::failure;
using testing::picture;

std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// ---------------------------------------------------------------------------------------------
// origin

// The fetch names a port that is no number the way Python's urlsplit does; a collection run
// refuses it like any other origin.
TEST(CheckOrigin, PortThatIsNoNumberIsRefusedAsTheCallerAsks) {
  for (const std::string url : {"https://a1.qpic.cn:44x/psc", "https://a1.qpic.cn:99999/psc"}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(failure([&] { check_origin(url); }), ::testing::StartsWith("ValueError: Port "));
    EXPECT_EQ(failure([&] { check_origin(url, BadPort::Unsupported); }),
              "ValueError: unsupported_media_origin");
  }
  EXPECT_EQ(failure([] { check_origin("https://a1.qpic.cn:0443/psc", BadPort::Unsupported); }),
            "(no failure)");
}

// ---------------------------------------------------------------------------------------------
// fetch, against the fake service

class Fetch : public ::testing::Test {
 protected:
  core::ClientOptions options(std::chrono::milliseconds read_timeout = 5s) const {
    core::ClientOptions o;
    o.net = fake_.net_settings();
    o.connect_timeout = 5s;
    o.read_timeout = read_timeout;
    return o;
  }
  void serve(const core::Json& routes) {
    fake_.set_scenario(core::Json{{"routes", routes}});
    fake_.clear_requests();
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : fake_.requests()) out.push_back(request.host + request.target);
    return out;
  }

  fake_qzone::FakeQzone fake_;
};

TEST_F(Fetch, GetsThePhotoWithItsHeaders) {
  const std::string jpeg = picture("jpg", 20, 10);
  serve(core::Json::array({{{"host", "a1.qpic.cn"},
                            {"path", "/psc"},
                            {"content_type", "image/jpeg"},
                            {"body_base64", base64(jpeg)}}}));
  EXPECT_EQ(fetch("https://a1.qpic.cn/psc?/V5/b&ek=1", kMaxMediaBytes, options()), jpeg);
  EXPECT_EQ(fetch("HTTPS://a1.qpic.cn:443/psc", kMaxMediaBytes, options()), jpeg);
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].target, "/psc?/V5/b&ek=1");
  EXPECT_EQ(requests[0].header("User-Agent"), "Velmora/0.1");
  EXPECT_EQ(requests[0].header("Referer"), "https://user.qzone.qq.com/");
}

TEST_F(Fetch, RefusesOtherOriginsBeforeSendingAnything) {
  serve(core::Json::array());
  for (const std::string url : {
           "http://a1.qpic.cn/psc",
           "https://a1.qpic.cn:8443/psc",
           "https://a1.qpic.cn:80/psc",
           "https://user@a1.qpic.cn/psc",
           "https://user:secret@a1.qpic.cn/psc",
           "https://evil.example.com/psc",
           "https://qpic.cn.example.com/psc",
           "https://notqpic.cn/psc",
           "ftp://a1.qpic.cn/psc",
           "//a1.qpic.cn/psc",
       }) {
    SCOPED_TRACE(url);
    EXPECT_EQ(failure([&] { fetch(url, kMaxMediaBytes, options()); }),
              "ValueError: unsupported_media_origin");
  }
  for (const std::string url :
       {"https://a1.qpic.cn:44x/psc", "https://a1.qpic.cn:99999/psc", "https://[a1.qpic.cn/psc"}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(failure([&] { fetch(url, kMaxMediaBytes, options()); }),
                ::testing::StartsWith("ValueError: "));
  }
  EXPECT_THAT(targets(), IsEmpty());
}

TEST_F(Fetch, StatusesOtherThan200AreRefusedAndRedirectsNotFollowed) {
  serve(core::parse_json(R"([
      {"host": "a1.qpic.cn", "path": "/moved", "status": 302,
       "headers": {"Location": "https://a1.qpic.cn/target"}},
      {"host": "a1.qpic.cn", "path": "/missing", "status": 404, "body": "no"},
      {"host": "a1.qpic.cn", "path": "/busy", "status": 503, "body": "later"},
      {"host": "a1.qpic.cn", "path": "/empty", "status": 204},
      {"host": "a1.qpic.cn", "path": "/partial", "status": 206, "body_bytes": 26214401},
      {"host": "a1.qpic.cn", "path": "/target", "body": "the target"}])"));
  // Not one body is read: the partial answer's, longer than the limit, is refused for its status.
  for (const std::string path : {"/moved", "/missing", "/busy", "/empty", "/partial"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn" + path, kMaxMediaBytes, options()); }),
              "ValueError: media_http_error");
  }
  EXPECT_THAT(targets(), ElementsAre("a1.qpic.cn/moved", "a1.qpic.cn/missing", "a1.qpic.cn/busy",
                                     "a1.qpic.cn/empty", "a1.qpic.cn/partial"));
}

TEST_F(Fetch, BodyLimitCountsDecodedBytesAndAllowsExactlyTheLimit) {
  serve(core::parse_json(R"([
      {"host": "a1.qpic.cn", "path": "/full", "content_type": "image/jpeg", "body_bytes": 26214400},
      {"host": "a1.qpic.cn", "path": "/over", "content_type": "image/jpeg", "body_bytes": 26214401},
      {"host": "a1.qpic.cn", "path": "/text", "content_type": "text/plain", "body_bytes": 100000}])"));
  EXPECT_EQ(fetch("https://a1.qpic.cn/full", kMaxMediaBytes, options()).size(), 26'214'400U);
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/over", kMaxMediaBytes, options()); }),
            "ValueError: response_too_large");
  // Sent compressed: the limit applies to the body after content decoding.
  EXPECT_EQ(fetch("https://a1.qpic.cn/text", 100'000, options()), std::string(100'000, 'x'));
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/text", 99'999, options()); }),
            "ValueError: response_too_large");
}

TEST_F(Fetch, TransportFailuresAreNetworkErrors) {
  serve(core::parse_json(R"([{"host": "a1.qpic.cn", "path": "/stall", "content_type": "image/jpeg",
      "body_bytes": 1000, "stall_after": 10, "stall_seconds": 5}])"));
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/stall", kMaxMediaBytes, options(1s)); }),
            "OSError: media_network_error");

  core::ClientOptions closed = options();
  closed.net.connect_to = "127.0.0.1:1";  // nothing listens there
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/psc", kMaxMediaBytes, closed); }),
            "OSError: media_network_error");

  core::ClientOptions untrusted = options();
  untrusted.net.ca_file.clear();  // the fake's certificate is then unknown
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/psc", kMaxMediaBytes, untrusted); }),
            "OSError: media_network_error");
}

// A host that trickles its body never lets the read time-out fire: the caller's abort check (its
// stop) ends the fetch within about a second, and what it throws reaches the caller unchanged.
TEST_F(Fetch, TheAbortCheckEndsATrickledBodyAndPassesThrough) {
  serve(core::parse_json(R"([{"host": "a1.qpic.cn", "path": "/slow", "content_type": "image/jpeg",
      "body_bytes": 30, "trickle_seconds": 1}])"));
  const auto start = std::chrono::steady_clock::now();
  const core::AbortCheck stop = [start] {
    if (std::chrono::steady_clock::now() - start > 1s) throw core::Stopped("stop requested");
  };
  EXPECT_EQ(failure([&] { fetch("https://a1.qpic.cn/slow", kMaxMediaBytes, options(), stop); }),
            "Stopped: stop requested");
  // Far short of the 30 s the body takes to arrive.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Fetch, PicturesOfThePhotoHostsGoThroughTheImageCheck) {
  fake_.set_scenario(core::parse_json(R"({"images": {
      "/psc/photo.jpg": {"format": "jpeg", "width": 800, "height": 600, "orientation": 6},
      "/psc/cut.jpg": {"format": "jpeg", "width": 800, "height": 600, "truncate": 2000},
      "/psc/placeholder": {"placeholder": true},
      "/psc/chunked": {"body_bytes": 300000, "chunked": true},
      "/psc/login-page": {"body": "<html>登录</html>", "content_type": "text/html"}}})"));
  auto check = [&](const std::string& path, std::size_t max_bytes = kMaxMediaBytes) {
    std::string got;
    try {
      const ImageInfo info =
          check_image(fetch("https://b345.photo.store.qq.com" + path, max_bytes, options()));
      got = info.ext + " " + std::to_string(info.width) + "x" + std::to_string(info.height);
    } catch (const core::Error& e) {
      got = std::string(e.kind()) + ": " + e.what();
    }
    return got;
  };
  // The header's size: the orientation tag is not applied.
  EXPECT_EQ(check("/psc/photo.jpg"), "jpg 800x600");
  EXPECT_THAT(check("/psc/cut.jpg"), ::testing::StartsWith("ImageDecodeError: "));
  EXPECT_EQ(check("/psc/placeholder"), "ValueError: known_placeholder");
  EXPECT_THAT(check("/psc/login-page"), ::testing::StartsWith("ImageDecodeError: "));
  // A body whose length is not announced is cut off at the limit all the same.
  EXPECT_EQ(check("/psc/chunked", 299'999), "ValueError: response_too_large");
}

}  // namespace
}  // namespace velmora::media
