// Runs a short-lived program for what it writes on its standard output: the
// system's own tools asked a question (a package's fields, a version
// comparison).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// Runs argv[0] (a full path: no search of PATH) with `argv` and exactly the
// environment `environment` (name=value entries), its standard input and
// standard error on /dev/null, and waits for its end. `output` receives its
// standard output; more than `limit` bytes end the run with kMoreData, the
// deadline with kWaitTimeout (the program is then killed). `exitCode` is its exit code, or -1 when a signal ended
// it. Failures to start come back as the start's error.
Error RunForOutput(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   std::size_t limit, std::chrono::steady_clock::time_point deadline, std::string& output,
                   int& exitCode);

}  // namespace platform
