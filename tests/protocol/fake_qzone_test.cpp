/*
 * Starts a fake service from a JSON scenario and checks, through the project's own HTTP client,
 * login session, decoder and record parsers, that each answer is what the scenario describes.
 * Tests of the data endpoints log in first, because their parameters carry the session's token.
 * Pictures are decoded with libvips down to the last pixel, so damage counts as no picture. The
 * fake keeps state between requests, such as answers given in turn, faults that are used up and
 * cursors, so the order of requests within a test matters.
 */
#include "tools/fake_qzone/fake_qzone.h"

#include <vips/vips.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/net.h"
#include "core/text.h"
#include "protocol/decode.h"
#include "protocol/endpoints.h"
#include "protocol/online.h"
#include "records/history.h"
#include "records/mobile.h"
#include "records/mood.h"

namespace velmora::fake_qzone {
namespace {

using core::Json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The leading zeros are part of the value: a request for "271828" is refused as another account's
// space.
constexpr const char* kUin = "00271828";

// ---- decoding pictures ----

struct ImageUnref {
  // unique_ptr calls its deleter only for a non-null pointer, so a failed load needs no check
  // here.
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

// A default-constructed value, with an empty loader and zero sizes, stands for "no picture". Table
// rows that expect no picture leave their sizes at 0 to match it.
struct Decoded {
  std::string loader;  // libvips' loader class, e.g. "VipsForeignLoadJpegBuffer"
  int width = 0;
  // Height of a single frame, not of the strip that libvips builds from all frames.
  int height = 0;
  int pages = 0;
};

// The picture with every frame, failing on any damage; null when libvips cannot read it. The
// image only points into `bytes`: callers keep them alive while they use it.
ImagePtr load(const std::string& bytes) {
  // The static makes libvips start once, on the first load, and keeps these global settings from
  // being applied again for each picture.
  static const bool started = [] {
    const bool ok = VIPS_INIT("fake_qzone_test") == 0;
    vips_cache_set_max(0);  // a freed buffer at a reused address must not find a cached image
    // One worker: on a busy machine a damaged tile's error in a second worker could be lost, and
    // a truncated picture then read as whole.
    vips_concurrency_set(1);
    return ok;
  }();
  EXPECT_TRUE(started);
  // libvips picks the loader from the bytes themselves, not from a file name or content type. When
  // it finds none, its error buffer is cleared so the text does not turn up in a later failure.
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) {
    vips_error_clear();
    return nullptr;
  }
  const std::string name = core::ascii_lower(loader);
  // GIF and WebP can hold several frames, and n = -1 asks for all of them, stacked top to bottom
  // in one tall image. The other formats are loaded without that option.
  if (name.find("gif") != std::string::npos || name.find("webp") != std::string::npos) {
    return ImagePtr(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "n", -1, "fail_on",
                                               VIPS_FAIL_ON_WARNING, nullptr));
  }
  return ImagePtr(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on",
                                             VIPS_FAIL_ON_WARNING, nullptr));
}

// The picture decoded completely (every pixel of every frame), or an empty loader name.
Decoded decode(const std::string& bytes) {
  const ImagePtr image = load(bytes);
  double average = 0;
  // Loading is lazy: the header may read well while the pixel data is cut short. Averaging touches
  // every pixel, which forces the whole decode and brings such damage to light.
  if (!image || vips_avg(image.get(), &average, nullptr) != 0) {
    vips_error_clear();
    return {};
  }
  const int pages = vips_image_get_n_pages(image.get());
  // The loaded image is one strip of frames, so its height is divided by the page count: three
  // frames of height 10 form a strip of 30, and 30 / 3 gives 10 again.
  return {vips_foreign_find_load_buffer(bytes.data(), bytes.size()),
          vips_image_get_width(image.get()), vips_image_get_height(image.get()) / pages, pages};
}

std::vector<double> pixel(VipsImage* image, int x, int y) {
  double* values = nullptr;
  int count = 0;
  // libvips allocates the array of band values and the caller owns it, so it is copied into the
  // vector and then freed with g_free.
  EXPECT_EQ(vips_getpoint(image, &values, &count, x, y, nullptr), 0);
  std::vector<double> out(values, values + count);
  g_free(values);
  return out;
}

// True when `got` is within a lossy encoder's reach of `want` (first three bands).
bool near(const std::vector<double>& got, const std::vector<int>& want) {
  // The loop runs over `want`, so an extra alpha band in `got` is ignored, while a missing band
  // makes the result false. With a reach of 40, a wanted 220 accepts 180 and above, and a wanted
  // 40 accepts up to 80, so the pattern's red and green cannot be mistaken for each other.
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i >= got.size() || std::abs(got[i] - want[i]) > 40) return false;
  }
  return true;
}

// ---- talking to the service ----

core::ClientOptions options_for(const FakeQzone& fake, std::chrono::milliseconds read = 5s) {
  core::ClientOptions options;
  // The fake's network settings lead the client to it, which lets tests ask for the real host
  // names. The read time-out is a parameter because the stall and trickle tests need a short one.
  options.net = fake.net_settings();
  options.connect_timeout = 5s;
  options.read_timeout = read;
  return options;
}

// Every call makes a new client, so cookies from one call never reach the next. Redirects are not
// followed: a 302 comes back as it is, with its location.
core::Response fetch(const FakeQzone& fake, const std::string& url,
                     const std::vector<core::Cookie>& cookies = {}) {
  core::HttpClient client(options_for(fake));
  client.add_cookies(cookies);
  core::RequestOptions request;
  // Without this a 403, 404 or 500 would be thrown as an error, and the tests could not look at
  // its status and body.
  request.raise_for_status = false;
  return client.get(url, request);
}

// A session logged in through the fake's own QR login.
std::unique_ptr<protocol::QQSession> logged_in(const FakeQzone& fake) {
  auto session = std::make_unique<protocol::QQSession>(options_for(fake));
  // The QR code has to be requested before polling. The fake confirms the login at the first poll,
  // so no waiting loop is needed.
  session->qr();
  EXPECT_EQ(session->poll(), "ok");
  return session;
}

// The token is dereferenced without a check, so the session must have logged in before.
std::string token_of(const protocol::QQSession& session) {
  return std::to_string(*session.token());
}

// The order of the fields matters: one test compares the logged parameter names in sequence, and
// another overwrites uin and g_tk by their positions 0 and 1.
core::Params mood_params(const protocol::QQSession& session, int pos, int num) {
  return {{"uin", kUin},       {"g_tk", token_of(session)},      {"ftype", "0"},
          {"sort", "0"},       {"pos", std::to_string(pos)},     {"num", std::to_string(num)},
          {"replynum", "10"},  {"callback", "_preloadCallback"}, {"code_version", "1"},
          {"format", "jsonp"}, {"need_private_comment", "1"}};
}

