// `velmora serve`: the application without a window. The controller and the local server run on
// the data root, the tokenised URL goes to standard output, and SIGINT or SIGTERM act as closing
// the window would.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

#include "app/controller.h"
#include "app/signals.h"

namespace velmora::app {

struct ServeCommand {
  std::filesystem::path root;    // the data root
  int port = 0;                  // 0: the system chooses
  bool open = false;             // open the URL in the user's browser
  ControllerOptions controller;  // where tasks connect (the demo points them at its service)
};

// Serves until a signal ends it; gives the exit status. The first signal ends at once when no task
// runs; while one runs, it asks the task to stop and the server answers until the task has wound
// up (export included). The URL, with its token, is written to `out` only.
int run_serve(const ServeCommand& command, std::ostream& out, std::ostream& err);
// The same with signals already watched by the caller, which made `signals` before any thread.
int run_serve(const ServeCommand& command, SignalWatcher& signals, std::ostream& out,
              std::ostream& err);

// What the server tells the user about an opened export, as lines on `err` (request threads
// write them one at a time). `err` must outlive the server.
std::function<void(const std::string&)> terminal_teller(std::ostream& err);

// Writes a private (0600, in a private folder) HTML file that sends the browser on to `url`, so
// that the token never appears in a process argument; gives its path.
std::filesystem::path write_redirect(const std::string& url);

}  // namespace velmora::app
