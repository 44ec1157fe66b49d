/*
 * Decides once per process whether window actions are recorded or replayed, and passes lines
 * between the one scenario stream and the windows' replay tables. Recording writes through
 * RecordLine. In a replay, names are registered in a window's table and a kick queues a step,
 * which by default comes back to DriveReplay to hand lines to the registered targets.
 */
#include "systray/toolkit/ui_recorder.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/environment.h"
#include "systray/toolkit/scenario.h"
#include "systray/toolkit/ui_window.h"

namespace toolkit {
namespace {

std::string Variable(const char* name) {
  std::string value;
  if (!platform::GetEnvironmentVariable(name, value)) {
    value.clear();
  }
  return value;
}

// One lock around the stream and every window's replay table: a
// synchronisation point is marked from another thread.
std::mutex& ScenarioLock() {
  static std::mutex lock;
  return lock;
}

// Built at the first line written or read, with the path fixed by then; callers hold ScenarioLock
// while they use it.
ScenarioFile& Scenario() {
  static ScenarioFile file(UiRecorder::ScenarioPath(), std::cout);
  return file;
}

std::atomic<std::uint32_t>& SyncCounter() {
  static std::atomic<std::uint32_t> counter{0};
  return counter;
}

}  // namespace

bool UiRecorder::IsRecording() {
  static const bool recording = !Variable("QALRECORDCAPTURE").empty();
  return recording;
}

bool UiRecorder::IsReplaying() {
  static const bool replaying = !IsRecording() && !Variable("QMB_TVX_REC").empty();
  return replaying;
}

std::string UiRecorder::ScenarioPath() {
  static const std::string path = [] {
    std::string folder = Variable("QMB_TVX_REC");
    if (folder.empty()) {
      // Not at the root of the file system: the current folder.
      std::error_code error;
      folder = std::filesystem::current_path(error).string();
      if (error) {
        folder = ".";
      }
    }
    return (std::filesystem::path(folder) / "scenario.rec").string();
  }();
  return path;
}

void UiRecorder::RecordLine(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(ScenarioLock());
  Scenario().Write(name, value);
}

bool UiRecorder::ReadNextLine(std::string& name, std::string& value) {
  std::lock_guard<std::mutex> guard(ScenarioLock());
  return Scenario().Read(name, value);
}

void UiRecorder::SyncPoint(UiWindow& window) {
  // The number is taken even when neither mode is on: the first point is SYNC_REPLAY0, the next
  // SYNC_REPLAY1. A replay therefore matches its recording only if the points are reached in the
  // same order.
  const std::uint32_t n = SyncCounter().fetch_add(1);
  const std::string name = "SYNC_REPLAY" + std::to_string(n);
  if (IsRecording()) {
    RecordLine(name, "");
  } else if (IsReplaying()) {
    // Registered before the kick, so that the queued step finds the name in the table.
    Register(window, name, nullptr);
    Kick(window);
  }
}

// Reads through Scenario() because ReadNextLine would lock the non-recursive mutex a second time.
void UiRecorder::DriveReplay(UiWindow& window) {
  if (!IsReplaying()) {
    return;
  }
  // The stream is read under the same lock as the table (DriveReplaySteps
  // holds it while it reads).
  const ReplayOutcome outcome = DriveReplaySteps(
      window.Replay(), [](std::string& name, std::string& value) { return Scenario().Read(name, value); },
      ScenarioLock());
  if (outcome == ReplayOutcome::kNoLine) {
    window.Close(kReplayNoLineResult);
  }
}

void UiRecorder::Register(UiWindow& window, const std::string& name, std::shared_ptr<ReplayTarget> target) {
  std::lock_guard<std::mutex> guard(ScenarioLock());
  window.Replay().Register(name, std::move(target));
}

void UiRecorder::Unregister(UiWindow& window, const std::string& name) {
  std::lock_guard<std::mutex> guard(ScenarioLock());
  window.Replay().Unregister(name);
}

void UiRecorder::Kick(UiWindow& window) {
  if (!IsReplaying()) {
    return;
  }
  // Once the window's gate is closed this queues nothing, so a late kick has no effect.
  window.PostReplayStep();
}

}  // namespace toolkit
