// The desktop application from start to end: the controller on the data root, the local server on
// a thread of its own and the native window on the server's address, whose event loop runs on the
// main thread; without a window, the server alone, as `velmora serve`.
#pragma once

#include <filesystem>
#include <iosfwd>

#include "app/controller.h"
#include "app/signals.h"

namespace velmora::app {

struct DesktopOptions {
  std::filesystem::path root;    // the data root
  ControllerOptions controller;  // where tasks connect (the demo points them at its service)
};

// Why there is no window, in the user's words, or empty when the window can open: this build has
// none, or the environment names no display (neither DISPLAY nor WAYLAND_DISPLAY).
std::string missing_window_reason();

// Runs the application until its window has closed; gives the exit status. A close (or SIGINT or
// SIGTERM) while a task runs is refused and asks the task to stop; after a signal the window
// closes by itself once the task has ended. Without a window, says why on `err` and serves as
// `velmora serve` does (the address on `out`). Afterwards the server stops and the controller's
// task and kept session are ended. Failures of the controller or the server propagate before any
// window opens.
int run_desktop(const DesktopOptions& options, std::ostream& out, std::ostream& err);
// The same with signals already watched by the caller, which made `signals` before any thread.
int run_desktop(const DesktopOptions& options, SignalWatcher& signals, std::ostream& out,
                std::ostream& err);

}  // namespace velmora::app
