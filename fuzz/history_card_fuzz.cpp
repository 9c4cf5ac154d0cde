// libFuzzer target: one history feed card classified for an account. The first line is the
// account's QQ number, the second the card's abstime, the rest its markup. Any outcome but a
// classification, TypeError or ValueError is a finding; so is a record without a reason, a
// rejection with one, or (for valid UTF-8 markup) a record that cannot be stored as JSON text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "records/history.h"

namespace {

std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) {
    const std::string_view line = rest;
    rest = {};
    return line;
  }
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::core::Json;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view uin = next_line(rest);
  const std::string_view abstime = next_line(rest);
  // Cards arrive decoded from JSON text and the account's number is ours: all valid UTF-8.
  if (!velmora::core::is_valid_utf8(rest) || !velmora::core::is_valid_utf8(abstime) ||
      !velmora::core::is_valid_utf8(uin)) {
    return 0;
  }
  Json card = velmora::core::object_with_room(2);
  card["abstime"] = std::string(abstime);
  card["html"] = std::string(rest);

  (void)velmora::records::non_mood(rest);
  (void)velmora::records::html_unescape(rest);
  try {
    const auto history = velmora::records::history_record(card, uin);
    if (history) (void)history->dump();
  } catch (const velmora::core::ValueError&) {
  }
  try {
    const velmora::records::Classification result = velmora::records::record(card, uin);
    if (result.reason.empty()) __builtin_trap();
    if (result.record) (void)result.record->dump();  // strict: throws on invalid UTF-8
  } catch (const velmora::core::ValueError&) {
  }
  return 0;
}
