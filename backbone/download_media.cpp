/*
 * Fetches one medium over HTTP to a target path while other threads or processes may want the same
 * file. The call that wins the lock file beside the target downloads into a ".tmp" file, checks
 * its hash and moves it into place; a call that loses watches that file grow and then checks the
 * target itself. If the other's result turns out invalid, the waiting call tries to take the lock
 * and download. Run leads through these steps and ends in End, which removes the temporary and
 * lock files while the lock is still held. Results are 0 for downloaded here, 1 for already
 * present or fetched by another, 2 for failed or stopped and 3 for too little space.
 */
#include "backbone/download_media.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "backbone/web_request_support.h"
#include "launcher/core/config.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/process/systray_progress.h"
#include "platform/file_lock.h"
#include "platform/user_path.h"

namespace Utils {

namespace {

// Guards the timings below. Readers get a copy, so nobody sleeps or downloads with this mutex
// held.
std::mutex timingsMutex;
DownloadTimings timings;

// The process-wide progress bar of the downloads, empty between downloads.
std::mutex barMutex;
// A job split over several calls shows one bar: the call with low 0 makes it, later slices reuse
// it with new bounds, and it is dropped after the slice that ends at 100 or after a nonzero
// result.
std::shared_ptr<Progress> processBar;

// How often a waiter looks for the temporary or finished file, one poll pause apart, before it
// concludes that no download has begun.
constexpr int kWaitPolls = 12;
// Equal sizes in a row after which a waiter takes the other download for stuck.
constexpr int kStallObservations = 12;
// Counts failures over the whole transfer; a good block in between doesn't set the count back.
constexpr int kMaxFailedReads = 3;
constexpr unsigned kSecureFlags = 0x00C00000u;
constexpr unsigned kPlainFlags = 0x00400000u;
constexpr unsigned kIgnoreUnknownCa = 0x100u;
constexpr unsigned kSecurityOption = 31;
constexpr const char* kHeaders[] = {"Accept: application/zip, application/windows-installer-database\r\n",
                                    "Cache-Control: no-cache\r\n", "Pragma: no-cache\r\n"};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Compares without regard to case, so "AB12" equals "ab12". The cast is needed because tolower is
// undefined for negative char values.
bool SameHash(const std::string& left, const std::string& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(left[i])) != std::tolower(static_cast<unsigned char>(right[i]))) {
      return false;
    }
  }
  return true;
}

// Whole percent of `done` out of `size` (0 for an unknown size).
std::uint32_t Percent(std::uint64_t done, std::uint64_t size) {
  if (size == 0) return 0;
  // Rounded down, so 999 of 1000 bytes give 99 and not 100. The cap covers a count above the
  // announced size.
  const double percent = std::floor(static_cast<double>(done) / static_cast<double>(size) * 100.0);
  return percent >= 100.0 ? 100u : static_cast<std::uint32_t>(percent);
}

// With low 0 a new bar replaces one still registered; with any other low the registered bar is
// reused, and one is made only if none exists. The slices 0/50 and 50/100 thus move a single bar.
// The result may be null, and callers check for that.
std::shared_ptr<Progress> TakeBar(int low, int high) {
  std::lock_guard<std::mutex> lock(barMutex);
  if (low == 0) {
    if (processBar) Logger::Warn("[Utils::DownloadMedia] There is a progressbar already running!");
    processBar = SystrayComs::Direct().Downloading(false, 0, 100);
  } else if (!processBar) {
    Logger::Warn("[Utils::DownloadMedia] the progress slice[" + std::to_string(low) + "/" + std::to_string(high) +
                 "] do not started at 0%.");
    processBar = SystrayComs::Direct().Downloading(false, 0, 100);
  }
  std::shared_ptr<Progress> bar = processBar;
  if (bar) bar->ResetAndBounds(static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high));
  return bar;
}

// The registration is cleared only if it is still this bar: another call with low 0 may have put
// its own there, and that one must stay.
void ReleaseBar(const std::shared_ptr<Progress>& bar) {
  if (!bar) return;
  bar->Stop();
  std::lock_guard<std::mutex> lock(barMutex);
  if (processBar == bar) processBar.reset();
}

// `last` is written even without a bar, since the waiter compares against it and the test report
// prints it.
void Update(const std::shared_ptr<Progress>& bar, std::uint32_t percent, std::uint32_t* last = nullptr) {
  if (bar) bar->Update(percent);
  if (last != nullptr) *last = percent;
}

