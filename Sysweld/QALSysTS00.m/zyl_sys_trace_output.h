// One output of the trace facility: its target ("STDOUT", "STDERR",
// "STDOUT_COMMON" or a file name), the tracer names bound to it, its settings
// from the configuration, and, once opened, the console stream, file,
// rotating file or mapped ring its lines go to.
//
// A file output lives in a folder of its own process under the user's trace
// folder: "<trace folder>/D<yyyymmdd>_T<hhmmss>_P<pid, 8 digits>-<program>".
// The first line written to any output is the header "Traces by
// <program>(<pid>), command line: <arguments>", with secret options masked.
//
// Every member is used under the trace manager's mutex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace_rotating_file.h"
#include "platform/trace_file.h"

class ZYLSysTraceOutput {
 public:
  static constexpr std::size_t kMaxTargetLength = 63;
  static constexpr std::size_t kMaxNames = 64;
  static constexpr std::size_t kMaxNameLength = 63;
  static constexpr int kDefaultMaxLevel = 1024;
  static constexpr int kMaxMapSize = 8192;
  static constexpr std::size_t kPrefixBufferSize = 512;
  static constexpr std::size_t kPathBufferSize = 512;
  static constexpr std::size_t kHeaderBufferSize = 2048;
  // A line up to this size is joined without the heap.
  static constexpr std::size_t kLineBufferSize = 8192;

  // Kinds: plain (console or file) and memory-mapped ring.
  static constexpr int kPlain = 0;
  static constexpr int kMemoryMapped = 1;

  explicit ZYLSysTraceOutput(std::string target);
  ZYLSysTraceOutput(const ZYLSysTraceOutput&) = delete;
  ZYLSysTraceOutput& operator=(const ZYLSysTraceOutput&) = delete;

  const std::string& Target() const { return target_; }

  // Names: 0 when added or already held, -1 for a 65th name.
  int AddName(const char* name);
  // The output's own copy of `name`, searched newest first; null when absent.
  const char* FindName(const char* name) const;
  std::size_t NameCount() const { return nameCount_; }
  const char* Name(std::size_t index) const { return names_[index]; }

  // Settings of the configuration.
  int Kind() const { return kind_; }
  bool Enabled() const { return enabled_; }
  void Disable() { enabled_ = false; }
  bool PrefixOn() const { return prefix_; }
  int MinLevel() const { return minLevel_; }
  int MaxLevel() const { return maxLevel_; }
  void SetMinLevel(int level) { minLevel_ = level; }
  void SetMaxLevel(int level) { maxLevel_ = level; }
  int MapSize() const { return mapSize_; }
  // The first map size given counts; the output becomes a ring.
  void SetMapSize(int bytes);
  bool LocalTime() const { return localTime_; }
  void SetLocalTime() { localTime_ = true; }
  int RotateSize() const { return rotateSize_; }
  int RotateCount() const { return rotateCount_; }
  void SetRotateSize(int bytes) { rotateSize_ = bytes; }
  void SetRotateCount(int count) { rotateCount_ = count; }
  int TracerCount() const { return tracerCount_; }
  void AddTracer() { ++tracerCount_; }
  void RemoveTracer() {
    if (tracerCount_ > 0) --tracerCount_;
  }

  // Opens the output: 0 when it is ready to write. A file that cannot be
  // opened falls back to standard output; a folder or ring that cannot be
  // made leaves the output closed (-1).
  int Open();
  // Opens with the given command line in place of the process's (tests).
  int Open(const std::vector<std::string>& commandLine);
  bool IsOpen() const { return opened_; }
  // "STDOUT", "STDERR" or the file's path.
  const std::string& DisplayName() const { return displayName_; }
  // The per-process folder of a file output, once made.
  const std::string& Folder() const { return folder_; }

  // Writes one line (kind tag, prefix, message, line end), preceded by the
  // header when it is the output's first: 0, or -1.
  int WriteLine(const char* message, const ZYLSysTraceMessage& descriptor);
  // The prefix of a line: time, tracer name, thread, level, source, one blank;
  // each only when its bit is set. Empty when the prefix flag is off. Built in
  // the output's own buffer, valid until the next call.
  const char* BuildPrefix(const ZYLSysTraceMessage& descriptor);

 private:
  int OpenFile();
  int MakeProcessFolder();
  int WriteHeader();
  int WriteText(const char* tag, const char* prefix, const char* message, const char* lineEnd);
  void WriteRing(const char* text);

  std::string target_;
  char names_[kMaxNames][kMaxNameLength + 1] = {};
  std::size_t nameCount_ = 0;
  int kind_ = kPlain;
  bool enabled_ = true;
  bool prefix_ = true;
  int minLevel_ = 0;
  int maxLevel_ = kDefaultMaxLevel;
  int mapSize_ = 0;
  bool localTime_ = false;
  int rotateSize_ = 0;
  int rotateCount_ = 0;
  int tracerCount_ = 0;

  bool opened_ = false;
  bool headerWritten_ = false;
  std::vector<std::string> commandLine_;
  std::string displayName_;
  std::string folder_;
  // Exactly one of these carries the lines of an open output.
  std::FILE* stream_ = nullptr;
  platform::AppendFile file_;
  std::unique_ptr<ZYLSysTraceRotatingFile> rotating_;
  std::unique_ptr<platform::MappedFile> ring_;
  std::size_t ringPosition_ = 0;
  char prefixBuffer_[kPrefixBufferSize] = {};
  char lineBuffer_[kLineBufferSize] = {};
};

// Writes `text` into the ring `view` of `size` bytes from `position`: as much
// as fits up to the end of the view, then on from its start, so the ring
// holds the newest bytes, the oldest of them at the position that is left.
void ZYLSysTraceRingWrite(char* view, std::size_t size, std::size_t& position, const char* text);

// The command line as the header shows it: every argument followed by one
// blank, the values of secret arguments (ZYLSysArgIsSecret: "Password",
// "User", "Cas", tickets) replaced by "***", whether given as "-Name=value"
// or as "-Name value".
std::string ZYLSysTraceCommandLineText(const std::vector<std::string>& arguments);
