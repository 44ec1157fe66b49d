/*
 * Carries a failure from errno to a message. FailedCall reads errno through LastErrno, which maps
 * it with ErrorFromErrno, and keeps the result in a per-thread slot; GetLastError hands it out
 * later, and ErrorText turns it into words. Several errnos share one number, so the errno travels
 * along to keep the exact text.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::uint32_t ErrorFromErrno(int e) {
  switch (e) {
    case 0: return kSuccess;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS: return kAccessDenied;
    case EBADF: return kInvalidHandle;
    case ENOMEM: return kNotEnoughMemory;
    case EEXIST: return kAlreadyExists;
    case EINVAL: return kInvalidParameter;
    case EPIPE: return kBrokenPipe;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case ENAMETOOLONG: return kFilenameExcedRange;
    case ENOTEMPTY: return kDirNotEmpty;
    case EBUSY: return kBusy;
    case ETIMEDOUT: return kTimeout;
    case ECANCELED: return kOperationAborted;
    case EAGAIN: return kPipeBusy;
    case ECONNREFUSED: return kFileNotFound;  // nobody listens: the pipe does not exist
    case ECONNRESET:
    case ENOTCONN: return kPipeNotConnected;
    case EMSGSIZE: return kMoreData;
    case EISDIR: return kAccessDenied;
    case ELOOP: return kCannotMake;
    case EXDEV: return kNotSupported;
    case EOPNOTSUPP: return kNotSupported;
    case EILSEQ: return kInvalidData;
    case ESRCH: return kInvalidParameter;
    // For example, EIO has no case and becomes kGenFailure (31).
    default: return kGenFailure;
  }
}

Error LastErrno() {
  // Copied once so that the code and errnoValue come from the same errno.
  const int e = errno;
  return Error{ErrorFromErrno(e), e};
}

std::string ErrnoText(int errnoValue) {
  char buffer[256] = {0};
  // GNU strerror_r returns the text, which may or may not be the buffer.
  const char* text = strerror_r(errnoValue, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(errnoValue);
}

std::string ErrorText(const Error& error) {
  // The errno's text wins over the number's: ECONNREFUSED maps to kFileNotFound, yet its text is
  // "Connection refused".
  if (error.errnoValue != 0) {
    return ErrnoText(error.errnoValue);
  }
  switch (error.code) {
    case kSuccess: return "Success";
    case kFileNotFound: return "No such file or directory";
    case kPathNotFound: return "Not a directory";
    case kAccessDenied: return "Permission denied";
    case kAlreadyExists: return "File exists";
    case kMoreData: return "More data is available";
    case kNoMoreItems: return "No more data is available";
    case kPipeBusy: return "All pipe instances are busy";
    case kBrokenPipe: return "The pipe has been ended";
    case kOperationAborted: return "The operation was aborted";
    case kWaitTimeout: return "The wait operation timed out";
    case kInvalidParameter: return "Invalid argument";
    case kInvalidData: return "The data is invalid";
    case kInvalidWindowHandle: return "Invalid window handle";
    case kFailedServiceControllerConnect: return "The service process could not connect to the service controller";
    // For example, kNotSupported without an errno gives "Error 50".
    default: return "Error " + std::to_string(error.code);
  }
}

namespace {
// A failure on one thread does not replace another thread's.
thread_local Error lastError;
}

void SetLastError(const Error& error) { lastError = error; }
Error GetLastError() { return lastError; }

// Call it straight after the failing call, since another library call may overwrite errno. With
// errno 0 the result is kSuccess, which tests as no failure.
Error FailedCall() {
  const Error error = LastErrno();
  SetLastError(error);
  return error;
}

}  // namespace platform
