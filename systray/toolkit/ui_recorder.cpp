#include "systray/toolkit/ui_recorder.h"

#include <string>

#include "platform/environment.h"

namespace toolkit {
namespace {

bool IsSetAndNotEmpty(const char* name) {
  std::string value;
  return platform::GetEnvironmentVariable(name, value) && !value.empty();
}

}  // namespace

bool UiRecorder::IsRecording() {
  static const bool recording = IsSetAndNotEmpty("QALRECORDCAPTURE");
  return recording;
}

bool UiRecorder::IsReplaying() {
  static const bool replaying = !IsRecording() && IsSetAndNotEmpty("QMB_TVX_REC");
  return replaying;
}

}  // namespace toolkit
