// The browser host's WebKitGTK backend: GTK 3 windows, each holding one
// WebKitGTK 4.1 view of the one web context, all on the host's UI thread,
// which runs GLib's default main context.
// Our header first: Xlib's macros (Status, None…) must not reach it.
#include "platform/browser_host.h"
#include "platform/browser_cookies_webkit.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

namespace platform {
namespace {

constexpr int kEngineFailed = -2147467259;  // E_FAIL

// A closure handed to GLib; freed by GLib's destroy notify whether it ran or
// not, so nothing posted leaks when the loop ends.
struct Closure {
  std::function<void()> run;
};

gboolean RunClosureOnce(gpointer data) {
  static_cast<Closure*>(data)->run();
  return G_SOURCE_REMOVE;
}

void FreeClosure(gpointer data) { delete static_cast<Closure*>(data); }

class WebKitBackend;

struct HostWindow {
  WebKitBackend* backend = nullptr;
  BrowserWindowId id = 0;
  GtkWidget* window = nullptr;    // null for the probe view
  WebKitWebView* view = nullptr;  // a reference of ours for the probe view
  BrowserWindowSpec spec;
  BrowserBackend::Done viewReady;  // pending until the blank page is loaded
  std::map<int, guint> timers;     // timer id -> GLib source
  std::map<int, std::unique_ptr<std::function<void()>>> timerActions;
};

struct TimerFire {
  HostWindow* window;
  int id;
};

class WebKitBackend : public BrowserBackend {
 public:
  ~WebKitBackend() override { Shutdown(); }

  bool Open() override {
    // Without a display GTK cannot start; say so before it tries.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // An X error ends a GTK program by default, and another client can cause
    // one at will (destroying our window under us). The hub must outlive
    // that: every X error of this display is trapped, for the process's life.
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) gdk_x11_display_error_trap_push(display);
    loop_ = g_main_loop_new(nullptr, FALSE);
    return true;
  }

  void Run() override {
    if (loop_ != nullptr) g_main_loop_run(loop_);
  }

  void Quit() override {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  void Post(std::function<void()> task) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, RunClosureOnce, new Closure{std::move(task)}, FreeClosure);
  }

  void Shutdown() override {
    while (!windows_.empty()) DestroyWindow(windows_.begin()->first);
    cookies_.reset();  // its answers still pending are dropped
    if (loop_ == nullptr) return;
    // What was posted meanwhile runs as a no-op (the host has ended) and is
    // freed; the count bounds the drain when GTK keeps adding work.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    if (context_ != nullptr) g_clear_object(&context_);
    if (extraCa_ != nullptr) g_clear_object(&extraCa_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }

  std::string Version() override {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  }

  unsigned TextDpi() override {
    // Xft.dpi as GTK reads it (already divided by the monitor's integer
    // scale, which GTK applies itself); -1 when the desktop sets none.
    const double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
    return dpi > 0 ? static_cast<unsigned>(dpi + 0.5) : 96;
  }

  bool StartContext(const BrowserContextOptions& options, std::string& error) override {
    if (context_ != nullptr) return true;
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", options.dataFolder.c_str(), "base-cache-directory",
                                        options.dataFolder.c_str(), nullptr);
    if (data == nullptr) {
      error = "no website data manager";
      return false;
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (context_ == nullptr) {
      error = "no web context";
      return false;
    }
    // The web processes that render the pages run in bubblewrap's sandbox
    // (the 4.1 API leaves it off unless asked); set before the first one
    // starts.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    if (!options.cookieFile.empty()) {
      webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_),
                                                   options.cookieFile.c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    if (!options.language.empty()) {
      const gchar* languages[] = {options.language.c_str(), nullptr};
      webkit_web_context_set_preferred_languages(context_, languages);
    }
    if (!options.extraCaFile.empty()) {
      GError* caError = nullptr;
      extraCa_ = g_tls_certificate_new_from_file(options.extraCaFile.c_str(), &caError);
      if (extraCa_ == nullptr) {
        error = std::string("extra CA file: ") + (caError != nullptr ? caError->message : "unreadable");
        g_clear_error(&caError);
        g_clear_object(&context_);
        return false;
      }
    }
    return true;
  }

