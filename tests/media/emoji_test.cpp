/*
 * Drives the emoji and avatar fetchers against a fake HTTP service and a temporary folder. The
 * helpers at the top build real PNG bytes and wrap them in JSON routes; a fetching test hands
 * those routes to FakeQzone, calls the fetcher with options that point at it, then compares the
 * returned path, the folder's contents and the service's request log. The log shows whether an
 * answer came from the network or from disk, and the folder listing shows that a failed call left
 * no file behind. Emoji failures are remembered for a time, so that test swaps in a clock it can
 * move by hand.
 */
#include "media/emoji.h"

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "media/image_check.h"
#include "protocol/endpoints.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;
using fake_qzone::FakeQzone;
using fake_qzone::LoggedRequest;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A small PNG made by libvips.
std::string small_png(int side = 8) {
  // The library has to be initialised before the first image call, and this helper may be the
  // first to make one.
  ensure_vips();
  VipsImage* image = nullptr;
  // The option list is variadic, so the closing nullptr is what ends it.
  EXPECT_EQ(vips_black(&image, side, side, "bands", 3, nullptr), 0);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_pngsave_buffer(image, &buffer, &length, nullptr), 0);
  g_object_unref(image);
  // PNG data contains zero bytes, so the string takes the explicit length. It is a copy, which
  // lets the library's buffer be released right after.
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

// CRC-32 as PNG chunks use it, computed bit by bit without a table. The register starts as all
// ones and is inverted at the end, so empty input gives 0.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char byte : bytes) {
    crc ^= byte;
    // The subtraction turns the low bit into a mask: 1 becomes 0xFFFFFFFF and applies the
    // polynomial, 0 becomes 0 and leaves a plain shift.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers with the most significant byte first, whatever the machine's own order:
// 0x00000102 becomes the bytes 00 00 01 02.
std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A valid PNG of exactly `size` bytes: a small picture with a private ancillary chunk that
// decoders skip, put before IEND.
std::string png_of_size(std::size_t size) {
  const std::string png = small_png();
  // IEND carries no data, so it is always the last 12 bytes: 4 of length, 4 of type and 4 of
  // checksum.
  const std::size_t iend = png.size() - 12;
  // The new chunk costs the same 12 bytes around its data, so the filler is the remaining size
  // less 12. The size asked for must be at least 12 more than the small picture, or this unsigned
  // subtraction wraps round.
  const std::string body = "vpAd" + std::string(size - png.size() - 12, 'p');
  // The length field counts the data alone, hence the 4 type letters are taken off, while the
  // checksum covers type and data together.
  const std::string chunk =
      big_endian(static_cast<std::uint32_t>(body.size() - 4)) + body + big_endian(crc32(body));
  return png.substr(0, iend) + chunk + png.substr(iend);
}

std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// A route of the fake service; `extra` adds members (status, headers, times).
core::Json route(std::string_view host, std::string_view path, std::string_view body,
                 const core::Json& extra = core::Json::object()) {
  // The body travels as base64 because a JSON string cannot hold arbitrary picture bytes.
  core::Json r = {
      {"host", host}, {"path", path}, {"content_type", "image/png"}, {"body_base64", base64(body)}};
  // Extra members are written last, so one with the same name replaces the default above.
  for (const auto& [name, value] : extra.items()) r[name] = value;
  return r;
}

core::Json emoji_route(std::string_view code, std::string_view body,
                       const core::Json& extra = core::Json::object()) {
  return route(protocol::EMOJI_HOST, "/qzone/em/" + std::string(code) + ".gif", body, extra);
}

// Order matters when two routes share a host and path: one limited by "times" answers first, and
// the next takes over once it is used up.
core::Json scenario(std::vector<core::Json> routes) {
  return {{"routes", core::Json(std::move(routes))}};
}

// Where the fake service is, with time-outs generous enough for sanitizer builds on a busy
// machine.
core::ClientOptions options_for(const FakeQzone& fake) {
  core::ClientOptions options;
  options.net = fake.net_settings();
  options.connect_timeout = 30s;
  options.read_timeout = 30s;
  return options;
}

std::vector<LoggedRequest> requests_to(const FakeQzone& fake, std::string_view host) {
  std::vector<LoggedRequest> out;
  for (const auto& request : fake.requests()) {
    if (request.host == host) out.push_back(request);
  }
  return out;
}

