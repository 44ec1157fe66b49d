// The helper's operations for the daemon as their peers see them: Tessmire
// runs as a program; a Python client writes requests to its pipe, Python
// stand-ins receive its window messages and the daemon's global pipe, each
// with its own framing code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backbone/trust_prompt.h"
#include "launcher/core/core_test_support.h"
#include "launcher/process/shared_data_test_support.h"
#include "platform/process_test_support.h"
#include "platform/program_link_test_support.h"
#include "platform/service_test_support.h"

namespace {

namespace fs = std::filesystem;
using shared_data_test::Count;
using shared_data_test::Output;
using shared_data_test::Quote;

const std::string kPeers = std::string(TEST_SOURCE_DIR) + "/backbone/daemon_operations_peers.py";
const std::string kStandIns = std::string(TEST_SOURCE_DIR) + "/backbone/tessmire_standins.py";
// Also the file name under the runtime folder: Serve waits for it there and Request connects to it
// there.
const char* const kPipe = "userExt_ops";
const char* const kTray = "VqLauncherTray";

// One number for both ways a program can end: an exit with 70 gives 70, an end by signal 9 gives
// -9. A crash is therefore negative and can't pass for an expected exit code.
int ExitOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

// Tessmire and TessmirePrompt as the package installs them, with data and
// runtime folders of the test's own; no display and no test mode unless a
// test asks.
class DaemonOperationsTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name back into its argument, hence a mutable string rather than the
  // path itself. Everything else a test makes lies below that one folder, so TearDown has a single
  // tree to remove.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bbopsXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    bin_ = root_ + "/bin";
    rt_ = root_ + "/rt";
    fs::create_directories(bin_);
    fs::create_directories(rt_);
    fs::permissions(rt_, fs::perms(0700));
    // Both programs must stand side by side under these names: Run and Serve start bin_/Tessmire,
    // and one test swaps the TessmirePrompt next to it for a script.
    for (const auto& [from, name] : {std::pair{TESSMIRE_BINARY, "Tessmire"},
                                     std::pair{TESSMIRE_PROMPT_BINARY, "TessmirePrompt"}}) {
      platform::testing::LinkOrCopyProgram(from, bin_ + "/" + name);
    }
    // The data folder's path goes into a file beside the program. As it lies below root_, LogText
    // finds the text files written there too.
    core_testing::WriteFile(bin_ + "/data.dir", root_ + "/data\n");
  }

  // The program objects go before the folder that holds their pipes and output files. The error
  // code form of remove_all doesn't throw, so a leftover that can't be removed doesn't fail the
  // test.
  void TearDown() override {
    programs_.clear();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::map<std::string, std::string> Environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> environment = {
        {"ZYLLD_RUNTIME_DIR", rt_},     {"QMB_TVX_TMP", root_},       {"TVX_CONTEXT", ""},
        {"QMB_TVX_EXECTOOL", ""},       {"ZYLLD_DEBUG", ""},          {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},        {"ZYLLD_PROMPT_ANSWERS", ""}, {"XDG_SESSION_ID", ""},
        {"ASAN_OPTIONS", "detect_leaks=0"}};
    // Assignment by key lets a test replace a default: {"TVX_CONTEXT", "ctx"} takes the place of
    // the empty value, while the remaining defaults stay.
    for (const auto& [name, value] : extra) environment[name] = value;
    return environment;
  }

  // Starts a program without waiting for it. The output file is numbered by the programs started
  // so far, so the first writes to out0 and the second to out1, and neither overwrites the other.
  // The returned reference stays good when later programs are added, because the vector holds
  // pointers and only those move.
  platform::testing::StartedProgram& Start(const std::vector<std::string>& argv,
                                           const std::map<std::string, std::string>& environment) {
    const std::string out = root_ + "/out" + std::to_string(programs_.size());
    programs_.push_back(std::make_unique<platform::testing::StartedProgram>(argv, environment, out, out));
    return *programs_.back();
  }

  // Tessmire with `arguments`, to its end: its exit code.
  int Run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argv = {bin_ + "/Tessmire"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Blocks until the program ends. Its object stays in programs_, so its output file keeps its
    // number and remains part of LogText.
    return ExitOf(Start(argv, Environment(extra)).Wait());
  }

  // A helper serving kPipe (and its hidden window).
  platform::testing::StartedProgram& Serve(const std::map<std::string, std::string>& extra = {},
                                           const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {bin_ + "/Tessmire", "run", kPipe};
    argv.insert(argv.end(), more.begin(), more.end());
    auto& helper = Start(argv, Environment(extra));
    // Requests and posted messages need the pipe and the window, so both must exist before a test
    // goes on. The helper's own end also stops the wait: a helper that fails at its start is
    // reported at once instead of after the full time.
    EXPECT_TRUE(platform::testing::Eventually([&] {
      return (fs::exists(rt_ + "/" + kPipe) && fs::exists(rt_ + "/Orvalon Backbone.window")) || helper.Ended();
    }));
    // An EXPECT and not an ASSERT, since a fatal assertion returns without a value and this
    // function has to return a reference.
    EXPECT_FALSE(helper.Ended()) << LogText();
    return helper;
  }

  // One request on the helper's pipe; the reply's text.
  std::string Request(const std::string& op, const std::string& args) const {
    // `args` is pasted in as raw JSON, while `op` gets its quotes here. Request("url", "[]") sends
    // {"op": "url", "cinfo": {}, "args": []}, so a test can pass an object, a bare string or an
    // empty array where an array of values is expected.
    const std::string request = R"({"op": ")" + op + R"(", "cinfo": {}, "args": )" + args + "}";
    // The client's error output is joined to the reply, so a failed connection shows up as text in
    // the comparison that fails. Path and request are quoted because the command goes through a
    // shell.
    std::string reply = Output("/usr/bin/python3 " + kPeers + " request " + Quote(rt_ + "/" + kPipe) + " " +
                               Quote(request) + " 2>&1");
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }

  // The daemon's global pipe's stand-in; what it received, a line a message.
  void StartDaemon() {
    auto& daemon = Start({"/usr/bin/python3", kStandIns, "daemon", rt_ + "/zyl_launcher_pipe", root_ + "/daemon.txt"},
                         {});
    ASSERT_TRUE(platform::testing::Eventually(
        [&] { return fs::exists(rt_ + "/zyl_launcher_pipe") || daemon.Ended(); }));
  }
  // Splits the record at newlines and keeps a last line that has no newline yet: "a\nb" gives a
  // and b, "a\n" gives just a. A reader that polls may thus see a line still being written.
  std::vector<std::string> Received() const {
    std::vector<std::string> lines;
    std::string text = core_testing::ReadFile(root_ + "/daemon.txt");
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  // A receiver of the tray's window class; what it got, a line a record.
  void StartTray() {
    // The window's file is its class name plus ".window" in the runtime folder, the same pattern
    // as the "Orvalon Backbone.window" that Serve waits for.
    auto& tray = Start({"/usr/bin/python3", kPeers, "window", rt_ + "/" + kTray + ".window", root_ + "/tray.txt"}, {});
    ASSERT_TRUE(platform::testing::Eventually(
        [&] { return fs::exists(rt_ + "/" + kTray + ".window") || tray.Ended(); }));
  }
  std::string TrayGot() const { return core_testing::ReadFile(root_ + "/tray.txt"); }

  std::string LogText() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root_, ec)) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 is a test for a prefix: out0 counts, while helper.out of the session
      // test has neither the prefix nor the extension, which is why that test reads it by itself.
      if (entry.is_regular_file() && (entry.path().extension() == ".txt" || name.rfind("out", 0) == 0) &&
          name != "daemon.txt" && name != "tray.txt") {
        text += core_testing::ReadFile(entry.path().string());
      }
    }
    return text;
  }
  // Looks once and doesn't wait, so it suits lines written before the reply or exit the test has
  // already seen.
  bool Logged(const std::string& line) const { return LogText().find(line) != std::string::npos; }

  std::string root_;
  std::string bin_;
  std::string rt_;
  // Owns the started programs until TearDown; its size also numbers the next output file.
  std::vector<std::unique_ptr<platform::testing::StartedProgram>> programs_;
};

