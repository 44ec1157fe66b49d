#include "launcher/core/logger.h"
#include "launcher/core/log_limits.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "launcher/core/config.h"
#include "launcher/core/core_text.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/foundation/zyl_ins_file.h"
#include "launcher/web/operations_local.h"
#include "platform/crash.h"
#include "platform/file_system.h"
#include "platform/journal.h"
#include "platform/private_file.h"
#include "platform/thread_identity.h"
#include "platform/user.h"

namespace {

using core_text::Join;
using core_text::Quoted;

const std::map<int, std::string> kLevelNames = {
    {Logger::kAll, "all"},      {Logger::kDeep, "deep"}, {Logger::kInternal, "internal"}, {Logger::kDebug, "debug"},
    {Logger::kInfo, "info"},    {Logger::kWarn, "warn"}, {Logger::kError, "error"},
};

constexpr std::size_t kBacklogLimit = 200;
constexpr const char* kHeaderRule = "##########################################################################";

// The logger's state. Lock order: day before file, file before write, file
// before raw, file before backlog, raw before backlog.
struct State {
  // Written by Init (under initMutex) before `initialized` is set, and by
  // PrepareLogFile under fileMutex (or from Init before any line can reach it).
  std::string name = "MYLOGGER";
  std::string baseName = "zyl_log_file";
  std::string folder;
  std::string fileFolder;
  std::string filePath;
  // False when the log folder could not be made safe: no file is opened then.
  bool folderUsable = true;

  std::atomic<int> fileLevel{Logger::kDebug};
  std::atomic<int> displayLevel{Logger::kDebug};
  std::atomic<bool> eventAll{false};
  std::atomic<bool> fileReady{false};
  std::atomic<Logger::FileOpenedHook> fileOpenedHook{nullptr};
  std::atomic<bool> initialized{false};
  std::atomic<int> day{0};

  std::deque<std::string> backlog;  // guarded by backlogMutex
  platform::LogFile file;         // guarded by writeMutex
  // Guarded by writeMutex: the path `file` was opened with; the lines whose
  // write failed since the last one that succeeded, with the error of the
  // last failure; and whether a write failed and the file must be opened
  // again before the next one.
  std::string openPath;
  std::uint64_t lostLines = 0;
  int lostError = 0;
  bool reopenWanted = false;
  // Lines for the file not written yet, and the bytes the file holds with
  // them (guarded by fileMutex). Lines go out in batches: when the buffer is
  // full, for a line of error level, every kFlushInterval from the flusher,
  // on stop, and from the crash handler.
  std::string fileBuffer;
  std::uint64_t fileBytes = 0;
  // The size past which the file is moved aside while it is written: its
  // bound, or, when moving it failed, one file's worth more, so that a file
  // that cannot be moved is not reopened at every line.
  std::uint64_t moveAsideAt = Logger::kMaxFileBytesWhileOpen;
  // Console lines not written yet (guarded by consoleMutex), out at the same
  // moments. The console gets its copy only while consoleCopy is set.
  std::string consoleBuffer;
  std::atomic<bool> consoleCopy{true};
  // A batch of file lines being written without the file mutex, so that
  // other threads append their lines meanwhile (guarded by writeMutex,
  // which is taken while the file mutex is held, before the file mutex is
  // released, so batches reach the file in the order they left the buffer).
  std::string writing;
  // Set when the buffer is full: the thread that logged the line writes the
  // batch once it has released the file mutex.
  std::atomic<bool> writeWanted{false};
  // The folder of a file moved aside while it was written, to be cleaned of
  // its oldest files (guarded by fileMutex; the flag is read without it).
  std::string folderToClean;
  std::atomic<bool> cleanPending{false};

  std::mutex initMutex;
  std::mutex dayMutex;
  std::mutex fileMutex;
  std::mutex writeMutex;  // after fileMutex; guards file and writing
  std::mutex rawMutex;
  std::mutex backlogMutex;
  // Whether the backlog may hold lines (set under backlogMutex), so that a
  // line finds an empty backlog without taking its mutex.
  std::atomic<bool> backlogFilled{false};
  std::mutex consoleMutex;  // keeps console lines whole

  std::mutex clockMutex;  // guards clock
  Logger::Clock clock;
  // Whether a test clock is set: without one, lines take the system clock
  // without the clock mutex.
  std::atomic<bool> hasClock{false};

