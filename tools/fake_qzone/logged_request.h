// One request as the fake service saw it, with the look-ups its routes and the tests make of it:
// what every route reads and what FakeQzone keeps in its log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/net.h"

namespace velmora::fake_qzone {

// One request as the service saw it.
struct LoggedRequest {
  std::string method;
  std::string host;    // the Host header without its port, lower case
  std::string target;  // the request target as sent (path and query, still percent-encoded)
  std::string path;    // the target before "?", still percent-encoded
  core::Params query;  // the query's fields in order, form-decoded
  core::Headers headers;
  std::chrono::steady_clock::time_point at;  // when the request arrived, before it was answered

  // The first value of a header (name compared without regard to case) or query field.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  // The value of cookie `name` in the Cookie header.
  std::optional<std::string> cookie(std::string_view name) const;
};

}  // namespace velmora::fake_qzone
