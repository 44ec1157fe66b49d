#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "launcher/foundation/json_driver.h"
#include "launcher/process/named_pipe.h"
#include "launcher/process/process_helpers.h"
#include "launcher/process/user_extension.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/user_test_support.h"

namespace {

// A ticket of no usual shape, with a character JSON escapes.
const std::string kTicket = "opaque\\ticket-4711";

class UserExtensionProcess : public process_test::HelperTest {
 protected:
  // An operation as the operations run as the user build it, carrying the
  // user's ticket.
  static JSON::ValuePtr Operation(const std::string& action) {
    RosetteRequestInfo request("rid-op", kTicket, "https://p.example/crypt", "https://p.example/", "3.1", "");
    auto args = JSON::MakeArray();
    auto argument = JSON::MakeObject();
    argument->Set("action", JSON::MakeString(action, false));
    args->Append(argument);
    auto operation = JSON::MakeObject();
    operation->Set("op", JSON::MakeString("run", false));
    operation->Set("cinfo", request.ToJSON());
    operation->Set("args", args);
    return operation;
  }

  static std::string Content(const JSON::ValuePtr& reply, const std::string& member) {
    const auto content = reply ? reply->GetMember("content") : nullptr;
    const auto value = content ? content->GetMember(member) : nullptr;
    return value ? value->GetString() : std::string();
  }

  static void WaitForEnd(std::uint32_t pid) {
    platform::Error error;
    const auto process = platform::ProcessHandle::Open(pid, error);
    std::optional<std::uint32_t> code;
    if (process.IsValid()) process.Wait(code);
  }
};

TEST_F(UserExtensionProcess, HelperRunsAsTheSessionsUserAndExchangesOperations) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  const UserSession session(7, user.Name());
  const auto extension = StartSessionHelper(*account);
  ASSERT_TRUE(extension);
  const std::uint32_t pid = extension->GetPid();

  // The helper's process is the helper program, run as the session's user.
  platform::Error error;
  const auto process = platform::ProcessHandle::Open(pid, error);
  platform::ProcessIds identity;
  ASSERT_FALSE(process.Identity(identity));
  EXPECT_EQ(identity.realUid, account->uid);
  EXPECT_EQ(identity.effectiveUid, account->uid);
  EXPECT_EQ(platform::ExecutableOfProcess(pid), helper_);
  EXPECT_EQ(extension->GetPipe().rfind("userExt_", 0), 0u);
  // Recorded for the next daemon run, in the daemon's own folder.
  std::string token;
  ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TOKEN_PATH, token, false));
  EXPECT_EQ(core_testing::ReadLines(token + "/ue_" + std::to_string(pid)),
            (std::vector<std::string>{std::to_string(pid), std::to_string(account->uid)}));

  // One operation out, its answer back; the helper got the operation's
  // compact text byte for byte.
  const auto operation = Operation("mkdir");
  JSON::ValuePtr reply;
  ASSERT_TRUE(extension->RunOperation(operation, reply));
  EXPECT_EQ(Content(reply, "uid"), std::to_string(account->uid));
  EXPECT_EQ(Content(reply, "echo"), operation->ToString());
  EXPECT_EQ(operation->GetMember("cinfo")->GetMember("cCas")->GetString(), kTicket);

  // Closing the session stops its helper and forgets it.
  EXPECT_TRUE(UserExtension::CloseExtension(session, true));
  WaitForEnd(pid);
  EXPECT_EQ(process.Status().state, platform::ProcessState::kEnded);
  EXPECT_FALSE(extension->IsRunning());
  EXPECT_FALSE(std::filesystem::exists(token + "/ue_" + std::to_string(pid)));
  UserSession bound;
  EXPECT_FALSE(UserExtension::GetSessionOfRosetteId(UserExtension::kParkedRosetteId, bound));

  const std::string log = LogText();
  EXPECT_NE(log.find("[UserExtension::RunOperation] Trying to run operation: "), std::string::npos);
  EXPECT_NE(log.find("[UserExtension/GracefulStop] Successfully stop the UserExtension in the session [session<7|" +
                     user.Name() + ">]."),
            std::string::npos);
  for (const char* secret : {"opaque", "ticket-4711"}) {
    const auto at = log.find(secret);
    EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0), 400);
  }
}

TEST_F(UserExtensionProcess, AHelperThatDiedIsStartedAgainByTheNextOperation) {
  const platform::UserAccount self = *platform::FindUserById(platform::CurrentUserId());
  UseSessions({{3, self}});
  ASSERT_TRUE(UserExtension::Initialize());
  const auto extension = UserExtension::InitializeExtension(UserSession(3, self.name));
  ASSERT_TRUE(extension);
  const std::uint32_t first = extension->GetPid();
  JSON::ValuePtr reply;
  EXPECT_FALSE(extension->RunOperation(Operation("crash"), reply));  // the helper ends without an answer
  WaitForEnd(first);
  EXPECT_FALSE(extension->IsRunning());
  ASSERT_TRUE(extension->RunOperation(Operation("again"), reply));
  EXPECT_NE(extension->GetPid(), first);
  EXPECT_EQ(Content(reply, "pid"), std::to_string(extension->GetPid()));
  EXPECT_TRUE(UserExtension::CloseAll());
  EXPECT_NE(LogText().find("[UserExtension::CloseAll] Closing all recorded UserExtentions, there are [1] extensions "
                           "to close."),
            std::string::npos);
}

