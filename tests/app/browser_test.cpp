/*
 * Checks how an address reaches the desktop's opener, through a script named xdg-open that stands
 * first on PATH and records its argument and signal mask, and how a path is written as a file
 * address.
 */
#include "app/browser.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/signals.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

// The mask of blocked signals of /proc/<pid>/status ("SigBlk:\t0000000000004002") as a number.
unsigned long long blocked_mask(const std::string& status) {
  const auto at = status.find("SigBlk:");
  // Without the line every bit reads as blocked, so a check that expects a clear bit fails instead
  // of passing by accident.
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + 7), nullptr, 16);
}

TEST(Browser, TheOpenerGetsTheAddressAndHearsTheSignalsTheApplicationBlocks) {
  testing::TempDir dir;
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  const auto log = dir / "opened.txt";
  // The address is written to a .part file and renamed last, so once `log` exists both it and
  // `status` are complete.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\n"
                                  << "cat /proc/self/status > '" << (dir / "status").string()
                                  << "'\nprintf '%s' \"$1\" > '" << log.string() << ".part'\n"
                                  << "mv '" << log.string() << ".part' '" << log.string() << "'\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = bin.string() + ":/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("DISPLAY", ":99", 1);

  // Has to exist before the opener starts, because a child inherits the mask of blocked signals,
  // even across exec.
  SignalWatcher signals;  // blocks SIGINT and SIGTERM here, as the application does
  ASSERT_TRUE(open_in_browser("https://example.com/a?b=1"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(core::read_file(log), "https://example.com/a?b=1");
  const unsigned long long mask = blocked_mask(core::read_file(dir / "status"));
  // Signal n is bit n - 1: SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000.
  EXPECT_EQ(mask & (1ULL << (SIGINT - 1)), 0u);
  EXPECT_EQ(mask & (1ULL << (SIGTERM - 1)), 0u);
}

TEST(Browser, WithoutADisplayNothingIsStarted) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(open_in_browser("https://example.com/"));
}

TEST(Browser, FileAddressesEscapeEveryByteOutsideTheUnreservedSet) {
  // Escaping goes by UTF-8 byte: 导 is E5 AF BC and becomes %E5%AF%BC, while the slashes stay.
  EXPECT_EQ(file_url("/tmp/a b/导出/index.html"),
            "file:///tmp/a%20b/%E5%AF%BC%E5%87%BA/index.html");
  EXPECT_EQ(file_url("/x/#?%&.-_~"), "file:///x/%23%3F%25%26.-_~");
}

}  // namespace
}  // namespace velmora::app