  // The flusher thread, started with the first buffered line.
  std::mutex flusherMutex;
  std::condition_variable flusherWake;
  std::thread flusher;
  bool flusherStop = false;  // guarded by flusherMutex
  // 0 no flusher yet, 1 running, 2 stopped (lines are then written at once).
  std::atomic<int> flusherState{0};
  std::atomic<bool> batching{false};
};

constexpr std::chrono::milliseconds kFlushInterval{100};
constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr std::size_t kMaxBufferBytes = 16 * kBufferBytes;

State& state() {
  // Never destroyed: the destructors of other process-wide objects log at the
  // process's end, after the exit handler that stops the batches.
  static State* s = new State();
  return *s;
}

// Set while this thread holds the file mutex, so that a raw line logged from
// inside the file work (the file helpers log through the raw path) never
// waits for a mutex its own thread holds.
thread_local bool holdsFileMutex = false;

// A pause between two tries of a lock that another core holds for a moment.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The file mutex is held only to stamp a line and append it to the buffer (a
// write of the buffer aside): a thread that finds it taken tries again for a
// few microseconds before it sleeps, since falling asleep and being woken
// costs far more than the wait. At the debug level every request logs
// several lines from its worker, so the workers meet on this mutex often.
class FileLock {
 public:
  FileLock() {
    std::mutex& mutex = state().fileMutex;
    constexpr int kTries = 64;
    bool locked = false;
    for (int attempt = 0; attempt < kTries && !locked; ++attempt) {
      locked = mutex.try_lock();
      if (!locked) CpuRelax();
    }
    if (!locked) mutex.lock();
    holdsFileMutex = true;
  }
  ~FileLock() {
    holdsFileMutex = false;
    state().fileMutex.unlock();
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
};

std::chrono::system_clock::time_point Now() {
  State& s = state();
  if (!s.hasClock.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(s.clockMutex);
  return s.clock ? s.clock() : std::chrono::system_clock::now();
}

// 100-nanosecond ticks since 1970, the unit of ToolBox::FormatTime.
std::int64_t Ticks(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
}

std::string TimeText(std::chrono::system_clock::time_point t, bool zone, bool milliseconds, const char* format) {
  return ToolBox::FormatTime(Ticks(t), zone, milliseconds, format);
}

int DayOfYear(std::chrono::system_clock::time_point t) {
  // "%j" is the day of the year from 001; the logger counts from 0.
  return std::atoi(TimeText(t, false, false, "%j").c_str()) - 1;
}

constexpr const char* kLineTimeFormat = "%Y_%m_%d-%H%M%S";

// ".mmm" of a remainder in 100-nanosecond ticks.
struct Milliseconds {
  char text[4];
  operator std::string_view() const { return std::string_view(text, sizeof text); }
};
Milliseconds MillisecondsText(std::int64_t remainder) {
  const int milliseconds = static_cast<int>(remainder / 10000) % 1000;
  return Milliseconds{{'.', static_cast<char>('0' + milliseconds / 100),
                       static_cast<char>('0' + milliseconds / 10 % 10), static_cast<char>('0' + milliseconds % 10)}};
}

// The time stamp of a line ("2026_03_04-235958.250+0000s", as TimeText gives
// it with the zone and the milliseconds) and its day of the year. A plain
// array: a line is stamped under the file mutex, which no allocation should
// lengthen.
struct Stamp {
  char text[128];
  std::size_t size = 0;
  int day = 0;
  std::string_view View() const { return std::string_view(text, size); }
  void Append(std::string_view part) {
    const std::size_t n = std::min(part.size(), sizeof text - size);
    part.copy(text + size, n);
    size += n;
  }
};

// Converting to local time takes the environment lock and formats with
// strftime, twice per line: each thread keeps the texts of the last second
// it stamped and adds only the milliseconds. A test clock's times are
// converted every time (a test may switch the zone between two lines).
// The kept texts are plain arrays: a thread's objects with destructors are
// gone before the process's own destructors, which still log.
Stamp StampOf(std::chrono::system_clock::time_point t) {
  struct Second {
    std::int64_t second = INT64_MIN;
    char before[64];  // the text up to the milliseconds
    std::size_t beforeSize = 0;
    char after[32];  // the zone behind them
    std::size_t afterSize = 0;
    int day = 0;
  };
  thread_local Second cache;
  const std::int64_t ticks = Ticks(t);
  constexpr std::int64_t kTicksPerSecond = 10000000;
  std::int64_t second = ticks / kTicksPerSecond;
  std::int64_t remainder = ticks % kTicksPerSecond;
  if (remainder < 0) {
    remainder += kTicksPerSecond;
    --second;
  }
  if (second != cache.second || state().hasClock.load(std::memory_order_relaxed)) {
    const auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(second));
    // The milliseconds of a whole second are ".000": the texts around them
    // are cut there (the date part holds no ".").
    const std::string text = TimeText(whole, true, true, kLineTimeFormat);
    const std::size_t dot = text.find(".000");
    const std::string before = dot == std::string::npos ? text : text.substr(0, dot);
    const std::string after = dot == std::string::npos ? std::string() : text.substr(dot + 4);
    const int day = DayOfYear(whole);
    if (before.size() > sizeof cache.before || after.size() > sizeof cache.after) {
      cache.second = INT64_MIN;
      Stamp stamp;
      stamp.Append(before);
      stamp.Append(MillisecondsText(remainder));
      stamp.Append(after);
      stamp.day = day;
      return stamp;
    }
    before.copy(cache.before, before.size());
    cache.beforeSize = before.size();
    after.copy(cache.after, after.size());
    cache.afterSize = after.size();
    cache.day = day;
    cache.second = second;
  }
  Stamp stamp;
  stamp.Append(std::string_view(cache.before, cache.beforeSize));
  stamp.Append(MillisecondsText(remainder));
  stamp.Append(std::string_view(cache.after, cache.afterSize));
  stamp.day = cache.day;
  return stamp;
}

// "{pid|tid}" of the calling thread (a plain array, as above).
std::string_view IdsText() {
  thread_local std::uint32_t pid = 0;
  thread_local char text[48];
  thread_local std::size_t size = 0;
  const std::uint32_t current = platform::CurrentProcessId();
  if (current != pid || size == 0) {
    pid = current;
    const int n = std::snprintf(text, sizeof text, "{%u|%lld}", current,
                                static_cast<long long>(platform::CurrentThreadId()));
    size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof text - 1) : 0;
  }
  return std::string_view(text, size);
}

// What follows the stamp: "{pid|tid}{TAG}:" and the message, cut.
std::string LineTail(int level, const std::string& message) {
  const std::string tag = Logger::LevelTag(level);
  const std::string_view ids = IdsText();
  const std::size_t length = std::min(message.size(), Logger::kMaxMessageBytes);
  std::string tail;
  tail.reserve(ids.size() + tag.size() + 3 + length);
  tail.append(ids).append("{").append(tag).append("}:").append(message, 0, length);
  return tail;
}

std::string LineOf(const Stamp& stamp, const std::string& tail) {
  std::string line;
  line.reserve(stamp.size + 2 + tail.size());
  line.append("<").append(stamp.View()).append(">").append(tail);
  return line;
}

std::string Cut(const std::string& text) {
  return text.size() > Logger::kMaxMessageBytes ? text.substr(0, Logger::kMaxMessageBytes) : text;
}

// "Show": console and backlog.
void Show(int level, const std::string& text) { Logger::DisplayMsg(level, text, true, true); }

// Set while this thread holds the write mutex (for the crash handler).
thread_local bool holdsWriteMutex = false;

std::uint64_t LineCount(const std::string& lines) {
  return static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
}

// Opens (and, when it is missing, creates) the log file at `path`: the one
// way the file is made, at the day's first open and again after a failed
// write (an administrator may have deleted a log that filled the disk).
// Readable by the daemon's group, by nobody else; the caller holds the
// write mutex.
platform::Error OpenLogFile(const std::string& path) {
  State& s = state();
  s.openPath = path;
  s.reopenWanted = false;
  return platform::LogFile::Open(path, 0640, s.file);
}

// Opens the file again after a failed write, at its end; the caller holds
// the write mutex.
bool ReopenAfterFailure() {
  State& s = state();
  if (OpenLogFile(s.openPath)) {
    s.reopenWanted = true;
    return false;
  }
  return true;
}

// Writes lines to the file; the caller holds the write mutex. Every write's
// result is looked at: a write that failed (a full disk) is cut off again
// where it began (the file's own end then, never beyond it), so that no half
// line stays, its lines are counted as lost, and the file is closed; the
// next write opens the file again and first writes a line that says how
// many lines were lost.
void WriteToFile(const std::string& lines) {
  State& s = state();
  if (lines.empty()) return;
  if (s.reopenWanted && !ReopenAfterFailure()) {
    s.lostLines += LineCount(lines);
    return;
  }
  if (!s.file.IsOpen()) return;
  std::string withNote;
  if (s.lostLines > 0) {
    withNote = LineOf(StampOf(Now()), LineTail(Logger::kWarn, "[Logger::WriteToFile] " + std::to_string(s.lostLines) +
                                                                  " lines could not be written to the log file: " +
                                                                  std::strerror(s.lostError))) +
               "\n" + lines;
  }
  const std::string& text = withNote.empty() ? lines : withNote;
  const platform::Error error = s.file.Append(text.data(), text.size());
  if (!error) {
    s.lostLines = 0;
    return;
  }
  s.lostError = error.errnoValue != 0 ? error.errnoValue : EIO;
  s.lostLines += LineCount(lines);
  s.file.Close();
  s.reopenWanted = true;
}

// Writes the buffered file lines now, after a batch being written; the
// caller holds the file mutex.
void WriteFileBufferLocked() {
  State& s = state();
  if (s.fileBuffer.empty()) return;
  std::lock_guard<std::mutex> writeLock(s.writeMutex);
  WriteToFile(s.fileBuffer);
  s.fileBuffer.clear();
}

// Writes the buffered file lines without holding the file mutex during the
// write; the caller does not hold it. When another batch is being written,
// the lines wait for the next batch.
void WriteFileBuffer() {
  State& s = state();
  std::unique_lock<std::mutex> writeLock;
  {
    FileLock fileLock;
    s.writeWanted = false;
    if (s.fileBuffer.empty()) return;
    writeLock = std::unique_lock<std::mutex>(s.writeMutex, std::try_to_lock);
    if (!writeLock.owns_lock()) return;
    // `writing` is empty here; the swap hands its capacity to the buffer.
    s.writing.swap(s.fileBuffer);
  }
  holdsWriteMutex = true;
  WriteToFile(s.writing);
  s.writing.clear();
  holdsWriteMutex = false;
}

void WriteConsoleBuffer() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.consoleMutex);
  if (s.consoleBuffer.empty()) return;
  std::fwrite(s.consoleBuffer.data(), 1, s.consoleBuffer.size(), stdout);
  std::fflush(stdout);
  s.consoleBuffer.clear();
}

