// Runs the velmora binary (or any command) with text on standard input, for black-box tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace velmora::testing {

struct Outcome {
  int status = -1;
  std::string out;  // standard output
};

// Runs `command` (a shell command line) with `input` on standard input.
inline Outcome run_command(const std::string& command, const std::string& input = "") {
  TempDir dir;
  const auto in_file = dir / "stdin";
  std::ofstream(in_file, std::ios::binary) << input;
  Outcome outcome;
  FILE* pipe = ::popen((command + " < '" + in_file.string() + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.out.append(buffer, n);
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

#ifdef VELMORA_BINARY
// Runs `velmora <args>`.
inline Outcome velmora(const std::string& args, const std::string& input = "") {
  return run_command(std::string("'") + VELMORA_BINARY + "' " + args, input);
}
#endif

}  // namespace velmora::testing
