// What the photo tests (image checks, photo fetches, slot downloads) share: pictures made with
// libvips, whole files read and written, and the failure of an action as "kind: message".
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "core/errors.h"
#include "media/image_check.h"

namespace velmora::testing {

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, Unref>;

// Runs a libvips operation that makes one image; fails the test when it fails.
inline VipsPtr make(const std::function<int(VipsImage**)>& operation) {
  VipsImage* out = nullptr;
  if (operation(&out) != 0) {
    ADD_FAILURE() << vips_error_buffer();
    vips_error_clear();
  }
  return VipsPtr(out);
}

// A grey picture of noise (so that no encoder can shrink it to nothing).
inline VipsPtr noise(int width, int height) {
  const VipsPtr noisy = make([&](VipsImage** out) {
    return vips_gaussnoise(out, width, height, "mean", 128.0, "sigma", 40.0, nullptr);
  });
  return make([&](VipsImage** out) { return vips_cast_uchar(noisy.get(), out, nullptr); });
}

inline std::string save(VipsImage* image, std::string_view format) {
  void* buffer = nullptr;
  std::size_t length = 0;
  int status = -1;
  if (format == "jpg") status = vips_jpegsave_buffer(image, &buffer, &length, nullptr);
  if (format == "png") status = vips_pngsave_buffer(image, &buffer, &length, nullptr);
  if (format == "gif") status = vips_gifsave_buffer(image, &buffer, &length, nullptr);
  if (format == "webp") status = vips_webpsave_buffer(image, &buffer, &length, nullptr);
  if (format == "tif") status = vips_tiffsave_buffer(image, &buffer, &length, nullptr);
  EXPECT_EQ(status, 0) << format << ": " << vips_error_buffer();
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

inline std::string picture(std::string_view format, int width, int height) {
  media::ensure_vips();
  return save(noise(width, height).get(), format);
}

// A flat picture: GIF and PNG encoders shrink it to a few hundred bytes.
inline std::string flat_picture(std::string_view format, int width, int height) {
  media::ensure_vips();
  const VipsPtr black =
      make([&](VipsImage** out) { return vips_black(out, width, height, nullptr); });
  return save(black.get(), format);
}

// The failure of `action` as "kind: message".
inline std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const core::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "(no failure)";
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace velmora::testing
