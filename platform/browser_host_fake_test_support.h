// A scripted browser backend for tests: windows are records, the loop is a
// queue, and the script says whether a display opens, how a view's creation
// ends (at once, with a failure, after a stall of the UI thread) and what the
// monitor and the desktop's resolution are. Tests read what the UI thread did
// through Snapshot, and fire timers and close requests by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser_host.h"

namespace platform::browser_testing {

struct FakeWindow {
  BrowserWindowSpec spec;
  BrowserRect frame;
  bool visible = false;
  bool keepAbove = false;
  bool modal = false;
  bool sensitive = true;
  bool hasView = false;
  std::vector<std::string> loads;  // "uri:<uri>", "html:<text>", "stop"
  std::map<int, std::function<void()>> timers;
  std::map<int, unsigned> timerDelays;
  std::string uri;    // what Uri answers (a test sets it as a page would)
  std::string title;  // what Title answers
  BrowserViewEvents events;
  std::vector<std::string> scripts;  // every script evaluated, in order
  std::vector<std::string> pageScripts;
  std::vector<std::string> allowedPatterns;
  std::vector<unsigned char> icon;  // the last icon set
  bool swallowsReloadAndMenu = false;
  double zoom = 1.0;
  std::string userAgent;
};

// What the fake does; shared with the test, which may change it between
// requests.
struct FakeScript {
  std::mutex mutex;  // guards everything below
  bool displayOpens = true;
  unsigned textDpi = 96;
  BrowserRect monitor{0, 0, 1280, 1024};
  std::string version = "2.50.6";
  bool contextStarts = true;
  int viewFailure = 0;                        // a negative number fails every view creation
  std::chrono::milliseconds viewStall{0};     // the UI thread hangs this long in a creation
  int failNextViews = 0;                      // only the next N creations fail
  BrowserContextOptions context;              // what StartContext was given
  int contextStartCount = 0;
  std::map<BrowserWindowId, FakeWindow> windows;
  std::vector<BrowserWindowId> destroyed;
  int viewsCreated = 0;
  BrowserCookies* cookies = nullptr;  // the jar the backend offers (browser_cookies_fake_test_support.h)
  // What an evaluated script answers: by a text it contains, else "null".
  std::map<std::string, std::string> scriptResults;
  // While set, the engine is busy: evaluated scripts get no answer (kept
  // here, unanswered).
  bool holdScripts = false;
  std::vector<BrowserBackend::ScriptDone> heldScripts;
  // The schemes the program serves, and the work area (empty: the monitor).
  std::map<std::string, BrowserBackend::SchemeServer> schemes;
  BrowserRect workArea;
};

class FakeBrowserBackend : public BrowserBackend {
 public:
  explicit FakeBrowserBackend(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}

