// The real daemon in its console test mode, driven with curl through the
// "function" route: its helper (the fake helper program installed as
// Tessmire beside it) starts the installed products' programs and makes
// their shortcuts, and the installations are listed from the registry store.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <future>
#include <memory>

#include "launcher/functions/installed_products_test_support.h"
#include "launcher/web/http_test_support.h"
#include "platform/program_link_test_support.h"
#include "platform/window_message.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using http_test::Output;
using http_test::Quote;

class LaunchFunctionsHttp : public http_test::DaemonTest {
 protected:
  void SetUp() override {
    http_test::DaemonTest::SetUp();
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();  // inherited by the daemon
    products_ = std::make_unique<launch_test::InstalledProducts>(root_ + "/products", *store_);
    core_testing::WriteFile(bin_ + "/launcher.conf", "LOGLEVEL=internal\nTEST_MODE=raw\nNO_NEED_SEC\n");
    platform::testing::LinkOrCopyProgram(FAKE_HELPER_BINARY, bin_ + "/Tessmire");
    core_testing::WriteFile(bin_ + "/runtime_dir", root_ + "/rt\n");
    desktop_ = root_ + "/Desktop";
    fs::create_directories(desktop_);
    core_testing::WriteFile(bin_ + "/desktop_dir", desktop_ + "\n");
    core_testing::WriteFile(bin_ + "/received", "");
  }
  void TearDown() override {
    http_test::DaemonTest::TearDown();
    products_.reset();
    store_.reset();
  }

