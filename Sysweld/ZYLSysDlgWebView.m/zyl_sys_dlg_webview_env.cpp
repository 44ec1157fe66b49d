// The browser panel's runtime check and web context (see the header).
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_env.h"

#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_path.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"
#include "platform/environment.h"
#include "platform/private_file.h"

namespace {

// Works out whether the browser panel can run here and prepares the web context it runs in.
// IsWebView2Installed first wants an engine version from the panel host, then has the host make
// the context and a view. DlgWebView::GetEnvironment makes the context through DlgWebViewEnv and
// repeats the stored answer on later calls. The private data folder and cookie store must be ready
// before the backend starts, so a refused folder means no context. Both answers, failures
// included, stay under one mutex until the panel reset clears them.
ZYLSysTracer* Trace() { return ZYLSysWebViewTrace(); }

std::string ToUTF8(const std::u16string& text) { return QALUnicodeString::FromUTF16(text).ToStdString(); }

// An unset variable and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string Env(const char* name) {
  std::string value;
  return platform::GetEnvironmentVariable(name, value) ? value : std::string();
}

// Settled once per process (forgotten by the tests' reset).
std::mutex g_onceMutex;  // guards the two values below
// No value means not checked yet. A stored false is a settled answer too, so a failed check is not
// repeated until the reset.
std::optional<bool> g_installed;
std::optional<bool> g_environment;  // touched on the UI thread only, read under the lock

// The constant exists for its initializer, which registers the reset during static initialization.
// The reset takes the same lock as the readers and clears both answers together.
const bool g_resetRegistered = [] {
  ZYLSysAddPanelReset([] {
    const std::lock_guard<std::mutex> lock(g_onceMutex);
    g_installed.reset();
    g_environment.reset();
  });
  return true;
}();

}  // namespace

// Any context that equals neither per-monitor value falls through to "AWARE/", so there is a
// folder name for every input.
std::string DlgWebViewEnv::UserDataSubFolder(ZYLSysDpiAwarenessContext context) {
  if (ZYLSysAreDpiAwarenessContextsEqual(context, kZYLSysDpiPerMonitorAware)) return "AWARE_PM/";
  if (ZYLSysAreDpiAwarenessContextsEqual(context, kZYLSysDpiPerMonitorAwareV2)) return "AWARE_PM2/";
  return "AWARE/";
}

std::string DlgWebViewEnv::LanguageTag(std::string_view locale) {
  // Cuts the encoding and the modifier: "en_US.UTF-8" ends at index 5. Without "." or "@" the
  // position is npos and substr keeps the whole text.
  const std::size_t end = locale.find_first_of(".@");
  std::string_view name = locale.substr(0, end);
  if (name.empty() || name == "C" || name == "POSIX") return {};
  std::string tag;
  // True while the current segment has no character yet. That is how "_US", "en__US" and, after
  // the loop, "en_" are refused.
  bool segmentStart = true;
  for (const char c : name) {
    if (c == '_' || c == '-') {
      if (segmentStart) return {};
      tag += '-';
      segmentStart = true;
      continue;
    }
    // The cast matters because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return {};
    tag += c;
    segmentStart = false;
  }
  if (segmentStart || tag.size() > 35) return {};
  return tag;
}