// Sorted, because directory iteration has no fixed order. A folder that doesn't exist yields an
// empty list just as an empty one does, so an empty result proves only that no file was written.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces the failure memory's clock for one test.
class FakeClock {
 public:
  FakeClock() {
    // The lambda holds a pointer to this object, so the destructor must take it out again before
    // the object goes away.
    set_emoji_clock_for_testing([this] { return Clock::time_point(Clock::duration(now_.load())); });
  }
  ~FakeClock() { set_emoji_clock_for_testing({}); }
  void advance(Clock::duration by) { now_ += by.count(); }

 private:
  // Atomic, so the clock can be read on one thread while the test advances it on another.
  std::atomic<Clock::rep> now_{std::chrono::duration_cast<Clock::duration>(1000h).count()};
};

// Accepted codes come back with a lower-case e, and the rest give nullopt. The length limit shows
// in the pair of 8 and 9 digits; the space and newline cases show that nothing is trimmed.
TEST(EmojiCode, AcceptsTheLetterEAndOneToEightDigits) {
  struct Case {
    std::string code;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"e1", "e1"},
           {"E123", "e123"},
           {"e12345678", "e12345678"},
           {"e123456789", std::nullopt},
           {"123", std::nullopt},
           {"e", std::nullopt},
           {"", std::nullopt},
           {"ee1", std::nullopt},
           {"e12a", std::nullopt},
           {"e-1", std::nullopt},
           {" e1", std::nullopt},
           {"e1\n", std::nullopt},
           {"e\xD9\xA1", std::nullopt},  // an Arabic-Indic digit
       }) {
    EXPECT_EQ(emoji_code(c.code), c.want) << c.code;
  }
}

TEST(GetEmoji, RefusesInvalidCodesWithoutARequest) {
  FakeQzone fake;
  TempDir dir;
  for (const std::string code : {"e123456789", "123", "x12", "../e1"}) {
    try {
      get_emoji(code, dir / "emojis", options_for(fake));
      ADD_FAILURE() << code << " was accepted";
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid QQ emoji code");
    }
  }
  EXPECT_TRUE(fake.requests().empty());
  // The folder's absence shows that the code is checked before anything is created on disk.
  EXPECT_FALSE(fs::exists(dir / "emojis"));
}

TEST(GetEmoji, FetchesOnceUnderTheLowerCaseCodeThenServesTheFile) {
  const std::string png = small_png();
  FakeQzone fake(scenario({emoji_route("e123", png)}));
  TempDir dir;
  // Neither level exists yet, so the first call has to create both.
  const fs::path emojis = dir / "deeper" / "emojis";

  EXPECT_EQ(get_emoji("E123", emojis, options_for(fake)), emojis / "e123.gif");
  EXPECT_EQ(get_emoji("e123", emojis, options_for(fake)), emojis / "e123.gif");

  EXPECT_EQ(core::read_file(emojis / "e123.gif"), png);
  // A single entry also means that no temporary file remains beside the result.
  EXPECT_EQ(folder_entries(emojis), std::vector<std::string>{"e123.gif"});
  const auto requests = requests_to(fake, protocol::EMOJI_HOST);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/qzone/em/e123.gif");
  EXPECT_FALSE(requests[0].header("Cookie"));
}

TEST(GetEmoji, StoresTheBodyAsSentWithoutUndoingAContentEncoding) {
  // The body claims gzip but is the picture itself: a client that decoded it would fail.
  const std::string png = small_png();
  // The header is false on purpose: only a client that leaves the encoding alone can store these
  // bytes.
  FakeQzone fake(scenario({emoji_route("e5", png, {{"headers", {{"Content-Encoding", "gzip"}}}})}));
  TempDir dir;
  EXPECT_EQ(get_emoji("e5", dir.path(), options_for(fake)), dir / "e5.gif");
  EXPECT_EQ(core::read_file(dir / "e5.gif"), png);
}