// The expected hash matches the file; an empty expected hash asks for no
// check (the signature of a package is downloaded that way).
enum class HashCheck { kMatches, kDiffers, kNotComputable };
// The hash is computed before the expected one is looked at. A file that can't be read is
// therefore reported as such even when no check was asked for, and `computed` is filled for the
// log on both other results.
HashCheck CheckHash(const std::string& path, const MediaInfo& media, std::string& computed) {
  if (!ToolBox::File::ComputeHash(path, media.GetHashAlgorithm(), computed)) return HashCheck::kNotComputable;
  if (media.GetHash().empty() || SameHash(computed, media.GetHash())) return HashCheck::kMatches;
  return HashCheck::kDiffers;
}

// The medium's announced size in bytes (0 for a negative one): the most a
// download of it may write.
std::uint64_t AnnouncedSize(const MediaInfo& media) {
  // A negative size cast directly would become a huge number and lift the limit instead of setting
  // it to nothing.
  return static_cast<std::uint64_t>(media.GetSize() < 0 ? 0 : media.GetSize());
}

// Whether the answer's Content-Length, counted from `start`, stays within
// `size`. An answer without a length is bounded while it is read; a length
// that is no decimal number is refused.
bool LengthFits(QALHttpClient& client, std::uint64_t start, std::uint64_t size, std::string& length) {
  if (!WebRequest::Header(client, "Content-Length", length)) return true;
  // Nineteen digits always fit an unsigned 64-bit number, so the conversion below can't overflow
  // and throw.
  if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long value = std::stoull(length);
  // The first comparison guards the subtraction, which would wrap if start were larger. With size
  // 1000 and start 400 a length of 600 passes and 601 is refused.
  return start <= size && value <= size - start;
}

// One downloading call: its files, its lock and its client.
class Download {
 public:
  // Keeps a reference to the medium, so the caller's MediaInfo has to outlive this object. `low`
  // isn't stored: it matters only for taking the bar, and Run receives it.
  Download(const std::string& output, const MediaInfo& media, int low, int high)
      : target_(output), lockPath_(output + ".lock"), tempPath_(output + ".tmp"), media_(media), high_(high) {
    (void)low;
  }

  int Run(int low);

 private:
  bool TryLock();
  // `done` tells Run whether the matter is settled. False asks it to try the download itself,
  // whatever the result code says.
  int Waiter(bool& done);
  int Owner();
  int Transfer(platform::UniqueFd& file);
  bool OpenAndSend(std::uint64_t rangeStart, unsigned long& status);
  bool LengthFitsTheMedium(std::uint64_t start);
  void End(int result);
  void TestModeSync();
  void TestModeReport(bool done, int result);

  std::string target_;
  std::string lockPath_;
  std::string tempPath_;
  const MediaInfo& media_;
  int high_;
  std::unique_ptr<QALHttpClient> client_;
  std::shared_ptr<Progress> bar_;
  platform::FileLock lock_;
  // The last value recorded through Update; the bar moves only when a new percentage differs from
  // it.
  std::uint32_t lastPercent_ = 0;
  int waitIndex_ = 0;
};

// One object serves one call: the client is made here and dropped in End. Both the early return
// and the normal path pass through End, and exceptions from the work are caught before it, so the
// lock, the files and the bar are cleared up in each case.
int Download::Run(int low) {
  Logger::Debug("[Utils::DownloadMedia] Params:\n\t-output: [" + target_ + "]\n\t-fileToDl: [" + media_.ToString() +
                "]\n\t-low: [" + std::to_string(low) + "]\n\t-high: [" + std::to_string(high_) + "]");
  client_ = WebRequest::MakeClient();
  bar_ = TakeBar(low, high_);
  // Failure is the starting value, so an exception before any result is set returns 2. One thrown
  // by the second Owner call gives 2 as well, because an unsettled Waiter has returned 2.
  int result = 2;
  try {
    TestModeSync();
    const std::string folder = ToolBox::File::GetParentPath(target_);
    if (!ToolBox::File::IsDirectory(folder)) {
      std::string reason;
      if (platform::MakeFoldersOfUser(folder, platform::CurrentUserId(), reason)) {
        Logger::Error("[Utils::DownloadMedia] Failed to create folder: " + folder);
        // This return leaves before the common End below, so it has to release the bar and the
        // client by itself.
        End(result);
        return result;
      }
    }
    // Comes before the lock attempt, so that files left behind by a dead download, this target's
    // included, are gone before anyone takes them for a running one.
    RemoveStaleDownloadFiles(folder);
    bool acquired = TryLock();
    if (acquired) {
      Logger::Info("[Utils::DownloadMedia] I have the lock, I will do the work !");
      result = Owner();
    } else {
      Logger::Info("[Utils::DownloadMedia] I do not have the lock, i will wait until someone finishes its work, i "
                   "guess...");
      bool done = false;
      result = Waiter(done);
      TestModeReport(done, result);
      // Reached when the other side finished badly, stalled or never began. After a stop order
      // nothing is downloaded again.
      if (!done && !LauncherCore::IsStopRequested()) {
        Logger::Warn("[Utils::DownloadMedia] This file " + Quoted(target_) +
                     " has been downloaded by someone else, but its not in a valid state. Trying to re-download "
                     "it...");
        // Fails if the other holder is still there or a third call was quicker; this call then
        // gives up rather than wait a second time.
        if (TryLock()) {
          Logger::Debug("[Utils::DownloadMedia] Manage to re-lock the file " + Quoted(lockPath_) +
                        ", we try to download it by ourselves now!");
          Update(bar_, 0);
          // The invalid file has to go first: with KEEP_MEDIA_ZIP active Owner would accept
          // whatever stands at the target without looking at its hash.
          ToolBox::File::Delete(target_);
          result = Owner();
        } else {
          Logger::Error("[Utils::DownloadMedia] Cannot re-lock the file " + Quoted(lockPath_) + ", cannot continue!");
          result = 2;
        }
      }
    }
  } catch (const std::exception& error) {
    Logger::Error(std::string("[ToolBox::DownloadMedia] Exception raised: (") + error.what() + ")");
  }
  End(result);
  return result;
}

