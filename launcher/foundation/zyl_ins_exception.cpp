/*
 * Composes the what() texts of the two installer exceptions: the message, then " - " and the
 * system text where an error is given, then one line feed.
 */
#include "launcher/foundation/zyl_ins_exception.h"

std::string ZYLInsSystemErrorText(const platform::Error& error) {
  // Both numbers must be zero; an error that carries only an errno still gets its text.
  if (error.code == platform::kSuccess && error.errnoValue == 0) {
    return std::string();
  }
  std::string text = platform::ErrorText(error);
  // The constructors add their own line feed.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

ZYLInsException::ZYLInsException(const std::string& message) : std::runtime_error(message + "\n") {}

ZYLInsException::ZYLInsException(const std::string& message, std::uint32_t errorCode)
    : ZYLInsException(message, platform::Error{errorCode, 0}) {}

ZYLInsException::ZYLInsException(const std::string& message, const platform::Error& error)
    : std::runtime_error(message + " - " + ZYLInsSystemErrorText(error) + "\n") {}

ZYLInsExceptionErrno::ZYLInsExceptionErrno(const std::string& message, int errnoValue)
    : std::runtime_error(message + " - " + platform::ErrnoText(errnoValue) + "\n") {}
