// libFuzzer target: a decoded history feed page (JSON5, as the feeds write it) read into cards.
// Any outcome but cards or ProtocolError is a finding, and so is a card that is not an object
// with a text "html", or a card tree that differs from the tree of the card's markup.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collect/deep_history.h"
#include "core/errors.h"
#include "core/html.h"
#include "core/json.h"
#include "core/json5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::core::Json;
  Json page;
  try {
    page = velmora::core::parse_json5(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const velmora::core::ValueError&) {
    return 0;
  }
  try {
    const velmora::collect::FeedPage read = velmora::collect::page_cards(page);
    if (!read.cards.is_array()) __builtin_trap();
    if (read.trees.size() != read.cards.size()) __builtin_trap();
    for (std::size_t i = 0; i < read.cards.size(); ++i) {
      const Json& card = read.cards[i];
      if (!card.is_object() || !card.contains("html") || !card["html"].is_string())
        __builtin_trap();
      if (read.trees[i] != nullptr &&
          !read.trees[i]->same_as(*velmora::core::parse_html(card["html"].get<std::string>()))) {
        __builtin_trap();
      }
    }
  } catch (const velmora::core::ProtocolError&) {
  }
  return 0;
}