core::Params history_params(const protocol::QQSession& session, core::Params own = {}) {
  core::Params params = {{"uin", kUin},
                         {"g_tk", token_of(session)},
                         {"getappnotification", "1"},
                         {"getnotifi", "1"},
                         {"has_get_key", "0"},
                         {"offset", "0"},
                         {"count", "10"},
                         {"set", "0"},
                         {"scope", "1"},
                         {"useutf8", "1"},
                         {"outputhtmlfeed", "1"},
                         {"begin_time", "0"},
                         {"end_time", "0"},
                         {"format", "jsonp"}};
  // A value in `own` replaces the default of the same name in place, so {"count", "20"} turns the
  // "10" into "20" and the field order stays. A name that is not in the default list is dropped
  // silently, so a new parameter has to be added above first.
  for (const auto& [name, value] : own) {
    for (auto& field : params) {
      if (field.first == name) field.second = value;
    }
  }
  return params;
}

std::string mobile_url() {
  return "https://" + std::string(protocol::MOBILE_HOST) + "/get_feeds";
}

// The failure of `action` as "kind: message".
std::string failure(const std::function<void()>& action) {
  // Prefixing the kind tells a network, HTTP, protocol or value error apart even where a test
  // looks only at the start of the text. Exceptions outside core::Error are not caught and fail
  // the test.
  try {
    action();
  } catch (const core::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "(no failure)";
}

// ---- pictures ----

TEST(ImageBytes, DecodeToTheRequestedKindAndSize) {
  // An empty spec shows the defaults, a JPEG of 640 by 480, and the placeholder is a GIF of 340 by
  // 320. The loader class proves the real format of the bytes, whatever name the spec used, so
  // "jpg" and "jpeg" expect the same class.
  struct Case {
    const char* spec;
    const char* loader;
    int width;
    int height;
    int pages = 1;
  } cases[] = {
      {R"({})", "VipsForeignLoadJpegBuffer", 640, 480},
      {R"({"format": "jpg", "width": 301, "height": 7})", "VipsForeignLoadJpegBuffer", 301, 7},
      {R"({"format": "jpeg", "width": 30, "height": 20, "orientation": 6})",
       "VipsForeignLoadJpegBuffer", 30, 20},
      {R"({"format": "png", "width": 1, "height": 1})", "VipsForeignLoadPngBuffer", 1, 1},
      {R"({"format": "png", "width": 33, "height": 17, "alpha": true})", "VipsForeignLoadPngBuffer",
       33, 17},
      {R"({"format": "gif", "width": 50, "height": 60})", "VipsForeignLoadNsgifBuffer", 50, 60},
      {R"({"format": "gif", "width": 20, "height": 10, "frames": 3, "alpha": true})",
       "VipsForeignLoadNsgifBuffer", 20, 10, 3},
      {R"({"format": "webp", "width": 64, "height": 48})", "VipsForeignLoadWebpBuffer", 64, 48},
      {R"({"format": "webp", "width": 16, "height": 16, "frames": 2, "alpha": true})",
       "VipsForeignLoadWebpBuffer", 16, 16, 2},
      {R"({"placeholder": true})", "VipsForeignLoadNsgifBuffer", 340, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const Json spec = core::parse_json(c.spec);
    const std::string bytes = image_bytes(spec);
    const Decoded got = decode(bytes);
    EXPECT_EQ(got.loader, c.loader);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    EXPECT_EQ(got.pages, c.pages);
    EXPECT_EQ(image_bytes(spec), bytes);  // the same spec, the same bytes
    // The seed has to change the bytes even where little of the picture can vary, such as a single
    // pixel or the placeholder.
    Json seeded = spec;
    seeded["seed"] = "other";
    EXPECT_NE(image_bytes(seeded), bytes);
  }
}

TEST(ImageBytes, OrientationTurnsThePatternUpright) {
  // The upright pattern has one colour per quarter: red top left, green top right, blue bottom
  // left and yellow bottom right. With four different corners, every turn and mirroring gives a
  // different picture.
  const std::vector<int> red = {220, 40, 40}, green = {40, 170, 60}, blue = {40, 70, 220},
                         yellow = {240, 210, 40};
  // These are the eight values of the EXIF orientation tag. The stored pixels must be turned the
  // opposite way, so that applying the tag gives the same upright pattern each time.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const std::string bytes = image_bytes(
        Json{{"format", "jpeg"}, {"width", 80}, {"height", 48}, {"orientation", orientation}});
    const ImagePtr stored = load(bytes);
    ASSERT_TRUE(stored);
    EXPECT_EQ(vips_image_get_width(stored.get()), 80);  // the header's size is the given one
    int tag = 0;
    EXPECT_EQ(vips_image_get_int(stored.get(), "orientation", &tag), 0);
    EXPECT_EQ(tag, orientation);
    VipsImage* turned = nullptr;
    // vips_autorot applies the tag as a viewer would. The result is a new reference, handed at
    // once to an ImagePtr. It may still read from `stored` and `bytes`, which therefore live until
    // the end of the loop body.
    ASSERT_EQ(vips_autorot(stored.get(), &turned, nullptr), 0);
    const ImagePtr upright(turned);
    const int w = vips_image_get_width(upright.get());
    const int h = vips_image_get_height(upright.get());
    // Orientations 5 to 8 swap the axes, so the stored 80 by 48 becomes 48 by 80 when upright.
    EXPECT_EQ(w, orientation >= 5 ? 48 : 80);
    // The samples lie in the middle of each quarter, away from the borders where JPEG compression
    // mixes colours. For 80 by 48 they are (20, 12), (60, 12), (20, 36) and (60, 36).
    EXPECT_TRUE(near(pixel(upright.get(), w / 4, h / 4), red));
    EXPECT_TRUE(near(pixel(upright.get(), 3 * w / 4, h / 4), green));
    EXPECT_TRUE(near(pixel(upright.get(), w / 4, 3 * h / 4), blue));
    EXPECT_TRUE(near(pixel(upright.get(), 3 * w / 4, 3 * h / 4), yellow));
  }
  // Without an orientation the JPEG carries no EXIF at all; with alpha the last quarter is clear.
  const std::string plain_bytes =
      image_bytes(Json{{"format", "jpeg"}, {"width", 8}, {"height", 8}});
  const ImagePtr plain = load(plain_bytes);
  // libvips answers type 0 for a field the image does not have.
  EXPECT_EQ(vips_image_get_typeof(plain.get(), "exif-data"), 0u);
  const std::string clear_bytes =
      image_bytes(Json{{"format", "png"}, {"width", 40}, {"height", 40}, {"alpha", true}});
  const ImagePtr clear = load(clear_bytes);
  // Band 3 is alpha. In a picture of 40 by 40 the point (30, 30) lies in the bottom right quarter,
  // which is transparent, and (10, 10) in the opaque top left one. PNG is lossless, so the values
  // are compared exactly, and at() throws if there is no alpha band.
  EXPECT_EQ(pixel(clear.get(), 30, 30).at(3), 0);
  EXPECT_EQ(pixel(clear.get(), 10, 10).at(3), 255);
}

