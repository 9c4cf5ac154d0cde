#include "app/collect_command.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A photo export of many photos: counting statuses are thinned to one a second, the last of a
// series is never lost, and other statuses and errors pass at once and in order.
TEST(ProgressLines, CountingStatusesAreThinnedButTheLastIsShown) {
  std::ostringstream err;
  std::chrono::steady_clock::time_point now{};
  {
    ProgressLines lines(err, [&] { return now; });
    lines("status", "正在读取导出快照…");
    for (int i = 1; i <= 6; ++i) {
      lines("status",
            "正在导出照片 " + std::to_string(i) + "/6；已写入 " + std::to_string(i) + " 张");
      now += 300ms;
    }
    lines("status", "正在生成 HTML：3 条说说、5 张照片…");
    lines("status", "正在导出照片 1/1；已写入 1 张");
    lines("error", "出错了");
    lines("status", "正在导出照片 2/2；已写入 2 张");
  }
  // 300 ms apart: the fifth comes 1.2 s after the first and is shown (the three before it are
  // dropped); the sixth, held back, is shown when another status comes.
  EXPECT_THAT(lines_of(err.str()),
              ElementsAre("正在读取导出快照…", "正在导出照片 1/6；已写入 1 张",
                          "正在导出照片 5/6；已写入 5 张", "正在导出照片 6/6；已写入 6 张",
                          "正在生成 HTML：3 条说说、5 张照片…", "正在导出照片 1/1；已写入 1 张",
                          "错误：出错了", "正在导出照片 2/2；已写入 2 张"));
}

}  // namespace
}  // namespace velmora::app
