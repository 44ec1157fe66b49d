/*
 * Passes one message to the log and standard error and, for a daemon that runs on crippled, to the
 * service status.
 */
#include "launcher/core/service_report.h"

#include <algorithm>
#include <cstdio>

#include "launcher/core/logger.h"
#include "launcher/core/service.h"

namespace ServiceReport {

void WriteLine(const std::string& message) {
  std::string line = message;
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  line += '\n';
  // The line end goes out in the same call, so another thread's stdio output cannot land inside
  // the line.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Fatal(const std::string& message) {
  Logger::Error(message);
  WriteLine(message);
}

void Crippled(const std::string& message, const std::string& summary) {
  Fatal(message);
  ServiceWrapper::SetProblem(summary);
}

}  // namespace ServiceReport
