// The daemon's messages to the tray program Lumivane: the window-message
// numbers, the messenger that carries them to the tray's window by one of
// three routes, the start of the tray program, and the tray operations that
// pair a start message with a stop message.
//
// Routes, chosen in this order:
//   1. indirect: the user extension of the messenger's web request posts the
//      message from inside the user's session (what the daemon always uses);
//   2. in session: the helper program runs as the session's user with
//      "postStatus" and the message as a JSON object;
//   3. otherwise: the message is posted on this process's own desktop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "launcher/process/user_session.h"
#include "launcher/web/rosette_request_info.h"

// Tray messages, above WM_USER (1024); posted with wParam 0 and lParam 0
// unless said otherwise.
// lParam 0: the download balloon; 1 to 100: the progress bar; 101: hidden.
constexpr std::uint32_t WM_TRAY_DOWNLOADING = 1034;
constexpr std::uint32_t WM_TRAY_LAUNCHING_APPLICATION = 1035;
constexpr std::uint32_t WM_TRAY_UNZIPPING = 1036;
// wParam: the update's result (0 updated, 1 failed to run, 2 restart
// needed, 3 failed with the return code in lParam).
constexpr std::uint32_t WM_TRAY_UPDATED = 1037;
constexpr std::uint32_t WM_TRAY_SPINNER_START = 1038;
constexpr std::uint32_t WM_TRAY_SPINNER_STOP = 1040;
constexpr std::uint32_t WM_TRAY_RUNSCRIPT_START = 1041;
constexpr std::uint32_t WM_TRAY_RUNSCRIPT_END = 1042;
constexpr std::uint32_t WM_TRAY_CLOSE = 16;  // WM_CLOSE

class Progress;
class Spinner;

class SystrayComs {
 public:
  // The tray's window class.
  static constexpr const char* kTrayWindowClass = "VqLauncherTray";
  static constexpr const char* kTrayProgram = "Lumivane";
  static constexpr const char* kHelperProgram = "Tessmire";

  // Indirect messenger of the web request; the repository is the folder of
  // the running program.
  explicit SystrayComs(const RosetteRequestInfo& request);
  // Messenger of the current session (route 3).
  explicit SystrayComs(const std::string& repository);
  // Messenger that works as the user of `session` inside it (route 2).
  SystrayComs(const std::string& repository, const UserSession& session);

  // The helper's messengers, which post without a web request: on this
  // process's own desktop, or (with a session) by running the helper program
  // of the repository as the session's user. Without a repository, the
  // folder of the running program. They carry the helper's test mode: in it
  // StartSystray starts nothing.
  static SystrayComs Direct();
  static SystrayComs Direct(const std::string& repository);
  static SystrayComs Direct(const UserSession& session, const std::string& repository);
  void SetExecutableRepository(const std::string& folder);

  // Dispatch to the tray's window class.
  bool Post(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) const;
  // Posts the message to the window class `window` by the messenger's route;
  // true when the route delivered it.
  bool Dispatch(std::uint32_t message, const std::string& window, std::uint64_t wParam, std::int64_t lParam) const;

  bool LaunchingApplication() const;
  bool Unzipping() const;
  // 1041 at the start of a custom script, 1042 (end) after it.
  bool RunScript(bool end) const;
  bool ShutdownSystray() const;
  // A new spinner holding a copy of this messenger, started when `startNow`.
  // It posts its stop message when the last reference goes.
  std::shared_ptr<Spinner> Processing(bool startNow) const;
  // 1037 with the update's result and return code.
  bool Updated(std::uint32_t result, std::uint32_t returnCode) const;
  // A new progress bar holding a copy of this messenger, started when
  // `startNow`, for the slice `low`..`high` of the tray's bar (Progress::
  // ResetAndBounds; its range error reaches the caller). It posts its stop
  // message when the last reference goes.
  std::shared_ptr<Progress> Downloading(bool startNow, std::uint32_t low, std::uint32_t high) const;

  // Launches the tray program (without arguments) by the messenger's route;
  // false, running nothing, when the program is not in the repository.
  bool StartSystray() const;
  std::string GetSystrayExePath() const;

  bool IsIndirect() const { return indirect_; }
  bool IsInSession() const { return inSession_; }
  const std::string& GetRepository() const { return repository_; }

 private:
  void Indirect(const RosetteRequestInfo& request, const std::string& repository);

  RosetteRequestInfo requestInfo_;
  bool indirect_ = false;
  UserSession session_;
  bool inSession_ = false;
  std::string repository_;
  bool testMode_ = false;
};

// A tray operation that is started and stopped once at a time.
class SystrayOperation {
 public:
  static constexpr int kSpinner = 0;
  static constexpr int kProgress = 1;

  SystrayOperation(int operationType, const SystrayComs& comms) : operationType_(operationType), comms_(comms) {}
  virtual ~SystrayOperation() = default;
  SystrayOperation(const SystrayOperation&) = delete;
  SystrayOperation& operator=(const SystrayOperation&) = delete;

  // Posts the start message unless running; gives whether it runs now.
  bool Start();
  // Posts the stop message when running; gives whether it still runs (a stop
  // that was not delivered leaves it running).
  bool Stop();
  bool IsRunning() const { return running_.load(); }
  // "SPINNER", "PROGRESS" or "UNKNOWN".
  std::string TypeName() const;

 protected:
  virtual bool DoStart() = 0;
  virtual bool DoStop() = 0;
  const SystrayComs& Comms() const { return comms_; }

 private:
  // Atomic so that a progress bar shared between threads may be asked;
  // Start and Stop themselves belong to one thread at a time.
  std::atomic<bool> running_ = false;
  int operationType_;
  SystrayComs comms_;
};

// The tray's busy spinner: 1038 when started, 1040 when stopped.
class Spinner : public SystrayOperation {
 public:
  explicit Spinner(const SystrayComs& comms) : SystrayOperation(kSpinner, comms) {}
  // Stops the spinner when it runs.
  ~Spinner() override;

 protected:
  bool DoStart() override;
  bool DoStop() override;
};
