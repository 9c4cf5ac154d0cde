/*
 * Reads a reply in stages and keeps no state between calls. decode_response() strips the text,
 * takes the payload from a bare object or a callback call, and tries up to three parses, the last
 * on the copy that replace_undefined() rewrites. Only an object passes. A `code` member that is
 * not zero ends in refuse(), which throws with the service's own words kept apart from the user's
 * message.
 */
#include "protocol/decode.h"

#include <algorithm>
#include <optional>

#include "core/json5.h"
#include "core/stored_json.h"
#include "core/text.h"

namespace velmora::protocol {
namespace {

constexpr char32_t kByteOrderMark = 0xFEFF;
constexpr std::size_t kRemoteMessageChars = 200;
constexpr std::size_t kEchoedChars = 32;

bool is_word_char(char32_t cp) {
  // Serves both the callback names and the word boundary around `undefined`, so widening it
  // changes both.
  return cp == U'_' || core::is_alnum(cp);
}

// Removes the byte order marks at the start; white space after them stays, on purpose: such a
// text is not a data page.
std::string_view drop_byte_order_marks(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (core::next_code_point(text, next) != kByteOrderMark) break;
    pos = next;
  }
  return text.substr(pos);
}

// The payload of a callback call "name(payload)" with optional blanks and ";", or absent when the
// text does not have that form.
std::optional<std::string_view> callback_payload(std::string_view text) {
  std::size_t pos = 0;
  std::size_t name_end = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t cp = core::next_code_point(text, next);
    if (cp != U'.' && cp != U'$' && !is_word_char(cp)) break;
    pos = name_end = next;
  }
  if (name_end == 0) return std::nullopt;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!core::is_space(core::next_code_point(text, next))) break;
    pos = next;
  }
  if (pos >= text.size() || text[pos] != '(') return std::nullopt;
  const std::size_t open = pos;
  // The last ')' closes the call, so parentheses inside the payload stay part of it. In "cb({});"
  // `open` is 2 and `close` is 5, which leaves the two characters "{}".
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close <= open) return std::nullopt;
  std::string_view tail = text.substr(close + 1);
  // One ';' is taken off; a second one stays in the tail and makes the text no call.
  if (!tail.empty() && tail.back() == ';') tail.remove_suffix(1);
  if (!core::strip(tail).empty()) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

std::optional<Json> try_parse(std::string_view payload, bool json5) {
  try {
    return json5 ? core::parse_json5(payload) : core::read_stored(payload);
  } catch (const core::ValueError&) {
    return std::nullopt;
  }
}

bool is_zero_code(const Json& code) {
  // False, 0, 0.0 and the string "0" mean success; whatever falls through, such as null or "00",
  // counts as a refusal.
  if (code.is_boolean()) return !code.get<bool>();
  if (code.is_number_integer()) return code.get<std::int64_t>() == 0;
  if (code.is_number_unsigned()) return code.get<std::uint64_t>() == 0;
  if (code.is_number_float()) return code.get<double>() == 0.0;
  if (code.is_string()) return code.get_ref<const std::string&>() == "0";
  return false;
}

[[noreturn]] void refuse(const Json& object, const Json& code) {
  // `msg` is read only when `message` is empty; when both are, the error carries an empty remote
  // text.
  const Json* message = core::member(object, "message");
  if (core::is_empty(message)) message = core::member(object, "msg");
  const std::string remote = core::is_empty(message)
                                 ? std::string()
                                 : core::cut(core::text_of(*message), kRemoteMessageChars);
  throw ProtocolError(
      "QQ 接口拒绝请求（code=" + echoed(core::text_of(code)) + "），已保存内容仍会导出", code,
      remote);
}

}  // namespace

std::string echoed(std::string_view text) {
  std::string out = core::cut(text, kEchoedChars);
  if (out.size() < text.size()) out += "…";
  return out;
}

std::string replace_undefined(std::string_view payload) {
  constexpr std::string_view kWord = "undefined";
  std::string out;
  out.reserve(payload.size());
  char32_t previous = 0;  // the code point before `pos`, 0 at the start
  std::size_t pos = 0;
  while (pos < payload.size()) {
    const char c = payload[pos];
    if (c == '"' || c == '\'') {
      std::size_t end = pos + 1;
      while (end < payload.size() && payload[end] != c) end += payload[end] == '\\' ? 2 : 1;
      // `end` is on the closing quote, or at or past the end of the text when the string is
      // unterminated; the clamp keeps the copy in range.
      end = std::min(end + 1, payload.size());
      out.append(payload, pos, end - pos);
      pos = end;
      previous = static_cast<unsigned char>(c);
      continue;
    }
    // Only the whole word counts: "{a:undefined,b:undefined1}" becomes "{a:null,b:undefined1}".
    // `probe` takes the advance of next_code_point, so `after` stays at the end of the word.
    if (c == 'u' && payload.substr(pos, kWord.size()) == kWord && !is_word_char(previous)) {
      std::size_t after = pos + kWord.size();
      std::size_t probe = after;
      if (after >= payload.size() || !is_word_char(core::next_code_point(payload, probe))) {
        out += "null";
        pos = after;
        previous = U'd';
        continue;
      }
    }
    std::size_t next = pos;
    previous = core::next_code_point(payload, next);
    out.append(payload, pos, next - pos);
    pos = next;
  }
  return out;
}

Json decode_response(std::string_view text) {
  text = drop_byte_order_marks(core::strip(text));

  std::string_view payload;
  if (!text.empty() && text.front() == '{') {
    payload = text;
  } else if (auto inner = callback_payload(text)) {
    payload = *inner;
  } else {
    throw ProtocolError(std::string(kNotDataPage));
  }

  // A later attempt runs only when the one before failed, so a payload that already parses is
  // never rewritten.
  std::optional<Json> value = try_parse(payload, /*json5=*/false);
  if (!value) value = try_parse(payload, /*json5=*/true);
  if (!value) {
    // The same text would fail the same way: only retry when the rewrite changed something.
    const std::string rewritten = replace_undefined(payload);
    if (rewritten != payload) value = try_parse(rewritten, /*json5=*/true);
  }
  if (!value) throw ProtocolError(std::string(kUnreadable));
  // A callback may carry a bare array or number, as in "cb([1])"; it parses but stops here.
  if (!value->is_object()) throw ProtocolError(std::string(kBadStructure));

  if (const Json* code = core::member(*value, "code"); code && !is_zero_code(*code)) {
    refuse(*value, *code);
  }
  return std::move(*value);
}

}  // namespace velmora::protocol
