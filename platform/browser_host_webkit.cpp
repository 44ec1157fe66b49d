// The browser host's WebKitGTK backend: GTK 3 windows, each holding one
// WebKitGTK 4.1 view of the one web context, all on the host's UI thread,
// which runs GLib's default main context.
// Our header first: Xlib's macros (Status, None…) must not reach it.
#include "platform/browser_host.h"
#include "platform/browser_cookies_webkit.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/random.h"
#include "platform/unique_fd.h"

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

// The name under which pages reach the host; the shim below is its only
// user on the pages we allow.
constexpr const char* kMessageHandler = "quorvaneHost";

// Defines window.chrome.webview.postMessage as the other engine has it: a
// text goes to the host as it is, anything else as empty text. The engine
// gives the handler to every frame of every page, a foreign frame inside a
// login page too, and says nothing of the sender: the view's key, known only
// to this shim in the top frame of the pages we allow, leads every message
// the host takes.
std::string MessageShim(const std::string& key) {
  return "(function () {\n"
         "  var post = window.webkit.messageHandlers.quorvaneHost;\n"
         "  var key = '" +
         key +
         "';\n"
         "  window.chrome = window.chrome || {};\n"
         "  window.chrome.webview = {\n"
         "    postMessage: function (message) {\n"
         "      post.postMessage(key + (typeof message === 'string' ? message : ''));\n"
         "    }\n"
         "  };\n"
         "})();\n";
}

// A view's message key: 128 random bits as hex, or empty when the kernel
// gave none (then no message is taken).
std::string NewMessageKey() { return RandomHex(16); }

// The UI side's script context, held for the process's life once a script
// result or a page message has made it. Released, JavaScriptCore tears its
// VM down, and a sanitized build then checks the library's own shared
// pointers against our RTTI (JavaScriptCore has none) and stops the program.
JSCContext* g_keptScriptContext = nullptr;  // UI thread only; never released

void KeepScriptContext(JSCValue* value) {
  if (g_keptScriptContext == nullptr && value != nullptr) {
    g_keptScriptContext = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  }
}

// The engine's navigation notices reach the host under this name, in a
// script world of our own that no page can reach: a page cannot post a
// notice, nor read or change the script that sends them.
constexpr const char* kNavigationHandler = "quorvaneNavigation";
constexpr const char* kNavigationWorld = "quorvane";
// The notices kept until a navigation decision takes them (a page that
// announces navigations it never makes cannot grow the list).
constexpr std::size_t kMaxNavigationNotices = 16;

// Which navigations a document asked for, as the engine tells it: the
// engine fires the navigation API's "navigate" event at a frame's own
// navigation object before a navigation of that frame leaves, and only when
// the document that asked is of the frame's origin (or the frame itself);
// a navigation that a frame of another origin asks for, or that a frame
// asks of the top frame from inside another origin, fires none there. Each
// frame reports its events with whether it is the top frame ("T" or "F")
// before the destination's address.
const char* NavigationNoticeScript() {
  return "(function () {\n"
         "  if (typeof navigation === 'undefined') return;\n"
         "  var post = window.webkit.messageHandlers.quorvaneNavigation;\n"
         "  var top = window === window.top ? 'T' : 'F';\n"
         "  navigation.addEventListener('navigate', function (event) {\n"
         "    post.postMessage(top + event.destination.url);\n"
         "  });\n"
         "})();\n";
}

// What the UI thread does when the display's connection is lost (set by
// Open, once per process: the host has one UI thread).
std::function<void()> g_displayLost;  // UI thread only
std::atomic<bool> g_displayLostTold{false};

// Xlib's I/O error handler: the display's connection is gone (the window
// manager killed our client, as it offers for a window that does not
// respond, or the X server ended). GTK's own handler ends the whole process
// there with 1; Xlib ends it when a handler returns, and every later call of
// the toolkit would touch the dead connection. The program keeps what does
// not need the display: the reason goes to the error output, the host ends
// (its pending requests fail, the logins waiting on it answer a failure),
// and the thread that met the loss stays here for the process's life.
int OnDisplayIoError(Display* display) {
  if (!g_displayLostTold.exchange(true)) {
    std::fprintf(stderr,
                 "browser host: the connection to the display %s was lost (the window manager killed the login "
                 "window's client, or the X server ended): no login window can be shown any more\n",
                 display != nullptr ? DisplayString(display) : "");
    std::fflush(stderr);
    if (g_displayLost) g_displayLost();
  }
  // Xlib calls this holding the display's user lock (XLockDisplay's) for the
  // thread that will end the process; the process's own end (a library's
  // finaliser closing its use of the display) waits for that lock.
  if (display != nullptr) XUnlockDisplay(display);
  for (;;) pause();
}

