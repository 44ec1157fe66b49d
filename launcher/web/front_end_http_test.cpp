// The front end of the real daemon, reached with curl only: every route and
// verb rule, the function route's checks with their codes and commentaries,
// the binding queries against a helper the daemon starts (the fake helper
// program), the platform URL store, the lock table seen through concurrent
// calls, the self-update marker, a worker that throws and a stop during a
// wait.
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/functions/function_gate_test_support.h"
#include "launcher/web/http_test_support.h"
#include "platform/program_link_test_support.h"

namespace {

namespace fs = std::filesystem;
using http_test::Curl;
using http_test::Output;
using http_test::Quote;

std::string Rc(int code, const std::string& commentary, const std::string& content = "null") {
  return "{\"returnCode\": " + std::to_string(code) + ", \"commentary\": " +
         (commentary == "null" ? commentary : "\"" + commentary + "\"") + ", \"content\": " + content + "}";
}

// The content of a handler's refusal: the whole function request.
std::string CallContent(const std::string& call) { return "{\"params\": " + call + "}"; }

// Where logind runs, it decides which sessions are active; elsewhere the
// daemon's own user has the one active session.
bool LogindRuns() { return fs::exists("/run/systemd/system") && fs::exists("/run/systemd/seats"); }

// The status line, the content type and the body of one answer.
struct Answer {
  std::string status;
  std::string contentType;
  std::string body;
};

Answer Parse(const std::string& text) {
  Answer answer;
  answer.status = text.substr(0, text.find("\r\n"));
  const auto type = text.find("Content-Type: ");
  if (type != std::string::npos) answer.contentType = text.substr(type + 14, text.find("\r\n", type) - type - 14);
  const auto end = text.find("\r\n\r\n");
  if (end != std::string::npos) answer.body = text.substr(end + 4);
  return answer;
}

// The daemon with arguments taken unencrypted (NO_NEED_SEC in the console
// test mode) and, once InstallHelper ran, the fake helper beside it as its
// helper program.
class FrontEndHttpTest : public http_test::DaemonTest {
 protected:
  explicit FrontEndHttpTest(std::string binary = ORVALON_BINARY) : DaemonTest(std::move(binary)) {}
  void SetUp() override {
    http_test::DaemonTest::SetUp();
    core_testing::WriteFile(bin_ + "/launcher.conf", "LOGLEVEL=internal\nTEST_MODE=raw\nNO_NEED_SEC\n");
    core_testing::WriteFile(bin_ + "/runtime_dir", root_ + "/rt\n");
  }

  void InstallHelper() { platform::testing::LinkOrCopyProgram(FAKE_HELPER_BINARY, bin_ + "/Tessmire"); }

  Answer Request(const std::string& curlArguments) { return Parse(Curl(curlArguments)); }

  // The answer's body to a POST whose form body curl builds from `data`
  // (its data options).
  std::string PostData(const std::string& path, const std::string& data) {
    const Answer answer = Request("-X POST " + data + " " + Url(path));
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << path << " " << data;
    EXPECT_EQ(answer.contentType, "application/json") << path << " " << data;
    return answer.body;
  }
  std::string Post(const std::string& path, const std::string& body) {
    return PostData(path, "--data-raw " + Quote(body));
  }

  // The data options of a "function" call at protocol `version` whose
  // argument is `plain`, from `rosetteId` naming the security service
  // `cryptws`; curl percent-encodes the values.
  static std::string FunctionData(const std::string& rosetteId, const std::string& plain, const std::string& version,
                                  const std::string& cryptws = "https://crypt.example/ws") {
    return "--data-raw " + Quote("version=" + version + "&rosetteId=" + rosetteId) + " --data-urlencode " +
           Quote("cryptws=" + cryptws) + " --data-urlencode " + Quote("arg=" + plain);
  }
  std::string Function(const std::string& rosetteId, const std::string& plain, const std::string& version = "3.1") {
    return PostData("function", FunctionData(rosetteId, plain, version));
  }

  // The helper programs the daemon started, by their process ids.
  std::vector<int> HelperPids() const {
    std::vector<int> pids;
    const std::string helper = fs::weakly_canonical(bin_ + "/Tessmire").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe.string() == helper) pids.push_back(std::stoi(name));
    }
    return pids;
  }
};

