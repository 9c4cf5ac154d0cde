#include "app/window_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "app/build_info.h"

namespace velmora::app {
namespace {

struct Module {
  bool (*display_available)() = nullptr;
  Window* (*open)(WindowSettings*) = nullptr;
  std::string error;
};

// Only a file at a fixed place relative to this program's own executable is ever loaded: beside
// it (a build tree), else in the installed module folder; no search path, no variable of the
// environment can name another.
std::filesystem::path module_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const std::filesystem::path beside = self.parent_path() / kWindowModuleFile;
  if (std::filesystem::exists(beside, error)) return beside;
  return (self.parent_path() / kInstalledModuleDir / kWindowModuleFile).lexically_normal();
}

Module load() {
  Module module;
  void* handle = RTLD_DEFAULT;
  if (dlsym(RTLD_DEFAULT, "velmora_window_open") == nullptr) {
    const std::filesystem::path path = module_path();
    handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      module.error = std::string("找不到窗口组件 ") + kWindowModuleFile;
      return module;
    }
  }
  module.display_available =
      reinterpret_cast<bool (*)()>(dlsym(handle, "velmora_window_display_available"));
  module.open =
      reinterpret_cast<Window* (*)(WindowSettings*)>(dlsym(handle, "velmora_window_open"));
  if (module.display_available == nullptr || module.open == nullptr) {
    module.error = std::string("窗口组件 ") + kWindowModuleFile + " 不完整";
  }
  // Never unloaded: GTK keeps threads and handlers of its own until the process ends.
  return module;
}

const Module& module() {
  static const Module loaded = load();
  return loaded;
}

}  // namespace

std::string window_module_error() {
  return module().error;
}

bool window_display_available() {
  const Module& loaded = module();
  return loaded.error.empty() && loaded.display_available();
}

std::unique_ptr<Window> open_window(WindowSettings settings) {
  const Module& loaded = module();
  if (!loaded.error.empty()) throw std::runtime_error(loaded.error);
  return std::unique_ptr<Window>(loaded.open(&settings));
}

}  // namespace velmora::app
