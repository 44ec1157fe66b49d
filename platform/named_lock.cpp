#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/sync/file_lock.hpp>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {

// A file we lock must be a regular file of its own, never a link that a
// writer of the folder planted to make us create or lock something else.
bool IsRegularNoLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool IsNamedObjectHeld(const std::string& name) {
  std::string path = NamedObjectPath(name);
  if (path.empty() || !IsRegularNoLink(path)) {
    return false;
  }
  try {
    boost::interprocess::file_lock lock(path.c_str());
    if (!lock.try_lock()) {
      return true;
    }
    lock.unlock();
    return false;
  } catch (const boost::interprocess::interprocess_exception&) {
    // Vanished or unreadable between the check and the open: nobody we can
    // see holds it.
    return false;
  }
}

struct NamedObjectHolder::State {
  boost::interprocess::file_lock lock;
};

NamedObjectHolder::NamedObjectHolder(std::unique_ptr<State> state) : state_(std::move(state)) {}

NamedObjectHolder::~NamedObjectHolder() {
  try {
    state_->lock.unlock();
  } catch (const boost::interprocess::interprocess_exception&) {
    // Closing the descriptor below releases the lock anyway.
  }
}

std::unique_ptr<NamedObjectHolder> NamedObjectHolder::Acquire(const std::string& name, Error& error) {
  error = {};
  std::string path = NamedObjectPath(name);
  if (path.empty()) {
    error = {kInvalidName, 0};
    return nullptr;
  }
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!std::filesystem::is_directory(folder, ec)) {
    if (::mkdir(folder.c_str(), ::geteuid() == 0 ? 0755 : 0700) != 0 && errno != EEXIST) {
      error = LastErrno();
      return nullptr;
    }
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = LastErrno();
    return nullptr;
  }
  ::close(fd);
  if (!IsRegularNoLink(path)) {
    error = {kAccessDenied, 0};
    return nullptr;
  }
  try {
    auto state = std::make_unique<State>(State{boost::interprocess::file_lock(path.c_str())});
    if (!state->lock.try_lock()) {
      error = {kAlreadyExists, 0};
      return nullptr;
    }
    return std::unique_ptr<NamedObjectHolder>(new NamedObjectHolder(std::move(state)));
  } catch (const boost::interprocess::interprocess_exception& e) {
    error = {kAccessDenied, e.get_native_error()};
    return nullptr;
  }
}

}  // namespace platform
