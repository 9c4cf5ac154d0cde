#include "media/direct_decode.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "support/pictures.h"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;
using Size = std::optional<std::pair<int, int>>;
using testing::make;
using testing::noise;
using testing::picture;
using testing::read_bytes;

constexpr std::int64_t kLimit = 40'000'000;

std::string interlaced(std::string_view format, int width, int height) {
  ensure_vips();
  const testing::VipsPtr image = noise(width, height);
  void* buffer = nullptr;
  std::size_t length = 0;
  const int status =
      format == "png"
          ? vips_pngsave_buffer(image.get(), &buffer, &length, "interlace", TRUE, nullptr)
          : vips_jpegsave_buffer(image.get(), &buffer, &length, "interlace", TRUE, nullptr);
  EXPECT_EQ(status, 0);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// A WebP with more than its image chunk: an EXIF chunk after it (an orientation), or frames.
std::string webp_with(int orientation, int frames) {
  ensure_vips();
  const testing::VipsPtr strip = noise(24, 16 * frames);
  const testing::VipsPtr image =
      make([&](VipsImage** out) { return vips_copy(strip.get(), out, nullptr); });
  if (orientation != 0) vips_image_set_int(image.get(), "orientation", orientation);
  if (frames > 1) vips_image_set_int(image.get(), "page-height", 16);
  return testing::save(image.get(), "webp");
}

// What libvips makes of the bytes when it decodes every pixel, failing on errors as the image
// check asks it to: the size, or nullopt when it refuses.
Size libvips_size(const std::string& bytes, DirectFormat format) {
  VipsImage* image = nullptr;
  void* data = const_cast<char*>(bytes.data());
  int status = -1;
  switch (format) {
    case DirectFormat::Jpeg:
      status =
          vips_jpegload_buffer(data, bytes.size(), &image, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case DirectFormat::Png:
      status =
          vips_pngload_buffer(data, bytes.size(), &image, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case DirectFormat::Webp:
      status =
          vips_webpload_buffer(data, bytes.size(), &image, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
  }
  Size size;
  double mean = 0;
  if (status == 0 && vips_avg(image, &mean, nullptr) == 0) {
    size = std::pair{vips_image_get_width(image), vips_image_get_height(image)};
  }
  if (image != nullptr) g_object_unref(image);
  vips_error_clear();
  return size;
}

TEST(DecodeDirectly, GivesTheSizeOfWholeImagesAndNothingForBrokenOnes) {
  const std::string jpeg = picture("jpg", 40, 30);
  const std::string png = picture("png", 33, 17);
  const std::string webp = picture("webp", 20, 10);
  struct Case {
    const char* name;
    std::string bytes;
    DirectFormat format;
    std::int64_t limit;
    Size want;
  };
  const std::vector<Case> cases = {
      {"jpeg", jpeg, DirectFormat::Jpeg, kLimit, std::pair{40, 30}},
      {"progressive jpeg", interlaced("jpg", 64, 48), DirectFormat::Jpeg, kLimit,
       std::pair{64, 48}},
      {"png", png, DirectFormat::Png, kLimit, std::pair{33, 17}},
      {"interlaced png", interlaced("png", 31, 9), DirectFormat::Png, kLimit, std::pair{31, 9}},
      {"webp", webp, DirectFormat::Webp, kLimit, std::pair{20, 10}},
      {"jpeg cut in half", jpeg.substr(0, jpeg.size() / 2), DirectFormat::Jpeg, kLimit, {}},
      {"png cut in half", png.substr(0, png.size() / 2), DirectFormat::Png, kLimit, {}},
      {"webp with EXIF", webp_with(6, 1), DirectFormat::Webp, kLimit, std::pair{24, 16}},
      {"webp cut in half", webp.substr(0, webp.size() / 2), DirectFormat::Webp, kLimit, {}},
      {"animated webp", webp_with(0, 3), DirectFormat::Webp, kLimit, {}},
      {"jpeg over the pixel limit", jpeg, DirectFormat::Jpeg, 40 * 30 - 1, {}},
      {"png over the pixel limit", png, DirectFormat::Png, 33 * 17 - 1, {}},
      {"webp over the pixel limit", webp, DirectFormat::Webp, 20 * 10 - 1, {}},
      {"png read as jpeg", png, DirectFormat::Jpeg, kLimit, {}},
      {"nothing", "", DirectFormat::Png, kLimit, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_directly(c.bytes, c.format, c.limit), c.want);
  }
}

// The image check takes a yes from here without asking libvips: so every image vouched for here
// must be one that libvips decodes whole, at the same size. Real files and every kind of damage
// to them: cut at many places, a byte changed at many places.
TEST(DecodeDirectly, NeverVouchesForWhatLibvipsRefuses) {
  std::vector<std::pair<std::string, DirectFormat>> samples = {
      {picture("jpg", 40, 30), DirectFormat::Jpeg},
      {interlaced("jpg", 64, 48), DirectFormat::Jpeg},
      {picture("png", 33, 17), DirectFormat::Png},
      {interlaced("png", 31, 9), DirectFormat::Png},
      {picture("webp", 20, 10), DirectFormat::Webp},
      // libvips decodes only the image chunk: the decoder must not read on into the next one.
      {webp_with(6, 1), DirectFormat::Webp},
  };
  const fs::path go = "/usr/share/go-1.19/src/image";
  for (const fs::path& folder : {go / "png/testdata/pngsuite", go / "testdata"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".png") samples.emplace_back(read_bytes(entry.path()), DirectFormat::Png);
      if (ext == ".jpeg") samples.emplace_back(read_bytes(entry.path()), DirectFormat::Jpeg);
    }
  }
  int vouched = 0;
  for (const auto& [bytes, format] : samples) {
    std::vector<std::string> variants = {bytes};
    for (int part = 1; part < 32; ++part) {
      variants.push_back(bytes.substr(0, bytes.size() * part / 32));
      const std::size_t at = bytes.size() * part / 32;
      for (const char flip : {'\x5A', '\xFF'}) {
        std::string changed = bytes;
        changed[at] ^= flip;
        variants.push_back(std::move(changed));
      }
    }
    // Two bytes zeroed, everywhere in a WebP: a bit reader that runs on past its chunk shows
    // only with some of them.
    for (std::size_t at = 0; format == DirectFormat::Webp && at + 2 < bytes.size(); ++at) {
      variants.push_back(bytes.substr(0, at) + std::string(2, '\0') + bytes.substr(at + 2));
    }
    for (const std::string& variant : variants) {
      const Size here = decode_directly(variant, format, kLimit);
      if (!here) continue;
      ++vouched;
      EXPECT_EQ(libvips_size(variant, format), here) << bytes.size() << " → " << variant.size();
    }
  }
  EXPECT_GT(vouched, 0);
}

TEST(DecodeDirectly, WhatTheCheckpointThrowsPassesThrough) {
  struct Stop {};
  const RowCheckpoint stop = [] { throw Stop{}; };
  for (const auto& [bytes, format] : {std::pair{picture("jpg", 16, 200), DirectFormat::Jpeg},
                                      std::pair{picture("png", 16, 200), DirectFormat::Png},
                                      std::pair{picture("webp", 16, 200), DirectFormat::Webp}}) {
    EXPECT_THROW(decode_directly(bytes, format, kLimit, stop), Stop);
  }
}

}  // namespace
}  // namespace velmora::media
