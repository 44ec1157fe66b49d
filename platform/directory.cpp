/*
 * Wraps mkdir and a readdir walk, turning errno failures into Error values.
 */
#include "platform/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Error MakeDirectoryWithMode(const std::string& path, std::uint32_t mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0 ? Error{} : FailedCall();
}

void DirectoryReader::Closer::operator()(DIR* dir) const { ::closedir(dir); }

Error DirectoryReader::Open(const std::string& path, DirectoryReader& reader) {
  reader.Close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FailedCall();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Taken before close, which may change errno.
    const Error error = FailedCall();
    ::close(fd);
    return error;
  }
  // The stream now owns fd, so closedir closes both.
  reader.dir_.reset(dir);
  return {};
}

Error DirectoryReader::Next(std::string& name) {
  name.clear();
  if (!dir_) return Error{kInvalidHandle, EBADF};
  // readdir returns null both at the end and on failure and sets errno just for the latter, so it
  // must be 0 beforehand.
  errno = 0;
  const dirent* entry = ::readdir(dir_.get());
  if (entry == nullptr) {
    if (errno != 0) return FailedCall();
    return Error{kNoMoreFiles, 0};
  }
  name.assign(entry->d_name);
  return {};
}

}  // namespace platform
