// Raw HTTP/1.1 over a loopback socket, for tests of the local server: the request goes out exactly
// as written (no client normalises its path or headers) and the answer is read to the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"

namespace velmora::testing {

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return {};
  }
  core::Json json() const { return core::parse_json(body); }
};

// One request over a fresh socket, sent exactly as written (nothing normalises the path). With
// `wait_seconds`, a server silent that long ends the reading (status 0 when no head came).
inline Answer raw(int port, const std::string& request, int wait_seconds = 0) {
  core::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (wait_seconds > 0) {
    const timeval wait{wait_seconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) text.append(buffer, n);
  fd.close();

  Answer answer;
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  answer.body = text.substr(head_end + 4);
  std::size_t line_end = text.find("\r\n");
  answer.status = std::stoi(text.substr(9, 3));
  while (line_end < head_end) {
    const std::size_t next = text.find("\r\n", line_end + 2);
    const std::string line = text.substr(line_end + 2, next - line_end - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    line_end = next;
  }
  return answer;
}

// A GET of `target` ("/token/api/state") with a correct Host header.
inline Answer http_get(int port, const std::string& target) {
  return raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nConnection: close\r\n\r\n");
}

// A JSON POST of `body` to `target`.
inline Answer http_post(int port, const std::string& target, const std::string& body = "{}") {
  return raw(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace velmora::testing