// Takes the lock on the file now at T + ".lock" without waiting. A holder
// removes that file at its end; a lock won on a removed file is dropped and
// the path opened anew, so two calls never both own one target.
bool Download::TryLock() {
  // The platform calls return an error that tests true on failure. Failing to open or lock is
  // thrown and ends as result 2 in Run, whereas a lock held by another is the normal false. The
  // limit of eight keeps constant replacement of the file from looping forever.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!lock_.IsOpen()) {
      if (const platform::Error error = lock_.Open(lockPath_, false)) {
        throw std::runtime_error("cannot open the lock file " + lockPath_ + ": " + platform::ErrorText(error));
      }
    }
    bool acquired = false;
    if (const platform::Error error = lock_.TryLock(acquired)) {
      throw std::runtime_error("cannot lock " + lockPath_ + ": " + platform::ErrorText(error));
    }
    if (!acquired) {
      // Held elsewhere; a later attempt must see the path's current file.
      if (!lock_.StillAt(lockPath_)) lock_.Close();
      return false;
    }
    // Example: this call opens the lock file, its holder deletes it and unlocks, and a third call
    // creates a new file at the path. The lock won here then belongs to the deleted file, while
    // the third call holds the real one.
    if (lock_.StillAt(lockPath_)) return true;
    lock_.Close();
  }
  throw std::runtime_error("the lock file " + lockPath_ + " keeps being replaced");
}

