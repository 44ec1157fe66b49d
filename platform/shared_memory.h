// A small block of memory shared with the processes of every user: a file in
// the runtime folder (root's is root-owned), mapped. Its owner writes it;
// everybody else can map it for reading only (mode 0644).
//
// The block is a file of the runtime folder rather than an object in
// /dev/shm, where any user could create a block of that name first.
//
// Liveness: a file outlives the process that wrote it, while readers must
// see the block vanish with its writer. The owner marks the block live with
// an OFD write lock on the file (MarkLive); the lock goes when the owner lets
// it go or its descriptor closes, killed or not. Readers read a block only
// while it is live (ReadLiveSharedBlock), and never take a lock themselves.
// Any account that can read the file could hold a read lock on it, which
// would keep the owner's write lock out: the owner then moves the block to a
// fresh file, locked before it is renamed over the block's name, so the
// holder keeps a lock on a file nobody reads any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

class SharedMemoryBlock {
 public:
  // Creates the file `name` in the runtime folder, or opens the one that is
  // there when it is a regular file of the caller's own, and maps `size`
  // bytes of it for reading and writing. Null, with `error` set, when the
  // runtime folder or the file cannot be had, or the file is another
  // account's or a link (kAccessDenied).
  static std::unique_ptr<SharedMemoryBlock> CreateOrOpen(const std::string& name, std::size_t size, Error& error);
  ~SharedMemoryBlock();
  SharedMemoryBlock(const SharedMemoryBlock&) = delete;
  SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  const std::string& Path() const { return path_; }
  // Takes the OFD write lock that tells readers the block is live, keeping
  // the block's content. A read lock of anybody else's does not stop it: the
  // block then moves to a fresh file of the same name (same path, new
  // mapping: Data() changes). False, with `error` set, when another writer
  // holds its write lock (kBusy) or a call fails.
  bool MarkLive(Error& error);
  // Lets the lock go: readers see the block as gone.
  void MarkGone();

  // The mapping's descriptor number, for log lines.
  std::uint64_t PrintableValue() const { return static_cast<std::uint64_t>(fd_); }

 private:
  SharedMemoryBlock(std::string path, int fd, std::uint8_t* data, std::size_t size)
      : path_(std::move(path)), fd_(fd), data_(data), size_(size) {}
  // Moves the block to a fresh file, locked, with the same content.
  Error Republish();

  std::string path_;
  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Reads the live block at `path` into `content` (at most `size` bytes, the
// file's own bytes). Only a regular file, not a link, whose owner is root or
// `otherOwner`, and that nobody but its owner may write, is read, and only
// while its writer holds its liveness lock. kFileNotFound when there is no
// file, kAccessDenied (errno 0) when it fails the checks, kNoData when no
// writer holds it.
Error ReadLiveSharedBlock(const std::string& path, std::size_t size, std::uint32_t otherOwner, std::string& content);

}  // namespace platform
