#include "app/desktop.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "app/browser.h"
#include "app/http_api.h"
#include "app/serve_command.h"

#ifdef VELMORA_HAS_WINDOW
#include "app/window_module.h"
#endif

namespace velmora::app {
namespace {

#ifdef VELMORA_HAS_WINDOW
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The window's event loop on this thread, with signals relayed as close requests from a thread of
// their own.
void run_window(Controller& controller, const LocalServer& server, SignalWatcher& signals) {
  WindowSettings settings;
  settings.url = server.url();
  settings.closing = [&controller] { return controller.closing(); };
  settings.open_external = [](const std::string& address) { open_in_browser(address); };
  const std::unique_ptr<Window> opened = open_window(std::move(settings));
  Window& window = *opened;

  std::atomic<bool> done{false};
  std::thread relay([&] {
    int handled = 0;  // a signal during start-up closes the window as soon as it is open
    bool ending = false;
    while (!done.load()) {
      const int seen = signals.wait_for(handled, std::chrono::milliseconds(200));
      if (seen > handled) {
        handled = seen;
        ending = true;
        window.request_close();
      } else if (ending && !controller.active()) {
        window.request_close();  // the task asked to stop has ended
      }
    }
  });
  window.run();
  done.store(true);
  relay.join();
}
#endif

}  // namespace

std::string missing_window_reason() {
#ifdef VELMORA_HAS_WINDOW
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return "没有图形界面（未设置 DISPLAY）";
  return {};
#else
  return "这个版本没有编译窗口";
#endif
}

int run_desktop(const DesktopOptions& options, std::ostream& out, std::ostream& err) {
  // Before any other thread starts, so that every thread inherits the blocked signals.
  SignalWatcher signals;
  return run_desktop(options, signals, out, err);
}

int run_desktop(const DesktopOptions& options, SignalWatcher& signals, std::ostream& out,
                std::ostream& err) {
  std::string reason = missing_window_reason();
#ifdef VELMORA_HAS_WINDOW
  if (reason.empty()) reason = window_module_error();
  if (reason.empty() && !window_display_available()) reason = "无法打开图形显示";
#endif
  if (!reason.empty()) {
    err << reason << "，Velmora 改为无窗口运行：请在本机浏览器中打开下面的地址。" << std::endl;
    ServeCommand serve;
    serve.root = options.root;
    serve.controller = options.controller;
    return run_serve(serve, signals, out, err);
  }
#ifdef VELMORA_HAS_WINDOW
  Controller controller(options.root, options.controller);
  ServerOptions server_options;
  server_options.tell_user = terminal_teller(err);
  std::unique_ptr<LocalServer> server = create_server(controller, server_options);
  server->start();
  run_window(controller, *server, signals);
  server->stop();
  // A start that the server accepted while the close was under way is stopped, not waited for.
  controller.shutdown(true);
#endif
  (void)out;
  return 0;
}

}  // namespace velmora::app
