// A whole installation on the real road: curl sends "installMedia" to the
// real root daemon, which serves a user session (tools/user-session.sh) and
// has the real Tessmire of that user look the medium up at the platform's
// HTTPS stand-in, download it into the user's own media folder and start the
// installer as the user; the installer's pipe server runs as root and
// registers the product when the installer asks over its pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#if defined(ORVALON_BINARY) && defined(TESSMIRE_BINARY) && defined(MEDIACHECK_PROGRAM) && \
    defined(MEDIACHECK_TEST_PRIVATE_KEY)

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

}  // namespace

#endif