// A client certificate file is read only when it is small and ours.
// A page's icon larger than this is not taken.
constexpr std::size_t kMaxIconBytes = 1024 * 1024;

constexpr off_t kMaxCertificateFile = 256 * 1024;

// The file `name` of the open folder `dir`: a regular file of ours, not a
// link, at most kMaxCertificateFile bytes. Empty when refused.
std::string ReadPrivateFile(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd.IsValid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_size <= 0 || info.st_size > kMaxCertificateFile) {
    return {};
  }
  std::string data(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.Get(), data.data() + got, data.size() - got);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return data;
}

bool EndsWith(const std::string& text, const char* end) {
  const std::string tail(end);
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct LoadedCertificate {
  BrowserClientCertificate description;
  GTlsCertificate* certificate = nullptr;  // ours
};

// The certificates of `folder` that carry a private key. The folder must be
// the user's own, closed to others and not a link; else there are none.
std::vector<LoadedCertificate> LoadClientCertificates(const std::string& folder) {
  std::vector<LoadedCertificate> found;
  if (folder.empty()) return found;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!dir.IsValid() || ::fstat(dir.Get(), &info) != 0 || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    return found;
  }
  GDir* listing = g_dir_open(folder.c_str(), 0, nullptr);
  if (listing == nullptr) return found;
  std::vector<std::string> names;
  for (const char* name = g_dir_read_name(listing); name != nullptr && names.size() < 64;
       name = g_dir_read_name(listing)) {
    names.emplace_back(name);
  }
  g_dir_close(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const bool pkcs12 = EndsWith(name, ".p12") || EndsWith(name, ".pfx");
    if (!pkcs12 && !EndsWith(name, ".pem")) continue;
    const std::string data = ReadPrivateFile(dir.Get(), name);
    if (data.empty()) continue;
    GError* error = nullptr;
    GTlsCertificate* certificate =
        pkcs12 ? g_tls_certificate_new_from_pkcs12(reinterpret_cast<const guint8*>(data.data()), data.size(), nullptr,
                                                   &error)
               : g_tls_certificate_new_from_pem(data.c_str(), static_cast<gssize>(data.size()), &error);
    g_clear_error(&error);
    if (certificate == nullptr) continue;
    gchar* keyPem = nullptr;
    GByteArray* key = nullptr;
    g_object_get(certificate, "private-key-pem", &keyPem, "private-key", &key, nullptr);
    const bool hasKey = keyPem != nullptr || key != nullptr;
    g_free(keyPem);
    if (key != nullptr) g_byte_array_unref(key);
    if (!hasKey) {
      g_object_unref(certificate);
      continue;
    }
    LoadedCertificate loaded;
    loaded.certificate = certificate;
    loaded.description.file = name;
    gchar* subject = g_tls_certificate_get_subject_name(certificate);
    gchar* issuer = g_tls_certificate_get_issuer_name(certificate);
    loaded.description.subject = subject != nullptr ? subject : "";
    loaded.description.issuer = issuer != nullptr ? issuer : "";
    g_free(subject);
    g_free(issuer);
    found.push_back(std::move(loaded));
  }
  return found;
}

struct HostWindow {
  WebKitBackend* backend = nullptr;
  BrowserWindowId id = 0;
  GtkWidget* window = nullptr;    // null for the probe view
  WebKitWebView* view = nullptr;  // a reference of ours for the probe view
  BrowserWindowSpec spec;
  BrowserViewEvents events;
  WebKitUserContentManager* content = nullptr;  // ours
  std::string messageKey;  // leads every page message of the shim (MessageShim)
  // The last top-frame navigation told as cancellable (the host's, or a
  // redirect of the top frame's load): its commit is not told again.
  std::string announced;
  // The host asked for a load (Navigate, LoadHtml, a retry) that the engine
  // has not decided on yet; once decided, its start is not told again.
  bool hostLoad = false;
  bool hostDecided = false;
  // The navigation notices of the view's documents not yet taken by a
  // decision (NavigationNoticeScript): the frame is the top one, and the
  // destination.
  std::vector<std::pair<bool, std::string>> notices;
  // Who asked for the last navigation a page started, as far as the engine
  // told: the top page itself (or a document of its origin), or nobody it
  // named (a frame of another origin). A load the top frame then starts
  // comes from that page, or from an unknown one.
  bool lastAskedByTopPage = false;
  // The top-frame load that failed on a certificate of the extra CA (test
  // builds), made again once the failed load has ended: that end is not a
  // page's completion. Empty when none is pending.
  std::string tlsRetry;
  unsigned tlsRetryDelayMs = 0;
  // Loads made again since the last commit (bounded).
  unsigned tlsRetries = 0;
  // The host stopped the load (StopLoading): its failure is not made again.
  // A load the page handling cancels at its start or commit ends the login,
  // and its window with the retry's timer.
  bool stopped = false;
  BrowserBackend::Done viewReady;  // pending until the blank page is loaded
  std::map<int, guint> timers;     // timer id -> GLib source
  std::map<int, std::unique_ptr<std::function<void()>>> timerActions;
};

