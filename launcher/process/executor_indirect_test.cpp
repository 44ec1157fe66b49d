/*
 * Tests the start through a user's helper by letting a fake helper answer on the pipe with fixed
 * replies. Each test binds the request id to that pipe and to an account, runs an executor, and
 * checks either the message the helper received or the record made from its reply. The account
 * matters as much as the reply: a pid in the answer is opened only when the process belongs to the
 * bound user. Real sleeping processes, held by a second handle in the test, show whether a record
 * touched them.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "launcher/process/executor.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/user_test_support.h"

namespace {

using Process::Executor;

class ExecutorIndirect : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bindings are static state shared by all tests of the program, so they are cleared before
    // each test as well as after it.
    UserExtension::ClearTables();
    process_test::BindHelper("rid-helper", "qvhelper", platform::CurrentUserName());
  }
  void TearDown() override { UserExtension::ClearTables(); }

  // Runs `argv` through the helper, which answers `reply`; gives the record
  // and what the helper received.
  Process::ExecutionInfoPtr RunAgainst(const Executor& executor, const std::vector<std::string>& argv,
                                       const std::string& reply, std::vector<std::string>* received = nullptr) {
    // The helper has to listen before Run connects, and it lives only for this one call, so each
    // run gets a fresh helper with a single reply.
    process_test::FakeHelper helper("qvhelper", {reply});
    EXPECT_TRUE(helper.Listening());
    auto record = executor.Run(argv);
    if (received) *received = helper.Received();
    return record;
  }

  // The caller keeps this handle apart from any record, so it can check independently what became
  // of the process.
  static std::uint32_t StartSleeper(platform::ProcessHandle& handle) {
    platform::StartRequest request;
    request.argv = {"/bin/sleep", "100"};
    platform::StartedProcess started;
    EXPECT_FALSE(platform::StartProcess(request, started));
    handle = std::move(started.handle);
    return handle.Pid();
  }

  process_test::ScopedRuntimeFolder runtime_;
  const RosetteRequestInfo request_ = process_test::ValidRequest("rid-helper");
};

TEST_F(ExecutorIndirect, SendsTheExecuteAction) {
  Executor executor = Executor::NewIndirectExecution(request_).SetAwaitCompletion().PutEnv("X", "1").PutEnv("Y", "");
  std::vector<std::string> received;
  RunAgainst(executor, {"/bin/prog", "", "last arg"}, "{\"rc\": 0, \"content\": {\"pid\": \"0\", \"rc\": \"0\"}}",
             &received);
  ASSERT_EQ(received.size(), 1u);
  // Empty strings travel as null, both the empty argument and the value of Y, which asks for
  // removal of the variable. The members after "action" come in alphabetical order because the
  // parameters are held in a std::map. Mode 2 is the plain mode.
  EXPECT_EQ(received[0], "{\"op\": \"run\", \"cinfo\": " + request_.ToJSON()->ToString() +
                             ", \"args\": [{\"action\": \"Execute\", \"cmd\": [\"/bin/prog\", null, \"last arg\"], "
                             "\"env\": {\"X\": \"1\", \"Y\": null}, \"execFlags\": 0, \"mode\": 2, "
                             "\"secure_exec\": false, \"wait\": true}]}");
  std::vector<std::string> admin;
  RunAgainst(Executor::NewExecutionAsAdmin(request_).SetSecureExecution(), {"/bin/prog"},
             "{\"rc\": 0, \"content\": {\"rc\": \"0\"}}", &admin);
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_NE(admin[0].find("\"cmd\": [\"/bin/prog\"], \"env\": {}, \"execFlags\": 0, \"mode\": 3, "
                          "\"secure_exec\": true, \"wait\": false}]}"),
            std::string::npos)
      << admin[0];
}

TEST_F(ExecutorIndirect, RecordOfAnEndedProgram) {
  const Executor executor = Executor::NewIndirectExecution(request_).SetAwaitCompletion();
  // The exit code in the answer makes the record finished at once, without a process to watch.
  const auto record = RunAgainst(executor, {"/bin/prog"}, "{\"rc\": 0, \"content\": {\"pid\": \"4242\", \"rc\": \"3\"}}");
  EXPECT_TRUE(record->IsFinished());
  EXPECT_EQ(record->GetRc(), 3u);
  EXPECT_EQ(record->GetAurc(), 0);
  EXPECT_EQ(record->GetPid(), 4242u);
  // Exit codes of 2^31 and more come back whole.
  const auto big = RunAgainst(executor, {"/bin/prog"}, "{\"rc\": 0, \"content\": {\"pid\": \"4242\", \"rc\": \"3221225477\"}}");
  // 3221225477 lies between 2^31 and 2^32, so it fits the unsigned exit code but would not fit a
  // signed one.
  EXPECT_EQ(big->GetRc(), 3221225477u);
}

TEST_F(ExecutorIndirect, RecordOfARunningProgramOfTheSessionsUser) {
  platform::ProcessHandle sleeper;
  const std::uint32_t pid = StartSleeper(sleeper);
  // The reply has no "rc", so the record depends on opening the pid. That works because the
  // sleeper runs under the account SetUp bound to the request.
  const auto record = RunAgainst(Executor::NewIndirectExecution(request_), {"/bin/sleep", "100"},
                                 "{\"rc\": 0, \"content\": {\"pid\": \"" + std::to_string(pid) + "\"}}");
  EXPECT_FALSE(record->IsFinished());
  EXPECT_EQ(record->GetPid(), pid);
  ASSERT_TRUE(record->GetHandle().IsValid());
  EXPECT_TRUE(record->IsRunning());
  EXPECT_TRUE(record->Kill());
  std::optional<std::uint32_t> code;
  EXPECT_FALSE(sleeper.Wait(code));
  EXPECT_EQ(code, 128u + 9u);
}

TEST_F(ExecutorIndirect, ProcessesOfOtherUsersAreLeftAlone) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  // The helper of the test user's session names one of our (root's) processes.
  UserExtension::ClearTables();
  process_test::BindHelper("rid-helper", "qvhelper", user.Name());
  platform::ProcessHandle sleeper;
  const std::uint32_t pid = StartSleeper(sleeper);
  process_test::FakeHelper helper("qvhelper", {"{\"rc\": 0, \"content\": {\"pid\": \"" + std::to_string(pid) + "\"}}"});
  // The bound account is not the owner of the sleeper, so Make refuses the pid, and without an
  // "rc" it gives no record at all. Run then puts a record of no process in its place, whose Kill
  // returns true without sending anything. The check on the sleeper's state proves that.
  const auto record = Executor::NewIndirectExecution(request_).Run({"/bin/prog"});
  EXPECT_FALSE(record->GetHandle().IsValid());
  EXPECT_TRUE(record->Kill());  // nothing of ours to kill
  EXPECT_EQ(sleeper.Status().state, platform::ProcessState::kRunning);
  // Ends the sleeper through the test's own handle, since the record must not have done it.
  EXPECT_FALSE(sleeper.Kill());
}

TEST_F(ExecutorIndirect, FailuresBecomeLaunchCodes) {
  struct Case {
    std::string reply;
    std::int32_t aurc;
  };
  // A code other than 0 from the helper is passed on unchanged, as with 14. A reply that arrives
  // but does not hold a usable record gives 3, and one that never arrives or is no JSON gives 2.
  const Case cases[] = {
      {"{\"rc\": 14, \"content\": null}", 14},                  // the helper's start failed
      {"{\"rc\": 0}", 3},                                       // no content
      {"{\"content\": {}}", 3},                                 // no rc
      {"{\"rc\": 0, \"content\": \"text\"}", 3},                // content not an object
      {"{\"rc\": 0, \"content\": {\"pid\": 4242}}", 3},         // malformed record
      {"{\"rc\": 0, \"content\": {}}", 3},                      // names nothing
      {"{\"rc\": 0, \"content\": {\"rc\": \"none\"}}", 3},      // malformed exit code
      {"[1, 2]", 3},                                            // not an object
      {"not json at all", 2},                                   // no reply value
      {process_test::FakeHelper::kHangUp, 2},                   // no reply
  };
  for (const auto& c : cases) {
    const auto record = RunAgainst(Executor::NewIndirectExecution(request_).SetAwaitCompletion(), {"/bin/prog"}, c.reply);
    EXPECT_TRUE(record->IsFinished()) << c.reply;
    EXPECT_EQ(record->GetAurc(), c.aurc) << c.reply;
    // The reason is in the launch code alone: records of a failed start through the helper are
    // made without an exit code or pid, so both stay 0.
    EXPECT_EQ(record->GetRc(), 0u) << c.reply;
    EXPECT_EQ(record->GetPid(), 0u) << c.reply;
  }
}

TEST_F(ExecutorIndirect, NoHelperOrNoRequest) {
  UserExtension::ClearTables();
  const auto noHelper = Executor::NewIndirectExecution(request_).Run({"/bin/prog"});
  EXPECT_TRUE(noHelper->IsFinished());
  EXPECT_EQ(noHelper->GetAurc(), 2);
  // Called directly because Run would send an executor of the local kind to the local start and
  // never reach the check for a missing request.
  const auto noRequest = Executor::NewExecution().RunWithUserExtension({"/bin/prog"});
  EXPECT_TRUE(noRequest->IsFinished());
  EXPECT_EQ(noRequest->GetAurc(), 148);
}

}  // namespace
