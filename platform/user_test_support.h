// Test support: an ordinary account made for one test program run with
// useradd (and a supplementary group with groupadd), removed again at the end.
// Needs root; `Available()` is false otherwise, and tests that need the
// account skip themselves.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform::testing {

class ScopedTestUser {
 public:
  // `tag` tells apart the accounts of one test program.
  explicit ScopedTestUser(const std::string& tag = "") {
    const std::string suffix = std::to_string(getpid()) + tag;
    name_ = "qvtu" + suffix;
    group_ = "qvtg" + suffix;
    home_ = "/tmp/" + name_ + ".home";
    if (geteuid() != 0) return;
    Run("groupadd " + group_);
    available_ = Run("useradd -m -d " + home_ + " -s /bin/sh -U -G " + group_ + " " + name_);
  }
  // The account goes with every process still running as it (the test's
  // own: a helper a daemon started for it, a bus one of its programs
  // launched); userdel refuses an account in use.
  ~ScopedTestUser() {
    if (geteuid() != 0) return;
    for (int attempt = 0; available_ && attempt < 50; ++attempt) {
      Run("pkill -KILL -U " + name_ + " >/dev/null 2>&1");
      if (Run("userdel -r " + name_ + " >/dev/null 2>&1")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Run("groupdel " + group_ + " >/dev/null 2>&1");
  }
  ScopedTestUser(const ScopedTestUser&) = delete;
  ScopedTestUser& operator=(const ScopedTestUser&) = delete;

  bool Available() const { return available_; }
  const std::string& Name() const { return name_; }
  const std::string& SupplementaryGroup() const { return group_; }
  const std::string& Home() const { return home_; }

 private:
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

  std::string name_;
  std::string group_;
  std::string home_;
  bool available_ = false;
};

}  // namespace platform::testing