#ifdef ORVALON_TEST_HOOKS
// One helper serves all the cases while the answer file changes between them, so the answer has to
// be read anew for each question. Each question's text is found in the ".asked" file beside the
// answers.
TEST_F(DaemonOperationsTest, TheAnswerFileAnswersTheTrustQuestion) {
  const std::string answers = root_ + "/answers";
  Serve({{"ZYLLD_PROMPT_ANSWERS", answers}});
  // The answers 40, 42 and 43 come back as the content, with or without a final newline; an
  // unknown one such as 7 gives 44. An element that is no string is still asked about: 5 is shown
  // as "5" and {} as an empty line. Newline and tab inside a URL each turn into "?", so the URL
  // can't start a line of its own in the question.
  const struct Case {
    const char* answer;
    const char* args;
    const char* reply;
    const char* shown;  // the line of the question that shows the server
  } cases[] = {
      {"42\n", R"(["https://srv.example:8443"])", R"({"rc": 0, "content": 42})", "\thttps://srv.example:8443\n"},
      {"43", R"(["https://srv.example:8443"])", R"({"rc": 0, "content": 43})", "\thttps://srv.example:8443\n"},
      {"40\n", R"(["https://srv.example:8443"])", R"({"rc": 0, "content": 40})", "\thttps://srv.example:8443\n"},
      {"7\n", R"(["https://srv.example"])", R"({"rc": 0, "content": 44})", "\thttps://srv.example\n"},
      {"40\n", R"([5])", R"({"rc": 0, "content": 40})", "\t5\n"},
      {"40\n", R"([{}])", R"({"rc": 0, "content": 40})", ".\n\n\t\n\n\tPlease confirm"},
      {"40\n", R"(["https://a.example\n\tPlease confirm this"])", R"({"rc": 0, "content": 40})",
       "\thttps://a.example??Please confirm this\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    core_testing::WriteFile(answers, c.answer);
    // Without this the text of the previous question could satisfy the checks of a case that asked
    // nothing.
    fs::remove(answers + ".asked");
    EXPECT_EQ(Request("url", c.args), c.reply) << LogText();
    const std::string asked = core_testing::ReadFile(answers + ".asked");
    EXPECT_NE(asked.find(c.shown), std::string::npos) << asked;
    EXPECT_EQ(Count(asked, "Please confirm this URL"), 1u) << asked;
    EXPECT_EQ(asked.rfind("An application is contacting the Vantorix Launcher", 0), 0u) << asked;
  }
  // Arguments that are no array give 15 and an empty array gives 16, both with null content. The
  // postStatus and fupdate tests expect the same two codes for these shapes.
  EXPECT_EQ(Request("url", R"({})"), R"({"rc": 15, "content": null})");
  EXPECT_EQ(Request("url", R"([])"), R"({"rc": 16, "content": null})");
  EXPECT_TRUE(Logged("[Backbone::Validate] Empty argument array!"));
  EXPECT_TRUE(Logged("[Backbone::MakePopup] IDNO"));
  EXPECT_TRUE(Logged("[Backbone::MakePopup] Unknown id: 7"));
}

// The context reaches the helper twice, as TVX_CONTEXT and as a further argument after the pipe's
// name. No answer file is named, yet the question is answered with 42.
TEST_F(DaemonOperationsTest, InTestModeTheQuestionAnswersOnlyOnceAndFupdateNamesTheFixedSession) {
  StartDaemon();
  Serve({{"TVX_CONTEXT", "ctx"}}, {"ctx"});
  EXPECT_EQ(Request("url", R"(["https://srv.example"])"), R"({"rc": 0, "content": 42})");
  EXPECT_EQ(Request("fupdate", R"(["77"])"), R"({"rc": 0, "content": null})");
  // The reply and the daemon's record come from different processes, so the reply alone doesn't
  // prove that the line is written. Indexing Received() before that would read past an empty
  // vector.
  ASSERT_TRUE(platform::testing::Eventually([&] { return !Received().empty(); }));
  EXPECT_EQ(Received()[0],
            R"({"msgType": 7, "payload": {"pid": "77", "session": {"user_name": "foo", "session_id": "1337"}}})");
}
#endif

// The operation itself succeeds with rc 0, and the failed question shows only in the content: 44,
// the same value an unknown answer gives.
TEST_F(DaemonOperationsTest, WithoutADisplayOrAnAnswerTheQuestionFails) {
  Serve();
  EXPECT_EQ(Request("url", R"(["https://srv.example"])"), R"({"rc": 0, "content": 44})") << LogText();
}

// A helper started before the desktop was ready has no DISPLAY of its own:
// the question goes to the display of the user's session (here the session
// leader's environment in a logind session made by tools/user-session.sh).
// A stand-in of TessmirePrompt beside the helper writes down the display it
// was given and answers "Always".
TEST_F(DaemonOperationsTest, WithoutADisplayOfItsOwnTheQuestionGoesToTheSessionsDisplay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a session of a second account";
  // mkdtemp makes the folder for its owner alone; the second account has to pass through it to
  // reach the programs and the output folder.
  fs::permissions(root_, fs::perms(0755));
  // The installed prompt may be a link to the built program. Writing through it would overwrite
  // that program, so the name is removed before the script takes its place.
  fs::remove(bin_ + "/TessmirePrompt");
  const std::string seen = root_ + "/seen";
  fs::create_directories(seen);
  fs::permissions(seen, fs::perms(01777));
  // The script reads its input to the end before it answers, so the helper can write the whole
  // question without meeting a closed pipe.
  core_testing::WriteFile(bin_ + "/TessmirePrompt",
                          "#!/bin/sh\ncat > /dev/null\necho \"$DISPLAY\" > " + seen + "/display\necho 43\n");
  fs::permissions(bin_ + "/TessmirePrompt", fs::perms(0755));
  const std::string reply = root_ + "/reply";
  // Runs as root inside the session: it makes a runtime folder owned by the session's user and
  // starts the helper as that user. `env -i` drops all variables but those listed, so the helper
  // knows the session's ID and has no DISPLAY. The loop waits for the socket up to 600 times 0.05
  // s, which is 30 seconds, before the client sends its one request.
  core_testing::WriteFile(
      root_ + "/inner.sh",
      "set -e\n"
      "rt=$SESSION_RUNTIME_DIR/ops\n"
      "mkdir -m 700 \"$rt\" && chown \"$SESSION_UID\" \"$rt\"\n"
      "setpriv --reuid=\"$SESSION_UID\" --regid=\"$(id -g \"$SESSION_USER\")\" --init-groups env -i "
      "HOME=\"$SESSION_HOME\" XDG_SESSION_ID=\"$SESSION_ID\" ZYLLD_RUNTIME_DIR=\"$rt\" ASAN_OPTIONS=detect_leaks=0 "
      "PATH=/usr/bin:/bin " + bin_ + "/Tessmire run " + kPipe + " > " + root_ + "/helper.out 2>&1 &\n"
      "helper=$!\n"
      "for i in $(seq 600); do [ -S \"$rt/" + kPipe + "\" ] && break; sleep 0.05; done\n"
      "/usr/bin/python3 " + kPeers + " request \"$rt/" + kPipe +
      "\" '{\"op\": \"url\", \"cinfo\": {}, \"args\": [\"https://srv.example\"]}' > " + reply + "\n"
      "kill $helper\n");
  const int status = std::system(("bash " + std::string(TEST_SOURCE_DIR) +
                                  "/tools/user-session.sh --new-accounts --session 7154 --display :77 -- bash " +
                                  root_ + "/inner.sh > " + root_ + "/session.out 2>&1")
                                     .c_str());
  EXPECT_EQ(status, 0) << core_testing::ReadFile(root_ + "/session.out")
                       << core_testing::ReadFile(root_ + "/helper.out");
  // Read from a file and not through Request, so the client's final newline is still there.
  EXPECT_EQ(core_testing::ReadFile(reply), "{\"rc\": 0, \"content\": 43}\n")
      << core_testing::ReadFile(root_ + "/helper.out");
  EXPECT_EQ(core_testing::ReadFile(seen + "/display"), ":77\n");
}

TEST_F(DaemonOperationsTest, PostStatusPostsToTheUsersOwnWindow) {
  StartTray();
  // Goes through the command line, one program run for each message; the same descriptions go
  // through the pipe further down.
  const auto post = [&](const std::string& description) { return Run({"postStatus", description}); };
  EXPECT_EQ(post(R"({"wnd":"VqLauncherTray","label":"1038","wparam":"0","lparam":"0"})"), 0) << LogText();
  // Numbers are read from the start of the string: "12a" arrives as 12 and " 7" as 7, and a
  // negative lparam keeps its sign.
  EXPECT_EQ(post(R"({"wnd":"VqLauncherTray","label":"12a","wparam":" 7","lparam":"-3"})"), 0) << LogText();
  // 4294968334 is 2^32 + 1038, and the window receives 1038: of a larger label the low 32 bits
  // remain.
  EXPECT_EQ(post(R"({"wnd":"VqLauncherTray","label":"4294968334","wparam":"1","lparam":"2"})"), 0) << LogText();
  ASSERT_TRUE(platform::testing::Eventually([&] { return Count(TrayGot(), "\n") >= 3; }));
  EXPECT_EQ(TrayGot(), "1038 0 0\n12 7 -3\n1038 1 2\n");

  // Three kinds of refusal: 71 when the text is no JSON or a field is missing or of the wrong
  // type, 21 when a label is null or has no number at its start, 70 when the message can't be
  // posted. A label of 1 without quotes counts as missing, while null does not. The first case
  // expects two log lines, so the check goes on after the first missing field.
  const struct Case {
    const char* description;
    int exitCode;
    std::vector<std::string> lines;
  } cases[] = {
      {R"({"label":"1","wparam":"0"})", 71,
       {"[Backbone::PostMsg] JSON field [wnd] is missing!", "[Backbone::PostMsg] JSON field [lparam] is missing!"}},
      {R"({"wnd":"VqLauncherTray","label":"abc","wparam":"0","lparam":"0"})", 21, {}},
      {R"({"wnd":"VqLauncherTray","label":"","wparam":"0","lparam":"0"})", 21, {}},
      {R"({"wnd":"VqLauncherTray","label":null,"wparam":"0","lparam":"0"})", 21, {}},
      {R"({"wnd":"VqLauncherTray","label":1,"wparam":"0","lparam":"0"})", 71,
       {"[Backbone::PostMsg] JSON field [label] is missing!"}},
      {"not json", 71, {"[Backbone::PostMsg] Failed to parse raw JSON string: not json"}},
      {R"({"wnd":"NoSuchWindow","label":"1","wparam":"0","lparam":"0"})", 70,
       {"[Backbone::PostMsg] PostMessageToSysTray failed!"}},
      {R"({"wnd":"../VqLauncherTray","label":"1","wparam":"0","lparam":"0"})", 70, {}},
  };
  // The same descriptions as the JSON text of a String element of a request
  // on the pipe.
  Serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Builds a JSON string out of JSON text: {"wnd" becomes "{\"wnd\" with the outer quote in
    // front. Escaping quotes and backslashes is enough here, because no description holds a
    // control character.
    std::string quoted = "\"";
    for (const char ch : std::string(c.description)) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    quoted += "\"";
    EXPECT_EQ(Request("postStatus", "[" + quoted + "]"),
              R"({"rc": )" + std::to_string(c.exitCode) + R"(, "content": null})");
    for (const std::string& line : c.lines) EXPECT_TRUE(Logged(line)) << line;
  }
  EXPECT_EQ(post(R"({"wnd":"NoSuchWindow","label":"1","wparam":"0","lparam":"0"})"), 70);
  // The record still has just the first three lines: no refused description has reached the
  // window.
  EXPECT_EQ(TrayGot(), "1038 0 0\n12 7 -3\n1038 1 2\n");
  // An element that is an Object, and one of no use.
  EXPECT_EQ(Request("postStatus", R"([{"wnd":"VqLauncherTray","label":"1040","wparam":"5","lparam":"6"}])"),
            R"({"rc": 0, "content": null})");
  // A number in the array is neither text to parse nor an object, and gives 70, whereas text that
  // can't be parsed gives 71.
  EXPECT_EQ(Request("postStatus", R"([12])"), R"({"rc": 70, "content": null})");
  EXPECT_EQ(Request("postStatus", R"([])"), R"({"rc": 16, "content": null})");
  EXPECT_EQ(Request("postStatus", R"("x")"), R"({"rc": 15, "content": null})");
  ASSERT_TRUE(platform::testing::Eventually([&] { return Count(TrayGot(), "\n") >= 4; }));
  EXPECT_EQ(TrayGot(), "1038 0 0\n12 7 -3\n1038 1 2\n1040 5 6\n");
}

// Message 1049 to the helper's hidden window makes it end by itself with exit code 0.
TEST_F(DaemonOperationsTest, TheDaemonsFallbackStopEndsARunningHelper) {
  StartDaemon();
  auto& helper = Serve();
  EXPECT_EQ(Run({"postStatus", R"({"wnd":"Orvalon Backbone","label":"1049","wparam":"0","lparam":"0"})"}), 0);
  EXPECT_EQ(ExitOf(helper.Wait()), 0) << LogText();
  // The comma belongs to the pattern: without it a type such as 20 would match as well.
  EXPECT_EQ(Count(core_testing::ReadFile(root_ + "/daemon.txt"), "\"msgType\": 2,"), 0u);
}

TEST_F(DaemonOperationsTest, TheDaemonsPipeGetsEachMessageInItsOrder) {
  // No daemon: each gives up after the pipe's five seconds (side by side).
  Serve();
  // Sent at the same time, the three requests share one wait of five seconds instead of adding up
  // to fifteen. Each operation has its own code for a daemon that can't be reached: 203, 250 and
  // 301.
  auto setpath = std::async(std::launch::async, [&] { return Request("setpath", R"(["USER_DATA", "/srv/data"])"); });
  auto isrunning = std::async(std::launch::async, [&] { return Request("isrunning", R"([])"); });
  auto fupdate = std::async(std::launch::async, [&] { return Request("fupdate", R"(["1234"])"); });
  EXPECT_EQ(setpath.get(), R"({"rc": 203, "content": null})");
  EXPECT_EQ(isrunning.get(), R"({"rc": 250, "content": null})");
  EXPECT_EQ(fupdate.get(), R"({"rc": 301, "content": null})");

  // Started only after the three failures are in, so none of those messages can end up in the
  // record that is counted below.
  StartDaemon();
  // The first eight requests are refused with the operation's own code, the last four are sent.
  // For setpath an unknown item gives 200, an empty or null path 201, and a missing path or an
  // item that is no string 202.
  const struct Case {
    const char* op;
    const char* args;
    int rc;
  } cases[] = {
      {"setpath", R"(["NOT_A_FOLDER", "/srv/data"])", 200},
      {"setpath", R"(["USER_DATA", ""])", 201},
      {"setpath", R"(["USER_DATA", null])", 201},
      {"setpath", R"(["USER_DATA"])", 202},
      {"setpath", R"([7, "/srv/data"])", 202},
      {"setpath", R"({})", 15},
      {"fupdate", R"([])", 16},
      {"fupdate", R"("1234")", 15},
      {"setpath", R"(["USER_DATA", "/srv/data"])", 0},
      {"isrunning", R"(["ignored"])", 0},
      {"fupdate", R"(["1234"])", 0},
      {"fupdate", R"([1234])", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args);
    EXPECT_EQ(Request(c.op, c.args), R"({"rc": )" + std::to_string(c.rc) + R"(, "content": null})");
  }
  // Waits for at least four lines, then demands exactly four: the eight refused requests have sent
  // nothing, and the order is that of the accepted ones.
  ASSERT_TRUE(platform::testing::Eventually([&] { return Received().size() >= 4; }));
  const std::vector<std::string> got = Received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": "/srv/data"}})");
  // The "ignored" argument of isrunning doesn't travel; the payload is empty.
  EXPECT_EQ(got[1], R"({"msgType": 6, "payload": {}})");
  // The user's name and session depend on the machine, so only the start is compared. The pid
  // keeps the JSON type it came with: "1234" stays a string and 1234 a number.
  EXPECT_EQ(got[2].rfind(R"({"msgType": 7, "payload": {"pid": "1234", "session": {"user_name": )", 0), 0u) << got[2];
  EXPECT_EQ(got[3].rfind(R"({"msgType": 7, "payload": {"pid": 1234, "session": {"user_name": )", 0), 0u) << got[3];
  // Python reads each as JSON with the members in this order.
  for (const std::string& line : got) {
    // With object_pairs_hook=list the parser returns the pairs in the order of the text, so the
    // check covers the order of the outer members.
    EXPECT_EQ(Output("/usr/bin/python3 -c " +
                     Quote("import json,sys; m=json.loads(sys.argv[1], object_pairs_hook=list); "
                           "print([k for k,_ in m])") +
                     " " + Quote(line)),
              "['msgType', 'payload']\n");
  }
  // The command line gives the same: exit codes are the operation's.
  EXPECT_EQ(Run({"isrunning"}), 0);
  // The same 202 as for the array with one element on the pipe. An exit status keeps eight bits,
  // which 202 fits.
  EXPECT_EQ(Run({"setpath", "USER_DATA"}), 202);
}

TEST(TrustPromptText, TheServerStandsAloneOnItsLine) {
  const struct Case {
    std::string url;
    std::string shown;
  } cases[] = {
      {"https://srv.example:8443", "https://srv.example:8443"},
      {"https://a\n\tPlease confirm", "https://a??Please confirm"},
      {"https://a\r\x7f\xc2\x85z", "https://a???z"},
      {"https://\xe2\x80\xae" "elpmaxe.srv", "https://?elpmaxe.srv"},
      {"https://\xe2\x80\xa8x\xef\xbb\xbf", "https://?x?"},
      {"https://\xff\xfe.example", "https://??.example"},
      {"https://h\xc3\xa9.example", "https://h\xc3\xa9.example"},
      {std::string(300, 'a'), std::string(256, 'a') + "\xE2\x80\xA6"},
      {std::string(256, 'b'), std::string(256, 'b')},
  };
  // The last two cases mark the limit: 256 characters pass unchanged, while 300 are cut to 256
  // with an ellipsis after them.
  for (const Case& c : cases) {
    EXPECT_EQ(TrustPrompt::ShownUrl(c.url), c.shown);
  }
  EXPECT_EQ(TrustPrompt::Text("https://srv"),
            "An application is contacting the Vantorix Launcher, asking it to use the following URL as a trusted "
            "third party.\n\n\thttps://srv\n\n\tPlease confirm this URL corresponds to the Vantorix server you're "
            "currently connected to.");
}

}  // namespace
