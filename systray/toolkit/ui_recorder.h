// The record-and-replay modes of the toolkit's windows, each decided from
// the environment at its first use and kept for the life of the process:
// recording when QALRECORDCAPTURE is set and not empty, replaying when
// QMB_TVX_REC is set and not empty and the program is not recording.
#pragma once

namespace toolkit {

class UiRecorder {
 public:
  static bool IsRecording();
  static bool IsReplaying();
};

}  // namespace toolkit
