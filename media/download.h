// One photo slot's picture onto disk: the bounded HTTPS fetch of a photo URL, the strict image
// check (JPEG, PNG, GIF and WebP only, fully decoded), and `download`, which keeps the largest
// valid picture of a slot's attempts under a content-derived name and records it in the slot's row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "archive/storage.h"
#include "core/errors.h"
#include "core/net.h"

namespace velmora::media {

inline constexpr std::size_t kMaxMediaBytes = 26'214'400;  // 25 MiB
inline constexpr std::int64_t kMaxPixels = 40'000'000;

// Starts libvips once per process (any thread may call it, every image function here does):
// allows the JPEG, PNG, GIF and WebP loaders only, turns the operation cache off (loads from
// memory would otherwise be matched by buffer address) and silences libvips' warnings on stderr.
// Throws std::runtime_error when libvips cannot start.
void ensure_vips();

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

// "media_http_error": a photo host answered another status than 200. A ValueError like every
// refusal (the slot's `error` keeps saying "ValueError"); the status goes into its failure reasons.
class MediaHttpError : public core::ValueError {
 public:
  explicit MediaHttpError(int status, core::SourceLocation where = core::SourceLocation::current())
      : core::ValueError("media_http_error", where), status_(status) {}
  int status() const noexcept { return status_; }
  std::string_view type_name() const noexcept override { return "velmora.media.MediaHttpError"; }

 private:
  int status_;
};

// The reason an attempt failed, as a failed slot's `failure_reasons` lists it: the error's short
// code ("known_placeholder", "media_network_error"), ":" and the status for a MediaHttpError
// ("media_http_error:403"), or the error's kind when its message is no such code (a decoder's
// text). Never holds "," or ":" otherwise, so the joined list splits back unambiguously.
std::string failure_reason(const core::Error& error);

// The photo hosts' body of `url`: https on port 443 to a photo host only (ValueError
// "unsupported_media_origin" before anything is sent), status 200 only ("media_http_error"), at
// most `max_bytes` after content decoding ("response_too_large"); a refused status is a
// MediaHttpError; any failure of the client itself is IOError "media_network_error". `options`
// exists for tests (where connections go, time-outs); the defaults are the 5 s connect and 8 s read
// time-outs.
std::string fetch(const std::string& url, std::size_t max_bytes = kMaxMediaBytes);
std::string fetch(const std::string& url, std::size_t max_bytes,
                  const core::ClientOptions& options);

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

// Gives the body bytes of a URL; reports a failed attempt with ValueError or IOError. Any other
// exception (a stop) ends the download at once with the slot unchanged.
using Transport = std::function<std::string(const std::string& url)>;

// Downloads slot `media_id` with `transport` (`fetch` when empty) on the calling thread, using
// `archive`'s connection; `checkpoint` is consulted while pictures are checked, and what it throws
// ends the download like a transport's stop. Gives the slot's local_path when it ends with a valid
// file, nullopt when it ends "failed"; a failed slot's `failure_reasons` then holds the
// failure_reason of each attempt joined by "," ("no_candidates" without any), and a saved one's is
// null. LookupError for an identifier without a row; a failure to
// write the file or the row propagates with the row unchanged and no part file left.
std::optional<std::string> download(archive::Archive& archive, const std::string& media_id,
                                    const Transport& transport = {},
                                    const Checkpoint& checkpoint = {});

// Test-only: failures injected into the writing of a new photo file, to prove that no part file
// and no half-written final file is left behind and that the slot's row stays as it was.
namespace test_hooks {
enum class WriteFault { None, BeforeWrite, PartialWrite, BeforeRename };
// Every later download of this process fails with IOError at `fault` (None: never).
void set_write_fault(WriteFault fault);
}  // namespace test_hooks

}  // namespace velmora::media
