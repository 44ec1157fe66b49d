// The cookie exchange with the real engine, for its GUI test:
//   login_panel_cookies <base url>
// opens a login window on <base>/set (a server cookie and script cookies),
// then checks, in order, printing one line per step:
//   "FILED <flags> <url> <Set-Cookie text>"  every filing the store saw
//   "SEEN <names>" / "MISSING <names>"        the jar's changes that reached the store
//   "SESSION_SKIPPED yes|no"                  the script's session cookie stayed out
//   "READ <rc> <names>"                       RequestCookies of <base>/ (HttpOnly included)
//   "WRITE <rc>"                              a cookie written into the browser…
//   "ECHOED yes|no"                           …and <base>/echo loaded with it
//   "FOREIGN <rc>"                            a cookie of another domain refused
//   "DELETE <rc>" and "AFTER_DELETE <rc> <n>" nothing left to read
//   "DONE"
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_cookies.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_env.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_simple_dlg.h"

namespace {

using namespace std::chrono_literals;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// What the store was given, as the recording sink saw it.
struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;  // without the line end

  ZYLSysResult File(const char* url, const char* text, unsigned flags) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Say("FILED " + std::to_string(flags) + " " + url + " " + line);
    const std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(line);
    changed.notify_all();
    return S_OK;
  }
  // The names of the cookies filed from `from` on, deletions left out.
  std::set<std::string> Names(std::size_t from) {
    const std::lock_guard<std::mutex> lock(mutex);
    return NamesLocked(from);
  }
  std::set<std::string> NamesLocked(std::size_t from) {
    std::set<std::string> names;
    for (std::size_t i = from; i < texts.size(); ++i) {
      if (texts[i].find("; Max-Age=0") != std::string::npos) continue;
      names.insert(texts[i].substr(12, texts[i].find('=') - 12));
    }
    return names;
  }
  std::size_t Count() {
    const std::lock_guard<std::mutex> lock(mutex);
    return texts.size();
  }
  // Waits (at most `deadline`) until every name is among those filed.
  bool WaitFor(const std::set<std::string>& wanted, std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] {
      const std::set<std::string> names = NamesLocked(0);
      return std::includes(names.begin(), names.end(), wanted.begin(), wanted.end());
    });
  }
};

std::string Join(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out.empty() ? "-" : out;
}

QALUnicodeString U(const std::string& text) { return QALUnicodeString::FromUTF8(text); }

int Exchange(const std::string& base) {
  if (!DlgWebView::IsWebView2Installed()) {
    Say("INSTALLED false");
    return 1;
  }
  Say("INSTALLED true");
  static Sink sink;
  SetDlgWebViewCookieSinkForTest(
      [](const char* url, const char* text, unsigned flags) { return sink.File(url, text, flags); });
  SimpleDlg* main = SimpleDlg::GetMainControler();
  if (StartSimpleDlgThread(main) != 0) {
    Say("NOMAIN");
    return 1;
  }
  SimpleDlg* dlg = SimpleDlg::Create(0);
  if (dlg->RequestWindow(false) != 0) {
    Say("NOWINDOW");
    return 1;
  }
  // A server's HttpOnly cookie and a script's persistent, session and
  // persistent cookies, in that order.
  dlg->SetURL(U(base + "/set"));
  if (dlg->CreateModeless() != 0) Say("NONAVIGATION");
  const std::set<std::string> wanted = {"jsp", "jsz", "srv"};
  if (sink.WaitFor(wanted, 120s)) {
    Say("SEEN " + Join(wanted));
  } else {
    Say("MISSING " + Join(wanted) + " (filed: " + Join(sink.Names(0)) + ")");
  }
  Say(std::string("SESSION_SKIPPED ") + (sink.Names(0).count("jss") == 0 ? "yes" : "no"));

  std::size_t from = sink.Count();
  const int read = main->RequestCookies(U(base + "/"));
  Say("READ " + std::to_string(read) + " " + Join(sink.Names(from)));

  Say("WRITE " + std::to_string(main->SetCookiesForQALHttpClient(U(base + "/"), U("Set-Cookie: fromstore=s1; Path=/"))));
  dlg->SetURL(U(base + "/echo"));
  if (dlg->CreateModeless() != 0) Say("NONAVIGATION");
  // The echo page answers with a cookie of its own: it has been loaded.
  Say(std::string("ECHOED ") + (sink.WaitFor({"echoed"}, 120s) ? "yes" : "no"));

  Say("FOREIGN " + std::to_string(main->SetCookiesForQALHttpClient(
                       U(base + "/"), U("Set-Cookie: foreign=1; Domain=example.org; Path=/"))));

  Say("DELETE " + std::to_string(main->DeleteAllCookie()));
  from = sink.Count();
  const int after = main->RequestCookies(U(base + "/"));
  Say("AFTER_DELETE " + std::to_string(after) + " " + std::to_string(sink.Names(from).size()));

  DeleteSimpleDlg(dlg);
  ZYLSysPanelHost().Stop();
  SetDlgWebViewCookieSinkForTest(nullptr);
  Say("DONE");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return Exchange(argv[1]);
  std::fprintf(stderr, "usage: login_panel_cookies <base url>\n");
  return 2;
}
