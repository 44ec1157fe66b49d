/*
 * Turns trace messages into text lines and delivers them to a console stream, an append file, a
 * set of rotating files or a memory-mapped ring. Open picks the destination once: console names
 * directly, other targets as a file in a per-process folder made under the folder that
 * GetTraceDirectory finds. WriteLine then builds the prefix, puts the header ahead of the first
 * line and either feeds the pieces to the ring or joins them into one write. Map size and rotation
 * therefore have to be set before Open. Successive calls reuse the same prefix and line buffers,
 * so calls on one output must not overlap.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_trace_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <optional>

#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_command_line.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_time.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/private_file.h"
#include "platform/thread_identity.h"
#include "platform/user.h"

namespace {

constexpr const char* kTraceFolderName = "ZYLSysTrace";

// "/usr/bin/prog" gives "prog"; a path without a slash comes back whole, and one ending in a slash
// gives an empty string.
std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// GetFileInfo returns an error value that is true on failure, so a path that cannot be examined
// counts as no directory.
bool IsDirectory(const std::string& path) {
  platform::FileInfo info;
  return !platform::GetFileInfo(path, info) && info.isDirectory;
}

// The calendar time of `seconds`, in local time or UTC.
bool CalendarTime(std::int64_t seconds, bool localTime, std::tm& out) {
  if (localTime) return platform::ToLocalTime(seconds, out);
  const std::time_t value = static_cast<std::time_t>(seconds);
  return gmtime_r(&value, &out) != nullptr;
}

// Appends printf output to a fixed buffer, never past its end.
class BoundedText {
 public:
  // Needs a size of at least 1, since the terminator is stored at once; Text() is thus a valid
  // string before the first Append.
  BoundedText(char* buffer, std::size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }
  void Append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used_ + 1 >= size_) return;
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer_ + used_, size_ - used_, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length it wanted, not what it stored, hence the clamp. With 500 of 512
    // bytes used, a 40-character piece stores 11 characters and used_ becomes 511, not 540. After
    // that the check at the top drops further pieces.
    if (length > 0) used_ = std::min(size_ - 1, used_ + static_cast<std::size_t>(length));
  }
  const char* Text() const { return buffer_; }

 private:
  char* buffer_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// The user's cache folder: $XDG_CACHE_HOME when absolute, else the home
// folder ($HOME, else the account's) with ".cache"; empty when there is none.
std::string UserCacheFolder() {
  std::string value;
  if (platform::GetEnvironmentVariable("XDG_CACHE_HOME", value) && !value.empty() && value.front() == '/') {
    return value;
  }
  std::string home;
  if (!platform::GetEnvironmentVariable("HOME", home) || home.empty() || home.front() != '/') {
    const std::optional<platform::UserAccount> account = platform::FindUserById(platform::CurrentUserId());
    // An unknown account leaves home empty, which the check below turns into "no folder".
    home = account ? account->home : std::string();
  }
  if (home.empty() || home.front() != '/') return {};
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The loop above keeps a lone "/", so it is replaced by nothing here: "/" gives "/.cache" and
  // "/home/u//" gives "/home/u/.cache".
  return (home == "/" ? std::string() : home) + "/.cache";
}

// A trace folder that cannot be used switches file traces off; the user is
// told once per process on standard error, so that nobody can switch them
// off unnoticed.
void ReportRefusedFolder(const std::string& folder, const platform::Error& error) {
  static std::atomic<bool> reported{false};
  // exchange sets the flag and returns its old value in one step, so when several threads arrive
  // together just one of them prints.
  if (reported.exchange(true)) return;
  std::fprintf(stderr, "ZYLSysTrace: the trace folder %s is refused (%s); file traces are off\n", folder.c_str(),
               platform::ErrorText(error).c_str());
  std::fflush(stderr);
}

// A file target names a file inside the process folder: a name holding "/"
// or standing for a folder ("." or "..") would lead elsewhere.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string ZYLSysTraceCommandLineText(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& shown : ZYLSysArgsMaskedForTrace(arguments)) {
    text += shown;
    text += ' ';
  }
  return text;
}

// Finds a base folder, appends the fixed folder name and makes that folder. The buffer is written
// as the last step, so a result of -1 leaves it untouched.
int ZYLSysTrace::GetTraceDirectory(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return -1;
  std::string base;
  std::string value;
  // QALTraceDir goes before QALTemp. A value that is unset, too long or not an existing directory
  // is passed over without a message; these bases are not created, unlike the cache folder below.
  for (const char* variable : {"QALTraceDir", "QALTemp"}) {
    if (platform::GetEnvironmentVariable(variable, value) && value.size() < size && IsDirectory(value)) {
      base = value;
      break;
    }
  }
  // Otherwise the user's own folder: the login's runtime folder, else the
  // user's cache folder. Never a fixed name in /tmp, which another account
  // could make first and so switch this user's traces off.
  if (base.empty() && platform::GetEnvironmentVariable("XDG_RUNTIME_DIR", value) && value.size() < size &&
      IsDirectory(value)) {
    base = value;
  }
  if (base.empty()) {
    const std::string cache = UserCacheFolder();
    if (cache.empty()) {
      // No system call has failed here, so an error value is made up to give the report a reason.
      ReportRefusedFolder("(no home folder)", platform::Error{platform::kPathNotFound, ENOENT});
      return -1;
    }
    if (const platform::Error error = platform::MakePrivateFolder(cache)) {
      ReportRefusedFolder(cache, error);
      return -1;
    }
    base = cache;
  }
  // A lone "/" is kept, because stripping it would turn the root into an empty base.
  if (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  std::string folder = base + "/" + kTraceFolderName;
  // Joining "/" the usual way would give a path with two leading slashes.
  if (base == "/") folder = std::string("/") + kTraceFolderName;
  // The terminator needs a byte too: a buffer of 2048 takes a path of at most 2047 characters.
  if (folder.size() >= size) return -1;
  // Made 0700 when missing; a link, another user's folder or one that others
  // may write into is refused.
  if (const platform::Error error = platform::MakePrivateFolder(folder)) {
    ReportRefusedFolder(folder, error);
    return -1;
  }
  std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  return 0;
}

ZYLSysTraceOutput::ZYLSysTraceOutput(std::string target) : target_(std::move(target)) {}

// The lookup comes before the capacity check, so a name already held succeeds even when all 64
// slots are taken. The name must not be null.
int ZYLSysTraceOutput::AddName(const char* name) {
  if (FindName(name) != nullptr) return 0;
  if (nameCount_ >= kMaxNames) return -1;
  // Longer names are cut to 63 characters, which leaves the last byte of the slot for the
  // terminator.
  const std::size_t length = std::min(std::strlen(name), kMaxNameLength);
  std::memcpy(names_[nameCount_], name, length);
  names_[nameCount_][length] = '\0';
  ++nameCount_;
  return 0;
}

// The index runs from nameCount_ down to 1 and is used minus one, so the unsigned counter does not
// wrap below zero. The pointer returned leads into names_ and stays valid as long as the output,
// since names are not moved or removed.
const char* ZYLSysTraceOutput::FindName(const char* name) const {
  for (std::size_t i = nameCount_; i > 0; --i) {
    if (std::strcmp(names_[i - 1], name) == 0) return names_[i - 1];
  }
  return nullptr;
}

// A size of zero or less is ignored, and so is a second size: 10000 is stored as 8192, and a later
// 64 changes nothing. The kind changes together with the size, so a memory-mapped output has a
// positive mapSize_.
void ZYLSysTraceOutput::SetMapSize(int bytes) {
  if (mapSize_ != 0 || bytes <= 0) return;
  mapSize_ = std::min(bytes, kMaxMapSize);
  kind_ = kMemoryMapped;
}

int ZYLSysTraceOutput::Open() { return Open(ZYLSysGetCmdLineStrings()); }

int ZYLSysTraceOutput::Open(const std::vector<std::string>& commandLine) {
  // Opening again succeeds without taking over the new command line.
  if (opened_) return 0;
  commandLine_ = commandLine;
  // The match is exact, so "stdout" in small letters is treated as a file name.
  if (target_ == "STDERR" || target_ == "STDOUT" || target_ == "STDOUT_COMMON") {
    displayName_ = target_ == "STDERR" ? "STDERR" : "STDOUT";
    // A console has no ring: such an output stays silent.
    if (kind_ == kPlain) stream_ = target_ == "STDERR" ? stderr : stdout;
    // A ring kind on a console also counts as open; WriteLine then finds no ring_ and returns -1.
    opened_ = true;
    return 0;
  }
  return OpenFile();
}

// Process 1234 running /usr/bin/prog gets a folder ending in "_P00001234-prog". folder_ is set
// after the folder exists, so a failed attempt leaves it empty and a later Open tries again.
int ZYLSysTraceOutput::MakeProcessFolder() {
  char traceFolder[kHeaderBufferSize];
  if (ZYLSysTrace::GetTraceDirectory(traceFolder, sizeof traceFolder) != 0) return -1;
  std::string base = traceFolder;
  if (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();

  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  char timeText[64];
  std::tm calendar{};
  if (CalendarTime(now, localTime_, calendar)) {
    // tm_year counts from 1900 and tm_mon from 0.
    std::snprintf(timeText, sizeof timeText, "D%d%02d%02d_T%02d%02d%02d", calendar.tm_year + 1900,
                  calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min, calendar.tm_sec);
  } else {
    // A time without a calendar form still names the folder, by its plain seconds.
    std::snprintf(timeText, sizeof timeText, "%" PRId64, now);
  }
  const std::string program = commandLine_.empty() ? std::string() : LastComponent(commandLine_.front());
  char folder[kHeaderBufferSize];
  const int length = std::snprintf(folder, sizeof folder, "%s/%s_P%08u-%s", base.c_str(), timeText,
                                   static_cast<unsigned>(platform::CurrentProcessId()), program.c_str());
  // snprintf returns the full length wanted. A cut path would name a different folder, so it is
  // refused.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof folder) return -1;
  if (platform::MakePrivateFolder(folder)) return -1;
  folder_ = folder;
  return 0;
}

// Each return of -1 leaves opened_ false, so Open may be called again.
int ZYLSysTraceOutput::OpenFile() {
  if (!IsPlainFileName(target_)) {
    // Refused as a file: its lines go to standard output, as for a file that
    // cannot be opened.
    if (kind_ == kPlain) stream_ = stdout;
    displayName_ = "STDOUT";
    // A ring with a refused name has neither stream nor ring: it is open, but WriteLine returns
    // -1.
    opened_ = true;
    return 0;
  }
  // A folder made by an earlier attempt that failed further on is used again.
  if (folder_.empty() && MakeProcessFolder() != 0) return -1;
  const std::string path = folder_ + "/" + target_;
  if (path.size() >= kPathBufferSize) return -1;
  if (kind_ == kMemoryMapped) {
    if (platform::MappedFile::Create(path, static_cast<std::size_t>(mapSize_), ring_)) return -1;
    ringPosition_ = 0;
    displayName_ = path;
    opened_ = true;
    return 0;
  }
  bool fileOpen = false;
  // Rotation needs both a size and a count; with just one of them the output is a single append
  // file.
  if (rotateSize_ > 0 && rotateCount_ > 0) {
    rotating_ = std::make_unique<ZYLSysTraceRotatingFile>(path, static_cast<std::uint64_t>(rotateSize_), rotateCount_);
    fileOpen = rotating_->Open() == 0;
    // WriteText looks at rotating_ first, so an unopened object left here would take the lines
    // meant for standard output.
    if (!fileOpen) rotating_.reset();
  } else {
    fileOpen = !platform::AppendFile::Open(path, false, file_);
  }
  if (fileOpen) {
    displayName_ = path;
  } else {
    // A file that cannot be opened: its lines go to standard output.
    stream_ = stdout;
    displayName_ = "STDOUT";
  }
  opened_ = true;
  return 0;
}

const char* ZYLSysTraceOutput::BuildPrefix(const ZYLSysTraceMessage& descriptor) {
  BoundedText prefix(prefixBuffer_, sizeof prefixBuffer_);
  // The BoundedText constructor has already emptied the buffer, so this does not hand back the
  // previous line's prefix.
  if (!prefix_) return prefix.Text();
  const int flags = descriptor.prefixFlags;
  if (flags & kZYLSysTracePrefixTime) {
    ZYLSysTimeOfDay now{};
    ZYLSysGetTimeOfDay(&now);
    const std::int64_t seconds = now.seconds;
    const int milliseconds = static_cast<int>(now.microseconds / 1000);
    std::tm calendar{};
    if (!CalendarTime(seconds, localTime_, calendar)) {
      prefix.Append("%" PRId64, seconds);
    } else if (localTime_) {
      // "@" marks local time, while "T" with a closing "Z" marks UTC, so a reader can tell the two
      // apart.
      prefix.Append("[%d-%02d-%02d@%02d:%02d:%02d.%03d]", calendar.tm_year + 1900, calendar.tm_mon + 1,
                    calendar.tm_mday, calendar.tm_hour, calendar.tm_min, calendar.tm_sec, milliseconds);
    } else {
      prefix.Append("[%d-%02d-%02dT%02d:%02d:%02d.%03dZ]", calendar.tm_year + 1900, calendar.tm_mon + 1,
                    calendar.tm_mday, calendar.tm_hour, calendar.tm_min, calendar.tm_sec, milliseconds);
    }
  }
  if (flags & kZYLSysTracePrefixName) {
    // A null name prints as "[]", since "%s" must not be given a null pointer.
    prefix.Append("[%s]", descriptor.tracerName != nullptr ? descriptor.tracerName : "");
  }
  if (flags & kZYLSysTracePrefixThread) {
    // The 16 fills the "*" width: thread 0x1A2B appears as [0000000000001A2B].
    prefix.Append("[%0*" PRIX64 "]", 16, static_cast<std::uint64_t>(platform::CurrentThreadId()));
  }
  // Bit 0x400 alone does not bring out the level: 0 and 0x400 print nothing, while 0x401 prints in
  // full as [00000401].
  if ((flags & kZYLSysTracePrefixLevel) && (descriptor.level & ~0x400) != 0) {
    prefix.Append("[%08x]", static_cast<unsigned>(descriptor.level));
  }
  // The source position depends on sourceFile being given, not on a bit of the flags.
  if (descriptor.sourceFile != nullptr) prefix.Append("(%s : %d)", descriptor.sourceFile, descriptor.sourceLine);
  prefix.Append(" ");
  return prefix.Text();
}

int ZYLSysTraceOutput::WriteHeader() {
  const std::string program = commandLine_.empty() ? std::string() : LastComponent(commandLine_.front());
  char header[kHeaderBufferSize];
  const int length = std::snprintf(header, sizeof header, "Traces by %s(%u), command line: %s", program.c_str(),
                                   static_cast<unsigned>(platform::CurrentProcessId()),
                                   ZYLSysTraceCommandLineText(commandLine_).c_str());
  // A header that does not fit is left out, never cut.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof header) return -1;
  ZYLSysTraceMessage descriptor;
  descriptor.tracerName = "COMMON";
  descriptor.lineEnd = "\n";
  const char* prefix = BuildPrefix(descriptor);
  if (kind_ == kMemoryMapped) {
    if (!ring_) return -1;
    WriteRing(prefix);
    WriteRing(header);
    WriteRing(descriptor.lineEnd);
    return 0;
  }
  return WriteText("[I]", prefix, header, descriptor.lineEnd);
}

int ZYLSysTraceOutput::WriteLine(const char* message, const ZYLSysTraceMessage& descriptor) {
  if (!opened_ || message == nullptr) return -1;
  if (!headerWritten_) {
    // Set before the attempt, and the result is ignored: a header that fails is not tried again on
    // each line and does not hold back the message.
    headerWritten_ = true;
    WriteHeader();
  }
  // Built after the header, because WriteHeader fills the same prefix buffer.
  const char* prefix = BuildPrefix(descriptor);
  const char* lineEnd = descriptor.lineEnd != nullptr ? descriptor.lineEnd : "";
  if (kind_ == kMemoryMapped) {
    if (!ring_) return -1;
    WriteRing(prefix);
    WriteRing(message);
    WriteRing(lineEnd);
    return 0;
  }
  static const char* const kTags[] = {"", "[I]", "[D]", "[W]", "[E]"};
  // A kind outside 1 to 4 gets no tag; kind 4 gives "[E]".
  const char* tag = descriptor.kind >= 1 && descriptor.kind <= 4 ? kTags[descriptor.kind] : "";
  return WriteText(tag, prefix, message, lineEnd);
}

int ZYLSysTraceOutput::WriteText(const char* tag, const char* prefix, const char* message, const char* lineEnd) {
  // One line is one write, so lines of processes sharing a console never
  // interleave within a line. The output's buffer serves all but huge lines.
  const char* const pieces[] = {tag, prefix, message, lineEnd};
  std::size_t lengths[4];
  std::size_t size = 0;
  // Stores each length and adds it up: "[I]", "[T] ", "one" and "\n" give 3 + 4 + 3 + 1 = 11.
  for (int i = 0; i < 4; ++i) size += lengths[i] = std::strlen(pieces[i]);
  std::string large;
  char* line = lineBuffer_;
  // The line is written by length without a terminator, so exactly 8192 bytes still fit. `large`
  // is declared outside this block because `line` may point into it until the write is done.
  if (size > sizeof lineBuffer_) {
    large.resize(size);
    line = large.data();
  }
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    std::memcpy(line + at, pieces[i], lengths[i]);
    at += lengths[i];
  }
  if (rotating_) return rotating_->Write(line, size) == static_cast<long long>(size) ? 0 : -1;
  if (file_.IsOpen()) return file_.WriteAll(line, size) ? -1 : 0;
  if (stream_ != nullptr) {
    const std::size_t written = std::fwrite(line, 1, size, stream_);
    // Flushed per line, so that no line waits in the stdio buffer if the process ends abruptly.
    std::fflush(stream_);
    return written > 0 ? 0 : -1;
  }
  return -1;
}

void ZYLSysTraceRingWrite(char* view, std::size_t size, std::size_t& position, const char* text) {
  if (view == nullptr || size == 0 || text == nullptr) return;
  // A position past the end would make size - position wrap to a huge unsigned number.
  if (position >= size) position = 0;
  std::size_t remaining = std::strlen(text);
  while (remaining > 0) {
    // For size 100, position 70 and 45 characters, the first pass copies 30 up to the end and the
    // second 15 from the start, leaving position 15. Text longer than the ring goes round several
    // times, and the terminator is not copied.
    const std::size_t piece = std::min(remaining, size - position);
    std::memcpy(view + position, text, piece);
    text += piece;
    remaining -= piece;
    position += piece;
    // Keeps the position below size; left at size, the next piece would be 0 bytes and the loop
    // would not end.
    if (position == size) position = 0;
  }
}

// ring_ must exist; WriteLine and WriteHeader check it before they call.
void ZYLSysTraceOutput::WriteRing(const char* text) {
  ZYLSysTraceRingWrite(ring_->Data(), ring_->Size(), ringPosition_, text);
}