// Works in two stages: it waits for a sign of the other download, then follows the temporary
// file's size until the file is gone. What counts in the end is the hash of the target, not how
// the wait ended. Returns 1 with `done` set for a good file and 2 otherwise.
int Download::Waiter(bool& done) {
  const DownloadTimings pause = GetDownloadTimings();
  const std::uint64_t size = AnnouncedSize(media_);
  const std::string prefix = "[Utils::DownloadMedia][";
  bool started = false;
  bool finished = false;
  for (waitIndex_ = 0; waitIndex_ < kWaitPolls; ++waitIndex_) {
    if (bar_) bar_->Start();
    if (ToolBox::File::IsExisting(tempPath_)) {
      started = true;
      break;
    }
    // A target without a temporary file may also be an older copy that the owner hasn't looked at
    // yet; the hash check at the end tells the two apart.
    if (ToolBox::File::IsExisting(target_)) {
      Logger::Debug("[Utils::DownloadMedia] It seems that the download has already finished on the other side.");
      Update(bar_, 100, &lastPercent_);
      finished = true;
      break;
    }
    Logger::Debug(prefix + std::to_string(waitIndex_) + "] The external download has not yet started. (temp download "
                  "file " + Quoted(tempPath_) + " does not exist) Waiting for it....");
    ToolBox::Sleep(pause.pollMs);
  }
  // Nothing appeared in twelve polls. `done` is still false, so Run tries for the lock itself.
  if (!started && !finished) return 2;
  const std::string index = prefix + std::to_string(waitIndex_) + "]";
  // Turns into `done` when the target proves bad, so that a stop order isn't answered with a new
  // download.
  bool stopSeen = false;
  if (started) {
    Logger::Debug(index + " Someone else is actually downloading the media [" + media_.GetFileName() + "] into " +
                  Quoted(tempPath_) + "; waiting for it to finish...");
    std::uint64_t lastSize = 0;
    int unchanged = 0;
    bool first = true;
    for (;;) {
      // Example: a file stuck at 500 bytes is seen once as a change and then twelve times as equal
      // before this gives up. `done` stays false, and Run can take over if the lock is free by
      // then.
      if (unchanged >= kStallObservations) {
        Logger::Error(index + " This file " + Quoted(target_) +
                      " has been downloaded by someone and it seems that it stuck in the middle of the download. "
                      "(we observed the same file size [" + std::to_string(kStallObservations) + "] times at [" +
                      std::to_string(pause.pollMs) + "]ms apart)");
        return 2;
      }
      if (LauncherCore::IsStopRequested()) {
        Logger::Debug(index + " GLOBAL STOP ORDER! Emergency break!");
        stopSeen = true;
        Update(bar_, 100, &lastPercent_);
        break;
      }
      // Every pair of observations is a pause apart, so a waiter costs
      // little while the owner downloads; only changes are logged.
      if (!first) ToolBox::Sleep(pause.pollMs);
      first = false;
      const std::uint64_t current = ToolBox::File::GetSize(tempPath_);
      // A size of 0 also fits a file just created, so only a missing file counts as the end. The
      // owner makes it vanish by moving it to the target or, after a failure, by deleting it.
      if (current == 0 && !ToolBox::File::IsExisting(tempPath_)) {
        Logger::Debug(index + " Seems that the download has already finished on the other side.");
        Update(bar_, 100, &lastPercent_);
        break;
      }
      const std::uint32_t percent = Percent(current, size);
      // 100 is kept for the moment the file is gone: all bytes may be there while the owner is
      // still checking the hash.
      if (percent != lastPercent_ && percent < 100) {
        Logger::Debug(index + " Update Progress bar to [" + std::to_string(percent) + "]");
        Update(bar_, percent, &lastPercent_);
      }
      if (current != lastSize) {
        Logger::Internal(index + " Remote size [" + std::to_string(current) + "]/ percent[" + std::to_string(percent) +
                         "]");
        // Any difference counts as life, a smaller size too, since the owner empties the file when
        // the server sends the body from the start again.
        lastSize = current;
        unchanged = 0;
      } else {
        if (unchanged == 0) {
          Logger::Debug(index + " The size of the file has not change. Did something went wrong? Sleep [" +
                        std::to_string(pause.pollMs) + "]ms to be sure...");
        }
        ++unchanged;
      }
    }
  }
  std::string computed;
  // The waiter compares with its own medium's hash, so a file fetched for a different version
  // under the same name is refused.
  switch (CheckHash(target_, media_, computed)) {
    case HashCheck::kNotComputable:
      Logger::Error(index + " Failed to access file and compute hash: " + target_);
      done = stopSeen;
      return 2;
    case HashCheck::kDiffers:
      Logger::Error(index + " This file " + Quoted(target_) + " has been downloaded by someone else and its hash [" +
                    computed + "] does not match ours [" + media_.GetHash() + "]. We cannot continue.");
      done = stopSeen;
      return 2;
    case HashCheck::kMatches:
      break;
  }
  Logger::Info(index + " The file " + Quoted(target_) +
               " has been successfully downloaded by someone else. Download canceled.");
  done = true;
  return 1;
}

