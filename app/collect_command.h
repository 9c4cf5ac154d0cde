// `velmora collect`: a whole collection in a terminal, for a machine without a window: the QR code
// drawn with text blocks, the login polled, the run with progress lines on standard error, and the
// export path and run report on standard output.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

namespace velmora::app {

struct CollectCommand {
  std::filesystem::path root;  // the data root
  std::string mode = "collect";
  int workers = 6;
  bool add = false;  // any QQ account may sign in, not only the selected one
};

// Runs the command; gives the process's exit status. The first SIGINT or SIGTERM asks the run to
// stop (it winds up and exports), a second one ends the process at once.
int run_collect(const CollectCommand& command, std::ostream& out, std::ostream& err);

}  // namespace velmora::app
