// Trace files: the per-process folder under the user's trace folder, plain
// files, rotating files and the mapped ring, written by the report program
// under a configuration of the test's choosing, and read back from disk.
#include "Sysweld/QALSysTS00.m/zyl_sys_trace_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_trace_test_support.h"
#include "platform/environment.h"
#include "platform/user.h"

namespace {

namespace fs = std::filesystem;
using zyl_trace_testing::Lines;
using zyl_trace_testing::ReadFile;
using zyl_trace_testing::TemporaryFolder;
using zyl_trace_testing::WriteFile;

// lstat looks at a link itself, not at what it points to. The mask keeps the set-id and sticky
// bits, so comparing with 0700 also shows that none of them is set.
std::uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// Sorted, because a directory is listed in no fixed order. With the error_code form a folder that
// cannot be opened gives an empty list instead of an exception.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ZYLSysTraceRingTest, TheRingKeepsTheNewestBytesOldestFirstFromThePosition) {
  struct Case {
    std::size_t size;
    std::size_t start;
    std::size_t length;
  };
  // The cases wrap half way round, end exactly at the edge, stop one byte short of it, wrap from
  // the middle (70 + 45 leaves position 15), go round a tiny ring many times with pieces longer
  // than the ring itself, and use a ring of a single byte.
  const Case cases[] = {{100, 0, 150}, {100, 0, 100}, {100, 0, 99}, {100, 70, 45}, {7, 3, 1000}, {1, 0, 5}};
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.size) + " from " + std::to_string(test.start) + " + " +
                 std::to_string(test.length));
    std::string stream;
    // Gives characters from '!' to 'z' and so no zero byte, which would cut the piece short in
    // c_str(). The pattern repeats after 90 bytes, not after 100 or 7, so a byte left over from
    // the previous round differs from the one that should have replaced it.
    for (std::size_t i = 0; i < test.length; ++i) stream.push_back(static_cast<char>('!' + (i * 7) % 90));
    std::string view(test.size, '.');
    std::size_t position = test.start;
    // Written in pieces of various lengths, as prefix, message and line end.
    std::size_t at = 0;
    // The piece lengths run 1, 4, 13, 6, 2, 7 and on up to 17 before they repeat. The closing + 1
    // keeps them above zero, so the loop always moves on.
    for (std::size_t piece = 1; at < stream.size(); piece = piece * 3 % 17 + 1) {
      const std::string part = stream.substr(at, piece);
      ZYLSysTraceRingWrite(view.data(), view.size(), position, part.c_str());
      at += part.size();
    }
    EXPECT_EQ((test.start + test.length) % test.size, position);
    // Replaying the stream byte by byte into a model gives the same view.
    std::string model(test.size, '.');
    // Later bytes overwrite earlier ones at the same index, which is the rule the ring has to
    // follow.
    for (std::size_t i = 0; i < test.length; ++i) model[(test.start + i) % test.size] = stream[i];
    EXPECT_EQ(model, view);
  }
  // The case spelt out: 150 bytes from 0 into 100.
  std::string stream;
  for (int i = 0; i < 150; ++i) stream.push_back(static_cast<char>('0' + i % 75));
  std::string view(100, '\0');
  std::size_t position = 0;
  ZYLSysTraceRingWrite(view.data(), view.size(), position, stream.c_str());
  // Bytes 100 to 149 have replaced bytes 0 to 49 at the start of the view, while 50 to 99 still
  // stand behind them. The oldest byte left, number 50, is therefore at the final position, 50.
  EXPECT_EQ(stream.substr(100, 50) + stream.substr(50, 50), view);
  EXPECT_EQ(50u, position);
}

