/*
 * Checks the folder rules by changing the environment variables that steer them; ScopedEnv undoes
 * each change when its test ends, so no test sees another's values.
 */
#include "platform/runtime_dir.h"

#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv and unsetenv may invalidate the pointer from getenv.
    // hadOld_ tells an empty variable from an absent one.
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (hadOld_) ::setenv(name_, old_.c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

TEST(RuntimeDir, OverrideWinsForEveryAccount) {
  ScopedEnv env("ZYLLD_RUNTIME_DIR", "/tmp/rt-test");
  EXPECT_EQ(platform::RuntimeDirectory(), "/tmp/rt-test");
  EXPECT_EQ(platform::RuntimeDirectoryOfUser(1000), "/tmp/rt-test");
  EXPECT_EQ(platform::NamedObjectPath("zyl_launcher_pipe"), "/tmp/rt-test/zyl_launcher_pipe");
}

TEST(RuntimeDir, DefaultsFollowTheAccount) {
  ScopedEnv env("ZYLLD_RUNTIME_DIR", nullptr);
  ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/4242");
  EXPECT_EQ(platform::RuntimeDirectoryOfUser(0), "/run/Quorvane");
  EXPECT_EQ(platform::RuntimeDirectoryOfUser(1000), "/run/user/1000/Quorvane");
  // Root does not use XDG_RUNTIME_DIR, so the expected folder depends on who runs the test.
  EXPECT_EQ(platform::RuntimeDirectory(), ::geteuid() == 0 ? "/run/Quorvane" : "/run/user/4242/Quorvane");
}

TEST(RuntimeDir, NamesThatLeaveTheFolderHaveNoPath) {
  // With a folder set, an empty path can only come from the rejected name.
  ScopedEnv env("ZYLLD_RUNTIME_DIR", "/tmp/rt-test");
  for (const char* name : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_EQ(platform::NamedObjectPath(name), "") << name;
  }
}

}  // namespace