ZYLSysResult DlgWebViewEnv::PrepareUserDataFolder(const std::string& base, const std::string& subFolder,
                                                  std::string& folder, std::string& cookieFile) {
  // Trailing slashes go first: with "/a/web/" parent_path would name "/a/web" itself instead of
  // "/a". A lone "/" is kept, and an empty base fails before anything is created.
  std::string top = base;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  if (top.empty()) return E_FAIL;
  // The folders above are the user's own data folders (or the one
  // QMB_TVX_TMP names); the web-view folder and the one below it are checked.
  std::error_code ignored;
  // The outcome is not looked at, since parents that already exist are the usual case. The two
  // folders below get their own checks.
  std::filesystem::create_directories(std::filesystem::path(top).parent_path(), ignored);
  folder = top + "/" + subFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The outer folder is settled before the one inside it. Each is made and then restricted, so one
  // that was there before has to pass the second call as well.
  for (const std::string& path : {top, folder}) {
    if (platform::MakePrivateFolder(path) || platform::RestrictFolderTo(path, std::nullopt)) return E_ACCESSDENIED;
  }
  cookieFile = folder + "/cookies.sqlite";
  platform::UniqueFd created;
  // Exclusive creation tells a new store from an existing one. An existing store keeps its content
  // and is restricted instead, and any other error refuses the folder.
  const platform::Error made = platform::CreateExclusivePrivateFile(cookieFile, created);
  if (made.code == platform::kAlreadyExists) {
    if (platform::RestrictFileTo(cookieFile, std::nullopt)) return E_ACCESSDENIED;
  } else if (made) {
    return E_ACCESSDENIED;
  }
  return S_OK;
}

// Builds the path text only, without creating or checking the folder. The result is empty when the
// documents path cannot be built.
std::string DlgWebViewEnv::ClientCertificateFolder() {
  ZYLSysPath data;
  return ZYLSysSucceeded(data.BuildFromPublicDocuments()) ? data.ToUTF8() + "/Quorvane/ClientCertificates" : "";
}

bool DlgWebViewEnv::GetEnvironment(platform::BrowserBackend& backend) {
  ZYLSysTracer* trace = Trace();
  if (trace) trace->Print("\tDlgWebViewEnv::GetEnvironment (AppName=<%s>)", QALHttpTools::GetExeName().c_str());
  const std::string temp = ToUTF8(QALHttpTools::GetWebViewTempFolder(trace));
  if (temp.empty()) {
    if (trace) {
      trace->ReportError(__FILE__, __LINE__, "\tDlgWebViewEnv::GetEnvironment (localGetTempDirectory hr=<%x>)",
                         static_cast<unsigned>(E_FAIL));
    }
    return false;
  }
  platform::BrowserContextOptions options;
  const std::string subFolder = UserDataSubFolder(ZYLSysGetDpiAwarenessContextForProcess(nullptr));
  // Writes the folder and cookie file straight into the options. The engine is not started after a
  // refusal, so it never opens a folder that failed the checks.
  if (const ZYLSysResult hr = PrepareUserDataFolder(temp, subFolder, options.dataFolder, options.cookieFile);
      hr < 0) {
    if (trace) {
      trace->ReportError(__FILE__, __LINE__,
                         "\tDlgWebViewEnv::GetEnvironment (user data folder <%s%s> refused: not this user's own "
                         "folder / hr=<%x>)",
                         temp.c_str(), subFolder.c_str(), static_cast<unsigned>(hr));
    }
    return false;
  }
  options.language = LanguageTag(Env("LANG"));
  options.faviconFolder =
      options.dataFolder + (!options.dataFolder.empty() && options.dataFolder.back() == '/' ? "" : "/") + "favicons";
  options.clientCertificateFolder = ClientCertificateFolder();
#ifdef ORVALON_TEST_HOOKS
  // Read only in builds with the test hooks; other builds leave this option untouched.
  options.extraCaFile = Env("ZYLLD_HTTP_CA_FILE");
#endif
  if (trace) {
    // The engine has no counterpart of these: the browser arguments, the
    // net log and the sign-on with the system account.
    const std::string netLog = Env("ZYLSysDlgNetworkFile");
    trace->Print("\tDlgWebViewEnv::CreateOptions (ignored: browser arguments, single sign-on with the OS account%s%s)",
                 netLog.empty() ? "" : ", --log-net-log=", netLog.c_str());
    trace->Print("\tDlgWebViewEnv::CreateOptions (Language=<%s> UserDataFolder=<%s>)", options.language.c_str(),
                 options.dataFolder.c_str());
  }
  std::string error;
  if (!backend.StartContext(options, error)) {
    if (trace) {
      trace->ReportError(__FILE__, __LINE__,
                         "\tDlgWebViewEnv::GetEnvironment (CreateCoreWebView2EnvironmentWithOptions hr=<%x>) %s",
                         static_cast<unsigned>(E_FAIL), error.c_str());
    }
    return false;
  }
  if (trace) trace->Print("\tDlgWebView::OnCreateEnvironmentCompleted (Webview2Env=%p / error=<%X>)", &backend, 0u);
  return true;
}

