// decode_response on arbitrary bytes (after the session's UTF-8 replacement): it may only ever
// return an object or throw ProtocolError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.h"
#include "protocol/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      velmora::core::sanitize_utf8(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const auto value = velmora::protocol::decode_response(text);
    if (!value.is_object()) __builtin_trap();
  } catch (const velmora::protocol::ProtocolError&) {
  }
  return 0;
}
