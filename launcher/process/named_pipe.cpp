/*
 * Carries whole messages between two launcher processes over a local pipe connection. The shared
 * base does the reading, writing and flushing, and works only once a derived Open has filled its
 * connection: the client fills it by connecting in a bounded retry loop, the server by accepting
 * from a listener. Opening and closing share one mutex, message traffic another, so the two pairs
 * do not block each other. Failures come back as false with a log line, and several paths also
 * store the cause for platform::GetLastError.
 */
#include "launcher/process/named_pipe.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "launcher/core/launcher_core.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "platform/user.h"

namespace {

// Together with the pause of a tenth of the time-out, this lets a client's Open sleep for about
// three times timeoutMs before it gives up.
constexpr int kClientTries = 30;
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Any local account that can reach a pipe can be refused at will: the line
// that says so is let through a few times per second only.
RepeatedLineLimiter refusalLines(5, std::chrono::seconds(1));

std::string WinErrorText(const platform::Error& error) {
  return ToolBox::GetWinErrorMsg(error);
}

}  // namespace

// --- Pipe ---------------------------------------------------------------------

Pipe::Pipe(std::string path, int accessMode) : path_(std::move(path)), accessMode_(accessMode) {}

// Does not flush or close: the derived parts are gone by now, so each derived destructor does both
// itself.
Pipe::~Pipe() = default;

// The "0" is what makes the ToString of a closed endpoint end in "[0]".
std::string Pipe::HandleText() const {
  if (!connection_.IsOpen()) return "0";
  return ToolBox::ToString(reinterpret_cast<const void*>(connection_.PrintableValue()));
}

bool Pipe::Read(std::string& message) {
  if (!connection_.IsOpen()) {
    Logger::Deep("[Pipe::Read] pipe not open!");
    return false;
  }
  // Held for the whole wait, so a Write from another thread on this endpoint starts only after the
  // Read ends. One endpoint suits request and answer in turn.
  std::lock_guard<std::mutex> lock(ioMutex_);
  const platform::Error error = connection_.Read(message, readCap_, readTimeoutMs_, readAbort_, readAlsoAbort_);
  if (!error) return true;
  // Only the log line differs: the caller gets false for a hang-up and for any other failure
  // alike.
  if (error.code == platform::kBrokenPipe) {
    Logger::Error("[Pipe::Read] Client disconnected!");
  } else {
    Logger::Error("[Pipe::Read] ReadFile failed! (err:" + WinErrorText(error) + ")");
  }
  return false;
}

bool Pipe::Write(const std::string& message) { return Write(message, message); }

bool Pipe::Write(const std::string& message, const std::string& shownAs) {
  if (!connection_.IsOpen()) {
    Logger::Deep("[Pipe::Write] Pipe not open!");
    return false;
  }
  std::lock_guard<std::mutex> lock(ioMutex_);
  const platform::Error error = connection_.Write(message);
  if (!error) return true;
  // Stored before the log call, which is not handed the error itself.
  platform::SetLastError(error);
  Logger::ErrorWithWinErr("[Pipe::Write] Failed to write the following content in the pipe [" + path_ + "]: " +
                          shownAs);
  return false;
}

void Pipe::LimitReads(std::size_t cap, int timeoutMs, const platform::StopEvent* abort,
                      const platform::StopEvent* alsoAbort) {
  // Waits for a running Read, so limits never change halfway through a message. The two events are
  // kept as plain pointers and not owned: they must outlive every later Read.
  std::lock_guard<std::mutex> lock(ioMutex_);
  readCap_ = cap;
  readTimeoutMs_ = timeoutMs;
  readAbort_ = abort;
  readAlsoAbort_ = alsoAbort;
}

void Pipe::Flush() {
  if (!connection_.IsOpen()) {
    Logger::Deep("[Pipe::Flush] Pipe not open!");
    return;
  }
  const platform::Error error = connection_.Flush();
  // A pipe that is no longer connected has no reader left to wait for, so that result passes
  // without a warning.
  if (error && error.code != platform::kPipeNotConnected) {
    platform::SetLastError(error);
    Logger::WarnWithWinErr("[Pipe::Flush] Failed to flush pipe [" + ToString() + "]. (" + WinErrorText(error) + ")");
  }
}

// --- PipeClient ---------------------------------------------------------------

PipeClient::PipeClient(const std::string& name, int accessMode)
    : PipeClient(platform::PipePath(name), accessMode, kAnyServer) {}

// Takes a finished path, where the public constructor takes a name and resolves it first.
PipeClient::PipeClient(std::string path, int accessMode, std::uint32_t serverUid)
    : Pipe(std::move(path), accessMode), serverUid_(serverUid) {}

PipeClient::~PipeClient() {
  if (connection_.IsOpen()) {
    Flush();
    Close();
  }
}