TEST(ImageBytes, ExactSizesStayValidPictures) {
  // The placeholder is 2038 bytes by itself, and the next two rows go one byte below and one
  // above. The large sizes sit on limits used further down: 524288 and 524289 return as emoji, and
  // 26214401 is one byte over the cap given to the client.
  struct Case {
    const char* spec;
    std::size_t size;
  } cases[] = {
      {R"({"placeholder": true})", 2038},
      {R"({"placeholder": true, "size": 2037})", 2037},
      {R"({"placeholder": true, "size": 2039})", 2039},
      {R"({"format": "gif", "width": 24, "height": 24, "size": 524288})", 524288},
      {R"({"format": "gif", "width": 24, "height": 24, "size": 524289})", 524289},
      {R"({"format": "jpeg", "width": 30, "height": 30, "orientation": 3, "size": 70000})", 70000},
      {R"({"format": "jpeg", "width": 30, "height": 30, "size": 26214401})", 26214401},
      {R"({"format": "png", "width": 30, "height": 30, "size": 4000})", 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const std::string bytes = image_bytes(core::parse_json(c.spec));
    EXPECT_EQ(bytes.size(), c.size);
    // Padding to an exact size must leave a picture that still decodes without a warning.
    EXPECT_FALSE(decode(bytes).loader.empty());
  }
  const std::string gif = image_bytes(Json{{"format", "gif"}, {"width", 4}, {"height", 4}});
  // Each of these must be refused rather than quietly adjusted: a member the format does not
  // support, an unknown format, a width of zero, too many pixels, or a size too small to hold the
  // picture.
  for (const char* spec :
       {R"({"format": "webp", "size": 100000})", R"({"format": "png", "orientation": 6})",
        R"({"format": "jpeg", "alpha": true})", R"({"format": "bmp"})", R"({"width": 0})",
        R"({"width": 10000, "height": 10000})", R"({"format": "jpeg", "size": 10})"}) {
    SCOPED_TRACE(spec);
    EXPECT_THROW(image_bytes(core::parse_json(spec)), core::ValueError);
  }
  // An empty comment extension takes three bytes: two to introduce it and one to end it. Any text
  // adds a length byte and at least one character, which makes five. Growth by 1, 2 or 4 bytes
  // therefore cannot be reached and has to be refused.
  for (std::size_t growth : {1, 2, 4}) {  // a GIF comment extension is 3 or at least 5 bytes
    EXPECT_THROW(
        image_bytes(
            Json{{"format", "gif"}, {"width", 4}, {"height", 4}, {"size", gif.size() + growth}}),
        core::ValueError);
  }
  // Three more bytes are just the empty extension, the smallest growth that works.
  EXPECT_EQ(
      image_bytes(Json{{"format", "gif"}, {"width", 4}, {"height", 4}, {"size", gif.size() + 3}})
          .size(),
      gif.size() + 3);
}

// ---- the image hosts ----

TEST(MediaHosts, AnswerImagesAndTheirFaults) {
  // The same spec as the "/p/a.jpg" entry below. Equal specs give equal bytes, so the served body
  // can be compared with image_bytes(jpeg) at the end.
  const Json jpeg{{"format", "jpeg"}, {"width", 200}, {"height", 100}};
  FakeQzone fake(core::parse_json(R"({
    "images": {
      "/p/a.jpg": {"format": "jpeg", "width": 200, "height": 100},
      "https://a7.qpic.cn/p/q?x=1": {"format": "png", "width": 5, "height": 5},
      "/p/cut": {"format": "jpeg", "width": 200, "height": 100, "truncate": 700},
      "/p/html": {"body": "<html>登录</html>", "content_type": "text/html"},
      "/p/cookies": {"require_cookies": ["uin"], "format": "gif", "width": 3, "height": 2},
      "/p/moved": {"redirect": "https://a1.qpic.cn/p/a.jpg"},
      "/p/turns": [{"status": 403}, {"status": 500, "format": "png", "width": 2, "height": 2}, {}]
    },
    "emoji": {"e2": {"status": 404}, "*": {"format": "png", "width": 9, "height": 9}},
    "avatars": {"30003": {"body": "not an image"}},
    "moods": {"count": 1, "photos_per_mood": 1, "photo": {"format": "png", "width": 64, "height": 40}}
  })"));
  // Repeats the "moods" part of the fake's scenario, because mood_photo_url builds its addresses
  // from a scenario. The two must be kept in step, or the rows ask for photos the fake does not
  // know.
  const Json scenario = core::parse_json(
      R"({"moods": {"count": 1, "photos_per_mood": 1, "photo": {"format": "png", "width": 64, "height": 40}}})");
  // The domain with its subdomains covers b1.photo.store.qq.com, the host that asks for this
  // cookie.
  const core::Cookie uin_cookie{
      .domain = "qq.com", .include_subdomains = true, .name = "uin", .value = "o00271828"};
  // All rows run in order against one fake. The four "/p/turns" rows walk through its list: 403,
  // then 500 with a PNG, then the empty entry with the default JPEG, which repeats once the list
  // has run out. For generated photos the marker 'q' gives the full 64 by 40, 'b' half of it and
  // 'm' a quarter.
  struct Case {
    std::string url;
    int status;
    std::string loader;  // empty: the body is no picture
    int width = 0;
    int height = 0;
    std::vector<core::Cookie> cookies = {};
  } cases[] = {
      // A path key answers on every photo host; the full-URL key only with its exact query.
      {"https://a1.qpic.cn/p/a.jpg", 200, "VipsForeignLoadJpegBuffer", 200, 100},
      {"https://b345.photo.store.qq.com/p/a.jpg?any=1", 200, "VipsForeignLoadJpegBuffer", 200, 100},
      {"https://a7.qpic.cn/p/q?x=1", 200, "VipsForeignLoadPngBuffer", 5, 5},
      {"https://a7.qpic.cn/p/q?x=2", 404, ""},
      {"https://qpic.cn/p/nothing", 404, ""},
      {"https://a1.qpic.cn/p/cut", 200, ""},
      {"https://a1.qpic.cn/p/html", 200, ""},
      {"https://b1.photo.store.qq.com/p/cookies", 403, ""},
      {"https://b1.photo.store.qq.com/p/cookies",
       200,
       "VipsForeignLoadNsgifBuffer",
       3,
       2,
       {uin_cookie}},
      {"https://a1.qpic.cn/p/moved", 302, ""},
      {"https://a1.qpic.cn/p/turns", 403, ""},
      {"https://a1.qpic.cn/p/turns", 500, "VipsForeignLoadPngBuffer", 2, 2},
      {"https://a1.qpic.cn/p/turns", 200, "VipsForeignLoadJpegBuffer", 640, 480},
      {"https://a1.qpic.cn/p/turns", 200, "VipsForeignLoadJpegBuffer", 640, 480},
      // Generated photos: every size marker of a known key.
      {mood_photo_url(scenario, 0, 0, 'q'), 200, "VipsForeignLoadPngBuffer", 64, 40},
      {mood_photo_url(scenario, 0, 0, 'b'), 200, "VipsForeignLoadPngBuffer", 32, 20},
      {mood_photo_url(scenario, 0, 0, 'm'), 200, "VipsForeignLoadPngBuffer", 16, 10},
      {mood_photo_url(scenario, 0, 1, 'b'), 404, ""},
      // Emoji and avatars: defaults, entries and "*".
      {"https://qzonestyle.gtimg.cn/qzone/em/e100.gif", 200, "VipsForeignLoadPngBuffer", 9, 9},
      {"https://qzonestyle.gtimg.cn/qzone/em/e2.gif", 404, ""},
      {"https://q1.qlogo.cn/g?b=qq&nk=123&s=100", 200, "VipsForeignLoadJpegBuffer", 100, 100},
      {"https://q1.qlogo.cn/g?b=qq&nk=30003&s=100", 200, ""},
      {"https://q1.qlogo.cn/g?b=qq&nk=abc&s=100", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const core::Response response = fetch(fake, c.url, c.cookies);
    EXPECT_EQ(response.status, c.status);
    // The body is decoded whatever the status, because the two are independent: the 500 answer
    // carries a whole picture, while the cut JPEG comes with 200 and does not decode.
    const Decoded got = decode(response.body);
    EXPECT_EQ(got.loader, c.loader);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
  }
  EXPECT_EQ(fetch(fake, "https://a1.qpic.cn/p/a.jpg").body, image_bytes(jpeg));
  // A truncated answer is the start of the very picture the spec describes, here its first 700
  // bytes.
  EXPECT_EQ(fetch(fake, "https://a1.qpic.cn/p/cut").body, image_bytes(jpeg).substr(0, 700));
  EXPECT_EQ(fetch(fake, "https://a1.qpic.cn/p/moved").location, "https://a1.qpic.cn/p/a.jpg");
}

TEST(MediaHosts, EmojiDefaultsAndEdgeSizes) {
  FakeQzone fake(core::parse_json(R"({"emoji": {
      "e3": {"format": "gif", "width": 24, "height": 24, "size": 524288},
      "e4": {"format": "gif", "width": 24, "height": 24, "size": 524289}}})"));
  const std::string host = "https://qzonestyle.gtimg.cn/qzone/em/";
  // e1 has no entry and the scenario has no "*", so this is the built-in emoji, 24 pixels wide.
  EXPECT_EQ(decode(fetch(fake, host + "e1.gif").body).width, 24);
  EXPECT_EQ(fetch(fake, host + "e3.gif").body.size(), 524288u);
  EXPECT_EQ(fetch(fake, host + "e4.gif").body.size(), 524289u);
  // Only a number after the "e" and the .gif ending make an emoji address; anything else is 404,
  // not the default picture.
  EXPECT_EQ(fetch(fake, host + "smile.gif").status, 404);
  EXPECT_EQ(fetch(fake, host + "e1.png").status, 404);
}

TEST(MediaHosts, OversizedAndStalledBodiesReachTheClientsLimits) {
  FakeQzone fake(core::parse_json(R"({"images": {
      "/huge": {"body_bytes": 26214401},
      "/stall": {"format": "jpeg", "width": 400, "height": 300, "stall_after": 100,
                 "stall_seconds": 30}}})"));
  core::HttpClient client(options_for(fake, 500ms));
  core::RequestOptions capped;
  // One byte less than the body of "/huge", so the smallest possible excess already has to raise
  // the error.
  capped.max_bytes = 26214400;
  EXPECT_THROW(client.get("https://a1.qpic.cn/huge", capped), core::ResponseTooLarge);
  // The fake sends 100 bytes and then holds the rest back for 30 seconds. That outlasts the read
  // time-out of 500 ms, so the client reports a network error.
  EXPECT_THROW(client.get("https://a1.qpic.cn/stall"), core::NetworkError);
}

