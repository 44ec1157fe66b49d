/*
 * Runs execution records against real child processes and against hand-written JSON answers. A
 * shell blocked on a FIFO serves as the long-running program, so a test decides when it ends and
 * can look at the record before and after. The platform calls checked here return an error value,
 * so EXPECT_FALSE on them means success, while the record's own Kill, Wait and SecureIt return
 * true for success. A test that waits for the shell must release it first, or the wait has no end.
 */
#include "launcher/process/execution_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "launcher/foundation/json_driver.h"
#include "launcher/process/executor.h"

namespace {

using Process::ExecutionInfo;

// A program that ends with 3 once the test lets it: it waits on a FIFO.
class GatedProgram {
 public:
  GatedProgram() {
    // The process id keeps test programs that run side by side apart, and the counter keeps the
    // gates of one program apart.
    fifo_ = std::filesystem::temp_directory_path() / ("qvgate" + std::to_string(getpid()) + "_" + std::to_string(next_++));
    mkfifo(fifo_.c_str(), 0600);
    platform::StartRequest request;
    // The shell opens the FIFO for the redirection before it runs read, and that open blocks until
    // a writer opens the other end. The code 3 tells this exit from a plain success.
    request.argv = {"/bin/sh", "-c", "read x < " + fifo_.string() + "; exit 3"};
    EXPECT_FALSE(platform::StartProcess(request, started_));
  }
  ~GatedProgram() { std::filesystem::remove(fifo_); }
  std::uint32_t Pid() const { return started_.handle.Pid(); }
  platform::ProcessHandle TakeHandle() { return std::move(started_.handle); }
  // Lets the program end (it reads end of file) and waits until it has.
  void Release() {
    // This open blocks in turn until the shell has the FIFO open for reading, so a release right
    // after the start is not lost. Once the shell is gone, as after a Kill, no reader would come
    // and the call would hang.
    const int fd = open(fifo_.c_str(), O_WRONLY);
    if (fd >= 0) close(fd);
  }

 private:
  static inline int next_ = 0;
  std::filesystem::path fifo_;
  platform::StartedProcess started_;
};

// Text that does not parse gives null, which Make reports as malformed too, so a new malformed
// case has to be valid JSON to test what it says.
JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  if (!driver.Parse(text)) return nullptr;
  return driver.GetRoot();
}

// The id of a process that has ended and been reaped.
std::uint32_t EndedPid() {
  platform::StartRequest request;
  request.argv = {"/bin/true"};
  platform::StartedProcess started;
  EXPECT_FALSE(platform::StartProcess(request, started));
  std::optional<std::uint32_t> code;
  started.handle.Wait(code);
  return started.handle.Pid();  // the handle reaps it when it goes
}

TEST(ExecutionInfo, RecordOfARunningProcessFollowsItToItsEnd) {
  GatedProgram program;
  ExecutionInfo record(nullptr, program.Pid());
  EXPECT_EQ(record.GetLabel(), "N/A");
  EXPECT_TRUE(record.GetHandle().IsValid());
  EXPECT_TRUE(record.IsRunning());
  EXPECT_EQ(record.ToJSON()->ToString(), "{\"pid\": \"" + std::to_string(program.Pid()) + "\"}");
  program.Release();
  EXPECT_TRUE(record.Wait());
  EXPECT_EQ(record.GetRc(), 3u);
  EXPECT_FALSE(record.IsRunning());
  EXPECT_TRUE(record.IsFinished());
  // While the process ran, the same record printed no "rc"; it appears once Wait has stored the
  // code.
  EXPECT_EQ(record.ToJSON()->ToString(), "{\"pid\": \"" + std::to_string(program.Pid()) + "\", \"rc\": \"3\"}");
}