std::unique_ptr<PipeClient> PipeClient::Create(const std::string& name, int accessMode) {
  return std::make_unique<PipeClient>(name, accessMode);
}

std::unique_ptr<PipeClient> PipeClient::Create(const std::u16string& name, int accessMode) {
  return Create(ToolBox::ToString(name), accessMode);
}

std::unique_ptr<PipeClient> PipeClient::CreateOfUser(const std::string& name, std::uint32_t uid, int accessMode) {
  // The constructor is private, which rules out make_unique. The uid serves twice: it picks the
  // folder of the path, and Open later demands a server of that account.
  return std::unique_ptr<PipeClient>(new PipeClient(platform::PipePathOfUser(name, uid), accessMode, uid));
}

std::string PipeClient::ToString() const { return "PipeClient<" + path_ + ">[" + HandleText() + "]"; }

bool PipeClient::Open(std::uint32_t timeoutMs) {
  // Held through all tries and their pauses, so a Close from another thread waits until Open has
  // returned.
  std::lock_guard<std::mutex> lock(connectionMutex_);
  if (connection_.IsOpen()) {
    Logger::Warn("[PipeClient::Open] Named pipe [" + path_ + "] already opened which means that it hasn't been closed !");
    return false;
  }
  Logger::Deep("[PipeClient::Open] Trying to create handle on the named pipe [" + path_ + "] ...");
  // For example, 5000 gives pauses of 500 ms, up to 15 s in all; a value below 10 gives no pause.
  const auto pause = std::chrono::milliseconds(timeoutMs / 10);
  // The error of the last try that found a server but could not use it.
  platform::Error lastError;
  // Overwritten by every try, unlike lastError. If one try fails in another way and the remaining
  // ones find no server, the final log line shows the former, while the caller reads
  // kFileNotFound.
  platform::Error lastTry;
  for (int attempt = 0; attempt < kClientTries; ++attempt) {
    const std::string tryText = "[PipeClient::Open](" + std::to_string(attempt) + ") ";
    // Fresh for each try and moved into the member only on success, so a failed Open leaves the
    // endpoint closed and free to be opened again.
    platform::PipeConnection connection;
    std::string refusal;
    lastTry = serverUid_ == kAnyServer ? platform::ConnectPipe(path_, connection)
                                       : platform::ConnectPipeOfUser(path_, serverUid_, connection, refusal);
    // Checked ahead of the error codes, because a refusal ends the loop whatever code comes with
    // it.
    if (!refusal.empty()) {
      // The account's pipe is not one the daemon may use: trying again
      // would not change that.
      Logger::Error(tryText + "The named pipe [" + path_ + "] is refused: " + refusal + ".");
      platform::SetLastError(lastTry);
      return false;
    }
    if (lastTry.code == platform::kFileNotFound || lastTry.code == platform::kPipeBusy) {
      // No server, or all its connections taken: what a wait for a free
      // instance that timed out reports.
      platform::SetLastError(lastTry);
      Logger::WarnWithWinErr(tryText + "Could not open pipe [" + path_ + "]: waiting timed out.");
      std::this_thread::sleep_for(pause);
      continue;
    }
    if (lastTry) {
      lastError = lastTry;
      Logger::Error(tryText + "Could not open IN Named pipe [" + path_ + "]. Sleeping for a while...");
      std::this_thread::sleep_for(pause);
      continue;
    }
    connection_ = std::move(connection);
    Logger::Deep(tryText + "Named pipe [" + path_ + "] handle found: " + HandleText());
    return true;
  }
  Logger::Error("[PipeClient::Open] Failed to open the Named pipe [" + path_ + "]! (" + WinErrorText(lastError) + ")");
  // Callers that need to know why (no server, busy, refused) read the last try.
  platform::SetLastError(lastTry);
  return false;
}

void PipeClient::Close() {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  if (!connection_.IsOpen()) {
    Logger::Deep("[PipeClient::Close] Pipe not open!");
    return;
  }
  connection_.Close();
  Logger::Deep("[PipeClient::Close] The pipe [" + path_ + "] is now closed!");
}

// --- PipeServer ---------------------------------------------------------------

PipeServer::PipeServer(const std::string& name, int accessMode) : Pipe(platform::PipePath(name), accessMode) {
  policy_.uids = {0};
  // Keeps the list free of duplicates: a server run by root admits {0}, one run by account 1000
  // admits {0, 1000}.
  if (platform::CurrentUserId() != 0) policy_.uids.push_back(platform::CurrentUserId());
}

PipeServer::~PipeServer() {
  if (listener_ || connection_.IsOpen()) {
    // Has to precede Close, which drops the connection, so that the peer can still read a reply
    // written just before.
    Flush();
    Close();
  }
}

std::unique_ptr<PipeServer> PipeServer::Create(const std::u16string& name, int accessMode) {
  return Create(ToolBox::ToString(name), accessMode);
}

