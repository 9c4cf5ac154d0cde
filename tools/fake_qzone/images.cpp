/*
 * Turns a JSON picture spec into the bytes of an encoded image. picture_of checks the spec and
 * fills a Picture, pattern paints its frames, stored_for applies the inverse of the EXIF turn, and
 * encode has libvips write the format. When a byte size is asked for, generate_image passes the
 * result to the padding function of that format, which adds filler that decoders skip. The public
 * functions that take a spec each parse it afresh, so nothing is carried from one call to the next
 * except the one-time start of libvips.
 */
#include "tools/fake_qzone/images.h"

#include <glib-object.h>
#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/crypto.h"
#include "core/errors.h"

namespace velmora::fake_qzone {
namespace {

using core::Json;

// Large enough for the pixel-limit checks of the client (40,000,000), small enough that a mistyped
// size cannot exhaust the machine.
constexpr std::int64_t kMaxPixels = 60'000'000;
constexpr int kMaxSide = 65'500;  // JPEG's own limit
constexpr int kMaxFrames = 50;
constexpr std::int64_t kMaxBytes = std::int64_t{1} << 28;  // 256 MiB

// The defaults are what an empty spec gives. Width and height are those stored in the file; a
// viewer that honours orientations 5 to 8 shows them swapped.
struct Picture {
  std::string format = "jpeg";
  int width = 640;
  int height = 480;
  int orientation = 0;  // 0: no EXIF at all
  bool alpha = false;
  int frames = 1;
  std::string seed;
  std::int64_t size = -1;  // -1: as the encoder writes it
};

[[noreturn]] void bad(const std::string& what) {
  throw core::ValueError("image spec: " + what);
}

// The range applies only to a value that is given. The fallback is returned unchecked, which is
// how orientation 0 and size -1 keep meaning "not asked for" although a spec cannot state them
// itself.
std::int64_t picture_number(const Json& spec, const char* key, std::int64_t fallback,
                            std::int64_t low, std::int64_t high) {
  const Json* value = core::member(spec, key);
  if (value == nullptr) return fallback;
  if (!value->is_number_integer()) bad(std::string("\"") + key + "\" must be a whole number");
  const std::int64_t number = value->get<std::int64_t>();
  if (number < low || number > high) {
    bad(std::string("\"") + key + "\" must lie in " + std::to_string(low) + ".." +
        std::to_string(high));
  }
  return number;
}

Picture picture_of(const Json& spec) {
  if (!spec.is_object()) bad("must be an object");
  Picture picture;
  const Json* placeholder = core::member(spec, "placeholder");
  if (placeholder != nullptr && !placeholder->is_boolean())
    bad("\"placeholder\" must be true or false");
  // Only changes the defaults, so members read later still win: with "format" set to "png" this
  // gives a 340 x 320 PNG padded to 2038 bytes. With "webp" the inherited size makes the spec
  // invalid.
  if (placeholder != nullptr && placeholder->get<bool>()) {
    picture.format = "gif";
    picture.width = 340;
    picture.height = 320;
    picture.size = 2038;
  }
  if (const Json* format = core::member(spec, "format")) {
    // A value that is not a string ends in the same error as an unknown name.
    const std::string name = format->is_string() ? format->get<std::string>() : std::string();
    if (name == "jpeg" || name == "jpg") {
      picture.format = "jpeg";
    } else if (name == "png" || name == "gif" || name == "webp") {
      picture.format = name;
    } else {
      bad("\"format\" must be \"jpeg\", \"png\", \"gif\" or \"webp\"");
    }
  }
  picture.width = static_cast<int>(picture_number(spec, "width", picture.width, 1, kMaxSide));
  picture.height = static_cast<int>(picture_number(spec, "height", picture.height, 1, kMaxSide));
  // Multiplied in 64 bits, because two sides of 65,500 give 4,290,250,000, more than a 32-bit int
  // holds. The limit counts a single frame.
  if (std::int64_t{picture.width} * picture.height > kMaxPixels) {
    bad("more than " + std::to_string(kMaxPixels) + " pixels");
  }
  picture.orientation = static_cast<int>(picture_number(spec, "orientation", 0, 1, 8));
  picture.frames = static_cast<int>(picture_number(spec, "frames", 1, 1, kMaxFrames));
  picture.size = picture_number(spec, "size", picture.size, 1, kMaxBytes);
  if (const Json* alpha = core::member(spec, "alpha")) {
    if (!alpha->is_boolean()) bad("\"alpha\" must be true or false");
    picture.alpha = alpha->get<bool>();
  }
  if (const Json* seed = core::member(spec, "seed"); seed != nullptr && !seed->is_null()) {
    picture.seed = core::text_of(*seed);
  }
  // The checks across members come last, when defaults and overrides have settled the final
  // format.
  if (picture.orientation != 0 && picture.format != "jpeg") bad("\"orientation\" is for JPEG only");
  if (picture.alpha && picture.format == "jpeg") bad("\"alpha\" is not possible in JPEG");
  if (picture.frames > 1 && picture.format != "gif" && picture.format != "webp") {
    bad("\"frames\" is for GIF and WebP only");
  }
  // There is no padding function for WebP. generate_image relies on this check, since its last
  // branch treats whatever is left as PNG.
  if (picture.size >= 0 && picture.format == "webp") bad("\"size\" is not possible for WebP");
  return picture;
}

// ---- the pattern ----

using Rgba = std::array<std::uint8_t, 4>;

// Quadrant colours of the upright picture; tests tell orientation and transparency by them.
constexpr Rgba kTopLeft = {220, 40, 40, 255};       // red
constexpr Rgba kTopRight = {40, 170, 60, 255};      // green
constexpr Rgba kBottomLeft = {40, 70, 220, 255};    // blue
constexpr Rgba kBottomRight = {240, 210, 40, 255};  // yellow, or transparent with alpha

// The first three bytes of the hash become red, green and blue, so a digest starting "1f80c0"
// gives 31, 128, 192. Hashing the frame number as well gives each frame of an animation its own
// centre.
Rgba seed_colour(const std::string& seed, int frame) {
  const std::string digest = core::sha256_hex("fake-qzone:" + seed + ":" + std::to_string(frame));
  Rgba colour{0, 0, 0, 255};
  for (int i = 0; i < 3; ++i) {
    colour[i] = static_cast<std::uint8_t>(std::stoi(digest.substr(2 * i, 2), nullptr, 16));
  }
  return colour;
}

// The upright frames, stacked top to bottom, `bands` bytes per pixel.
std::vector<std::uint8_t> pattern(const Picture& picture, int width, int height, int bands) {
  // The cast comes first so that the whole product is computed as size_t.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * bands *
                                   picture.frames);
  std::size_t at = 0;
  // The middle quarter of each side, at least one pixel.
  const int centre_left = 3 * width / 8;
  // For a width of 640 the centre covers columns 240 to 399. For a width of 1 both divisions give
  // 0, and the max keeps that one column, so the seed still shows.
  const int centre_right = std::max(centre_left + 1, 5 * width / 8);
  for (int frame = 0; frame < picture.frames; ++frame) {
    const Rgba centre = seed_colour(picture.seed, frame);
    for (int y = 0; y < height; ++y) {
      // With an odd height the middle row counts as top: of 5 rows, 0 to 2 are top. Columns work
      // the same way.
      const bool top = 2 * y < height;
      const bool middle_row =
          y >= 3 * height / 8 && y < std::max(3 * height / 8 + 1, 5 * height / 8);
      for (int x = 0; x < width; ++x) {
        const bool left = 2 * x < width;
        Rgba colour = top ? (left ? kTopLeft : kTopRight) : (left ? kBottomLeft : kBottomRight);
        // Set before the centre is painted, so the centre stays opaque where it overlaps the
        // transparent quadrant.
        if (!top && !left && picture.alpha) colour = {0, 0, 0, 0};
        if (middle_row && x >= centre_left && x < centre_right) colour = centre;
        // With three bands the alpha byte is simply left out.
        for (int band = 0; band < bands; ++band) pixels[at++] = colour[band];
      }
    }
  }
  return pixels;
}

// ---- libvips ----

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

// If the start throws, call_once leaves the flag unset and the next call tries again.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("fake-qzone") != 0) throw std::runtime_error("fake service: libvips start-up");
  });
}