TEST_F(FrontEndHttpTest, RoutesVerbsAndTheFunctionChain) {
  Start();
  const std::string id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  const std::string post = "-X POST -d '' ";
  struct Case {
    std::string what;
    std::string curl;
    std::string body;
  };
  const std::string emptyPath = Rc(93, "Empty URL path section. Cannot determine the service to use.");
  const std::string versions = R"({"daemon": "3.1", "build": "9.0", "msi": "0.0.0"})";
  const Case routes[] = {
      {"empty path by GET", Url(""), emptyPath},
      {"empty path by POST", post + Url(""), emptyPath},
      {"empty path by DELETE", "-X DELETE " + Url(""), emptyPath},
      {"page by POST", post + Url("iframe"), Rc(105, "Invalid HTTP verb used.")},
      {"page by PUT", "-X PUT -d '' " + Url("iframe"), Rc(105, "Invalid HTTP verb used.")},
      {"query by GET", Url("getVersion"), Rc(105, "Invalid HTTP verb. POST required instead of: [GET]!")},
      {"function by PUT", "-X PUT -d '' " + Url("function"),
       Rc(105, "Invalid HTTP verb. POST required instead of: [PUT]!")},
      {"unknown path", "-X POST -d 'a=b' " + Url("anything"), Rc(90, "Unknown main function name: anything")},
      {"paths keep their case", post + Url("GetVersion"), Rc(90, "Unknown main function name: GetVersion")},
      {"busy", post + Url("isDaemonBusy"), Rc(0, "Success", "false")},
      {"id state without id", "-X POST -d 'wait=1' " + Url("getIdStat"), Rc(110, "The rosette ID is mandatory.")},
      {"id state of nobody", "-X POST -d 'rosetteId=nobody' " + Url("getIdStat"), Rc(0, "Success", "false")},
      {"versions", post + Url("getVersion"), Rc(0, "Success", versions)},
      {"the query is ignored", post + Url("getVersion?x=1"), Rc(0, "Success", versions)},
      // The chain's checks that come before the helper and the decryption.
      {"no version", post + Url("function"), Rc(91, "The protocol version is mandatory.")},
      {"no id", "-X POST -d 'version=3.1&cryptws=c&arg=a' " + Url("function"), Rc(110, "The rosette ID is mandatory.")},
      {"no service", "-X POST -d 'version=3.1&rosetteId=r&arg=a' " + Url("function"),
       Rc(107, "Missing or incorrect encryption parameters.")},
      {"no argument", "-X POST -d 'version=3.1&rosetteId=r&cryptws=c' " + Url("function"),
       Rc(92, "no argument string given!")},
      {"version above", "-X POST -d 'version=3.2&rosetteId=r&cryptws=c&arg=a' " + Url("function"),
       Rc(103, "Required daemon level is above the current daemon level: 3.1")},
      {"version below", "-X POST -d 'version=0.0&rosetteId=r&cryptws=c&arg=a' " + Url("function"),
       Rc(103, "Required daemon level is lower than compatibility daemon level: 0.1")},
      {"version unreadable", "-X POST -d 'version=3&rosetteId=r&cryptws=c&arg=a' " + Url("function"),
       Rc(103, "Cannot parse the given Daemon level: 3")},
      // No helper program beside the daemon: no helper for the session.
      {"no helper", "-X POST -d 'version=3.1&rosetteId=" + id + "&cryptws=c&arg=a' " + Url("function"),
       Rc(18, "No session has been registered in the launcher. Cannot launch anything user related!")},
  };
  for (const Case& c : routes) {
    const Answer answer = Request(c.curl);
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << c.what;
    EXPECT_EQ(answer.contentType, "application/json") << c.what;
    EXPECT_EQ(answer.body, c.body) << c.what;
  }
  const Answer page = Request(Url("iframe?id=1"));
  EXPECT_EQ(page.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.contentType, "text/html");
  EXPECT_NE(page.body.find("</html>"), std::string::npos) << page.body;
  const Answer head = Parse(Curl("-I " + Url("iframe")));
  EXPECT_EQ(head.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.contentType, "text/html");
  EXPECT_EQ(head.body, "");

  // With the helper, the chain goes on to the decryption, the request's
  // form and the handlers; each handler here refuses the call on its minimum
  // protocol version, after its busy test and locks.
  InstallHelper();
  EXPECT_EQ(Post("function", "version=3.1&rosetteId=" + id + "&cryptws=c&castgc=TGT-1-x-cas&arg=a"),
            Rc(102, "Failed to decrypt operation arguments' string!"));
  struct FunctionCase {
    std::string plain;
    std::string version;
    std::string body;
  };
  const std::string runScript = R"({"functionName": "runScript", "params": {"script": "a.sh"}})";
  const std::string uninstall = R"({"functionName": "uninstall", "params": {}})";
  const std::string multi = R"({"functionName": "installMultiMedia", "params": {"a": [1, 2]}, "x": 1})";
  const std::string update = R"({"functionName": "selfUpdate", "params": {}})";
  const FunctionCase functions[] = {
      {"{", "3.1", Rc(95, "Failed to parse this string as a JSON Object: [{]")},
      {"[1]", "3.1", Rc(95, "Invalid JSON data (expecting a JSON object): [[1]]")},
      {R"({"functionName":5,"params":{}})", "3.1",
       Rc(96, R"(Incorrect JSON string! Invalid type in this field [functionName]: [{\"functionName\":5,\"params\":{}}])")},
      {R"({"functionName":"","params":{}})", "3.1",
       Rc(96, R"(Incorrect JSON string! Invalid type in this field [functionName]: [{\"functionName\":\"\",\"params\":{}}])")},
      {R"({"functionName":"runScript","params":[]})", "3.1",
       Rc(96, R"(Incorrect JSON string! Invalid type in the field [params]: [{\"functionName\":\"runScript\",\"params\":[]}])")},
      // curl writes a blank as "+", and "+" is not decoded: the text keeps it.
      {R"({"functionName": 5})", "3.1",
       Rc(96, R"(Incorrect JSON string! Invalid type in this field [functionName]: [{\"functionName\":+5}])")},
      {R"({"functionName": "RunScript", "params": {}})", "3.1", Rc(97, "Unsupported function name: [RunScript]")},
      {runScript, "2.8", Rc(104, "Invalid protocol version.", CallContent(runScript))},
      {uninstall, "2.1", Rc(104, "Invalid protocol version.", CallContent(uninstall))},
      {multi, "3.0", Rc(104, "Invalid protocol version.", CallContent(multi))},
      {update, "1.9", Rc(104, "Invalid protocol version.", CallContent(update))},
  };
  for (const FunctionCase& f : functions) EXPECT_EQ(Function(id, f.plain, f.version), f.body) << f.plain;
  // The decrypted argument is outside text: its stray bytes never reach the
  // daemon's standard output.
  Function(id, R"({"functionName": "RunScript", ~#~#~ "params": {}})");
  // (The console repeats the log, so the text stands there as often as in
  // the log's lines that quote it, and no more.)
  // Both copies are written in batches, so the two may be a flush apart.
  const auto inConsole = [&] { return shared_data_test::Count(core_testing::ReadFile(root_ + "/stdout"), "~#~#~"); };
  const auto inLog = [&] { return shared_data_test::Count(LogText(), "~#~#~"); };
  EXPECT_TRUE(http_test::WaitUntil([&] { return inLog() > 0 && inConsole() == inLog(); }))
      << inConsole() << " in the console, " << inLog() << " in the log";
  // Every refusal above released what it took.
  EXPECT_EQ(Post("isDaemonBusy", ""), Rc(0, "Success", "false"));
}

