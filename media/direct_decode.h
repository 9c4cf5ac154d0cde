// Decodes every pixel of a JPEG, PNG or WebP on the calling thread with the format's own library
// (libjpeg, libpng, libwebp), keeping none of them: the image check's quick path. It only ever
// vouches for an image; whatever it cannot be sure of is left to libvips.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora::media {

enum class DirectFormat { Jpeg, Png, Webp };

// Called between rows; what it throws ends the decode and passes through unchanged.
using RowCheckpoint = std::function<void()>;

// (width, height) of `data`, in `format` (told by its signature), when every pixel decoded without
// an error or a warning and the size is at most `max_pixels`; nullopt when the library refused,
// warned, or the image is one it is not sure of (an animated WebP, one larger than
// `max_pixels`). Thread-safe: nothing is shared between calls.
std::optional<std::pair<int, int>> decode_directly(std::string_view data, DirectFormat format,
                                                   std::int64_t max_pixels,
                                                   const RowCheckpoint& checkpoint = {});

}  // namespace velmora::media
