// Turns the service's JavaScript-like replies (bare JSON objects or JSONP callback calls, often
// with JSON5 constructs and the word `undefined`) into one object, or into a ProtocolError whose
// message the user can read as it stands. Refusals (a non-zero `code`) become ProtocolErrors too.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

namespace velmora::protocol {

using core::Json;
using core::ProtocolError;

// Messages of the decoder's own failures.
inline constexpr std::string_view kNotDataPage =
    "接口返回了非数据页面，可能需要重新登录或遇到访问限制";
inline constexpr std::string_view kUnreadable = "QQ 返回的数据无法解析；该来源未被当作空记录";
inline constexpr std::string_view kBadStructure = "接口数据结构异常";

// Decodes a reply body (already UTF-8, invalid sequences replaced by U+FFFD) into its object,
// members in text order. Fails only with ProtocolError: not a data page, unreadable, not an
// object, or a refusal (which carries the reply's `code` and `remote_message`).
Json decode_response(std::string_view text);

// The service's text as a message may echo it: its first 32 characters, and "…" after them when
// it is longer. A code is a few digits, but a reply can make it anything, and a message is read by
// a person (and kept in event lists).
std::string echoed(std::string_view text);

// The payload with every bare word `undefined` outside quoted strings replaced by `null`; quoted
// strings (double or single, backslash escapes the next character) are copied unchanged.
std::string replace_undefined(std::string_view payload);

}  // namespace velmora::protocol
