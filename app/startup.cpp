#include "app/startup.h"

#include <cstdlib>
#include <string>

#include "app/build_info.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

fs::path home() {
  const char* value = std::getenv("HOME");
  return value ? fs::path(value) : fs::current_path();
}

fs::path expand_user(const std::string& text) {
  if (text == "~") return home();
  // Dropping both characters keeps the rest relative; joining "/x" instead would discard the home
  // folder. Other forms, such as "~name", pass through unchanged.
  if (text.starts_with("~/")) return home() / text.substr(2);
  return text;
}

fs::path executable_dir() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : self.parent_path();
}

// A configured archive root, when the config file names a folder that exists.
std::optional<fs::path> configured_root() {
  try {
    const core::Json config = core::parse_json(core::read_file(ui_dir() / "local-config.json"));
    const core::Json* root = config.is_object() ? core::member(config, "archive_root") : nullptr;
    if (root && root->is_string() && fs::exists(root->get<std::string>())) {
      return fs::path(root->get<std::string>());
    }
  } catch (const core::IOError&) {
    // No config file (or none that can be read): the default root serves.
  } catch (const core::ValueError&) {
    // A broken config file is ignored: the default root serves.
  }
  return std::nullopt;
}

}  // namespace

fs::path ui_dir() {
  const fs::path beside = executable_dir() / "ui";
  if (fs::is_directory(beside)) return beside;
  return (executable_dir() / kInstalledUiDir).lexically_normal();
}

fs::path data_root() {
  if (const char* value = std::getenv("VELMORA_DATA_DIR"); value && *value) {
    // weakly_canonical accepts a folder that does not exist yet. With HOME=/home/a, "~/v" becomes
    // /home/a/v when no links are involved.
    return fs::weakly_canonical(fs::absolute(expand_user(value)));
  }
  if (auto configured = configured_root()) return *configured;
#ifdef __APPLE__
  return home() / "Library" / "Application Support" / "Velmora";
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const fs::path base = xdg && *xdg ? fs::path(xdg) : home() / ".local" / "share";
  return base / "Velmora";
#endif
}

}  // namespace velmora::app