void FlusherLoop() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.flusherMutex);
  while (!s.flusherStop) {
    s.flusherWake.wait_for(lock, kFlushInterval);
    lock.unlock();
    WriteFileBuffer();
    WriteConsoleBuffer();
    lock.lock();
  }
}

void StartFlusher() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.flusherMutex);
  if (!s.flusher.joinable() && !s.flusherStop) {
    s.flusher = std::thread(FlusherLoop);
    s.flusherState = 1;
    // A clean end of the process writes what is buffered; exit handlers
    // run before the logger's own state is destroyed.
    static const bool registered = std::atexit([] { Logger::Stop(); }) == 0;
    (void)registered;
  }
}

// Whether a buffered line must be written now, for want of a flusher; starts
// the flusher on the first buffered line.
bool NoFlusher() {
  State& s = state();
  if (!s.batching) return true;
  const int flusher = s.flusherState;
  if (flusher == 0) StartFlusher();
  return s.flusherState != 1;
}

// Writes the backlog into the buffer; the caller holds the file mutex.
void FlushBacklogLocked() {
  State& s = state();
  if (!s.backlogFilled.load()) return;
  std::lock_guard<std::mutex> lock(s.backlogMutex);
  s.backlogFilled = false;
  if (s.backlog.empty()) return;
  for (const std::string& line : s.backlog) {
    s.fileBuffer += line;
    s.fileBuffer += '\n';
    s.fileBytes += line.size() + 1;
  }
  s.backlog.clear();
  WriteFileBufferLocked();
}