  bool Open() override {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->displayOpens;
  }
  void Run() override {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(queueMutex_);
        queueChanged_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      if (quit_ && QueueEmpty()) return;
    }
  }
  void Quit() override {
    const std::lock_guard<std::mutex> lock(queueMutex_);
    quit_ = true;
    queueChanged_.notify_all();
  }
  void Post(std::function<void()> task) override {
    const std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(task));
    queueChanged_.notify_all();
  }
  void Shutdown() override {
    std::deque<std::function<void()>> rest;
    {
      const std::lock_guard<std::mutex> lock(queueMutex_);
      rest.swap(queue_);
    }
    for (auto& task : rest) task();
    const std::lock_guard<std::mutex> lock(script_->mutex);
    for (auto& [id, window] : script_->windows) script_->destroyed.push_back(id);
    script_->windows.clear();
  }
  std::string Version() override {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->version;
  }
  unsigned TextDpi() override {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->textDpi;
  }
  bool StartContext(const BrowserContextOptions& options, std::string& error) override {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->contextStartCount;
    script_->context = options;
    if (!script_->contextStarts) error = "scripted failure";
    return script_->contextStarts;
  }
  BrowserWindowId CreateWindow(const BrowserWindowSpec& spec) override {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    const BrowserWindowId id = ++nextId_;
    FakeWindow& window = script_->windows[id];
    window.spec = spec;
    window.frame = {0, 0, spec.width, spec.height};
    window.keepAbove = spec.keepAbove;
    return id;
  }
  void DestroyWindow(BrowserWindowId id) override {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    if (script_->windows.erase(id) != 0) script_->destroyed.push_back(id);
  }
  void CreateView(BrowserWindowId id, Done done) override {
    std::chrono::milliseconds stall;
    int failure;
    {
      const std::lock_guard<std::mutex> lock(script_->mutex);
      stall = script_->viewStall;
      failure = script_->viewFailure;
      if (script_->failNextViews > 0) {
        --script_->failNextViews;
        failure = -2147467259;  // E_FAIL
      }
      ++script_->viewsCreated;
    }
    if (stall.count() > 0) std::this_thread::sleep_for(stall);
    if (failure == 0) {
      const std::lock_guard<std::mutex> lock(script_->mutex);
      auto found = script_->windows.find(id);
      if (found != script_->windows.end()) found->second.hasView = true;
    }
    done(failure);
  }
  bool Navigate(BrowserWindowId id, const std::string& uri) override { return Load(id, "uri:" + uri); }
  bool LoadHtml(BrowserWindowId id, const std::string& html) override { return Load(id, "html:" + html); }
  void StopLoading(BrowserWindowId id) override { Load(id, "stop"); }
  void SetTitle(BrowserWindowId id, const std::string& title) override {
    With(id, [&](FakeWindow& w) { w.spec.title = title; });
  }
  std::string Uri(BrowserWindowId id) override {
    std::string uri;
    With(id, [&](FakeWindow& w) { uri = w.uri; });
    return uri;
  }
  std::string Title(BrowserWindowId id) override {
    std::string title;
    With(id, [&](FakeWindow& w) { title = w.title; });
    return title;
  }
  void SetViewEvents(BrowserWindowId id, BrowserViewEvents events) override {
    With(id, [&](FakeWindow& w) { w.events = std::move(events); });
  }
  void EvaluateScript(BrowserWindowId id, const std::string& script, ScriptDone done) override {
    bool found = false;
    std::string result = "null";
    With(id, [&](FakeWindow& w) {
      found = w.hasView;
      if (found) w.scripts.push_back(script);
    });
    {
      const std::lock_guard<std::mutex> lock(script_->mutex);
      for (const auto& [text, answer] : script_->scriptResults) {
        if (script.find(text) != std::string::npos) result = answer;
      }
      if (script_->holdScripts && found) {
        script_->heldScripts.push_back(std::move(done));
        return;
      }
    }
    // Answers later, from the loop, as the engine does.
    if (done) {
      Post([done = std::move(done), found, result] { done(found, found ? result : "no web view"); });
    }
  }
  void SetPageScripts(BrowserWindowId id, const std::vector<std::string>& scripts,
                      const std::vector<std::string>& allowedPatterns) override {
    With(id, [&](FakeWindow& w) {
      w.pageScripts = scripts;
      w.allowedPatterns = allowedPatterns;
    });
  }
  bool SetIconPng(BrowserWindowId id, const std::vector<unsigned char>& png) override {
    bool found = false;
    With(id, [&](FakeWindow& w) {
      found = !png.empty();
      if (found) w.icon = png;
    });
    return found;
  }
  void Resize(BrowserWindowId id, int width, int height) override {
    With(id, [&](FakeWindow& w) {
      w.frame.width = width;
      w.frame.height = height;
    });
  }
  void Move(BrowserWindowId id, int x, int y) override {
    With(id, [&](FakeWindow& w) {
      w.frame.x = x;
      w.frame.y = y;
    });
  }
  BrowserRect Frame(BrowserWindowId id) override {
    BrowserRect frame;
    With(id, [&](FakeWindow& w) { frame = w.frame; });
    return frame;
  }
  BrowserRect MonitorOf(BrowserWindowId) override {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->monitor;
  }
  void Show(BrowserWindowId id, bool) override { With(id, [](FakeWindow& w) { w.visible = true; }); }
  void Hide(BrowserWindowId id) override { With(id, [](FakeWindow& w) { w.visible = false; }); }
  bool IsVisible(BrowserWindowId id) override {
    bool visible = false;
    With(id, [&](FakeWindow& w) { visible = w.visible; });
    return visible;
  }
  void SetKeepAbove(BrowserWindowId id, bool above) override { With(id, [&](FakeWindow& w) { w.keepAbove = above; }); }
  void SetModal(BrowserWindowId id, bool modal) override { With(id, [&](FakeWindow& w) { w.modal = modal; }); }
  void SetSensitive(BrowserWindowId id, bool sensitive) override {
    With(id, [&](FakeWindow& w) { w.sensitive = sensitive; });
  }
  void StartTimer(BrowserWindowId id, int timer, unsigned milliseconds, std::function<void()> fire) override {
    With(id, [&](FakeWindow& w) {
      w.timers[timer] = std::move(fire);
      w.timerDelays[timer] = milliseconds;
    });
  }
  void KillTimer(BrowserWindowId id, int timer) override {
    With(id, [&](FakeWindow& w) {
      w.timers.erase(timer);
      w.timerDelays.erase(timer);
    });
  }
  BrowserCookies* Cookies() override {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->cookies;
  }
  bool ServeScheme(const std::string& scheme, SchemeServer serve) override {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->schemes.emplace(scheme, std::move(serve)).second;
  }
  bool SetIconRgba(BrowserWindowId id, int width, int height, const std::vector<std::uint8_t>& rgba) override {
    if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return false;
    bool found = false;
    With(id, [&](FakeWindow& w) {
      found = true;
      w.icon.assign(rgba.begin(), rgba.end());
    });
    return found;
  }
  void SwallowReloadAndContextMenu(BrowserWindowId id) override {
    With(id, [](FakeWindow& w) { w.swallowsReloadAndMenu = true; });
  }
  void SetZoom(BrowserWindowId id, double level) override { With(id, [&](FakeWindow& w) { w.zoom = level; }); }
  double Zoom(BrowserWindowId id) override {
    double zoom = 1.0;
    With(id, [&](FakeWindow& w) { zoom = w.zoom; });
    return zoom;
  }
  void SetUserAgent(BrowserWindowId id, const std::string& agent) override {
    With(id, [&](FakeWindow& w) { w.userAgent = agent; });
  }
  BrowserRect WorkAreaOf(BrowserWindowId) override {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->workArea.width > 0 ? script_->workArea : script_->monitor;
  }

 private:
  bool QueueEmpty() {
    const std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.empty();
  }
  bool Load(BrowserWindowId id, const std::string& what) {
    bool found = false;
    With(id, [&](FakeWindow& w) {
      found = w.hasView;
      if (found) w.loads.push_back(what);
    });
    return found;
  }
  template <class F>
  void With(BrowserWindowId id, F&& f) {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    auto found = script_->windows.find(id);
    if (found != script_->windows.end()) f(found->second);
  }

  std::shared_ptr<FakeScript> script_;
  BrowserWindowId nextId_ = 0;
  std::mutex queueMutex_;  // guards queue_ and quit_
  std::condition_variable queueChanged_;
  std::deque<std::function<void()>> queue_;
  std::atomic<bool> quit_{false};
};

