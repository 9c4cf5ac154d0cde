// The command line: `velmora` alone starts the application (its window, or the server without a
// display); subcommands collect, export, exports, accounts, verify, serve, demo and inspect write
// JSON to standard output and exit non-zero on failure.
#pragma once

#include <functional>
#include <iosfwd>

namespace velmora::app {

// What only the executable links: `velmora demo` runs the fake service in the process.
struct CliExtras {
  std::function<int()> demo;  // absent: the demo is not part of this build
};

// Runs the command line; returns the process exit status.
int run_cli(int argc, char** argv, const CliExtras& extras = {});

}  // namespace velmora::app