// A trickled body keeps every byte within the read time-out, so the client reads it whole however
// long it takes, and the answer member works on the data endpoints as on the photo hosts.
TEST(MediaHosts, TrickledBodiesOutlastTheReadTimeOut) {
  FakeQzone fake(core::parse_json(R"({"images": {
      "/trickle": {"body": "0123456789", "trickle_seconds": 0.1}}})"));
  // Ten bytes at 0.1 seconds each take about a second, twice the read time-out, yet each gap stays
  // well below 500 ms. A limit on the whole transfer would fail here.
  core::HttpClient client(options_for(fake, 500ms));
  const core::Response response = client.get("https://a1.qpic.cn/trickle");
  EXPECT_EQ(response.body, "0123456789");
  EXPECT_EQ(response.body_bytes, 10u);  // never compressed
}

// ---- the data endpoints ----

TEST(MoodList, PagesEndAndItemsParseIntoRecords) {
  const Json scenario = core::parse_json(R"({"moods": {"count": 75, "photos_per_mood": [2, 0, 1],
      "comments_per_mood": 2, "replies_per_comment": 1}})");
  FakeQzone fake(scenario);
  const auto session = logged_in(fake);
  // Drops the login's own requests from the log, so that the entries checked at the end are just
  // the four page requests.
  fake.clear_requests();
  std::vector<std::size_t> rows;
  // Counts moods across pages, so it is the scenario's mood index: the first item of the page at
  // pos 25 must be mood 25.
  std::size_t index = 0;
  // The positions are 0, 25, 50 and 75. The last lies just past the 75 moods and has to give an
  // empty list that still reports the total.
  for (int pos = 0; pos <= 75; pos += 25) {
    const Json page = session->data(protocol::MOODS, mood_params(*session, pos, 25));
    EXPECT_EQ(page.at("total"), 75);
    rows.push_back(page.at("msglist").size());
    for (const Json& item : page.at("msglist")) {
      SCOPED_TRACE(index);
      const std::optional<Json> record = records::mood_record(item);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->at("source_id"), mood_tid(index));
      if (index == 0) {
        EXPECT_EQ(record->at("published_at"), "2023-11-14T22:13:20+00:00");
      }
      EXPECT_EQ(record->at("author"), (Json{{"uin", kUin}, {"nickname", "鹿小葵"}}));
      EXPECT_EQ(record->at("likes").size(), 1u);
      EXPECT_EQ(record->at("comment_count"), 2);
      EXPECT_EQ(record->at("comments").at(1).at("replies").size(), 1u);
      const Json& photos = record->at("photos");
      // The photo counts repeat in a cycle of three: mood 0 has two, mood 1 none, mood 2 one, and
      // mood 3 two again.
      ASSERT_EQ(photos.size(), std::vector<std::size_t>({2, 0, 1})[index % 3]);
      for (std::size_t p = 0; p < photos.size(); ++p) {
        // The record keeps two addresses for each photo, the 'b' one before the smaller 'm' one.
        EXPECT_EQ(photos[p], Json::array({mood_photo_url(scenario, index, p, 'b'),
                                          mood_photo_url(scenario, index, p, 'm')}));
      }
      ++index;
    }
  }
  EXPECT_THAT(rows, ElementsAre(25, 25, 25, 0));
  // The log keeps the requests and their parameters in the order sent.
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].param("pos"), "25");
  std::vector<std::string> names;
  for (const auto& field : requests[1].query) names.push_back(field.first);
  EXPECT_THAT(names, ElementsAre("uin", "g_tk", "ftype", "sort", "pos", "num", "replynum",
                                 "callback", "code_version", "format", "need_private_comment"));
}

