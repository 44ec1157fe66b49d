/*
 * Builds the hub's command line, hands it to the process parent and points this process's HTTP
 * stack at the chosen port. Control runs from startHub through the once-only
 * StartZYLCommunicationHub into the Lambda function, which does the work. The process record sits
 * in one process-wide slot that the start fills and tests read. Failures reach only the traces and
 * the log, so callers carry on with or without a hub.
 */
#include "backbone/zyl_communication_hub_start.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "backbone/zyl_sys_process_parent.h"
#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_system.h"
#include "platform/environment.h"

namespace {

constexpr const char* kHubProgram = "Meridock";
constexpr int kProbeAttempts = 3;
// The configuration option no file sets: the test mode.
constexpr int kTestModeOption = 1;

// The one process-wide slot of the hub's record: filled once and never
// released (the hub outlives nothing of this process but its record).
std::unique_ptr<ZYLSysProcessRecord>& HubSlot() {
  // Allocated and not deleted, so no static destructor touches the record while other threads may
  // still run at exit.
  static auto* const slot = new std::unique_ptr<ZYLSysProcessRecord>();
  return *slot;
}

std::string PathText(const QALUnicodeString* path) { return path != nullptr ? path->ToStdString() : "nullptr"; }

template <typename... Args>
void Trace(ZYLSysTracer* tracer, const char* format, Args... args) {
  if (tracer == nullptr) return;
  if constexpr (sizeof...(Args) == 0) {
    // A message without arguments goes through "%s", so a percent sign in it is printed as it
    // stands.
    tracer->Print("%s", format);
  } else {
    tracer->Print(format, args...);
  }
}

// "ZYLCommunicationHub" read as a decimal number; -1 when unset.
int HubVariable() {
  std::string value;
  // Text that is no number reads as 0, which counts as not watched.
  return platform::GetEnvironmentVariable("ZYLCommunicationHub", value) ? std::atoi(value.c_str()) : -1;
}

}  // namespace

const std::unique_ptr<ZYLSysProcessRecord>& ZYLCommunicationHubRecord() { return HubSlot(); }

int StartZYLCommunicationHubLambda(const QALUnicodeString* path, ZYLSysTracer* tracer, int count,
                                   const char* const* arguments) {
  Trace(tracer, "[ZYLCommunicationHub] StartZYLCommunicationHub Lambda iPath=<%s>", PathText(path).c_str());
  const int port = GetZYLCommunicationHubPort();
  if (port == 0) return E_FAIL;
  // Only the exact value 1 asks for watching: "1" gives a watched hub, "5000" one that is started
  // once.
  const bool watched = HubVariable() == 1;

  // The quotes keep a folder name with spaces in one piece.
  std::string command = path != nullptr ? "\"" + path->ToStdString() + "\"" : std::string(kHubProgram);
  command += " -Port=" + std::to_string(port);
  command += " -LoginWithUI";
  if (count > 0 && arguments != nullptr) {
    // The first argument is joined to the option and the others follow after spaces: {"a", "b"}
    // adds " -HubParentExe=a b".
    command += std::string(" -HubParentExe=") + arguments[0];
    for (int i = 1; i < count; ++i) command += std::string(" ") + arguments[i];
  }
  Trace(tracer, "[ZYLCommunicationHub] StartZYLCommunicationHub Lambda cmd=<%s>", command.c_str());
  // Its outcome shows only in the traces of the parent side.
  ZYLSysProcess::Start(&HubSlot(), command.c_str(), watched, nullptr, nullptr, nullptr, nullptr);

  // The probe changes nothing but the trace: a hub still starting is not yet
  // listening.
  {
    QALSockets probe;
    Trace(tracer, "[ZYLCommunicationHub] StartZYLCommunicationHub Lambda Connect");
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
      // Attempts are numbered 0 to 2 and follow each other without a pause; after three failures
      // the code goes on just the same.
      if (probe.Connect(static_cast<std::uint16_t>(port), "localhost") == kQALSockOk) {
        Trace(tracer, "[ZYLCommunicationHub] StartZYLCommunicationHub Lambda Connection OK");
        break;
      }
      Trace(tracer, "[ZYLCommunicationHub] StartZYLCommunicationHub Lambda Connect retry nb=<%d>", attempt);
    }
    probe.Close();
  }
  // Reached even when no probe connected. It comes after the start, so a hub started again later
  // inherits these settings.
  SetZYLCommunicationHubEnv(std::to_string(port).c_str());
  return 0;
}

int StartZYLCommunicationHub(const QALUnicodeString* path, int count, const char* const* arguments) {
  ZYLSysTracer* tracer = nullptr;
  QALHttpTools::GetArchTracer(&tracer);
  Trace(tracer, "[ZYLCommunicationHub] StartZYLCommunicationHub iPath=<%s>", PathText(path).c_str());
  static int result = 0;
  static std::once_flag once;
  // The first caller's path and arguments count; those of later calls are ignored. call_once also
  // makes the stored result visible to each thread that returns from it.
  std::call_once(once, [&] { result = StartZYLCommunicationHubLambda(path, tracer, count, arguments); });
  Trace(tracer, "[ZYLCommunicationHub] StartZYLCommunicationHub END hr=<%X>", static_cast<unsigned>(result));
  ZYLSysTrace::ReleaseTracer(&tracer);
  return 0;
}

void startHub() {
  if (Config::IsActivated(kTestModeOption)) return;
  const std::string path = ToolBox::GetModuleDirectory() + "/" + kHubProgram + ToolBox::kExecutableSuffix;
  Logger::Info("[main/startHub] Starting the ZYLCommunicationHub(" + path + ")... If it wants to...");
  const QALUnicodeString hub = QALUnicodeString::FromUTF8(path);
  StartZYLCommunicationHub(&hub, 0, nullptr);
  // The start returns 0 even without a hub, so the log line relies on this query instead.
  if (IsZYLCommunicationHubOn()) {
    Logger::Info("[main/startHub] ZYLCommunicationHub should be started!");
  } else {
    Logger::Info("[main/startHub] ZYLCommunicationHub is not activated, so it did not start.");
  }
}
