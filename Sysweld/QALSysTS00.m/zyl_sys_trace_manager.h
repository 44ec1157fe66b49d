// The process-wide table of the trace facility: sixteen output slots, the
// configuration that fills them (the "ZYLSysTrace" variable in its two
// syntaxes, and option files), and the mutex under which every tracer is
// bound, every line formatted and written, and every tracer unbound.
//
// Slots are filled from the last one downward (slot 15 first), so a walk from
// slot 15 to slot 0 meets the outputs in the order they were made.
//
// The process's manager (`Instance`) is made on first use and never
// destroyed; tests make managers of their own and configure them from texts.
#pragma once

#include <array>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

#include "Sysweld/QALSysTS00.m/zyl_sys_mutex.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace_output.h"

class ZYLSysTraceManager {
 public:
  static constexpr int kOutputSlots = 16;
  // The variable's value is ignored from this length on.
  static constexpr std::size_t kMaxVariableLength = 511;
  static constexpr std::size_t kFormatBufferSize = 4096;
  static constexpr std::size_t kMaxFolderLength = 4096;
  static constexpr std::size_t kMaxOptionLine = 511;

  static ZYLSysTraceManager& Instance();

  ZYLSysTraceManager() = default;
  ZYLSysTraceManager(const ZYLSysTraceManager&) = delete;
  ZYLSysTraceManager& operator=(const ZYLSysTraceManager&) = delete;

  // The one-time configuration from the process environment ("ZYLSysTrace",
  // then the option files of "QALTraDecDir"): 0, or -1 when the common output
  // could not be made. Runs once; later calls answer what the first gave.
  int ConfigureFromEnvironment();
  // The same from given texts (null: the variable is unset / no option
  // folder). `openOutputs` false leaves every output closed (tests that look
  // only at the table).
  int Configure(const char* variable, const char* optionFolder, bool openOutputs = true);

  // Adds `name` (null: none) to the output of `target`, making the output in
  // the next free slot when no output has that target. -1 when the target is
  // longer than 63 characters, another output holds the name already, the
  // output holds 64 names already, or all slots hold other targets. A name
  // longer than 63 characters is skipped without error.
  int AddTracerName(const char* target, const char* name);

  // The whole "ZYLSysTrace" value: 0 when every entry was applied, -1 when it
  // is too long or an entry failed (entries before it stay in effect).
  int ParseVariable(const std::string& value);
  // One entry in the option syntax: 1 when the entry is not in that syntax,
  // 0 when it was applied, -1 when its output could not be made.
  int ParseOptionEntry(const std::string& entry);
  // One entry of the variable, or one line of an option file, in the line
  // syntax: 0, or -1 when it names no target or a name was refused.
  int ParseLine(const std::string& line);
  // Every option file of `folder`, in the order of their names.
  void ReadOptionFiles(const std::string& folder);

  // The output in slot `index` (0 to 15), or null.
  ZYLSysTraceOutput* Output(int index) const;

  // Binding: the first output (slot 15 down, newest name first) that lists
  // `name`, and the output's own copy of the name. Null when none. Raises the
  // output's count of tracers. Runs the configuration first.
  ZYLSysTraceOutput* Bind(const char* name, const char** boundName);
  void Unbind(ZYLSysTraceOutput* output);

  // Formats the message and writes it to the output as one line.
  int Write(ZYLSysTraceOutput* output, const ZYLSysTraceMessage& message, const char* format, va_list arguments);

 private:
  // Finds or makes the output of `target` without adding a name.
  ZYLSysTraceOutput* FindOrCreateOutput(const std::string& target);

  // The recursive trace mutex: guards everything below, and every output's
  // state.
  ZYLSysMutex mutex_{1};
  bool configured_ = false;
  int configurationResult_ = -1;
  std::array<std::unique_ptr<ZYLSysTraceOutput>, kOutputSlots> outputs_;
  // The shared format buffer: a message needs the heap only from 4096 bytes.
  char formatBuffer_[kFormatBufferSize] = {};
};
