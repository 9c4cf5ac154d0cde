// URL texts taken apart as RFC 3986 does (scheme, authority, path, query, fragment; host without
// user information, port or brackets, in lower case) and RFC 3986 reference resolution.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

struct SplitUrl {
  std::string scheme;  // lower case; empty when the text has none
  bool has_authority = false;
  std::string authority;  // as written
  std::string path;
  bool has_query = false;
  std::string query;  // without "?"
  bool has_fragment = false;
  std::string fragment;  // without "#"

  // From the authority:
  bool has_userinfo = false;  // an "@" in the authority (a user name, with or without password)
  std::string userinfo;
  std::string host;  // lower case (a zone after "%" as written), without brackets
  // The text after the host's ":", as written and unchecked; absent when there is none (or it is
  // empty).
  std::optional<std::string> port;
};

// Splits `url` by the generic syntax of RFC 3986, appendix B, taking a scheme only when it is
// well formed (a letter, then letters, digits, "+", "-" or "."). The user information runs to
// the last "@" of the authority. Fails with ValueError (with Python urlsplit's messages) when the
// authority cannot be split: square brackets that do not pair up, a bracket in the host other
// than around all of it, text other than ":" and a port after the closing bracket, or a bracketed
// text that is neither an IPv6 address (an optional zone "%name" allowed) nor an IPvFuture
// literal. As in Python, the first bracketed text is checked even inside the user information.
SplitUrl split_url(std::string_view url);

// The text of the parts put back together (RFC 3986 section 5.3).
std::string join_url(const SplitUrl& parts);

// `reference` resolved against the absolute URL `base` (RFC 3986 section 5.2, strict parser,
// dot segments removed).
std::string resolve_url(std::string_view base, std::string_view reference);

// One name or value of application/x-www-form-urlencoded, as Python's quote_plus: "b c&d" ->
// "b+c%26d"; bytes percent-encoded with upper-case hex, ASCII letters, digits and "_.-~" unchanged.
std::string form_encode(std::string_view text);
// Percent-decoding ("+" as blank when `plus_as_space`); invalid escapes stay as written.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace velmora::core
