// The helper's start of the communication hub, with the real Tessmire and a
// Python stand-in of the hub (backbone/hub_standin.py) as "Meridock" in the
// helper's folder: which values of "ZYLCommunicationHub" start it, with which
// arguments, its restart when watched, the environment that points the
// helper's HTTP stack at it (seen by the restarted hub, which inherits it),
// and its end with the helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "backbone/hub_standin_test_support.h"
#include "backbone/tessmire_test_support.h"
#include "launcher/core/core_test_support.h"
#include "launcher/process/shared_data_test_support.h"
#include "platform/service_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

namespace fs = std::filesystem;
using hub_standin_test::ArgvOf;
using hub_standin_test::Gone;
using hub_standin_test::NumberOf;

const std::string kClient = std::string(TEST_SOURCE_DIR) + "/backbone/backbone_client.py";
const char* const kPipe = "hubtestpipe";

class HubStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const tessmire_test::Layout layout = tessmire_test::MakeLayout("hubstart");
    ASSERT_FALSE(layout.root.empty());
    root_ = layout.root;
    bin_ = layout.bin;
    rt_ = layout.rt;
    fs::create_directories(root_ + "/trace");
    // The hub beside the helper: the stand-in, with the arguments it is given
    // (its errors join the logs that failures show).
    core_testing::WriteFile(bin_ + "/Meridock", "#!/bin/sh\nexec /usr/bin/python3 '" + hub_standin_test::StandInPath() +
                                                    "' \"$@\" 2>>" + root_ + "/standin-errors.txt\n");
    fs::permissions(bin_ + "/Meridock", fs::perms(0755));
  }
  void TearDown() override {
    helper_.reset();
    // A stand-in still running ends with its parent; wait for that.
    for (const std::string& start : Starts()) Gone(NumberOf(start, "start"));
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string Record() const { return root_ + "/hub.txt"; }
  std::vector<std::string> Starts() const { return hub_standin_test::Starts(Record()); }

  // Starts "Tessmire run <pipe>" (and `extra` arguments) with the hub
  // variable `hub` (empty: unset) and the parent side's traces in a file.
  void Launch(const std::string& hub, const std::map<std::string, std::string>& environment = {},
              const std::vector<std::string>& extra = {}) {
    std::map<std::string, std::string> env = {{"ZYLLD_RUNTIME_DIR", rt_},
                                              {"QMB_TVX_TMP", root_},
                                              {"TVX_CONTEXT", ""},
                                              {"QMB_TVX_EXECTOOL", ""},
                                              {"ZYLLD_DEBUG", ""},
                                              {"ZYLCommunicationHub", hub},
                                              {"HUB_STANDIN_RECORD", Record()},
                                              {"QALTraceDir", root_ + "/trace"},
                                              {"ZYLSysTrace", "-f parent.txt ZYLSysProcess"},
                                              {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (const auto& [name, value] : environment) env[name] = value;
    std::vector<std::string> argv = {bin_ + "/Tessmire", "run", kPipe};
    argv.insert(argv.end(), extra.begin(), extra.end());
    helper_ = std::make_unique<platform::testing::StartedProgram>(argv, env, root_ + "/out", root_ + "/out");
    ASSERT_TRUE(hub_standin_test::Within30s([&] { return fs::exists(rt_ + "/" + kPipe) || helper_->Ended(); }));
    ASSERT_FALSE(helper_->Ended()) << LogText();
  }
  // Stops the helper through its pipe and waits for its end.
  void StopHelper() {
    shared_data_test::Output("/usr/bin/python3 " + kClient + " " + shared_data_test::Quote(rt_ + "/" + kPipe) +
                             " stop 2>&1");
    helper_->Wait();
  }

  // Every log and trace file under the test's folder, and the console.
  std::string LogText() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root_, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && (entry.path().extension() == ".txt" || name == "out") && name != "hub.txt") {
        text += core_testing::ReadFile(entry.path().string());
      }
    }
    return text;
  }
  bool Logged(const std::string& line) const { return LogText().find(line) != std::string::npos; }
  bool EventuallyLogged(const std::string& line) const {
    return hub_standin_test::Within30s([&] { return Logged(line); });
  }

  std::string root_;
  std::string bin_;
  std::string rt_;
  std::unique_ptr<platform::testing::StartedProgram> helper_;
};

// A value of "ZYLCommunicationHub" that starts no hub, and whether the helper
// runs in test mode.
struct NoHubCase {
  const char* what;
  std::string value;
  bool testMode;
};