// Runs `action` on the host's UI thread (for a test's hand on the fake: a
// timer that fires, a close button pressed) and waits for it.
inline bool RunOnUi(BrowserHost& host, std::function<void(BrowserBackend&)> action) {
  return host
      .Call(
          [action = std::move(action)](BrowserBackend& backend) {
            action(backend);
            return 0;
          },
          std::chrono::seconds(30))
      .Done();
}

// A window's close request or timer, fired on the UI thread as the toolkit
// would fire it.
inline bool PressClose(BrowserHost& host, const std::shared_ptr<FakeScript>& script, BrowserWindowId id) {
  return RunOnUi(host, [script, id](BrowserBackend&) {
    std::function<void()> close;
    {
      const std::lock_guard<std::mutex> lock(script->mutex);
      auto found = script->windows.find(id);
      if (found != script->windows.end()) close = found->second.spec.onCloseRequest;
    }
    if (close) close();
  });
}

// A window's page events, fired on the UI thread as the engine would fire
// them: `fire` gets the window's handlers (copies) and the backend.
inline bool FireEvent(BrowserHost& host, const std::shared_ptr<FakeScript>& script, BrowserWindowId id,
                      std::function<void(const BrowserViewEvents&, BrowserBackend&)> fire) {
  return RunOnUi(host, [script, id, fire = std::move(fire)](BrowserBackend& backend) {
    BrowserViewEvents events;
    {
      const std::lock_guard<std::mutex> lock(script->mutex);
      auto found = script->windows.find(id);
      if (found == script->windows.end()) return;
      events = found->second.events;
    }
    fire(events, backend);
  });
}

inline bool FireTimer(BrowserHost& host, const std::shared_ptr<FakeScript>& script, BrowserWindowId id, int timer) {
  return RunOnUi(host, [script, id, timer](BrowserBackend&) {
    std::function<void()> fire;
    {
      const std::lock_guard<std::mutex> lock(script->mutex);
      auto found = script->windows.find(id);
      if (found == script->windows.end()) return;
      auto t = found->second.timers.find(timer);
      if (t == found->second.timers.end()) return;
      fire = t->second;
      found->second.timers.erase(t);
    }
    fire();
  });
}

}  // namespace platform::browser_testing
