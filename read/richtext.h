// The two inline markers of service texts, mention tokens "@{uin:N,nick:NAME,who:N}" and emoji
// tokens "[em]eN[/em]": their recognition, the display tokens the front end draws, and the escaped
// HTML the offline export writes. Stored texts are never rewritten.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velmora::read {

// One recognised token inside a text; the views point into the scanned text.
struct TokenMatch {
  enum class Kind { kMention, kEmoji };
  Kind kind = Kind::kMention;
  std::size_t begin = 0;  // byte offsets of the whole token: [begin, end)
  std::size_t end = 0;
  std::string_view uin;       // mention: 1 to 20 ASCII digits
  std::string_view nickname;  // mention: the name, no braces, possibly empty
  std::string_view code;      // emoji: "e" (either case) and 1 to 8 ASCII digits, as written
};

// The one pattern that recognises both token forms, letters of "uin", "nick", "who", "em" and the
// code's "e" in any case. A mention's name runs to the last ",who:" digits "}" before the next
// brace. Linear in the length of the text over a whole left-to-right scan.
class TokenPattern {
 public:
  // The token that starts exactly at `at`, if any.
  std::optional<TokenMatch> match(std::string_view text, std::size_t at) const;
  // The leftmost token that starts at or after `from`.
  std::optional<TokenMatch> search(std::string_view text, std::size_t from = 0) const;
};
inline constexpr TokenPattern TOKEN{};

// The display tokens of `text`, in order: {"type": "text", "text"} for every non-empty stretch of
// plain text, {"type": "mention", "uin", "nickname"} and {"type": "emoji", "code"} with the code
// in lower case. An empty text gives an empty list. Never fails.
core::Json tokens(std::string_view text);
// The same for a stored value: an empty value (absent, null, "") gives an empty list; a value that
// is neither empty nor text throws core::TypeError.
core::Json tokens(const core::Json& text);
// Exact-type overloads so that a string argument finds neither of the two above ambiguous.
inline core::Json tokens(const std::string& text) {
  return tokens(std::string_view(text));
}
inline core::Json tokens(const char* text) {
  return tokens(std::string_view(text));
}

// <span class="person" title="QQ：N">PREFIX NAME</span>, escaped: the name is the nickname, or else
// the number, or else "空间好友"; the title says "QQ号未取得" unless the number is 1 to 20 ASCII
// digits. Throws core::TypeError when `person` is neither an object nor null.
std::string person_html(const core::Json& person, std::string_view prefix = "");

// Returns the relative path of an emoji image for a lower-case code, or absent or empty text when
// no image is available. It must not throw for a missing image.
using EmojiResolver = std::function<std::optional<std::string>(std::string_view code)>;

// Escaped HTML of `text`: plain text escaped, mentions as person_html with the prefix "@", emoji
// as <img class="qq-emoji" alt="QQ表情" src="PATH"> or, without a path, a placeholder span.
std::string rich_html(std::string_view text, const EmojiResolver& resolve);

}  // namespace velmora::read
