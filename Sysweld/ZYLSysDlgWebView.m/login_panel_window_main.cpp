// Opens the login window for the GUI tests, one way per mode:
//   login_panel_window probe
//     prints "INSTALLED true|false", "VERSION <v>", "DPI <n>"
//   login_panel_window modal <url> [preset1]
//     a modal login window on <url>, shown ("SHOWN <window id>"), then
//     "RESULT <n>" once it is closed; with preset1 the result 1 is set after
//     the window is shown, before it is closed
//   login_panel_window login <url>
//     (user and password from LOGIN_PANEL_USER and LOGIN_PANEL_PASSWORD)
//     a modal login as the login facade runs one: the owner's stop-browse
//     test ends it at a CAS ticket URL of the login's hosts; prints
//     "WINDOW <id>", "HTML <bytes>" for each markup, then "MODAL <n>",
//     "RESULT <n>", "CAPTURED <user> <password>" when a login message came,
//     and "NAV <last navigation URL>"
//   login_panel_window scripts
//     prints the cookie-change and the autofill script (the values from
//     LOGIN_PANEL_USER and LOGIN_PANEL_PASSWORD) as one JSON object
//     {"cookie", "autofill"}, for running them in another engine
//   login_panel_window threads <url>
//     eight threads each make a window, navigate, show and close it:
//     "COMPLETED <n>/8"
// LOGIN_PANEL_SHOW_TIMER_MS (1…60000) shortens timer 1, which shows a window
// whose page keeps loading (ten seconds otherwise).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_env.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_page.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dpi.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_simple_dlg.h"

#ifdef LOGIN_PANEL_UBSAN_SUPPRESSIONS
// Defaults of the sanitizer (UBSAN_OPTIONS adds to them): JavaScriptCore's
// own shared pointers pass through our copy of the release function.
extern "C" const char* __ubsan_default_options() { return "suppressions=" LOGIN_PANEL_UBSAN_SUPPRESSIONS; }
#endif

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The panel object of a login, as the facade's would be.
struct ProgramOwner : SimpleDlgOwner {
  SimpleDlg* dlg = nullptr;
  std::string start;
  bool endAtTicket = false;
  std::string captured;
  std::atomic<bool> marked{false};  // a page's markup has come (its navigation was sent)
  bool StopBrowse() override {
    return endAtTicket && ZYLSysIsTicketUrl(dlg->GetCurNavURL().ToStdString(), start, ZYLSysGetCASRootUrl());
  }
  void SetHTML(const QALUnicodeString& html) override {
    Say("HTML " + std::to_string(html.ToStdString().size()));
    marked = true;
  }
  void SetCaptured(const QALUnicodeString& user, const QALUnicodeString& password) override {
    captured = user.ToStdString() + " " + password.ToStdString();
  }
};

int Probe() {
  const bool installed = DlgWebView::IsWebView2Installed();
  Say(std::string("INSTALLED ") + (installed ? "true" : "false"));
  QALUnicodeString version;
  DlgWebView::GetWebViewVersion(version);
  Say("VERSION " + version.ToStdString());
  Say("DPI " + std::to_string(ZYLSysGetDpiForWindow(0)));
  return 0;
}

// A modal login window on `url`, not yet shown; null (and why, printed) when
// there is no engine or no window.
SimpleDlg* OpenModal(const std::string& url) {
  if (!DlgWebView::IsWebView2Installed()) {
    Say("INSTALLED false");
    return nullptr;
  }
  SimpleDlg* dlg = SimpleDlg::Create(0);
  if (dlg->RequestWindow(true) != 0) {
    Say("NOWINDOW");
    return nullptr;
  }
  dlg->SetURL(QALUnicodeString::FromUTF8(url));
  return dlg;
}

