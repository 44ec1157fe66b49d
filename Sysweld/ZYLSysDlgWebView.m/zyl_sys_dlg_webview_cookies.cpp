// The cookie exchange of the login panel (see the header).
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_cookies.h"

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "Sysweld/KX0HTTP.m/qal_http_cookie.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_cookie_text.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_simple_dlg.h"

using platform::BrowserBackend;
using platform::BrowserCookie;
using platform::BrowserCookies;
using platform::BrowserHost;
using platform::BrowserWindowId;

namespace {

ZYLSysTracer* g_trace = nullptr;

ZYLSysTracer* Trace() {
  ZYLSysTrace::CreateTracer(&g_trace, "ZYLSysDlgWebView");
  return g_trace;
}

void* Hwnd(BrowserWindowId window) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(window)); }

std::mutex g_sinkMutex;  // guards g_sink
DlgWebViewCookieSink g_sink;

ZYLSysResult File(const std::string& url, const std::string& cookieText) {
  const std::string text = "Set-Cookie: " + cookieText + "\r\n";
  DlgWebViewCookieSink sink;
  {
    const std::lock_guard<std::mutex> lock(g_sinkMutex);
    sink = g_sink;
  }
  if (sink) return sink(url.c_str(), text.c_str(), kDlgWebViewCookieFlags);
  return QALSysSetCookie(url.c_str(), text.c_str(), kDlgWebViewCookieFlags);
}

// The jar watch: touched on the UI thread only, but forgotten by the
// panel's reset from the test's thread once the UI thread has ended.
using CookieKey = std::tuple<std::string, std::string, std::string>;  // domain, path, name
struct JarWatch {
  BrowserCookies* jar = nullptr;
  std::map<CookieKey, BrowserCookie> snapshot;
  std::uint64_t generation = 0;
  bool reading = false;  // a read of the jar is out
  bool stale = false;    // the jar changed while it was
  // The panel's own delete-all is under way: the cookies it removes are not
  // the store's news (a login's preparation empties the browser and then
  // hands it the store's cookies; filing the removals would empty the store).
  bool paused = false;
  std::uint64_t epoch = 0;  // changes at each pause and resume
};
std::mutex g_watchMutex;  // guards g_watch
JarWatch g_watch;

const bool g_resetRegistered = [] {
  ZYLSysAddPanelReset([] {
    const std::lock_guard<std::mutex> lock(g_watchMutex);
    g_watch.jar = nullptr;
    g_watch.snapshot.clear();
    g_watch.reading = g_watch.stale = g_watch.paused = false;
    ++g_watch.generation;
  });
  return true;
}();

// A change the store must see: script-readable session cookies excepted
// (see the header).
bool FiledFromJar(const BrowserCookie& cookie) { return cookie.httpOnly || cookie.expires != -1; }

bool SameCookie(const BrowserCookie& a, const BrowserCookie& b) {
  return a.value == b.value && a.expires == b.expires && a.httpOnly == b.httpOnly && a.secure == b.secure &&
         a.sameSite == b.sameSite;
}

void FileJarCookie(const BrowserCookie& cookie, bool deleted) {
  const std::string url = BrowserCookieUrl(cookie);
  std::string text;
  if (deleted) {
    // The cookie left the jar (a server or a script expired it):
    // the store forgets it too.
    BrowserCookie gone = cookie;
    gone.value.clear();
    gone.expires = -1;
    text = CookieToSetCookieText(&gone, false) + "; Max-Age=0";
  } else {
    text = CookieToSetCookieText(&cookie, false);
  }
  ZYLSysTracer* trace = Trace();
  const std::string shown = QALHttpMaskForTrace(url);
  BrowserCookie named;
  named.name = cookie.name;
  const std::string cookieShown = CookieForTrace(deleted ? named : cookie);
  if (trace) {
    trace->Print("\tSimpleDlg::ICoreWebView2WebResourceResponseReceivedEventHandler QALSysSetCookie (Url=<%s> "
                 "Cookie<Set-Cookie: %s>)",
                 shown.c_str(), cookieShown.c_str());
  }
  const ZYLSysResult filed = File(url, text);
  if (filed < 0 && trace) {
    trace->ReportError(__FILE__, __LINE__,
                       "\tSimpleDlg::ICoreWebView2WebResourceResponseReceivedEventHandler QALSysSetCookie (Url=<%s> "
                       "Cookie<Set-Cookie: %s>) Error=<0x%x>",
                       shown.c_str(), cookieShown.c_str(), static_cast<unsigned>(filed));
  }
}

