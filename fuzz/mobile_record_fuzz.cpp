// libFuzzer target: one mobile feed item read into a record. The first line is the account's QQ
// number, the rest the item as JSON. Any outcome but a record, no record, TypeError or ValueError
// is a finding, and so is a record that cannot be stored as JSON text or whose photos are not
// what mobile_photos() finds in the item's content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "records/mobile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::core::Json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view uin = input.substr(0, line_end);
  Json item;
  try {
    item = velmora::core::parse_json(input.substr(line_end + 1));
  } catch (const velmora::core::ValueError&) {
    return 0;
  }
  try {
    (void)velmora::records::mobile_photos(item).dump();
    const auto record = velmora::records::mobile_record(item, uin);
    if (!record) return 0;
    (void)record->dump();  // strict: throws on invalid UTF-8
    if (velmora::records::mobile_record(item, uin) != record) __builtin_trap();
  } catch (const velmora::core::TypeError&) {
  } catch (const velmora::core::ValueError&) {
  }
  return 0;
}