TEST(MoodList, TextsCountsAndPictureVariantsAreUsedInTurn) {
  // Each list is used in a cycle by mood index, and {n} becomes the mood's number counted from
  // one. Mood 2 takes the first text again and reads "早安3".
  const Json scenario = core::parse_json(R"({"moods": {"count": 4, "photos_per_mood": [1, 2],
      "contents": ["早安{n}", "晚安"], "likes_per_mood": [0, 3], "comments_per_mood": [2, 0],
      "replies_per_comment": [1, 0],
      "photo_variants": [{}, {"format": "png", "width": 90, "height": 60},
                         {"format": "webp", "width": 30, "height": 40}]},
          "mobile": {"count": 2}})");
  FakeQzone fake(scenario);
  const auto session = logged_in(fake);
  const Json page = session->data(protocol::MOODS, mood_params(*session, 0, 10));
  std::vector<std::string> texts;
  std::vector<std::size_t> likes, comments, replies;
  for (const Json& item : page.at("msglist")) {
    const Json record = *records::mood_record(item);
    texts.push_back(record.at("content"));
    likes.push_back(record.at("likes").size());
    comments.push_back(record.at("comments").size());
    // comments.back() is the count just stored for this mood. Only when it is not zero is there a
    // first comment whose replies can be counted.
    replies.push_back(comments.back() ? record.at("comments").at(0).at("replies").size() : 0);
  }
  EXPECT_THAT(texts, ElementsAre("早安1", "晚安", "早安3", "晚安"));
  EXPECT_THAT(likes, ElementsAre(0, 3, 0, 3));
  EXPECT_THAT(comments, ElementsAre(2, 0, 2, 0));
  EXPECT_THAT(replies, ElementsAre(1, 0, 1, 0));
  // Photo p of mood i takes variant (i + p) mod 3, in the mood list and the mobile feed alike.
  const auto loader_of = [&](std::size_t mood, std::size_t photo) {
    return decode(fetch(fake, mood_photo_url(scenario, mood, photo, 'q')).body).loader;
  };
  // Mood 0, photo 0 takes variant 0, the default JPEG; mood 1, photo 0 takes variant 1, the PNG;
  // mood 1, photo 1 takes variant 2, the WebP.
  EXPECT_THAT(loader_of(0, 0), ::testing::HasSubstr("Jpeg"));
  EXPECT_THAT(loader_of(1, 0), ::testing::HasSubstr("Png"));
  EXPECT_THAT(loader_of(1, 1), ::testing::HasSubstr("Webp"));
  // The width stated in the list must be that of the served variant, 90 for the PNG, not the
  // default photo's.
  EXPECT_EQ(page.at("msglist").at(1).at("pic").at(0).at("width"), 90);
  // The second feed is mood 1 again, so its stated width and its text must agree with the mood
  // list.
  const Json feed = session
                        ->data(mobile_url(), {{"g_tk", token_of(*session)},
                                              {"res_type", "1"},
                                              {"refresh_type", "1"},
                                              {"format", "json"}})
                        .at("data")
                        .at("vFeeds")
                        .at(1)
                        .at("original");
  EXPECT_EQ(feed.at("cell_pic").at("picdata").at(0).at("photourl").at("0").at("width"), 90);
  EXPECT_EQ(feed.at("cell_summary").at("summary"), "晚安");
}

TEST(MoodList, FaultsReachTheClientAsTheRealServicesWould) {
  // The faults are chosen by the request's pos, which here serves only as a selector. The scenario
  // gives it as a number although the request carries text, and the two still match.
  FakeQzone fake(core::parse_json(R"({"moods": {"count": 3, "faults": [
      {"params": {"pos": 1}, "fault": "refusal", "code": -10000, "message": "", "msg": "太频繁"},
      {"params": {"pos": 2}, "status": 429},
      {"params": {"pos": 3}, "fault": "login_page"},
      {"params": {"pos": 4}, "fault": "malformed"},
      {"params": {"pos": 5}, "fault": "missing_list"},
      {"params": {"pos": 6}, "fault": "not_list"},
      {"params": {"pos": 7}, "times": 1, "fault": "refusal"}]}})"));
  const auto session = logged_in(fake);
  // Returns a callable instead of making the request, so that failure() can run it and catch the
  // error. pos is captured by value because the callable outlives this call.
  const auto at = [&](int pos) {
    return [&session, pos] { session->data(protocol::MOODS, mood_params(*session, pos, 30)); };
  };
  EXPECT_EQ(failure(at(1)), "ProtocolError: QQ 接口拒绝请求（code=-10000），已保存内容仍会导出");
  try {
    // Asks a second time, since failure() keeps only the text and drops the code and the server's
    // message. The fault has no "times", so it strikes again.
    at(1)();
  } catch (const core::ProtocolError& e) {
    EXPECT_EQ(e.code(), -10000);
    EXPECT_EQ(e.remote_message(), "太频繁");
  }
  EXPECT_EQ(failure(at(2)), "HTTPError: HTTP status 429 from user.qzone.qq.com");
  EXPECT_EQ(failure(at(3)), "ProtocolError: " + std::string(protocol::kNotDataPage));
  EXPECT_EQ(failure(at(4)), "ProtocolError: " + std::string(protocol::kUnreadable));
  // A missing or misshapen list is not an error for the decoder, since the reply is still an
  // object with an accepted code. Whoever calls data() has to check the list.
  const Json missing = session->data(protocol::MOODS, mood_params(*session, 5, 30));
  EXPECT_FALSE(missing.contains("msglist"));
  EXPECT_EQ(missing.at("total"), 3);
  EXPECT_TRUE(
      session->data(protocol::MOODS, mood_params(*session, 6, 30)).at("msglist").is_object());
  // The fault names no code, so the default of -10000 appears. With "times" at 1 it is spent on
  // this request, and the next one gets a normal page.
  EXPECT_THAT(failure(at(7)), ::testing::HasSubstr("code=-10000"));
  EXPECT_EQ(failure(at(7)), "(no failure)");  // used up
}