TEST(ZYLSysTraceHeaderTest, SecretOptionsAreMaskedInTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string text;
  };
  // A value is masked both after "=" and as the next argument. Once "=" has given the value, the
  // argument that follows is shown, as "next" is after "--Password=pw1". A secret option at the
  // very end has no value to replace. A word without a leading dash and the longer name
  // "-Username" are not secret options and stay readable.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"/usr/bin/Meridock", "-port", "5000"}, "/usr/bin/Meridock -port 5000 "},
      {{"prog", "-Password=pw1"}, "prog -Password=*** "},
      {{"prog", "--Password=pw1", "next"}, "prog --Password=*** next "},
      {{"prog", "-SecurityToken", "st1"}, "prog -SecurityToken *** "},
      {{"prog", "-Password", "pw1", "next"}, "prog -Password *** next "},
      {{"prog", "-Cas", "c1", "-Ctx", "x"}, "prog -Cas *** -Ctx x "},
      {{"prog", "-User=u1", "-User", "u2"}, "prog -User=*** -User *** "},
      {{"prog", "-TransientTicket=t1", "-ticket", "t2", "-LoginTicketId=t3"},
       "prog -TransientTicket=*** -ticket *** -LoginTicketId=*** "},
      {{"prog", "-Password"}, "prog -Password "},
      {{"prog", "Password=pw1", "-Username=kept"}, "prog Password=pw1 -Username=kept "},
  };
  for (const Case& test : cases) {
    // The blank after the last argument is part of the expected text, and an empty command line
    // gives no blank at all.
    EXPECT_EQ(test.text, ZYLSysTraceCommandLineText(test.arguments));
  }
}

#ifdef TRACE_REPORT_BINARY

using zyl_trace_testing::ExpectTimeWithinRun;
using zyl_trace_testing::ReportRun;
using zyl_trace_testing::RunTraceReport;

// The thread field is expected to hold the process id, which fits on Linux, where the main thread
// has the same id as its process. A line written by another thread would keep its field in
// WithoutTimeAndThread and fail the comparison.
std::string ThreadText(std::uint32_t pid) {
  char text[32];
  std::snprintf(text, sizeof text, "[%016" PRIX32 "]", pid);
  return text;
}

// The one per-process folder of a run in `traceFolder`, checked against the
// run: D<date>_T<time>_P<pid>-zyl_sys_trace_report with the time in the run.
std::string ProcessFolderOf(const std::string& traceFolder, const ReportRun& run) {
  const std::vector<std::string> entries = Entries(traceFolder);
  EXPECT_EQ(1u, entries.size());
  // An ASSERT cannot be used in a function that returns a value, so a failed check returns an
  // empty string, which callers test for before they use the path.
  if (entries.size() != 1) return "";
  std::smatch match;
  const std::regex pattern(R"(D(\d{4})(\d{2})(\d{2})_T(\d{2})(\d{2})(\d{2})_P(\d{8})-zyl_sys_trace_report)");
  EXPECT_TRUE(std::regex_match(entries[0], match, pattern)) << entries[0];
  // A name that does not fit leaves no groups to read; the expectation above has already recorded
  // the failure.
  if (match.empty()) return "";
  ExpectTimeWithinRun(match, run, entries[0]);
  char pid[16];
  std::snprintf(pid, sizeof pid, "%08u", run.pid);
  EXPECT_EQ(pid, match[7].str());
  return traceFolder + "/" + entries[0];
}

// A line without its time: "[I][HUBTRACE] one" for "[I][<time>Z][HUBTRACE][<thread>] one".
std::string WithoutTimeAndThread(const std::string& line, std::uint32_t pid) {
  // Takes out the UTC form alone; a local time, written with "@", would stay in the text.
  std::string text = std::regex_replace(line, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\])"), "");
  const std::string thread = ThreadText(pid);
  const std::size_t at = text.find(thread);
  if (at != std::string::npos) text.erase(at, thread.size());
  return text;
}

