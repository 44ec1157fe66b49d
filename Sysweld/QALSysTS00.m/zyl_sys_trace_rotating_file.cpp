#include "Sysweld/QALSysTS00.m/zyl_sys_trace_rotating_file.h"

#include <cstdio>

#include "platform/file_system.h"

namespace {

// True when something, a link included, is at `path`.
bool Exists(const std::string& path) {
  platform::FileInfo info;
  return !platform::GetFileInfo(path, info, false);
}

}  // namespace

ZYLSysTraceRotatingFile::ZYLSysTraceRotatingFile(std::string path, std::uint64_t maximumSize, int count)
    : path_(std::move(path)), maximumSize_(maximumSize), count_(count < 1 ? 1 : count) {
  // The stem ends at the first "." of the last component: trace.txt gives
  // trace and .txt.
  const std::size_t slash = path_.find_last_of('/');
  const std::size_t dot = path_.find('.', slash == std::string::npos ? 0 : slash + 1);
  stem_ = dot == std::string::npos ? path_ : path_.substr(0, dot);
  extension_ = dot == std::string::npos ? std::string() : path_.substr(dot);
  // As many digits as the highest number needs: 1 to 10 one, 11 to 100 two.
  for (long long power = 1; power < count_; power *= 10) ++width_;

  // Numbering goes on at the backup written longest ago (the lowest number
  // among equal times).
  bool found = false;
  std::int64_t oldestTime = 0;
  std::int64_t oldestNanoseconds = 0;
  for (int number = 1; number <= count_; ++number) {
    platform::FileInfo info;
    if (platform::GetFileInfo(BackupName(number), info, false)) continue;
    if (!found || info.modifyTime < oldestTime ||
        (info.modifyTime == oldestTime && info.modifyNanoseconds < oldestNanoseconds)) {
      found = true;
      oldestTime = info.modifyTime;
      oldestNanoseconds = info.modifyNanoseconds;
      nextToTry_ = number;
      nextToOverwrite_ = number;
    }
  }
}

std::string ZYLSysTraceRotatingFile::BackupName(int number) const {
  char digits[32];
  std::snprintf(digits, sizeof digits, ".%0*d", width_, number);
  return stem_ + digits + extension_;
}

int ZYLSysTraceRotatingFile::Open() { return platform::AppendFile::Open(path_, false, file_) ? -1 : 0; }

long long ZYLSysTraceRotatingFile::Write(const char* text, std::size_t size) {
  if (!file_.IsOpen() && Open() != 0) return -1;
  std::uint64_t current = 0;
  if (file_.Size(current)) current = 0;
  if (current + size > maximumSize_) {
    CloseAndDropIfEmpty();
    Rotate();
    // When the rotation moved the active file away this begins a new one;
    // when it could not, the lines go on at the end of the old one.
    if (Open() != 0) return -1;
  }
  if (file_.WriteAll(text, size)) return -1;
  return static_cast<long long>(size);
}

bool ZYLSysTraceRotatingFile::MoveActiveTo(const std::string& backup) {
  if (!platform::RenameNoReplace(path_, backup)) return true;
  platform::CopyStep failed{};
  if (platform::CopyFileData(path_, backup, true, failed)) return false;
  // The lines are safe in the backup: the active file begins anew. Should it
  // stay, the lines are merely kept twice.
  platform::RemoveFile(path_);
  return true;
}

void ZYLSysTraceRotatingFile::Rotate() {
  for (int number = nextToTry_; number <= count_; ++number) {
    const std::string backup = BackupName(number);
    if (!Exists(backup)) {
      if (MoveActiveTo(backup)) nextToTry_ = number + 1;
      return;
    }
  }
  // Every number from there on is taken: the oldest backup is replaced. When
  // it cannot be removed, nothing moves and the active file stays as it is.
  const int replaced = nextToOverwrite_;
  if (platform::RemoveFile(BackupName(replaced))) return;
  MoveActiveTo(BackupName(replaced));
  nextToOverwrite_ = replaced == count_ ? 1 : replaced + 1;
  if (replaced == count_) {
    nextToTry_ = 2;
  } else if (replaced + 1 == count_) {
    nextToTry_ = 1;
  } else {
    nextToTry_ = replaced + 1;
  }
}

void ZYLSysTraceRotatingFile::CloseAndDropIfEmpty() {
  if (!file_.IsOpen()) return;
  std::uint64_t size = 1;
  if (file_.Size(size)) size = 1;
  file_.Close();
  if (size == 0) platform::RemoveFile(path_);
}