[[noreturn]] void vips_failed(const char* step) {
  vips_error_clear();  // the buffer is process-wide: never read its text
  throw std::runtime_error(std::string("fake service: libvips failed to ") + step);
}

// The output of one libvips operation `call(&out)`.
template <typename Call>
ImagePtr run(const char* step, Call call) {
  // On success the operation hands over a new reference, which the ImagePtr then owns.
  VipsImage* out = nullptr;
  if (call(&out) != 0) vips_failed(step);
  return ImagePtr(out);
}

// The stored pixels of an upright picture whose EXIF orientation is `orientation`: the inverse of
// the turn or flip a viewer applies.
ImagePtr stored_for(ImagePtr upright, int orientation) {
  const auto rotate = [](const ImagePtr& in, VipsAngle angle) {
    return run("rotate", [&](VipsImage** out) { return vips_rot(in.get(), out, angle, nullptr); });
  };
  const auto flip = [](const ImagePtr& in, VipsDirection direction) {
    return run("flip",
               [&](VipsImage** out) { return vips_flip(in.get(), out, direction, nullptr); });
  };
  // Cases 2 to 5 and 7 are their own inverse. A viewer turns 6 clockwise by 90 degrees and 8 by
  // 270, so those two are stored with the opposite turn: 270 + 90 makes a full circle.
  switch (orientation) {
    case 2:
      return flip(upright, VIPS_DIRECTION_HORIZONTAL);
    case 3:
      return rotate(upright, VIPS_ANGLE_D180);
    case 4:
      return flip(upright, VIPS_DIRECTION_VERTICAL);
    case 5:  // transpose
      return flip(rotate(upright, VIPS_ANGLE_D90), VIPS_DIRECTION_HORIZONTAL);
    case 6:
      return rotate(upright, VIPS_ANGLE_D270);
    case 7:  // transverse
      return flip(rotate(upright, VIPS_ANGLE_D90), VIPS_DIRECTION_VERTICAL);
    case 8:
      return rotate(upright, VIPS_ANGLE_D90);
    default:
      return upright;
  }
}

