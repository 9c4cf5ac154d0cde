/*
 * Finds the mention and emoji markers in a text and turns the text into either display tokens or
 * escaped HTML. TokenPattern looks at the first byte of a candidate and hands it to one of two
 * matchers; scan drives that search from left to right and reports plain stretches and tokens in
 * order. Both outputs are built on scan, so they always agree on where a token begins and ends.
 * Matches hold views into the scanned text, which must outlive them.
 */
#include "read/richtext.h"

#include <utility>

#include "core/errors.h"
#include "core/text.h"

namespace velmora::read {
namespace {

using core::Json;

// Also decides in person_html whether a number may appear in the title, so a mention's number
// always qualifies there.
constexpr std::size_t kMaxUinDigits = 20;
constexpr std::size_t kMaxEmojiDigits = 8;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Bytes outside A to Z come back unchanged, so the bytes of a multi-byte character are never
// altered.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `text` holds `word` (lower case) at `pos`, ASCII letters compared without case.
bool has_word(std::string_view text, std::size_t pos, std::string_view word) {
  // The first test must come first: with pos past the end, the unsigned subtraction would wrap to
  // a huge value and let the loop read outside the text.
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

// Counts the whole run of digits without a limit, so a caller that finds 21 digits rejects the
// token instead of matching the first 20.
std::size_t digits_from(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - pos;
}

// Traced on "@{uin:12,nick:a,who:3}" at 0: the number is at 6 with size 2, the name begins at 14,
// the closing brace is at 21, the digits after ",who:" begin at 20 and the name ends at 15. That
// gives the nickname "a" and the end 22.
std::optional<TokenMatch> match_mention(std::string_view text, std::size_t at) {
  constexpr std::string_view kOpen = "@{uin:";
  constexpr std::string_view kNick = ",nick:";
  constexpr std::string_view kWho = ",who:";
  if (!has_word(text, at, kOpen)) return std::nullopt;
  const std::size_t uin_begin = at + kOpen.size();
  const std::size_t uin_size = digits_from(text, uin_begin);
  if (uin_size == 0 || uin_size > kMaxUinDigits) return std::nullopt;
  const std::size_t name_begin = uin_begin + uin_size + kNick.size();
  if (!has_word(text, uin_begin + uin_size, kNick)) return std::nullopt;
  // The name holds no brace, so the closing brace is the first brace after ",nick:"; ",who:" and
  // its digits sit right before it, which makes the name the longest possible.
  const std::size_t close = text.find_first_of("{}", name_begin);
  if (close == std::string_view::npos || text[close] != '}') return std::nullopt;
  std::size_t who_digits = close;
  while (who_digits > name_begin && is_digit(text[who_digits - 1])) --who_digits;
  // Without digits before the brace there is no token. The second test keeps the subtraction below
  // from wrapping when fewer than five bytes are left for ",who:"; exactly five leave an empty
  // name.
  if (who_digits == close || who_digits - name_begin < kWho.size()) return std::nullopt;
  const std::size_t name_end = who_digits - kWho.size();
  if (!has_word(text, name_end, kWho)) return std::nullopt;
  TokenMatch found;
  found.kind = TokenMatch::Kind::kMention;
  found.begin = at;
  found.end = close + 1;
  found.uin = text.substr(uin_begin, uin_size);
  found.nickname = text.substr(name_begin, name_end - name_begin);
  return found;
}

// Traced on "[em]e100[/em]" at 0: the code begins at 4, has 3 digits and ends at 8, and the token
// ends at 13. The code keeps its letter case here; tokens and rich_html lower it.
std::optional<TokenMatch> match_emoji(std::string_view text, std::size_t at) {
  constexpr std::string_view kOpen = "[em]";
  constexpr std::string_view kClose = "[/em]";
  if (!has_word(text, at, kOpen)) return std::nullopt;
  const std::size_t code_begin = at + kOpen.size();
  if (!has_word(text, code_begin, "e")) return std::nullopt;
  const std::size_t digits = digits_from(text, code_begin + 1);
  if (digits == 0 || digits > kMaxEmojiDigits) return std::nullopt;
  const std::size_t code_end = code_begin + 1 + digits;
  if (!has_word(text, code_end, kClose)) return std::nullopt;
  TokenMatch found;
  found.kind = TokenMatch::Kind::kEmoji;
  found.begin = at;
  found.end = code_end + kClose.size();
  found.code = text.substr(code_begin, code_end - code_begin);
  return found;
}

// Calls on_text(stretch) for every non-empty stretch of plain text and on_token(match) for every
// token, in text order.
template <typename OnText, typename OnToken>
void scan(std::string_view text, OnText&& on_text, OnToken&& on_token) {
  std::size_t plain = 0;  // start of the text not yet emitted
  std::size_t pos = 0;
  // For "a[em]e1[/em]b" this reports the text "a", the token [1, 12), and after the loop the text
  // "b". A token is never empty, so pos moves forward each time and the loop ends.
  while (auto found = TOKEN.search(text, pos)) {
    if (found->begin > plain) on_text(text.substr(plain, found->begin - plain));
    on_token(*found);
    plain = pos = found->end;
  }
  if (plain < text.size()) on_text(text.substr(plain));
}

}  // namespace

std::optional<TokenMatch> TokenPattern::match(std::string_view text, std::size_t at) const {
  if (at >= text.size()) return std::nullopt;
  if (text[at] == '@') return match_mention(text, at);
  if (text[at] == '[') return match_emoji(text, at);
  return std::nullopt;
}

std::optional<TokenMatch> TokenPattern::search(std::string_view text, std::size_t from) const {
  // Each failed mention reads its name only up to the next brace, and every later mention starts
  // with a brace, so no byte is read by more than one attempt: the scan stays linear.
  for (std::size_t pos = text.find_first_of("@[", from); pos != std::string_view::npos;
       pos = text.find_first_of("@[", pos + 1)) {
    // A failed candidate moves the search on by one byte only, so in "@@{uin:1,nick:a,who:1}" the
    // second "@" still gets its turn.
    if (auto found = match(text, pos)) return found;
  }
  return std::nullopt;
}

Json tokens(std::string_view text) {
  Json result = Json::array();
  scan(
      text,
      [&](std::string_view plain) {
        result.push_back({{"type", "text"}, {"text", plain}});
      },
      [&](const TokenMatch& token) {
        if (token.kind == TokenMatch::Kind::kMention) {
          result.push_back({{"type", "mention"}, {"uin", token.uin}, {"nickname", token.nickname}});
        } else {
          result.push_back({{"type", "emoji"}, {"code", core::ascii_lower(token.code)}});
        }
      });
  return result;
}

Json tokens(const Json& text) {
  // Has to precede the type test, because null is not a string and would otherwise throw.
  if (core::is_empty(text)) return Json::array();
  if (!text.is_string()) throw core::TypeError("rich text is not text");
  return tokens(std::string_view(text.get_ref<const std::string&>()));
}

// The name and the title are chosen separately: a number that is not all digits still serves as
// the name when there is no nickname, while the title says that no number was obtained.
std::string person_html(const Json& person, std::string_view prefix) {
  const Json* uin = core::member(person, "uin");
  const Json* nickname = core::member(person, "nickname");
  const std::string number = core::is_empty(uin) ? std::string() : core::text_of(*uin);
  std::string name = !core::is_empty(nickname) ? core::text_of(*nickname)
                     : !number.empty()         ? number
                                               : std::string("空间好友");
  const bool known =
      !number.empty() && number.size() <= kMaxUinDigits && digits_from(number, 0) == number.size();
  const std::string title = known ? "QQ：" + number : std::string("QQ号未取得");
  std::string shown(prefix);
  shown += name;
  // The prefix was joined to the name before this point, so it is escaped too and cannot carry
  // markup.
  return "<span class=\"person\" title=\"" + core::html_escape(title) + "\">" +
         core::html_escape(shown) + "</span>";
}

std::string rich_html(std::string_view text, const EmojiResolver& resolve) {
  std::string html;
  scan(
      text, [&](std::string_view plain) { html += core::html_escape(plain); },
      [&](const TokenMatch& token) {
        if (token.kind == TokenMatch::Kind::kMention) {
          html += person_html(Json{{"uin", token.uin}, {"nickname", token.nickname}}, "@");
          return;
        }
        const std::optional<std::string> path = resolve(core::ascii_lower(token.code));
        // An empty path counts as no image, so no img element with an empty src is written.
        if (path && !path->empty()) {
          html +=
              "<img class=\"qq-emoji\" alt=\"QQ表情\" src=\"" + core::html_escape(*path) + "\">";
        } else {
          html += "<span class=\"emoji-missing\">〔表情〕</span>";
        }
      });
  return html;
}

}  // namespace velmora::read