// A helper that never answers cannot hold the request thread: the operation
// fails at the reply's deadline, and the helper serves the next one.
TEST_F(UserExtensionProcess, AHelperThatNeverAnswersFailsTheOperationAtTheDeadline) {
  const platform::UserAccount self = *platform::FindUserById(platform::CurrentUserId());
  UseSessions({{3, self}});
  ASSERT_TRUE(UserExtension::Initialize());
  const auto extension = UserExtension::InitializeExtension(UserSession(3, self.name));
  ASSERT_TRUE(extension);
  UserExtension::SetReplyDeadlineForTests(300);
  JSON::ValuePtr reply;
  EXPECT_FALSE(extension->RunOperation(Operation("silent"), reply));
  UserExtension::SetReplyDeadlineForTests(0);
  EXPECT_NE(LogText().find("[UserExtension::RunOperation] Failed to read the pipe!"), std::string::npos);
  ASSERT_TRUE(extension->RunOperation(Operation("again"), reply));
  EXPECT_EQ(Content(reply, "pid"), std::to_string(extension->GetPid()));
  EXPECT_TRUE(UserExtension::CloseAll());
}

TEST_F(UserExtensionProcess, APipeServedByAnotherUserIsRefusedBeforeAnythingIsWritten) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  // The helper of root's session is expected on "qvforeign"; the test user
  // serves that name.
  auto impostor = StartHelperAs(*account, "qvforeign");
  auto probe = PipeClient::Create("qvforeign", Pipe::kDuplex);
  ASSERT_TRUE(probe->Open(5000));  // the impostor is up
  probe->Close();
  process_test::BindHelper("rid-foreign", "qvforeign", "root");
  const auto extension = UserExtension::Find("rid-foreign");
  ASSERT_TRUE(extension);
  ASSERT_TRUE(extension->IsRunning());
  JSON::ValuePtr reply;
  EXPECT_FALSE(extension->RunOperation(Operation("secret"), reply));
  // The impostor read nothing: the next message it reads is its first.
  auto check = PipeClient::Create("qvforeign", Pipe::kDuplex);
  ASSERT_TRUE(check->Open(5000));
  ASSERT_TRUE(check->Write("ping"));
  std::string answer;
  ASSERT_TRUE(check->Read(answer));
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(answer));
  EXPECT_EQ(Content(driver.GetRoot(), "count"), "1");
  EXPECT_EQ(Content(driver.GetRoot(), "uid"), std::to_string(account->uid));
  impostor.Kill();
}

// The user replaces the helper's pipe with a link to a socket of root's: the
// daemon neither connects to that socket nor tries again, and with the
// helper's pipe gone altogether the stop does not wait long for it.
TEST_F(UserExtensionProcess, ALinkInPlaceOfTheHelpersPipeReachesNothingAndAGonePipeKeepsTheStopShort) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  const UserSession session(7, user.Name());
  const auto extension = StartSessionHelper(*account);
  ASSERT_TRUE(extension);
  JSON::ValuePtr reply;
  ASSERT_TRUE(extension->RunOperation(Operation("mkdir"), reply));  // its pipe is up
  const std::uint32_t pid = extension->GetPid();

  platform::Error error;
  const auto rootService = platform::PipeListener::Listen(platform::PipePath("qvrootsvc"), {true, {}}, error);
  ASSERT_TRUE(rootService);
  const std::string pipe = platform::PipePathOfUser(extension->GetPipe(), account->uid);
  std::filesystem::remove(pipe);
  std::filesystem::create_symlink(platform::PipePath("qvrootsvc"), pipe);
  EXPECT_FALSE(extension->RunOperation(Operation("secret"), reply));
  platform::PipeConnection reached;
  std::uint32_t refused = 0;
  EXPECT_EQ(rootService->Accept(reached, nullptr, 200, refused).code, platform::kWaitTimeout);
  const std::string log = LogText();
  const auto refusal = log.find("(0) The named pipe [" + pipe + "] is refused: \"" + pipe + "\" is a link.");
  ASSERT_NE(refusal, std::string::npos);
  EXPECT_EQ(log.find("[PipeClient::Open](1) ", refusal), std::string::npos);  // no second try

  std::filesystem::remove(pipe);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(UserExtension::CloseExtension(session, true));
  // The wait for a pipe that is gone once took 30 tries of 0.5 s; the bound
  // here is loose for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  Process::HardKill(platform::ProcessHandle::Open(pid, error));
}

TEST_F(UserExtensionProcess, TextFormAndPipeName) {
  UserExtension extension(UserSession(5, "abc"));
  const std::string pipe = extension.GetPipe();
  EXPECT_EQ(pipe.rfind("userExt_16654208175385433931_", 0), 0u) << pipe;
  EXPECT_EQ(extension.ToString(), "[exePath: " + helper_ + ",pipe: " + pipe +
                                      ",session: {\"user_name\": \"abc\", \"session_id\": \"5\"},processInfo: N/A]");
  std::string empty;
  UserExtension::ComputePipeName(UserSession(1, ""), empty);
  EXPECT_EQ(empty.rfind("userExt_14695981039346656037_", 0), 0u) << empty;
  EXPECT_FALSE(extension.IsRunning());
}

TEST_F(UserExtensionProcess, GracefulStopFallsBackToTheStopRun) {
  const platform::UserAccount self = *platform::FindUserById(platform::CurrentUserId());
  UseSessions({{3, self}});
  EXPECT_TRUE(UserExtension::GracefulStop(UserSession(3, self.name), "qvnobody", helper_));
  const std::string log = LogText();
  EXPECT_NE(log.find("[UserExtension/GracefulStop] Failed to open the output pipe created by the UserExtension's "
                     "sub-process!"),
            std::string::npos);
  EXPECT_NE(log.find("[UserExtension/GracefulStop] JSON object to use: {\\\"wnd\\\": \\\"Orvalon Backbone\\\", "
                     "\\\"label\\\": \\\"1049\\\", \\\"lparam\\\": \\\"0\\\", \\\"wparam\\\": \\\"0\\\"}"),
            std::string::npos);
}

}  // namespace
