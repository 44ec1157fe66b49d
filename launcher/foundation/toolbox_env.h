// Environment variables, the executable's folder and exception reports.
#pragma once

#include <exception>
#include <string>

namespace ToolBox {

// The variable's value as UTF-8; "" when unset.
std::string GetEnv(const std::string& name);
// Sets the variable (an empty value removes it). Writes are serialised
// against reads of GetEnv.
void SetEnv(const std::string& name, const std::string& value);

// The folder of the running executable.
std::string GetModuleDirectory();

// Logs "!EXP!" + context + the exception's text at error level; with
// toEventLog, also reports it to the event log.
void LogException(const std::exception& exception, const std::string& context, bool toEventLog);
// The same for a captured exception (nothing for a null one). An exception
// that is not a standard one is logged as such instead of escaping.
void LogExceptionPtr(const std::exception_ptr& captured, const std::string& context, bool toEventLog);

}  // namespace ToolBox
