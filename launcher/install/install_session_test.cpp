// A whole installation on the real road: curl sends "installMedia" to the
// real root daemon, which serves a user session (tools/user-session.sh) and
// has the real Tessmire of that user look the medium up at the platform's
// HTTPS stand-in, download it into the user's own media folder and start the
// installer as the user; the installer's pipe server runs as root and
// registers the product when the installer asks over its pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#if defined(ORVALON_BINARY) && defined(TESSMIRE_BINARY) && defined(MEDIACHECK_PROGRAM) && \
    defined(MEDIACHECK_TEST_PRIVATE_KEY)

#include "launcher/foundation/json_driver.h"
#include "launcher/functions/installed_products_test_support.h"
#include "launcher/functions/session_daemon_test_support.h"
#include "launcher/install/install_medium_test_support.h"
#include "launcher/web/service_standin_test_support.h"

namespace {

namespace fs = std::filesystem;

class InstallSession : public function_test::SessionDaemonTest {
 protected:
  void SetUp() override {
    // The daemon's store lies where it does on a system (/var/lib): in no
    // sticky folder, where the helper would take only the user's own entries.
    if (const char* tmp = std::getenv("TMPDIR")) savedTmp_ = tmp;
    setenv("TMPDIR", "/run", 1);
    function_test::SessionDaemonTest::SetUp();
    if (IsSkipped()) return;
    fs::remove(bin_ + "/Tessmire");
    platform::testing::LinkOrCopyProgram(TESSMIRE_BINARY, bin_ + "/Tessmire");
    launcher_.insert(launcher_.end() - 1, {"--session", "7000", "--display", ":99"});
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();
    service_ = std::make_unique<service_test::ServiceStandIn>(root_ + "/svc");
    ASSERT_TRUE(service_->Ready());
    media_ = std::make_unique<install_test::MediumMaker>(Records(), root_ + "/svc", store_->Root());
    media_->MakeSigner();
    fs::copy_file(service_->CaFile(), bin_ + "/trust.pem");
    fs::permissions(bin_ + "/trust.pem", fs::perms(0644));
    // The helper starts with a clean environment: its HTTP seams lie in the
    // root-owned file beside it.
    const std::string to = ":443:" + service_->Address();
    function_test::WriteMode(bin_ + "/Tessmire.env",
                             "ZYLLD_HTTP_CA_FILE=" + service_->CaFile() + "\nZYLLD_HTTP_CONNECT_TO=" +
                                 service_test::kMediaHost + to + "," + service_test::kMonitorHost + to + "\n",
                             fs::perms(0644));
    Start();
  }
  void TearDown() override {
    function_test::SessionDaemonTest::TearDown();
    service_.reset();
    store_.reset();
    if (savedTmp_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", savedTmp_.c_str(), 1);
    }
  }

  // The logs of the user's helper.
  std::string HelperLog() const {
    return http_test::Output("cat " + http_test::Quote(user_->Home()) + "/.local/state/Quorvane/Orvalon/logs/*/*/*/* 2>&1");
  }