TEST(ExecutionInfo, RecordOfNoProcess) {
  ExecutionInfo record(nullptr);
  EXPECT_TRUE(record.IsFinished());
  EXPECT_FALSE(record.IsRunning());
  EXPECT_TRUE(record.Kill());
  EXPECT_TRUE(record.Wait());
  EXPECT_EQ(record.ToString(), "[N/A] pid: [0] finish: [true] rc: [0] aurc: [0] hProc: [0000000000000000] ");
}

TEST(ExecutionInfo, KillEndsARunningProcessAndKeepsRc) {
  GatedProgram program;
  ExecutionInfo record(nullptr, program.Pid(), program.TakeHandle());
  EXPECT_TRUE(record.Kill());
  EXPECT_TRUE(record.IsFinished());
  // Kill marks the record finished but stores no exit code, so rc stays 0. The handle still gives
  // the code, where signal 9 shows as 128 + 9 = 137.
  EXPECT_EQ(record.GetRc(), 0u);
  std::optional<std::uint32_t> code;
  EXPECT_FALSE(record.GetHandle().Wait(code));
  EXPECT_EQ(code, 128u + 9u);
}

TEST(ExecutionInfo, RecordWithoutHandleIsNeverTakenForRunning) {
  // The id of a process that has gone: nothing can be opened, so nothing is
  // watched or signalled.
  ExecutionInfo record(nullptr, EndedPid());
  EXPECT_FALSE(record.GetHandle().IsValid());
  // Finished and running are not opposites: a record that could open no handle was never marked
  // ended and cannot be watched, so both are false.
  EXPECT_FALSE(record.IsFinished());
  EXPECT_FALSE(record.IsRunning());
  EXPECT_TRUE(record.Kill());
  EXPECT_TRUE(record.Wait());
  ExecutionInfo noId(nullptr, 0u);
  EXPECT_FALSE(noId.IsRunning());
}

TEST(ExecutionInfo, TextFormOfAFailedStart) {
  const auto executor = Process::Executor::NewExecution();
  ExecutionInfo record(&executor, Process::LaunchCode{14}, 2);
  EXPECT_EQ(record.ToString(),
            "[" + executor.GetId() + "] pid: [0] finish: [true] rc: [2] aurc: [14] hProc: [0000000000000000] ");
  EXPECT_EQ(record.ToJSON()->ToString(), "{\"pid\": \"0\", \"rc\": \"2\"}");
}

TEST(ExecutionInfo, TextFormShowsTheHandle) {
  GatedProgram program;
  // Pid asks the gate's own handle, so the id is read before that handle is moved into the record.
  const std::uint32_t pid = program.Pid();
  ExecutionInfo record(nullptr, program.TakeHandle());
  EXPECT_EQ(record.GetPid(), pid);
  EXPECT_TRUE(std::regex_match(record.ToString(),
                               std::regex("\\[N/A\\] pid: \\[[0-9]+\\] finish: \\[false\\] rc: \\[0\\] aurc: \\[0\\] "
                                          "hProc: \\[[0-9A-F]{16}\\] ")))
      << record.ToString();
  // The pattern above would also accept sixteen zeros, the form of an empty handle, so that is
  // ruled out separately.
  EXPECT_EQ(record.ToString().find("hProc: [0000000000000000]"), std::string::npos);
  program.Release();
}