// Runs only with the lock held. It settles an existing target first, then checks the space, sends
// the request, writes the temporary file, checks it and moves it. On a failure it simply returns
// and leaves the temporary file to End.
int Download::Owner() {
  if (ToolBox::File::IsExisting(target_)) {
    // With this setting an existing file is accepted by its presence alone, without a hash check.
    if (Config::IsActivated(Config::KEEP_MEDIA_ZIP)) {
      Logger::Info("[Utils::DownloadMedia] Config found. Keeping the existing media.");
      return 1;
    }
    std::string computed;
    // Without an expected hash nothing can show that the old file is current, so it is treated as
    // different and fetched again. CheckHash alone would call it a match.
    const HashCheck check = media_.GetHash().empty() ? HashCheck::kDiffers : CheckHash(target_, media_, computed);
    if (check == HashCheck::kMatches) {
      Logger::Info("[Utils::DownloadMedia] The file " + Quoted(target_) + " is already present with the right hash [" +
                   computed + "]. Download canceled.");
      return 1;
    }
    if (check == HashCheck::kNotComputable) {
      Logger::Error("[Utils::DownloadMedia] Failed to access file and compute hash: " + target_);
    } else {
      Logger::Debug("[Utils::DownloadMedia] This file " + Quoted(target_) + " is already present but has this hash [" +
                    computed + "] instead of [" + media_.GetHash() + "]. Deleting it...");
    }
    if (!ToolBox::File::Delete(target_)) {
      Logger::Error("[Utils::DownloadMedia] Failed to delete file: " + target_);
      return 2;
    }
    Logger::Info("[Utils::DownloadMedia] " + Quoted(target_) + " successfully deleted!");
  }
  const std::string folder = ToolBox::File::GetParentPath(target_);
  const std::uint64_t size = AnnouncedSize(media_);
  // 3 × the size, checked: a product beyond 64 bits is never enough space.
  const bool overflow = size > std::numeric_limits<std::uint64_t>::max() / 3;
  // An overflowing product would wrap to a small number and pass the space check; the maximum
  // stands in for it in the message.
  const std::uint64_t need = overflow ? std::numeric_limits<std::uint64_t>::max() : size * 3;
  if (overflow || !ToolBox::File::EnsureFreeSpaceKB(folder, need)) {
    Logger::Error("[Utils::DownloadMedia] Not enough space here: " + Quoted(folder) +
                  "\nThis media requires at least [" + std::to_string(need) + "] of additional free space.");
    return 3;
  }
  Logger::Internal("[Utils::DownloadMedia]checkpoint<1>");
  // Only the lock's holder writes this file, so one found here is left over from an earlier
  // attempt.
  if (ToolBox::File::IsExisting(tempPath_) && !ToolBox::File::Delete(tempPath_)) {
    Logger::Error("[Utils::DownloadMedia] Failed to delete file: " + tempPath_);
    return 2;
  }
  Logger::Internal("[Utils::DownloadMedia]checkpoint<2>");
  unsigned long status = 0;
  // The request goes out before the temporary file is created, so a refused connection or a wrong
  // status leaves no file that waiters would take for a running download.
  if (!OpenAndSend(0, status)) return 2;
  Logger::Internal("[Utils::DownloadMedia]checkpoint<9>");
  // The first request names no range, so a full 200 is the one status accepted; 206 has a meaning
  // only when resuming.
  if (status != 200) {
    Logger::Error("[Utils::DownloadMedia] Failed to connect to " + Quoted(media_.GetDownloadLink()) +
                  "! (HTTP Error [" + std::to_string(status) + "])");
    return 2;
  }
  Logger::Internal("[Utils::DownloadMedia]checkpoint<10>");
  if (!LengthFitsTheMedium(0)) return 2;
  platform::UniqueFd file;
  // A true result is an error. Once this file exists, waiters leave their first stage and begin to
  // follow its size.
  if (platform::CreateNewFile(tempPath_, file)) {
    Logger::Error("[Utils::DownloadMedia] Cannot open output file " + Quoted(tempPath_));
    return 2;
  }
  Logger::Internal("[Utils::DownloadMedia] Temp download file created: [" + tempPath_ + "]");
  const int transferred = Transfer(file);
  if (transferred != 0) return transferred;
  Logger::Internal("[Utils::DownloadMedia]checkpoint<23>");
  std::string computed;
  // Checked under the temporary name, so a broken body never stands at the target. With an empty
  // expected hash this tells only that the file can be read.
  const HashCheck check = CheckHash(tempPath_, media_, computed);
  if (check != HashCheck::kNotComputable) Logger::Debug("[Utils::DownloadMedia] Computed MD5 hash: " + computed);
  Logger::Internal("[Utils::DownloadMedia]checkpoint<25>");
  if (check != HashCheck::kMatches) {
    Logger::Error("[ToolBox::DownloadMedia] Failed to download [" + media_.GetFileName() +
                  "]. File corrupted or incorrect.");
    return 2;
  }
  Logger::Internal("[Utils::DownloadMedia]checkpoint<26>");
  // For a waiter the temporary file disappears and the target appears, which is its signal to
  // check the hash.
  if (!ToolBox::File::Move(tempPath_, target_)) {
    Logger::Error("[ToolBox::DownloadMedia] Failed to move " + Quoted(tempPath_) + " to " + Quoted(target_));
    return 2;
  }
  return 0;
}

// A body announced longer than the medium is refused before a byte of it is
// written: one broken or hostile answer must not fill the user's disk.
bool Download::LengthFitsTheMedium(std::uint64_t start) {
  // Uses the medium's download bound, the same limit that Transfer applies to the bytes that
  // really arrive, since an answer may give no length at all.
  std::string length;
  if (LengthFits(*client_, start, media_.GetDownloadBound(), length)) return true;
  Logger::Error("[ToolBox::DownloadMedia] The answer for [" + media_.GetFileName() + "] announces [" + length +
                "] bytes from byte [" + std::to_string(start) + "], more than the medium's size [" +
                std::to_string(media_.GetDownloadBound()) + "]. Download refused.");
  return false;
}