  static std::string Owner(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? std::to_string(info.st_uid) : "none";
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<service_test::ServiceStandIn> service_;
  std::unique_ptr<install_test::MediumMaker> media_;
  std::string savedTmp_;
};

TEST_F(InstallSession, TheUsersHelperDownloadsAndTheInstallerRunsAsTheUser) {
  EXPECT_EQ(Listed(), "0 []\n");
  const std::string archive = media_->Make("product", install_test::Fault::kNone);
  const function_test::Answer answer = Call("installMedia", install_test::kInstallRequest);
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText() << HelperLog();
  EXPECT_EQ(Listed(), "0 ['/usr']\n");
  // The real helper of the session's user did the user's part.
  EXPECT_NE(http_test::Output("pgrep -u " + UserName() + " -f 'Tessmire run'"), "");
  const std::string uid = std::to_string(UidOf(UserName()));
  // The installer ran as the user, its pipe server as root.
  EXPECT_EQ(Owner(media_->InstallerRecord()), uid);
  EXPECT_EQ(Owner(media_->PipeServerRecord()), "0");
  EXPECT_NE(function_test::ReadFile(media_->InstallerRecord()).find("ZYLInstallerPipeName=VqInstallerAdminPipe_"),
            std::string::npos);
  // The medium came down into the user's own media folder, whole, and the
  // download's lock and temporary files are gone.
  std::string folder;
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/data")) {
    if (entry.path().filename() == "u" + uid && entry.path().parent_path().filename() == "Media") {
      folder = entry.path().string();
    }
  }
  ASSERT_FALSE(folder.empty()) << LogText();
  EXPECT_EQ(Owner(folder), uid);
  std::string left;
  for (const auto& entry : fs::directory_iterator(folder)) left += entry.path().filename().string() + " ";
  EXPECT_EQ(left.find(".lock"), std::string::npos) << left;
  EXPECT_EQ(left.find(".tmp"), std::string::npos) << left;
  bool lookedUp = false;
  for (const auto& line : service_->Requests()) lookedUp = lookedUp || line.find("::find") != std::string::npos;
  EXPECT_TRUE(lookedUp);
  EXPECT_NE(LogText().find("The user's media and CAF folders: \"" + folder + "\""), std::string::npos) << LogText();
}

// The same installation asked for by a page of the platform in the session
// user's own browser: headless Chromium runs as that user in the session,
// the page calls the daemon's functions through the daemon's served page,
// and the binding link it makes is opened with the package's "vqlaunch"
// entry as the desktop would; an installed product is then started and given
// a shortcut on the user's desktop. About a minute on a loaded machine.
using LongInstallSession = InstallSession;
TEST_F(LongInstallSession, APageInTheUsersBrowserInstallsStartsAndMakesAShortcut) {
  if (http_test::Output("command -v chromium gio") == "") GTEST_SKIP() << "needs chromium and gio";
  media_->Make("product", install_test::Fault::kNone);
  const launch_test::InstalledProducts products(root_ + "/products", *store_);
  const auto account = platform::FindUserByName(UserName());
  ASSERT_TRUE(account);
  const std::string uid = std::to_string(account->uid);
  const std::string gid = std::to_string(account->gid);
  const std::string page = root_ + "/page";
  fs::create_directories(page + "/profile");
  ASSERT_EQ(::chown((page + "/profile").c_str(), account->uid, account->gid), 0);
  // Programs run as the user in the daemon's session, with a login's
  // environment.
  const std::string asUser = "exec nsenter -t " + std::to_string(program_->Pid()) + " -m -- setpriv --reuid=" + uid +
                             " --regid=" + gid + " --init-groups -- env -i HOME=" + http_test::Quote(user_->Home()) +
                             " USER=" + UserName() + " DISPLAY=:99 XDG_RUNTIME_DIR=/run/user/" + uid +
                             " XDG_SESSION_ID=7000 PATH=/usr/bin:/bin ";
  function_test::WriteMode(page + "/chromium.sh", "#!/bin/sh\n" + asUser + "chromium \"$@\"\n", fs::perms(0755));
  std::string entry = function_test::ReadFile(std::string(TEST_SOURCE_DIR) + "/packaging/orvalon-bind.desktop");
  const std::string installed = "/usr/lib/orvalon/Tessmire";
  ASSERT_NE(entry.find(installed), std::string::npos);
  entry.replace(entry.find(installed), installed.size(), bin_ + "/Tessmire");
  function_test::WriteMode(page + "/orvalon-bind.desktop", entry, fs::perms(0644));
  function_test::WriteMode(page + "/bind.sh",
                           "#!/bin/sh\n" + asUser + "gio launch " + http_test::Quote(page + "/orvalon-bind.desktop") +
                               " \"$1\"\n",
                           fs::perms(0755));
  function_test::WriteFile(root_ + "/page.json",
                           "{\"folder\": \"" + page + "\", \"daemonPort\": " + std::to_string(port_) +
                               ", \"chromium\": \"" + page + "/chromium.sh\", \"bind\": \"" + page +
                               "/bind.sh\", \"cryptws\": \"https://crypt.example/ws\", \"calls\": [{\"id\": \"install\", \"functionName\": \"installMedia\", "
                               "\"params\": " + install_test::kInstallRequest +
                               "}, {\"id\": \"list\", \"functionName\": \"discoverAllInstall\", \"params\": {}}, "
                               "{\"id\": \"start\", \"functionName\": \"startCygnet\", \"params\": {\"instID\": \"" +
                               products.A().id + "\", \"exeName\": \"app\"}}, {\"id\": \"shortcut\", "
                               "\"functionName\": \"createShortcut\", \"params\": {\"installPath\": \"" +
                               products.A().target + "\", \"exeName\": \"app\", \"scName\": \"Product A: start?\"}}]}");
  const std::string output =
      http_test::Output("python3 " + std::string(TEST_SOURCE_DIR) + "/launcher/web/session_page_scenario.py " + root_ +
                        "/page.json " + root_ + "/page_report.json 2>&1");
  const std::string reportText = function_test::ReadFile(root_ + "/page_report.json");
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(reportText)) << output << reportText;
  const JSON::ValuePtr report = driver.GetRoot();
  ASSERT_EQ(report->GetMember("error"), nullptr) << reportText << LogText() << HelperLog();
  const JSON::ValuePtr answers = report->GetMember("answers");
  ASSERT_NE(answers, nullptr);
  const JSON::ValuePtr install = answers->GetMember("install");
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->GetMember("returnCode")->GetInt(), 0) << reportText << LogText() << HelperLog();
  const JSON::ValuePtr list = answers->GetMember("list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetMember("returnCode")->GetInt(), 0) << reportText;
  const JSON::ValuePtr listed = list->GetMember("content");
  ASSERT_NE(listed, nullptr);
  std::string targets;
  for (const auto& product : listed->GetArrayValues()) targets += product->GetMember("targetPath")->GetString() + "|";
  EXPECT_NE(targets.find("/usr|"), std::string::npos) << reportText;
  // The product's program ran as the user on the session's display.
  EXPECT_EQ(answers->GetMember("start")->GetMember("returnCode")->GetInt(), 0) << reportText << LogText();
  const std::string started = products.Records() + "/QALSTART.display";
  ASSERT_TRUE(http_test::WaitUntil([&] { return !function_test::ReadFile(started).empty(); })) << LogText();
  EXPECT_EQ(function_test::ReadFile(started), ":99\n");
  EXPECT_EQ(function_test::ReadFile(products.Records() + "/QALSTART.uid"), uid + "\n");
  // The shortcut is the user's own entry on the user's desktop, its name
  // cleaned, and desktop-file-validate takes it.
  EXPECT_EQ(answers->GetMember("shortcut")->GetMember("returnCode")->GetInt(), 0) << reportText << HelperLog();
  const std::string shortcut = user_->Home() + "/Desktop/Product A  start .desktop";
  EXPECT_EQ(Owner(shortcut), uid) << http_test::Output("ls -laR " + http_test::Quote(user_->Home()));
  EXPECT_EQ(http_test::Output("desktop-file-validate " + http_test::Quote(shortcut) + " 2>&1; echo rc=$?"), "rc=0\n");
  // The installer ran as the user, its pipe server as root.
  EXPECT_EQ(Owner(media_->InstallerRecord()), uid);
  EXPECT_EQ(Owner(media_->PipeServerRecord()), "0");
}

}  // namespace

#endif
