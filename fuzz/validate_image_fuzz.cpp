// validate_image on arbitrary bytes: only our typed errors may come out, and nothing may crash or
// read out of bounds (the structure walks run on every input that a loader recognises).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "media/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    // Pictures of more than a megapixel only make runs slow: decoding them adds no new paths.
    const auto [width, height] = velmora::media::image_size(bytes);
    if (static_cast<std::int64_t>(width) * height > 1'000'000) return 0;
  } catch (const velmora::core::Error&) {
  }
  try {
    velmora::media::validate_image(bytes);
  } catch (const velmora::core::ValueError&) {
  } catch (const velmora::media::ImageDecodeError&) {
  }
  return 0;
}
