// The stand-in for the whole service that tests and demos talk to: HTTPS on one loopback port,
// routed by Host, answering from a scenario (see README.md), with its own throw-away PKI and a log
// of every request it received.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/net.h"
#include "tools/fake_qzone/logged_request.h"

namespace velmora::fake_qzone {

class FakeQzone {
 public:
  // Serves `scenario` on 127.0.0.1 at a free port until destroyed. Throws core::ValueError for a
  // scenario of the wrong shape and std::runtime_error when the server cannot start.
  explicit FakeQzone(core::Json scenario = core::Json::object());
  ~FakeQzone();
  FakeQzone(const FakeQzone&) = delete;
  FakeQzone& operator=(const FakeQzone&) = delete;

  int port() const;
  // The CA certificate (PEM) in the service's private temporary folder, removed with the service.
  const std::filesystem::path& ca_file() const;
  const std::filesystem::path& temp_dir() const;
  // Settings that send every connection here and trust the CA.
  core::NetSettings net_settings() const;

  // Replaces the scenario for the requests that follow; the login state starts over.
  void set_scenario(core::Json scenario);
  // Every request received so far, in the order they arrived. Thread-safe.
  std::vector<LoggedRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Helpers for tests that assert on what the service serves ----

// The bytes the service answers for image spec `spec` (README.md, "Image specs"): the same spec
// always gives the same bytes. Throws core::ValueError for an invalid spec.
std::string image_bytes(const core::Json& spec);

// The tid of generated mood `index` (0-based, newest first).
std::string mood_tid(std::size_t index);

// The URL of photo `photo` (0-based) of generated mood `mood` at size `marker` ('q' full size,
// 'b' half, 'm' a quarter, 's' an eighth), on the host and scheme that `scenario` sets.
std::string mood_photo_url(const core::Json& scenario, std::size_t mood, std::size_t photo,
                           char marker = 'b');

}  // namespace velmora::fake_qzone