// Two tracer names share one output here, so their lines must arrive in one file in the order of
// the calls.
TEST(ZYLSysTraceFileTest, AFileOutputLandsInThePerProcessFolder) {
  TemporaryFolder work;
  TemporaryFolder traces;
  const ReportRun run =
      RunTraceReport(work.Path(), {"ZYLSysTrace=-f hub.txt HUBTRACE HTTP", "QALTraceDir=" + traces.Path()},
                     {"create:HUBTRACE", "print:HUBTRACE:one", "create:HTTP", "error:HTTP:two", "warn:HUBTRACE:three"});
  ASSERT_EQ(0u, run.exitCode);
  EXPECT_EQ((std::vector<std::string>{"create HUBTRACE 1", "print HUBTRACE 0", "create HTTP 1", "error HTTP 0",
                                      "warn HUBTRACE 0"}),
            run.report);
  // Nothing on the console shows that the output did not fall back to standard output.
  EXPECT_EQ("", run.standardOutput);
  const std::string traceFolder = traces.Path() + "/ZYLSysTrace";
  EXPECT_EQ(0700u, ModeOf(traceFolder));
  const std::string folder = ProcessFolderOf(traceFolder, run);
  ASSERT_NE("", folder);
  EXPECT_EQ(0700u, ModeOf(folder));
  EXPECT_EQ(std::vector<std::string>{"hub.txt"}, Entries(folder));
  // The trace folder and the process folder are open to their owner alone, and so is the file
  // itself.
  EXPECT_EQ(0600u, ModeOf(folder + "/hub.txt"));
  const std::vector<std::string> lines = Lines(ReadFile(folder + "/hub.txt"));
  // The header and one line for each of the three messages.
  ASSERT_EQ(4u, lines.size());
  // The report program gets its report path as first argument, so the header shows it ahead of the
  // commands. The blank after "three" belongs to the text, as each argument is followed by one.
  EXPECT_EQ("[I][COMMON] Traces by zyl_sys_trace_report(" + std::to_string(run.pid) + "), command line: " +
                TRACE_REPORT_BINARY + " " + work.Path() +
                "/run.report create:HUBTRACE print:HUBTRACE:one create:HTTP error:HTTP:two warn:HUBTRACE:three ",
            WithoutTimeAndThread(lines[0], run.pid));
  EXPECT_EQ("[I][HUBTRACE] one", WithoutTimeAndThread(lines[1], run.pid));
  // Just the error line has a source position, because the prefix shows one when the message comes
  // with a source file.
  EXPECT_EQ("[E][HTTP](source.cpp : 42) two", WithoutTimeAndThread(lines[2], run.pid));
  EXPECT_EQ("[W][HUBTRACE] three", WithoutTimeAndThread(lines[3], run.pid));
  // WithoutTimeAndThread would also accept a line without a time, so the untouched line is checked
  // here for tag, UTC time and name in that order.
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(^\[I\]\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\]\[HUBTRACE\])")));
}

// In a POSIX TZ value the number is what must be added to local time to reach UTC, so "-9" means
// nine hours ahead of it.
TEST(ZYLSysTraceFileTest, LocalTimeNamesTheFolderAndStampsTheLines) {
  TemporaryFolder work;
  TemporaryFolder traces;
  // Nine hours east of UTC, without daylight saving: no zone file needed.
  const ReportRun run = RunTraceReport(
      work.Path(), {"ZYLSysTrace=--name T --file t.txt --local-time", "QALTraceDir=" + traces.Path(), "TZ=ZYL-9"},
      {"create:T", "print:T:local"});
  ASSERT_EQ(0u, run.exitCode);
  const std::vector<std::string> entries = Entries(traces.Path() + "/ZYLSysTrace");
  ASSERT_EQ(1u, entries.size());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(entries[0], match, std::regex(R"(D(\d{8})_T(\d{2})\d{4}_P\d{8}-zyl_sys_trace_report)")));
  // Shifting by nine hours and then converting as UTC gives the local calendar without changing
  // the time zone of the test process: 21:30 UTC becomes hour 6.
  const std::time_t start = static_cast<std::time_t>(run.startSeconds + 9 * 3600);
  const std::time_t end = static_cast<std::time_t>(run.endSeconds + 9 * 3600);
  std::tm startCalendar{};
  std::tm endCalendar{};
  gmtime_r(&start, &startCalendar);
  gmtime_r(&end, &endCalendar);
  const int hour = std::stoi(match[2]);
  // A run that begins just before a full hour may make its folder just after it, so the hour at
  // either end is accepted.
  EXPECT_TRUE(hour == startCalendar.tm_hour || hour == endCalendar.tm_hour) << entries[0];
  const std::vector<std::string> lines = Lines(ReadFile(traces.Path() + "/ZYLSysTrace/" + entries[0] + "/t.txt"));
  ASSERT_EQ(2u, lines.size());
  // Local time has "@" between date and time and no closing "Z".
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[I\]\[\d{4}-\d\d-\d\d@\d\d:\d\d:\d\d\.\d{3}\]\[T\]\[[0-9A-F]{16}\] local)")))
      << lines[1];
}