TEST(DataEndpoints, RefuseRequestsWithoutTheLogin) {
  FakeQzone fake(core::parse_json(R"({"moods": {"count": 1}})"));
  const auto session = logged_in(fake);
  core::Params wrong_token = mood_params(*session, 0, 30);
  // Position 1 is g_tk and position 0 is uin, in the order set by mood_params. A wrong token gives
  // -3000, as a missing login does, and another account's number gives -10031.
  wrong_token[1].second = "12345";
  core::Params other_space = mood_params(*session, 0, 30);
  other_space[0].second = "271828";  // the number without its leading zeros
  EXPECT_THAT(failure([&] { session->data(protocol::MOODS, wrong_token); }),
              ::testing::HasSubstr("code=-3000"));
  EXPECT_THAT(failure([&] { session->data(protocol::MOODS, other_space); }),
              ::testing::HasSubstr("code=-10031"));
  EXPECT_THAT(failure([&] {
                session->data(protocol::FEEDS, history_params(*session, {{"uin", "1"}}));
              }),
              ::testing::HasSubstr("code=-10031"));

  // Without cookies: a refusal, or the login page the scenario asks for.
  core::HttpClient anonymous(options_for(fake));
  // The address carries a valid token from the logged-in session, so the cookies are the only
  // thing this client lacks.
  const std::string url = core::with_query(protocol::MOODS, mood_params(*session, 0, 30));
  EXPECT_THAT(failure([&] { protocol::decode_response(anonymous.get(url).body); }),
              ::testing::HasSubstr("code=-3000"));
  // The scenario is replaced while the fake is running, so the same client and address now get the
  // other answer.
  fake.set_scenario(core::parse_json(R"({"unauthenticated": "login_page"})"));
  EXPECT_EQ(failure([&] { protocol::decode_response(anonymous.get(url).body); }),
            "ProtocolError: " + std::string(protocol::kNotDataPage));
}

TEST(MobileFeed, PagesByItsCursorAndItemsParseIntoRecords) {
  const Json scenario = core::parse_json(R"({"moods": {"count": 5, "photos_per_mood": [2, 1]},
      "mobile": {"count": 5, "per_page": 3, "others_every": 2, "comments_per_item": 2}})");
  FakeQzone fake(scenario);
  const auto session = logged_in(fake);
  std::vector<std::string> own;
  std::vector<std::size_t> sizes;
  std::optional<std::string> cursor;
  // The bound ends the test even if the cursor never came to an end; three pages are expected.
  for (int page = 0; page < 5; ++page) {
    core::Params params = {{"g_tk", token_of(*session)},
                           {"res_type", "1"},
                           {"refresh_type", page == 0 ? "1" : "2"},
                           {"format", "json"}};
    // The first request has no cursor. Later ones send back the text taken from the page before,
    // unchanged.
    if (cursor) params.emplace_back("res_attach", *cursor);
    const Json body = session->data(mobile_url(), params).at("data");
    sizes.push_back(body.at("vFeeds").size());
    for (const Json& feed : body.at("vFeeds")) {
      const std::optional<Json> record = records::mobile_record(feed, kUin);
      // Friends' items yield no record for this account and are skipped, so they count in `sizes`
      // but not in `own`.
      if (!record) continue;
      // Taken before the push, so it is the index of this item among the account's own moods, not
      // its place on the page.
      const std::size_t i = own.size();
      own.push_back(record->at("source_id"));
      EXPECT_EQ(record->at("photos").size(), i % 2 == 0 ? 2u : 1u);
      EXPECT_EQ(record->at("photos").at(0), Json::array({mood_photo_url(scenario, i, 0, 'b'),
                                                         mood_photo_url(scenario, i, 0, 'm')}));
      EXPECT_EQ(record->at("comments").size(), 2u);
    }
    // The last page is recognised by hasmore, before its cursor is read.
    if (body.at("hasmore") == 0) break;
    cursor = body.at("attachinfo").get<std::string>();
  }
  // Five own items and two of friends, three to a page.
  EXPECT_THAT(sizes, ElementsAre(3, 3, 1));
  EXPECT_THAT(own, ElementsAre(mood_tid(0), mood_tid(1), mood_tid(2), mood_tid(3), mood_tid(4)));

  // Explicit pages: a page answering the cursor it was asked with comes back for that cursor.
  fake.set_scenario(core::parse_json(R"({"mobile": {"pages": [
      {"vFeeds": [], "hasmore": 1, "attachinfo": "C"},
      {"vFeeds": [{"x": 1}], "hasmore": 1, "attachinfo": "C"}],
      "faults": [{"request": 3, "fault": "not_list"}]}})"));
  const core::Params first = {{"g_tk", token_of(*session)}, {"format", "json"}};
  core::Params next = first;
  next.emplace_back("res_attach", "C");
  // The order of these three requests matters. The first has no cursor and gets the first page;
  // the second sends "C" and gets the page after it. The third meets the fault, whose request
  // number counts from the moment the scenario was set.
  EXPECT_EQ(session->data(mobile_url(), first).at("data").at("vFeeds").size(), 0u);
  EXPECT_EQ(session->data(mobile_url(), next).at("data").at("vFeeds").size(), 1u);
  EXPECT_TRUE(session->data(mobile_url(), next).at("data").at("vFeeds").is_object());
}

TEST(HistoryFeed, EveryCardKindClassifiesAsDocumented) {
  const Json scenario = core::parse_json(R"({"moods": {"count": 3, "photos_per_mood": 2},
      "history": {"cards": [
        {"kind": "own", "mood": 1, "comments": 2}, {"kind": "body_author"}, {"kind": "card_owner"},
        {"kind": "my_mood_activity"}, {"kind": "mentioned"}, {"kind": "participated"},
        {"kind": "other_owner", "comments": 1}, {"kind": "unknown_owner"}, {"kind": "other_app"},
        {"kind": "missing_title"}, {"kind": "empty_title"}, {"kind": "gift"}, {"kind": "blog"}]}})");
  FakeQzone fake(scenario);
  const auto session = logged_in(fake);
  // Read through the client's decoder: the feed's JSON5 form with `undefined`.
  const Json page = session->data(protocol::FEEDS, history_params(*session, {{"count", "20"}}));
  const Json& cards = page.at("data").at("data");
  // Asking for 20 cards leaves room for all 13, so one page holds everything and no more is
  // announced.
  EXPECT_EQ(page.at("data").at("main").at("hasMoreFeeds"), false);
  EXPECT_EQ(page.at("data").at("main").at("externparam"), nullptr);
  // Each line is the reason, then source, relation, ownership basis and source id, parted by bars.
  // A field the record lacks leaves an empty place, hence the three bars in a row. A card without
  // a record gives its reason alone. The order follows the cards in the scenario.
  const std::vector<std::string> want = {
      "id|history|||\"" + mood_tid(1) + "\"",
      "id|deep-history|own|body_author|\"" + mood_tid(0) + "\"",
      "id|deep-history|own|card_owner|\"" + mood_tid(0) + "\"",
      "activity_clue|deep-history|own|my_mood_activity|null",
      "id|related-history|mentioned|mentioned_account|\"5f2d0c9e0000000000000005\"",
      "id|related-history|participated|mentioned_account|\"5f2d0c9e0000000000000006\"",
      "other_owner",
      "unknown_owner",
      "other_app",
      "missing_title",
      "empty_title",
      "typed_activity|activity-history|||\"gifts:",
      "typed_activity|activity-history|||\"blog:00271828:blog-13\"",
  };
  ASSERT_EQ(cards.size(), want.size());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(i);
    const records::Classification result = records::record(cards[i], kUin);
    std::string line = result.reason;
    if (result.record) {
      const Json& r = *result.record;
      for (const char* field : {"source", "relation", "ownership_basis"}) {
        line += "|" + (r.contains(field) ? r.at(field).get<std::string>() : std::string());
      }
      line += "|" + core::dump_line(r.at("source_id"));
    }
    // Comparing only the start lets the gift row stop at "gifts:" and leave the rest of its id
    // open.
    EXPECT_THAT(line, ::testing::StartsWith(want[i]));
  }
  // The account's own card shows its mood's text, photos and comments.
  const Json own = *records::record(cards[0], kUin).record;
  // Mood indexes count from zero but the text counts from one, so mood 1 is number 2. The card's
  // text also brings its leading colon along.
  EXPECT_EQ(own.at("content"), "：第2条说说");
  EXPECT_EQ(own.at("photos").size(), 2u);
  EXPECT_EQ(own.at("photos").at(1), Json::array({mood_photo_url(scenario, 1, 1, 'b'),
                                                 mood_photo_url(scenario, 1, 1, 'm')}));
  EXPECT_EQ(own.at("comments").size(), 2u);
  EXPECT_EQ(own.at("likes").size(), 1u);
}

