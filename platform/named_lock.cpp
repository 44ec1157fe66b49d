#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/sync/file_lock.hpp>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/unique_fd.h"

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
  // A descriptor of the file that was locked, open for the holder's life
  // (closing any descriptor of the file would end the process's lock), and
  // its identity, so the holder removes that file and no successor's.
  UniqueFd file;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

NamedObjectHolder::NamedObjectHolder(std::unique_ptr<State> state) : state_(std::move(state)) {}

NamedObjectHolder::~NamedObjectHolder() {
  // Removed while still locked: a process that opened the file just before
  // locks a file without a name, sees it is no longer the named one and
  // makes a new one.
  struct stat named {};
  if (::lstat(state_->path.c_str(), &named) == 0 && named.st_dev == state_->device && named.st_ino == state_->inode) {
    ::unlink(state_->path.c_str());
  }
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
  // A holder that ends removes the file; one that opened it just before then
  // holds a file without a name, which this loop notices and tries again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.IsValid()) {
      error = errno == ELOOP ? Error{kAccessDenied, ELOOP} : LastErrno();
      return nullptr;
    }
    struct stat opened {};
    if (::fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      error = {kAccessDenied, 0};
      return nullptr;
    }
    try {
      auto state = std::make_unique<State>(State{boost::interprocess::file_lock(path.c_str()), std::move(fd), path,
                                                 opened.st_dev, opened.st_ino});
      if (!state->lock.try_lock()) {
        error = {kAlreadyExists, 0};
        return nullptr;
      }
      struct stat named {};
      if (::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_dev == opened.st_dev &&
          named.st_ino == opened.st_ino) {
        return std::unique_ptr<NamedObjectHolder>(new NamedObjectHolder(std::move(state)));
      }
      // Replaced or removed meanwhile: the lock and the descriptor go with
      // the state, and the name is opened again.
    } catch (const boost::interprocess::interprocess_exception& e) {
      error = {kAccessDenied, e.get_native_error()};
      return nullptr;
    }
  }
  error = {kAlreadyExists, 0};
  return nullptr;
}

}  // namespace platform