void PrintTo(const NoHubCase& c, std::ostream* out) { *out << c.what; }

class NoHubTest : public HubStartTest, public ::testing::WithParamInterface<NoHubCase> {};

TEST_P(NoHubTest, NoHubIsStarted) {
  const NoHubCase& c = GetParam();
  if (c.testMode) {
    SKIP_WITHOUT_TEST_SEAMS();
    Launch(c.value, {{"TVX_CONTEXT", "hubctx"}}, {"hubctx"});
  } else {
    Launch(c.value);
    EXPECT_TRUE(EventuallyLogged("[main/startHub] ZYLCommunicationHub is not activated, so it did not start."))
        << LogText();
  }
  StopHelper();
  EXPECT_TRUE(Starts().empty());
  if (c.testMode) {
    EXPECT_FALSE(Logged("[main/startHub]")) << LogText();
  }
}

INSTANTIATE_TEST_SUITE_P(Values, NoHubTest,
                         ::testing::Values(NoHubCase{"Unset", "", false}, NoHubCase{"Port1024", "1024", false},
                                           NoHubCase{"Zero", "0", false}, NoHubCase{"OneInTestMode", "1", true}),
                         [](const ::testing::TestParamInfo<NoHubCase>& info) { return std::string(info.param.what); });

TEST_F(HubStartTest, WithOneTheHubIsWatchedRestartedAndEndsWithTheHelper) {
  Launch("1");
  ASSERT_TRUE(hub_standin_test::StartsReach(Record(), 1)) << LogText();
  const std::string first = Starts()[0];
  std::smatch match;
  const std::string argv = ArgvOf(first);
  ASSERT_TRUE(std::regex_match(argv, match,
                               std::regex(R"re(\["-Port=(\d+)", "-LoginWithUI", "--pport", "(\d+)", "--ppid", ")re" +
                                          std::to_string(helper_->Pid()) + R"re("\])re")))
      << argv;
  const std::string port = match[1];
  EXPECT_NE(port, match[2].str());
  EXPECT_TRUE(EventuallyLogged("[main/startHub] ZYLCommunicationHub should be started!")) << LogText();

  // Killed, it is started again with the same arguments.
  ASSERT_TRUE(hub_standin_test::Kill(NumberOf(first, "start")));
  ASSERT_TRUE(hub_standin_test::StartsReach(Record(), 2)) << LogText();
  const std::string second = Starts()[1];
  EXPECT_EQ(ArgvOf(second), argv);
  EXPECT_TRUE(EventuallyLogged("Kill alert received (step:3, exit:137)")) << LogText();
  EXPECT_TRUE(EventuallyLogged("Try managing RPC (step:2)")) << LogText();
  // The restarted hub inherits what the helper set for its own HTTP stack:
  // the hub as proxy, without "http_proxy".
  const std::string proxy = "http://127.0.0.1:" + port;
  EXPECT_NE(second.find("\"QALHTTP_TYPE_PROXY\": \"http=" + proxy + ";https=" + proxy + "\""), std::string::npos)
      << second;
  EXPECT_NE(second.find("\"QALHttpProxyPort\": \"" + port + "\""), std::string::npos) << second;
  EXPECT_NE(second.find("\"QALHttpProxy\": \"127.0.0.1\""), std::string::npos) << second;
  EXPECT_EQ(second.find("http_proxy"), std::string::npos) << second;

  // A helper killed outright leaves no hub behind.
  helper_->Signal(SIGKILL);
  helper_->Wait();
  EXPECT_TRUE(Gone(NumberOf(second, "start")));
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(HubStartTest, OnAFixedPortTheHubIsStartedOnceAndNotRestarted) {
  Launch("5000");
  ASSERT_TRUE(hub_standin_test::StartsReach(Record(), 1)) << LogText();
  const std::string first = Starts()[0];
  EXPECT_EQ(ArgvOf(first).rfind("[\"-Port=5000\", \"-LoginWithUI\", \"--pport\", ", 0), 0u) << first;
  EXPECT_NE(first.find("\"--ppid\", \"" + std::to_string(helper_->Pid()) + "\"]"), std::string::npos) << first;
  ASSERT_TRUE(hub_standin_test::Kill(NumberOf(first, "start")));
  EXPECT_TRUE(Gone(NumberOf(first, "start")));
  StopHelper();
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_FALSE(Logged("Kill alert received")) << LogText();
}

}  // namespace