// The jar's cookies now: compared with the snapshot, then kept as the
// snapshot. The first read files what the jar already holds: a read of a
// jar that changes meanwhile must not take a change in unfiled.
void TakeSnapshot(std::uint64_t generation, std::uint64_t epoch, int error, const std::vector<BrowserCookie>& cookies) {
  if (error < 0) return;
  std::map<CookieKey, BrowserCookie> now;
  for (const BrowserCookie& cookie : cookies) now[{cookie.domain, cookie.path, cookie.name}] = cookie;
  std::map<CookieKey, BrowserCookie> before;
  {
    const std::lock_guard<std::mutex> lock(g_watchMutex);
    // A read that a delete-all of the panel's overlapped: the read after it
    // starts from the emptied jar.
    if (g_watch.generation != generation || g_watch.epoch != epoch) return;
    before = std::exchange(g_watch.snapshot, now);
  }
  for (const auto& [key, cookie] : now) {
    auto found = before.find(key);
    if (found != before.end() && SameCookie(found->second, cookie)) continue;
    if (FiledFromJar(cookie)) FileJarCookie(cookie, false);
  }
  for (const auto& [key, cookie] : before) {
    if (now.count(key) == 0 && FiledFromJar(cookie)) FileJarCookie(cookie, true);
  }
}

// One read of the jar at a time: changes that come while it is out cost one
// more read after it, however many they are (a page that writes thousands
// of cookies does not queue thousands of reads of a growing jar).
void ReadJar(BrowserCookies* jar, std::uint64_t generation) {
  std::uint64_t epoch;
  {
    const std::lock_guard<std::mutex> lock(g_watchMutex);
    if (g_watch.generation != generation) return;
    if (g_watch.reading || g_watch.paused) {
      g_watch.stale = true;
      return;
    }
    g_watch.reading = true;
    epoch = g_watch.epoch;
  }
  jar->AllCookies([jar, generation, epoch](int error, std::vector<BrowserCookie> cookies) {
    TakeSnapshot(generation, epoch, error, cookies);
    bool again = false;
    {
      const std::lock_guard<std::mutex> lock(g_watchMutex);
      if (g_watch.generation != generation) return;
      g_watch.reading = false;
      again = std::exchange(g_watch.stale, false);
    }
    if (again) ReadJar(jar, generation);
  });
}

// Around the panel's own delete-all of the jar: no change is filed while it
// runs, and the watch then starts again from the emptied jar.
void PauseJarWatch(BrowserCookies* jar) {
  const std::lock_guard<std::mutex> lock(g_watchMutex);
  if (g_watch.jar != jar) return;
  g_watch.paused = true;
  ++g_watch.epoch;
}

void ResumeJarWatch(BrowserCookies* jar) {
  std::uint64_t generation;
  {
    const std::lock_guard<std::mutex> lock(g_watchMutex);
    if (g_watch.jar != jar || !g_watch.paused) return;
    g_watch.paused = false;
    ++g_watch.epoch;
    g_watch.snapshot.clear();
    g_watch.stale = false;
    if (g_watch.reading) {
      // The read still out is dropped (its epoch is gone): one more follows it.
      g_watch.stale = true;
      return;
    }
    generation = g_watch.generation;
  }
  ReadJar(jar, generation);
}

std::string NormaliseSetCookie(std::string_view text) {
  text = text.substr(0, text.find("\r\n"));
  constexpr std::string_view kSet = "Set-Cookie: ";
  constexpr std::string_view kCookie = "Cookie: ";
  if (text.substr(0, kSet.size()) == kSet) return std::string(text);
  if (text.substr(0, kCookie.size()) == kCookie) return "Set-" + std::string(text);
  return std::string(kSet) + std::string(text);
}

// Runs `request` on the UI thread for the main controller's window and waits
// for its own answer: 0 or E_FAIL; the controller's result becomes 1 or 2.
int RunCookieRequest(SimpleDlg& dlg, std::function<void(BrowserBackend&, BrowserHost::Completion)> request) {
  if (ZYLSysPanelHost().IsUiThread()) {
    // A page handler that asks the store for cookies, which asks the browser:
    // the UI thread cannot wait for its own answer.
    if (ZYLSysTracer* trace = Trace()) {
      trace->ReportError(__FILE__, __LINE__, "\tSimpleDlg cookie request on the panel UI thread refused (Error=<0x%x>)",
                         static_cast<unsigned>(E_FAIL));
    }
    dlg.SetResult(2);
    return E_FAIL;
  }
  if (StartSimpleDlgThread(&dlg) < 0) {
    dlg.SetResult(2);
    return E_FAIL;
  }
  const platform::BrowserCallResult answered = ZYLSysPanelHost().CallAsync(std::move(request),
                                                                           ZYLSysPanelRequestDeadline());
  const bool good = answered.Done() && answered.value >= 0;
  dlg.SetResult(good ? 1 : 2);
  return good ? S_OK : E_FAIL;
}

}  // namespace