// Opens and sends the request; from a later start it asks for the rest only.
bool Download::OpenAndSend(std::uint64_t rangeStart, unsigned long& status) {
  // The same client serves the first request and each resume. Headers are added before the request
  // is opened, and `status` is meaningful only when this returns true.
  const std::string& url = media_.GetDownloadLink();
  for (const char* header : kHeaders) client_->AddRequestHeaders(header, 0x40000000u);
  if (rangeStart > 0) {
    // The range is open at its end: 500 bytes already written give "Range: bytes=500-", which asks
    // for byte 500, counted from 0, and all after it.
    client_->AddRequestHeaders(("Range: bytes=" + std::to_string(rangeStart) + "-\r\n").c_str(), 0x40000000u);
  }
  Logger::Internal("[Utils::DownloadMedia]checkpoint<5>");
  const unsigned flags = url.rfind("https://", 0) == 0 ? kSecureFlags : kPlainFlags;
  if (client_->OpenRequest("GET", url.c_str(), flags, nullptr) != 0) {
    Logger::Error("[Utils::DownloadMedia] OpenRequest failed");
    return false;
  }
  Logger::Internal("[Utils::DownloadMedia]checkpoint<7>");
  // Has to happen between opening and sending, on the request just opened. The current value is
  // read first and one bit added, so the other security flags keep their state.
  if (Config::IsActivated(Config::IGNORE_INVALID_CERT)) {
    std::uint32_t security = 0;
    std::size_t length = sizeof(security);
    client_->GetOptions(kSecurityOption, &security, &length);
    security |= kIgnoreUnknownCa;
    client_->SetOptions(kSecurityOption, &security, sizeof(security));
  }
  Logger::Internal("[Utils::DownloadMedia]checkpoint<8>");
  if (!SendRequest(*client_, status)) {
    Logger::Error("[Utils::DownloadMedia] SendRequest loop failed");
    return false;
  }
  return true;
}