// What follows a line appended to the buffer; the caller holds the file
// mutex.
void AppendedLocked(int level, std::size_t bytes) {
  State& s = state();
  s.fileBytes += bytes;
  // A full buffer is written by this thread once it has released the file
  // mutex; one that keeps growing while batches are written (a slow disk)
  // is written at once, so that it stays bounded.
  if (level >= Logger::kError || s.fileBuffer.size() >= kMaxBufferBytes || NoFlusher()) {
    WriteFileBufferLocked();
  } else if (s.fileBuffer.size() >= kBufferBytes) {
    s.writeWanted = true;
  }
  // A file that grew past its size during the day is moved aside at once,
  // and only the newest files are kept, so that no flood of lines fills the
  // disk. The old files are deleted once the file mutex is released
  // (CleanMovedFiles): the other threads' lines need not wait for that.
  if (s.fileBytes > s.moveAsideAt && Logger::PrepareLogFile()) {
    s.folderToClean = s.fileFolder;
    s.cleanPending = true;
  }
}

void WriteLineLocked(int level, const std::string& line) {
  State& s = state();
  s.fileBuffer += line;
  s.fileBuffer += '\n';
  AppendedLocked(level, line.size() + 1);
}

// The same for a line made of its stamp and tail, appended in place.
void WriteLineLocked(int level, const Stamp& stamp, const std::string& tail) {
  State& s = state();
  s.fileBuffer += '<';
  s.fileBuffer += stamp.View();
  s.fileBuffer += '>';
  s.fileBuffer += tail;
  s.fileBuffer += '\n';
  AppendedLocked(level, stamp.size + tail.size() + 3);
}

// Keeps only the newest files of a folder whose file was moved aside, and
// writes a full buffer; called without the file mutex.
void AfterLine() {
  State& s = state();
  if (holdsFileMutex) return;
  if (s.writeWanted.load(std::memory_order_relaxed)) WriteFileBuffer();
  if (!s.cleanPending.load(std::memory_order_relaxed)) return;
  std::string folder;
  std::string current;
  {
    FileLock fileLock;
    folder.swap(s.folderToClean);
    current = s.filePath.substr(s.filePath.rfind('/') + 1);
    s.cleanPending = false;
  }
  // The file being written is kept whatever its time: a flood can move files
  // aside within the second the new one was made in.
  if (!folder.empty()) ToolBox::File::CleanOldFilesInFolder(folder, 10, 0, current);
}