TEST(ExecutionInfo, MakeRebuildsRecordsFromAnswers) {
  const std::string ended = std::to_string(EndedPid());
  struct Case {
    std::string json;
    bool record;
    bool finished;
    std::uint32_t pid;
    std::uint32_t rc;
    bool malformed;
  };
  // An ended pid beside an "rc" makes a finished record that keeps the pid, while the same pid
  // alone gives no record and still counts as well formed. The largest code is 2^32 - 1 =
  // 4294967295, so 4294967296 is refused, and "-1" has the same 32 bits as 4294967295.
  const Case cases[] = {
      {"{\"pid\": \"" + ended + "\", \"rc\": \"0\"}", true, true, static_cast<std::uint32_t>(std::stoul(ended)), 0, false},
      {"{\"pid\": \"" + ended + "\"}", false, false, 0, 0, false},
      {"{\"rc\": \"7\"}", true, true, 0, 7, false},
      // Exit codes from 2^31 up survive the trip.
      {"{\"rc\": \"2147483648\"}", true, true, 0, 2147483648u, false},
      {"{\"rc\": \"4294967295\"}", true, true, 0, 4294967295u, false},
      {"{\"rc\": \"-1\"}", true, true, 0, 4294967295u, false},
      // Anything not in the agreed form is malformed.
      {"{\"pid\": 123}", false, false, 0, 0, true},
      {"{\"rc\": \"7x\"}", false, false, 0, 0, true},
      {"{\"rc\": \"4294967296\"}", false, false, 0, 0, true},
      {"{\"rc\": \"\"}", false, false, 0, 0, true},
      {"{}", false, false, 0, 0, true},
      {"[\"pid\"]", false, false, 0, 0, true},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the check below passes only if Make writes
    // the flag for good and bad input alike.
    bool malformed = !c.malformed;
    const auto record = ExecutionInfo::Make(nullptr, Parse(c.json), std::nullopt, &malformed);
    EXPECT_EQ(static_cast<bool>(record), c.record) << c.json;
    EXPECT_EQ(malformed, c.malformed) << c.json;
    if (!record) continue;
    EXPECT_EQ(record->IsFinished(), c.finished) << c.json;
    EXPECT_EQ(record->GetPid(), c.pid) << c.json;
    EXPECT_EQ(record->GetRc(), c.rc) << c.json;
    EXPECT_FALSE(record->GetHandle().IsValid()) << c.json;
  }
  bool malformed = false;
  EXPECT_FALSE(ExecutionInfo::Make(nullptr, nullptr, std::nullopt, &malformed));
  EXPECT_TRUE(malformed);
}

TEST(ExecutionInfo, MakeOpensARunningProcessOfTheExpectedUserOnly) {
  GatedProgram program;
  const auto answer = Parse("{\"pid\": \"" + std::to_string(program.Pid()) + "\"}");
  const auto own = ExecutionInfo::Make(nullptr, answer, platform::CurrentUserId());
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->GetHandle().IsValid());
  EXPECT_FALSE(own->IsFinished());
  EXPECT_TRUE(own->IsRunning());
  // Someone else's process is left alone: no handle, and so no record.
  EXPECT_FALSE(ExecutionInfo::Make(nullptr, answer, platform::CurrentUserId() + 4000000u));
  // For an owner that does not match, the "rc" decides: the answer without one gave no record,
  // this one gives a record built from the exit code alone.
  const auto withRc = ExecutionInfo::Make(
      nullptr, Parse("{\"pid\": \"" + std::to_string(program.Pid()) + "\", \"rc\": \"1\"}"),
      platform::CurrentUserId() + 4000000u);
  ASSERT_TRUE(withRc);
  EXPECT_FALSE(withRc->GetHandle().IsValid());
  // The refused pid is not the record's: nothing names it later.
  EXPECT_EQ(withRc->GetPid(), 0u);
  EXPECT_EQ(withRc->GetRc(), 1u);
  program.Release();
  EXPECT_TRUE(own->Wait());
  EXPECT_EQ(own->GetRc(), 3u);
}

TEST(ExecutionInfo, SecureItPutsTheProcessIntoItsSessionsJob) {
  GatedProgram program;
  ExecutionInfo record(nullptr, program.Pid());
  EXPECT_TRUE(record.SecureIt());
  program.Release();
  EXPECT_TRUE(record.Wait());
  // An ended process needs no job.
  EXPECT_TRUE(record.SecureIt());
}

TEST(ExecutionInfo, CurrentProcess) {
  EXPECT_EQ(Process::GetCurrentProcessID(), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(Process::GetCurrentUserName(), platform::CurrentUserName());
  EXPECT_FALSE(Process::GetCurrentUserName().empty());
}

}  // namespace
