// The native window on a real X display (Xvfb): what the X server sees of it (title, sizes), what
// its web view shows (the front end, screenshots kept in build/test-artifacts), where it may
// navigate, and its close rule while a collection against fake-qzone runs.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "app/controller.h"
#include "app/http_api.h"
#include "core/json.h"
#include "support/child.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "tools/fake_qzone/fake_qzone.h"
#include "tools/make_archive/make_archive.h"

#ifdef VELMORA_HAS_WINDOW
#include "app/window_module.h"
#endif

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using core::Json;

#ifdef VELMORA_HAS_WINDOW

// The title carries the project's version, which is 0.5.1 today.
const std::string kTitle = "Velmora · 0.5.1";
constexpr const char* kStopping = "正在停止并保存，请等待完成后再关闭窗口";

std::filesystem::path artifact(const std::string& name) {
  const std::filesystem::path folder = VELMORA_ARTIFACTS_DIR;
  std::filesystem::create_directories(folder);
  return folder / name;
}

// Waits until `done` holds, checking every 50 ms; false after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The value after "<label>" on the first line of `text` that holds it, up to the line's end.
std::string field(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return {};
  const auto start = at + label.size();
  return text.substr(start, text.find('\n', start) - start);
}

// The spread of the pixel values of a PNG: 0 for a picture of one colour.
double spread(const std::filesystem::path& png) {
  return vips::VImage::new_from_file(png.c_str()).deviate();
}

// A controller and its server on `root`, serving the real front end from the source tree.
struct App {
  explicit App(const std::filesystem::path& root, ControllerOptions options = {})
      : controller(root, std::move(options)) {
    ServerOptions server_options;
    server_options.ui = std::filesystem::path(VELMORA_SOURCE_DIR) / "ui";
    server = create_server(controller, server_options);
    server->start();
  }
  ~App() {
    server->stop();
    controller.shutdown();
  }
  Controller controller;
  std::unique_ptr<LocalServer> server;
};

// The window of `app` as the desktop makes it, except that the test can end it in any case and
// sees where other pages would have gone.
class TestWindow {
 public:
  explicit TestWindow(App& app) {
    WindowSettings settings;
    settings.url = app.server->url();
    settings.closing = [this, &app] { return force_.load() || app.controller.closing(); };
    settings.open_external = [this](const std::string& address) {
      std::lock_guard guard(mutex_);
      opened_.push_back(address);
    };
    window_ = open_window(std::move(settings));
  }

  Window& operator*() { return *window_; }
  Window* operator->() { return window_.get(); }

  // Runs the event loop here while `script` runs on a thread of its own; once the script has
  // ended, the window is closed whatever the controller says, so that a failed check cannot hang
  // the test.
  void drive(const std::function<void()>& script) {
    std::thread driver([&] {
      script();
      force_.store(true);
      window_->request_close();
    });
    window_->run();
    driver.join();
  }

  std::vector<std::string> opened() {
    std::lock_guard guard(mutex_);
    return opened_;
  }

 private:
  std::unique_ptr<Window> window_;
  std::atomic<bool> force_{false};
  std::mutex mutex_;
  std::vector<std::string> opened_;  // GUARDED_BY(mutex_)
};

// The page has loaded and its script has put text on it.
bool page_ready(Window& window) {
  return window.loads_for_testing() > 0 &&
         window.evaluate_for_testing(
             "document.readyState === 'complete' && "
             "document.body.innerText.trim().length > 0") == "true";
}

std::string page_text(Window& window) {
  return window.evaluate_for_testing("document.body.innerText");
}

// `velmora <argument>` with this test's environment (its display included) and `extra` on top,
// standard output and error discarded.
class Velmora {
 public:
  Velmora(const std::string& argument,
          const std::vector<std::pair<std::string, std::string>>& extra)
      : child_(argv(argument), environment(extra),
               {.out = testing::Stream::null(), .err = testing::Stream::null()}) {}
  // Sends `number` and gives the exit status, or -1 when the process still runs after `limit`.
  int end(int number, std::chrono::seconds limit) {
    child_.signal(number);
    return child_.wait_for(limit).value_or(-1);
  }

