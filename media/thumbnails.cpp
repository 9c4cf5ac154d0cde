#include "media/thumbnails.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "media/image_check.h"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

struct GFree {
  void operator()(void* data) const { g_free(data); }
};

// Serialises the making of all thumbnails: decoding is memory-hungry, and the second look under
// the lock keeps two requests for one photo from both making it.
std::mutex& thumbnail_lock() {
  static std::mutex lock;
  return lock;
}

bool is_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// Replaces `image` by `out`, the result of a libvips call that reported `status` (0: success).
// `out` is a reference because it is only set once the call in the argument list has run.
bool step(ImagePtr& image, int status, VipsImage*& out) {
  if (status != 0) {
    if (out != nullptr) g_object_unref(out);
    return false;
  }
  image.reset(out);
  return true;
}

// Upright 8-bit sRGB without alpha: transparent areas become white, grey, 16-bit and CMYK
// pictures are converted.
bool to_opaque_srgb(ImagePtr& image) {
  VipsImage* out = nullptr;
  if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    if (!step(image, vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr), out)) {
      return false;
    }
  }
  if (vips_image_hasalpha(image.get())) {
    out = nullptr;
    VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
    const int status = vips_flatten(image.get(), &out, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (!step(image, status, out)) return false;
  }
  if (vips_image_get_bands(image.get()) > 3) {
    out = nullptr;
    if (!step(image, vips_extract_band(image.get(), &out, 0, "n", 3, nullptr), out)) return false;
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    out = nullptr;
    if (!step(image, vips_cast_uchar(image.get(), &out, nullptr), out)) return false;
  }
  return vips_image_get_bands(image.get()) == 3;
}

// The thumbnail's JPEG bytes, or nothing when the picture cannot be read, is refused as too
// large, or fails to decode (libvips is lazy: decoding errors surface at the save).
std::optional<std::string> render(const fs::path& source) {
  std::optional<std::string> data;
  try {
    data = core::read_file(source);
  } catch (const core::IOError&) {
    return std::nullopt;
  }
  if (data->empty()) return std::nullopt;
  ensure_vips();  // which also keeps every loader but JPEG, PNG, GIF and WebP blocked
  // Only bytes of the four formats reach libvips, whose look-up would ask every loader.
  try {
    image_format(*data);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  // The header alone gives the size and the orientation; an animation's header is its first
  // frame.
  ImagePtr header(vips_image_new_from_buffer(data->data(), data->size(), "", "access",
                                             VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) {
    vips_error_clear();
    return std::nullopt;
  }
  int width = vips_image_get_width(header.get());
  int height = vips_image_get_height(header.get());
  if (static_cast<std::int64_t>(width) * height > kMaxPixels) return std::nullopt;
  // Orientations 5 to 8 turn the picture by a quarter: the box applies to the upright sides.
  if (vips_image_get_orientation_swap(header.get())) std::swap(width, height);
  header.reset();

  const auto [target_width, target_height] = thumbnail_size(width, height);
  VipsImage* out = nullptr;
  ImagePtr image;
  // FORCE with our own rounding of the box; thumbnail_buffer turns the picture upright, drops the
  // orientation tag and shrinks on load where the format allows.
  if (!step(image,
            vips_thumbnail_buffer(const_cast<char*>(data->data()), data->size(), &out, target_width,
                                  "height", target_height, "size", VIPS_SIZE_FORCE, "option_string",
                                  "fail_on=truncated", nullptr),
            out) ||
      !to_opaque_srgb(image)) {
    vips_error_clear();
    return std::nullopt;
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 88, "strip", TRUE, nullptr) != 0) {
    g_free(buffer);
    vips_error_clear();
    return std::nullopt;
  }
  const std::unique_ptr<void, GFree> owned(buffer);
  return std::string(static_cast<const char*>(buffer), length);
}

}  // namespace

std::string thumbnail_name(std::string_view digest) {
  return std::string(digest) + "-768-v1.jpg";
}

std::pair<int, int> thumbnail_size(int width, int height) {
  if (width <= kThumbnailBox && height <= kThumbnailBox) return {width, height};
  const double box = kThumbnailBox;
  const double aspect = static_cast<double>(width) / height;
  // Of the two whole numbers around `exact`, the one whose aspect ratio (as `ratio` gives it) is
  // closer to the picture's; the lower one on a tie.
  const auto closest = [&](double exact, auto ratio) {
    const int down = static_cast<int>(std::floor(exact));
    const int up = static_cast<int>(std::ceil(exact));
    const bool take_up = down == 0 || std::abs(aspect - ratio(up)) < std::abs(aspect - ratio(down));
    return std::max(take_up ? up : down, 1);
  };
  if (aspect <= 1.0) {
    return {closest(box * aspect, [&](int w) { return w / box; }), kThumbnailBox};
  }
  return {kThumbnailBox, closest(box / aspect, [&](int h) { return box / h; })};
}

fs::path thumbnail(const fs::path& source, std::string_view digest, const fs::path& directory) {
  if (!is_digest(digest)) return source;
  const fs::path target = directory / thumbnail_name(digest);
  if (is_file(target)) return target;

  const std::lock_guard lock(thumbnail_lock());
  if (is_file(target)) return target;
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) {
    throw core::IOError("cannot create the thumbnails folder " + directory.string() + ": " +
                        error.message());
  }
  const std::optional<std::string> jpeg = render(source);
  if (!jpeg) return source;
  // A cache: it can be made again, so it skips the fsync. Its temporary's name is what verify
  // knows as an unfinished thumbnail.
  try {
    core::write_atomically(target, *jpeg, core::Durability::kCache, core::Access::kOwnerOnly,
                           {".thumb-", ".jpg"});
  } catch (const core::IOError&) {
    return source;
  }
  return target;
}

}  // namespace velmora::media