// A request acts in the active session only for that session's user (or
// root): another local account's call with an unknown rosetteId gets "no
// session" and never reaches the user's helper.
TEST_F(FrontEndHttpTest, AnotherAccountCannotActInTheActiveSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  if (LogindRuns()) GTEST_SKIP() << "logind decides the sessions here";
  InstallHelper();
  Start();
  const std::string data = "--data-raw " + Quote("version=3.1&rosetteId=someone-else&castgc=TGT-1-x-cas&arg=a") +
                           " --data-urlencode " + Quote("cryptws=https://crypt.quorvane.com/ws") + " " +
                           Url("function");
  const Answer stranger = Parse(Output("setpriv --reuid=54332 --regid=54332 --clear-groups curl -s -S -i --max-time 30 -X POST " + data));
  EXPECT_EQ(stranger.body,
            Rc(18, "No session has been registered in the launcher. Cannot launch anything user related!"));
  // The daemon writes its log in batches: the line is there within the next one.
  EXPECT_TRUE(http_test::WaitUntil(
      [&] { return Logged("is not the caller's own (uid [54332]): no session for the rosetteID [someone-else]."); }));
  // The session's own user (root here, the daemon's account) goes on to the
  // decryption through the helper.
  EXPECT_EQ(Request("-X POST " + data).body, Rc(102, "Failed to decrypt operation arguments' string!"));
}

