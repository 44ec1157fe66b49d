#include "backbone/backbone.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backbone/backbone_test_support.h"
#include "launcher/core/core_test_support.h"
#include "launcher/core/launcher_core.h"
#include "launcher/foundation/json_driver.h"
#include "platform/pipe.h"

namespace {

namespace fs = std::filesystem;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Malformed text gives a null pointer, the same value the dispatch table uses for "no request
// object".
JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  return driver.Parse(text) ? driver.GetRoot() : nullptr;
}

// The launcher framework in the test context, with its data and runtime
// folders in a fresh temporary folder, and a table of stand-in operations:
// "rec" records its arguments and the request's session and answers the
// arguments; "throw" throws.
class BackboneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDirectory_ = fs::current_path();
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, and
    // root_ can be taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "backboneXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/runtime");
    // Both variables must be in place before Initialize, so that the log, the token folder and the
    // pipes land under root_, where the helpers below look for them.
    setenv("QMB_TVX_TMP", root_.c_str(), 1);
    setenv("ZYLLD_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
    core_testing::ResetCore();
    LauncherCore::ResetForTests();
    Backbone::ResetForTests();
    ASSERT_TRUE(LauncherCore::Initialize(FileAndFoldersManager::kContextTest, "Tessmire", "", ""));
    // The name "rec" is registered twice on purpose: the later entry returns 99 while the tests
    // expect 0, so a lookup that preferred the last duplicate would fail them.
    Backbone::SetOperations({
        {"rec",
         [this](const JSON::ValuePtr& args, JSON::ValuePtr& content, const RosetteRequestInfo& request) {
           // With the server running, this is called off the test's own thread, hence the lock
           // around both vectors.
           std::lock_guard<std::mutex> lock(mutex_);
           recorded_.push_back(args->ToString());
           rosetteIds_.push_back(request.valid ? request.rosetteId : "<none>");
           content = args->Clone();
           return 0;
         }},
        {"throw", [](const JSON::ValuePtr&, JSON::ValuePtr&, const RosetteRequestInfo&) -> int {
           throw std::runtime_error("the stand-in operation fails");
         }},
        {"rec", [](const JSON::ValuePtr&, JSON::ValuePtr&, const RosetteRequestInfo&) { return 99; }},
    });
  }

  // The framework is reset while its folders still exist, and the working directory is restored
  // before root_ is deleted. The error_code overload keeps a failed removal from throwing out of
  // the teardown.
  void TearDown() override {
    Backbone::ResetForTests();
    LauncherCore::ResetForTests();
    core_testing::ResetCore();
    fs::current_path(savedDirectory_);
    unsetenv("QMB_TVX_TMP");
    unsetenv("ZYLLD_RUNTIME_DIR");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string LogText() const { return backbone_test::LogText(root_); }

  std::string TokenFolder() const { return root_ + "/LauncherData/Quorvane/Orvalon/InternalData/Token"; }

  // With an error_code, a missing folder yields an empty iteration instead of an exception, so an
  // empty result means either no token or no token folder.
  std::vector<std::string> TokenFiles() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(TokenFolder(), ec)) files.push_back(entry.path().string());
    return files;
  }

  // A ";" closes each call's arguments, so the text shows the number and order of calls as well:
  // two calls with [] give "[];[];".
  std::string Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& r : recorded_) text += r + ";";
    return text;
  }

  std::string root_;
  fs::path savedDirectory_;
  // Guards recorded_ and rosetteIds_, which the "rec" operation fills.
  std::mutex mutex_;
  std::vector<std::string> recorded_;
  std::vector<std::string> rosetteIds_;
};