// Adds a masked line to the console buffer.
void ToConsole(int level, const std::string& masked) {
  State& s = state();
  // Before the start, lines are written at once: there is no flusher yet.
  const bool now = !s.initialized || level >= Logger::kError;
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(s.consoleMutex);
    s.consoleBuffer += masked;
    s.consoleBuffer += '\n';
    full = s.consoleBuffer.size() >= kBufferBytes;
  }
  if (now || full || NoFlusher()) {
    WriteConsoleBuffer();
  }
}

// The console, or the backlog, or both. `toBacklog` is decided by the caller.
void Display(int level, const std::string& text, bool toBacklog) {
  State& s = state();
  const std::string prefix = !s.initialized ? "|#LNI#|:" : (!s.fileReady ? "|!LCS!|:" : "");
  const bool toConsole = level >= s.displayLevel && s.consoleCopy;
  if (!toBacklog && !toConsole) return;
  const std::string masked = ToolBox::MaskTickets(prefix + Cut(text));
  if (toBacklog) {
    std::lock_guard<std::mutex> lock(s.backlogMutex);
    s.backlog.push_back(masked);
    if (s.backlog.size() >= kBacklogLimit) s.backlog.pop_front();
    s.backlogFilled = true;
  }
  if (toConsole) ToConsole(level, masked);
}

}  // namespace

bool Logger::Init(const std::string& name, const std::string& subFolder, const std::string& baseName) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.initMutex);
  if (!FileAndFoldersManager::IsInitialized()) {
    Show(kError, "[Logger::Init] --||FileAndFoldersManager NOT INITIALIZED > LOGGER CANNOT START||--");
    return false;
  }
  if (s.initialized) {
    Show(kError, "[Logger::Init] --||LOGGER RE-INIT||--");
    return true;
  }
  if (name.empty()) {
    Show(kError, "[Logger::Init] LOGGER'S NAME CANNOT BE EMPTY!");
    return false;
  }
  Show(kDebug, "[Logger::Init] --||LOGGER INIT||--");
  s.name = name;
  s.baseName = baseName;

  std::string folder;
  s.folderUsable = true;
  if (!FileAndFoldersManager::GetFolder(FOLDER_MAIN_LOG_PATH, folder, true, nullptr) || folder.empty()) {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    folder = (temp / "Vtrx_Launcher_logs").string();
    Show(kWarn, "[Logger::Init] Failed to get the Folder [FOLDER_MAIN_LOG_PATH]<" + folder + ">! (" + ec.message() +
                    "). Using OS temp dir: " + Quoted(folder));
    // The temporary folder is writable by everybody: a folder of a known name
    // there is used only when it is this user's own and nobody else can write
    // to it, or a planted link would steer the log file (and the clean-up of
    // old files) anywhere.
    if (ec || platform::MakePrivateFolder(folder)) {
      s.folderUsable = false;
      Show(kError, "[Logger::Init] The folder " + Quoted(folder) +
                       " is not a folder of this user that only this user can write to. No log file is written.");
    }
  }
  s.folder = folder + "/" + name;
  s.fileFolder = subFolder.empty() ? s.folder : s.folder + "/" + subFolder;

  std::string value;
  if (Config::GetConfigVariableValue(Config::LOGLEVEL, value)) {
    if (const int level = LevelFromName(value); level != kUnknownLevel) s.fileLevel = level;
  }
  if (Config::GetConfigVariableValue(Config::DISPLAYLEVEL, value)) {
    if (const int level = LevelFromName(value); level != kUnknownLevel) s.displayLevel = level;
  }
  s.eventAll = Config::IsActivated(Config::SUPER_LOGGER);
  s.day = DayOfYear(Now());

  if (PrepareLogFile()) {
    ToolBox::File::CleanOldFilesInFolder(s.fileFolder, 10, 0);
    Show(kInternal, "[Logger::Init] Logger file path: " + Quoted(s.filePath));
  } else {
    Show(kError, "[Logger::Init] Preparation of log file failed!");
    std::string lines;
    {
      std::lock_guard<std::mutex> backlogLock(s.backlogMutex);
      lines = Join(s.backlog, "\n");
      s.backlog.clear();
    }
    ThrowEvent(kError, lines, 1, false);
    s.eventAll = true;
    s.fileLevel = kWarn;
  }
  s.initialized = true;

  RawInfo("[Logger::Init] Logger name: [" + s.name + "]");
  RawInfo("[Logger::Init] Logger folder path: " + Quoted(s.fileFolder));
  RawInfo("[Logger::Init] Logger base file name: [" + s.baseName + "]");
  RawInfo("[Logger::SetLevel] Logger file log level: [" + LevelName(s.fileLevel) + "]");
  RawInfo("[Logger::SetStdOutLevel] Logger display log level: [" + LevelName(s.displayLevel) + "]");
  return true;
}