TEST(ZYLSysTraceFileTest, TheTraceFolderIsFoundInItsOrder) {
  TemporaryFolder work;
  TemporaryFolder first;
  TemporaryFolder second;
  TemporaryFolder runtime;
  TemporaryFolder home;
  TemporaryFolder cache;
  // This folder is not created, so a variable set to it names no directory and the search has to
  // go on.
  const std::string missing = work.Path() + "/missing";
  struct Case {
    const char* label;
    std::vector<std::string> environment;
    std::string folder;
  };
  // The first case sets three variables at once to show that QALTraceDir wins. The later ones take
  // away or spoil the earlier choices step by step. In the HOME case the expected path lies in
  // ".cache", which the program makes itself when it is missing.
  const std::vector<Case> cases = {
      {"QALTraceDir", {"QALTraceDir=" + first.Path(), "QALTemp=" + second.Path(), "XDG_RUNTIME_DIR=" + runtime.Path()},
       first.Path()},
      {"QALTraceDir with a trailing separator", {"QALTraceDir=" + first.Path() + "/"}, first.Path()},
      {"QALTemp when QALTraceDir is missing", {"QALTraceDir=" + missing, "QALTemp=" + second.Path()}, second.Path()},
      {"the login's runtime folder", {"QALTemp=" + missing, "XDG_RUNTIME_DIR=" + runtime.Path()}, runtime.Path()},
      // Without a runtime folder: the user's cache folder, never a name in
      // /tmp that another account could take first.
      {"the user's cache folder", {"HOME=" + home.Path()}, home.Path() + "/.cache"},
      {"XDG_CACHE_HOME", {"HOME=" + home.Path(), "XDG_CACHE_HOME=" + cache.Path()}, cache.Path()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    const ReportRun run = RunTraceReport(work.Path(), test.environment, {"folder:"});
    ASSERT_EQ(0u, run.exitCode);
    // The "folder:" command reports the result of the lookup and the path, so one line checks
    // both. The trailing separator of the second case must not show up as a double slash.
    EXPECT_EQ(std::vector<std::string>{"folder 0 " + test.folder + "/ZYLSysTrace"}, run.report);
    EXPECT_EQ(0700u, ModeOf(test.folder + "/ZYLSysTrace"));
    // Passing over a missing QALTraceDir or QALTemp is part of the normal search and is not
    // reported as a refusal.
    EXPECT_EQ("", run.standardError);
  }
}

// A refused trace folder switches file traces off, but not silently: one
// line on standard error, however many file outputs there are.
TEST(ZYLSysTraceFileTest, ARefusedTraceFolderIsReportedOnceOnStandardError) {
  TemporaryFolder work;
  TemporaryFolder traces;
  const std::string traceFolder = traces.Path() + "/ZYLSysTrace";
  ASSERT_EQ(0, ::mkdir(traceFolder.c_str(), 0700));
  // The umask can take bits away from the mode given to mkdir, so the wide permissions are set in
  // a step of their own.
  fs::permissions(traceFolder, fs::perms::all);
  // Two file outputs and a direct query all need the same refused folder, so a message for each
  // attempt would give more than one line.
  const ReportRun run = RunTraceReport(work.Path(), {"ZYLSysTrace=-f a.txt A;-f b.txt B", "QALTraceDir=" + traces.Path()},
                                       {"create:A", "create:B", "print:A:lost", "print:B:lost", "folder:"});
  ASSERT_EQ(0u, run.exitCode);
  const std::vector<std::string> lines = Lines(run.standardError);
  ASSERT_EQ(1u, lines.size()) << run.standardError;
  EXPECT_NE(std::string::npos, lines[0].find(traceFolder)) << lines[0];
  // A refused folder leaves the output closed. Its lines are dropped and do not move to standard
  // output, unlike those of a file that cannot be opened.
  EXPECT_EQ("", run.standardOutput);
}

// A file target is a name inside the process folder: one holding "/" or
// ".." would write elsewhere, so it is refused as a file and its lines go to
// standard output, as for a file that cannot be opened.
TEST(ZYLSysTraceFileTest, AFileTargetCannotLeaveTheProcessFolder) {
  // ".." is refused because it stands for a folder, the others because they contain a slash.
  for (const std::string target : {"../escape.txt", "..", "../../escape.txt", "/tmp/escape.txt"}) {
    SCOPED_TRACE(target);
    TemporaryFolder work;
    TemporaryFolder traces;
    const ReportRun run = RunTraceReport(work.Path(), {"ZYLSysTrace=-f " + target + " T", "QALTraceDir=" + traces.Path()},
                                         {"create:T", "print:T:kept in"});
    ASSERT_EQ(0u, run.exitCode);
    // Both results show success: the refused name still gives an open output, with standard output
    // behind it.
    EXPECT_EQ((std::vector<std::string>{"create T 1", "print T 0"}), run.report);
    const std::vector<std::string> lines = Lines(run.standardOutput);
    // The header goes to standard output as well, so the message is the second line.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("[I][T] kept in", WithoutTimeAndThread(lines[1], run.pid));
    // Seen from the process folder, one ".." leads to ZYLSysTrace and two lead to the folder above
    // it. These are the places where "../escape.txt" and "../../escape.txt" would appear.
    EXPECT_FALSE(fs::exists(traces.Path() + "/ZYLSysTrace/escape.txt"));
    EXPECT_FALSE(fs::exists(traces.Path() + "/escape.txt"));
  }
  EXPECT_FALSE(fs::exists("/tmp/escape.txt"));
}

TEST(ZYLSysTraceFileTest, ATraceFolderThatIsNotTheUsersOwnIsRefused) {
  struct Case {
    const char* label;
    bool needsRoot;
  };
  // Each case breaks one condition of a private folder: its mode, being a real folder and not a
  // link, or its owner.
  const Case cases[] = {{"writable by others", false}, {"a link to another folder", false},
                        {"owned by another user", true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    // Giving a folder to another user needs root, so without it this case is skipped and the other
    // two still run.
    if (test.needsRoot && platform::CurrentUserId() != 0) continue;
    TemporaryFolder work;
    TemporaryFolder traces;
    TemporaryFolder elsewhere;
    const std::string traceFolder = traces.Path() + "/ZYLSysTrace";
    if (std::string(test.label) == "a link to another folder") {
      // The link leads to a folder the test has just made for itself, so what is refused is the
      // link and not its destination.
      fs::create_directory_symlink(elsewhere.Path(), traceFolder);
    } else {
      ASSERT_EQ(0, ::mkdir(traceFolder.c_str(), 0700));
      if (test.needsRoot) {
        // The mode stays 0700, so the owner is the one thing wrong with this folder.
        ASSERT_EQ(0, std::system(("chown 65534 '" + traceFolder + "'").c_str()));
      } else {
        fs::permissions(traceFolder, fs::perms::all);
      }
    }
    const ReportRun run = RunTraceReport(work.Path(), {"ZYLSysTrace=-f hub.txt T", "QALTraceDir=" + traces.Path()},
                                         {"folder:", "create:T", "print:T:lost"});
    ASSERT_EQ(0u, run.exitCode);
    // The output stays closed: its tracer exists and writes nothing anywhere.
    EXPECT_EQ((std::vector<std::string>{"folder -1 ", "create T 1", "print T -1"}), run.report);
    // The messages are lost and do not turn up on the console.
    EXPECT_EQ("", run.standardOutput);
    // Nothing was made through the link either.
    EXPECT_EQ(std::vector<std::string>{}, Entries(elsewhere.Path()));
    // Listing the link would show the folder behind it, which the line above has already checked.
    if (std::string(test.label) != "a link to another folder") {
      EXPECT_EQ(std::vector<std::string>{}, Entries(traceFolder));
    }
  }
}

// The target holds a slash, so IsPlainFileName turns it down before an open is tried. A refused
// name and a failed open end in the same fallback, an open output that writes to standard output.
TEST(ZYLSysTraceFileTest, AFileThatCannotBeOpenedFallsBackToStandardOutput) {
  TemporaryFolder work;
  TemporaryFolder traces;
  const ReportRun run =
      RunTraceReport(work.Path(), {"ZYLSysTrace=-f no-such-folder/hub.txt T", "QALTraceDir=" + traces.Path()},
                     {"create:T", "print:T:to the console"});
  ASSERT_EQ(0u, run.exitCode);
  EXPECT_EQ((std::vector<std::string>{"create T 1", "print T 0"}), run.report);
  const std::vector<std::string> lines = Lines(run.standardOutput);
  // The header comes first on the console too, then the one message.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("[I][T] to the console", WithoutTimeAndThread(lines[1], run.pid));
}

// A line takes about 60 bytes, so a file of 300 bytes holds four or five of them, and 60 entries
// force many rotations and push the oldest files out.
TEST(ZYLSysTraceFileTest, RotatingFilesKeepTheNewestLinesInOrder) {
  TemporaryFolder work;
  TemporaryFolder traces;
  const ReportRun run = RunTraceReport(
      work.Path(),
      {"ZYLSysTrace=--name R --file r.txt --rotate-file-count 3 --rotate-file-size 300", "QALTraceDir=" + traces.Path()},
      {"create:R", "repeat:R:60:entry"});
  ASSERT_EQ(0u, run.exitCode);
  EXPECT_EQ((std::vector<std::string>{"create R 1", "repeat R 0"}), run.report);
  const std::string folder = ProcessFolderOf(traces.Path() + "/ZYLSysTrace", run);
  ASSERT_NE("", folder);
  // The count of 3 covers the numbered files; the active r.txt comes on top of it.
  EXPECT_EQ((std::vector<std::string>{"r.1.txt", "r.2.txt", "r.3.txt", "r.txt"}), Entries(folder));
  // Each file holds a run of consecutive entries and stays within the limit;
  // together they are the newest entries, each once, ending with the last.
  std::map<int, std::vector<int>> byFirst;
  std::vector<int> active;
  for (const std::string& name : Entries(folder)) {
    const std::string content = ReadFile(folder + "/" + name);
    EXPECT_LE(content.size(), 300u) << name;
    std::vector<int> numbers;
    for (const std::string& line : Lines(content)) {
      std::smatch match;
      // Lines that do not end in an entry number, such as the header, are passed over.
      if (std::regex_search(line, match, std::regex(R"(\] entry (\d+)$)"))) numbers.push_back(std::stoi(match[1]));
    }
    ASSERT_FALSE(numbers.empty()) << name;
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i - 1] + 1, numbers[i]) << name;
    if (name == "r.txt") active = numbers;
    // Keyed by the first entry, the map puts the files in order of age without relying on the
    // numbers in their names.
    byFirst[numbers.front()] = numbers;
  }
  std::vector<int> all;
  for (const auto& entry : byFirst) all.insert(all.end(), entry.second.begin(), entry.second.end());
  // Checked across the file borders as well: a step other than one would mean an entry lost or
  // written twice when the files changed.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i - 1] + 1, all[i]);
  // The repeat command counts from 0, so the last of 60 entries is number 59. It must also be the
  // last one in r.txt, as that file takes the newest lines.
  EXPECT_EQ(59, all.back());
  EXPECT_EQ(59, active.back());
}

