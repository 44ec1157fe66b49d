// The tray status: the version, ports and host of the daemon's local web
// service, written once into the shared block the trays read.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "launcher/core/launcher_core.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/installer_version.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/process/shared_data.h"

namespace {

// The block is set only while this daemon holds a claim on it, because every failed claim resets
// it. The writer thread uses it without a lock, so it must not be replaced or released before that
// thread has been joined.
std::unique_ptr<SharedData::LocalSharedMemory> trayBlock;
// Stays set after the writer has finished its work, until StopSystrayCom joins it. A further
// StartSystrayCom in between therefore starts no second writer.
std::unique_ptr<std::thread> trayThread;
std::atomic<bool> trayStop{false};
// Wakes the writer's pauses when the tray stop flag is set, so that a stop
// does not wait for the rest of a pause.
std::mutex trayStopMutex;
std::condition_variable trayStopped;

// Called from both sides: by StopSystrayCom to end the writer early, and by the writer itself once
// its text is in the block.
void SetTrayStop() {
  {
    // The flag changes under the mutex so that it cannot slip in between a pause's check of the
    // flag and its going to sleep. The notification would then be missed and the pause would run
    // to its end.
    std::lock_guard<std::mutex> lock(trayStopMutex);
    trayStop.store(true);
  }
  trayStopped.notify_all();
}

// Pauses `milliseconds`, or less when the tray stop flag is set.
void PauseUnlessStopped(int milliseconds) {
  std::unique_lock<std::mutex> lock(trayStopMutex);
  // The condition is tested before sleeping and after each wake-up, so a flag that is already set
  // returns at once and a spurious wake-up does not shorten the pause.
  trayStopped.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return trayStop.load(); });
}

// GetPath returns a reference, so the empty answer needs an object that outlives the call.
const std::string kNoPath;

}  // namespace

// Failure does not throw: the object then exists unopened, and callers must ask IsOpened before
// they count on it.
SharedData::LocalSharedMemory::LocalSharedMemory(const std::u16string& name, std::size_t size)
    : name_(name), size_(size) {
  const std::string utf8 = ToolBox::ToString(name);
  platform::Error error;
  block_ = platform::SharedMemoryBlock::CreateOrOpen(utf8, size, error);
  if (!block_) {
    // Recorded before the log call, which is handed only the message and not the error.
    platform::SetLastError(error);
    Logger::WarnWithWinErr("[SharedData::LocalSharedMemory] SharedMemory [" + utf8 + "] creation failed!");
    return;
  }
  id_ = ToolBox::ToString(reinterpret_cast<const void*>(block_->PrintableValue()));
  opened_ = true;
  Logger::Internal("[SharedData::LocalSharedMemory]{" + id_ + "} Successfully created Shared Memory block for this Id: [" +
                   utf8 + "]");
}

SharedData::LocalSharedMemory::~LocalSharedMemory() {
  if (!opened_) return;
  block_.reset();
  Logger::Internal("[SharedData::~LocalSharedMemory]{" + id_ + "} SharedMemory's buffer unmapped.");
  Logger::Internal("[SharedData::~LocalSharedMemory]{" + id_ + "} SharedMemory cleared");
  opened_ = false;
}

const std::string& SharedData::LocalSharedMemory::GetPath() const { return block_ ? block_->Path() : kNoPath; }

// Replaces the whole content: text that is too long is cut, and the rest of the block is cleared
// so that nothing of a longer earlier text remains. With a size of 8, a text of 10 bytes leaves 7
// bytes and one zero; a text of 3 bytes is followed by 5 zeros.
bool SharedData::LocalSharedMemory::Write(const std::string& text) {
  if (!opened_) {
    Logger::Internal("[SharedData::LocalSharedMemory::Write]{" + id_ + "} Cannot write the data [" + text +
                     "] in the SharedMemory! It's not opened.");
    return false;
  }
  Logger::Internal("[SharedData::LocalSharedMemory::Write]{" + id_ + "} Writing the data [" + text +
                   "] in the SharedMemory.");
  // At most size - 1 bytes of text, so the block always ends with a zero
  // byte for the readers that take it as a zero-terminated text.
  const std::size_t length = std::min(text.size(), size_ - 1);
  std::uint8_t* view = block_->Data();
  std::memcpy(view, text.data(), length);
  std::memset(view + length, 0, size_ - length);
  return true;
}

// Claims the block for this daemon. `takenByAnother` is set only when the claim fails as busy,
// which lets the caller tell a second daemon from other errors.
bool SharedData::LocalSharedMemory::MarkLive(bool& takenByAnother) {
  takenByAnother = false;
  if (!opened_) return false;
  platform::Error error;
  if (!block_->MarkLive(error)) {
    takenByAnother = error.code == platform::kBusy;
    platform::SetLastError(error);
    Logger::ErrorWithWinErr("[SharedData::LocalSharedMemory]{" + id_ + "} Cannot mark the SharedMemory as live" +
                            (takenByAnother ? std::string(": another daemon publishes it!") : "!"));
    return false;
  }
  // Cleared only after the claim has succeeded; doing it earlier would wipe the text of another
  // daemon that is still publishing.
  std::memset(block_->Data(), 0, size_);
  return true;
}

void SharedData::LocalSharedMemory::MarkGone() {
  if (!opened_) return;
  // The text goes while the claim is still held, so the block is already empty when it stops being
  // marked live.
  std::memset(block_->Data(), 0, size_);
  block_->MarkGone();
}

