// The two exceptions of the installer utilities. Both derive directly from
// std::runtime_error and not from each other: a handler that must see both
// catches std::runtime_error (or std::exception).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/error.h"

// A failure of the installer utilities: a plain message, or a message with the
// system text of an error number.
class ZYLInsException : public std::runtime_error {
 public:
  // what() is message + "\n".
  explicit ZYLInsException(const std::string& message);
  // what() is message + " - " + the system text of the Windows-style number +
  // "\n"; the number 0 gives an empty system text.
  ZYLInsException(const std::string& message, std::uint32_t errorCode);
  // Same, for a failure reported by the platform layer: the system text is the
  // Linux text of the errno behind it.
  ZYLInsException(const std::string& message, const platform::Error& error);
};

// A failure reported by the C library through errno: what() is message +
// " - " + the standard text of the error number + "\n".
class ZYLInsExceptionErrno : public std::runtime_error {
 public:
  ZYLInsExceptionErrno(const std::string& message, int errnoValue);
};

// The system text of a failure as the installer utilities print it: empty for
// success, else the layer's text of the error without a line end.
std::string ZYLInsSystemErrorText(const platform::Error& error);
