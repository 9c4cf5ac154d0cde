// Fuzzes the img tag collector with arbitrary markup: it must never crash, must give the same
// photos whether the text arrives whole or in two pieces, and must only report photo URLs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "core/url.h"
#include "media/parsing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::core::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json whole;
  try {
    whole = velmora::media::images_from_html(text);
  } catch (const velmora::core::ValueError&) {
    return 0;  // a URL whose authority cannot be split: the documented failure
  }

  // Split where the first byte says, so the fuzzer steers the cut through every state.
  const std::size_t split = size == 0 ? 0 : data[0] % size;
  velmora::media::ImageParser parser;
  parser.feed(text.substr(0, split));
  parser.feed(text.substr(split));
  if (parser.photos_json() != whole) __builtin_trap();

  for (const Json& list : whole) {
    if (list.empty()) __builtin_trap();
    for (const Json& url : list) {
      const auto accepted = velmora::media::http_url(url);
      if (accepted != url.get<std::string>() ||
          !velmora::media::is_photo_host(velmora::core::split_url(*accepted).host)) {
        __builtin_trap();
      }
    }
  }
  (void)velmora::core::dump_ascii(whole);  // results are valid UTF-8: writing them never throws
  return 0;
}