  // The answer's body to a call of `function` with `params` (JSON text).
  std::string Call(const std::string& function, const std::string& params) {
    const std::string arg = R"({"functionName": ")" + function + R"(", "params": )" + params + "}";
    const std::string answer =
        http_test::Curl("-d 'version=3.1&rosetteId=" + std::string(kRosetteId) + "&cryptws=https%3A%2F%2Fc.example' " +
                        "-d " + Quote("arg=" + PercentEncoded(arg)) + " " + Url("function"));
    const std::size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? answer : answer.substr(body + 4);
  }
  // Every byte but letters and digits as %XX, as the pages' encoding does
  // it (curl's own form encoding writes a blank as "+", which is no blank
  // for the daemon).
  static std::string PercentEncoded(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
      if (std::isalnum(c)) {
        encoded += static_cast<char>(c);
      } else {
        encoded += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    return encoded;
  }
  // The return code that begins an answer, with a line end ("?" when the
  // answer is no return-code object).
  static std::string CodeOf(const std::string& answer) {
    const std::string head = "{\"returnCode\": ";
    if (answer.rfind(head, 0) != 0) return "?\n";
    return answer.substr(head.size(), answer.find(',') - head.size()) + "\n";
  }

  // What the helper was sent for the action, each item's "cmd" as JSON text.
  std::vector<std::string> Sent(const std::string& action) {
    std::vector<std::string> found;
    for (const std::string& line : core_testing::ReadLines(bin_ + "/received")) {
      const std::string marker = "{\"action\": \"" + action + "\", \"cmd\": ";
      const std::size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      const std::size_t end = line.find("]", at);
      found.push_back(line.substr(at + marker.size(), end + 1 - at - marker.size()));
    }
    return found;
  }

  template <class Condition>
  static bool WaitUntil(Condition done) {
    return http_test::WaitUntil(done);
  }

  static constexpr const char* kRosetteId = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<launch_test::InstalledProducts> products_;
  std::string desktop_;
};

// As the daemon decides it: booted with systemd, and logind keeps seats.
bool LogindRuns() { return fs::exists("/run/systemd/system") && fs::exists("/run/systemd/seats"); }

TEST_F(LaunchFunctionsHttp, StartsShortcutsAndDirectStart) {
  if (LogindRuns()) GTEST_SKIP() << "the daemon would look for the user's session at a seat";
  Start();
  setenv("ZYLLD_RUNTIME_DIR", (root_ + "/rt").c_str(), 1);
  platform::Error error;
  const auto tray = platform::WindowMessageReceiver::Listen(platform::WindowSocketPath("VqLauncherTray"), error);
  unsetenv("ZYLLD_RUNTIME_DIR");
  ASSERT_TRUE(tray);
  const auto& a = products_->A();
  const auto& b = products_->B();

  // startCygnetinstall, with the environment copy: the QALSTART vector.
  EXPECT_EQ(CodeOf(Call("startCygnetinstall", R"({"instID": ")" + a.id +
                                                  R"(", "exeName": "app", "envString": {"A": 5, "B": true, "N": null}})")),
            "0\n");
  std::string folder, copy;
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/data")) {
    if (entry.path().filename().string().rfind("qalenv_default.", 0) == 0) {
      folder = entry.path().parent_path().string();
      copy = entry.path().filename().string();
    }
  }
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(products_->ChangerCalls(), (Args{"-e|" + copy + "|-d|" + folder + "|-var|A=5|",
                                             "-e|" + copy + "|-d|" + folder + "|-var|B=true|",
                                             "-e|" + copy + "|-d|" + folder + "|-var|N=null|-new|"}));
  const std::string launcher = a.OsdsRoot() + "/code/bin/QALSTART";
  EXPECT_EQ(Sent("Execute"), (Args{"[\"" + launcher + "\", \"-run\", \"app\", \"-env\", \"" + copy +
                                   "\", \"-direnv\", \"" + folder + "\", \"-nowindow\"]"}));
  ASSERT_TRUE(WaitUntil([&] { return !products_->Recorded("QALSTART").empty(); }));
  EXPECT_EQ(products_->Recorded("QALSTART"),
            (Args{launcher, "-run", "app", "-env", copy, "-direnv", folder, "-nowindow"}));
  platform::WindowMessage message;
  ASSERT_FALSE(tray->Receive(message, nullptr, 60000));
  EXPECT_EQ(message.message, 1035u);

  // The shortcut, through the helper's mkshortcut.
  for (const char* function : {"createShortcut", "createShortcutFromCygnetInstall"}) {
    const std::string name = std::string("Shortcut ") + function;
    EXPECT_EQ(CodeOf(Call(function, R"({"installPath": ")" + a.target + R"(", "exeName": "app", "scName": ")" + name +
                                        R"("})")),
              "0\n");
    const std::string entry = core_testing::ReadFile(desktop_ + "/" + name + ".desktop");
    EXPECT_NE(entry.find("\nExec=\"" + launcher + "\" \"-run\" \"app\" \"-nowindow\"\n"), std::string::npos) << entry;
  }
  EXPECT_EQ(Sent("mkshortcut").size(), 2u);

  // startCygnet in direct mode starts the named program itself.
  EXPECT_EQ(CodeOf(Call("startCygnet", R"({"instID": ")" + b.id +
                                           R"(", "exeName": "app", "nativeLauncherName": "none", "argString": "-x 1"})")),
            "0\n");
  ASSERT_TRUE(WaitUntil([&] { return !products_->Recorded("app").empty(); }));
  EXPECT_EQ(products_->Recorded("app"), (Args{b.OsdsRoot() + "/code/bin/app", "-x", "1"}));

  // File arguments: the file holds the content; a name with a separator is
  // refused. (The record of the start before is gone first: this one has as
  // many arguments.)
  fs::remove(products_->Records() + "/app.args");
  EXPECT_EQ(CodeOf(Call("startCygnet", R"({"instID": ")" + b.id + R"(", "exeName": "app", "nativeLauncherName":
                                           "none", "fileArgStrings": [{"name": "-in", "content": "data"}]})")),
            "0\n");
  ASSERT_TRUE(WaitUntil([&] { return products_->Recorded("app").size() == 3; }));
  const Args withFile = products_->Recorded("app");
  EXPECT_EQ(withFile[1], "-in");
  EXPECT_EQ(core_testing::ReadFile(withFile[2]), "data\n");
  const std::string refused = Call("startCygnet", R"({"instID": ")" + b.id +
                                                      R"(", "exeName": "app", "fileArgStrings": [{"name": "../x", "content": "data"}]})");
  EXPECT_EQ(CodeOf(refused), "137\n") << refused;
}

