// The login panel's browser host: one user-interface thread that owns every
// browser window of the process and the one web context they share.
//
// The toolkit (GTK 3 with WebKitGTK in the real backend) is initialised on
// that thread and used only there; the threads of the program never touch a
// window. They hand the thread closures: each request gets its own
// completion, a deadline, and fails at once when the thread is gone, so no
// caller waits on a window that can no longer answer. The program's main
// thread never iterates GLib's default main context: the UI thread does.
//
// Window ids are numbers the backend gives out (0 = none); a request for a
// window that is gone does nothing (and answers false where it answers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class BrowserCookies;

using BrowserWindowId = std::uint64_t;

struct BrowserRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The web context's set-up, settled once per process.
struct BrowserContextOptions {
  std::string dataFolder;   // the user's private folder (0700, checked by the caller)
  std::string cookieFile;   // inside it, mode 0600 (made by the caller)
  std::string language;     // BCP-47 tag ("en-US"); empty: the engine's default
  std::string extraCaFile;  // a PEM bundle trusted besides the system store (test builds only)
  // The user's client certificates: the PEM (certificate and key) and
  // PKCS#12 files of this folder, which must be the user's own and closed to
  // others (0700, no link); empty or refused: none are offered.
  std::string clientCertificateFolder;
  // Where the engine keeps the pages' icons; empty: no icons.
  std::string faviconFolder;
};

// A navigation about to start. The top frame's navigations that the host
// started or that a redirect continues are told before their request leaves
// (cancellable); a navigation the page starts itself may belong to a subframe
// and is told with mainFrame false; when it is the top frame's, it is told
// again with started true, first without an address when its load begins,
// then with it when the top frame commits to it (its request has left;
// cancelling it then stops the load).
//
// `from` is where the top frame's navigation comes from, the road a login
// checks: for a redirect, the address whose answer redirected it; when a
// load the page started begins (started, no address yet), the page that
// started it; empty otherwise (or when the engine does not say).
//
// Frames are told apart, and who asked for a navigation a document started
// is told, by the engine's own word, never by comparing addresses: the host's
// own loads are the top frame's; a document's navigation is told as a frame's
// with `askedByOtherOrigin` when the engine did not say that the document
// that asked is of the frame's origin (for the top frame: the top page's);
// the top frame's load it then starts comes from the shown page only when
// the engine said the top page asked for it (`from` empty otherwise).
struct BrowserNavigation {
  std::string uri;
  bool mainFrame = true;
  bool redirect = false;
  bool started = false;
  std::string from;
  bool askedByOtherOrigin = false;
};

// A message a page posted with window.chrome.webview.postMessage (a text;
// anything else arrives as empty text). Only the shim's messages arrive, so
// only from the top frame of a page the scripts were set for; what a frame
// or another page posts to the engine's handler itself is dropped. topUri is
// the view's own address when it arrived, not what the page says about
// itself.
struct BrowserMessage {
  std::string text;
  std::string topUri;
};

// A client certificate of the user's folder that can answer a server's
// request (it holds a private key).
struct BrowserClientCertificate {
  std::string file;     // its name in the folder
  std::string subject;  // distinguished names as text
  std::string issuer;
};

struct BrowserCertificateRequest {
  std::string host;
  unsigned port = 0;
  std::vector<BrowserClientCertificate> candidates;
};

// What a window's page does, told on the UI thread. Any may be empty.
struct BrowserViewEvents {
  // True cancels the navigation.
  std::function<bool(const BrowserNavigation&)> onNavigationStarting;
  std::function<void(const std::string& uri)> onLoadCommitted;
  std::function<void(const std::string& uri)> onLoadFinished;
  std::function<void(const std::string& title)> onTitleChanged;
  std::function<void(const BrowserMessage&)> onMessage;
  // The candidate to present (its index), or -1: none is sent.
  std::function<int(const BrowserCertificateRequest&)> onClientCertificate;
  // The server's certificate was refused; the load fails.
  std::function<void(const std::string& uri)> onTlsError;
  // The page's icon changed: the new one as PNG.
  std::function<void(const std::string& pageUri, const std::vector<unsigned char>& png)> onFavicon;
  // The page's web process ended (crash, memory, the host); onFailure of the
  // window follows.
  std::function<void(const std::string& reason)> onWebProcessEnded;
};

// A new top-level window: created hidden.
struct BrowserWindowSpec {
  std::string title;
  int width = 0;   // in the toolkit's units (the monitor's integer scale is the toolkit's)
  int height = 0;
  BrowserWindowId parent = 0;  // transient for this window, 0 for none
  bool keepAbove = false;
  std::string iconName;        // a themed icon name; empty for none
  // The person asks to close the window (title-bar button, window manager).
  // The window stays until the handler destroys it.
  std::function<void()> onCloseRequest;
  // The window's web view failed (its web process ended, its creation failed).
  std::function<void()> onFailure;
};