int Modal(const std::string& url, bool preset) {
  SimpleDlg* dlg = OpenModal(url);
  if (dlg == nullptr) return 1;
  // An owner whose test never ends the login: the page is shown once loaded.
  ProgramOwner owner;
  owner.dlg = dlg;
  owner.start = url;
  dlg->SetOwner(&owner);
  std::atomic<int> modal{1};
  std::thread waiter([&] { modal = dlg->ShowModal(); });
  // The page handling shows the window once its navigation starts; here we
  // show it ourselves.
  if (dlg->ShowWindow() != 0) Say("NOSHOW");
  if (preset) {
    // After the navigation, which starts the login (result -1) on the
    // waiter's side: its first markup comes after it.
    for (int i = 0; i < 1200 && !owner.marked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dlg->SetResult(1);
  }
  Say("SHOWN " + std::to_string(dlg->Window()));
  waiter.join();
  Say("MODAL " + std::to_string(modal.load()));
  Say("RESULT " + std::to_string(dlg->Result()));
  DeleteSimpleDlg(dlg);
  ZYLSysPanelHost().Stop();
  return 0;
}

int Login(const std::string& url, const std::string& user, const std::string& password) {
  SimpleDlg* dlg = OpenModal(url);
  if (dlg == nullptr) return 1;
  dlg->SetUsername(QALUnicodeString::FromUTF8(user));
  dlg->SetPassword(QALUnicodeString::FromUTF8(password));
  ProgramOwner owner;
  owner.dlg = dlg;
  owner.start = url;
  owner.endAtTicket = true;
  dlg->SetOwner(&owner);
  Say("WINDOW " + std::to_string(dlg->Window()));
  const int modal = dlg->ShowModal();
  Say("MODAL " + std::to_string(modal));
  Say("RESULT " + std::to_string(dlg->Result()));
  if (!owner.captured.empty()) Say("CAPTURED " + owner.captured);
  Say("NAV " + dlg->GetCurNavURL().ToStdString());
  DeleteSimpleDlg(dlg);
  ZYLSysPanelHost().Stop();
  return 0;
}

int Scripts(const std::string& user, const std::string& password) {
  ZYLSysJSONValue scripts = ZYLSysJSONValue::Object(
      {ZYLSysJSONPair("cookie", ZYLSysJSONValue::String(SimpleDlgPage::CookieChangeScript())),
       ZYLSysJSONPair("autofill", ZYLSysJSONValue::String(SimpleDlgPage::AutofillScript(
                                      user, password, SimpleDlgPage::AutofillDelay())))});
  std::string text;
  scripts.Serialize(text, true, "");
  Say(text);
  return 0;
}

int Threads(const std::string& url) {
  if (!DlgWebView::IsWebView2Installed()) {
    Say("INSTALLED false");
    return 1;
  }
  constexpr int kThreads = 8;
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      SimpleDlg* dlg = SimpleDlg::Create(0);
      bool good = dlg->RequestWindow(false) == 0;
      dlg->SetURL(QALUnicodeString::FromUTF8(url));
      good = good && dlg->CreateModeless() == 0 && dlg->ShowWindow() == 0 && dlg->Close() == 0;
      good = good && dlg->Result() == 2;
      if (good) ++completed;
      DeleteSimpleDlg(dlg);
    });
  }
  for (auto& thread : threads) thread.join();
  Say("COMPLETED " + std::to_string(completed.load()) + "/" + std::to_string(kThreads));
  ZYLSysPanelHost().Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (const char* timer = std::getenv("LOGIN_PANEL_SHOW_TIMER_MS"); timer != nullptr) {
    const long milliseconds = std::strtol(timer, nullptr, 10);
    if (milliseconds < 1 || milliseconds > 60000) {
      std::fprintf(stderr, "LOGIN_PANEL_SHOW_TIMER_MS must be 1…60000 milliseconds\n");
      return 2;
    }
    SetSimpleDlgShowTimerMsForTest(static_cast<unsigned>(milliseconds));
  }
  if (mode == "probe") return Probe();
  if (mode == "modal" && argc > 2) return Modal(argv[2], argc > 3 && std::strcmp(argv[3], "preset1") == 0);
  if (mode == "threads" && argc > 2) return Threads(argv[2]);
  if (mode == "scripts") {
    const char* user = std::getenv("LOGIN_PANEL_USER");
    const char* password = std::getenv("LOGIN_PANEL_PASSWORD");
    return Scripts(user != nullptr ? user : "", password != nullptr ? password : "");
  }
  if (mode == "login" && argc > 2) {
    const char* user = std::getenv("LOGIN_PANEL_USER");
    const char* password = std::getenv("LOGIN_PANEL_PASSWORD");
    return Login(argv[2], user != nullptr ? user : "", password != nullptr ? password : "");
  }
  std::fprintf(stderr, "usage: login_panel_window probe | modal <url> [preset1] | login <url> | scripts | threads <url>\n");
  return 2;
}