void SetDlgWebViewCookieSinkForTest(DlgWebViewCookieSink sink) {
  const std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = std::move(sink);
}

bool IsCookieChangeMessage(std::string_view message) {
  return message.substr(0, kCookieChangePrefix.size()) == kCookieChangePrefix;
}

namespace {

// Files the cookies of a read that `wanted` takes, each traced with `format`
// (window, URL, the cookie as name and value length).
int FileRead(BrowserWindowId window, const std::string& url, int error, const std::vector<BrowserCookie>& cookies,
             const std::function<bool(const BrowserCookie&)>& wanted, const char* format) {
  if (error < 0) return 0;
  ZYLSysTracer* trace = Trace();
  const std::string shown = QALHttpMaskForTrace(url);
  if (trace) {
    trace->Print("\tSimpleDlg::GetCookiesForQALHttpClient (HWND=<%p> / URL=<%s> NBCookies=<%d>)", Hwnd(window),
                 shown.c_str(), static_cast<int>(cookies.size()));
  }
  int filed = 0;
  for (const BrowserCookie& cookie : cookies) {
    if (!wanted(cookie)) continue;
    if (trace) trace->Print(format, Hwnd(window), shown.c_str(), CookieForTrace(cookie).c_str());
    File(url, CookieToSetCookieText(&cookie, false));
    ++filed;
  }
  return filed;
}

}  // namespace

int GetCookiesForQALHttpClient(BrowserWindowId window, const std::string& url, int error,
                               const std::vector<BrowserCookie>& cookies) {
  return FileRead(window, url, error, cookies, [](const BrowserCookie&) { return true; },
                  "\tSimpleDlg::GetCookiesForQALHttpClient (HWND=<%p> / URL=<%s> Cookies=<%s>)");
}

int CopyChangedCookie(BrowserWindowId window, const std::string& url, const std::string& name, int error,
                      const std::vector<BrowserCookie>& cookies) {
  // A session cookie written by a script stays in the browser.
  return FileRead(
      window, url, error, cookies,
      [&name](const BrowserCookie& cookie) { return cookie.name == name && cookie.expires != -1; },
      "\tSimpleDlg::OnWebMessageReceivedEventHandler (HWND=<%p> / URL=<%s> Cookies=<%s>)");
}

int SimpleDlgCookieChangeMessage(SimpleDlg& dlg, BrowserBackend& backend, const std::string& sourceUrl,
                                 const std::string& message) {
  ZYLSysTracer* trace = Trace();
  std::string oldCookies;
  std::string newCookies;
  if (message.size() > kCookieChangeMessageMax || !ParseCookieChangeMessage(message, oldCookies, newCookies)) {
    if (trace) {
      trace->ReportError(__FILE__, __LINE__,
                         "\tSimpleDlg::OnWebMessageReceivedEventHandler (HWND=<%p> / malformed cookie change of %zu "
                         "bytes)",
                         Hwnd(dlg.Window()), message.size());
    }
    return E_FAIL;
  }
  const std::optional<std::string> name = ChangedCookieName(oldCookies, newCookies);
  if (!name.has_value()) {
    // A deletion or a write of the same value: nothing new to copy.
    if (trace) {
      trace->Print("\tSimpleDlg::OnWebMessageReceivedEventHandler (HWND=<%p> / no changed cookie named)",
                   Hwnd(dlg.Window()));
    }
    return S_OK;
  }
  BrowserCookies* jar = backend.Cookies();
  if (jar == nullptr) return E_FAIL;
  const BrowserWindowId window = dlg.Window();
  jar->CookiesOf(sourceUrl, [window, sourceUrl, name = *name](int error, std::vector<BrowserCookie> cookies) {
    CopyChangedCookie(window, sourceUrl, name, error, cookies);
  });
  return S_OK;
}

void SimpleDlgWatchCookies(BrowserBackend& backend) {
  BrowserCookies* jar = backend.Cookies();
  if (jar == nullptr) return;
  std::uint64_t generation;
  {
    const std::lock_guard<std::mutex> lock(g_watchMutex);
    if (g_watch.jar == jar) return;
    g_watch.jar = jar;
    g_watch.snapshot.clear();
    g_watch.reading = g_watch.stale = g_watch.paused = false;
    generation = ++g_watch.generation;
  }
  jar->Watch([jar, generation] { ReadJar(jar, generation); });
  ReadJar(jar, generation);
}