// The toolkit's calls. Every operation but Post runs on the UI thread only.
class BrowserBackend {
 public:
  using Done = std::function<void(int)>;
  virtual ~BrowserBackend() = default;

  // First call on the UI thread: opens the display. False without one.
  virtual bool Open() = 0;
  // Set before Open: runs on the UI thread when the display's connection is
  // lost (the window manager killed the client, the X server ended). The
  // backend has said why on the error output; the thread never comes back
  // from the call that met the loss (see BrowserHost).
  virtual void SetDisplayLostHandler(std::function<void()> /*handler*/) {}
  // Runs the loop (posted closures, timers, the toolkit's events) until Quit.
  virtual void Run() = 0;
  virtual void Quit() = 0;
  // Any thread: runs `task` on the UI thread's loop.
  virtual void Post(std::function<void()> task) = 0;
  // After the loop: runs or drops what was posted (the host has made them
  // no-ops) and destroys every window.
  virtual void Shutdown() = 0;

  // The engine's version ("2.50.6"); the desktop's text resolution (96 when
  // none is set).
  virtual std::string Version() = 0;
  virtual unsigned TextDpi() = 0;

  // The one web context; false with a reason when it cannot be made.
  virtual bool StartContext(const BrowserContextOptions& options, std::string& error) = 0;

  virtual BrowserWindowId CreateWindow(const BrowserWindowSpec& spec) = 0;
  virtual void DestroyWindow(BrowserWindowId window) = 0;
  // The window's web view (window 0: a view without a window, to see that
  // the engine starts). `done` gets 0 once its engine has loaded a blank
  // page, or a negative number when it cannot start.
  virtual void CreateView(BrowserWindowId window, Done done) = 0;
  virtual bool Navigate(BrowserWindowId window, const std::string& uri) = 0;
  virtual bool LoadHtml(BrowserWindowId window, const std::string& html) = 0;
  virtual void StopLoading(BrowserWindowId window) = 0;
  // The view's address and its document's title ("" without a view).
  virtual std::string Uri(BrowserWindowId window) = 0;
  virtual std::string Title(BrowserWindowId window) = 0;
  virtual void SetViewEvents(BrowserWindowId window, BrowserViewEvents events) = 0;
  // Runs `script` in the top frame; `done` gets true and the result as JSON
  // text ("null" for undefined), or false and the error's text.
  using ScriptDone = std::function<void(bool ok, const std::string& result)>;
  virtual void EvaluateScript(BrowserWindowId window, const std::string& script, ScriptDone done) = 0;
  // From the next page on, the view's top frame runs the message shim and
  // then `scripts` at document start, on pages that match one of
  // `allowedPatterns` ("https://host/*") only; replaces what was set before.
  virtual void SetPageScripts(BrowserWindowId window, const std::vector<std::string>& scripts,
                              const std::vector<std::string>& allowedPatterns) = 0;
  // The window's icon from a PNG image; false when it cannot be read.
  virtual bool SetIconPng(BrowserWindowId window, const std::vector<unsigned char>& png) = 0;

  virtual void SetTitle(BrowserWindowId window, const std::string& title) = 0;
  virtual void Resize(BrowserWindowId window, int width, int height) = 0;
  virtual void Move(BrowserWindowId window, int x, int y) = 0;
  // Position and size; a window that is gone gives all zero.
  virtual BrowserRect Frame(BrowserWindowId window) = 0;
  // The full rectangle of the monitor nearest to the window.
  virtual BrowserRect MonitorOf(BrowserWindowId window) = 0;
  virtual void Show(BrowserWindowId window, bool activate) = 0;
  virtual void Hide(BrowserWindowId window) = 0;
  virtual bool IsVisible(BrowserWindowId window) = 0;
  virtual void SetKeepAbove(BrowserWindowId window, bool above) = 0;
  virtual void SetModal(BrowserWindowId window, bool modal) = 0;
  virtual void SetSensitive(BrowserWindowId window, bool sensitive) = 0;
  // One-shot timers by (window, id): starting an id again replaces it; a
  // window's timers end with it.
  virtual void StartTimer(BrowserWindowId window, int id, unsigned milliseconds, std::function<void()> fire) = 0;
  virtual void KillTimer(BrowserWindowId window, int id) = 0;

