#include "app/window_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/url.h"

namespace velmora::app {
namespace {

constexpr auto kHookTimeout = std::chrono::seconds(30);
// A crashed content process is restarted after this pause, so that a page that kills it at once
// cannot make the window spin.
constexpr guint kReloadDelayMs = 500;

bool is_web_address(const core::SplitUrl& parts) {
  return (parts.scheme == "http" || parts.scheme == "https") && parts.has_authority &&
         !parts.host.empty();
}

std::optional<core::SplitUrl> split(const std::string& url) {
  try {
    return core::split_url(url);
  } catch (const core::ValueError&) {
    return std::nullopt;
  }
}

// Names the program before GTK opens the display: GTK takes the X11 WM_CLASS (both halves) and the
// Wayland app id from these, and launchers match them with the desktop entry of the same name.
void name_application() {
  if (g_get_prgname() == nullptr || std::string_view(g_get_prgname()) != kApplicationId) {
    g_set_prgname(kApplicationId);
  }
  gdk_set_program_class(kApplicationId);
}

// Runs `work` on the default main context at its next idle moment, never on the calling thread,
// even when no loop runs yet: GTK may only be touched from the loop's thread.
void post_to_loop(std::function<void()> work, guint delay_ms = 0) {
  auto* heap = new std::function<void()>(std::move(work));
  GSource* source = delay_ms == 0 ? g_idle_source_new() : g_timeout_source_new(delay_ms);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace

struct Window::Impl : std::enable_shared_from_this<Window::Impl> {
  WindowSettings settings;
  core::SplitUrl home;  // the origin the view may show

  GtkWidget* window = nullptr;    // the loop's thread only
  WebKitWebView* view = nullptr;  // the loop's thread only
  bool running = false;           // the loop's thread only

  std::atomic<bool> closed{false};
  std::atomic<int> loads{0};
  mutable std::mutex uri_mutex;
  std::string uri;  // GUARDED_BY(uri_mutex)

  bool same_origin(const std::string& target) const {
    const auto parts = split(target);
    return parts && !parts->has_userinfo && parts->scheme == home.scheme &&
           parts->host == home.host && parts->port == home.port;
  }

  // A page of another origin goes to the user's browser; other schemes (file:, data:, custom
  // handlers) and addresses of our own origin, which carry the token, go nowhere.
  void send_away(const std::string& target) {
    const auto parts = split(target);
    if (!parts || !is_web_address(*parts) || same_origin(target)) return;
    if (settings.open_external) settings.open_external(target);
  }

  void remember_uri() {
    const char* now = view ? webkit_web_view_get_uri(view) : nullptr;
    std::lock_guard guard(uri_mutex);
    uri = now ? now : "";
  }

  // ---- Signal handlers; `data` is the Impl, which outlives its widgets. ----

  // What closing() says about a close request.
  bool close_allowed() {
    try {
      return !settings.closing || settings.closing();
    } catch (const std::exception&) {
      return true;  // a handler that cannot decide must not trap the user in the window
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    return static_cast<Impl*>(data)->close_allowed() ? FALSE : TRUE;  // TRUE keeps the window
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    self->closed.store(true);
    if (self->running) gtk_main_quit();
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: the default handling
    }
    auto* self = static_cast<Impl*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->same_origin(target)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    self->send_away(target);
    return TRUE;
  }

  // window.open(): no second window; the page goes to the browser instead.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    self->send_away(raw ? raw : "");
    return nullptr;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->remember_uri();
    if (event == WEBKIT_LOAD_FINISHED) self->loads.fetch_add(1);
  }

  static void on_uri_changed(GObject*, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->remember_uri();
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer data) {
    std::weak_ptr<Impl> weak = static_cast<Impl*>(data)->weak_from_this();
    post_to_loop(
        [weak] {
          const auto self = weak.lock();
          if (self && self->view) webkit_web_view_load_uri(self->view, self->settings.url.c_str());
        },
        kReloadDelayMs);
  }
};

Window::Window(WindowSettings settings) : impl_(std::make_shared<Impl>()) {
  name_application();
  if (!gtk_init_check(nullptr, nullptr)) {
    throw std::runtime_error("cannot open a display for the window");
  }
  Impl& impl = *impl_;
  impl.settings = std::move(settings);
  const auto home = split(impl.settings.url);
  if (!home || !is_web_address(*home)) throw core::ValueError("Invalid window address");
  impl.home = *home;

  GdkRGBA background{};
  if (!gdk_rgba_parse(&background, impl.settings.background.c_str())) {
    throw core::ValueError("Invalid window background");
  }

  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl.window);
  gtk_window_set_title(window, impl.settings.title.c_str());
  // The installed icon of the theme (none in a build tree: the toolkit's default shows then).
  gtk_window_set_icon_name(window, kApplicationId);
  gtk_window_set_default_size(window, impl.settings.width, impl.settings.height);
  GdkGeometry hints{};
  hints.min_width = impl.settings.min_width;
  hints.min_height = impl.settings.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + impl.settings.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // An ephemeral context of its own: no cache, cookies or storage on disk (not even the default
  // context's folders). Addresses carry the token, which must not outlive the process, and a new
  // token each start makes a disk cache useless anyway.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  impl.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  webkit_web_view_set_background_color(impl.view, &background);
  WebKitSettings* web = webkit_web_view_get_settings(impl.view);
  webkit_settings_set_javascript_can_open_windows_automatically(web, FALSE);
  webkit_settings_set_enable_developer_extras(web, FALSE);

