// libFuzzer target: URL acceptance and the photo-host test. The first line is tested as one URL;
// every line as one element of a candidate list. Any outcome but a URL, none or ValueError is a
// finding, and so is an accepted URL that is not http(s) (either case), or that is not accepted
// unchanged again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "media/parsing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::core::Json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view first = input.substr(0, input.find('\n'));
  try {
    if (const auto url = velmora::media::http_url(first)) {
      const std::string lower = velmora::core::ascii_lower(url->substr(0, 8));
      if (!lower.starts_with("http://") && !lower.starts_with("https://")) __builtin_trap();
      if (velmora::media::http_url(*url) != url) __builtin_trap();
    }
  } catch (const velmora::core::ValueError&) {
  }

  Json candidates = Json::array();
  for (std::size_t begin = 0; begin <= input.size();) {
    std::size_t end = input.find('\n', begin);
    if (end == std::string_view::npos) end = input.size();
    candidates.push_back(std::string(input.substr(begin, end - begin)));
    begin = end + 1;
  }
  try {
    (void)velmora::media::photo_candidates(candidates);
  } catch (const velmora::core::ValueError&) {
  }
  return 0;
}