bool DlgWebView::GetEnvironment(platform::BrowserBackend& backend) {
  bool made;
  {
    std::unique_lock<std::mutex> lock(g_onceMutex);
    if (!g_environment.has_value()) {
      // The lock is dropped while the context is made, so threads that read the other answer do
      // not wait for the engine. The second test after relocking keeps an answer stored in the
      // meantime.
      lock.unlock();
      const bool result = DlgWebViewEnv::GetEnvironment(backend);
      lock.lock();
      if (!g_environment.has_value()) g_environment = result;
    }
    made = *g_environment;
  }
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tDlgWebView::GetEnvironment (Webview2Env=%p)", made ? static_cast<void*>(&backend) : nullptr);
  }
  return made;
}

ZYLSysResult DlgWebView::GetWebViewVersion(QALUnicodeString& version) {
  platform::BrowserHost& host = ZYLSysPanelHost();
  // The host must be running before it can be asked for a version. A failed start and an empty
  // version text both give E_FAIL.
  const bool running = host.Start(ZYLSysPanelRequestDeadline());
  const std::string text = running ? host.Version() : std::string();
  version = QALUnicodeString::FromUTF8(text);
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tDlgWebView::GetWebViewVersion (Version=<%s>)", text.c_str());
  return running && !text.empty() ? S_OK : E_FAIL;
}

ZYLSysResult DlgWebView::CheckWebView2Version(QALUnicodeString& version) {
  // Nothing is downloaded or installed here: without the engine or a
  // display there is no panel.
  const ZYLSysResult hr = GetWebViewVersion(version);
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tDlgWebView::CheckWebView2Version3 (Error=<Ox%X>)", static_cast<unsigned>(hr));
  }
  return hr;
}

bool DlgWebView::IsWebView2Installed() {
  // One check at a time; later callers read the settled answer.
  static std::mutex checkMutex;
  const std::lock_guard<std::mutex> check(checkMutex);
  {
    // Held just for the look-up. Keeping it through the check would deadlock, because
    // GetEnvironment takes the same mutex while this thread waits for the host's call.
    const std::lock_guard<std::mutex> lock(g_onceMutex);
    if (g_installed.has_value()) return *g_installed;
  }
  bool installed = false;
  QALUnicodeString version;
  if (CheckWebView2Version(version) >= 0 && !version.ToStdString().empty()) {
    // The engine must start: the web context, then a view that loads a blank
    // page.
    const platform::BrowserCallResult started = ZYLSysPanelHost().CallAsync(
        [](platform::BrowserBackend& backend, platform::BrowserHost::Completion done) {
          // Each path has to complete the call: without done(E_FAIL) the waiting thread would get
          // no answer from a failed context.
          if (!DlgWebView::GetEnvironment(backend)) {
            done(E_FAIL);
            return;
          }
          backend.CreateView(0, done);
        },
        ZYLSysPanelRequestDeadline());
    // A call that did not finish counts as not installed, the same as one that finished with a
    // value other than 0.
    installed = started.Done() && started.value == 0;
  } else if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tDlgWebView::IsWebView2Installed (no display or no engine: the panel is not installed)");
  }
  {
    const std::lock_guard<std::mutex> lock(g_onceMutex);
    g_installed = installed;
  }
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tDlgWebView::IsWebView2Installed <%s>", installed ? "true" : "false");
  return installed;
}