std::unique_ptr<PipeServer> PipeServer::Create(const std::string& name, int accessMode) {
  return std::make_unique<PipeServer>(name, accessMode);
}

// The policy is handed over only when Open starts a listener itself. An endpoint set up with
// ServeFrom accepts under the policy its loop's listener was created with.
void PipeServer::AdmitAllLocalUsers() { policy_.anyLocalUser = true; }

void PipeServer::ServeFrom(std::shared_ptr<platform::PipeListener> listener) {
  // Open picks its listener once, at its start, so this must be called earlier; during a wait it
  // blocks until that wait is over.
  std::lock_guard<std::mutex> lock(connectionMutex_);
  loopListener_ = std::move(listener);
}

std::string PipeServer::ToString() const { return "PipeServer<" + path_ + ">[" + HandleText() + "]"; }

bool PipeServer::Open(std::uint32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(connectionMutex_);
  if (listener_ || connection_.IsOpen()) {
    Logger::Warn("[PipeServer::Open] Named pipe [" + path_ + "] already opened which means that it hasn't been closed !");
    return false;
  }
  Logger::Internal("[PipeServer::Open] Trying to create instance of the named pipe [" + path_ + "] ...");
  platform::Error error;
  listener_ = loopListener_ ? loopListener_ : platform::PipeListener::Listen(path_, policy_, error);
  if (!listener_) {
    platform::SetLastError(error);
    Logger::ErrorWithWinErr("[PipeServer::Open] Failed to create named pipe instance.");
    return false;
  }
  Logger::Deep("[PipeServer::Open] Waiting for a client to connect to the pipe [" + ToString() + "] ...");
  const bool overlapped = accessMode_ != kInbound && accessMode_ != kOutbound && accessMode_ != kDuplex;
  // In mode 3, 10 stays 10 and 0xFFFFFFFF becomes -1, no limit. 3000000000 is cut to 2147483647,
  // since a plain cast to int would turn it negative. In the other modes timeoutMs is ignored.
  const int waitMs = overlapped && timeoutMs != kInfinite ? static_cast<int>(std::min<std::uint32_t>(timeoutMs, 0x7FFFFFFF)) : -1;
  // The stop event is consulted in every mode, so that a Close from another
  // thread always ends a wait.
  for (;;) {
    std::uint32_t refusedUid = 0;
    error = listener_->Accept(connection_, &stop_, waitMs, refusedUid);
    // A refused client does not end the wait; otherwise a single client of an account that is not
    // admitted would make Open fail.
    if (error.code == platform::kAccessDenied) {
      refusalLines.Log(Logger::kWarn, "[PipeServer::Open] Refused a client of the account [" +
                                          std::to_string(refusedUid) + "] on the pipe [" + path_ + "].");
      continue;
    }
    break;
  }
  // The connection does not need the listening socket; it stays with its
  // owner (see ServeFrom).
  listener_.reset();
  if (!error) {
    if (overlapped) Logger::Deep("[PipeServer::AwaitConnection] Client connected!");
    return true;
  }
  if (error.code == platform::kOperationAborted) {
    Logger::Deep("[PipeServer::Open] Stop event triggered! Aborting...");
    // In mode 3, ending the wait through Close is thus also a request to stop the daemon; the
    // other modes just return false.
    if (overlapped) LauncherCore::RequestStop();
  } else if (error.code == platform::kWaitTimeout) {
    Logger::Error("[PipeServer::Open] Failed to wait! (WAIT_TIMEOUT)");
  } else {
    platform::SetLastError(error);
    Logger::ErrorWithWinErr("[PipeServer::Open] Failed to wait! (WAIT_FAILED)");
  }
  Logger::Error("[PipeServer::Open] Failed to connect to named pipe.");
  return false;
}

void PipeServer::Close() {
  Logger::Deep("[PipeServer::Close] Closing pipe [" + path_ + "]...");
  // Must come before the lock: a waiting Open holds the mutex, and only this signal makes it let
  // go. The event stays set, so a closed endpoint is not for reuse; make a new one for the next
  // connection.
  stop_.Signal();
  Logger::Deep("[PipeServer::Close] Pipe [" + path_ + "] event setted.");
  std::lock_guard<std::mutex> lock(connectionMutex_);
  // Usual after Close has ended a wait, as Open drops its listener before it releases the mutex.
  // If a client got in first, the connection is open and is closed below.
  if (!listener_ && !connection_.IsOpen()) {
    Logger::Deep("[PipeServer::Close] Pipe [" + path_ + "] is not open!");
    return;
  }
  connection_.Close();
  Logger::Deep("[PipeServer::Close] Pipe [" + path_ + "] actually disconnected.");
  listener_.reset();
  Logger::Deep("[PipeServer::Close] The pipe [" + path_ + "] is now closed!");
}