  Impl* self = impl_.get();
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(Impl::on_delete), self);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(Impl::on_destroy), self);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), self);
  g_signal_connect(impl.view, "create", G_CALLBACK(Impl::on_create), self);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(Impl::on_load_changed), self);
  g_signal_connect(impl.view, "notify::uri", G_CALLBACK(Impl::on_uri_changed), self);
  g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated),
                   self);

  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
  webkit_web_view_load_uri(impl.view, impl.settings.url.c_str());
  gtk_widget_show_all(impl.window);
  gtk_widget_grab_focus(GTK_WIDGET(impl.view));  // keys reach the page at once
}

Window::~Window() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
  // Let GTK finish what the destruction queued while this thread still runs its loop's context.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void Window::run() {
  if (impl_->closed.load()) return;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
}

void Window::request_close() {
  std::weak_ptr<Impl> weak = impl_;
  // Decided here rather than through gtk_window_close(), whose synthetic delete event GTK may drop
  // while the window is still being mapped: the request would then be lost.
  post_to_loop([weak] {
    const auto self = weak.lock();
    if (self && self->window && self->close_allowed()) gtk_widget_destroy(self->window);
  });
}

bool Window::closed_for_testing() const {
  return impl_->closed.load();
}

std::string Window::uri_for_testing() const {
  std::lock_guard guard(impl_->uri_mutex);
  return impl_->uri;
}

int Window::loads_for_testing() const {
  return impl_->loads.load();
}

std::string Window::evaluate_for_testing(const std::string& script) {
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = result->get_future();
  std::weak_ptr<Impl> weak = impl_;
  post_to_loop([weak, result, script] {
    const auto self = weak.lock();
    if (!self || !self->view) return result->set_value("");
    auto* held = new std::shared_ptr<std::promise<std::string>>(result);
    webkit_web_view_evaluate_javascript(
        self->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> promise(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
          std::string text;
          if (value) {
            char* raw = jsc_value_to_string(value);
            text = raw ? raw : "";
            g_free(raw);
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          (*promise)->set_value(std::move(text));
        },
        held);
  });
  if (answer.wait_for(kHookTimeout) != std::future_status::ready) return "";
  return answer.get();
}

bool Window::save_screenshot_for_testing(const std::filesystem::path& png) {
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = result->get_future();
  std::weak_ptr<Impl> weak = impl_;
  post_to_loop([weak, result, png] {
    const auto self = weak.lock();
    GdkWindow* surface = self && self->window ? gtk_widget_get_window(self->window) : nullptr;
    if (surface == nullptr) return result->set_value(false);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                   gdk_window_get_height(surface));
    bool saved = false;
    if (pixels) {
      saved = gdk_pixbuf_save(pixels, png.c_str(), "png", nullptr, nullptr) != FALSE;
      g_object_unref(pixels);
    }
    result->set_value(saved);
  });
  return answer.wait_for(kHookTimeout) == std::future_status::ready && answer.get();
}

void Window::terminate_web_process_for_testing() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::weak_ptr<Impl> weak = impl_;
  post_to_loop([weak, done] {
    const auto self = weak.lock();
    if (self && self->view) webkit_web_view_terminate_web_process(self->view);
    done->set_value();
  });
  finished.wait_for(kHookTimeout);
}

}  // namespace velmora::app

bool velmora_window_display_available() {
  velmora::app::name_application();
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

velmora::app::Window* velmora_window_open(velmora::app::WindowSettings* settings) {
  return new velmora::app::Window(std::move(*settings));
}
