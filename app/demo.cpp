#include "app/demo.h"

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "app/desktop.h"
#include "app/signals.h"
#include "core/errors.h"
#include "core/net.h"
#include "tools/fake_qzone/fake_qzone.h"

namespace velmora::app {

extern const char* const kDemoScenario;

namespace {

namespace fs = std::filesystem;

// A fresh private folder under the temporary directory, removed with its contents at the end.
class TemporaryRoot {
 public:
  TemporaryRoot() {
    std::string pattern = (fs::temp_directory_path() / "velmora-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw core::IOError("cannot create " + pattern);
    path_ = pattern;
  }
  ~TemporaryRoot() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

core::Json demo_scenario() {
  return core::parse_json(kDemoScenario);
}

int run_demo(std::ostream& out, std::ostream& err) {
  // Before the service's threads, so that every thread inherits the blocked signals.
  SignalWatcher signals;
  TemporaryRoot root;
  fake_qzone::FakeQzone service(demo_scenario());
  const core::NetSettings net = service.net_settings();
  // Emoji and avatar fetches read these once, at their first use: set them before anything can.
  ::setenv("VELMORA_CONNECT_TO", net.connect_to.c_str(), 1);
  ::setenv("VELMORA_CA_FILE", net.ca_file.c_str(), 1);
  err << "演示：模拟的 QQ 空间服务在本机 " << net.connect_to
      << " 运行，不连接互联网；档案写在临时文件夹 " << root.path().string()
      << "，退出时删除。开始备份后，二维码几秒内就会自动扫码并登录。" << std::endl;

  DesktopOptions options;
  options.root = root.path();
  options.controller.net = net;
  return run_desktop(options, signals, out, err);
}

int run_demo() {
  return run_demo(std::cout, std::cerr);
}

}  // namespace velmora::app