  BrowserWindowId CreateWindow(const BrowserWindowSpec& spec) override {
    auto window = std::make_unique<HostWindow>();
    window->backend = this;
    window->id = ++nextId_;
    window->spec = spec;
    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtkWindow = GTK_WINDOW(window->window);
    gtk_window_set_title(gtkWindow, spec.title.c_str());
    gtk_window_set_default_size(gtkWindow, spec.width, spec.height);
    gtk_window_set_gravity(gtkWindow, GDK_GRAVITY_NORTH_WEST);
    if (!spec.iconName.empty()) gtk_window_set_icon_name(gtkWindow, spec.iconName.c_str());
    if (spec.keepAbove) gtk_window_set_keep_above(gtkWindow, TRUE);
    if (HostWindow* parent = Find(spec.parent); parent != nullptr && parent->window != nullptr) {
      gtk_window_set_transient_for(gtkWindow, GTK_WINDOW(parent->window));
    }
    g_signal_connect(window->window, "delete-event", G_CALLBACK(OnDeleteEvent), window.get());
    // A window destroyed from outside (a tool that destroys the X window)
    // is a close request too: GTK reports it as "destroy-event".
    g_signal_connect(window->window, "destroy-event", G_CALLBACK(OnDeleteEvent), window.get());
    const BrowserWindowId id = window->id;
    windows_[id] = std::move(window);
    return id;
  }

  void DestroyWindow(BrowserWindowId id) override {
    auto found = windows_.find(id);
    if (found == windows_.end()) return;
    std::unique_ptr<HostWindow> window = std::move(found->second);
    windows_.erase(found);
    for (auto& [timer, source] : window->timers) g_source_remove(source);
    window->timers.clear();
    if (window->view != nullptr) g_signal_handlers_disconnect_by_data(window->view, window.get());
    if (window->window != nullptr) {
      g_signal_handlers_disconnect_by_data(window->window, window.get());
      gtk_widget_destroy(window->window);
    } else if (window->view != nullptr) {
      g_object_unref(window->view);
    }
    if (window->viewReady) std::exchange(window->viewReady, nullptr)(kEngineFailed);
  }