// The allowlist of security services: bounded, replaced in one step, and
// never given a URL with user information.
TEST_F(FrontEndHttpTest, TheAllowlistStaysBoundedAndIsReplacedWhole) {
  const std::string allowlist = bin_ + "/whiteList_url";
  const std::string partner = "https://crypt.partner.example/ws";
  // The user's own entry first, then URLs of the certified domain up to the
  // cap of 100.
  auto automatic = [](int i) { return "https://s" + std::to_string(i) + ".quorvane.com/ws"; };
  std::string full = partner + "\n";
  for (int i = 0; i < 99; ++i) full += automatic(i) + "\n";
  core_testing::WriteFile(allowlist, full);
  InstallHelper();
  Start();
  const std::string id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  auto call = [&](const std::string& cryptws) {
    return PostData("function", "--data-raw " + Quote("version=3.1&rosetteId=" + id + "&castgc=TGT-1-x-cas&arg=a") +
                                    " --data-urlencode " + Quote("cryptws=" + cryptws));
  };
  EXPECT_EQ(call("https://a:b@crypt.quorvane.com/ws"), Rc(102, "Failed to decrypt operation arguments' string!"));
  EXPECT_EQ(core_testing::ReadFile(allowlist), full);

  // Five more at the cap.
  std::uintmax_t lastInode = 0;
  int replaced = 0;
  constexpr int kUrls = 5;
  for (int i = 100; i < 100 + kUrls; ++i) {
    call(automatic(i));
    struct stat info {};
    ASSERT_EQ(::stat(allowlist.c_str(), &info), 0);
    if (info.st_ino != lastInode) ++replaced;
    lastInode = info.st_ino;
  }
  EXPECT_EQ(replaced, kUrls);  // a new file each time, never rewritten in place
  std::vector<std::string> lines;
  std::istringstream in(core_testing::ReadFile(allowlist));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 100u);
  // The user's own entry stays; the oldest automatic ones went.
  EXPECT_EQ(lines.front(), partner);
  EXPECT_EQ(lines[1], automatic(5));
  EXPECT_EQ(lines[94], automatic(98));
  EXPECT_EQ(lines.back(), automatic(104));
  EXPECT_FALSE(fs::exists(allowlist + ".tmp"));
}

TEST_F(FrontEndHttpTest, BindingQueriesAndThePlatformUrlStore) {
  if (LogindRuns()) GTEST_SKIP() << "logind decides the sessions here";
  InstallHelper();
  Start();
  const std::string bound = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
  const std::string late = "1b2c3d4e-5f60-4172-8384-a5b6c7d8e9f0";
  const std::string unknownName = R"({"functionName":"x","params":{}})";
  // Without logind the daemon's own user has the one active session, so a
  // page never needs to bind, whether the id is known or not.
  const std::string versionEx =
      R"({"daemon": "3.1", "build": "9.0", "msi": "0.0.0", "type": "N/A", "osds": "linux_x64", "needBind": false})";
  EXPECT_EQ(Post("getIdStat", "rosetteId=" + bound), Rc(0, "Success", "false"));
  EXPECT_EQ(Post("getVersionEx", "rosetteId=" + bound), Rc(0, "Success", versionEx));
  EXPECT_EQ(Post("getVersionEx", ""), Rc(0, "Success", versionEx));
  // A function call starts the session's helper and binds its id to it.
  EXPECT_EQ(Function(bound, unknownName), Rc(97, "Unsupported function name: [x]"));
  EXPECT_EQ(HelperPids().size(), 1u);
  EXPECT_EQ(Post("getIdStat", "rosetteId=" + bound), Rc(0, "Success", "true"));
  EXPECT_EQ(Post("getVersionEx", "rosetteId=" + bound), Rc(0, "Success", versionEx));
  // A call that asks to wait for its binding goes on at once once bound.
  EXPECT_EQ(PostData("function", FunctionData(bound, unknownName, "3.1") + " --data-raw awaitBinding="),
            Rc(97, "Unsupported function name: [x]"));

  // A waiting query answers once a call has bound its id; "wait" without
  // "=" is no flag, so that query answers at once.
  auto waiting = std::async(std::launch::async, [&] { return Post("getIdStat", "rosetteId=" + late + "&wait=0"); });
  ASSERT_TRUE(http_test::WaitUntil([&] { return Logged("Sleep for [1000] ms..."); }));
  EXPECT_EQ(Post("getIdStat", "rosetteId=" + late + "&wait"), Rc(0, "Success", "false"));
  EXPECT_EQ(Function(late, unknownName), Rc(97, "Unsupported function name: [x]"));
  EXPECT_EQ(waiting.get(), Rc(0, "Success", "true"));
  EXPECT_EQ(HelperPids().size(), 1u);  // one helper serves the session

  // Every POST stores the platform URL of a bound id, whatever its path;
  // that of an id bound to no session is not stored. Python reads the store.
  EXPECT_EQ(Post("nowhere", "rosetteId=" + bound + "&rosette=https%3A%2F%2Fplatform.example%2Fhome"),
            Rc(90, "Unknown main function name: nowhere"));
  EXPECT_EQ(Post("getIdStat", "rosetteId=unbound-id&rosette=https%3A%2F%2Fother.example%2Fhome"),
            Rc(0, "Success", "false"));
  const std::string store = Output("find " + Quote(root_ + "/data") + " -name data.shared");
  ASSERT_NE(store, "");
  EXPECT_EQ(Output("python3 -c 'import json, sys; print(sorted(json.load(open(sys.argv[1])).values()))' " +
                   Quote(store.substr(0, store.find('\n')))),
            "['https://platform.example/home']\n");
}

