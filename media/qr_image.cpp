#include "media/qr_image.h"

#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "core/errors.h"
#include "media/image_check.h"

namespace velmora::media {
namespace {

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

[[noreturn]] void decode_failed() {
  vips_error_clear();
  throw ImageDecodeError("QR image cannot be decoded");
}

// One byte of luminance per pixel, alpha flattened onto white.
std::vector<std::uint8_t> grey_pixels(std::string_view png, int& width, int& height) {
  ensure_vips();
  // The service's bytes reach libvips only as a PNG; its look-up would ask every loader.
  bool is_png = false;
  try {
    is_png = image_format(png) == "png";
  } catch (const core::Error&) {
  }
  if (!is_png) decode_failed();
  ImagePtr image(vips_image_new_from_buffer(png.data(), png.size(), "", nullptr));
  if (!image) decode_failed();
  if (vips_image_hasalpha(image.get())) {
    VipsImage* flat = nullptr;
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const int status = vips_flatten(image.get(), &flat, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (status != 0) decode_failed();
    // The result of an operation keeps its own reference to its input, so the earlier image can be
    // released here although the pixels are computed later.
    image.reset(flat);
  }
  VipsImage* grey = nullptr;
  if (vips_colourspace(image.get(), &grey, VIPS_INTERPRETATION_B_W, nullptr) != 0) decode_failed();
  image.reset(grey);
  VipsImage* bytes = nullptr;
  if (vips_cast_uchar(image.get(), &bytes, nullptr) != 0) decode_failed();
  image.reset(bytes);
  width = vips_image_get_width(image.get());
  height = vips_image_get_height(image.get());
  if (vips_image_get_bands(image.get()) != 1) decode_failed();
  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(image.get(), &size);
  if (memory == nullptr) decode_failed();
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(memory),
                                static_cast<std::uint8_t*>(memory) + size);
  g_free(memory);
  return out;
}

}  // namespace

std::vector<std::vector<bool>> qr_modules(std::string_view png) {
  int width = 0;
  int height = 0;
  const std::vector<std::uint8_t> pixels = grey_pixels(png, width, height);
  const auto dark = [&](int x, int y) {
    return pixels[static_cast<std::size_t>(y) * width + x] < 128;
  };

  // The top-left finder pattern holds the first dark pixel in reading order; its top edge is a
  // run of exactly 7 dark modules, which gives the module size even when it is not whole pixels.
  int x0 = -1;
  int y0 = -1;
  for (int y = 0; y < height && y0 < 0; ++y) {
    for (int x = 0; x < width; ++x) {
      if (dark(x, y)) {
        x0 = x;
        y0 = y;
        break;
      }
    }
  }
  if (y0 < 0) throw core::ValueError("QR image has no code");
  int run = 0;
  while (x0 + run < width && dark(x0 + run, y0)) ++run;
  // The top edge of the top-right finder pattern ends at the last dark pixel of this row, so right
  // - x0 + 1 is the width of the code in pixels.
  int right = width - 1;
  while (right > x0 && !dark(right, y0)) --right;
  const double module = run / 7.0;
  // A run of 25 pixels gives modules of about 3.57 pixels, and a code 75 pixels wide then has 75 /
  // 3.57 = 21 modules a side.
  const int count = static_cast<int>(std::lround((right - x0 + 1) / module));
  // A run below 7 would mean less than one pixel per module, and 21 is the side of the smallest
  // standard QR code. The height test tolerates half a module of rounding, so the sampling below
  // clamps its coordinates.
  if (run < 7 || count < 21 || y0 + module * count > height + module / 2) {
    throw core::ValueError("QR image has no code");
  }

  std::vector<std::vector<bool>> modules(count, std::vector<bool>(count));
  for (int r = 0; r < count; ++r) {
    const int y = std::min(height - 1, static_cast<int>(y0 + (r + 0.5) * module));
    for (int c = 0; c < count; ++c) {
      // The added half module aims at the centre, away from the edges: with x0 = 12 and a module
      // of 3.0, column 0 reads pixel 13 of 12 to 14.
      const int x = std::min(width - 1, static_cast<int>(x0 + (c + 0.5) * module));
      modules[r][c] = dark(x, y);
    }
  }
  return modules;
}

std::string qr_text(const std::vector<std::vector<bool>>& modules, int quiet) {
  const int size = static_cast<int>(modules.size());
  const auto light = [&](int r, int c) {
    r -= quiet;
    c -= quiet;
    if (r < 0 || c < 0 || r >= size || c >= size) return true;
    return !modules[r][c];
  };
  const int side = size + 2 * quiet;
  std::string out;
  for (int r = 0; r < side; r += 2) {
    for (int c = 0; c < side; ++c) {
      const bool top = light(r, c);
      // An odd side leaves the last line without a lower row, which then counts as dark so that
      // nothing is drawn there: 21 modules with a quiet zone of 2 give 25 rows and 13 lines, the
      // last with upper halves only.
      const bool bottom = r + 1 < side ? light(r + 1, c) : false;
      if (top && bottom) {
        out += "\u2588";  // full block
      } else if (top) {
        out += "\u2580";  // upper half
      } else if (bottom) {
        out += "\u2584";  // lower half
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace velmora::media