// A line here takes 61 bytes, so 40 of them, about 2440 bytes, go round a ring of 400 several
// times. Six whole lines fit, with 34 bytes over for the remains of an older one.
TEST(ZYLSysTraceFileTest, TheRingFileHoldsTheNewestBytes) {
  TemporaryFolder work;
  TemporaryFolder traces;
  const ReportRun run = RunTraceReport(
      work.Path(), {"ZYLSysTrace=-f ring.bin -m400 RING", "QALTraceDir=" + traces.Path()},
      {"create:RING", "repeat:RING:40:entry"});
  ASSERT_EQ(0u, run.exitCode);
  EXPECT_EQ((std::vector<std::string>{"create RING 1", "repeat RING 0"}), run.report);
  const std::string folder = ProcessFolderOf(traces.Path() + "/ZYLSysTrace", run);
  ASSERT_NE("", folder);
  const std::string ring = ReadFile(folder + "/ring.bin");
  // The file has the size of the map from the start, however much has been written.
  ASSERT_EQ(400u, ring.size());
  // Read from the write position on, the ring is the tail of what was
  // written: whole lines without kind tags, ending "\r\n", numbered up to 39.
  const std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\]\[RING\]\[[0-9A-F]{16}\] entry (\d+)\r\n)");
  bool found = false;
  // The write position is not stored in the file, so each possible one is tried until the bytes
  // read as an unbroken run of lines.
  for (std::size_t position = 0; position < ring.size() && !found; ++position) {
    const std::string tail = ring.substr(position) + ring.substr(0, position);
    const std::size_t firstEnd = tail.find("\r\n");
    if (firstEnd == std::string::npos) continue;
    // The oldest line has usually lost its beginning to newer bytes, so everything up to the first
    // line end is dropped.
    std::string rest = tail.substr(firstEnd + 2);
    std::vector<int> numbers;
    std::smatch match;
    // A match has to begin right where the last one ended; stray bytes between two lines stop the
    // loop and leave `rest` filled.
    while (std::regex_search(rest, match, line) && match.position(0) == 0) {
      numbers.push_back(std::stoi(match[1]));
      rest = match.suffix();
    }
    // Starting from a wrong position cuts a line in two at the end or leaves entry 39 somewhere in
    // the middle, so such a try is passed over. Three lines are asked for so that a chance match
    // does not count.
    if (!rest.empty() || numbers.size() < 3 || numbers.back() != 39) continue;
    found = true;
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i - 1] + 1, numbers[i]);
  }
  EXPECT_TRUE(found) << ring;
}

