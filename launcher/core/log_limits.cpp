#include "launcher/core/log_limits.h"

#include "launcher/core/logger.h"

namespace LogLimits {

std::string Excerpt(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace LogLimits

RepeatedLineLimiter::RepeatedLineLimiter(int burst, std::chrono::milliseconds window)
    : burst_(burst), window_(window) {}

bool RepeatedLineLimiter::Log(int level, const std::string& message) {
  long long dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (inWindow_ == 0 || now - windowStart_ >= window_) {
      windowStart_ = now;
      inWindow_ = 0;
    }
    if (inWindow_ >= burst_) {
      ++dropped_;
      return false;
    }
    ++inWindow_;
    dropped = dropped_;
    dropped_ = 0;
  }
  Logger::PrintMsg(level, dropped == 0 ? message
                                       : message + " (" + std::to_string(dropped) + " such lines left out before)");
  return true;
}