bool Logger::ChangeFile(const std::string& subFolder, const std::string& baseName) {
  if (baseName.empty() && subFolder.empty()) return false;
  State& s = state();
  std::vector<std::string> lines;
  bool prepared = false;
  {
    std::lock_guard<std::mutex> dayLock(s.dayMutex);
    FileLock fileLock;
    if (!baseName.empty()) {
      s.baseName = baseName;
      lines.push_back("[Logger::ChangeFile] New Logger base file name: " + Quoted(baseName));
    }
    if (!subFolder.empty()) {
      s.fileFolder = s.folder + "/" + subFolder;
      lines.push_back("[Logger::ChangeFile] New Logger folder path: " + Quoted(s.fileFolder));
    }
    prepared = PrepareLogFile();
  }
  for (const std::string& line : lines) Debug(line);
  return prepared;
}

void Logger::SetLevel(int level) {
  state().fileLevel = level;
  Debug("[Logger::SetLevel] New logger's log level: [" + std::to_string(level) + "]");
}

void Logger::SetStdOutLevel(int level) {
  state().displayLevel = level;
  Debug("[Logger::SetStdOutLevel] New logger's display log level: [" + std::to_string(level) + "]");
}

namespace {

// The name a full log file is moved to: its name and the second, or, when a
// file moved within the same second holds that name (a flood of lines), the
// next free number after it, so that the names still sort by age.
std::string MovedAsideName(const std::string& path, std::chrono::system_clock::time_point now) {
  constexpr int kTries = 100;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string name;
  for (int i = 0; i < kTries; ++i) {
    name = path + "." + std::to_string(seconds + i);
    if (!ToolBox::File::IsExisting(name)) break;
  }
  return name;
}

}  // namespace

bool Logger::PrepareLogFile() {
  State& s = state();
  s.fileReady = false;
  const auto now = Now();
  s.filePath = s.fileFolder + "/" + s.baseName + "_" + TimeText(now, false, false, "%Y_%m_%d") + ".txt";
  Show(kDebug, "[Logger::PrepareLogFile] Logger output file: " + Quoted(s.filePath));

  if (!s.folderUsable || !Operations::Local::MakeFolder(s.fileFolder)) {
    Show(kError, "[Logger::PrepareLogFile] Failed to create folder's application-specific logger file: " +
                     Quoted(s.fileFolder));
    return false;
  }
  if (ToolBox::File::IsExisting(s.filePath)) {
    if (!Operations::Local::CheckFile(s.filePath, 1, 6)) {
      if (!ToolBox::File::Delete(s.filePath)) {
        Show(kError, "[Logger::PrepareLogFile] Failed to delete invalid logger's file: " + Quoted(s.filePath));
        return false;
      }
    } else if (ToolBox::File::GetSize(s.filePath) > kMaxFileBytes) {
      const std::string movedTo = MovedAsideName(s.filePath, now);
      if (!ToolBox::File::Move(s.filePath, movedTo)) {
        Show(kWarn, "[Logger::PrepareLogFile] Failed to move log file " + Quoted(s.filePath) + " to " +
                        Quoted(movedTo) + ".");
      }
    }
  }

  // Lines of the old file go to it before it is closed.
  WriteFileBufferLocked();
  std::lock_guard<std::mutex> writeLock(s.writeMutex);
  s.file.Close();
  if (const platform::Error error = OpenLogFile(s.filePath)) {
    Show(kError, "[Logger::PrepareLogFile] Failed to write the header in this file " + Quoted(s.filePath) + " (" +
                     std::strerror(error.errnoValue) + ")");
    return false;
  }
  // A header the full disk refuses is cut off again; the file is opened
  // again at the next write, as after a failed line.
  const std::string header = std::string(kHeaderRule) + "\n#### " + s.name + " [" +
                             TimeText(now, true, false, "%Y_%m_%d-%H%M%S") + "]\n" + kHeaderRule + "\n";
  if (s.file.Append(header.data(), header.size())) {
    s.file.Close();
    s.reopenWanted = true;
  }
  s.fileBytes = 0;
  if (s.file.IsOpen()) s.file.Size(s.fileBytes);
  s.moveAsideAt = std::max(kMaxFileBytesWhileOpen, s.fileBytes + kMaxFileBytes);
  s.fileReady = true;
  if (const FileOpenedHook hook = s.fileOpenedHook.load()) hook(s.filePath);
  return true;
}

void Logger::SetFileOpenedHook(FileOpenedHook hook) { state().fileOpenedHook = hook; }

