/*
 * Turns the answer members of a scenario object into a Reply and hands that to cpp-httplib.
 * check_answer() refuses bad members up front, reply_of() lays the members over a base Reply, and
 * send() picks one way out: stalled, trickled, chunked, piece by piece or whole. httplib calls the
 * content providers after send() has returned, so they share ownership of a copy of the reply.
 * They hold `stopping` by reference, so that event must outlive every transfer.
 */
#include "tools/fake_qzone/answer.h"

#include <algorithm>
#include <chrono>

#include "core/errors.h"
#include "tools/fake_qzone/scenario.h"

namespace velmora::fake_qzone {
namespace {

using core::Json;

constexpr std::size_t kPiece = 65536;
// 2^34 bytes, 16 GiB: the upper bound for body_bytes, truncate and stall_after.
constexpr std::int64_t kMaxBytes = std::int64_t{1} << 34;

// Keeps fractions: 0.25 becomes 250 ms, cut to whole clock ticks.
std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(value));
}

// An absent member gives nullopt, so an explicit 0 stays distinct: "truncate": 0 empties the body,
// no "truncate" leaves it whole.
std::optional<std::size_t> size_member(const Json& answer, std::string_view key) {
  if (core::member(answer, key) == nullptr) return std::nullopt;
  return static_cast<std::size_t>(integer_member(answer, key, 0, 0, kMaxBytes));
}

// Byte `offset` onwards of the reply's body, at most `count` bytes, into `sink`.
bool write_body(const Reply& reply, std::size_t offset, std::size_t count,
                httplib::DataSink& sink) {
  // All filler bytes are equal, so `offset` does not matter and one shared 64 KiB string serves a
  // body of any size.
  if (reply.filler) {
    static const std::string filler(kPiece, 'x');
    return sink.write(filler.data(), std::min({count, kPiece}));
  }
  // `offset` must lie within the body. Writing less than `count` is fine: httplib calls the
  // provider again with the advanced offset.
  return sink.write(reply.body->data() + offset, std::min(count, kPiece));
}

}  // namespace

void check_answer(const Json& answer, std::string_view where) {
  const std::string prefix = std::string(where) + ": ";
  if (!answer.is_object()) throw core::ValueError(prefix + "an answer must be an object");
  try {
    // The results here are dropped; the calls are made for the errors they throw.
    integer_member(answer, "status", 200, 100, 599);
    object_member(answer, "headers");
    for (const char* key : {"body_bytes", "truncate", "stall_after"}) size_member(answer, key);
    for (const char* key : {"content_type", "body", "body_base64", "redirect"}) {
      const Json* text = core::member(answer, key);
      if (text != nullptr && !text->is_string()) {
        throw core::ValueError(std::string("\"") + key + "\" must be text");
      }
    }
    for (const char* key : {"stall_seconds", "delay_seconds", "trickle_seconds"}) {
      const Json* number = core::member(answer, key);
      if (number != nullptr && (!number->is_number() || number->get<double>() < 0)) {
        throw core::ValueError(std::string("\"") + key + "\" must be a number of seconds");
      }
    }
    // send() looks at stall_after first and would silently ignore the trickle. Presence alone
    // counts, so a trickle of 0 is refused too.
    if (core::member(answer, "trickle_seconds") != nullptr &&
        core::member(answer, "stall_after") != nullptr) {
      throw core::ValueError("\"trickle_seconds\" cannot be combined with \"stall_after\"");
    }
    // The loop above has made sure that this is text. Decoding it now makes bad base64 fail here
    // and not in the middle of a request.
    if (const Json* encoded = core::member(answer, "body_base64")) {
      from_base64(encoded->get<std::string>());
    }
  } catch (const core::ValueError& e) {
    std::string message = e.what();
    // The prefix is ten characters long. Without the cut a message would read "scenario:
    // routes[0]: scenario: ...".
    if (message.starts_with("scenario: ")) message.erase(0, 10);
    throw core::ValueError(prefix + message);
  }
}

// check_routes() refuses names missing from this list, so a member newly read by reply_of() has to
// be added here as well.
bool is_answer_member(std::string_view name) {
  static constexpr std::string_view kMembers[] = {
      "status",          "headers",  "content_type", "body",           "body_base64",
      "body_bytes",      "truncate", "stall_after",  "stall_seconds",  "delay_seconds",
      "trickle_seconds", "chunked",  "redirect",     "require_cookies"};
  return std::ranges::find(kMembers, name) != std::end(kMembers);
}

bool has_body(const Json& answer) {
  return answer.contains("body") || answer.contains("body_base64") || answer.contains("body_bytes");
}