 private:
  static std::vector<std::string> argv(const std::string& argument) {
    std::vector<std::string> out = {VELMORA_BINARY};
    if (!argument.empty()) out.push_back(argument);
    return out;
  }
  static testing::Environment environment(
      const std::vector<std::pair<std::string, std::string>>& extra) {
    testing::Environment env = testing::Environment::inherited();
    for (const auto& [name, value] : extra) env.set(name, value);
    // The executable loads its window module with dlopen, and GCC 12's LeakSanitizer then crashes
    // in its exit scan, reading the dynamic TLS of the module's threads ("Tracer caught signal
    // 11"). The application under test ends without that scan; the window's own code is still
    // leak-checked in this program, which links the module.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      env.set("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
    }
    return env;
  }

  testing::Child child_;
};

bool window_shown() {
  return testing::run_command(std::string("xwininfo -name '") + kTitle + "'").status == 0;
}

std::size_t demo_folders(const std::filesystem::path& tmp) {
  std::size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    found += entry.path().filename().string().starts_with("velmora-demo-");
  }
  return found;
}

#endif

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VELMORA_HAS_WINDOW
    GTEST_SKIP() << "built without the window (-DVELMORA_WINDOW=OFF)";
#else
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display (needs xvfb-run)";
    if (!window_display_available()) GTEST_SKIP() << "the X display cannot be opened";
#endif
  }
};

#ifdef VELMORA_HAS_WINDOW

TEST_F(WindowTest, OpensOnTheServersAddressWithItsTitleAndSizesAndShowsTheFrontEnd) {
  testing::TempDir root;
  make_archive::ArchiveSpec spec;
  spec.posts = 60;
  make_archive::make_archive(root / spec.uin, spec);
  App app(root.path());
  TestWindow window(app);
  window.drive([&] {
    ASSERT_TRUE(eventually([&] { return page_ready(*window); }, 60s)) << window->uri_for_testing();
    EXPECT_EQ(window->uri_for_testing(), app.server->url());

    // As the X server knows the window (no window manager under Xvfb: the size is the request).
    const std::string info =
        testing::run_command(std::string("xwininfo -name '") + kTitle + "'").out;
    EXPECT_EQ(field(info, "Width: "), "1240") << info;
    EXPECT_EQ(field(info, "Height: "), "860") << info;
    const std::string id =
        field(info, "Window id: ").substr(0, field(info, "Window id: ").find(' '));
    ASSERT_FALSE(id.empty()) << info;
    const std::string props =
        testing::run_command("xprop -id " + id + " _NET_WM_NAME WM_NORMAL_HINTS WM_CLASS").out;
    EXPECT_EQ(field(props, "_NET_WM_NAME(UTF8_STRING) = "), std::string("\"") + kTitle + "\"");
    // Both halves are the application id, which the desktop entry names as its StartupWMClass,
    // so that launchers match the window to its entry and icon.
    const std::string id_text = std::string("\"") + kApplicationId + "\"";
    EXPECT_EQ(field(props, "WM_CLASS(STRING) = "), id_text + ", " + id_text) << props;
    EXPECT_EQ(field(props, "program specified minimum size: "), "960 by 680") << props;

    // The front end shows the archive; the first paint may take a while on a software renderer.
    EXPECT_TRUE(eventually(
        [&] { return page_text(*window).find(spec.nickname) != std::string::npos; }, 30s));
    std::this_thread::sleep_for(5s);  // the repaint after the last change, for a telling picture
    const auto shot = artifact("window-front-end.png");
    EXPECT_TRUE(eventually(
        [&] { return window->save_screenshot_for_testing(shot) && spread(shot) > 5.0; }, 30s))
        << "the window shows a blank picture";
  });
  EXPECT_TRUE(window->closed_for_testing());
}