// Each failure code comes back through the route, from one row.
TEST_F(LaunchFunctionsHttp, FailureCodes) {
  if (LogindRuns()) GTEST_SKIP() << "the daemon would look for the user's session at a seat";
  Start();
  const auto& a = products_->A();
  const auto& b = products_->B();
  const std::string idA = R"("instID": ")" + a.id + R"(", )";
  const std::string qalstartB = b.OsdsRoot() + "/code/bin/QALSTART";
  fs::rename(qalstartB, qalstartB + ".gone");
  struct Case {
    std::string params;
    std::string code;
  };
  const Case cases[] = {
      {R"({"instID": "12345", "exeName": "app"})", "120"},
      {R"({"exeName": "app"})", "121"},
      {"{" + idA + R"("exeName": "app", "nativeLauncherName": "cmd"})", "124"},
      {"{" + idA + R"("exeName": "nothere"})", "125"},
      {R"({"instID": ")" + b.id + R"(", "exeName": "app"})", "126"},
      {"{" + idA + R"("exeName": "app", "fileArgStrings": {}})", "136"},
      {"{" + idA + R"("exeName": "app", "fileArgStrings": [{"name": "a/b", "content": "c"}]})", "137"},
      {"{" + idA + R"("exeName": "app", "dirEnv": "/nonexistent", "qalEnvFileName": "Env.txt"})", "141"},
      {"{" + idA + R"("installPath": "/elsewhere", "exeName": "app"})", "143"},
  };
  for (const Case& c : cases) {
    const std::string answer = Call("startCygnetinstall", c.params);
    EXPECT_EQ(CodeOf(answer), c.code + "\n") << c.params << "\n" << answer;
  }
  EXPECT_TRUE(Sent("Execute").empty());
}

// Two starts of one installation at once: one starts, the other answers 109;
// afterwards the installation can be started again.
TEST_F(LaunchFunctionsHttp, ConcurrentStartsGiveOneStart) {
  if (LogindRuns()) GTEST_SKIP() << "the daemon would look for the user's session at a seat";
  Start();
  const std::string params = R"({"instID": ")" + products_->A().id + R"(", "exeName": "app", "envString": {"WAIT": 1}})";
  auto first = std::async(std::launch::async, [&] { return CodeOf(Call("startCygnetinstall", params)); });
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(products_->Records() + "/waiting"); }));
  EXPECT_EQ(CodeOf(Call("startCygnetinstall", params)), "109\n");
  core_testing::WriteFile(products_->Records() + "/go", "");
  EXPECT_EQ(first.get(), "0\n");
  EXPECT_EQ(Sent("Execute").size(), 1u);
  EXPECT_EQ(CodeOf(Call("startCygnetinstall", params)), "0\n");
  EXPECT_EQ(Sent("Execute").size(), 2u);
}

// The listing: each record in its own form, read by Python's json.
TEST_F(LaunchFunctionsHttp, DiscoverAllInstall) {
  if (LogindRuns()) GTEST_SKIP() << "the daemon would look for the user's session at a seat";
  Start();
  const auto& b = products_->B();
  const std::string script =
      "import json,sys; a=json.load(sys.stdin); "
      "print(a['returnCode'], [(o['shortName'], o['id'], o['targetPath'], o['Trusted']) for o in a['content']])";
  const auto listed = [&](const std::string& params) {
    return Output("printf %s " + Quote(Call("discoverAllInstall", params)) + " | python3 -c " + Quote(script));
  };
  EXPECT_EQ(listed("{}"), "0 [('Inst A', '" + products_->A().id + "', '" + products_->A().target +
                              "', False), ('instB', '" + b.id + "', '" + b.target + "', True)]\n");
  EXPECT_EQ(listed(R"({"level": "R2", "instType": "Lite"})"),
            "0 [('instB', '" + b.id + "', '" + b.target + "', True)]\n");
  EXPECT_EQ(listed(R"({"instID": 5})"), listed("{}"));
  EXPECT_EQ(listed(R"({"installPath": "/nowhere"})"), "0 []\n");

  // The content is exactly the records' form.
  std::vector<CygnetInstall> found;
  Registry::FindInstall(found, "", "", b.target, "");
  ASSERT_EQ(found.size(), 1u);
  const std::string answer = Call("discoverAllInstall", R"({"installPath": ")" + b.target + R"("})");
  EXPECT_NE(answer.find("\"content\": [" + found[0].ToJSON()->ToString() + "]"), std::string::npos) << answer;
}

}  // namespace