std::string encode(const Picture& picture) {
  ensure_vips();
  // Orientations 5 to 8 swap the sides, so the pattern is drawn swapped: a 640 x 480 spec with
  // orientation 6 is painted as 480 x 640, and stored_for turns that into 640 x 480.
  const bool turned = picture.orientation >= 5;
  const int width = turned ? picture.height : picture.width;
  const int height = turned ? picture.width : picture.height;
  const int bands = picture.alpha ? 4 : 3;
  const std::vector<std::uint8_t> pixels = pattern(picture, width, height, bands);

  // An animation is one tall strip: three frames of 480 rows make 1440, and "page-height" below
  // tells the saver where to cut. The strip is never turned, because picture_of allows orientation
  // only for JPEG and frames only for GIF and WebP.
  ImagePtr raw(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width,
                                               height * picture.frames, bands, VIPS_FORMAT_UCHAR));
  if (!raw) vips_failed("load pixels");
  ImagePtr image = run("copy", [&](VipsImage** out) {
    return vips_copy(raw.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
  image = stored_for(std::move(image), picture.orientation);
  // Metadata is set on a private copy: images are shared by the operation cache.
  image = run("copy", [&](VipsImage** out) { return vips_copy(image.get(), out, nullptr); });
  // Orientation 1 changes no pixels but is still written, unlike 0.
  if (picture.orientation != 0) vips_image_set_int(image.get(), "orientation", picture.orientation);
  if (picture.frames > 1) vips_image_set_int(image.get(), "page-height", height);

  void* buffer = nullptr;
  std::size_t length = 0;
  int status = 0;
  if (picture.format == "jpeg") {
    // Without an orientation no EXIF block is written at all.
    status = vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 85, "strip",
                                  picture.orientation == 0 ? TRUE : FALSE, nullptr);
  } else if (picture.format == "png") {
    status = vips_pngsave_buffer(image.get(), &buffer, &length, nullptr);
  } else if (picture.format == "gif") {
    status = vips_gifsave_buffer(image.get(), &buffer, &length, nullptr);
  } else {
    status = vips_webpsave_buffer(image.get(), &buffer, &length, nullptr);
  }
  if (status != 0) vips_failed("encode");
  std::string bytes(static_cast<const char*>(buffer), length);
  // The buffer was allocated by libvips and belongs to the caller, hence the copy into a string
  // and the release through GLib.
  g_free(buffer);
  return bytes;
}

// ---- exact sizes ----

[[noreturn]] void unreachable_size(const Picture& picture, std::size_t own) {
  // Callers get here before they change the bytes, so the size reported is the encoder's own.
  bad("\"size\" " + std::to_string(picture.size) + " cannot be reached from the " + picture.format +
      "'s own " + std::to_string(own) + " bytes");
}

// A comment extension before the trailer: 0x21 0xFE, sub-blocks of 1..255 bytes, 0x00.
void pad_gif(std::string& bytes, std::size_t padding, const Picture& picture) {
  // An empty comment takes 3 bytes. A padding of 4 would leave one byte for a sub-block, which
  // needs a length byte and at least one data byte.
  if (padding < 3 || padding == 4 || bytes.empty() || bytes.back() != 0x3B) {
    unreachable_size(picture, bytes.size());
  }
  std::string comment = "\x21\xFE";
  std::size_t left = padding - 3;  // bytes of sub-blocks, each 2..256 long
  while (left > 0) {
    // A block counts its length byte. Taking 256 out of 257 would strand a single byte, so 257 is
    // split into 128 and 129.
    std::size_t block = left > 257 ? 256 : (left == 257 ? 128 : left);
    comment.push_back(static_cast<char>(block - 1));
    comment.append(block - 1, '.');
    left -= block;
  }
  comment.push_back('\0');
  bytes.insert(bytes.size() - 1, comment);
}

// COM segments (each 4..65537 bytes) after SOI and the APPn segments that follow it.
void pad_jpeg(std::string& bytes, std::size_t padding, const Picture& picture) {
  if (padding < 4) unreachable_size(picture, bytes.size());
  // Starts behind the two SOI bytes. A segment's length field counts itself but not its marker, so
  // an APP0 of length 16 moves the position from 2 to 20.
  std::size_t at = 2;
  while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF &&
         (static_cast<unsigned char>(bytes[at + 1]) & 0xF0) == 0xE0) {
    at += 2 + (static_cast<unsigned char>(bytes[at + 2]) << 8) +
          static_cast<unsigned char>(bytes[at + 3]);
  }
  std::string segments;
  std::size_t left = padding;
  while (left > 0) {
    std::size_t segment = left;
    // The last segment also needs 4 bytes. With 65538 left, a full segment would leave 1, so 65534
    // are taken and 4 remain.
    if (left > 65537) segment = left - 65537 >= 4 ? 65537 : left - 4;
    const std::size_t length = segment - 2;
    segments += "\xFF\xFE";
    segments.push_back(static_cast<char>(length >> 8));
    segments.push_back(static_cast<char>(length & 0xFF));
    segments.append(length - 2, '.');
    left -= segment;
  }
  bytes.insert(std::min(at, bytes.size()), segments);
}

