// The native window: a GTK 3 window holding one WebKitGTK web view that shows the local server's
// page and never leaves its origin; pages of other origins open in the user's browser. The
// toolkit's types stay in the source file. Built only when WebKitGTK is found (VELMORA_WINDOW), as
// a shared module that the executable loads when a window opens (app/window_module).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/build_info.h"

namespace velmora::app {

struct WindowSettings {
  // The page the web view shows; its origin (scheme, host, port) is the only one it navigates to.
  std::string url;
  std::string title = std::string("Velmora · ") + kApplicationVersion;
  int width = 1240;
  int height = 860;
  int min_width = 960;
  int min_height = 680;
  std::string background = "#fafaf7";  // the window's and the web view's, seen before a paint
  // Asked at every close request (the close button, request_close): true lets the window close.
  // Runs on the event loop's thread.
  std::function<bool()> closing;
  // Receives every http(s) address of another origin that the page tried to open (link, script,
  // new window), for the user's browser; empty: such pages are only refused. Runs on the event
  // loop's thread.
  std::function<void(const std::string&)> open_external;
};

// The methods are virtual so that the executable, which loads this module at run time, reaches
// them through the object rather than by their symbols.
class Window {
 public:
  // Opens the window and starts loading settings.url. Call on the thread that will run the event
  // loop. std::runtime_error when GTK cannot open a display.
  explicit Window(WindowSettings settings);
  virtual ~Window();  // destroys the window when it is still open; same thread as the constructor
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs the event loop until the window has closed; on the constructor's thread.
  virtual void run();
  // A close request, as the window's close button makes one (closing() may refuse it). Any
  // thread; nothing happens once the window has closed.
  virtual void request_close();

  // Whether the window has closed. Any thread.
  virtual bool closed_for_testing() const;
  // The address the web view shows (empty before its first load). Any thread.
  virtual std::string uri_for_testing() const;
  // How many page loads of the web view have finished. Any thread.
  virtual int loads_for_testing() const;

  // ---- Test-only hooks. Call them from another thread while run() runs on its own: each waits
  // (at most 30 s) for the event loop to do the work. ----

  // The result of `script` run in the page, as text; empty when it failed or timed out.
  virtual std::string evaluate_for_testing(const std::string& script);
  // Writes what the window shows on the screen as a PNG file; false when that failed.
  virtual bool save_screenshot_for_testing(const std::filesystem::path& png);
  // Ends the web view's content process, as a crash of it would.
  virtual void terminate_web_process_for_testing();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::app

// The module's entry points, looked up by name (app/window_module).
extern "C" {
// Whether GTK can open the display that the environment names. Call it on the thread that will
// run the window, before any window is made.
bool velmora_window_display_available();
// A new window on `settings` (moved from), as Window's constructor makes it and with its
// exceptions; the caller deletes it.
velmora::app::Window* velmora_window_open(velmora::app::WindowSettings* settings);
}