// The rows also fix the order of the checks: {"op": "run"} names an operation that is not in the
// table, yet gives 16 for the absent "args" and not 17. Names match case-sensitively, and a
// non-string "op" counts as unknown. After an exception the slot holds a JSON null, which differs
// from the untouched slot of the other failures.
TEST_F(BackboneTest, DispatchTable) {
  const struct {
    const char* request;  // nullptr: no request object
    int rc;
    const char* content;  // the content's text; "unset" when the slot stays empty
    const char* recorded;
  } cases[] = {
      {nullptr, 18, "unset", ""},
      {"{}", 16, "unset", ""},
      {R"([1])", 16, "unset", ""},
      {R"({"op": "run"})", 16, "unset", ""},
      {R"({"op": "nothing", "args": []})", 17, "unset", ""},
      {R"({"op": 5, "args": []})", 17, "unset", ""},
      {R"({"op": "REC", "args": []})", 17, "unset", ""},
      {R"({"op": "rec", "args": [1, "a", null]})", 0, R"([1, "a", null])", R"([1, "a", null];)"},
      {R"({"op": "rec", "args": "one"})", 0, R"("one")", R"("one";)"},
      {R"({"op": "throw", "args": []})", 21, "null", ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Cleared for each row, so a rejected request must show an empty record and not the calls of
      // an earlier row.
      recorded_.clear();
    }
    JSON::ValuePtr content;
    EXPECT_EQ(Backbone::Process(c.request ? Parse(c.request) : nullptr, content), c.rc) << c.request;
    EXPECT_EQ(content ? content->ToString() : "unset", c.content) << c.request;
    EXPECT_EQ(Recorded(), c.recorded) << c.request;
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("[Backbone::Process] No parameters!"), std::string::npos);
  EXPECT_NE(log.find("[Backbone::Process] Cannot build requestInfo from JSON: nullptr"), std::string::npos);
  EXPECT_NE(log.find("[Backbone::Process] No [args] object was given!"), std::string::npos);
  EXPECT_NE(log.find("[Backbone::Process] Unknown param type: [nothing]"), std::string::npos);
  EXPECT_NE(log.find("!EXP![Backbone::Process] Exception thrown: the stand-in operation fails"), std::string::npos);
  EXPECT_NE(log.find("[Backbone::Process] Return code: [21]"), std::string::npos);
}

TEST_F(BackboneTest, TheRequestsSessionReachesTheOperationAndItsTicketNeverTheLog) {
  const std::string ticket = "TGT-77-abcdefghijklmnopqrstuvwxyz0123456789-cas";
  // Set before the requests, so that the ticket's absence is checked on a log written at this
  // level.
  Logger::SetLevel(Logger::kDeep);
  JSON::ValuePtr content;
  EXPECT_EQ(Backbone::Process(Parse(R"({"op": "rec", "cinfo": {"cId": "rid-5", "cCas": ")" + ticket +
                                    R"(", "pVersion": "3.1"}, "args": []})"),
                              content),
            0);
  EXPECT_EQ(Backbone::Process(Parse(R"({"op": "rec", "cinfo": [], "args": []})"), content), 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(rosetteIds_, (std::vector<std::string>{"rid-5", "<none>"}));
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("[Backbone::Process] RosetteRequestInfo in-use: [RosetteRequestInfo [rosetteId='rid-5'"),
            std::string::npos);
  EXPECT_NE(log.find("[Backbone::Process] Cannot build requestInfo from JSON: []"), std::string::npos);
  EXPECT_EQ(log.find(ticket), std::string::npos);
}

TEST_F(BackboneTest, CommandLineForm) {
  JSON::ValuePtr content;
  // The program's name alone is not enough: fewer than two elements give 14 and leave the content
  // slot null.
  EXPECT_EQ(Backbone::ProcessCmd({}, content), 14);
  EXPECT_EQ(Backbone::ProcessCmd({"/usr/lib/orvalon/Tessmire"}, content), 14);
  EXPECT_EQ(content, nullptr);
  EXPECT_NE(LogText().find("[Backbone::ProcessCmd] Not enough parameters!"), std::string::npos);

  EXPECT_EQ(Backbone::ProcessCmd({"Tessmire", "rec"}, content), 0);
  // An empty argument becomes a JSON null, while text that looks like JSON stays a plain string
  // and is not parsed.
  EXPECT_EQ(Backbone::ProcessCmd({"Tessmire", "rec", "", "x y", R"({"label": "5"})"}, content), 0);
  EXPECT_EQ(Recorded(), R"([];[null, "x y", "{\"label\": \"5\"}"];)");
  EXPECT_EQ(content->ToString(), R"([null, "x y", "{\"label\": \"5\"}"])");
  EXPECT_EQ(Backbone::ProcessCmd({"Tessmire", "isrunning"}, content), 17);
  // An empty operation name is still an element, so it passes the length check and fails as
  // unknown with 17, not 14.
  EXPECT_EQ(Backbone::ProcessCmd({"Tessmire", "", "a"}, content), 17);
}

