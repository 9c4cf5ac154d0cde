/*
 * Looks up a header, query parameter or cookie of a logged request by scanning in order: the first
 * match wins, and no match gives nullopt. Cookies are read through header, so only the first
 * Cookie line counts.
 */
#include "tools/fake_qzone/logged_request.h"

#include "core/text.h"

namespace velmora::fake_qzone {

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    // Header names ignore ASCII case; parameter and cookie names must match exactly.
    if (core::ascii_lower(field) == core::ascii_lower(name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> LoggedRequest::param(std::string_view name) const {
  for (const auto& [field, value] : query) {
    if (field == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> LoggedRequest::cookie(std::string_view name) const {
  const auto line = header("Cookie");
  if (!line) return std::nullopt;
  std::string_view rest = *line;
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    std::string_view pair = core::strip(rest.substr(0, semicolon));
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      // Split at the first '=', so "a=b=c" yields "b=c".
      return std::string(pair.substr(equals + 1));
    }
  }
  return std::nullopt;
}

}  // namespace velmora::fake_qzone
