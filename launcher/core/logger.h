// The process-wide logger of the launcher programs: one daily log file, the
// console, and the system journal (standing in for the event log).
//
// Lines logged before the file is open wait in a backlog (at most 199 lines)
// and are written to the file, in order, before the next line that reaches it.
// Once the file is open, lines of the raw path reach it as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Logger {
 public:
  static constexpr int kAll = -1;
  static constexpr int kDeep = 0;
  static constexpr int kInternal = 10;
  static constexpr int kDebug = 20;
  static constexpr int kInfo = 30;
  static constexpr int kWarn = 40;
  static constexpr int kError = 50;

  // Level returned by LevelFromName for an unknown name.
  static constexpr int kUnknownLevel = 1000;
  // Messages are cut to this many bytes.
  static constexpr std::size_t kMaxMessageBytes = 40960;
  // A log file larger than this is moved aside when its day's file is opened.
  static constexpr std::uint64_t kMaxFileBytes = 10485760;
  // One that grows past this while it is written is moved aside at once.
  static constexpr std::uint64_t kMaxFileBytesWhileOpen = 2 * kMaxFileBytes;
  // The event log's source name and event id.
  static constexpr const char* kEventSource = "Vantorix Launcher";
  static constexpr std::uint32_t kEventId = 0x40000101;

  static bool Init(const std::string& name, const std::string& subFolder, const std::string& baseName);
  // Re-points the file: a non-empty base name replaces the base file name, a
  // non-empty sub-folder makes the current folder that sub-folder of the
  // logger's root folder; then the day's file there is opened (its result).
  // Both empty: false, nothing changes. The new names stay even when the
  // file cannot be opened.
  static bool ChangeFile(const std::string& subFolder, const std::string& baseName);
  // The file and the display thresholds.
  static void SetLevel(int level);
  static void SetStdOutLevel(int level);

  // Normal path.
  static void PrintMsg(int level, const std::string& message, bool mask = true);
  static void Deep(const std::string& message, bool mask = true) { PrintMsg(kDeep, message, mask); }
  static void Internal(const std::string& message, bool mask = true) { PrintMsg(kInternal, message, mask); }
  static void Debug(const std::string& message, bool mask = true) { PrintMsg(kDebug, message, mask); }
  static void Info(const std::string& message, bool mask = true) { PrintMsg(kInfo, message, mask); }
  static void Warn(const std::string& message, bool mask = true) { PrintMsg(kWarn, message, mask); }
  static void Error(const std::string& message, bool mask = true) { PrintMsg(kError, message, mask); }
  static void DebugW(const std::u16string& message, bool mask = true);
  static void ErrorW(const std::u16string& message, bool mask = true);
  static void WarnWithWinErr(const std::string& message, bool mask = true);
  static void ErrorWithWinErr(const std::string& message, bool mask = true);

  // Raw path, used before the logger is ready. The helpers that the logger's
  // own start and file work call (the configuration and the folders table,
  // the file helpers of ToolBox::File that make, move and delete the log
  // folder and its files, the environment and text helpers) log only through
  // it: the normal path would wait for the file mutex that the file work
  // already holds (a deadlock), or drop lines written before the file is
  // open. A raw line before the start goes to the console only; after it,
  // to the backlog and then the file, in order.
  static void RawPrintMsg(int level, const std::string& message, bool mask = true);
  static void RawDeep(const std::string& message, bool mask = true) { RawPrintMsg(kDeep, message, mask); }
  static void RawInternal(const std::string& message, bool mask = true) { RawPrintMsg(kInternal, message, mask); }
  static void RawDebug(const std::string& message, bool mask = true) { RawPrintMsg(kDebug, message, mask); }
  static void RawInfo(const std::string& message, bool mask = true) { RawPrintMsg(kInfo, message, mask); }
  static void RawWarn(const std::string& message, bool mask = true) { RawPrintMsg(kWarn, message, mask); }
  static void RawError(const std::string& message, bool mask = true) { RawPrintMsg(kError, message, mask); }
  static void RawWarnWithWinErr(const std::string& message, bool mask = true);

  static void DisplayMsg(int level, const std::string& text, bool mask, bool keep);
  static void ThrowEvent(int level, const std::string& text, int category, bool mask);
  static bool PrepareLogFile();

  static std::string LevelTag(int level);
  static int LevelFromName(const std::string& name);
  // The name of a level, or its decimal number when it has none.
  static std::string LevelName(int level);
  // "<time>{pid|tid}{TAG}:message", the message cut to kMaxMessageBytes.
  static std::string FormatLine(int level, const std::string& message);

  // Whether a line of `level` would be logged at all: callers whose message
  // costs work to build (a document's text, say) ask first.
  static bool IsOn(int level);
  // Standard output gets its copy of the lines only in the console mode; the
  // service mode turns it off.
  static void SetConsoleCopy(bool on);
  // Lines reach the file and the console in batches: when a buffer is full,
  // at once for an error line, at least every 100 ms, and here: Flush writes
  // both buffers now; Stop (also run at the process's exit) ends the batch
  // writer and flushes.
  // Batches are on only once SetBatching(true) asks for them (the daemon does
  // at its start); until then every line is written at once.
  static void SetBatching(bool on);
  static void Flush();
  static void Stop();
  // For the crash handler, in signal context: appends the buffered file lines
  // to the file at `path`.
  static void WriteBufferedLinesForCrash(const char* path);

  // The current log file's path (empty before the first PrepareLogFile).
  static std::string GetFilePath();
  // Called with the path of each file the logger opens (at start, after a day
  // change, after a move aside), under the logger's file lock: it must not
  // log. Null for none.
  using FileOpenedHook = void (*)(const std::string& path);
  static void SetFileOpenedHook(FileOpenedHook hook);

  // Test support. The clock gives the time of lines, file names and the day
  // change; an empty clock restores the system clock.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static void SetClock(Clock clock);
  // The lines waiting in the backlog, oldest first.
  static std::vector<std::string> GetBacklogForTests();
  // Closes the file and forgets everything, as at process start.
  static void ResetForTests();
};
