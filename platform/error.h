// Error numbers that the launcher code compares. The code above this layer was
// written against the Windows error numbers (file not found 2, access denied 5,
// ...); the Linux layer reports failures with those same numbers, mapped from
// errno, and keeps the errno for the error's text.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The numbers the launcher code branches on.
enum ErrorCode : std::uint32_t {
  kSuccess = 0,
  kInvalidFunction = 1,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kNotEnoughMemory = 8,
  kInvalidData = 13,
  kOutOfMemory = 14,
  kNoMoreFiles = 18,
  kWriteProtect = 19,
  kSharingViolation = 32,
  kHandleEof = 38,
  kNotSupported = 50,
  kFileExists = 80,
  kCannotMake = 82,
  kInvalidParameter = 87,
  kBrokenPipe = 109,
  kDiskFull = 112,
  kInsufficientBuffer = 122,
  kInvalidName = 123,
  kDirNotEmpty = 145,
  kBusy = 170,
  kAlreadyExists = 183,
  kFilenameExcedRange = 206,
  kBadPipe = 230,
  kPipeBusy = 231,
  kNoData = 232,
  kPipeNotConnected = 233,
  kMoreData = 234,
  kWaitTimeout = 258,
  kNoMoreItems = 259,
  kPartialCopy = 299,
  kNoAccess = 998,
  kOperationAborted = 995,
  kIoPending = 997,
  kPipeConnected = 535,
  kPipeListening = 536,
  kTimeout = 1460,
  kCancelled = 1223,
  kNotFound = 1168,
  kServiceNotActive = 1062,
  kFailedServiceControllerConnect = 1063,
  kPrivilegeNotHeld = 1314,
  kBadPathname = 161,
  kInvalidFlags = 1004,
  kGenFailure = 31,
  kInvalidWindowHandle = 1400,
};

// A failure as the layer reports it: the Windows-style number the code
// compares and the errno it came from (0 when it did not come from errno).
struct Error {
  std::uint32_t code = kSuccess;
  int errnoValue = 0;

  explicit operator bool() const { return code != kSuccess; }
};

// Maps an errno value to the number the launcher code compares. Values
// without a counterpart map to kGenFailure.
std::uint32_t ErrorFromErrno(int errnoValue);

// Builds an Error from errno as it stands now.
Error LastErrno();

// The failure of the call that just set errno, also kept as the thread's last
// error.
Error FailedCall();

// The text of an errno value (strerror_r), without a trailing newline.
std::string ErrnoText(int errnoValue);

// The text of an Error: the errno's text when there is one, otherwise a short
// description of the Windows-style number.
std::string ErrorText(const Error& error);

// The thread's last error, as the Windows "last error" is kept per thread.
// Layer calls that fail set it; callers read it to build their messages.
void SetLastError(const Error& error);
Error GetLastError();

}  // namespace platform
