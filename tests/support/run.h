// Runs the velmora binary (or any command) to its end with text on standard input, for black-box
// tests: what it printed on standard output and its exit status.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace velmora::testing {

struct Outcome {
  int status = -1;  // the exit code; -1 when a signal ended the program
  std::string out;  // standard output
};

// Runs `argv` with `env` and `input` on standard input to its end; standard error is discarded.
inline Outcome run(const std::vector<std::string>& argv, const Environment& env,
                   const std::string& input = "") {
  TempDir dir;
  const auto in_file = dir / "stdin";
  std::ofstream(in_file, std::ios::binary) << input;
  Child child(argv, env,
              {.in = Stream::file(in_file), .out = Stream::pipe(), .err = Stream::null()});
  Outcome outcome;
  outcome.out = child.read_all();
  const int status = child.wait();
  outcome.status = child.signalled() ? -1 : status;
  return outcome;
}

// Runs `command` (a shell command line) with `input` on standard input.
inline Outcome run_command(const std::string& command, const std::string& input = "") {
  return run({"/bin/sh", "-c", command}, Environment::inherited(), input);
}

#ifdef VELMORA_BINARY
// Runs `velmora <args>` (`args` as a shell reads them).
inline Outcome velmora(const std::string& args, const std::string& input = "") {
  return run_command(std::string("'") + VELMORA_BINARY + "' " + args, input);
}
#endif

}  // namespace velmora::testing
