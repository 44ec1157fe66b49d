// The record-and-replay modes of the toolkit's windows, each decided from
// the environment at its first use and kept for the life of the process:
// recording when QALRECORDCAPTURE is set and not empty, replaying when
// QMB_TVX_REC is set and not empty and the program is not recording.
//
// Both use "scenario.rec" in the folder QMB_TVX_REC names (the current
// folder when it is unset), one stream for the process. Recording writes a
// line per user action on a named control; replaying feeds the lines back
// to the controls of the same names in the window (scenario.h), stepped by
// the window's replay steps.
#pragma once

#include <memory>
#include <string>

namespace toolkit {

class UiWindow;
class ReplayTarget;

class UiRecorder {
 public:
  static bool IsRecording();
  static bool IsReplaying();
  static std::string ScenarioPath();
  static void RecordLine(const std::string& name, const std::string& value);
  static bool ReadNextLine(std::string& name, std::string& value);
  // Marks a point of the program that a replay must reach before it goes
  // on ("SYNC_REPLAY" and a process-wide counter). Any thread.
  static void SyncPoint(UiWindow& window);
  // The replay step of a window: lines to their targets; the window closes
  // with 111 when a line is needed and none is left.
  static void DriveReplay(UiWindow& window);
  // Registration of a control under its record name in the window's table,
  // and the kick that makes the window step (only while replaying).
  static void Register(UiWindow& window, const std::string& name, std::shared_ptr<ReplayTarget> target);
  static void Unregister(UiWindow& window, const std::string& name);
  static void Kick(UiWindow& window);
};

}  // namespace toolkit
