/*
 * Turns a fatal signal into a report and a dump file while working in static buffers. Ordinary
 * code runs first: it installs the handler, captures the zone offset and publishes the dump folder
 * and log file through atomics. On a fault the handler fills a CrashInfo from the signal and the
 * registers, looks up the module, has the setup's callbacks build and publish the report, writes
 * the dump and raises the signal again with its default action. The text class underneath formats
 * into fixed buffers and cuts what does not fit.
 */
#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/clock.h"
#include "platform/environment.h"

namespace platform {

namespace {

constexpr std::size_t kPathCapacity = 4096;

// Everything the handler touches is static: it must not allocate, and it
// runs on a small alternate stack.
CrashHandlerSetup handlerSetup;
char alternateStack[1 << 16];
// Two slots for Publish; the index beside them is -1 until a folder has been set.
char dumpFolders[2][kPathCapacity];
std::atomic<int> dumpFolderIndex{-1};
char logFiles[2][kPathCapacity];
std::atomic<int> logFileIndex{-1};
char temporaryFolder[kPathCapacity] = "/tmp";
// Zone data is captured ahead because ToLocalTime takes a lock, which the handler must not wait
// for.
std::atomic<long> zoneOffsetSeconds{0};
std::atomic<char> zoneLetter{'i'};
// Set by the first fault and not reset, so at most one report is made.
std::atomic<bool> handling{false};

char reportBuffer[8192];
char pathBuffer[kPathCapacity + 256];
char moduleBuffer[kPathCapacity];
char lineBuffer[kPathCapacity + 256];
char copyBuffer[4096];

const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

bool WriteAll(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too; retrying it could loop forever.
    if (n <= 0) return false;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void CopyInto(char* target, const std::string& text) {
  std::size_t size = text.size() < kPathCapacity - 1 ? text.size() : kPathCapacity - 1;
  std::memcpy(target, text.data(), size);
  target[size] = '\0';
}

// Keeps two buffers so that a new value never changes the text a handler is
// reading.
void Publish(char (*buffers)[kPathCapacity], std::atomic<int>& index, const std::string& text) {
  // The first value goes from -1 to slot 0, after which the slots alternate. The index is stored
  // last, so a handler that sees it finds the whole text.
  int next = index.load() == 0 ? 1 : 0;
  CopyInto(buffers[next], text);
  index.store(next);
}

void CaptureZone() {
  std::tm local{};
  if (ToLocalTime(static_cast<std::int64_t>(std::time(nullptr)), local)) {
    zoneOffsetSeconds.store(local.tm_gmtoff);
    zoneLetter.store(local.tm_isdst > 0 ? 'd' : (local.tm_isdst == 0 ? 's' : 'i'));
  }
}

// Stops at the first character that is not a lower-case hex digit and leaves p on it, so that the
// caller can step over the separator.
std::uintptr_t ParseHex(const char*& p) {
  std::uintptr_t value = 0;
  for (;; ++p) {
    char c = *p;
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) return value;
    value = value * 16 + static_cast<std::uintptr_t>(digit);
  }
}

// Finds the mapping of /proc/self/maps that holds `address`: its file into
// moduleBuffer and the address the file's start is mapped at.
void FindModule(std::uintptr_t address, CrashInfo& info) {
  moduleBuffer[0] = '\0';
  info.module = moduleBuffer;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t used = 0;
  bool found = false;
  while (!found) {
    ssize_t n = ::read(fd, lineBuffer + used, sizeof(lineBuffer) - 1 - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    lineBuffer[used] = '\0';
    char* start = lineBuffer;
    char* end;
    while (!found && (end = std::strchr(start, '\n')) != nullptr) {
      *end = '\0';
      const char* p = start;
      std::uintptr_t low = ParseHex(p);
      ++p;
      std::uintptr_t high = ParseHex(p);
      if (address >= low && address < high) {
        found = true;
        // p stands at the blank after the range; the next blank, after the permissions, leads to
        // the file offset.
        p = std::strchr(p, ' ');  // perms
        if (p) p = std::strchr(p + 1, ' ');
        std::uintptr_t offset = 0;
        if (p) {
          ++p;
          offset = ParseHex(p);
        }
        // A mapping at 0x7f0000401000 with file offset 0x1000 gives the base 0x7f0000400000.
        info.moduleBase = low - offset;
        // Files start with a slash, special mappings such as [vdso] with a bracket; an anonymous
        // mapping leaves the module empty.
        const char* name = std::strchr(start, '/');
        if (name == nullptr) name = std::strchr(start, '[');
        if (name != nullptr) {
          std::size_t size = std::strlen(name);
          if (size >= sizeof(moduleBuffer)) size = sizeof(moduleBuffer) - 1;
          std::memcpy(moduleBuffer, name, size);
          moduleBuffer[size] = '\0';
        }
      }
      start = end + 1;
    }
    // What remains is the start of an unfinished line; it moves to the front and the next read
    // completes it.
    used = static_cast<std::size_t>(lineBuffer + used - start);
    std::memmove(lineBuffer, start, used);
    if (used == sizeof(lineBuffer) - 1) used = 0;  // a line longer than the buffer: skip it
  }
  ::close(fd);
}

std::uint32_t ExceptionCode(int signalNumber, int code, std::uintptr_t faultAddress, std::uintptr_t stackPointer) {
  switch (signalNumber) {
    case SIGSEGV: {
      // A fault next to the stack pointer is the stack running into its guard.
      std::uintptr_t distance =
          faultAddress > stackPointer ? faultAddress - stackPointer : stackPointer - faultAddress;
      // With the stack pointer at 0x7ffd1000, a fault at 0x7ffd0ff8 is 8 bytes away and gives
      // 0xC00000FD; a fault at address 0 is far off and gives 0xC0000005.
      return distance < (1u << 16) ? 0xC00000FD : 0xC0000005;
    }
    case SIGBUS: return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGILL: return (code == ILL_PRVOPC || code == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTINV: return 0xC0000090;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0;
      }
    case SIGTRAP: return code == TRAP_TRACE ? 0x80000004 : 0x80000003;
    default: return 0;
  }
}

// Writes the report first and the backtrace and memory map after it, so that trouble in the later
// steps still leaves the report in the file.
void WriteDump(const SignalSafeText& report) {
  int index = dumpFolderIndex.load();
  const char* folder = (index >= 0 && dumpFolders[index][0] != '\0') ? dumpFolders[index] : temporaryFolder;
  SignalSafeText path(pathBuffer, sizeof(pathBuffer));
  path.Append(folder).Append('/').Append(handlerSetup.dumpFileName);
  // Always a new file: a link or file someone left under that name is
  // removed, never followed.
  ::unlink(path.Data());
  // O_EXCL makes open fail if the name has come back since the unlink; 0600 keeps the dump, which
  // shows memory addresses, to its owner.
  int fd = ::open(path.Data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (handlerSetup.reportOutcome) handlerSetup.reportOutcome(CrashDumpOutcome::kCreateFailed, path.Data());
    return;
  }
  bool ok = true;
  // WriteAll stands left of && so that later parts are still tried after one has failed, while ok
  // stays false.
  auto put = [&](const char* text, std::size_t size) { ok = WriteAll(fd, text, size) && ok; };
  put(report.Data(), report.Size());
  const char backtraceTitle[] = "\nBacktrace:\n";
  put(backtraceTitle, sizeof(backtraceTitle) - 1);
  void* frames[64];
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  const char mapsTitle[] = "\nMemory map (/proc/self/maps):\n";
  put(mapsTitle, sizeof(mapsTitle) - 1);
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    ssize_t n;
    while ((n = ::read(maps, copyBuffer, sizeof(copyBuffer))) > 0) put(copyBuffer, static_cast<std::size_t>(n));
    ::close(maps);
  } else {
    ok = false;
  }
  // Write errors may show up only when the data reaches the disk, so the outcome is decided after
  // fsync.
  if (::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (handlerSetup.reportOutcome) {
    handlerSetup.reportOutcome(ok ? CrashDumpOutcome::kSaved : CrashDumpOutcome::kSaveFailed, path.Data());
  }
}

void CrashSignalHandler(int signalNumber, siginfo_t* signalInfo, void* context) {
  int savedErrno = errno;
  // The static buffers serve one report only. Whoever finds the flag already set skips to the
  // default action.
  if (!handling.exchange(true)) {
    CrashInfo info;
    info.signalNumber = signalNumber;
    info.signalCode = signalInfo->si_code;
    info.faultAddress = reinterpret_cast<std::uintptr_t>(signalInfo->si_addr);
    std::uintptr_t stackPointer = 0;
#if defined(__x86_64__)
    const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
    info.address = static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
    stackPointer = static_cast<std::uintptr_t>(machine->gregs[REG_RSP]);
    if (signalNumber == SIGSEGV || signalNumber == SIGBUS) {
      // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
      auto error = static_cast<std::uint64_t>(machine->gregs[REG_ERR]);
      // A fetch is tested first: error 0x14 gives 8, 0x6 gives 1 and 0x4 gives 0, a read.
      info.accessKind = (error & 0x10) ? 8 : (error & 0x2) ? 1 : 0;
    }
#else
    (void)context;
    info.address = info.faultAddress;
#endif
    info.exceptionCode = ExceptionCode(signalNumber, info.signalCode, info.faultAddress, stackPointer);
    // Must come before buildReport, as it fills in the module and its base.
    FindModule(info.address, info);

    SignalSafeText report(reportBuffer, sizeof(reportBuffer));
    if (handlerSetup.buildReport) handlerSetup.buildReport(info, report);
    if (handlerSetup.publishReport) handlerSetup.publishReport(report);
    WriteDump(report);
  }
  // The default action now, so that the system's core dump happens; the
  // signal stays blocked until the handler returns, then kills the process.
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
  errno = savedErrno;
}

}  // namespace

SignalSafeText::SignalSafeText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {
  if (capacity_ > 0) buffer_[0] = '\0';
}

SignalSafeText& SignalSafeText::Append(const char* text, std::size_t size) {
  if (capacity_ == 0) return *this;
  // size_ stays at most capacity_ - 1, so this cannot wrap: with capacity 8 and 5 used, 2 more fit
  // and the rest is dropped.
  std::size_t room = capacity_ - 1 - size_;
  if (size > room) size = room;
  std::memcpy(buffer_ + size_, text, size);
  size_ += size;
  buffer_[size_] = '\0';
  return *this;
}

SignalSafeText& SignalSafeText::Append(const char* text) { return Append(text, std::strlen(text)); }

SignalSafeText& SignalSafeText::Append(char c) { return Append(&c, 1); }

SignalSafeText& SignalSafeText::AppendHex(std::uint64_t value, int minDigits, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  char text[16];
  int count = 0;
  do {
    // Filled from the right, lowest digit first; the do-while gives 0 one digit. 0x2A with at
    // least four digits becomes 002A in upper case.
    text[15 - count++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0 && count < 16);
  while (count < minDigits && count < 16) text[15 - count++] = '0';
  return Append(text + 16 - count, static_cast<std::size_t>(count));
}

SignalSafeText& SignalSafeText::AppendDecimal(std::int64_t value) {
  char text[24];
  int count = 0;
  // Negating as unsigned also works for the smallest value, whose magnitude int64_t cannot hold.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    text[23 - count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) text[23 - count++] = '-';
  return Append(text + 24 - count, static_cast<std::size_t>(count));
}

// Does the calendar arithmetic itself, since the handler cannot use the zone functions. 1721044800
// with offset 7200 and letter d gives 2024_07_15-140000.000+0200d.
SignalSafeText& SignalSafeText::AppendLocalTimestamp() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long offset = zoneOffsetSeconds.load();
  std::int64_t local = static_cast<std::int64_t>(now.tv_sec) + offset;
  // Rounds down before 1970 as well: -1 gives day -1 and second 86399.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secondOfDay = local - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t dayOfEra = z - era * 146097;
  // Years are counted from 1 March here, which puts the leap day last. For 2024-07-15, day 8902 of
  // the era gives year 24 and day 136.
  std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  std::int64_t mp = (5 * dayOfYear + 2) / 153;
  std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 4 is July; January and February (10 and 11) fall in the next
  // calendar year.
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  auto two = [this](std::int64_t v) {
    Append(static_cast<char>('0' + v / 10));
    Append(static_cast<char>('0' + v % 10));
  };
  AppendDecimal(year).Append('_');
  two(month);
  Append('_');
  two(day);
  Append('-');
  two(secondOfDay / 3600);
  two(secondOfDay / 60 % 60);
  two(secondOfDay % 60);
  Append('.');
  long millis = now.tv_nsec / 1000000;
  Append(static_cast<char>('0' + millis / 100));
  two(millis % 100);
  Append(offset < 0 ? '-' : '+');
  // The sign is out already: -16200 is written as -0430.
  long magnitude = offset < 0 ? -offset : offset;
  two(magnitude / 3600);
  two(magnitude / 60 % 60);
  return Append(zoneLetter.load());
}

void SignalSafeText::Clear() {
  size_ = 0;
  if (capacity_ > 0) buffer_[0] = '\0';
}

void InstallCrashHandler(const CrashHandlerSetup& setup) {
  // The setup, folder, zone and unwinder are all in place before the first sigaction, as a fault
  // may come right after it.
  handlerSetup = setup;
  std::string temporary;
  if (GetEnvironmentVariable("TMPDIR", temporary) && !temporary.empty()) {
    CopyInto(temporaryFolder, temporary);
  }
  CaptureZone();
  // backtrace loads its unwinder on first use, which is not safe in a signal
  // handler: do it now.
  void* frames[4];
  ::backtrace(frames, 4);

  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) {
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof(alternateStack);
    ::sigaltstack(&stack, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = CrashSignalHandler;
  sigemptyset(&action.sa_mask);
  // SA_ONSTACK lets the handler run when the normal stack has overflowed.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int signalNumber : kFaultSignals) {
    ::sigaction(signalNumber, &action, nullptr);
  }
}

void UseCrashStackOnThisThread() {
  // A stack of the thread's own, given back before the thread ends. A thread
  // that already has one (the sanitizers give every thread one) keeps it.
  struct ThreadStack {
    std::unique_ptr<char[]> memory;
    // Runs before memory is released, so the kernel no longer points at the freed stack.
    ~ThreadStack() {
      if (!memory) return;
      stack_t disabled{};
      disabled.ss_flags = SS_DISABLE;
      ::sigaltstack(&disabled, nullptr);
    }
  };
  thread_local ThreadStack threadStack;
  stack_t current{};
  if (threadStack.memory || (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))) {
    return;
  }
  constexpr std::size_t kSize = 1 << 16;
  threadStack.memory = std::make_unique<char[]>(kSize);
  stack_t stack{};
  stack.ss_sp = threadStack.memory.get();
  stack.ss_size = kSize;
  ::sigaltstack(&stack, nullptr);
}

void SetCrashDumpFolder(const std::string& folder) { Publish(dumpFolders, dumpFolderIndex, folder); }

void SetCrashLogFile(const std::string& path) {
  // Taken again so that report times follow a zone or daylight change since the handler was
  // installed.
  CaptureZone();
  Publish(logFiles, logFileIndex, path);
}

const char* CrashLogFile() {
  int index = logFileIndex.load();
  return index >= 0 ? logFiles[index] : "";
}

void SignalSafeWrite(int fd, const char* text, std::size_t size) { WriteAll(fd, text, size); }

// The sanitizers would report the null write themselves; the point is the
// fault.
__attribute__((no_sanitize("null", "address"))) void WriteThroughNullPointer() {
  // A volatile pointer to a volatile int: the compiler can neither turn the
  // known null write into a trap instruction nor drop it as a dead store.
  volatile int* volatile target = nullptr;
  *target = 0;
}

void SignalSafeAppendToFile(const char* path, const char* text, std::size_t size) {
  if (path == nullptr || path[0] == '\0') return;
  // Without O_CREAT a missing file is not made; O_APPEND puts the text after what other writers
  // added.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  SignalSafeWrite(fd, text, size);
  ::close(fd);
}

}  // namespace platform