TEST(HistoryFeed, SelectsByOffsetWindowAndVariant) {
  // The plain feed holds 26 cards, 25 a day apart and the given one, while the card with "set" 2
  // appears only when that set is asked for. The fault names the h5 host, so the requests to the
  // other gateway are untouched.
  FakeQzone fake(core::parse_json(R"({"history": {"cards": [
      {"kind": "unknown_owner", "repeat": 25, "time": 1700000000, "interval_seconds": 86400},
      {"kind": "own", "set": 2, "time": 1500000000},
      {"html": "<li>given</li>", "abstime": 1262304000, "extra": 1}],
      "faults": [{"host": "h5.qzone.qq.com", "status": 503}]}})"));
  const auto session = logged_in(fake);
  // With the default count of 10, offset 0 leaves more to come, offset 20 gives the remaining 26 -
  // 20 = 6, and offset 30 lies past the end. A window counts only the cards whose time falls
  // inside it.
  struct Case {
    core::Params params;
    std::size_t cards;
    bool more;
  } cases[] = {
      {{}, 10, true},
      {{{"offset", "20"}}, 6, false},
      {{{"offset", "30"}}, 0, false},
      {{{"set", "2"}}, 1, false},
      // 2010 holds the given card only; 2023 the cards from 14 Nov 2023 backwards to 1 Jan 2023.
      {{{"begin_time", "1262304000"}, {"end_time", "1293839999"}}, 1, false},
      {{{"begin_time", "1672531200"}, {"end_time", "1704067199"}, {"count", "50"}}, 25, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::dump_line(Json(c.params)));
    const Json data = session->data(protocol::FEEDS, history_params(*session, c.params)).at("data");
    EXPECT_EQ(data.at("data").size(), c.cards);
    EXPECT_EQ(data.at("main").at("hasMoreFeeds"), c.more);
  }
  const Json given = session->data(
      protocol::FEEDS,
      history_params(*session, {{"begin_time", "1262304000"}, {"end_time", "1293839999"}}));
  // A card given as raw members is passed through as it stands, including a member the feed itself
  // does not know.
  EXPECT_EQ(given.at("data").at("data").at(0),
            (Json{{"html", "<li>given</li>"}, {"abstime", 1262304000}, {"extra", 1}}));
  // The deep scan's first gateway serves the same feed; here it fails.
  const std::string h5 = "https://" + std::string(protocol::H5_HOST) +
                         std::string(protocol::FEEDS).substr(8 + protocol::WEB_HOST.size());
  EXPECT_EQ(failure([&] { session->data(h5, history_params(*session)); }),
            "HTTPError: HTTP status 503 from h5.qzone.qq.com");
}

std::size_t count_cards(const std::string& html) {
  std::size_t n = 0;
  // The class attribute is left open, so cards with further classes after "f-single" count too.
  constexpr std::string_view kCard = R"(<li class="f-single)";
  for (auto at = html.find(kCard); at != std::string::npos; at = html.find(kCard, at + 1)) {
    ++n;
  }
  return n;
}

// The deep scan's view of the history: both feeds on both gateways, each listing its own part.
TEST(HistoryFeed, DeepListingsReachWhatOnlyTheyList) {
  // Each card tests one way of being hidden: older than "plain_since", in another set or scope, or
  // listed by just one of the two feeds. The gap covers offsets 5 to 7 of the plain listing.
  FakeQzone fake(core::parse_json(R"({"history": {
      "plain_since": 1600000000, "gaps": [[5, 7]],
      "cards": [
        {"kind": "own", "repeat": 10, "time": 1700000000, "interval_seconds": 86400},
        {"kind": "own", "mood": 10, "time": 1400000000},
        {"kind": "own", "mood": 11, "time": 1650000000, "set": 1},
        {"kind": "own", "mood": 12, "time": 1650000000, "scope": 0},
        {"kind": "own", "mood": 13, "time": 1300000000, "feed": "feeds3"},
        {"kind": "own", "mood": 14, "time": 1300000001, "feed": "feeds2"}]}})"));
  const auto session = logged_in(fake);
  // Offset 8 leaves the last two of the ten recent cards. The window holds the card at 1400000000
  // and the feeds2 card at 1300000001, but not the feeds3 card one second earlier.
  struct Case {
    core::Params params;
    std::size_t cards;
    bool more;
  } cases[] = {
      {{}, 5, true},                  // the plain listing: ten recent cards, no old ones
      {{{"offset", "5"}}, 0, false},  // a gap: nothing, and nothing more
      {{{"offset", "8"}}, 2, false},  // beyond it the feed answers again
      {{{"set", "1"}}, 1, false},
      {{{"scope", "0"}}, 1, false},
      // A window reaches back before plain_since, but never to a card only feeds3 lists.
      {{{"begin_time", "1200000000"}, {"end_time", "1500000000"}, {"count", "50"}}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::dump_line(Json(c.params)));
    core::Params params = history_params(*session, c.params);
    for (auto& [key, value] : params) {
      // Only the row without parameters asks for 5 cards. Its page then ends right before the gap,
      // and the feed still announces more.
      if (key == "count" && c.params.empty()) value = "5";
    }
    const Json data = session->data(protocol::FEEDS, params).at("data");
    EXPECT_EQ(data.at("data").size(), c.cards);
    EXPECT_EQ(data.at("main").at("hasMoreFeeds"), c.more);
  }

  // feeds3: the newest `count` cards at or before the cursor, as one markup text, on either
  // gateway; the feeds2-only card never, the feeds3-only one always.
  const std::string path = "/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/feeds3_html_more";
  // This feed is paged by time, not by offset, so it gets its own short parameter list in place of
  // history_params.
  const auto feeds3 = [&](const std::string& host, const std::string& begintime,
                          const std::string& count) {
    return session->data(
        "https://" + host + path,
        {{"uin", kUin}, {"g_tk", token_of(*session)}, {"count", count}, {"begintime", begintime}});
  };
  // The cursor equals the time of the newest card, which shows that the bound is inclusive: that
  // card must be in the markup.
  Json page = feeds3("h5.qzone.qq.com", "1700000000", "4").at("data");
  EXPECT_EQ(count_cards(page.at("html")), 4u);
  EXPECT_EQ(page.at("hasMoreFeeds"), true);
  EXPECT_NE(page.at("html").get<std::string>().find(R"(data-abstime="1700000000")"),
            std::string::npos);
  page = feeds3("user.qzone.qq.com", "1400000000", "50").at("data");
  EXPECT_EQ(count_cards(page.at("html")), 2u);  // 1400000000 and the feeds3-only 1300000000
  EXPECT_EQ(page.at("hasMoreFeeds"), false);
  EXPECT_EQ(page.at("html").get<std::string>().find("1300000001"), std::string::npos);
}

