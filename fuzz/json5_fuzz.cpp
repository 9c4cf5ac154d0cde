// libFuzzer target: the JSON5 reader on arbitrary bytes. Any outcome but a value or ValueError
// (a crash, a hang, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "core/json5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const velmora::core::Json value =
        velmora::core::parse_json5(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)value.dump(-1, ' ', false, velmora::core::Json::error_handler_t::replace);
  } catch (const velmora::core::ValueError&) {
  }
  return 0;
}