TEST(GetEmoji, TakesBodiesUpTo512KiB) {
  const std::string largest = png_of_size(524288);
  const std::string one_more = png_of_size(524289);
  // The larger file must be a valid picture, or its refusal below could be due to its content and
  // not to the one byte over 524288 (512 × 1024).
  ASSERT_EQ(validate_image(one_more), "png");
  FakeQzone fake(scenario({emoji_route("e1", largest), emoji_route("e2", one_more)}));
  TempDir dir;

  EXPECT_EQ(get_emoji("e1", dir.path(), options_for(fake)), dir / "e1.gif");
  EXPECT_EQ(core::read_file(dir / "e1.gif"), largest);
  EXPECT_EQ(get_emoji("e2", dir.path(), options_for(fake)), std::nullopt);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"e1.gif"});
}

// The first four routes carry a good picture, so only the status can cause the refusal, even for
// the successful 204. The fifth starts with a GIF signature and the sixth is cut in half, so
// recognising the opening bytes is not enough.
TEST(GetEmoji, EveryFetchFailureGivesAbsentAndWritesNothing) {
  const std::string png = small_png();
  FakeQzone fake(scenario({
      emoji_route("e1", png, {{"status", 404}}),
      emoji_route("e2", png, {{"status", 500}}),
      emoji_route("e3", png, {{"status", 302}, {"headers", {{"Location", "/qzone/em/e9.gif"}}}}),
      emoji_route("e4", png, {{"status", 204}}),
      emoji_route("e5", "GIF89a but not really a picture"),
      emoji_route("e6", png.substr(0, png.size() / 2)),
  }));
  TempDir dir;
  for (const std::string code : {"e1", "e2", "e3", "e4", "e5", "e6"}) {
    EXPECT_EQ(get_emoji(code, dir.path(), options_for(fake)), std::nullopt) << code;
  }
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{});
  // Six codes, six requests: following the redirect to e9 or retrying a 500 would raise the count.
  EXPECT_EQ(requests_to(fake, protocol::EMOJI_HOST).size(), 6u);
}

TEST(GetEmoji, RemembersAFailureForSixtySeconds) {
  FakeClock clock;
  const std::string png = small_png();
  // The first route answers once with 404 and the second then serves the picture, so a repeated
  // fetch would succeed at once. Absence at 59 seconds can therefore come only from the memory.
  FakeQzone fake(
      scenario({emoji_route("e7", png, {{"status", 404}, {"times", 1}}), emoji_route("e7", png)}));
  TempDir dir;
  const auto fetches = [&] { return requests_to(fake, protocol::EMOJI_HOST).size(); };

  EXPECT_EQ(get_emoji("e7", dir.path(), options_for(fake)), std::nullopt);
  EXPECT_EQ(fetches(), 1u);
  clock.advance(59s);
  EXPECT_EQ(get_emoji("E7", dir.path(), options_for(fake)), std::nullopt);
  EXPECT_EQ(fetches(), 1u);
  // The same file through a symbolic link shares the memory.
  fs::create_directory_symlink(dir.path(), dir / "alias");
  EXPECT_EQ(get_emoji("e7", dir / "alias", options_for(fake)), std::nullopt);
  EXPECT_EQ(fetches(), 1u);
  // The clock now stands at exactly 60 seconds after the failure, which already counts as expired.
  clock.advance(1s);
  EXPECT_EQ(get_emoji("e7", dir.path(), options_for(fake)), dir / "e7.gif");
  EXPECT_EQ(fetches(), 2u);
}

TEST(GetEmoji, ConcurrentCallsForOneCodeFetchItOnce) {
  const std::string png = small_png();
  // The 0.2 second delay holds the first e8 fetch open, so the other e8 threads are likely to
  // arrive while it is still running.
  FakeQzone fake(
      scenario({emoji_route("e8", png, {{"delay_seconds", 0.2}}), emoji_route("e9", png)}));
  TempDir dir;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::optional<fs::path>> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = get_emoji(i % 2 == 0 ? "e8" : "e9", dir.path(), options_for(fake));
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], dir / (i % 2 == 0 ? "e8.gif" : "e9.gif"));
  }
  // Three threads ask for each code, yet there is one request per code.
  EXPECT_EQ(requests_to(fake, protocol::EMOJI_HOST).size(), 2u);
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"e8.gif", "e9.gif"}));
}

core::Json avatar_route(std::string_view body, const core::Json& extra = core::Json::object()) {
  return route(protocol::AVATAR_HOST, "/g", body, extra);
}

