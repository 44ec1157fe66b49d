// Reporting a fatal fault (the crash filter of the launcher programs).
//
// A fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) is caught by a handler
// that runs on an alternate stack, so that a stack overflow can still be
// reported. The handler only makes async-signal-safe calls: the program
// gives it plain functions that build and publish the report into fixed
// buffers. It then writes a dump file (the report, a backtrace and the
// process's memory map) and raises the signal again with its default action,
// so that the system's own core dump still happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// What the handler learned about the fault, in the terms the crash report
// uses: the Windows exception code of the same kind of fault, the address of
// the faulting instruction and the module that holds it.
struct CrashInfo {
  int signalNumber = 0;
  int signalCode = 0;                // si_code
  std::uint32_t exceptionCode = 0;   // e.g. 0xC0000005 for an access violation
  std::uintptr_t address = 0;        // the faulting instruction
  std::uintptr_t faultAddress = 0;   // the data address of a memory fault
  int accessKind = -1;               // 0 read, 1 write, 8 execution; -1 none
  const char* module = "";           // file of the mapping holding `address`
  std::uintptr_t moduleBase = 0;     // where that file is mapped
};

// Text built into a fixed buffer without allocating; what does not fit is
// cut.
class SignalSafeText {
 public:
  SignalSafeText(char* buffer, std::size_t capacity);
  SignalSafeText& Append(const char* text);
  SignalSafeText& Append(const char* text, std::size_t size);
  SignalSafeText& Append(char c);
  // Hexadecimal, padded with zeros to `minDigits`.
  SignalSafeText& AppendHex(std::uint64_t value, int minDigits, bool upperCase);
  SignalSafeText& AppendDecimal(std::int64_t value);
  // The local time "%Y_%m_%d-%H%M%S.mmm" followed by the zone offset and
  // "d"/"s" for daylight saving time, as the log lines write it. The zone is
  // the one seen at InstallCrashHandler.
  SignalSafeText& AppendLocalTimestamp();
  void Clear();
  const char* Data() const { return buffer_; }
  std::size_t Size() const { return size_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

enum class CrashDumpOutcome { kCreateFailed, kSaved, kSaveFailed };

struct CrashHandlerSetup {
  const char* dumpFileName = "core.dmp";
  // All three run in signal context and must be async-signal-safe.
  void (*buildReport)(const CrashInfo& info, SignalSafeText& report) = nullptr;
  void (*publishReport)(const SignalSafeText& report) = nullptr;
  void (*reportOutcome)(CrashDumpOutcome outcome, const char* dumpPath) = nullptr;
};

// Installs the handler for the calling process (the alternate stack is set
// for the calling thread). The setup's pointers must stay valid.
void InstallCrashHandler(const CrashHandlerSetup& setup);

// Gives the calling thread an alternate stack of its own for the handler, so
// that a stack overflow on that thread is still reported. Threads that run
// long work (the service's worker) call it once at their start.
void UseCrashStackOnThisThread();

// The folder the dump goes to; until it is set, or when it is empty, the
// system temporary folder ($TMPDIR, else /tmp).
void SetCrashDumpFolder(const std::string& folder);

// A file the report may be appended to (the program's log file); empty for
// none. Read in signal context through CrashLogFile.
void SetCrashLogFile(const std::string& path);
const char* CrashLogFile();

// Signal-safe output: writes all of `text` to `fd`, or appends it to the file
// at `path` (opened without following links; nothing when it cannot be
// opened).
void SignalSafeWrite(int fd, const char* text, std::size_t size);
void SignalSafeAppendToFile(const char* path, const char* text, std::size_t size);

// Provokes an access violation, a write through a null pointer (the daemon's
// crash test mode).
void WriteThroughNullPointer();

}  // namespace platform
