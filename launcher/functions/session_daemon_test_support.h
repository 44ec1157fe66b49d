// Test support: the real root daemon serving a real user session. The daemon
// runs under tools/user-session.sh, which gives it, in a private mount
// namespace, the logind session of an account made for the test with
// useradd, and a second account that is logged in nowhere; the daemon starts
// its helper (the fake helper program) as the session's user, as it does on a
// desktop. Needs root: the tests skip themselves otherwise.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "launcher/functions/function_daemon_test_support.h"
#include "platform/user.h"
#include "platform/user_test_support.h"

namespace function_test {

class SessionDaemonTest : public FunctionDaemonTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a user session needs root";
    FunctionDaemonTest::SetUp();
    user_ = std::make_unique<platform::testing::ScopedTestUser>("a");
    other_ = std::make_unique<platform::testing::ScopedTestUser>("b");
    if (!user_->Available() || !other_->Available()) GTEST_SKIP() << "useradd failed";
    // The session's user runs the helper program in bin/ and writes its
    // records; nothing else of the test's folder is open to it.
    fs::permissions(root_, fs::perms(0711));
    // The helper finds its runtime folder in the session (XDG_RUNTIME_DIR),
    // the daemon its own in the namespace's /run/Quorvane.
    fs::remove(bin_ + "/runtime_dir");
    runtime_.clear();
    launcher_ = {"bash", std::string(TEST_SOURCE_DIR) + "/tools/user-session.sh", "--user", user_->Name(),
                 "--other", other_->Name(), "--"};
  }
  void TearDown() override {
    // The daemon (and with it the helper and the session) ends before the
    // accounts are removed.
    FunctionDaemonTest::TearDown();
    other_.reset();
    user_.reset();
  }

  const std::string& UserName() const { return user_->Name(); }
  const std::string& OtherName() const { return other_->Name(); }
  static std::uint32_t UidOf(const std::string& name) {
    const auto account = platform::FindUserByName(name);
    return account ? account->uid : 0xFFFFFFFEu;
  }

  // Runs a shell command inside the daemon's mount namespace (where the
  // session's /run/user and /run/systemd are), as root; its output.
  std::string InSession(const std::string& command) const {
    return http_test::Output("nsenter -t " + std::to_string(program_->Pid()) + " -m -- sh -c " +
                             http_test::Quote(command) + " 2>&1");
  }
  // Runs a shell command as the account `name` (its own groups only), inside
  // the daemon's mount namespace; its output, with "rc=N" as its last line.
  std::string AsAccount(const std::string& name, const std::string& command) const {
    return InSession("setpriv --reuid=" + name + " --regid=" + name + " --init-groups -- sh -c " +
                     http_test::Quote(command) + "; echo rc=$?");
  }

  std::unique_ptr<platform::testing::ScopedTestUser> user_;
  std::unique_ptr<platform::testing::ScopedTestUser> other_;
};

}  // namespace function_test