TEST_F(WindowTest, LeavesItsOriginOnlyForTheUsersBrowser) {
  testing::TempDir root;
  App app(root.path());
  TestWindow window(app);
  const std::string home = app.server->url();
  window.drive([&] {
    ASSERT_TRUE(eventually([&] { return page_ready(*window); }, 60s));
    // A file address goes nowhere. (Each navigation is awaited: a second one would cancel the
    // first before its turn.)
    window->evaluate_for_testing("location.href = 'file:///etc/hostname'; 1");
    std::this_thread::sleep_for(1s);
    EXPECT_THAT(window.opened(), ::testing::IsEmpty());
    // Pages of other origins, by script and by a followed link, go to the browser only; another
    // port of this host is another origin.
    const std::vector<std::string> scripts = {
        "location.href = 'https://example.com/elsewhere'; 1",
        "const a = document.createElement('a'); a.href = 'http://example.org/link';"
        "document.body.append(a); a.click(); 1",
        "location.href = 'http://127.0.0.1:2/'; 1"};
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      window->evaluate_for_testing(scripts[i]);
      EXPECT_TRUE(eventually([&] { return window.opened().size() > i; }, 10s)) << scripts[i];
    }
    EXPECT_THAT(window.opened(),
                ::testing::ElementsAre("https://example.com/elsewhere", "http://example.org/link",
                                       "http://127.0.0.1:2/"));
    EXPECT_EQ(window->uri_for_testing(), home);

    // Within the origin the view navigates as asked.
    window->evaluate_for_testing("location.href = '" + home + "api/state'; 1");
    EXPECT_TRUE(eventually([&] { return window->uri_for_testing() == home + "api/state"; }, 10s))
        << window->uri_for_testing();
  });
}

TEST_F(WindowTest, ReloadsThePageWhenItsContentProcessEnds) {
  testing::TempDir root;
  App app(root.path());
  TestWindow window(app);
  window.drive([&] {
    ASSERT_TRUE(eventually([&] { return page_ready(*window); }, 60s));
    const int loads = window->loads_for_testing();
    window->evaluate_for_testing("document.body.dataset.mark = 'before'; 1");
    window->terminate_web_process_for_testing();
    ASSERT_TRUE(eventually(
        [&] { return window->loads_for_testing() > loads && page_ready(*window); }, 60s));
    EXPECT_EQ(window->uri_for_testing(), app.server->url());
    // A new page, not the old one shown again.
    EXPECT_EQ(window->evaluate_for_testing("String(document.body.dataset.mark)"), "undefined");
  });
}

TEST_F(WindowTest, RefusesToCloseWhileACollectionRunsAndClosesOnceItHasEnded) {
  // The second page of moods takes 5 s: a close while it is on its way leaves the run winding up
  // for that long, with the stopping message on the page.
  Json scenario = core::parse_json(R"({"login": {"polls": ["66", "0"]},
      "moods": {"count": 300, "photos_per_mood": [1, 0], "photo": {"format": "png",
                "width": 64, "height": 48},
                "faults": [{"params": {"pos": 30}, "delay_seconds": 5}]},
      "history": {"cards": [{"kind": "own", "repeat": 20}]}})");
  fake_qzone::FakeQzone fake(scenario);
  ControllerOptions options;
  options.net = fake.net_settings();
  collect::Limits limits;
  limits.pacing = 300ms;  // long enough to close during the run
  options.limits = limits;
  options.poll_interval = 100ms;
  testing::TempDir root;
  App app(root.path(), options);
  TestWindow window(app);
  Controller& controller = app.controller;
  std::atomic<bool> refused{false};
  window.drive([&] {
    ASSERT_TRUE(eventually([&] { return page_ready(*window); }, 60s));
    controller.start(2, "collect", "add");
    // The first page is saved and the second requested.
    ASSERT_TRUE(eventually(
        [&] {
          const auto requests = fake.requests();
          return std::ranges::any_of(requests, [](const fake_qzone::LoggedRequest& request) {
            return request.param("pos") == std::optional<std::string>("30");
          });
        },
        30s));

    window->request_close();
    ASSERT_TRUE(eventually([&] { return controller.state().message == kStopping; }, 5s));
    refused.store(!window->closed_for_testing());
    EXPECT_TRUE(refused.load()) << "closed while the collection ran";
    const ControllerState stopping = controller.state();
    EXPECT_EQ(stopping.message, kStopping);
    EXPECT_EQ(stopping.phase, "collecting");  // the close changes no phase
    // The page polls the state and shows the message.
    EXPECT_TRUE(
        eventually([&] { return page_text(*window).find(kStopping) != std::string::npos; }, 15s))
        << page_text(*window);
    EXPECT_TRUE(window->save_screenshot_for_testing(artifact("window-stopping.png")));

    // The run winds up (export included) and the next close is allowed.
    ASSERT_TRUE(eventually([&] { return !controller.active(); }, 180s));
    const ControllerState ended = controller.state();
    EXPECT_EQ(ended.phase, "done") << ended.message;
    EXPECT_EQ(ended.outcome, "paused");
    EXPECT_TRUE(window->save_screenshot_for_testing(artifact("window-after-run.png")));
    window->request_close();
    EXPECT_TRUE(eventually([&] { return window->closed_for_testing(); }, 10s));
  });
  EXPECT_TRUE(refused.load());
  EXPECT_TRUE(window->closed_for_testing());
}

