// Tracing to the console, seen from outside: the report program runs with a
// trace configuration of the test's choosing, and its standard output and
// standard error are read back.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_trace_test_support.h"

#ifdef TRACE_REPORT_BINARY

namespace {

using zyl_trace_testing::Lines;
using zyl_trace_testing::ExpectTimeWithinRun;
using zyl_trace_testing::ReportRun;
using zyl_trace_testing::RunTraceReport;
using zyl_trace_testing::TemporaryFolder;
using zyl_trace_testing::WriteFile;

// Holds six capture groups, year to second; the milliseconds are matched but not captured. A group
// appended after this pattern is therefore number 7, which both ExpectLine and the rewriting in
// the routing test rely on. Adding a group here shifts them.
const std::string kTimePattern = R"(\[(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{3}Z\])";

// Pads the id to 16 uppercase hex digits, so process id 4660 gives "[0000000000001234]". This
// holds for lines traced from the main thread only.
std::string ThreadText(std::uint32_t pid) {
  // The main thread's kernel id is the process id.
  char text[32];
  std::snprintf(text, sizeof text, "[%016" PRIX32 "]", pid);
  return text;
}

// Checks one line: kind tag, UTC time within the run, tracer name, thread,
// then the rest exactly. Gives the rest's match.
void ExpectLine(const std::string& line, const ReportRun& run, const std::string& tag, const std::string& tracer,
                const std::string& rest) {
  // The tail is captured by "(.*)" and compared as plain text, so command lines and "(source.cpp :
  // 42)" need no regex escaping. `rest` must bring its own leading space, because an error's
  // source position follows the thread directly. A failed ASSERT leaves this helper only; the
  // calling test goes on.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(\[)" + tag + R"(\])" + kTimePattern + "(.*)")))
      << line;
  ExpectTimeWithinRun(match, run, line);
  EXPECT_EQ("[" + tracer + "]" + ThreadText(run.pid) + rest, match[7].str());
}

// The empty name and "COMMON" reach the same output, so three messages and a single header make
// four lines. HUBTRACE is listed nowhere: its create reports 0 and its print -2, distinct from the
// -1 of a tracer that exists but writes nothing.
TEST(ZYLSysTraceConsoleTest, WithoutConfigurationOnlyCommonWritesToStandardOutput) {
  TemporaryFolder work;
  const ReportRun run = RunTraceReport(work.Path(), {},
                                       {"create:", "print::hello world", "create:COMMON", "warn:COMMON:careful",
                                        "error:COMMON:broken", "create:HUBTRACE", "print:HUBTRACE:never"});
  ASSERT_EQ(0u, run.exitCode);
  EXPECT_EQ((std::vector<std::string>{"create  1", "print  0", "create COMMON 1", "warn COMMON 0", "error COMMON 0",
                                      "create HUBTRACE 0", "print HUBTRACE -2"}),
            run.report);
  const std::vector<std::string> lines = Lines(run.standardOutput);
  ASSERT_EQ(4u, lines.size()) << run.standardOutput;
  // The header repeats the arguments unquoted, each followed by a space, hence the space at the
  // end of the expected text.
  const std::string commandLine = std::string(TRACE_REPORT_BINARY) + " " + work.Path() +
                                  "/run.report create: print::hello world create:COMMON warn:COMMON:careful "
                                  "error:COMMON:broken create:HUBTRACE print:HUBTRACE:never ";
  ExpectLine(lines[0], run, "I", "COMMON",
             " Traces by zyl_sys_trace_report(" + std::to_string(run.pid) + "), command line: " + commandLine);
  ExpectLine(lines[1], run, "I", "COMMON", " hello world");
  ExpectLine(lines[2], run, "W", "COMMON", " careful");
  ExpectLine(lines[3], run, "E", "COMMON", "(source.cpp : 42) broken");
  // The line count above has already ruled out empty output, so back() is valid here.
  EXPECT_EQ('\n', run.standardOutput.back());
  EXPECT_EQ("", run.standardError);
}

TEST(ZYLSysTraceConsoleTest, TheVariableRoutesTracersToTheirConsole) {
  // `variable` is the bare value, which the run prefixes with "ZYLSysTrace=". `report` lists one
  // answer for each of the four steps, in their order.
  struct Case {
    const char* label;
    std::string variable;
    bool toStandardError;  // else standard output
    std::vector<std::string> report;
    std::vector<std::string> messages;  // lines after the header; none: no output at all
  };
  // In the last case commas separate the entries. "NOTARGET" names no target and fails, which ends
  // the parsing: HUBTRACE from the first entry stays bound, while "-e HTTP" is never reached, so
  // create gives 0 and error -2.
  const std::vector<Case> cases = {
      {"line syntax to standard error", "-e HUBTRACE HTTP", true,
       {"create HUBTRACE 1", "print HUBTRACE 0", "create HTTP 1", "error HTTP 0"},
       {"[I] [HUBTRACE] one", "[E] [HTTP](source.cpp : 42) two"}},
      {"option syntax to standard output", "--name HUBTRACE HTTP -o", false,
       {"create HUBTRACE 1", "print HUBTRACE 0", "create HTTP 1", "error HTTP 0"},
       {"[I] [HUBTRACE] one", "[E] [HTTP](source.cpp : 42) two"}},
      {"a disabled output's tracer exists and writes nothing", "-n -o HUBTRACE HTTP", false,
       {"create HUBTRACE 1", "print HUBTRACE -1", "create HTTP 1", "error HTTP -1"},
       {}},
      {"-i1 silences every message", "-o -i1 HUBTRACE HTTP", false,
       {"create HUBTRACE 1", "print HUBTRACE -1", "create HTTP 1", "error HTTP -1"},
       {}},
      {"-l1 changes nothing", "-o -l1 HUBTRACE HTTP", false,
       {"create HUBTRACE 1", "print HUBTRACE 0", "create HTTP 1", "error HTTP 0"},
       {"[I] [HUBTRACE] one", "[E] [HTTP](source.cpp : 42) two"}},
      {"a console with a ring size writes nothing", "-o -m100 HUBTRACE HTTP", false,
       {"create HUBTRACE 1", "print HUBTRACE -1", "create HTTP 1", "error HTTP -1"},
       {}},
      {"a failing entry keeps the entries before it", "-e HUBTRACE,NOTARGET,-e HTTP", true,
       {"create HUBTRACE 1", "print HUBTRACE 0", "create HTTP 0", "error HTTP -2"},
       {"[I] [HUBTRACE] one"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    TemporaryFolder work;
    // The configuration is read once per process, so each case needs a run of its own.
    const ReportRun run = RunTraceReport(work.Path(), {"ZYLSysTrace=" + test.variable},
                                         {"create:HUBTRACE", "print:HUBTRACE:one", "create:HTTP", "error:HTTP:two"});
    ASSERT_EQ(0u, run.exitCode);
    EXPECT_EQ(test.report, run.report);
    const std::string& written = test.toStandardError ? run.standardError : run.standardOutput;
    const std::string& other = test.toStandardError ? run.standardOutput : run.standardError;
    EXPECT_EQ("", other);
    // A silenced output gets no header either, so its stream must be completely empty.
    if (test.messages.empty()) {
      EXPECT_EQ("", written);
      continue;
    }
    const std::vector<std::string> lines = Lines(written);
    ASSERT_EQ(test.messages.size() + 1, lines.size()) << written;
    // The header carries the name COMMON even though none of these configurations lists it.
    EXPECT_NE(std::string::npos, lines[0].find("[COMMON]" + ThreadText(run.pid) + " Traces by zyl_sys_trace_report("))
        << lines[0];
    // Index i + 1 skips the header. "[I]", time, "[HUBTRACE]", thread, " one" becomes "[I]
    // [HUBTRACE] one": time, name and thread are replaced by a space and group 7, the name. A line
    // of another shape stays unchanged and fails the comparison.
    for (std::size_t i = 0; i < test.messages.size(); ++i) {
      // The time and thread parts are checked elsewhere; here the rest.
      const std::string withoutTime =
          std::regex_replace(lines[i + 1], std::regex(kTimePattern + R"((\[[A-Z]+\])\[[0-9A-F]{16}\])"), " $7");
      EXPECT_EQ(test.messages[i], withoutTime);
    }
  }
}

// The lengths straddle the manager's 4096-byte format buffer: 4095 characters and the terminating
// null just fill it, 4096 is the first length that needs the heap, and 20000 lies far beyond.
TEST(ZYLSysTraceConsoleTest, MessagesOfAnyLengthAreWrittenWhole) {
  TemporaryFolder work;
  const ReportRun run =
      RunTraceReport(work.Path(), {"ZYLSysTrace=-o T"},
                     {"create:T", "long:T:4095", "long:T:4096", "long:T:20000", "long:T:0", "print:T:after"});
  ASSERT_EQ(0u, run.exitCode);
  // An empty message writes nothing.
  EXPECT_EQ((std::vector<std::string>{"create T 1", "long T 0", "long T 0", "long T 0", "long T -1", "print T 0"}),
            run.report);
  const std::vector<std::string> lines = Lines(run.standardOutput);
  // The header, three long messages and "after"; the empty message adds no line.
  ASSERT_EQ(5u, lines.size());
  const std::string prefixEnd = "[T]" + ThreadText(run.pid) + " ";
  const std::size_t sizes[] = {4095, 4096, 20000};
  for (int i = 0; i < 3; ++i) {
    const std::string& line = lines[static_cast<std::size_t>(i) + 1];
    const std::size_t start = line.find(prefixEnd);
    ASSERT_NE(std::string::npos, start);
    // Comparing everything behind the prefix catches both a cut message and stray characters after
    // it.
    EXPECT_EQ(std::string(sizes[i], 'x'), line.substr(start + prefixEnd.size()));
  }
  EXPECT_NE(std::string::npos, lines[4].find(prefixEnd + "after"));
}

// Covers values joined by "=" and values given as the next argument, with one and two dashes. The
// Url option must come through unmasked.
TEST(ZYLSysTraceConsoleTest, TheHeaderMasksSecretOptions) {
  TemporaryFolder work;
  const ReportRun run = RunTraceReport(work.Path(), {},
                                       {"-Password=hunter2secret", "-Cas", "castokensecret", "--User=bobsecret",
                                        "-TransientTicket=tktsecret", "-User", "alicesecret", "-Url=https://x.test/",
                                        "create:COMMON", "print:COMMON:done"});
  ASSERT_EQ(0u, run.exitCode);
  const std::vector<std::string> lines = Lines(run.standardOutput);
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find(" -Password=*** -Cas *** --User=*** -TransientTicket=*** -User *** -Url=https://x.test/ "))
      << lines[0];
  // Every value to be masked contains this word, so one search over the whole output finds a leak
  // of any of them, in the header or elsewhere.
  EXPECT_EQ(std::string::npos, run.standardOutput.find("secret")) << run.standardOutput;
}

TEST(ZYLSysTraceConsoleTest, OptionFilesConfigureWhenTheVariableIsTooLong) {
  TemporaryFolder work;
  TemporaryFolder options;
  WriteFile(options.Path() + "/OPFILE.1", "-e FROMFILE\n");
  // "-e HUBTRACE " has 12 characters and the padding 499, which gives 511, the shortest length at
  // which the variable is ignored. A change to kMaxVariableLength must be followed here.
  const std::string tooLong = "-e HUBTRACE " + std::string(499, 'X');
  ASSERT_EQ(511u, tooLong.size());
  const ReportRun run = RunTraceReport(work.Path(), {"ZYLSysTrace=" + tooLong, "QALTraDecDir=" + options.Path()},
                                       {"create:HUBTRACE", "create:FROMFILE", "print:FROMFILE:from the file"});
  ASSERT_EQ(0u, run.exitCode);
  // HUBTRACE stands at the very start of the variable, so its 0 shows that the value is dropped
  // whole, not cut to size.
  EXPECT_EQ((std::vector<std::string>{"create HUBTRACE 0", "create FROMFILE 1", "print FROMFILE 0"}), run.report);
  EXPECT_NE(std::string::npos, run.standardError.find("[FROMFILE]" + ThreadText(run.pid) + " from the file\n"));
}

}  // namespace

#endif
