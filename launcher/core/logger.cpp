// Console-only logger used until the full logger lands: every line at debug
// level or above goes to standard output.
#include "launcher/core/logger.h"

#include <iostream>
#include <mutex>

#include "platform/error.h"

namespace {
std::mutex consoleMutex;

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::string LastErrorSuffix() {
  const platform::Error e = platform::GetLastError();
  return " (winerr [" + std::to_string(e.code) + "]: " + platform::ErrorText(e) + ")";
}
}  // namespace

bool Logger::Init(const std::string&, const std::string&, const std::string&) { return true; }
void Logger::PrintMsg(int level, const std::string& message, bool mask) { DisplayMsg(level, message, mask, false); }
void Logger::DebugW(const std::u16string& message, bool mask) { Debug(Narrow(message), mask); }
void Logger::ErrorW(const std::u16string& message, bool mask) { Error(Narrow(message), mask); }
void Logger::WarnWithWinErr(const std::string& message, bool mask) { Warn(message + LastErrorSuffix(), mask); }
void Logger::ErrorWithWinErr(const std::string& message, bool mask) { Error(message + LastErrorSuffix(), mask); }
void Logger::RawPrintMsg(int level, const std::string& message, bool mask) { DisplayMsg(level, message, mask, true); }
void Logger::RawWarnWithWinErr(const std::string& message, bool mask) { RawWarn(message + LastErrorSuffix(), mask); }
void Logger::DisplayMsg(int level, const std::string& text, bool, bool) {
  if (level < kDebug) return;
  std::lock_guard<std::mutex> lock(consoleMutex);
  std::cout << text << "\n";
}
void Logger::ThrowEvent(int, const std::string&, int, bool) {}
bool Logger::PrepareLogFile() { return false; }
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
int Logger::LevelFromName(const std::string&) { return 1000; }