  void CreateView(BrowserWindowId id, Done done) override {
    if (context_ == nullptr) {
      done(kEngineFailed);
      return;
    }
    HostWindow* window = nullptr;
    if (id == 0) {
      // A view without a window: it shows that the engine starts, then goes.
      auto probe = std::make_unique<HostWindow>();
      probe->backend = this;
      probe->id = ++nextId_;
      window = probe.get();
      windows_[probe->id] = std::move(probe);
    } else {
      window = Find(id);
    }
    if (window == nullptr || window->view != nullptr) {
      done(window == nullptr ? kEngineFailed : 0);
      return;
    }
    window->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    if (window->window != nullptr) {
      gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
      gtk_widget_show(GTK_WIDGET(window->view));
    } else {
      g_object_ref_sink(window->view);
    }
    g_signal_connect(window->view, "load-changed", G_CALLBACK(OnLoadChanged), window);
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), window);
    g_signal_connect(window->view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), window);
    if (id == 0) {
      const BrowserWindowId probeId = window->id;
      window->viewReady = [this, probeId, done = std::move(done)](int result) {
        done(result);
        // Not from inside the view's own signal.
        Post([this, probeId] { DestroyWindow(probeId); });
      };
    } else {
      window->viewReady = std::move(done);
    }
    webkit_web_view_load_uri(window->view, "about:blank");
  }

  bool Navigate(BrowserWindowId id, const std::string& uri) override {
    HostWindow* window = Find(id);
    if (window == nullptr || window->view == nullptr) return false;
    webkit_web_view_load_uri(window->view, uri.c_str());
    return true;
  }

  bool LoadHtml(BrowserWindowId id, const std::string& html) override {
    HostWindow* window = Find(id);
    if (window == nullptr || window->view == nullptr) return false;
    webkit_web_view_load_html(window->view, html.c_str(), nullptr);
    return true;
  }

  void StopLoading(BrowserWindowId id) override {
    if (HostWindow* window = Find(id); window != nullptr && window->view != nullptr) {
      webkit_web_view_stop_loading(window->view);
    }
  }

  void SetTitle(BrowserWindowId id, const std::string& title) override {
    if (GtkWindow* window = GtkOf(id)) gtk_window_set_title(window, title.c_str());
  }

  void Resize(BrowserWindowId id, int width, int height) override {
    if (GtkWindow* window = GtkOf(id)) gtk_window_resize(window, width, height);
  }

  void Move(BrowserWindowId id, int x, int y) override {
    if (GtkWindow* window = GtkOf(id)) gtk_window_move(window, x, y);
  }

  BrowserRect Frame(BrowserWindowId id) override {
    BrowserRect frame;
    if (GtkWindow* window = GtkOf(id)) {
      gtk_window_get_position(window, &frame.x, &frame.y);
      gtk_window_get_size(window, &frame.width, &frame.height);
    }
    return frame;
  }

  BrowserRect MonitorOf(BrowserWindowId id) override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    if (GtkWindow* window = GtkOf(id)) {
      GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
      if (gdkWindow != nullptr) {
        monitor = gdk_display_get_monitor_at_window(display, gdkWindow);
      } else {
        int x = 0;
        int y = 0;
        gtk_window_get_position(window, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
      }
    }
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    BrowserRect rect;
    if (monitor != nullptr) {
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      rect = {area.x, area.y, area.width, area.height};
    }
    return rect;
  }

  void Show(BrowserWindowId id, bool activate) override {
    if (GtkWindow* window = GtkOf(id)) {
      gtk_widget_show_all(GTK_WIDGET(window));
      if (activate) gtk_window_present(window);
    }
  }

  void Hide(BrowserWindowId id) override {
    if (GtkWindow* window = GtkOf(id)) gtk_widget_hide(GTK_WIDGET(window));
  }

  bool IsVisible(BrowserWindowId id) override {
    GtkWindow* window = GtkOf(id);
    return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
  }

  void SetKeepAbove(BrowserWindowId id, bool above) override {
    if (GtkWindow* window = GtkOf(id)) gtk_window_set_keep_above(window, above);
  }

  void SetModal(BrowserWindowId id, bool modal) override {
    if (GtkWindow* window = GtkOf(id)) gtk_window_set_modal(window, modal);
  }

  void SetSensitive(BrowserWindowId id, bool sensitive) override {
    if (GtkWindow* window = GtkOf(id)) gtk_widget_set_sensitive(GTK_WIDGET(window), sensitive);
  }

  void StartTimer(BrowserWindowId id, int timer, unsigned milliseconds, std::function<void()> fire) override {
    HostWindow* window = Find(id);
    if (window == nullptr) return;
    KillTimer(id, timer);
    window->timerActions[timer] = std::make_unique<std::function<void()>>(std::move(fire));
    window->timers[timer] = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, OnTimer, new TimerFire{window, timer},
                                               [](gpointer data) { delete static_cast<TimerFire*>(data); });
  }

  void KillTimer(BrowserWindowId id, int timer) override {
    HostWindow* window = Find(id);
    if (window == nullptr) return;
    if (auto found = window->timers.find(timer); found != window->timers.end()) {
      g_source_remove(found->second);
      window->timers.erase(found);
    }
    window->timerActions.erase(timer);
  }

  BrowserCookies* Cookies() override {
    if (cookies_ == nullptr && context_ != nullptr) cookies_ = MakeWebKitBrowserCookies(context_);
    return cookies_.get();
  }

 private:
  HostWindow* Find(BrowserWindowId id) {
    auto found = windows_.find(id);
    return found == windows_.end() ? nullptr : found->second.get();
  }

  GtkWindow* GtkOf(BrowserWindowId id) {
    HostWindow* window = Find(id);
    return window != nullptr && window->window != nullptr ? GTK_WINDOW(window->window) : nullptr;
  }

  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    // The handler decides; the window stays until it is destroyed.
    if (window->spec.onCloseRequest) {
      auto close = window->spec.onCloseRequest;
      close();
    }
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    if (event == WEBKIT_LOAD_FINISHED && window->viewReady) std::exchange(window->viewReady, nullptr)(0);
  }

  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    if (window->viewReady) {
      std::exchange(window->viewReady, nullptr)(kEngineFailed);
      return;
    }
    if (window->spec.onFailure) {
      auto failure = window->spec.onFailure;
      failure();
    }
  }

  static gboolean OnTlsErrors(WebKitWebView* view, gchar* failingUri, GTlsCertificate* certificate,
                              GTlsCertificateFlags, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    WebKitBackend* self = window->backend;
    // Only a certificate that the extra CA (test builds) signed is let
    // through, for its own host; anything else stays refused.
    if (self->extraCa_ == nullptr || certificate == nullptr ||
        g_tls_certificate_verify(certificate, nullptr, self->extraCa_) != 0) {
      return FALSE;
    }
    GUri* uri = g_uri_parse(failingUri, G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr || g_uri_get_host(uri) == nullptr) {
      if (uri != nullptr) g_uri_unref(uri);
      return FALSE;
    }
    webkit_web_context_allow_tls_certificate_for_host(self->context_, certificate, g_uri_get_host(uri));
    g_uri_unref(uri);
    webkit_web_view_load_uri(view, failingUri);
    return TRUE;
  }

  static gboolean OnTimer(gpointer data) {
    auto* fire = static_cast<TimerFire*>(data);
    HostWindow* window = fire->window;
    window->timers.erase(fire->id);
    auto found = window->timerActions.find(fire->id);
    if (found != window->timerActions.end()) {
      // The action may kill or restart its own timer, or destroy the window.
      std::function<void()> action = std::move(*found->second);
      window->timerActions.erase(found);
      action();
    }
    return G_SOURCE_REMOVE;
  }

  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GTlsCertificate* extraCa_ = nullptr;
  std::unique_ptr<BrowserCookies> cookies_;  // over context_'s cookie manager, made on first use
  BrowserWindowId nextId_ = 0;
  std::map<BrowserWindowId, std::unique_ptr<HostWindow>> windows_;
};

}  // namespace

std::unique_ptr<BrowserBackend> MakeWebKitBrowserBackend() { return std::make_unique<WebKitBackend>(); }

}  // namespace platform
