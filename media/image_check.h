// The strict image check of photo bytes: JPEG, PNG, GIF and WebP only, identified by signature,
// their structure read by hand where the decoders look away, bounded in pixels and fully decoded
// through libvips, which this module starts and restricts for the whole process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.h"

namespace velmora::media {

inline constexpr std::int64_t kMaxPixels = 40'000'000;

// Starts libvips once per process (any thread may call it, every image function here does):
// allows the JPEG, PNG, GIF and WebP loaders only, turns the operation cache off (loads from
// memory would otherwise be matched by buffer address) and silences libvips' warnings on stderr.
// Throws std::runtime_error when libvips cannot start.
void ensure_vips();

// Sets what libvips' start would set in the environment (VIPSHOME), so that a later ensure_vips on
// any thread changes no environment variable while other threads may read the environment (curl
// looks for proxies there, setenv beside getenv is undefined). Call first thing in main, before any
// thread starts; cheap, and libvips itself is not started.
void settle_vips_environment();

// Image data that the decoder cannot identify or decode (truncated, corrupt). Its kind() is the
// error kind stored for such an attempt.
class ImageDecodeError : public core::Error {
 public:
  explicit ImageDecodeError(const std::string& message,
                            core::SourceLocation where = core::SourceLocation::current())
      : core::Error(message, where) {}
  std::string_view kind() const noexcept override { return "ImageDecodeError"; }
  std::string_view type_name() const noexcept override { return "velmora.media.ImageDecodeError"; }
};

// The extension ("jpg", "png", "gif", "webp") of image bytes that decode completely. ValueError
// "unsupported_image", "image_too_large", "known_placeholder"; ImageDecodeError for data the
// decoder cannot identify or decode. Thread-safe.
std::string validate_image(std::string_view data);

// The format ("jpg", "png", "gif" or "webp") that the signature of `data` names, from its first
// bytes alone: the gate before any libvips call that would otherwise ask every loader
// (ImageMagick's too) whether it knows the bytes. ValueError "unsupported_image" for another image
// format, ImageDecodeError for anything else.
std::string image_format(std::string_view data);

// (width, height) from the image's header, without decoding pixels. ImageDecodeError when the
// header cannot be read.
std::pair<int, int> image_size(std::string_view data);

// Called now and then while one image is checked (an honest PNG of the largest size inflates to
// some hundred megabytes); what it throws ends the check and passes through unchanged. The photo
// workers stop there when the run is stopped or out of time.
using Checkpoint = std::function<void()>;

struct ImageInfo {
  std::string ext;  // "jpg", "png", "gif" or "webp"
  int width = 0;
  int height = 0;
  bool operator==(const ImageInfo&) const = default;
};

// validate_image and image_size in one pass over the bytes, with the same errors as
// validate_image; `checkpoint`, when given, is consulted during the check.
ImageInfo check_image(std::string_view data, const Checkpoint& checkpoint = {});

}  // namespace velmora::media
