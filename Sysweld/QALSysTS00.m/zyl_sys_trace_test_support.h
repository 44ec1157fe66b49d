// Test support for the trace facility: temporary folders, files, and runs of
// the zyl_sys_trace_report program under an environment of the test's
// choosing, with its standard output and standard error read apart.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/temp_dir.h"

namespace zyl_trace_testing {

// A private temporary folder, removed with everything in it at the end.
class TemporaryFolder {
 public:
  TemporaryFolder() { EXPECT_FALSE(platform::MakePrivateTemporaryFolder("zyl-trace-test-", path_)); }
  ~TemporaryFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What one run of the report program left.
struct ReportRun {
  std::uint32_t pid = 0;
  std::uint32_t exitCode = 0xFFFFFFFFu;
  std::string standardOutput;
  std::string standardError;
  std::vector<std::string> report;
  std::int64_t startSeconds = 0;
  std::int64_t endSeconds = 0;
};

#ifdef TRACE_REPORT_BINARY
// Runs the report program with exactly the given environment entries (and a
// PATH) and the given commands; its files go to `work`.
inline ReportRun RunTraceReport(const std::string& work, const std::vector<std::string>& environment,
                                const std::vector<std::string>& commands) {
  ReportRun run;
  const std::string outPath = work + "/run.stdout";
  const std::string errPath = work + "/run.stderr";
  const std::string reportPath = work + "/run.report";
  platform::StartRequest request;
  // The shell only sends standard error to its own file, then becomes the
  // program.
  request.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$TRACE_TEST_STDERR\"", TRACE_REPORT_BINARY, reportPath};
  request.argv.insert(request.argv.end(), commands.begin(), commands.end());
  std::vector<std::string> entries = {"PATH=/usr/bin:/bin", "TRACE_TEST_STDERR=" + errPath};
  entries.insert(entries.end(), environment.begin(), environment.end());
  request.environment = entries;
  request.outputFile = outPath;
  run.startSeconds = NowSeconds();
  platform::StartedProcess started;
  const platform::Error error = platform::StartProcess(request, started);
  EXPECT_FALSE(error) << platform::ErrorText(error);
  if (error) return run;
  run.pid = started.handle.Pid();
  std::optional<std::uint32_t> code;
  EXPECT_FALSE(started.handle.Wait(code));
  run.exitCode = code.value_or(0xFFFFFFFFu);
  run.endSeconds = NowSeconds();
  run.standardOutput = ReadFile(outPath);
  run.standardError = ReadFile(errPath);
  run.report = Lines(ReadFile(reportPath));
  return run;
}
#endif

// Checks that the date and time in groups 1 to 6 of `match` (year, month,
// day, hour, minute, second; UTC) fall within the run.
inline void ExpectTimeWithinRun(const std::smatch& match, const ReportRun& run, const std::string& context) {
  std::tm calendar{};
  calendar.tm_year = std::stoi(match[1]) - 1900;
  calendar.tm_mon = std::stoi(match[2]) - 1;
  calendar.tm_mday = std::stoi(match[3]);
  calendar.tm_hour = std::stoi(match[4]);
  calendar.tm_min = std::stoi(match[5]);
  calendar.tm_sec = std::stoi(match[6]);
  const std::int64_t seconds = timegm(&calendar);
  EXPECT_LE(run.startSeconds, seconds) << context;
  EXPECT_GE(run.endSeconds, seconds) << context;
}

}  // namespace zyl_trace_testing