// Reads block by block into the file and asks for the rest after a failed read. `total` is the
// number of bytes in the file at each turn: it is where a resume starts and what is measured
// against the bound. Refusals and a stop return 2, while a failing disk operation throws and is
// caught in Run.
int Download::Transfer(platform::UniqueFd& file) {
  const DownloadTimings pause = GetDownloadTimings();
  const std::uint64_t size = AnnouncedSize(media_);
  std::uint64_t total = 0;
  int failedReads = 0;
  ZYLSysResult lastStatus = 0;
  if (bar_) bar_->Start();
  Logger::Internal("[Utils::DownloadMedia]checkpoint<12>");
  bool needResume = false;
  // Set when the answer would go past the medium's size; nothing past it is
  // ever written.
  bool oversized = false;
  // The announced size drives the percentage; this bound decides how much may be written.
  const std::uint64_t bound = media_.GetDownloadBound();
  while (!LauncherCore::IsStopRequested()) {
    if (needResume) {
      // The body broke off: ask for the rest. 206 from our start appends,
      // 200 sends the whole body again from zero; anything else is one more
      // failed read.
      needResume = false;
      unsigned long status = 0;
      const bool sent = OpenAndSend(total, status);
      // The length is counted from where the body will be placed: after the bytes present for 206,
      // from zero for 200.
      if (sent && (status == 200 || status == 206) && !LengthFitsTheMedium(status == 206 ? total : 0)) {
        oversized = true;
        break;
      }
      // A partial answer is appended only if it begins exactly at the file's end. One that starts
      // elsewhere would leave a gap or repeat bytes, so it falls through to the failed reads.
      if (sent && status == 206 && WebRequest::RangeStartsAt(*client_, total)) {
        Logger::Debug("[ToolBox::DownloadMedia] Resuming the download at byte [" + std::to_string(total) + "]");
      } else if (sent && status == 200) {
        // The server ignored the range and sends everything again. Without emptying the file the
        // new body would be added behind the old part.
        if (platform::TruncateToStart(file.Get())) throw std::runtime_error("cannot empty " + tempPath_);
        total = 0;
      } else {
        ++failedReads;
        Logger::Warn("[ToolBox::DownloadMedia] The rest of the download was refused (HTTP Error [" +
                     std::to_string(status) + "]), waiting for " + std::to_string(pause.failedReadMs) + " ms...");
        if (failedReads >= kMaxFailedReads) break;
        ToolBox::Sleep(pause.failedReadMs);
        // Skips the read below, as there is no usable body, and repeats the request on the next
        // turn.
        needResume = true;
        continue;
      }
    }
    std::size_t count = 0;
    char* block = nullptr;
    int finished = 0;
    lastStatus = client_->DownloadEx(kQALHttpStepMode, &count, &block, &finished);
    // The block is handed over to the caller, who frees it with free; the owner does so on the
    // breaks and on a throw as well.
    std::unique_ptr<char, decltype(&std::free)> owned(block, &std::free);
    Logger::Internal("[Utils::DownloadMedia] DownloadEx status: [" + std::to_string(lastStatus) + "/" +
                     std::to_string(finished) + "] // bytes read: [" + std::to_string(count) + "]");
    if (lastStatus == 0 && count > 0 && block != nullptr) {
      // `total` never exceeds `bound`, so the subtraction can't wrap. With a bound of 1000 and 900
      // bytes written, a block of 100 passes and one of 101 ends the transfer before any of it is
      // written.
      if (count > bound - total) {
        Logger::Error("[ToolBox::DownloadMedia] More bytes arrived for [" + media_.GetFileName() +
                      "] than the medium's size [" + std::to_string(bound) + "]. Download aborted.");
        oversized = true;
        break;
      }
      if (const platform::Error error = platform::WriteAll(file.Get(), block, count)) {
        throw std::runtime_error("cannot write " + tempPath_ + ": " + platform::ErrorText(error));
      }
      total += count;
      const std::uint32_t percent = Percent(total, size);
      if (percent != lastPercent_ && percent < 100) {
        Logger::Internal("[ToolBox::DownloadMedia] Updating progress bar to [" + std::to_string(percent) + "%]...");
        Update(bar_, percent, &lastPercent_);
      }
      // The last block may carry data and the end mark together, so the mark is looked at only
      // after the data is written.
      if (finished != 0) break;
      continue;
    }
    if (lastStatus == 0 && finished != 0) break;  // the end of the body
    // Reached on an error status, and also when a read succeeds but brings neither data nor the
    // end. Both count as failed, and the third ends the loop without a further pause.
    ++failedReads;
    Logger::Warn("[ToolBox::DownloadMedia] Problem during download, waiting for " +
                 std::to_string(pause.failedReadMs) + " ms...");
    if (failedReads >= kMaxFailedReads) break;
    ToolBox::Sleep(pause.failedReadMs);
    needResume = true;
  }
  Logger::Internal("[Utils::DownloadMedia]checkpoint<19>");
  const bool stopped = LauncherCore::IsStopRequested();
  if (stopped) Logger::Debug("[Utils::DownloadMedia] GLOBAL STOP ORDER! Emergency break!");
  Update(bar_, 100);
  Logger::Deep("[Utils::DownloadMedia]checkpoint<20>");
  // A write error may show only when the file is closed, so the result is kept and a failed close
  // makes the download fail.
  const bool closed = file.Close() == 0;
  Logger::Deep("[Utils::DownloadMedia]checkpoint<21>");
  // Asked before the other outcomes, since a stop also ends the loop early and the partial file
  // mustn't be taken for complete.
  if (stopped) {
    Logger::Debug("[ToolBox::DownloadMedia] GLOBAL STOP ORDER! Function aborted");
    return 2;
  }
  if (oversized) return 2;
  if (failedReads >= kMaxFailedReads || !closed) {
    Logger::Error("[ToolBox::DownloadMedia] Failed to download [" + media_.GetFileName() + "] after " +
                  std::to_string(failedReads) + " tries.");
    return 2;
  }
  return 0;
}

void Download::End(int result) {
  // A slice such as 0/50 that returns 0 keeps the bar for the next call. A 1 releases it as well,
  // though the file is good.
  if (high_ == 100 || result != 0) ReleaseBar(bar_);
  // Only the holder removes the two files, and before it lets the lock go: a
  // waiter that unlinked them would take a running download's file away and
  // let a third downloader in.
  if (lock_.Holds()) {
    Logger::Internal("[Utils::DownloadMedia]checkpoint<27>");
    // After a successful move there is nothing left under this name; after a failure this removes
    // the partial file.
    ToolBox::File::Delete(tempPath_);
    Logger::Internal("[Utils::DownloadMedia]checkpoint<28>");
    ToolBox::File::Delete(lockPath_);
    Logger::Internal("[Utils::DownloadMedia]checkpoint<29>");
  }
  lock_.Unlock();
  lock_.Close();
  client_.reset();
}

// Lets a test hold a call before it looks at the folder or the lock: if the ".tvx.lock" file
// exists, the call blocks until the test gives up its lock on it, then goes on. Without that file
// it returns at once.
void Download::TestModeSync() {
#ifdef ORVALON_TEST_HOOKS
  if (!Config::IsActivated(1)) return;
  const std::string path = target_ + ".tvx.lock";
  if (!ToolBox::File::IsExisting(path)) {
    Logger::Info("[Utils::DownloadMedia] no TVX file sync, the lock file [" + path + "] does not exist.");
    return;
  }
  platform::FileLock sync;
  if (sync.Open(path, false)) return;
  Logger::Info("[Utils::DownloadMedia] locking TVX file: " + path);
  sync.Lock();
  Logger::Info("[Utils::DownloadMedia] unlocking TVX file: " + path);
  sync.Unlock();
#endif
}

