// Test support for installations through the real daemon: the daemon of a
// function test with a registry store of its own, the HTTPS stand-in of the
// platform and a medium maker whose media it serves. The stand-in's authority
// is the trust store of the daemon's program checks; the helper reaches the
// platform's hosts at the stand-in (helpers start with a clean environment:
// the settings lie beside the program).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "launcher/functions/function_daemon_test_support.h"
#include "launcher/functions/session_daemon_test_support.h"
#include "launcher/install/install_medium_test_support.h"
#include "launcher/web/service_standin_test_support.h"

namespace install_test {

// The registry store, the platform's HTTPS stand-in (in `root`/svc) and the
// medium maker of a daemon whose program folder is `bin`: the stand-in's
// authority is the trust store of the daemon's program checks.
inline void MakeStandIns(const std::string& root, const std::string& bin, const std::string& records,
                         std::unique_ptr<platform::testing::ScopedRegistryStore>& store,
                         std::unique_ptr<service_test::ServiceStandIn>& service, std::unique_ptr<MediumMaker>& media) {
  store = std::make_unique<platform::testing::ScopedRegistryStore>();
  service = std::make_unique<service_test::ServiceStandIn>(root + "/svc");
  ASSERT_TRUE(service->Ready());
  media = std::make_unique<MediumMaker>(records, root + "/svc", store->Root());
  media->MakeSigner();
  std::filesystem::copy_file(service->CaFile(), bin + "/trust.pem");
  std::filesystem::permissions(bin + "/trust.pem", std::filesystem::perms(0644));
}

class InstallDaemonFixture : public function_test::FunctionDaemonTest {
 protected:
  void SetUp() override {
    function_test::FunctionDaemonTest::SetUp();
    MakeStandIns(root_, bin_, Records(), store_, service_, media_);
    if (HasFatalFailure()) return;
    function_test::WriteFile(bin_ + "/fake_helper.env", "FAKE_HELPER_CA_FILE=" + service_->CaFile() +
                                                            "\nFAKE_HELPER_CONNECT_TO=" + service_->Address() + "\n");
    Start();
  }
  void TearDown() override {
    function_test::FunctionDaemonTest::TearDown();
    service_.reset();
    store_.reset();
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<service_test::ServiceStandIn> service_;
  std::unique_ptr<MediumMaker> media_;
};

#if defined(TESSMIRE_BINARY)
// The same, served to a real user session (tools/user-session.sh, session
// 7000) by the root daemon, whose helper is the real Tessmire of the
// session's user. Needs root: the tests skip themselves otherwise.
class InstallSessionFixture : public function_test::SessionDaemonTest {
 protected:
  void SetUp() override {
    // The daemon's store lies where it does on a system (/var/lib): in no
    // sticky folder, where the helper would take only the user's own entries.
    if (const char* tmp = std::getenv("TMPDIR")) savedTmp_ = tmp;
    setenv("TMPDIR", "/run", 1);
    function_test::SessionDaemonTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::remove(bin_ + "/Tessmire");
    platform::testing::LinkOrCopyProgram(TESSMIRE_BINARY, bin_ + "/Tessmire");
#ifdef TESSMIRE_PROMPT_BINARY
    std::filesystem::remove(bin_ + "/TessmirePrompt");
    platform::testing::LinkOrCopyProgram(TESSMIRE_PROMPT_BINARY, bin_ + "/TessmirePrompt");
#endif
    launcher_.insert(launcher_.end() - 1, {"--session", "7000", "--display", kDisplay});
    if (WithDisplay()) launcher_.insert(launcher_.end() - 1, "--xvfb");
    MakeStandIns(root_, bin_, Records(), store_, service_, media_);
    if (HasFatalFailure()) return;
    // The helper starts with a clean environment: its HTTP seams lie in the
    // root-owned file beside it.
    const std::string to = ":443:" + service_->Address();
    function_test::WriteMode(bin_ + "/Tessmire.env",
                             "ZYLLD_HTTP_CA_FILE=" + service_->CaFile() + "\nZYLLD_HTTP_CONNECT_TO=" +
                                 service_test::kMediaHost + to + "," + service_test::kMonitorHost + to + "," +
                                 service_test::kPartnerHost + to + "\n",
                             std::filesystem::perms(0644));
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

  // The start of a shell command that runs a program as the session's user
  // in the session's mount namespace, with a login's environment (and the
  // session's display with `display`).
  std::string AsUser(bool display) const {
    const auto account = platform::FindUserByName(UserName());
    if (!account) return "false ";
    const std::string uid = std::to_string(account->uid);
    return "exec nsenter -t " + std::to_string(program_->Pid()) + " -m -- setpriv --reuid=" + uid +
           " --regid=" + std::to_string(account->gid) + " --init-groups -- env -i HOME=" +
           http_test::Quote(user_->Home()) + " USER=" + UserName() +
           (display ? std::string(" DISPLAY=") + kDisplay + " XAUTHORITY=/run/user/" + uid + "/Xauthority" : "") +
           " XDG_RUNTIME_DIR=/run/user/" + uid + " XDG_SESSION_ID=7000 PATH=/usr/bin:/bin ";
  }

  // The download `name`'s owner grows it to 8 GiB with a sparse truncate
  // (grow_at_open.py, as the session's user) the moment the daemon opens it
  // for its copy into the strongbox, a 64 MiB tmpfs in the daemon's mount
  // namespace, while `request` runs; its answer. Then the copy was refused
  // for the growth (or, grown before it was measured, for the space it would
  // need), never by a full file system, and nothing is left in the
  // strongbox.
  function_test::Answer GrownWhenTheDaemonOpensIt(const std::string& name,
                                                   const std::function<function_test::Answer()>& request) {
    const std::string strongbox = bin_ + "/DataSafe";
    EXPECT_EQ(InSession("mkdir -p " + http_test::Quote(strongbox) + " && mount -t tmpfs -o size=64m,mode=0755 tmpfs " +
                        http_test::Quote(strongbox) + " && echo mounted"),
              "mounted\n");
    const auto account = platform::FindUserByName(UserName());
    if (!account) return {};
    std::string grower;
    std::thread watch([&] {
      grower = http_test::Output("python3 " + std::string(TEST_SOURCE_DIR) + "/launcher/install/grow_at_open.py " +
                                 http_test::Quote(root_ + "/data") + " " + name + " " + std::to_string(account->uid) +
                                 " " + std::to_string(account->gid) + " " + std::to_string(8ull << 30) + " 120 2>&1");
    });
    const function_test::Answer answer = request();
    watch.join();
    EXPECT_EQ(grower.rfind("grown ", 0), 0u) << grower << LogText() << HelperLog();
    EXPECT_TRUE(Logged("bytes measured when its copy began") ||
                Logged("[ToolBox::Security::PutInStrongBox] There is not enough space in the strongbox"))
        << LogText();
    EXPECT_FALSE(Logged("No space left on device")) << LogText();
    EXPECT_EQ(InSession("find " + http_test::Quote(strongbox) + " -mindepth 1"), "");
    return answer;
  }

  static std::string Owner(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? std::to_string(info.st_uid) : "none";
  }

  // The session's X display. Not one that xvfb-run picks (from :99 up) for
  // the tests run beside: the session's X server listens only on its socket
  // file in the session's private folder, but clients try the abstract
  // socket of the display's number first, which every mount namespace shares.
  static constexpr const char* kDisplay = ":7000";
  // Whether the session has an X server of its own (Xvfb on kDisplay).
  virtual bool WithDisplay() const { return false; }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<service_test::ServiceStandIn> service_;
  std::unique_ptr<MediumMaker> media_;
  std::string savedTmp_;
};
#endif

}  // namespace install_test
