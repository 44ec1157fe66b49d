// A lock over a whole file that several downloaders of one target share: an
// open-file-description lock (fcntl F_OFD_SETLK), so it is exclusive between
// processes and also between two descriptors of one process (two threads of
// one helper), unlike a classic record lock, which belongs to the process.
#pragma once

#include <fcntl.h>

#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

// A lock description of `type` (F_RDLCK, F_WRLCK, F_UNLCK) over the whole
// file, however long it grows; its pid is 0, as OFD locks require.
struct flock WholeFileLock(short type);

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  // Closing the descriptor releases a lock it holds.
  ~FileLock() = default;

  // Opens (creating it, mode 0600) the lock file for reading and writing
  // without following a link and without blocking, and checks through the
  // descriptor that it is a regular file. `truncate` empties an existing one.
  // kAccessDenied for a link or anything but a regular file.
  Error Open(const std::string& path, bool truncate);
  // Tries the exclusive lock over the whole file without waiting: acquired
  // is false when another open file description holds a lock on it; any
  // other failure is the error.
  Error TryLock(bool& acquired);
  // Waits until the exclusive lock is free and takes it.
  Error Lock();
  // Releases the lock when this object holds it.
  Error Unlock();
  // True when the open file is still the file at `path` (the holder of a
  // lock removes the file at its end; a lock taken on a removed file
  // excludes nobody who opens the path anew).
  bool StillAt(const std::string& path) const;
  bool IsOpen() const { return fd_.IsValid(); }
  bool Holds() const { return held_; }
  void Close();

 private:
  UniqueFd fd_;
  bool held_ = false;
};

// Makes a new regular file for writing, mode 0600: O_CREAT|O_EXCL|O_NOFOLLOW,
// so an entry already at the path (a link planted there included) is never
// opened: kFileExists.
Error CreateNewFile(const std::string& path, UniqueFd& file);
// Opens a regular file for appending, creating it (0600) when missing,
// without following a link.
Error OpenForAppend(const std::string& path, UniqueFd& file);
// Writes every byte (retrying short writes and EINTR).
Error WriteAll(int fd, const void* data, std::size_t size);
// Empties the file and puts the position at its start.
Error TruncateToStart(int fd);

}  // namespace platform