void Logger::PrintMsg(int level, const std::string& message, bool mask) {
  State& s = state();
  if (!s.initialized) {
    DisplayMsg(level, message, mask, true);
    return;
  }
  if (level < s.fileLevel) return;
  // A line logged while working for a caller is bounded by that caller's
  // share of the log.
  std::string cut;
  bool admitted = true;
  std::string leftOut;
  LogLimits::ForCaller(message, cut, admitted, leftOut);
  if (!admitted) return;
  const std::string& text = cut.empty() ? message : cut;
  // A line is built and masked before the file mutex is taken; under it the
  // line only gets its time stamp (so that the stamps in the file stay in
  // order) and is appended. A ticket cannot begin in the stamp, so masking
  // the rest alone masks the whole line.
  struct Part {
    int level;
    std::string tail;
    std::string maskedTail;
  };
  Part parts[2];
  std::size_t count = 0;
  if (!leftOut.empty()) parts[count++] = Part{kWarn, LineTail(kWarn, leftOut), {}};
  parts[count++] = Part{level, LineTail(level, text), {}};
  for (std::size_t i = 0; i < count; ++i) {
    parts[i].maskedTail = mask ? ToolBox::MaskTickets(parts[i].tail) : parts[i].tail;
  }
  {
    FileLock fileLock;
    const Stamp stamp = StampOf(Now());
    if (stamp.day != s.day) {
      s.day = stamp.day;
      if (!PrepareLogFile()) {
        DisplayMsg(kError, "[Logger::PrintMsg] <" + LineOf(stamp, parts[count - 1].tail) + "> PrepareLogFile failed!",
                   mask, true);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Part& part = parts[i];
      if (s.eventAll) ThrowEvent(part.level, LineOf(stamp, part.tail), 1, mask);
      if (part.level >= s.displayLevel && s.consoleCopy) {
        const std::string maskedLine = LineOf(stamp, part.maskedTail);
        if (mask && s.fileReady && maskedLine.size() <= kMaxMessageBytes) {
          ToConsole(part.level, maskedLine);  // what Display would write, without masking it again
        } else {
          DisplayMsg(part.level, LineOf(stamp, part.tail), mask, false);
        }
      }
      if (s.fileReady) {
        FlushBacklogLocked();
        WriteLineLocked(part.level, stamp, part.maskedTail);
      }
    }
  }
  AfterLine();
}

void Logger::RawPrintMsg(int level, const std::string& message, bool mask) {
  State& s = state();
  if (!s.initialized) {
    DisplayMsg(level, message, mask, true);
    return;
  }
  if (level < s.fileLevel) return;
  // Once the file is open a raw line goes to it too, after the backlog so the
  // order holds; the file mutex then serialises it with the normal path.
  // Otherwise it waits in the backlog, under the raw mutex. The raw mutex is
  // never held while waiting for the file mutex: the file work itself (moving
  // or making the log folder) logs through this path while holding the file
  // mutex. A thread inside that work never sees a ready file.
  if (s.fileReady && !holdsFileMutex) {
    bool written = false;
    {
      FileLock fileLock;
      if (s.fileReady) {
        const std::string line = FormatLine(level, message);
        if (s.eventAll) ThrowEvent(level, line, 1, mask);
        Display(level, line, false);
        FlushBacklogLocked();
        WriteLineLocked(level, mask ? ToolBox::MaskTickets(line) : line);
        written = true;
      }
    }
    if (written) {
      AfterLine();
      return;
    }
  }
  std::lock_guard<std::mutex> rawLock(s.rawMutex);
  const std::string line = FormatLine(level, message);
  if (s.eventAll) ThrowEvent(level, line, 1, mask);
  Display(level, line, true);
}

void Logger::DisplayMsg(int level, const std::string& text, bool /*mask: console and backlog are always masked*/,
                        bool keep) {
  State& s = state();
  Display(level, text, keep && !(s.initialized && s.fileReady));
}

void Logger::ThrowEvent(int level, const std::string& text, int category, bool mask) {
  platform::JournalEvent event;
  event.source = kEventSource;
  event.category = category;
  event.eventId = kEventId;
  event.priority = level == kWarn                                              ? platform::JournalPriority::kWarning
                   : (level == kInternal || level == kDebug || level == kInfo) ? platform::JournalPriority::kInformation
                                                                               : platform::JournalPriority::kError;
  const std::string cut = Cut(text);
  event.message = mask ? ToolBox::MaskTickets(cut) : cut;
  if (!platform::SendJournalEvent(event)) {
    Display(kError, "[Logger::ThrowEvent] Failed to report Windows event: [" + std::to_string(level) + "]: (" + cut + ")",
            false);
  }
}

void Logger::DebugW(const std::u16string& message, bool mask) { Debug(ZYLInsFile::ToUtf8(message), mask); }
void Logger::ErrorW(const std::u16string& message, bool mask) { Error(ZYLInsFile::ToUtf8(message), mask); }

void Logger::WarnWithWinErr(const std::string& message, bool mask) {
  const std::string error = ToolBox::GetLastErrorText();
  Warn(message + " " + error, mask);
}

void Logger::ErrorWithWinErr(const std::string& message, bool mask) {
  const std::string error = ToolBox::GetLastErrorText();
  Error(message + " " + error, mask);
}

void Logger::RawWarnWithWinErr(const std::string& message, bool mask) {
  const std::string error = ToolBox::GetLastErrorText();
  RawWarn(message + " " + error, mask);
}

std::string Logger::LevelTag(int level) {
  switch (level) {
    case kDeep: return "DEE";
    case kInternal: return "INT";
    case kDebug: return "DBG";
    case kInfo: return "INF";
    case kWarn: return "WRN";
    default: return "ERR";
  }
}

int Logger::LevelFromName(const std::string& name) {
  for (const auto& [level, levelName] : kLevelNames) {
    if (levelName == name) return level;
  }
  return kUnknownLevel;
}

std::string Logger::LevelName(int level) {
  const auto it = kLevelNames.find(level);
  return it == kLevelNames.end() ? std::to_string(level) : it->second;
}

std::string Logger::FormatLine(int level, const std::string& message) {
  return LineOf(StampOf(Now()), LineTail(level, message));
}

bool Logger::IsOn(int level) {
  const State& s = state();
  return !s.initialized || level >= s.fileLevel;
}

void Logger::SetConsoleCopy(bool on) {
  Flush();
  state().consoleCopy = on;
}

void Logger::SetBatching(bool on) {
  state().batching = on;
  if (!on) Flush();
}

void Logger::Flush() {
  {
    FileLock fileLock;
    WriteFileBufferLocked();
  }
  WriteConsoleBuffer();
}

void Logger::Stop() {
  State& s = state();
  std::thread flusher;
  {
    std::lock_guard<std::mutex> lock(s.flusherMutex);
    s.flusherStop = true;
    s.flusherState = 2;
    flusher = std::move(s.flusher);
  }
  s.flusherWake.notify_all();
  if (flusher.joinable()) flusher.join();
  Flush();
}

namespace {

// Tries a mutex for up to 200 ms (signal context: no condition variables).
bool TryLockForCrash(std::mutex& mutex) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (mutex.try_lock()) return true;
    struct timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

// Signal context (the crash handler): the buffered file lines are appended to
// the log file with plain writes. The buffer is taken only while no other
// thread changes it: the file mutex is tried for a while, then the write
// mutex, so that a batch another thread is writing reaches the file first; a
// thread that faulted while holding one of them writes what it holds (a
// batch it was writing may then appear twice in part, but is not lost).
void Logger::WriteBufferedLinesForCrash(const char* path) {
  State& s = state();
  bool locked = false;
  if (!holdsFileMutex) {
    locked = TryLockForCrash(s.fileMutex);
    if (!locked) return;
  }
  bool writeLocked = false;
  if (holdsWriteMutex) {
    platform::SignalSafeAppendToFile(path, s.writing.data(), s.writing.size());
    s.writing.resize(0);
  } else {
    writeLocked = TryLockForCrash(s.writeMutex);
  }
  platform::SignalSafeAppendToFile(path, s.fileBuffer.data(), s.fileBuffer.size());
  // What was written is gone from the buffer without a free: its size drops.
  s.fileBuffer.resize(0);
  if (writeLocked) s.writeMutex.unlock();
  if (locked) s.fileMutex.unlock();
}

std::string Logger::GetFilePath() {
  FileLock lock;
  return state().filePath;
}

void Logger::SetClock(Clock clock) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.clockMutex);
  s.hasClock = static_cast<bool>(clock);
  s.clock = std::move(clock);
}