#endif

// A planted link where the trace file goes is not followed. The per-process
// folder's name holds the time, so links are planted in the folders of the
// next seconds; the opening that lands in one of them is checked.
TEST(ZYLSysTraceFileTest, APlantedLinkAtTheTraceFileIsNotFollowed) {
  TemporaryFolder traces;
  TemporaryFolder elsewhere;
  const std::string victim = elsewhere.Path() + "/victim";
  WriteFile(victim, "keep");
  std::string previous;
  // This test opens outputs in its own process and not in the report program, so the variable has
  // to be put back for the tests that follow.
  const bool hadPrevious = platform::GetEnvironmentVariable("QALTraceDir", previous);
  platform::SetEnvironmentVariable("QALTraceDir", traces.Path());
  const std::string traceFolder = traces.Path() + "/ZYLSysTrace";
  ASSERT_EQ(0, ::mkdir(traceFolder.c_str(), 0700));
  struct Case {
    const char* target;
    int mapSize;
    bool opens;  // a ring that cannot be made leaves the output closed
  };
  // Both targets meet a planted link. The plain file falls back to standard output and still
  // opens, while a ring has no such fallback and Open returns -1.
  const Case cases[] = {{"plain.txt", 0, true}, {"ring.bin", 64, false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.target);
    bool checked = false;
    // If the clock has moved past the planted seconds by the time Open runs, the attempt proves
    // nothing and is made again, up to five times.
    for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
      std::set<std::string> planted;
      const std::time_t now = std::time(nullptr);
      // Covers four folder names, from the current second to three seconds later.
      for (std::time_t second = now; second <= now + 3; ++second) {
        std::tm calendar{};
        gmtime_r(&second, &calendar);
        char name[128];
        // Has to match the name built by MakeProcessFolder: UTC, because local time is not
        // switched on, and "prog" as the last component of the command passed to Open below.
        std::snprintf(name, sizeof name, "D%d%02d%02d_T%02d%02d%02d_P%08u-prog", calendar.tm_year + 1900,
                      calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min, calendar.tm_sec,
                      platform::CurrentProcessId());
        const std::string folder = traceFolder + "/" + name;
        ::mkdir(folder.c_str(), 0700);
        ::symlink(victim.c_str(), (folder + "/" + test.target).c_str());
        // The results of mkdir and symlink are not looked at, since folders for the same seconds
        // may be left from the previous round.
        planted.insert(folder);
      }
      // A new output for each attempt: an output keeps its folder once made, so a second Open on
      // it would not move on to the folder of a later second.
      ZYLSysTraceOutput output(test.target);
      if (test.mapSize > 0) output.SetMapSize(test.mapSize);
      const int opened = output.Open({"/somewhere/prog", "-x"});
      // Folder() is filled in before the file or ring is created, so it tells where the attempt
      // landed even when Open returned -1.
      if (planted.count(output.Folder()) == 0) continue;
      checked = true;
      EXPECT_EQ(test.opens ? 0 : -1, opened);
      if (test.opens) {
        EXPECT_EQ("STDOUT", output.DisplayName());
      }
      // The link must still be there, neither removed nor replaced by a new file.
      EXPECT_TRUE(fs::is_symlink(output.Folder() + "/" + test.target));
    }
    // Fails when none of the attempts hit a planted folder, so the test cannot pass without having
    // checked anything.
    EXPECT_TRUE(checked);
  }
  // The proof for both targets: neither the append file nor the ring has changed the content
  // behind the link.
  EXPECT_EQ("keep", ReadFile(victim));
  platform::SetEnvironmentVariable("QALTraceDir", hadPrevious ? previous : "");
}

}  // namespace
