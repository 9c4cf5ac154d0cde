// The command line: `velmora` with its subcommands (inspect, and later collect, export,
// accounts). Every subcommand writes JSON to standard output and exits non-zero on failure.
#pragma once

#include <iosfwd>

namespace velmora::app {

// Runs the command line; returns the process exit status.
int run_cli(int argc, char** argv);

}  // namespace velmora::app