void SimpleDlgFileJarAtLoginEnd() {
  platform::BrowserHost& host = ZYLSysPanelHost();
  if (!host.Alive()) return;
  host.CallAsync(
      [](BrowserBackend& backend, BrowserHost::Completion done) {
        BrowserCookies* jar = backend.Cookies();
        std::uint64_t generation;
        std::uint64_t epoch;
        {
          const std::lock_guard<std::mutex> lock(g_watchMutex);
          // No watch yet, or the panel's own delete-all is running (the
          // watch reads the emptied jar again after it).
          if (jar == nullptr || g_watch.jar != jar || g_watch.paused) {
            done(0);
            return;
          }
          generation = g_watch.generation;
          epoch = g_watch.epoch;
        }
        jar->AllCookies([generation, epoch, done](int error, std::vector<BrowserCookie> cookies) {
          TakeSnapshot(generation, epoch, error, cookies);
          if (error < 0) {
            if (ZYLSysTracer* trace = Trace()) {
              trace->ReportError(__FILE__, __LINE__, "\tSimpleDlgFileJarAtLoginEnd (the jar could not be read: %d)",
                                 error);
            }
          }
          done(0);
        });
      },
      ZYLSysPanelRequestDeadline());
}

int SimpleDlg::RequestCookies(const QALUnicodeString& url) {
  const std::string text = url.ToStdString();
  return RunCookieRequest(*this, [this, text](BrowserBackend& backend, BrowserHost::Completion done) {
    BrowserCookies* jar = backend.Cookies();
    if (jar == nullptr) {
      done(E_FAIL);
      return;
    }
    const BrowserWindowId window = Window();
    // Answered once the cookies are filed (the store's look-up that asked
    // for them goes on with them).
    jar->CookiesOf(text, [window, text, done](int error, std::vector<BrowserCookie> cookies) {
      GetCookiesForQALHttpClient(window, text, error, cookies);
      if (ZYLSysTracer* trace = Trace()) trace->Print("\tHandleSimpleDlgMessage WM_CUSTOM_GETCOOKIE Done!!!");
      done(error < 0 ? E_FAIL : S_OK);
    });
  });
}

int SimpleDlg::SetCookiesForQALHttpClient(const QALUnicodeString& url, const QALUnicodeString& cookieText) {
  const std::string urlText = url.ToStdString();
  const std::string line = NormaliseSetCookie(cookieText.ToStdString());
  ZYLSysTracer* trace = Trace();
  if (trace) {
    trace->Print("\tSimpleDlg::SetCookiesForQALHttpClient (HWND=<%p> / URL=%s Cookies=<%s>)", Hwnd(Window()),
                 QALHttpMaskForTrace(urlText).c_str(), CookieTextForTrace(line).c_str());
  }
  const QALHttpCookie parsed{std::string_view(urlText), std::string_view(line)};
  if (parsed.valid == 0 || !parsed.domainAccepted || parsed.name.empty()) {
    // A cookie its URL may not set (another site's domain, a public
    // suffix) or no cookie at all never reaches the browser.
    if (trace) {
      trace->ReportError(__FILE__, __LINE__, "\tSimpleDlg::SetCookiesForQALHttpClient (refused: Cookies=<%s>)",
                         CookieTextForTrace(line).c_str());
    }
    SetResult(2);
    return E_FAIL;
  }
  const BrowserCookie cookie = BrowserCookieFromQALHttpCookie(parsed);
  return RunCookieRequest(*this, [cookie](BrowserBackend& backend, BrowserHost::Completion done) {
    BrowserCookies* jar = backend.Cookies();
    if (jar == nullptr) {
      done(E_FAIL);
      return;
    }
    jar->Add(cookie, [cookie, done](int error) {
      if (ZYLSysTracer* trace = Trace()) {
        trace->Print("\tHandleSimpleDlgMessage Name=<%s>/Value=<%zu bytes>\"%s\"!!!", cookie.name.c_str(),
                     cookie.value.size(), error < 0 ? "Cookie Refused" : "Cookie Created");
      }
      done(error < 0 ? E_FAIL : S_OK);
    });
  });
}

int SimpleDlg::DeleteAllCookie() {
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tSimpleDlg::DeleteAllCookie (HWND=<%p>)", Hwnd(Window()));
  return RunCookieRequest(*this, [](BrowserBackend& backend, BrowserHost::Completion done) {
    if (ZYLSysTracer* trace = Trace()) {
      trace->Print("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
      trace->Print("\tHandleSimpleDlgMessage WM_CUSTOM_DELETE_ALL_COOKIE");
      trace->Print("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    }
    BrowserCookies* jar = backend.Cookies();
    if (jar == nullptr) {
      done(E_FAIL);
      return;
    }
    PauseJarWatch(jar);
    jar->DeleteAll([jar, done](int error) {
      ResumeJarWatch(jar);
      done(error < 0 ? E_FAIL : S_OK);
    });
  });
}
