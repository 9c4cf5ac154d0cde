// libFuzzer target: the mention and emoji tokens of a text and its escaped HTML. Neither may
// fail; every token match must lie inside the text and be found again where it starts, and the
// HTML must hold no markup but the spans and images it writes itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "read/richtext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::read::TOKEN;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!velmora::core::is_valid_utf8(text)) return 0;  // stored texts are valid UTF-8

  std::size_t from = 0;
  while (const auto match = TOKEN.search(text, from)) {
    if (match->begin < from || match->end <= match->begin || match->end > text.size())
      __builtin_trap();
    const auto again = TOKEN.match(text, match->begin);
    if (!again || again->end != match->end) __builtin_trap();
    from = match->end;
  }

  (void)velmora::read::tokens(text).dump();
  const auto resolve = [](std::string_view code) -> std::optional<std::string> {
    if (code.size() % 2 == 0) return std::nullopt;
    return "assets/emoji/" + std::string(code) + ".gif";
  };
  const std::string html = velmora::read::rich_html(text, resolve);
  // Every "<" the HTML holds opens one of its own elements.
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    const std::string_view tail = std::string_view(html).substr(at);
    if (!tail.starts_with("<span ") && !tail.starts_with("</span>") && !tail.starts_with("<img ")) {
      __builtin_trap();
    }
  }
  return 0;
}