// 16 concurrent installs: the first holds INSTALL_LOCK while the tray start
// it asked of the helper is pending (the fake helper never answers a message
// naming "silent"); the 15 others are refused as busy meanwhile. Once the
// helper is gone, the first goes on to its version check, and the lock is
// free for the next call.
TEST_F(FrontEndHttpTest, ConcurrentBlockingCallsRunOnce) {
  if (LogindRuns()) GTEST_SKIP() << "logind decides the sessions here";
  InstallHelper();
  core_testing::WriteFile(bin_ + "/Lumivane", "");
  fs::permissions(bin_ + "/Lumivane", fs::perms::owner_all);
  Start();
  const std::string id = "3d4e5f60-7182-4394-a5b6-c7d8e9f0a1b2";
  const std::string call = R"({"functionName": "installMultiMedia", "params": {}})";
  const std::string held = FunctionData(id, call, "3.0", "https://silent.example/ws");
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return PostData("function", held); }));
  }
  const auto answered = [&] {
    int count = 0;
    for (auto& c : calls) count += c.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return count;
  };
  // The first call's message has reached the helper, which holds it.
  ASSERT_TRUE(http_test::WaitUntil([&] { return answered() == 15 && Logged("Pipe open : "); })) << answered();
  EXPECT_EQ(Post("isDaemonBusy", ""), Rc(0, "Success", "true"));
  EXPECT_EQ(answered(), 15);

  const std::vector<int> helpers = HelperPids();
  ASSERT_EQ(helpers.size(), 1u);
  ::kill(helpers.front(), SIGKILL);
  int busy = 0;
  int refused = 0;
  for (auto& c : calls) {
    const std::string body = c.get();
    busy += body == Rc(100, "The launcher is busy.", CallContent(call));
    refused += body == Rc(104, "Invalid protocol version.", CallContent(call));
  }
  EXPECT_EQ(busy, 15);
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(Logged("[SystrayComs::StartSystray] Failed to start the Systray!"));
  EXPECT_EQ(Post("isDaemonBusy", ""), Rc(0, "Success", "false"));
  EXPECT_EQ(Function(id, call, "3.0"), Rc(104, "Invalid protocol version.", CallContent(call)));
}