Reply reply_of(const Json& answer, Reply base) {
  Reply reply = std::move(base);
  if (const Json* redirect = core::member(answer, "redirect"); redirect && redirect->is_string()) {
    // Set before "status" is read, which takes it as its default: a redirect alone gives 302, a
    // redirect with "status": 301 gives 301.
    reply.status = 302;
    reply.headers.emplace_back("Location", redirect->get<std::string>());
  }
  reply.status = static_cast<int>(integer_member(answer, "status", reply.status, 100, 599));
  for (const auto& [name, value] : object_member(answer, "headers").items()) {
    // An array gives one header line per element, as several Set-Cookie lines need. Headers of
    // `base` stay in front.
    if (value.is_array()) {
      for (const Json& each : value) reply.headers.emplace_back(name, core::text_of(each));
    } else {
      reply.headers.emplace_back(name, core::text_of(value));
    }
  }
  reply.content_type = text_member(answer, "content_type", reply.content_type);
  if (const Json* body = core::member(answer, "body"); body && body->is_string()) {
    reply.set_body(body->get<std::string>());
    // send() prefers filler to the body, so a filler inherited from `base` would hide the text
    // given here.
    reply.filler.reset();
  }
  if (const Json* encoded = core::member(answer, "body_base64"); encoded && encoded->is_string()) {
    reply.set_body(from_base64(encoded->get<std::string>()));
    reply.filler.reset();
  }
  // Read after both body members, so body_bytes wins when several are given, just as body_base64
  // wins over body.
  if (auto filler = size_member(answer, "body_bytes")) reply.filler = filler;
  if (auto truncate = size_member(answer, "truncate")) reply.truncate = truncate;
  if (auto stall_after = size_member(answer, "stall_after")) reply.stall_after = stall_after;
  reply.stall_seconds = number_member(answer, "stall_seconds", reply.stall_seconds);
  reply.delay_seconds = number_member(answer, "delay_seconds", reply.delay_seconds);
  reply.trickle_seconds = number_member(answer, "trickle_seconds", reply.trickle_seconds);
  reply.chunked = flag(answer, "chunked", reply.chunked);
  return reply;
}

void send(const Reply& reply, httplib::Response& res, core::Event& stopping) {
  // A true result means that the service is stopping: the client gets a bare 503 in place of the
  // reply.
  if (reply.delay_seconds > 0 && stopping.wait_for(seconds(reply.delay_seconds))) {
    res.status = 503;
    return;
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  std::size_t length = reply.filler ? *reply.filler : reply.body->size();
  // A body of 1000 bytes with truncate 300 is announced and sent as 300; a truncate above the size
  // changes nothing.
  if (reply.truncate) length = std::min(length, *reply.truncate);

  // The providers own a copy of the reply, so that its body outlives this call.
  auto shared = std::make_shared<const Reply>(reply);
  if (reply.stall_after) {
    // With length 1000 and stall_after 200 the header promises 1000, 200 bytes go out, and the
    // call at offset 200 waits. A stall_after of at least the length sends the whole body and
    // never stalls.
    const std::size_t sent = std::min(*reply.stall_after, length);
    const auto stall = seconds(reply.stall_seconds);
    res.set_content_provider(
        length, reply.content_type,
        [shared, sent, stall, &stopping](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < sent) return write_body(*shared, offset, sent - offset, sink);
          stopping.wait_for(stall);
          return false;  // drops the connection
        });
    return;
  }
  if (reply.trickle_seconds > 0) {
    // A host that never stops sending and never finishes: each byte comes before any read
    // time-out, so only the client's own deadline or stop can end the transfer.
    const auto pause = seconds(reply.trickle_seconds);
    res.set_content_provider(
        length, reply.content_type,
        [shared, pause, &stopping](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // The pause comes before each byte, the first included: 500 bytes at 0.5 s take 250 s.
          if (stopping.wait_for(pause)) return false;  // drops the connection
          return write_body(*shared, offset, 1, sink);
        });
    return;
  }
  if (reply.chunked) {
    res.set_chunked_content_provider(reply.content_type,
                                     [shared, length](std::size_t offset, httplib::DataSink& sink) {
                                       // Without a Content-Length httplib cannot tell where the
                                       // body ends, so the provider has to call done() itself.
                                       if (offset >= length) {
                                         sink.done();
                                         return true;
                                       }
                                       return write_body(*shared, offset, length - offset, sink);
                                     });
    return;
  }
  // Large bodies go out piece by piece (and so uncompressed); small ones whole, compressed when
  // their type allows.
  if (length >= 4 * kPiece) {
    res.set_content_provider(
        length, reply.content_type,
        [shared](std::size_t offset, std::size_t count, httplib::DataSink& sink) {
          return write_body(*shared, offset, count, sink);
        });
    return;
  }
  res.set_content(reply.filler ? std::string(length, 'x') : reply.body->substr(0, length),
                  reply.content_type);
}

}  // namespace velmora::fake_qzone
