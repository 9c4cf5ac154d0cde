// Python 3 as an oracle: runs a script with one argument, the path of a file holding the input.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/child.h"

namespace velmora::testing {

// Runs `script` with python3, passing the path of a file that holds `input`; gives its standard
// output. A failing script fails the calling test.
inline std::string run_python(const std::string& script, const std::string& input) {
  static int counter = 0;
  const auto dir = std::filesystem::temp_directory_path();
  const std::string stem =
      "velmora_python_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  const auto script_path = dir / (stem + ".py");
  const auto input_path = dir / (stem + ".in");
  std::ofstream(script_path) << script;
  std::ofstream(input_path, std::ios::binary) << input;
  std::string output;
  {
    // Its errors go to the test's own standard error, where a failing oracle shows why.
    Child python({"python3", script_path.string(), input_path.string()}, Environment::inherited(),
                 {.out = Stream::pipe()});
    output = python.read_all();
    EXPECT_EQ(python.wait(), 0) << "python3 failed";
  }
  std::filesystem::remove(script_path);
  std::filesystem::remove(input_path);
  return output;
}

// The bytes of tests/<path> in the source tree.
inline std::string read_test_file(const std::string& path) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/" + path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velmora::testing