// An update program holds the marker: a self-update is refused with 210 and
// leaves the daemon free for the next call.
TEST_F(FrontEndHttpTest, SelfUpdateWhileAnUpdateRuns) {
  InstallHelper();
  Start();
  const std::string id = "2c3d4e5f-6071-4283-9495-b6c7d8e9f0a1";
  const std::string call = R"({"functionName": "selfUpdate", "params": {}})";
  gate_test::UpdateMarkerHolder holder(root_ + "/rt/Orvalon_UPDATE_MUTEX");
  ASSERT_TRUE(holder.Held());
  // At protocol 1.9 a call that passes the probe is refused by the version
  // check that follows it.
  EXPECT_EQ(Function(id, call, "1.9"), Rc(210, "An Update is already in progress.", CallContent(call)));
  EXPECT_EQ(Post("isDaemonBusy", ""), Rc(0, "Success", "false"));
  holder.Release();
  EXPECT_EQ(Function(id, call, "1.9"), Rc(104, "Invalid protocol version.", CallContent(call)));
}

// The daemon whose install worker ends by an exception (a test program).
class FaultyWorkerHttpTest : public FrontEndHttpTest {
 protected:
  FaultyWorkerHttpTest() : FrontEndHttpTest(FAULTY_ORVALON_BINARY) {}
};

TEST_F(FaultyWorkerHttpTest, AThrowingWorkerAnswers13AndLeavesNoLock) {
  InstallHelper();
  Start();
  const std::string id = "4e5f6071-8293-44a5-b6c7-d8e9f0a1b2c3";
  const std::string install = R"({"functionName": "installMedia", "params": {}})";
  const std::string update = R"({"functionName": "selfUpdate", "params": {}})";
  const std::string fault = Rc(13, "{CRITICAL} an internal exception has been thrown!", CallContent(install));
  EXPECT_EQ(Function(id, install), fault);
  EXPECT_EQ(Post("isDaemonBusy", ""), Rc(0, "Success", "false"));
  EXPECT_EQ(Function(id, install), fault);  // not 100: INSTALL_LOCK was released
  // A self-update is refused while the table holds anything at all.
  EXPECT_EQ(Function(id, update, "1.9"), Rc(104, "Invalid protocol version.", CallContent(update)));
  EXPECT_TRUE(Logged("[FunctionalCore] INSTALL ended by an exception: "));
}

// A stop while a request waits for a binding ends the wait: the daemon stops
// without waiting out its fifteen seconds.
TEST_F(FrontEndHttpTest, StopEndsABindingWait) {
  Start();
  auto waiting =
      std::async(std::launch::async, [&] { return Curl("-X POST -d 'rosetteId=never&wait=1' " + Url("getIdStat")); });
  ASSERT_TRUE(http_test::WaitUntil([&] { return Logged("Sleep for [1000] ms..."); }));
  program_->Signal(SIGTERM);
  const int status = program_->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  program_.reset();
  waiting.get();
  EXPECT_TRUE(Logged("The daemon is stopping: no more waiting for the rosetteID [never]."));
}

// A stop while a worker waits for the user's answer to the trust question
// (the helper waits for a person, here for a writer of its answer file that
// never comes) ends that wait as a failed exchange: the daemon ends in order
// without waiting for the person.
TEST_F(FrontEndHttpTest, StopEndsAWaitOnTheHelper) {
  InstallHelper();
  const std::string answers = root_ + "/answers";
  ASSERT_EQ(::mkfifo(answers.c_str(), 0600), 0);
  core_testing::WriteFile(bin_ + "/fake_helper.env", "FAKE_HELPER_URL_ANSWERS=" + answers + "\n");
  Start();
  const std::string id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  auto waiting = std::async(std::launch::async, [&] {
    return Curl("-X POST --data-raw " + Quote("version=3.1&rosetteId=" + id + "&castgc=TGT-1-x-cas&arg=a") +
                " --data-urlencode " + Quote("cryptws=https://crypt.partner.example/ws") + " " + Url("function"));
  });
  ASSERT_TRUE(http_test::WaitUntil([&] { return fs::exists(answers + ".asked"); }));
  const auto signalled = std::chrono::steady_clock::now();
  program_->Signal(SIGTERM);
  const int status = program_->Wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  program_.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Not a timing measurement: a wait that does not end holds the stop for
  // the reply deadline (hours), and the server's own stop gives up at 5 s.
  EXPECT_LT(seconds, 4.5);
  RecordProperty("stop_ms", static_cast<int>(seconds * 1000));
  EXPECT_NE(waiting.get().find(Rc(102, "Failed to decrypt operation arguments' string!")), std::string::npos);
  EXPECT_TRUE(Logged("The daemon is stopping: no more waiting for the reply."));
  // The helper that still waits for its answer file is released.
  const int writer = ::open(answers.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
}

}  // namespace
