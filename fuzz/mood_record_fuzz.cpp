// libFuzzer target: one mood list item, as decoded JSON, read into a record. Any outcome but a
// record, no record, TypeError or ValueError is a finding, and so is a record that cannot be
// stored as JSON text (invalid UTF-8 made from valid input) or that differs on a second reading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "records/mood.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::core::Json;
  Json item;
  try {
    item = velmora::core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const velmora::core::ValueError&) {
    return 0;
  }
  try {
    const auto record = velmora::records::mood_record(item);
    if (!record) return 0;
    (void)record->dump();  // strict: throws on invalid UTF-8
    if (velmora::records::mood_record(item) != record) __builtin_trap();
  } catch (const velmora::core::TypeError&) {
  } catch (const velmora::core::ValueError&) {
  }
  return 0;
}