  // The web context's cookie jar (platform/browser_cookies.h), owned by the
  // backend; null before the context starts or when the backend has none.
  virtual BrowserCookies* Cookies() { return nullptr; }

  // Pages under `scheme` ("res") served by the program itself: `serve` gets
  // the whole address and gives the bytes and their MIME type, or false (the
  // load fails). For the one web context, once per scheme; false before the
  // context starts or when the scheme is taken.
  using SchemeServer = std::function<bool(const std::string& uri, std::string& bytes, std::string& mimeType)>;
  virtual bool ServeScheme(const std::string& /*scheme*/, SchemeServer /*serve*/) { return false; }
  // The view neither reloads on F5 nor opens its context menu (the right
  // button's presses reach neither the engine nor the page).
  virtual void SwallowReloadAndContextMenu(BrowserWindowId /*window*/) {}
  // The view's zoom level (1.0: the page's own size).
  virtual void SetZoom(BrowserWindowId /*window*/, double /*level*/) {}
  virtual double Zoom(BrowserWindowId /*window*/) { return 1.0; }
  // The user agent the view sends from its next request on; empty: the
  // engine's own.
  virtual void SetUserAgent(BrowserWindowId /*window*/, const std::string& /*agent*/) {}
  // The window's icon from straight RGBA pixels (rows from the top); false
  // when the size does not match the pixels.
  virtual bool SetIconRgba(BrowserWindowId /*window*/, int /*width*/, int /*height*/,
                           const std::vector<std::uint8_t>& /*rgba*/) {
    return false;
  }
  // The work area (the monitor less panels and docks) of the monitor nearest
  // to the window.
  virtual BrowserRect WorkAreaOf(BrowserWindowId window) { return MonitorOf(window); }
};

// The WebKitGTK backend (platform/browser_host_webkit.cpp, library
// platform_browser).
std::unique_ptr<BrowserBackend> MakeWebKitBrowserBackend();

// How a request ended.
struct BrowserCallResult {
  enum Status { kDone, kGone, kTimedOut };
  Status status = kGone;
  int value = 0;  // what the request answered when kDone
  bool Done() const { return status == kDone; }
};

class BrowserHost {
 public:
  using Factory = std::function<std::unique_ptr<BrowserBackend>()>;
  // A request's completion: call it once, on the UI thread.
  using Completion = std::function<void(int)>;

  explicit BrowserHost(Factory factory);
  // Ends the UI thread and joins it.
  ~BrowserHost();
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Starts the UI thread, once: true when it runs with a display. When the
  // display cannot be opened the thread has ended (joined) before this
  // returns, and every later call answers false at once.
  bool Start(std::chrono::milliseconds deadline);
  bool Alive() const;
  bool IsUiThread() const;

  // Runs `task` on the UI thread and waits for its completion, at most
  // `deadline`. The task owns what it captures: after a time-out the caller
  // is gone while the task may still run (it is skipped when it has not
  // started yet). kGone at once when the thread has ended or ends meanwhile.
  BrowserCallResult CallAsync(std::function<void(BrowserBackend&, Completion)> task,
                              std::chrono::milliseconds deadline);
  // The same for a task that answers at once.
  BrowserCallResult Call(std::function<int(BrowserBackend&)> task, std::chrono::milliseconds deadline);
  // Runs `task` on the UI thread without waiting; false when the thread is
  // gone (the task is then dropped unrun).
  bool Post(std::function<void(BrowserBackend&)> task);

  // Ends the loop and joins the thread (not from the UI thread). Pending
  // requests end with kGone; the end hooks run on the UI thread first.
  //
  // When the display's connection was lost the host ended at once (pending
  // requests kGone, later calls false, no end hooks: they would touch the
  // windows); the UI thread stays for the process's life inside the
  // toolkit's call that met the loss, so Stop does not wait for it and the
  // backend it is inside is left to the process's end.
  void Stop();
  // Runs on the UI thread when its loop ends (after a Stop or a Quit of the
  // backend), before the windows go: release what waits on them.
  void AddEndHook(std::function<void()> hook);

  // Set by the UI thread once the display is open.
  std::string Version() const;
  unsigned TextDpi() const;

 private:
  struct Request;
  void Run();
  void DisplayLost();

  Factory factory_;
  std::unique_ptr<BrowserBackend> backend_;  // made and used by the UI thread
  std::thread thread_;
  std::thread::id uiThread_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  enum class State { kNew, kStarting, kRunning, kEnded } state_ = State::kNew;
  std::set<std::shared_ptr<Request>> pending_;
  std::vector<std::function<void()>> endHooks_;
  bool displayLost_ = false;
  std::string version_;
  unsigned textDpi_ = 96;
};

}  // namespace platform