// --- The server in this process ---------------------------------------------

class ServedBackboneTest : public BackboneTest {
 protected:
  // The server thread uses this fixture's members and the framework, so it must end before the
  // base class resets them; destroying a joinable std::thread would also terminate the process.
  // Tests that joined it themselves skip this block.
  void TearDown() override {
    if (server_.joinable()) {
      Backbone::Stop(false);
      server_.join();
    }
    BackboneTest::TearDown();
  }

  void StartServer(const std::string& pipe = "userExt_test") {
    pipe_ = pipe;
    // Start blocks until the server ends, so it gets its own thread. Waiting for the pipe's path
    // to appear keeps the first client from connecting too early.
    server_ = std::thread([this] { Backbone::Start(pipe_, &rc_, ""); });
    ASSERT_TRUE(WaitFor([this] { return fs::exists(platform::PipePath(pipe_)); }));
  }

  template <typename Condition>
  static bool WaitFor(Condition condition) {
    // 3000 rounds of 10 ms give the condition at least 30 seconds before the wait fails.
    for (int i = 0; i < 3000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // One request and its reply ("<none>" when the server closed without one).
  std::string Ask(const std::string& message) {
    platform::PipeConnection connection;
    // The pipe calls return an error object that tests true on failure, so each of these branches
    // is the failing case. Every call uses a new connection.
    if (platform::ConnectPipe(platform::PipePath(pipe_), connection)) return "<no connection>";
    if (connection.Write(message)) return "<not written>";
    std::string reply;
    if (connection.Read(reply, 1 << 20, 30000)) return "<none>";
    return reply;
  }

  std::string pipe_;
  std::thread server_;
  // Starts at -1, so a run that never stored its code cannot pass for a successful 0.
  int rc_ = -1;
};

TEST_F(ServedBackboneTest, ServesUntilStopAndRemovesItsToken) {
  StartServer();
  EXPECT_TRUE(Backbone::IsRunning());
  const auto tokens = TokenFiles();
  ASSERT_EQ(tokens.size(), 1u);
  // The token holds the serving process's id, which is the test's own here because the server is
  // only a thread.
  EXPECT_EQ(core_testing::ReadFile(tokens[0]), std::to_string(getpid()) + "\n");
  EXPECT_EQ(fs::status(tokens[0]).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::path(tokens[0]).filename().string().rfind("bb_", 0), 0u);

  EXPECT_EQ(Ask(R"({"op": "rec", "args": [7]})"), R"({"rc": 0, "content": [7]})");
  EXPECT_EQ(Ask(""), R"({"rc": 18, "content": "NO_DATA_READ"})");
  // The keyword must match exactly: with a trailing newline it is handled as an unparsable
  // request, answered with 18, and the server goes on. The exact word ends the server and gets no
  // reply.
  EXPECT_EQ(Ask("STOP\n"), R"({"rc": 18, "content": null})");
  EXPECT_EQ(Ask("STOP"), "<none>");
  server_.join();
  EXPECT_EQ(rc_, 0);
  EXPECT_FALSE(Backbone::IsRunning());
  EXPECT_TRUE(TokenFiles().empty());
  const std::string log = LogText();
  EXPECT_NE(log.find("[Backbone::ThreadFunc] UE_SHUTDOWN_KEYWORD received > stopped all!"), std::string::npos);
  EXPECT_NE(log.find("[Backbone::Start] Main function ended! (rc = 0)"), std::string::npos);
  EXPECT_NE(log.find("] delete status: <Success>"), std::string::npos);
}

TEST_F(ServedBackboneTest, StopFromAnotherThreadEndsAnIdleLoop) {
  StartServer();
  EXPECT_TRUE(Backbone::Stop(false));
  server_.join();
  EXPECT_EQ(rc_, 0);
  // Stopping a server that has already ended still reports success.
  EXPECT_TRUE(Backbone::Stop(false));  // not running: nothing to do
  EXPECT_NE(LogText().find("[Backbone::Start] G_STOP set! Aborting..."), std::string::npos);
}

TEST_F(ServedBackboneTest, StopTellsTheDaemonThatTheSessionCloses) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon's pipe is root's";
  platform::Error error;
  // The test plays the daemon, so its listener must exist before Stop(true) tries to reach it.
  const auto daemon = platform::PipeListener::Listen(platform::PipePath("zyl_launcher_pipe"),
                                                     platform::PipePeerPolicy{true, {}}, error);
  ASSERT_TRUE(daemon);
  StartServer();
  std::string message;
  // Accepting happens on a separate thread because this one is busy inside Stop; message may be
  // read only after the join.
  std::thread reader([&] {
    platform::PipeConnection connection;
    std::uint32_t refused = 0;
    if (!daemon->Accept(connection, nullptr, 30000, refused)) connection.Read(message, 1 << 16, 30000);
  });
  EXPECT_TRUE(Backbone::Stop(true));
  reader.join();
  server_.join();
  EXPECT_EQ(rc_, 0);
  const auto parsed = Parse(message);
  ASSERT_TRUE(parsed) << message;
  EXPECT_EQ(message.rfind(R"({"msgType": 2, "payload": {"session": {)", 0), 0u) << message;
}

TEST_F(ServedBackboneTest, APipeThatCannotBeServedGives164) {
  // Something that is not a socket holds the pipe's place.
  fs::create_directories(platform::PipePath("userExt_taken"));
  int rc = -1;
  // Called directly, since it returns at once on failure. StartServer would not do: it waits for
  // the path to exist, and the directory already satisfies that.
  Backbone::Start("userExt_taken", &rc, "");
  EXPECT_EQ(rc, 164);
  EXPECT_FALSE(Backbone::IsRunning());
  EXPECT_TRUE(TokenFiles().empty());
  EXPECT_NE(LogText().find("[Backbone::Start] Failed to open the named pipe."), std::string::npos);
}

TEST_F(ServedBackboneTest, AtMost64ConnectionsAreWorkedOnAtOnce) {
  StartServer();
  // 64 clients that connect and send nothing take every place.
  std::vector<platform::PipeConnection> silent(Backbone::kMaxConnections);
  for (auto& connection : silent) ASSERT_FALSE(platform::ConnectPipe(platform::PipePath(pipe_), connection));
  // A connection alone does not prove that a worker holds it. Waiting for 64 log lines ensures
  // every place is taken before the next client arrives.
  ASSERT_TRUE(WaitFor([this] {
    return Count(LogText(), "[Backbone::ThreadFunc] Trying to read data from") >=
           static_cast<std::size_t>(Backbone::kMaxConnections);
  }));
  // The next client waits in the listener's queue...
  platform::PipeConnection next;
  ASSERT_FALSE(platform::ConnectPipe(platform::PipePath(pipe_), next));
  ASSERT_FALSE(next.Write(R"({"op": "rec", "args": ["next"]})"));
  std::string reply;
  // Connecting and writing succeed although nobody serves this client yet; only the reply is held
  // back, so a short read has to time out.
  EXPECT_EQ(next.Read(reply, 1 << 16, 300).code, platform::kWaitTimeout);
  // ... and is served once a place is free again.
  silent.front().Close();
  platform::PipeConnection again;
  ASSERT_FALSE(platform::ConnectPipe(platform::PipePath(pipe_), again));
  ASSERT_FALSE(again.Write(R"({"op": "rec", "args": ["again"]})"));
  std::string second;
  EXPECT_FALSE(again.Read(second, 1 << 16, 30000));
  EXPECT_EQ(second, R"({"rc": 0, "content": ["again"]})");
}

}  // namespace
