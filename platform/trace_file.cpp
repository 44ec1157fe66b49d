/*
 * Opens trace files for appending or as a shared memory mapping. Both ways pass through
 * OpenRegular, which checks the opened descriptor itself, so the path cannot be swapped between
 * check and use. Existing content is cut off only after that check.
 */
#include "platform/trace_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Opens `path` with `flags` plus the flags every trace file needs, and checks
// that a regular file was opened.
Error OpenRegular(const std::string& path, int flags, UniqueFd& fd) {
  // O_NONBLOCK keeps the open from waiting on a FIFO. The mode applies only when the file is
  // created; an existing file keeps its own.
  fd.Reset(::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.IsValid()) {
    // O_NOFOLLOW reports a link at the last component as ELOOP.
    if (errno == ELOOP) {
      const Error error{kAccessDenied, ELOOP};
      SetLastError(error);
      return error;
    }
    return FailedCall();
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return FailedCall();
  if (!S_ISREG(st.st_mode)) {
    fd.Reset();
    const Error error{kAccessDenied, 0};
    SetLastError(error);
    return error;
  }
  return Error{};
}

}  // namespace

Error AppendFile::Open(const std::string& path, bool truncate, AppendFile& file) {
  // Closed first, so after any failure the object is not open.
  file.fd_.Reset();
  UniqueFd fd;
  if (Error error = OpenRegular(path, O_WRONLY | O_APPEND, fd)) return error;
  // Emptied only after the check, so a FIFO or device is never truncated.
  if (truncate && ::ftruncate(fd.Get(), 0) != 0) return FailedCall();
  file.fd_ = std::move(fd);
  return Error{};
}

Error AppendFile::Size(std::uint64_t& size) const {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return FailedCall();
  size = static_cast<std::uint64_t>(st.st_size);
  return Error{};
}

Error AppendFile::WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_.Get(), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return FailedCall();
    }
    // If 4 of 10 bytes were taken, the next round starts at the fifth with 6 left.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return Error{};
}

Error AppendFile::Close() {
  if (fd_.Close() != 0) return FailedCall();
  return Error{};
}

Error MappedFile::Create(const std::string& path, std::size_t size, std::unique_ptr<MappedFile>& file) {
  file.reset();
  if (size == 0) return Error{kInvalidParameter, EINVAL};
  UniqueFd fd;
  if (Error error = OpenRegular(path, O_RDWR, fd)) return error;
  // Cutting to 0 first drops old bytes; growing again then yields zeros. Resizing a 300-byte file
  // straight to 100 would keep its first 100 bytes.
  if (::ftruncate(fd.Get(), 0) != 0 || ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) return FailedCall();
  // MAP_SHARED carries stores through to the file, and the mapping outlives the descriptor, which
  // closes on return.
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (data == MAP_FAILED) return FailedCall();
  file.reset(new MappedFile(static_cast<char*>(data), size));
  return Error{};
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace platform
