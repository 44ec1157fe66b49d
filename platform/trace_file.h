// The files of the diagnostic trace facility: a file that lines are appended
// to, and a file of fixed size mapped into the process as a ring.
//
// Trace files live in the user's own trace folder, but a path there can still
// meet something planted in the file's place: both kinds are opened without
// following a link at the last component, without blocking, close-on-exec (a
// started program never inherits a trace file), and checked through the
// descriptor to be a regular file before a byte is written. New files get mode
// 0600: trace lines can carry what a user did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&&) noexcept = default;
  AppendFile& operator=(AppendFile&&) noexcept = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens the file for appending, creating it when it is missing; with
  // `truncate` an existing file is emptied once it has been checked. A link,
  // a FIFO or anything else that is not a regular file gives kAccessDenied.
  static Error Open(const std::string& path, bool truncate, AppendFile& file);

  bool IsOpen() const { return fd_.IsValid(); }
  // The file's current length (fstat on the descriptor).
  Error Size(std::uint64_t& size) const;
  // Appends every byte, continuing short writes.
  Error WriteAll(const char* data, std::size_t size);
  Error Close();

 private:
  UniqueFd fd_;
};

// A file of `size` bytes, created (or emptied) for this process and mapped
// read-write. The mapping belongs to this process's own file: no other
// process reaches it by a name, and what is written into the memory reaches
// the file, so the ring can be read after the process has gone.
class MappedFile {
 public:
  // Creates the file at `path` with `size` zero bytes and maps it; the
  // descriptor is closed once the mapping exists.
  static Error Create(const std::string& path, std::size_t size, std::unique_ptr<MappedFile>& file);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  char* Data() const { return data_; }
  std::size_t Size() const { return size_; }

 private:
  MappedFile(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
