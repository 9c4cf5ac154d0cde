// The local HTTP API: a loopback-only server under a random token prefix that serves the front
// end, the state the front end polls, its commands, and the archive's photos, emoji and avatars.
// Every request is checked (host, path, origin, content type) before any route is looked up;
// every connection has a thread of its own and a deadline for sending each request.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/controller.h"

namespace velmora::app {

struct ServerOptions {
  bool bind = true;                  // false: no socket; the URL carries port 0
  std::optional<std::string> token;  // absent: a new random token
  int port = 0;                      // 0: the system chooses
  std::filesystem::path ui;          // the front end's folder; empty: ui_dir()
  // Opens an export's page (its viewer, else index.html) for the user; absent: the desktop's
  // default browser.
  std::function<void(const std::filesystem::path&)> open_export;
  // Told, in the user's words, what opening an export did (opened, or the path to open by hand),
  // for a terminal to print; called on request threads. Absent: nobody is told but the window.
  std::function<void(const std::string& message)> tell_user;
};

class LocalServer {
 public:
  // ValueError "Invalid local UI token" for a given token that is not 32 to 128 characters of
  // letters, digits, "_" and "-"; std::runtime_error when the port cannot be bound (or no
  // descriptor is left for the server's stop event).
  LocalServer(Controller& controller, ServerOptions options);
  ~LocalServer();  // stop()
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // "http://127.0.0.1:PORT/TOKEN/".
  const std::string& url() const { return url_; }
  const std::string& prefix_for_testing() const { return prefix_; }
  int port_for_testing() const { return port_; }

  // Runs the serving loop on a thread of its own.
  void start();
  // Ends the serving loop and waits for it; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string prefix_;
  std::string url_;
  int port_ = 0;
};

// The server for `controller`, bound (unless options.bind is false) but not yet serving.
std::unique_ptr<LocalServer> create_server(Controller& controller, ServerOptions options = {});

// Whether `token` is 32 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
bool valid_token(std::string_view token);

}  // namespace velmora::app
