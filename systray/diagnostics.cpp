#include "systray/diagnostics.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>
#include <unistd.h>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/http_queue.h"
#include "platform/system_unit.h"
#include "systray/launcher_state.h"
#include "systray/options.h"
#include "systray/toolkit/ui_recorder.h"
#include "systray/tray_icon.h"
#include "systray/toolkit/controls.h"
#include "systray/toolkit/ui_window.h"

namespace systray {

const char* const LauncherSslAppId = "ABE50F2E-4C3C-4406-B075-7E691CA543";

namespace {

constexpr const char* kContinueVariable = "ZYL_ContinueDiagnosticOnError";
constexpr int kDefaultHttpsPort = 20300;
// The daemon's unit (the service "Orvalon").
constexpr const char* kDaemonUnit = "orvalon.service";
// The system files read here are small; a longer one is read only this far.
constexpr std::size_t kMaxSystemFileBytes = 4 * 1024 * 1024;

// Reads at most kMaxSystemFileBytes of a text file; false when it cannot be
// opened.
bool ReadSmallText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(kMaxSystemFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return false;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

// The white-space separated fields of a line, up to a '#' (the comment).
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line.substr(0, line.find('#')));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

std::string InfoLine(const std::string& text) { return "    " + text + "\n"; }
std::string SuccessLine(const std::string& text) { return "[\u2714] " + text + "\n"; }
std::string FailureLine(const std::string& text) { return "[\u2718] " + text + "\n"; }

// --- The report ------------------------------------------------------------------------

RichEditorReporter::RichEditorReporter(std::shared_ptr<toolkit::UiWindow> window,
                                       std::shared_ptr<toolkit::RichEditor> report)
    : window_(std::move(window)), report_(std::move(report)) {}

void RichEditorReporter::Append(const std::string& line, std::uint32_t colour, bool coloured) {
  auto report = report_;
  window_->Invoke([report, line, colour, coloured] {
    const int start = report->AppendText(line);
    // The bracketed mark: three characters, one UTF-16 unit each.
    if (coloured) report->SetTextColour(colour, start, 3);
  });
}

void RichEditorReporter::Info(const std::string& text) { Append(InfoLine(text), 0, false); }
void RichEditorReporter::Success(const std::string& text) { Append(SuccessLine(text), kSuccessColour, true); }
void RichEditorReporter::Failure(const std::string& text) { Append(FailureLine(text), kFailureColour, true); }

// --- The run ---------------------------------------------------------------------------

DiagnosticChecker::DiagnosticChecker(std::unique_ptr<DiagnosticReporter> reporter)
    : reporter_(std::move(reporter)) {}

bool DiagnosticChecker::Run() {
  if (!reporter_) return false;
  std::string value;
  const bool goOn = platform::GetEnvironmentVariable(kContinueVariable, value) && !value.empty();
  DiagnosticReporter& report = *reporter_;

  // Steps whose Failed result stops the run unless continue is set, and whose
  // CannotCheck result is reported with a fixed text.
  auto step = [&](CheckResult result, const char* passed, const char* cannot) {
    if (result == CheckResult::Passed) {
      if (passed) report.Success(passed);
      return true;
    }
    if (result == CheckResult::CannotCheck) {
      report.Failure(cannot);
      return true;
    }
    return goOn;
  };
  // A connection step: Failed stops the run, also with continue.
  auto connection = [&](const std::string& url) {
    switch (CheckHttpConnection(url)) {
      case CheckResult::Passed:
        report.Success("Connection to the Launcher successful on " + url);
        return true;
      case CheckResult::CannotCheck:
        report.Failure("Cannot connect to the Launcher URL " + url);
        return true;
      case CheckResult::Failed:
        break;
    }
    return false;
  };

  if (!step(CheckService(), "Service is installed and running.",
            "Cannot check if the service is installed and running."))
    return false;
  ReadState();
  if (!step(CheckRegistry(), "Registry is in a valid state.", "Cannot check the registry.")) return false;
  if (CheckWritePermission() == CheckResult::CannotCheck)
    report.Failure("Cannot check write privileges in %ProgramData%\\Quorvane\\Orvalon");
  if (httpPort > 0 && !connection("http://127.0.0.1:" + std::to_string(httpPort))) return false;
  if (goOn && httpsPort < 0) httpsPort = kDefaultHttpsPort;
  if (httpsPort < 1) {
    report.Info("HTTPS mode disabled.");
    return true;
  }
  report.Info("HTTPS mode enabled.");
  if (CheckHostsFile() == CheckResult::Passed) report.Success("hosts file is in a valid state.");
  const CheckResult ssl = HttpInitialize() ? CheckSslCertificate() : CheckResult::CannotCheck;
  if (!step(ssl, nullptr, "Cannot query SSL certificate.")) return false;
  if (!step(CheckUrlResolution(), nullptr, "Cannot resolve Launcher URL.")) return false;
  if (!step(CheckProxy(), nullptr, "Cannot detect the proxy configuration.")) return false;
  return connection("https://" + httpsHostName + ":" + std::to_string(httpsPort));
}

DiagnosticPaths DefaultDiagnosticPaths(const std::string& mainDataFolder) {
  DiagnosticPaths paths;
  paths.daemonFolder = mainDataFolder;
  const std::string programFolder = ProgramFolder();
  // The daemon's binding store lies beside the programs (as the daemon finds it).
  if (!programFolder.empty()) paths.bindingStore = programFolder + "/ssl_bindings";
  return paths;
}

void DiagnosticsThreadMain(const DiagnosticsView& view) {
  DiagnosticChecker checker(std::make_unique<RichEditorReporter>(view.window, view.report));
  checker.paths = DefaultDiagnosticPaths(view.mainDataFolder);
  checker.Run();
  view.window->Invoke([&view] { view.button->SetEnabled(true); });
  toolkit::UiRecorder::SyncPoint(*view.window);
}

void DiagnosticChecker::ReadState() {
  const LauncherState state = ReadLauncherState();
  httpPort = state.httpPort;
  httpsPort = state.httpsPort;
  httpsHostName = state.httpsHost;
}

// --- The local checks ------------------------------------------------------------------

bool HostsLineListsFiles(const std::string& nsswitchText) {
  std::istringstream in(nsswitchText);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> fields = Fields(line);
    if (fields.empty() || fields[0] != "hosts:") continue;
    for (std::size_t i = 1; i < fields.size(); ++i)
      if (fields[i] == "files") return true;
    return false;
  }
  return false;
}

// On Linux the resolver reads the hosts file when the "hosts:" line of
// nsswitch.conf lists "files".
CheckResult DiagnosticChecker::CheckRegistry() {
  std::string text;
  if (!ReadSmallText(paths.nsswitchFile, text)) return CheckResult::CannotCheck;
  if (HostsLineListsFiles(text)) return CheckResult::Passed;
  reporter_->Failure(
      "Registry is not in a valid state. Please restore the value of the key DataBasePath in "
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters.");
  return CheckResult::Failed;
}

CheckResult DiagnosticChecker::CheckWritePermission() {
  if (paths.daemonFolder.empty()) return CheckResult::CannotCheck;
  static std::atomic<unsigned> counter{0};
  const std::string probe = paths.daemonFolder + "/access.test." + std::to_string(::getpid()) + "-" +
                            std::to_string(counter.fetch_add(1));
  const platform::Error made = platform::CreateEmptyFile(probe, 0600);
  if (made) {
    reporter_->Failure("Current user doesn't have read/write permissions in " + paths.daemonFolder);
    reporter_->Info("Reason: " + platform::ErrorText(made) + " (Error code " + std::to_string(made.code) + ")");
    return CheckResult::Failed;
  }
  platform::RemoveFile(probe);
  reporter_->Success("Current user has read/write permissions in " + paths.daemonFolder);
  return CheckResult::Passed;
}

// A line maps the host when the host is one of its fields; comments are not
// read. The first field is the address.
CheckResult DiagnosticChecker::CheckHostsFile() {
  std::string text;
  if (!ReadSmallText(paths.hostsFile, text)) {
    reporter_->Failure("%SystemRoot%\\System32\\drivers\\etc\\hosts not found.");
    return CheckResult::Failed;
  }
  bool v4 = false, v6 = false;
  std::istringstream in(text);
  for (std::string line; !httpsHostName.empty() && std::getline(in, line);) {
    const std::vector<std::string> fields = Fields(line);
    bool named = false;
    for (std::size_t i = 1; i < fields.size(); ++i) named = named || fields[i] == httpsHostName;
    if (!named) continue;
    if (fields[0] == "127.0.0.1")
      v4 = true;
    else if (fields[0] == "::1")
      v6 = true;
  }
  if (v4 && v6) return CheckResult::Passed;
  reporter_->Failure("etc\\hosts content is not correct. Please try to reinstall the MSI.");
  return CheckResult::Failed;
}

// The daemon's unit of the service manager.
CheckResult DiagnosticChecker::CheckService() {
  switch (platform::QuerySystemUnit(kDaemonUnit)) {
    case platform::SystemUnitState::kRunning:
      return CheckResult::Passed;
    case platform::SystemUnitState::kNotFound:
      reporter_->Failure("Service doesn't exist. Please try to reinstall the MSI.");
      return CheckResult::Failed;
    case platform::SystemUnitState::kNotRunning:
      reporter_->Failure("Service \"Orvalon\" is not running. Please try to start it.");
      return CheckResult::Failed;
    case platform::SystemUnitState::kUnknown:
      break;
  }
  return CheckResult::CannotCheck;
}

// The daemon's binding store can be read (a missing folder reads as empty).
bool DiagnosticChecker::HttpInitialize() {
  platform::CertificateBinding binding;
  return platform::QueryCertificateBinding(paths.bindingStore, 0, binding) != platform::kHttpAccessDenied;
}

// The bindings in the daemon's order; a damaged file is skipped as the daemon
// skips it. The identifier is compared in the form the daemon compares.
CheckResult DiagnosticChecker::CheckSslCertificate() {
  for (std::size_t token = 0;; ++token) {
    platform::CertificateBinding binding;
    const std::uint32_t rc = platform::QueryCertificateBinding(paths.bindingStore, token, binding);
    if (rc == platform::kHttpInvalidData) continue;
    // A store without bindings (or one that cannot be read) answers nothing
    // at the first token: the check is not made.
    if (rc != platform::kHttpOk) {
      if (token == 0) return CheckResult::CannotCheck;
      break;
    }
    if (platform::BindingAppId(binding) != LauncherSslAppId) continue;
    reporter_->Success("SSL certificate installed and bound on port " + std::to_string(binding.port));
    if (binding.port == httpsPort) return CheckResult::Passed;
    reporter_->Failure("The Launcher is not running on the port where its SSL certificate is bound.");
    reporter_->Info("Please restore server.port.https to its original content or reinstall the MSI.");
    return CheckResult::Failed;
  }
  reporter_->Failure("Cannot find Launcher certificate. Please reinstall the MSI.");
  return CheckResult::Failed;
}


}  // namespace systray