// Adds what a waiter found to a file beside the target, as done, result and last percentage:
// "true|1|100" for a good file fetched by another.
void Download::TestModeReport(bool done, int result) {
#ifdef ORVALON_TEST_HOOKS
  if (!Config::IsActivated(1)) return;
  const std::string line =
      std::string(done ? "true" : "false") + "|" + std::to_string(result) + "|" + std::to_string(lastPercent_);
  WebRequest::AppendText(target_ + ".tvx", line);
#else
  (void)done;
  (void)result;
#endif
}

}  // namespace

// Waiter, Transfer and SendRequest each take their copy when they begin, so a change affects the
// next of them and not one already running.
void SetDownloadTimings(const DownloadTimings& value) {
  std::lock_guard<std::mutex> lock(timingsMutex);
  timings = value;
}

DownloadTimings GetDownloadTimings() {
  std::lock_guard<std::mutex> lock(timingsMutex);
  return timings;
}

// A lock file whose lock can be had without waiting has no living holder, so its download was
// abandoned. Files that are held, can't be opened or have been replaced in the meantime are passed
// over. An unreadable folder simply means nothing to do.
void RemoveStaleDownloadFiles(const std::string& folder) {
  static const std::string kLock = ".lock";
  std::vector<std::string> names;
  if (folder.empty() || !ToolBox::File::List(folder, names)) return;
  for (const std::string& name : names) {
    // The name must be longer than the ending, so a file called just ".lock" is skipped.
    if (name.size() <= kLock.size() || name.compare(name.size() - kLock.size(), kLock.size(), kLock) != 0) continue;
    const std::string lockPath = folder + "/" + name;
    // Mirrors the names made by Download: "a.zip.lock" belongs to "a.zip.tmp".
    const std::string tempPath = lockPath.substr(0, lockPath.size() - kLock.size()) + ".tmp";
    platform::FileLock lock;
    bool acquired = false;
    // A link or anything but a regular file is no lock of ours.
    if (lock.Open(lockPath, false) || lock.TryLock(acquired) || !acquired || !lock.StillAt(lockPath)) continue;
    Logger::Info("[Utils::DownloadMedia] Removing the files of an abandoned download: " + Quoted(lockPath));
    // Both files go while the lock is held, the lock file last, so a new download of the same
    // target can't begin between the two deletions.
    ToolBox::File::Delete(tempPath);
    ToolBox::File::Delete(lockPath);
  }
}

// `low` and `high` are the part of the progress bar this call fills. Callers who split a job start
// at 0 and end at 100, or the bar isn't made and released in step.
int DownloadMedia(const std::string& output, const MediaInfo& media, int low, int high) {
  Download download(output, media, low, high);
  return download.Run(low);
}

}  // namespace Utils

// Sends a request already opened on the client and reads its HTTP status. Up to three sends are
// tried, and a stop order is looked at before each. An HTTP error such as 404 is still a success
// here: the caller judges the status.
bool SendRequest(QALHttpClient& client, unsigned long& status) {
  const std::uint32_t pause = Utils::GetDownloadTimings().failedSendMs;
  for (int attempts = 0;;) {
    if (LauncherCore::IsStopRequested()) {
      Logger::Debug("[SendRequest] GLOBAL STOP ORDER! Emergency break!");
      return false;
    }
    const ZYLSysResult rc = client.SendRequest(nullptr, 0);
    if (rc != 0) {
      Logger::Debug("[SendRequest] HttpSendRequest failed (" + std::to_string(rc) + ")! Sleeping for " +
                    std::to_string(pause) + " ms");
      // Two failures are each followed by a pause; the third returns at once.
      if (++attempts >= 3) return false;
      ToolBox::Sleep(pause);
      continue;
    }
    std::string text;
    // The request did go out, so an unreadable status isn't tried again: one pause, then failure,
    // with `status` left as it was.
    if (!WebRequest::StatusText(client, text)) {
      Logger::Debug("[SendRequest] Failed to retrieve request return code (" + text + ")! Sleeping for " +
                    std::to_string(pause) + " ms");
      ToolBox::Sleep(pause);
      return false;
    }
    // stoul throws if the text doesn't begin with a number; in a download Run catches that and the
    // call ends with 2.
    status = std::stoul(text);
    return true;
  }
}