std::string SharedData::BuildTrayText(const std::string& version, bool httpsActive, int httpsPort,
                                      const std::string& host, int httpPort) {
  // Port -1 tells the reader that HTTPS is off, whatever port is configured. Version 1.2 without
  // HTTPS on host localhost and port 8080 gives "1.2||-1||localhost||8080".
  return version + "||" + std::to_string(httpsActive ? httpsPort : -1) + "||" + host + "||" + std::to_string(httpPort);
}

// May be called ahead of StartSystrayCom, which calls it again and then finds the block already
// open. Whenever the result is not kClaimed, no block is kept, so a later call tries afresh.
SharedData::TrayBlockClaim SharedData::ClaimTrayBlock() {
  if (trayBlock && trayBlock->IsOpened()) {
    Logger::Debug("[SharedData::StartSystrayCom] SharedMemory already created!");
    return TrayBlockClaim::kClaimed;
  }
  trayBlock.reset();
  trayBlock = std::make_unique<LocalSharedMemory>(u"VqLauncherSharedMemory", kTrayBlockSize);
  if (!trayBlock->IsOpened()) {
    trayBlock.reset();
    Logger::Error("[SharedData::StartSystrayCom] Failed to create the SharedMemory!");
    return TrayBlockClaim::kFailed;
  }
  // A block left by an earlier run holds that run's text; from here on it
  // is this daemon's and empty until the writer runs.
  bool takenByAnother = false;
  if (!trayBlock->MarkLive(takenByAnother)) {
    trayBlock.reset();
    return takenByAnother ? TrayBlockClaim::kAnotherDaemon : TrayBlockClaim::kFailed;
  }
  return TrayBlockClaim::kClaimed;
}

bool SharedData::StartSystrayCom() {
  // A block that cannot be marked live would show every tray a stopped
  // daemon: the daemon does not go on without it.
  if (ClaimTrayBlock() != TrayBlockClaim::kClaimed) {
    Logger::Error("[SharedData::StartSystrayCom] Failed to publish the SharedMemory for the trays!");
    return false;
  }
  if (trayThread) {
    Logger::Debug("[SharedData::StartSystrayCom] SharedMemory manager Thread already started!");
    return true;
  }
  // The previous writer leaves the flag set when it ends. Without this reset, and before the
  // thread starts, a new writer would leave its loop without writing anything.
  trayStop.store(false);
  try {
    // If the thread cannot be created, trayThread stays null while the block stays claimed;
    // StopSystrayCom still releases it.
    trayThread = std::make_unique<std::thread>(&SharedData::UpdateData);
  } catch (const std::exception&) {
    Logger::Error("[SharedData::StartSystrayCom] Failed to start SharedMemory manager Thread!");
    return false;
  }
  Logger::Debug("[SharedData::StartSystrayCom] SharedMemory manager Thread started");
  return true;
}

// The writer thread's body: waits until the web service runs, writes the text once and ends. It
// needs the claimed block, which StartSystrayCom makes sure of before starting it.
void SharedData::UpdateData() {
  std::shared_ptr<ZYLInsHttpServer> server = LauncherCore::GetServer();
  try {
    while (!trayStop.load() && !LauncherCore::IsStopRequested()) {
      if (!server || !server->running.load()) {
        Logger::Debug("[SharedData::UpdateData] Waiting for the HTTP(S) server...");
        // Up to four pauses of 500 ms, so the server is looked at again about every two seconds,
        // while a tray stop ends the wait at once.
        for (int i = 0; i < 4 && !trayStop.load(); ++i) PauseUnlessStopped(500);
        // The server may not have existed when the thread began, so it is fetched again until
        // there is one; after that only its running flag is awaited.
        if (!server) server = LauncherCore::GetServer();
        continue;
      }
      const std::string text = BuildTrayText(ToolBox::GetLauncherInstallerVersion().version, server->httpsActive,
                                             server->httpsPort, server->httpsDomain, server->httpPort);
      Logger::Debug("[SharedData::UpdateData] Updating with: " + text);
      trayBlock->Write(text);
      Logger::Debug("[SharedData::UpdateData] Setting the thread to exit.");
      // One write is enough, so the writer sets its own stop flag and the loop condition ends it.
      SetTrayStop();
    }
  } catch (...) {
    // An exception that left the thread function would terminate the whole process, so it ends
    // here in the log.
    ToolBox::LogExceptionPtr(std::current_exception(), "[SharedData::SystrayUpdateData] Exception thrown: ", true);
  }
  server.reset();
  Logger::Debug("[SharedData::SystrayUpdateData] Cleaning up buffers...");
}

bool SharedData::StopSystrayCom() {
  if (trayThread) {
    Logger::Internal("[SharedData::StopCom] Waiting for the systray loop thread to stop itself...");
    SetTrayStop();
    // The join must come before the block is released below, since the writer may still be writing
    // to it. It also returns promptly for a writer that ended long ago.
    trayThread->join();
    Logger::Debug("[SharedData::StopSystrayCom] Update thread closed.");
    trayThread.reset();
  } else {
    Logger::Internal("[SharedData::StopCom] The systray loop thread does not exist");
  }
  if (trayBlock) {
    trayBlock->MarkGone();
    trayBlock.reset();
    Logger::Debug("[SharedData::StopSystrayCom] SharedMemory cleared");
  } else {
    Logger::Internal("[SharedData::StopCom] No shared memory segment instanciated.");
  }
  return true;
}