// One tEXt chunk "Comment" before IEND.
void pad_png(std::string& bytes, std::size_t padding, const Picture& picture) {
  // Length, type and CRC take 12 bytes, and the keyword with its zero byte takes 8, so 20 is the
  // least.
  if (padding < 20 || bytes.size() < 12) unreachable_size(picture, bytes.size());
  // The length field counts the data only: a padding of 100 gives 88, which is 8 for the keyword
  // and 80 dots.
  const std::size_t length = padding - 12;
  std::string chunk;
  for (int shift = 24; shift >= 0; shift -= 8) {
    chunk.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  std::string body = "tEXtComment";
  body.push_back('\0');
  body.append(length - 8, '.');
  // A PNG CRC covers the type and the data, but not the length field.
  const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()),
                          static_cast<uInt>(body.size()));
  chunk += body;
  for (int shift = 24; shift >= 0; shift -= 8) {
    chunk.push_back(static_cast<char>((crc >> shift) & 0xFF));
  }
  // IEND carries no data, so it is exactly the last 12 bytes.
  bytes.insert(bytes.size() - 12, chunk);
}

}  // namespace

bool is_image_member(std::string_view name) {
  // Must match the members picture_of reads; one added there belongs here too.
  static constexpr std::string_view kMembers[] = {
      "format", "width", "height", "orientation", "alpha", "frames", "seed", "size", "placeholder"};
  return std::ranges::find(kMembers, name) != std::end(kMembers);
}

// A size below the encoder's own output passes here, because that length is known only after
// encoding in generate_image.
void check_image_spec(const Json& spec) {
  picture_of(spec);
}

std::string generate_image(const Json& spec) {
  const Picture picture = picture_of(spec);
  std::string bytes = encode(picture);
  // The sign is tested first, since -1 cast to size_t would become a huge size.
  if (picture.size < 0 || static_cast<std::size_t>(picture.size) == bytes.size()) return bytes;
  if (static_cast<std::size_t>(picture.size) < bytes.size()) {
    unreachable_size(picture, bytes.size());
  }
  const std::size_t padding = static_cast<std::size_t>(picture.size) - bytes.size();
  if (picture.format == "gif") {
    pad_gif(bytes, padding, picture);
  } else if (picture.format == "jpeg") {
    pad_jpeg(bytes, padding, picture);
  } else {
    pad_png(bytes, padding, picture);
  }
  return bytes;
}

std::string image_content_type(const Json& spec) {
  // picture_of has already turned "jpg" into "jpeg", so both names give "image/jpeg".
  return "image/" + picture_of(spec).format;
}

void start_images() {
  ensure_vips();
}

}  // namespace velmora::fake_qzone