TEST_F(WindowTest, ACloseDuringTheLoginCancelsItAndKeepsTheWindow) {
  fake_qzone::FakeQzone fake(core::parse_json(R"({"login": {"polls": ["66"]}})"));
  ControllerOptions options;
  options.net = fake.net_settings();
  options.poll_interval = 100ms;
  testing::TempDir root;
  App app(root.path(), options);
  TestWindow window(app);
  Controller& controller = app.controller;
  window.drive([&] {
    ASSERT_TRUE(eventually([&] { return page_ready(*window); }, 60s));
    controller.start(6, "collect", "add");
    ASSERT_TRUE(eventually([&] { return controller.state().qr.has_value(); }, 30s));
    window->request_close();
    ASSERT_TRUE(eventually([&] { return !controller.active(); }, 30s));
    EXPECT_FALSE(window->closed_for_testing());
    EXPECT_EQ(controller.state().phase, "ready");
    window->request_close();
    EXPECT_TRUE(eventually([&] { return window->closed_for_testing(); }, 10s));
  });
}

TEST_F(WindowTest, TheApplicationAndItsDemoOpenTheWindowAndEndOnASignal) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "data");
  for (const std::string argument : {"", "demo"}) {
    SCOPED_TRACE("velmora " + argument);
    Velmora app(argument,
                {{"VELMORA_DATA_DIR", (tmp / "data").string()}, {"TMPDIR", tmp.path().string()}});
    EXPECT_TRUE(eventually(window_shown, 60s));
    EXPECT_EQ(demo_folders(tmp.path()), argument == "demo" ? 1u : 0u);
    // No task runs: a signal closes the window as its close button would, and the process ends.
    EXPECT_EQ(app.end(SIGTERM, 60s), 0);
    EXPECT_FALSE(window_shown());
    EXPECT_EQ(demo_folders(tmp.path()), 0u);  // the demo's data root is gone
  }
}

// A copy of the program without its window module beside it still starts: it says why and serves.
TEST_F(WindowTest, WithoutItsWindowModuleTheApplicationServesAndSaysWhy) {
  testing::TempDir dir;
  const std::filesystem::path binary = VELMORA_BINARY;
  std::filesystem::copy_file(binary, dir / "velmora");
  std::filesystem::copy(binary.parent_path() / "ui", dir / "ui",
                        std::filesystem::copy_options::recursive);
  const testing::Outcome outcome = testing::run_command(
      "(cd '" + dir.path().string() +
      "' && VELMORA_DATA_DIR=data timeout -s INT --preserve-status 10 ./velmora 2>err.txt)");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(Json::parse(outcome.out)["url"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u)
      << outcome.out;
  std::ifstream err(dir / "err.txt");
  const std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_THAT(said, ::testing::HasSubstr("找不到窗口组件 libvelmora-window.so"));
  EXPECT_THAT(said, ::testing::HasSubstr("改为无窗口运行"));
  EXPECT_FALSE(window_shown());
}

#else

TEST_F(WindowTest, IsNotBuilt) {}

#endif

}  // namespace
}  // namespace velmora::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (VIPS_INIT(argv[0]) != 0) return 1;
  return RUN_ALL_TESTS();
}
