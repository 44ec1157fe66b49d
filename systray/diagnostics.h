// The diagnostics of the Options window: the run (its order and stop rules),
// the report's line forms, and the local checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/proxy_settings.h"

namespace toolkit {
class RichEditor;
class UiWindow;
}  // namespace toolkit

namespace systray {

// The result of one check. Failed: the check has already reported why;
// CannotCheck: the run reports it with a fixed text.
enum class CheckResult { Passed = 0, Failed = 1, CannotCheck = 2 };

// Where the findings go, one line each (UTF-8 texts).
class DiagnosticReporter {
 public:
  virtual ~DiagnosticReporter() = default;
  virtual void Info(const std::string& text) = 0;
  virtual void Success(const std::string& text) = 0;
  virtual void Failure(const std::string& text) = 0;
};

// The identifier of the launcher's SSL binding, in the printed form.
extern const char* const LauncherSslAppId;

// The report's line forms and the colours of their marks (0x00BBGGRR).
std::string InfoLine(const std::string& text);
std::string SuccessLine(const std::string& text);
std::string FailureLine(const std::string& text);
constexpr std::uint32_t kSuccessColour = 97u | (143u << 8) | (81u << 16);
constexpr std::uint32_t kFailureColour = 156u | (40u << 8) | (40u << 16);

// Writes into the Options window's report. Every call goes through the
// window's message loop (UiWindow::Invoke) and does nothing once the window
// is gone; the shared references keep the controls alive meanwhile.
class RichEditorReporter : public DiagnosticReporter {
 public:
  RichEditorReporter(std::shared_ptr<toolkit::UiWindow> window, std::shared_ptr<toolkit::RichEditor> report);
  void Info(const std::string& text) override;
  void Success(const std::string& text) override;
  void Failure(const std::string& text) override;

 private:
  void Append(const std::string& line, std::uint32_t colour, bool coloured);
  std::shared_ptr<toolkit::UiWindow> window_;
  std::shared_ptr<toolkit::RichEditor> report_;
};

// The file locations and folder the local checks read; tests point them
// elsewhere.
struct DiagnosticPaths {
  std::string hostsFile = "/etc/hosts";
  std::string nsswitchFile = "/etc/nsswitch.conf";
  std::string daemonFolder;  // the daemon's main data folder
  std::string bindingStore;  // the daemon's certificate bindings
};

// The daemon's folders as the tray finds them: its main data folder (given)
// and its binding store beside the programs.
DiagnosticPaths DefaultDiagnosticPaths(const std::string& mainDataFolder);

// One diagnostics run. The checks are virtual so that the run's order and
// stop rules can be shown with checks of a test's choosing.
class DiagnosticChecker {
 public:
  explicit DiagnosticChecker(std::unique_ptr<DiagnosticReporter> reporter);
  virtual ~DiagnosticChecker() = default;

  // The run: false when it stopped early or has no reporter. The network
  // checks (systray/diagnostics_network.cpp) wait at most 5 s per step.
  bool Run();

  virtual CheckResult CheckService();
  virtual CheckResult CheckRegistry();
  virtual CheckResult CheckWritePermission();
  virtual CheckResult CheckHostsFile();
  virtual CheckResult CheckSslCertificate();
  virtual CheckResult CheckHttpConnection(const std::string& url);
  virtual CheckResult CheckUrlResolution();
  virtual CheckResult CheckProxy();
  virtual CheckResult CheckProxyScript(const std::string& scriptUrl);

  int httpPort = -1;
  int httpsPort = -1;
  std::string httpsHostName;
  DiagnosticPaths paths;

 protected:
  // Step 2: the ports and host name the daemon publishes.
  virtual void ReadState();
  // Step 9's start: whether the daemon's binding store can be read.
  virtual bool HttpInitialize();
  // The proxy settings CheckProxy inspects: the desktop's where it has
  // them, else the process's variables.
  virtual platform::ProxySettings ProxySettingsInUse();
  DiagnosticReporter* reporter() const { return reporter_.get(); }

 private:
  std::unique_ptr<DiagnosticReporter> reporter_;
};

// The resolver's source list ("hosts:" of nsswitch.conf) names "files", so
// the hosts file is read. Empty line or no "hosts:" line: false.
bool HostsLineListsFiles(const std::string& nsswitchText);

}  // namespace systray
