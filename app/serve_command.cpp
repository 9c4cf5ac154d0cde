#include "app/serve_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "app/browser.h"
#include "app/controller.h"
#include "app/http_api.h"
#include "app/signals.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"

namespace velmora::app {

namespace fs = std::filesystem;

fs::path write_redirect(const std::string& url) {
  // A tmpfs under the user's runtime folder when there is one: the file never reaches a disk.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path();
  std::string pattern = (base / "velmora-open-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw core::IOError("cannot create " + pattern);
  const fs::path file = fs::path(pattern) / "open.html";
  core::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.is_open()) throw core::IOError("cannot create " + file.string());
  const std::string page =
      "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
      "content=\"0;url=" +
      url + "\"><title>Velmora</title><p><a href=\"" + url + "\">Velmora</a></p>\n";
  const bool written =
      ::write(fd.get(), page.data(), page.size()) == static_cast<ssize_t>(page.size());
  fd.close();
  if (!written) throw core::IOError("cannot write " + file.string());
  return file;
}

std::function<void(const std::string&)> terminal_teller(std::ostream& err) {
  auto mutex = std::make_shared<std::mutex>();
  return [&err, mutex](const std::string& message) {
    std::lock_guard lock(*mutex);
    err << message << std::endl;
  };
}

int run_serve(const ServeCommand& command, std::ostream& out, std::ostream& err) {
  // Before any other thread starts, so that every thread inherits the blocked signals.
  SignalWatcher signals;
  return run_serve(command, signals, out, err);
}

int run_serve(const ServeCommand& command, SignalWatcher& signals, std::ostream& out,
              std::ostream& err) {
  Controller controller(command.root, command.controller);
  ServerOptions options;
  options.port = command.port;
  options.tell_user = terminal_teller(err);
  std::unique_ptr<LocalServer> server = create_server(controller, options);
  server->start();
  out << core::dump_line(core::Json{{"url", server->url()}}) << std::endl;

  std::optional<fs::path> redirect;
  if (command.open) {
    redirect = write_redirect(server->url());
    if (!open_in_browser(file_url(redirect->string()))) {
      err << "无法打开浏览器，请手动打开上面的地址" << std::endl;
    }
  }

  int handled = 0;
  while (true) {
    const int seen = signals.wait_for(handled, std::chrono::milliseconds(200));
    if (seen > handled) {
      if (handled == 0) {
        if (controller.closing()) break;
        err << "正在停止并保存，请等待完成后再退出" << std::endl;
      }
      handled = seen;
    }
    // Once asked to end, the process waits only for the task's finish.
    if (handled > 0 && !controller.active()) break;
  }
  server->stop();
  // A start that the server accepted while the close was under way is stopped, not waited for.
  controller.shutdown(true);
  if (redirect) {
    std::error_code ignored;
    fs::remove_all(redirect->parent_path(), ignored);
  }
  return 0;
}

}  // namespace velmora::app