// The window timer of a load made again after a TLS failure (the page
// handling's timers have positive ids).
constexpr int kTlsRetryTimer = -1;

struct TimerFire {
  HostWindow* window;
  int id;
};

class WebKitBackend : public BrowserBackend {
 public:
  ~WebKitBackend() override { Shutdown(); }

  void SetDisplayLostHandler(std::function<void()> handler) override { displayLost_ = std::move(handler); }

  bool Open() override {
    // Without a display GTK cannot start; say so before it tries.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
    if (!gtk_init_check(nullptr, nullptr)) {
      // GTK says nothing of its own here; the program's error output is where
      // a failed start is looked into.
      std::fprintf(stderr, "browser host: cannot open the display (DISPLAY=%s, WAYLAND_DISPLAY=%s)\n",
                   x11 != nullptr ? x11 : "", wayland != nullptr ? wayland : "");
      return false;
    }
    // An X error ends a GTK program by default, and another client can cause
    // one at will (destroying our window under us). The hub must outlive
    // that: every X error of this display is trapped, for the process's life.
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
      gdk_x11_display_error_trap_push(display);
      g_displayLost = std::move(displayLost_);
      XSetIOErrorHandler(OnDisplayIoError);
    }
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
    shuttingDown_ = true;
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
    g_signal_connect(context_, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
    // The web processes that render the pages run in bubblewrap's sandbox
    // (the 4.1 API leaves it off unless asked); set before the first one
    // starts.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    if (!options.cookieFile.empty()) {
      webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_),
                                                   options.cookieFile.c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    if (!options.faviconFolder.empty()) {
      webkit_web_context_set_favicon_database_directory(context_, options.faviconFolder.c_str());
    }
    certificateFolder_ = options.clientCertificateFolder;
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
    std::shared_ptr<HostWindow> window(std::move(found->second));
    windows_.erase(found);
    for (auto& [timer, source] : window->timers) g_source_remove(source);
    window->timers.clear();
    window->timerActions.clear();
    if (window->view != nullptr) g_signal_handlers_disconnect_by_data(window->view, window.get());
    if (window->content != nullptr) {
      g_signal_handlers_disconnect_by_data(window->content, window.get());
      webkit_user_content_manager_unregister_script_message_handler(window->content, kMessageHandler);
      webkit_user_content_manager_unregister_script_message_handler_in_world(window->content, kNavigationHandler,
                                                                           kNavigationWorld);
    }
    if (window->window != nullptr) {
      g_signal_handlers_disconnect_by_data(window->window, window.get());
      gtk_widget_hide(window->window);
    }
    if (window->viewReady) std::exchange(window->viewReady, nullptr)(kEngineFailed);
    // The call may come from inside one of the view's own signals, which the
    // engine goes on with afterwards: the widgets go once it has returned
    // (at once when the loop has ended).
    if (shuttingDown_) {
      ReleaseWidgets(*window);
    } else {
      Post([window] { ReleaseWidgets(*window); });
    }
  }

  static void ReleaseWidgets(HostWindow& window) {
    if (window.window != nullptr) {
      gtk_widget_destroy(std::exchange(window.window, nullptr));
      window.view = nullptr;
    } else if (window.view != nullptr) {
      g_object_unref(std::exchange(window.view, nullptr));
    }
    if (window.content != nullptr) g_clear_object(&window.content);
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
    // Each view has its own scripts and its own way to the host.
    window->content = webkit_user_content_manager_new();
    window->messageKey = NewMessageKey();
    window->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", window->content, nullptr));
    webkit_user_content_manager_register_script_message_handler(window->content, kMessageHandler);
    g_signal_connect(window->content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(OnScriptMessage), window);
    webkit_user_content_manager_register_script_message_handler_in_world(window->content, kNavigationHandler,
                                                                         kNavigationWorld);
    g_signal_connect(window->content, (std::string("script-message-received::") + kNavigationHandler).c_str(),
                     G_CALLBACK(OnNavigationNotice), window);
    AddNavigationNotices(window->content);
    EnableNavigationApi(webkit_web_view_get_settings(window->view));
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(OnDecidePolicy), window);
    g_signal_connect(window->view, "notify::title", G_CALLBACK(OnTitle), window);
    g_signal_connect(window->view, "notify::favicon", G_CALLBACK(OnFavicon), window);
    g_signal_connect(window->view, "authenticate", G_CALLBACK(OnAuthenticate), window);
    if (window->window != nullptr) {
      gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
      gtk_widget_show(GTK_WIDGET(window->view));
    } else {
      g_object_ref_sink(window->view);
    }
    g_signal_connect(window->view, "load-changed", G_CALLBACK(OnLoadChanged), window);
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), window);
    g_signal_connect(window->view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsErrors), window);
    g_signal_connect(window->view, "load-failed", G_CALLBACK(OnLoadFailed), window);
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
    window->tlsRetry.clear();
    window->tlsRetries = 0;
    window->hostLoad = true;
    webkit_web_view_load_uri(window->view, uri.c_str());
    return true;
  }

  bool LoadHtml(BrowserWindowId id, const std::string& html) override {
    HostWindow* window = Find(id);
    if (window == nullptr || window->view == nullptr) return false;
    window->tlsRetry.clear();
    window->hostLoad = true;
    webkit_web_view_load_html(window->view, html.c_str(), nullptr);
    return true;
  }

  void StopLoading(BrowserWindowId id) override {
    if (HostWindow* window = Find(id); window != nullptr && window->view != nullptr) {
      window->tlsRetry.clear();
      window->stopped = true;
      webkit_web_view_stop_loading(window->view);
    }
  }

  std::string Uri(BrowserWindowId id) override {
    HostWindow* window = Find(id);
    const char* uri = window != nullptr && window->view != nullptr ? webkit_web_view_get_uri(window->view) : nullptr;
    return uri != nullptr ? uri : "";
  }

  std::string Title(BrowserWindowId id) override {
    HostWindow* window = Find(id);
    const char* title = window != nullptr && window->view != nullptr ? webkit_web_view_get_title(window->view) : nullptr;
    return title != nullptr ? title : "";
  }

  void SetViewEvents(BrowserWindowId id, BrowserViewEvents events) override {
    if (HostWindow* window = Find(id)) window->events = std::move(events);
  }

  void EvaluateScript(BrowserWindowId id, const std::string& script, ScriptDone done) override {
    HostWindow* window = Find(id);
    if (window == nullptr || window->view == nullptr) {
      if (done) done(false, "no web view");
      return;
    }
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, OnScriptDone, new ScriptDone(std::move(done)));
  }

  void SetPageScripts(BrowserWindowId id, const std::vector<std::string>& scripts,
                      const std::vector<std::string>& allowedPatterns) override {
    HostWindow* window = Find(id);
    if (window == nullptr || window->content == nullptr) return;
    webkit_user_content_manager_remove_all_scripts(window->content);
    AddNavigationNotices(window->content);
    // No pattern: no page gets the shim, so none reaches the host.
    if (allowedPatterns.empty()) return;
    std::vector<const gchar*> allow;
    for (const std::string& pattern : allowedPatterns) allow.push_back(pattern.c_str());
    allow.push_back(nullptr);
    auto add = [&](const std::string& source) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
      webkit_user_content_manager_add_script(window->content, script);
      webkit_user_script_unref(script);
    };
    add(MessageShim(window->messageKey));
    for (const std::string& source : scripts) add(source);
  }

  bool SetIconPng(BrowserWindowId id, const std::vector<unsigned char>& png) override {
    GtkWindow* gtkWindow = GtkOf(id);
    if (gtkWindow == nullptr || png.empty() || png.size() > kMaxIconBytes) return false;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return false;
    bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) != FALSE;
    read = gdk_pixbuf_loader_close(loader, nullptr) != FALSE && read;
    GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (icon != nullptr) gtk_window_set_icon(gtkWindow, icon);
    g_object_unref(loader);
    return icon != nullptr;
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

  bool ServeScheme(const std::string& scheme, SchemeServer serve) override {
    if (context_ == nullptr || !serve || schemes_.count(scheme) != 0) return false;
    auto& server = schemes_[scheme];
    server = std::make_unique<SchemeServer>(std::move(serve));
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), OnSchemeRequest, server.get(), nullptr);
    return true;
  }

  void SwallowReloadAndContextMenu(BrowserWindowId id) override {
    HostWindow* window = Find(id);
    if (window == nullptr || window->view == nullptr) return;
    // Connected before the view's own handlers run (those are its class's,
    // run last), so what is swallowed never reaches the engine.
    g_signal_connect(window->view, "context-menu", G_CALLBACK(OnContextMenu), window);
    g_signal_connect(window->view, "button-press-event", G_CALLBACK(OnButtonPress), window);
    g_signal_connect(window->view, "key-press-event", G_CALLBACK(OnReloadKey), window);
    g_signal_connect(window->view, "key-release-event", G_CALLBACK(OnReloadKey), window);
  }

  void SetZoom(BrowserWindowId id, double level) override {
    if (HostWindow* window = Find(id); window != nullptr && window->view != nullptr && level > 0) {
      webkit_web_view_set_zoom_level(window->view, level);
    }
  }

  double Zoom(BrowserWindowId id) override {
    HostWindow* window = Find(id);
    return window != nullptr && window->view != nullptr ? webkit_web_view_get_zoom_level(window->view) : 1.0;
  }

  void SetUserAgent(BrowserWindowId id, const std::string& agent) override {
    if (HostWindow* window = Find(id); window != nullptr && window->view != nullptr) {
      // An empty text gives the engine's own agent back.
      webkit_settings_set_user_agent(webkit_web_view_get_settings(window->view), agent.empty() ? nullptr : agent.c_str());
    }
  }

  bool SetIconRgba(BrowserWindowId id, int width, int height, const std::vector<std::uint8_t>& rgba) override {
    GtkWindow* window = GtkOf(id);
    if (window == nullptr || width <= 0 || height <= 0 ||
        rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
      return false;
    }
    GBytes* pixels = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
    g_bytes_unref(pixels);
    if (pixbuf == nullptr) return false;
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    return true;
  }

  BrowserRect WorkAreaOf(BrowserWindowId id) override {
    GdkDisplay* display = gdk_display_get_default();
    const BrowserRect whole = MonitorOf(id);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, whole.x + whole.width / 2, whole.y + whole.height / 2);
    if (monitor == nullptr) return whole;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return area.width > 0 && area.height > 0 ? BrowserRect{area.x, area.y, area.width, area.height} : whole;
  }

 private:
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    const auto& serve = *static_cast<SchemeServer*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string bytes;
    std::string mimeType;
    if (uri == nullptr || !serve(uri, bytes, mimeType)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* body = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()), mimeType.c_str());
    g_object_unref(stream);
    g_bytes_unref(body);
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer) { return event->button == 3 ? TRUE : FALSE; }

  static gboolean OnReloadKey(GtkWidget*, GdkEventKey* event, gpointer) { return event->keyval == GDK_KEY_F5 ? TRUE : FALSE; }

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

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    if (window->viewReady) {
      if (event == WEBKIT_LOAD_FINISHED) std::exchange(window->viewReady, nullptr)(0);
      return;
    }
    const char* current = webkit_web_view_get_uri(view);
    const std::string uri = current != nullptr ? current : "";
    // Each handler may close the window: copies, and nothing of it after.
    switch (event) {
      case WEBKIT_LOAD_STARTED: {
        window->stopped = false;
        // The host's own load was told when the engine decided on it.
        if (std::exchange(window->hostDecided, false) || !window->events.onNavigationStarting) return;
        // A navigation the page started in its top frame has begun; its
        // address is told at the commit (the view takes it only then).
        BrowserNavigation navigation;
        navigation.started = true;
        // The view still shows the page that started the load, when the
        // engine said that page asked for it; otherwise where it comes from
        // is not known (a frame of another origin asked).
        if (std::exchange(window->lastAskedByTopPage, false)) navigation.from = uri;
        auto handler = window->events.onNavigationStarting;
        if (handler(navigation)) webkit_web_view_stop_loading(view);
        return;
      }
      case WEBKIT_LOAD_COMMITTED: {
        // A navigation the page started in its top frame shows itself here
        // (the view takes its address at the commit): told now, late; a
        // cancel stops the load.
        const bool told = std::exchange(window->announced, std::string()) == uri;
        if (!told && window->events.onNavigationStarting) {
          BrowserNavigation navigation;
          navigation.uri = uri;
          navigation.started = true;
          auto handler = window->events.onNavigationStarting;
          if (handler(navigation)) {
            webkit_web_view_stop_loading(view);
            return;
          }
        }
        window->tlsRetries = 0;
        if (auto handler = window->events.onLoadCommitted) handler(uri);
        return;
      }
      case WEBKIT_LOAD_FINISHED:
        window->stopped = false;
        if (!window->tlsRetry.empty()) {
          RetryAfterTlsFailure(window);
          return;
        }
        if (auto handler = window->events.onLoadFinished) handler(uri);
        return;
      default:
        return;
    }
  }

  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // A login window downloads nothing: what it cannot show (an
      // attachment, a type it has no viewer for) is dropped, where the
      // engine's default would save it into the user's folders.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response) &&
          !IsAttachment(webkit_response_policy_decision_get_response(response))) {
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || window->viewReady ||
        !window->events.onNavigationStarting) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* current = webkit_web_view_get_uri(view);
    BrowserNavigation navigation;
    navigation.uri = requested != nullptr ? requested : "";
    navigation.redirect = webkit_navigation_action_is_redirect(action) != FALSE;
    if (navigation.redirect) {
      // Until the redirect is followed, the view's main resource is the
      // request whose answer redirected it.
      WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
      const char* answered = resource != nullptr ? webkit_web_resource_get_uri(resource) : nullptr;
      navigation.from = answered != nullptr ? answered : "";
    }
    // The notices the documents sent before this decision are about it, or
    // about navigations that never asked for one: taken here, all.
    std::vector<std::pair<bool, std::string>> notices;
    notices.swap(window->notices);
    if (navigation.redirect) {
      // The view takes the top frame's address before deciding on its
      // redirect: the engine's only word on the frame of a redirect.
      navigation.mainFrame = current != nullptr && navigation.uri == current;
    } else if (window->hostLoad && current != nullptr && navigation.uri == current) {
      // The host's own load: the view has taken the address it was asked
      // for. A frame that loads the shown page's address is not the top.
      window->hostLoad = false;
      window->hostDecided = true;
      navigation.mainFrame = true;
    } else {
      // A navigation a document started: told as a frame's (the top
      // frame's is told again when its load starts). Who asked is the
      // engine's word: a notice of the top frame for this destination says
      // the top page (or a document of its origin) did; a frame's own
      // notice says the frame did; none says a document of another origin
      // asked, for the top frame or for a frame.
      navigation.mainFrame = false;
      bool topAsked = false;
      bool frameAsked = false;
      for (const auto& [top, destination] : notices) {
        if (destination != navigation.uri) continue;
        (top ? topAsked : frameAsked) = true;
      }
      navigation.askedByOtherOrigin = !topAsked && !frameAsked;
      if (!frameAsked || topAsked) window->lastAskedByTopPage = topAsked;
    }
    if (navigation.mainFrame) window->announced = navigation.uri;
    auto handler = window->events.onNavigationStarting;
    if (!handler(navigation)) return FALSE;
    if (navigation.mainFrame) {
      window->announced.clear();
      window->hostDecided = false;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Content-Disposition's type is "attachment" (any case, parameters after).
  static bool IsAttachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition =
        headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    if (disposition == nullptr) return false;
    while (*disposition == ' ' || *disposition == '\t') ++disposition;
    constexpr const char kAttachment[] = "attachment";
    constexpr std::size_t kLength = sizeof(kAttachment) - 1;
    return g_ascii_strncasecmp(disposition, kAttachment, kLength) == 0 &&
           (disposition[kLength] == '\0' || disposition[kLength] == ';' || disposition[kLength] == ' ' ||
            disposition[kLength] == '\t');
  }

  // Whatever starts a download in the context (a link's download
  // attribute, a script): cancelled before it chooses a file.
  static void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  static void OnTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    const char* title = webkit_web_view_get_title(view);
    if (auto handler = window->events.onTitleChanged) handler(title != nullptr ? title : "");
  }

  static void OnFavicon(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    cairo_surface_t* surface = webkit_web_view_get_favicon(view);
    auto handler = window->events.onFavicon;
    if (surface == nullptr || !handler) return;
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    if (width <= 0 || height <= 0) return;
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
    if (pixbuf == nullptr) return;
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr) != FALSE;
    g_object_unref(pixbuf);
    if (!saved) return;
    std::vector<unsigned char> png(reinterpret_cast<unsigned char*>(buffer),
                                   reinterpret_cast<unsigned char*>(buffer) + size);
    g_free(buffer);
    const char* uri = webkit_web_view_get_uri(view);
    handler(uri != nullptr ? uri : "", png);
  }

  static gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
    if (webkit_authentication_request_get_scheme(request) != WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED) {
      return FALSE;
    }
    auto* window = static_cast<HostWindow*>(data);
    std::vector<LoadedCertificate> loaded = LoadClientCertificates(window->backend->certificateFolder_);
    BrowserCertificateRequest asked;
    asked.host = webkit_authentication_request_get_host(request) != nullptr
                     ? webkit_authentication_request_get_host(request)
                     : "";
    asked.port = webkit_authentication_request_get_port(request);
    for (const LoadedCertificate& candidate : loaded) asked.candidates.push_back(candidate.description);
    int chosen = -1;
    if (auto handler = window->events.onClientCertificate) chosen = handler(asked);
    WebKitCredential* credential = nullptr;
    if (chosen >= 0 && static_cast<std::size_t>(chosen) < loaded.size()) {
      credential = webkit_credential_new_for_certificate(loaded[static_cast<std::size_t>(chosen)].certificate,
                                                         WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
    }
    // Without a credential the handshake goes on without a certificate.
    webkit_authentication_request_authenticate(request, credential);
    if (credential != nullptr) webkit_credential_free(credential);
    for (LoadedCertificate& candidate : loaded) g_object_unref(candidate.certificate);
    return TRUE;
  }

  // A navigation notice of one of the view's documents (the engine's
  // "navigate" event, NavigationNoticeScript): kept for the decision that
  // follows it.
  static void OnNavigationNotice(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    KeepScriptContext(value);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const std::string notice = text != nullptr ? text : "";
    g_free(text);
    if (notice.empty() || (notice[0] != 'T' && notice[0] != 'F')) return;
    if (window->notices.size() >= kMaxNavigationNotices) window->notices.erase(window->notices.begin());
    window->notices.emplace_back(notice[0] == 'T', notice.substr(1));
  }

  // Every frame of every page reports its navigations (our world only).
  static void AddNavigationNotices(WebKitUserContentManager* content) {
    WebKitUserScript* script = webkit_user_script_new_for_world(
        NavigationNoticeScript(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kNavigationWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // The engine fires the navigation API's events only with the API on; it
  // is off by default in this engine. Without it no navigation a page
  // starts is known to be the top page's: such loads are then taken as a
  // foreign page's (no login ends through them), and the error output says
  // why once.
  static void EnableNavigationApi(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    bool found = false;
    for (gsize i = 0; features != nullptr && i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (std::strcmp(webkit_feature_get_identifier(feature), "NavigationAPI") == 0) {
        webkit_settings_set_feature_enabled(settings, feature, TRUE);
        found = true;
      }
    }
    if (features != nullptr) webkit_feature_list_unref(features);
    static bool told = false;
    if (!found && !std::exchange(told, true)) {
      std::fprintf(stderr, "browser host: the engine has no navigation API; no page's own navigation can end a login\n");
    }
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    auto handler = window->events.onMessage;
    if (!handler || window->view == nullptr) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    KeepScriptContext(value);
    // Only the shim's messages: they are texts that begin with the key.
    if (window->messageKey.empty() || value == nullptr || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    const std::string_view posted = text != nullptr ? text : "";
    const bool ours = posted.substr(0, window->messageKey.size()) == window->messageKey;
    BrowserMessage message;
    if (ours) message.text = std::string(posted.substr(window->messageKey.size()));
    g_free(text);
    if (!ours) return;
    const char* uri = webkit_web_view_get_uri(window->view);
    message.topUri = uri != nullptr ? uri : "";
    handler(message);
  }

  static void OnScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      const std::string reason = error != nullptr ? error->message : "no result";
      g_clear_error(&error);
      if (*done) (*done)(false, reason);
      return;
    }
    KeepScriptContext(value);
    if (!*done) {
      // Nobody reads the result: what the page made of it stays there.
      g_object_unref(value);
      return;
    }
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
      gchar* text = jsc_value_to_json(value, 0);
      if (text != nullptr) json = text;
      g_free(text);
    }
    g_object_unref(value);
    if (*done) (*done)(true, json);
  }

  // The engine goes on with the view after this signal (it has queued work
  // of its own for it): what the handlers do, closing and destroying the
  // window among it, runs from the loop once the signal has returned.
  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    WebKitBackend* self = window->backend;
    const BrowserWindowId id = window->id;
    const char* text = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                            : "ended by the host";
    self->Post([self, id, text] {
      HostWindow* found = self->Find(id);
      if (found == nullptr) return;
      if (auto handler = found->events.onWebProcessEnded) handler(text);
      found = self->Find(id);
      if (found == nullptr) return;
      if (found->viewReady) {
        std::exchange(found->viewReady, nullptr)(kEngineFailed);
        return;
      }
      if (auto failure = found->spec.onFailure) failure();
    });
  }

  // The extra CA (test builds): a server certificate it signed is allowed
  // for its own host and the load made again; anything else stays refused.
  // The engine ends the refused load only after this signal: the load is made
  // again once it has ended (from the loop, not inside the engine's own
  // handling of the failure, which could cancel a load started there).
  static gboolean OnTlsErrors(WebKitWebView*, gchar* failingUri, GTlsCertificate* certificate,
                              GTlsCertificateFlags, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    WebKitBackend* self = window->backend;
    GUri* uri = failingUri != nullptr ? g_uri_parse(failingUri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    // The certificate must name the failing host, as a certificate of the
    // system's CAs must: the extra CA widens whom we trust, never the name
    // check.
    GSocketConnectable* identity =
        uri != nullptr && g_uri_get_host(uri) != nullptr ? g_network_address_new(g_uri_get_host(uri), 443) : nullptr;
    const bool trusted = self->extraCa_ != nullptr && certificate != nullptr && identity != nullptr &&
                         g_tls_certificate_verify(certificate, identity, self->extraCa_) == 0;
    if (identity != nullptr) g_object_unref(identity);
    if (!trusted) {
      if (uri != nullptr) g_uri_unref(uri);
      // The default stays: the load fails.
      if (auto handler = window->events.onTlsError) handler(failingUri != nullptr ? failingUri : "");
      return FALSE;
    }
    webkit_web_context_allow_tls_certificate_for_host(self->context_, certificate, g_uri_get_host(uri));
    g_uri_unref(uri);
    return ScheduleTlsRetry(window, failingUri, 0) ? TRUE : FALSE;
  }

  // With the extra CA, the engine now and then reports the refusal of the
  // server's certificate as a cancelled load ("Operation was cancelled",
  // before any TLS signal) when the machine is loaded, and again for loads
  // made at once after it: such a top-frame load over https that the host
  // did not stop is made again after a growing pause (bounded), until the
  // certificate reaches OnTlsErrors.
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* failingUri, GError* error,
                               gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    if (window->backend->extraCa_ == nullptr || window->stopped || event != WEBKIT_LOAD_STARTED ||
        failingUri == nullptr || error == nullptr || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_ascii_strncasecmp(failingUri, "https:", 6) != 0) {
      return FALSE;
    }
    const unsigned pause = std::min(100u << std::min(window->tlsRetries, 5u), 2000u);
    return ScheduleTlsRetry(window, failingUri, pause) ? TRUE : FALSE;
  }

  static bool ScheduleTlsRetry(HostWindow* window, const char* failingUri, unsigned delayMs) {
    constexpr unsigned kMaxTlsRetries = 8;
    if (window->tlsRetries >= kMaxTlsRetries) return false;
    ++window->tlsRetries;
    window->tlsRetry = failingUri;
    window->tlsRetryDelayMs = delayMs;
    return true;
  }

  // The failed load has ended: the same address again (a timer of the
  // window, gone with it), unless the host has loaded or stopped meanwhile
  // (which clears the retry) or another load is under way.
  static void RetryAfterTlsFailure(HostWindow* window) {
    WebKitBackend* self = window->backend;
    const BrowserWindowId id = window->id;
    const std::string uri = window->tlsRetry;
    self->StartTimer(id, kTlsRetryTimer, window->tlsRetryDelayMs, [self, id, uri] {
      HostWindow* found = self->Find(id);
      if (found == nullptr || found->view == nullptr || found->tlsRetry != uri) return;
      found->tlsRetry.clear();
      if (webkit_web_view_is_loading(found->view)) return;
      found->hostLoad = true;
      webkit_web_view_load_uri(found->view, uri.c_str());
    });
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
  std::function<void()> displayLost_;  // until Open hands it to OnDisplayIoError
  WebKitWebContext* context_ = nullptr;
  GTlsCertificate* extraCa_ = nullptr;
  std::unique_ptr<BrowserCookies> cookies_;  // over context_'s cookie manager, made on first use
  std::string certificateFolder_;
  BrowserWindowId nextId_ = 0;
  bool shuttingDown_ = false;  // windows are destroyed at once
  std::map<BrowserWindowId, std::unique_ptr<HostWindow>> windows_;
  std::map<std::string, std::unique_ptr<SchemeServer>> schemes_;  // what the context's schemes call
};

}  // namespace

std::unique_ptr<BrowserBackend> MakeWebKitBrowserBackend() { return std::make_unique<WebKitBackend>(); }

}  // namespace platform