TEST(GetAvatar, FetchesOnceAndServesTheCachedFileHoweverOld) {
  const std::string png = small_png(16);
  FakeQzone fake(scenario({avatar_route(png)}));
  TempDir dir;
  const fs::path avatar = dir / "avatars" / "00271828.img";

  EXPECT_EQ(get_avatar(dir.path(), "00271828", options_for(fake)), avatar);
  EXPECT_EQ(core::read_file(avatar), png);
  // Ages the file by about ten years; a cache with an expiry would fetch again and log a second
  // request.
  fs::last_write_time(avatar, fs::file_time_type::clock::now() - 24h * 3650);
  EXPECT_EQ(get_avatar(dir.path(), "00271828", options_for(fake)), avatar);

  const auto requests = requests_to(fake, protocol::AVATAR_HOST);
  ASSERT_EQ(requests.size(), 1u);
  // The leading zeros survive in both the query and the file name, so the number is handled as
  // text.
  EXPECT_EQ(requests[0].target, "/g?b=qq&nk=00271828&s=100");
  EXPECT_FALSE(requests[0].header("Cookie"));
  EXPECT_EQ(folder_entries(dir / "avatars"), std::vector<std::string>{"00271828.img"});
}

TEST(GetAvatar, FailsOnEveryProblemAndTriesAgainNextTime) {
  const std::string png = small_png(16);
  // Each call uses up one route in turn: a 404, a body that is no picture, a picture one byte over
  // the limit, then a good one. The expectations below depend on this order.
  FakeQzone fake(scenario({avatar_route(png, {{"status", 404}, {"times", 1u}}),
                           avatar_route("not a picture", {{"times", 1u}}),
                           avatar_route(png_of_size(524289), {{"times", 1u}}), avatar_route(png)}));
  TempDir dir;
  EXPECT_THROW(get_avatar(dir.path(), "10001", options_for(fake)), core::HttpStatusError);
  EXPECT_THROW(get_avatar(dir.path(), "10001", options_for(fake)), core::Error);
  EXPECT_THROW(get_avatar(dir.path(), "10001", options_for(fake)), core::ValueError);
  EXPECT_EQ(folder_entries(dir / "avatars"), std::vector<std::string>{});
  // This follows the failures with no clock change, so avatars, unlike emojis, keep no memory of a
  // failure.
  EXPECT_EQ(get_avatar(dir.path(), "10001", options_for(fake)), dir / "avatars" / "10001.img");
  EXPECT_EQ(requests_to(fake, protocol::AVATAR_HOST).size(), 4u);
}

// A host that trickles its answer never lets the read time-out fire: a fetch on a request thread
// still ends by its own deadline, a few read time-outs after it began, as any failed fetch does
// (an emoji is absent for a while, an avatar fails) and nothing is written.
TEST(GetEmojiAndAvatar, ATrickledAnswerEndsByItsDeadline) {
  // 200 bytes at half a second each make the 100 seconds.
  const core::Json slow = {{"body_bytes", 200}, {"trickle_seconds", 0.5}};
  FakeQzone fake(scenario({emoji_route("e3", "", slow), avatar_route("", slow)}));
  TempDir dir;
  core::ClientOptions options = options_for(fake);
  options.connect_timeout = 2s;
  options.read_timeout = 2s;  // each byte comes well within it
  // Far short of the 100 s the body takes to arrive.
  const auto ends_soon = [](const std::function<void()>& fetch) {
    const auto start = Clock::now();
    fetch();
    EXPECT_LT(Clock::now() - start, 30s);
  };
  ends_soon([&] { EXPECT_EQ(get_emoji("e3", dir / "emojis", options), std::nullopt); });
  ends_soon([&] { EXPECT_THROW(get_avatar(dir.path(), "10001", options), core::Error); });
  EXPECT_EQ(folder_entries(dir / "emojis"), std::vector<std::string>{});
  EXPECT_EQ(folder_entries(dir / "avatars"), std::vector<std::string>{});
}

// The 16-digit number is one past the limit, and the empty string is one short of the minimum.
TEST(GetAvatar, RefusesAnythingButOneToFifteenDigitsWithoutARequest) {
  FakeQzone fake;
  TempDir dir;
  for (const std::string uin : {"", "1234567890123456", "12a", "../1", "-1"}) {
    EXPECT_THROW(get_avatar(dir.path(), uin, options_for(fake)), core::ValueError) << uin;
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace velmora::media
