// A trace file that never grows beyond a maximum size: when a write would
// pass it, the active file is moved to a numbered backup beside it and a new
// active file is begun. Backups of "trace.txt" with a count of 20 are named
// "trace.01.txt" to "trace.20.txt" (as many digits as the count needs); once
// every number exists, the oldest backup is replaced first.
//
// A rotation that cannot move the active file away leaves it in place and the
// next lines are appended to it: lines are never thrown away to make room.
#pragma once

#include <cstdint>
#include <string>

#include "platform/trace_file.h"

class ZYLSysTraceRotatingFile {
 public:
  // `maximumSize` bytes per file, `count` backups (both above 0). The next
  // backup numbers start at the backup with the oldest last-write time.
  ZYLSysTraceRotatingFile(std::string path, std::uint64_t maximumSize, int count);
  ZYLSysTraceRotatingFile(const ZYLSysTraceRotatingFile&) = delete;
  ZYLSysTraceRotatingFile& operator=(const ZYLSysTraceRotatingFile&) = delete;

  // Opens the active file for appending (its content stays): 0 or -1.
  int Open();
  // Writes `size` bytes, rotating first when they would pass the maximum
  // size: the number of bytes written, or -1.
  long long Write(const char* text, std::size_t size);
  // Moves the active file to the next backup name.
  void Rotate();
  // Closes the active file and deletes it when it is empty.
  void CloseAndDropIfEmpty();

  // The name of backup `number`.
  std::string BackupName(int number) const;
  int NextToTry() const { return nextToTry_; }
  int NextToOverwrite() const { return nextToOverwrite_; }
  const std::string& Path() const { return path_; }

 private:
  bool MoveActiveTo(const std::string& backup);

  std::string path_;
  std::string stem_;
  std::string extension_;
  std::uint64_t maximumSize_ = 0;
  int count_ = 0;
  int width_ = 0;
  int nextToTry_ = 1;
  int nextToOverwrite_ = 1;
  platform::AppendFile file_;
};