std::vector<std::string> Logger::GetBacklogForTests() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.backlogMutex);
  return {s.backlog.begin(), s.backlog.end()};
}

void Logger::ResetForTests() {
  State& s = state();
  Stop();
  {
    std::lock_guard<std::mutex> lock(s.flusherMutex);
    s.flusherStop = false;
    s.flusherState = 0;
  }
  std::scoped_lock locks(s.initMutex, s.dayMutex, s.fileMutex, s.writeMutex, s.rawMutex, s.backlogMutex);
  s.fileBuffer.clear();
  s.writing.clear();
  s.writeWanted = false;
  s.fileBytes = 0;
  s.folderToClean.clear();
  s.cleanPending = false;
  s.consoleCopy = true;
  s.batching = false;
  s.file.Close();
  s.openPath.clear();
  s.lostLines = 0;
  s.lostError = 0;
  s.reopenWanted = false;
  s.name = "MYLOGGER";
  s.baseName = "zyl_log_file";
  s.folder.clear();
  s.fileFolder.clear();
  s.filePath.clear();
  s.folderUsable = true;
  s.fileLevel = kDebug;
  s.displayLevel = kDebug;
  s.eventAll = false;
  s.fileReady = false;
  s.initialized = false;
  s.day = 0;
  s.backlog.clear();
}
