// The process environment. Reads and writes go through one process-wide lock,
// so a value is never read while another thread replaces it.
#pragma once

#include <mutex>
#include <string>

namespace platform {

// The variable's value; false (and an empty value) when it is unset or the
// name is empty.
bool GetEnvironmentVariable(const std::string& name, std::string& value);

// Sets the variable; an empty value removes it. An empty name, or one holding
// '=', changes nothing.
void SetEnvironmentVariable(const std::string& name, const std::string& value);

// Holds the environment's lock, for a C-library call that reads the
// environment itself (tzset reads TZ).
std::unique_lock<std::mutex> LockEnvironment();

}  // namespace platform
