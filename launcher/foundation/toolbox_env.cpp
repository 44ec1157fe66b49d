/*
 * Forwards environment access to ZYLInsFile and turns exceptions into log lines. Both reporting
 * functions end in LogExceptionText, so the text in the log and in the event log is the same.
 */
#include "launcher/foundation/toolbox_env.h"

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/zyl_ins_file.h"

namespace ToolBox {

std::string GetEnv(const std::string& name) { return ZYLInsFile::GetEnv(name); }

void SetEnv(const std::string& name, const std::string& value) { ZYLInsFile::SetEnv(name, value); }

std::string GetModuleDirectory() {
  try {
    return File::GetParentPath(ZYLInsFile::GetModulePath());
  } catch (const std::exception& exception) {
    // A failure gives an empty path, which callers have to expect, instead of an exception.
    Logger::RawError(std::string("[ToolBox::GetModuleDirectory] Failed to resolve the executable's path due to: [") +
                         exception.what() + "]",
                     false);
    return std::string();
  }
}

namespace {

void LogExceptionText(const std::string& text, bool toEventLog) {
  Logger::Error(text, false);
  if (toEventLog) {
    Logger::ThrowEvent(Logger::kError, text, 1, false);
  }
}

}  // namespace

void LogException(const std::exception& exception, const std::string& context, bool toEventLog) {
  LogExceptionText("!EXP!" + context + exception.what(), toEventLog);
}

void LogExceptionPtr(const std::exception_ptr& captured, const std::string& context, bool toEventLog) {
  // Rethrowing a null exception_ptr is undefined behaviour, so it is sorted out first.
  if (!captured) {
    return;
  }
  // The type of a captured exception can only be learned by throwing it again and catching it.
  try {
    std::rethrow_exception(captured);
  } catch (const std::exception& exception) {
    LogException(exception, context, toEventLog);
  } catch (...) {
    LogExceptionText("!EXP!" + context + "unknown exception", toEventLog);
  }
}

}  // namespace ToolBox