TEST(HistoryFeed, DeepFaultsByGatewayAndFeed) {
  // A fault applies only where everything it names fits: host, parameters and feed. One without a
  // host strikes on both gateways, as the "repeat" fault at offset 10 does.
  FakeQzone fake(core::parse_json(R"({"history": {
      "cards": [{"kind": "own", "repeat": 40}],
      "faults": [
        {"host": "h5.qzone.qq.com", "params": {"offset": "0"}, "fault": "reset"},
        {"params": {"offset": "10"}, "fault": "repeat"},
        {"host": "h5.qzone.qq.com", "params": {"offset": "20"}, "fault": "refusal", "code": -3000,
         "message": "请先登录"},
        {"params": {"offset": "30"}, "fault": "text"},
        {"feed": "feeds3", "has_more": "false"}]}})"));
  const auto session = logged_in(fake);
  const std::string h5 = "https://h5.qzone.qq.com/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/";
  const std::string web = "https://user.qzone.qq.com/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/";
  const auto page = [&](const std::string& base, const std::string& offset) {
    return session->data(base + "feeds2_html_pav_all",
                         history_params(*session, {{"offset", offset}}));
  };
  // The broken connection is tied to the h5 host, so the same page can be read from the other
  // gateway right after it.
  EXPECT_THAT(failure([&] { page(h5, "0"); }), ::testing::StartsWith("NetworkError"));
  // This page has to be fetched before the one at offset 10, because the "repeat" fault answers
  // with the page served last.
  const Json first = page(web, "0");
  EXPECT_EQ(first.at("data").at("data").size(), 10u);
  // The next page repeats the one the feed served before.
  EXPECT_EQ(page(h5, "10").at("data").at("data"), first.at("data").at("data"));
  // Puts the code and the server's message into one JSON line, so a single comparison covers both.
  // The second is missing from what failure() returns.
  const auto refusal = [&] {
    try {
      page(h5, "20");
    } catch (const core::ProtocolError& e) {
      return core::dump_line(Json{e.code(), e.remote_message()});
    }
    return std::string("(no refusal)");
  };
  EXPECT_EQ(refusal(), R"([-3000, "请先登录"])");
  // The refusal names the h5 host, so the other gateway serves this page in full.
  EXPECT_EQ(page(web, "20").at("data").at("data").size(), 10u);
  // Here "data" is a plain text where a page object normally stands, and the decoder hands it on
  // without an error.
  EXPECT_EQ(page(web, "30").at("data"), "暂无更多动态");
  // A begintime of 0 sets no upper bound in time, and without a count all 40 cards come back at
  // once.
  const Json three = session->data(
      h5 + "feeds3_html_more", {{"uin", kUin}, {"g_tk", token_of(*session)}, {"begintime", "0"}});
  // The scenario's value is passed on as written, so this is the text "false" and not the boolean.
  // Code that tests it as a truth value must allow for that.
  EXPECT_EQ(three.at("data").at("hasMoreFeeds"), "false");
  EXPECT_EQ(count_cards(three.at("data").at("html")), 40u);
}

TEST(Scenario, RefusesMistakesWithTheMemberNamed) {
  // Each scenario holds one mistake: a misspelt member, a value of the wrong type or range, an
  // empty list that leaves nothing to take in turn, or members that exclude each other.
  struct Case {
    const char* scenario;
    const char* message_part;
  } cases[] = {
      {R"({"images": {"/a": {"fromat": "png"}}})", "unknown member \"fromat\""},
      {R"({"images": {"/a": {"format": "bmp"}}})", "\"format\""},
      {R"({"images": {"/a": []}})", "must not be empty"},
      {R"({"emoji": {"e1": {"status": 99}}})", "\"status\""},
      {R"({"avatars": {"1": {"require_cookies": "yes"}}})", "require_cookies"},
      {R"({"routes": [{"path": "/a", "bdy": "x"}]})", "unknown member \"bdy\""},
      {R"({"routes": [{"path": "/a", "times": -1}]})", "\"times\""},
      {R"({"routes": [{"path": "/a", "times": "2"}]})", "\"times\""},
      {R"({"moods": {"count": -1}})", "\"count\""},
      {R"({"moods": {"faults": [{"fault": "explode"}]}})", "\"fault\""},
      {R"({"moods": {"contents": []}})", "\"contents\""},
      {R"({"moods": {"contents": ["a", 1]}})", "\"contents\""},
      {R"({"moods": {"likes_per_mood": [1, -1]}})", "\"likes_per_mood\""},
      {R"({"moods": {"photo_variants": [{"format": "bmp"}]}})", "\"format\""},
      {R"({"moods": {"photo_variants": ["png"]}})", "\"photo_variants\""},
      {R"({"history": {"cards": [{"kind": "mine"}]}})", "\"kind\""},
      {R"({"history": {"style": "xml"}})", "\"style\""},
      {R"({"history": {"gaps": [[1]]}})", "\"gaps\""},
      {R"({"history": {"cards": [{"kind": "own", "feed": "feeds4"}]}})", "\"feed\""},
      {R"({"history": {"faults": [{"feed": "all"}]}})", "\"feed\""},
      {R"({"unauthenticated": "ignore"})", "\"unauthenticated\""},
      {R"({"images": {"/a": {"body": "x", "trickle_seconds": -1}}})", "\"trickle_seconds\""},
      {R"({"moods": {"faults": [{"trickle_seconds": 1, "stall_after": 0}]}})",
       "\"trickle_seconds\" cannot be combined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The fake is built inside the callable, because the scenario is checked during construction
    // and the error must be raised where failure() can catch it. The message has to name the wrong
    // member, so that a mistake in a long scenario can be found.
    EXPECT_THAT(failure([&] { FakeQzone fake(core::parse_json(c.scenario)); }),
                ::testing::AllOf(::testing::StartsWith("ValueError: "),
                                 ::testing::HasSubstr(c.message_part)));
  }
}

}  // namespace
}  // namespace velmora::fake_qzone
