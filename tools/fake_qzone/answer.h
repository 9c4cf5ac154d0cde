// How the fake service sends one answer: status, headers and a body that may be cut short,
// stalled, trickled, delayed, chunked or made of filler bytes, read from the "answer" members every
// scenario part shares (see README.md). The only module besides fake_qzone.cpp that sees
// cpp-httplib.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/sync.h"

namespace velmora::fake_qzone {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain; charset=utf-8";
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  std::optional<std::size_t> filler;       // a body of this many "x" bytes instead of `body`
  std::optional<std::size_t> truncate;     // only the first bytes, with a matching length
  std::optional<std::size_t> stall_after;  // promise the whole body, send this much, go silent
  double stall_seconds = 60;
  double trickle_seconds = 0;  // > 0: the body one byte at a time, this many seconds apart
  double delay_seconds = 0;    // before anything is sent
  bool chunked = false;        // chunked transfer coding, no Content-Length

  void set_body(std::string text) { body = std::make_shared<const std::string>(std::move(text)); }
};

// Checks the answer members of `answer` (an object); core::ValueError naming `where` and the
// member when one has the wrong type or range.
void check_answer(const core::Json& answer, std::string_view where);

// True for the members that check_answer() and reply_of() read, and "require_cookies".
bool is_answer_member(std::string_view name);

// True when `answer` itself says what the body is (body, body_base64 or body_bytes).
bool has_body(const core::Json& answer);

// The reply that the answer members of `answer` describe; members it lacks keep the values of
// `base` (so a caller can fill in a generated body or a default content type first).
Reply reply_of(const core::Json& answer, Reply base = {});

// Sends `reply`. Waits (delay, stall, trickle) end early when `stopping` is set.
void send(const Reply& reply, httplib::Response& res, core::Event& stopping);

}  // namespace velmora::fake_qzone
