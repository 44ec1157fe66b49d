/*
 * Writes raw exchange bytes into numbered files of a folder shared by the process. The first
 * successful SetFolder fixes that folder, and Append of any object builds its path from it, the
 * object's number and the time of the write. Next moves an object to a new number, taken from the
 * shared counter or from its own. The mutex guards folder and clock, the counter is atomic, and
 * without a folder Append fails and writes nothing.
 */
#include "Sysweld/KX0HTTP.m/zyl_sys_exchange_dump.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/directory.h"
#include "platform/file_system.h"
#include "platform/private_file.h"
#include "platform/trace_file.h"
#include "platform/user.h"

namespace {

struct ProcessState {
  std::mutex mutex;
  std::string folder;                          // guarded by mutex
  std::function<ZYLSysDateTime()> clock;       // guarded by mutex
};

ProcessState& State() {
  static ProcessState* state = new ProcessState;  // outlives every static user
  return *state;
}

std::atomic<std::uint32_t> gSharedCounter{0};

ZYLSysDateTime Now() {
  std::function<ZYLSysDateTime()> clock;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    // The clock is copied under the lock and called after it, so a clock may itself use this class
    // without blocking on the mutex.
    clock = State().clock;
  }
  if (clock) return clock();
  ZYLSysDateTime now;
  now.SetToNow();
  return now;
}

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

Fields FieldsOf(const ZYLSysDateTime& time) {
  Fields f;
  time.GetFields(nullptr, &f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second, nullptr, nullptr, nullptr);
  return f;
}

// An error without a code becomes a general failure, so it cannot be answered as success.
ZYLSysResult FromError(const platform::Error& error) {
  return ZYLSysResultFromWin32(error.code != 0 ? error.code : platform::kGenFailure);
}

// Makes the missing folders of `path` (mode 0700); existing ones are left as
// they are.
platform::Error MakeMissingFolders(const std::string& path) {
  // For "/a/b/c" the prefixes are "/a", "/a/b" and, once no slash is left, the whole path.
  // Starting at 1 passes over the root.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (!prefix.empty() && !platform::PathExists(prefix)) {
      // Another process may make the folder between the check and the call; a failure counts only
      // when the folder is still missing.
      if (platform::Error error = platform::MakeDirectoryWithMode(prefix, 0700); error && !platform::PathExists(prefix)) {
        return error;
      }
    }
    if (at == std::string::npos) return {};
  }
}

}  // namespace

ZYLSysExchangeDump::ZYLSysExchangeDump(std::uint32_t options) : options_(options) {
  // Until its first Next, a shared object holds the number handed out last.
  if (options_ & kZYLSysExchangeDumpShared) number_ = gSharedCounter.load();
}

ZYLSysExchangeDump::~ZYLSysExchangeDump() { number_ = 0; }

std::string ZYLSysExchangeDump::FolderFor(const std::string& base, const ZYLSysDateTime& time, std::uint32_t pid) {
  const Fields f = FieldsOf(time);
  char tag[64];
  std::snprintf(tag, sizeof tag, "%04d_%02d_%02d__%02d_%02d_%02d__%u/", f.year, f.month, f.day, f.hour, f.minute,
                f.second, pid);
  return base + (base.ends_with('/') ? "" : "/") + tag;
}

// Ten digits hold the largest 32-bit number, 4294967295, so names sort in the order of their
// numbers.
std::string ZYLSysExchangeDump::FileTag(std::uint32_t number, const ZYLSysDateTime& time) {
  const Fields f = FieldsOf(time);
  char tag[64];
  std::snprintf(tag, sizeof tag, "%010u__%04d_%02d_%02d__%02d_%02d_%02d__", number, f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return tag;
}

ZYLSysResult ZYLSysExchangeDump::SetFolder(const std::string& base) {
  // Now takes the same mutex, which is not recursive, so it has to run before the lock.
  const ZYLSysDateTime now = Now();
  // Held until the folder is made: a second thread waits, finds the folder set and answers S_OK
  // with its own folder_ empty.
  std::lock_guard<std::mutex> lock(State().mutex);
  if (!State().folder.empty()) return S_OK;
  if (base.empty()) return E_FAIL;
  // The shared counter is not touched, so in a new process the first Next of a shared object
  // answers 1 again and not 2.
  number_ = 1;
  const std::string folder = FolderFor(base, now, platform::CurrentProcessId());
  // The slash is cut off because a path that ends with one is resolved through a link, and the
  // link check needs the name itself.
  const std::string withoutSlash = folder.substr(0, folder.size() - 1);
  const std::size_t parentEnd = withoutSlash.rfind('/');
  if (parentEnd != std::string::npos && parentEnd > 0) {
    if (platform::Error error = MakeMissingFolders(withoutSlash.substr(0, parentEnd))) return FromError(error);
  }
  // Made 0700 when missing; refused when a link, another account's folder or
  // a folder others may write is in its place.
  if (platform::Error error = platform::MakePrivateFolder(withoutSlash)) return FromError(error);
  folder_ = folder;
  State().folder = folder;
  return S_OK;
}

std::uint32_t ZYLSysExchangeDump::Next() {
  // fetch_add answers the value before the addition; adding 1 gives the number just taken, 1 for a
  // counter at 0.
  number_ = (options_ & kZYLSysExchangeDumpShared) ? gSharedCounter.fetch_add(1) + 1 : number_ + 1;
  return number_;
}

ZYLSysResult ZYLSysExchangeDump::Append(const char* suffix, const void* bytes, std::size_t length) {
  // A suffix names a file of the folder, never one elsewhere.
  if (suffix == nullptr || *suffix == '\0' || std::strchr(suffix, '/') != nullptr) return E_FAIL;
  const std::string folder = ProcessFolder();
  if (folder.empty()) return E_FAIL;
  // The time is that of this write, so pieces of one exchange written in different seconds go to
  // different files with the same number.
  const std::string path = folder + FileTag(number_, Now()) + suffix;
  platform::AppendFile file;
  if (platform::AppendFile::Open(path, false, file)) return E_FAIL;
  if (length > 0 && bytes != nullptr) {
    if (platform::Error error = file.WriteAll(static_cast<const char*>(bytes), length)) return FromError(error);
  }
  // A close can report a write that failed late, so its error is answered too.
  if (platform::Error error = file.Close()) return FromError(error);
  return S_OK;
}

std::string ZYLSysExchangeDump::ProcessFolder() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().folder;
}

void ZYLSysExchangeDump::SetClock(std::function<ZYLSysDateTime()> clock) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().clock = std::move(clock);
}

// Folder and counter are reset one after the other, so no other thread may use dumps meanwhile.
// Existing objects keep their folder_ and number_.
void ZYLSysExchangeDump::ResetProcessState() {
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().folder.clear();
  }
  gSharedCounter.store(0);
}
