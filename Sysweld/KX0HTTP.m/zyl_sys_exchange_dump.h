// Exchange dumps: the raw bytes of HTTP and KORD exchanges written into
// numbered, time-stamped files of one folder per process, switched on by an
// environment variable that names the base folder ("QALComKordTraceFilePath"
// for the communication client).
//
// The per-process folder is the base folder, "/" (unless the base ends with
// one), the UTC time tag "YYYY_MM_DD__hh_mm_ss", "__", the process id and "/".
// A file is that folder, "NNNNNNNNNN__YYYY_MM_DD__hh_mm_ss__" (the exchange
// number and the time of the write) and a suffix ("HTTP.txt", ...). The first
// object that sets a folder decides it for the whole process.
//
// Dumps hold whole exchanges (bodies, cookies, tickets), so they are kept
// private: missing folders are made with mode 0700; the per-process folder
// must be a folder of this account that nobody else may write (a link or
// another account's folder in its place is refused and no folder is set);
// files are created with mode 0600, opened without following a link, and
// written in binary, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_time.h"

// Option bit: numbering shared by the whole process.
inline constexpr std::uint32_t kZYLSysExchangeDumpShared = 0x1;

class ZYLSysExchangeDump {
 public:
  explicit ZYLSysExchangeDump(std::uint32_t options);
  ~ZYLSysExchangeDump();
  ZYLSysExchangeDump(const ZYLSysExchangeDump&) = delete;
  ZYLSysExchangeDump& operator=(const ZYLSysExchangeDump&) = delete;

  // 0 at once when the process has a dump folder; E_FAIL for an empty base;
  // otherwise the number becomes 1 and the per-process folder is made (with
  // the missing parents of the base) and becomes this object's and the
  // process's folder. A failure leaves the process without folder (a later
  // object may try again) and is answered.
  ZYLSysResult SetFolder(const std::string& base);
  // The next exchange number (shared: the process counter, incremented
  // atomically; else this object's number + 1). Answers it.
  std::uint32_t Next();
  // Appends the bytes to the file of this object's number, the current
  // time and the suffix. E_FAIL for an empty suffix or one holding "/", without a process
  // folder, or when the file cannot be opened (a link, not a regular file);
  // the write's error when not every byte was written. Zero bytes create the
  // file.
  ZYLSysResult Append(const char* suffix, const void* bytes, std::size_t length);

  std::uint32_t Number() const { return number_; }
  // This object's folder: empty unless this object set the process's.
  const std::string& Folder() const { return folder_; }

  // The process's dump folder (empty when none is set).
  static std::string ProcessFolder();
  // The per-process folder name for a base, a time and a process id.
  static std::string FolderFor(const std::string& base, const ZYLSysDateTime& time, std::uint32_t pid);
  // The file tag of an exchange number and a time.
  static std::string FileTag(std::uint32_t number, const ZYLSysDateTime& time);

  // Tests: the clock the names are made with (null: UTC now), and forgetting
  // the process's folder and counter so that a test starts as a new process.
  static void SetClock(std::function<ZYLSysDateTime()> clock);
  static void ResetProcessState();

 private:
  std::uint32_t number_ = 0;
  std::uint32_t options_;
  std::string folder_;
};
