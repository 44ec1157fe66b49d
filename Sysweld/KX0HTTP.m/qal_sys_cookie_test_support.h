// Test support of the cookie store: a private cache folder for the whole test
// program, a clean store per test, and tests run again in a child process
// (the store, the cache load and the hub switch are once per process).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_private_cookie_cache.h"
#include "platform/temp_dir.h"

namespace cookie_testing {

// The child's action, or empty in an ordinary run.
inline std::string ChildAction() {
  const char* action = std::getenv("QAL_COOKIE_CHILD");
  return action != nullptr ? action : "";
}

// Runs this test program's test `filter` in a new process with the
// environment assignments `environment` ("A=1 B=2") and QAL_COOKIE_CHILD set
// to `action`; answers the exit status (0 when the child test passed). A
// failed child's last output lines are shown.
inline int RunChild(const std::string& filter, const std::string& action, const std::string& environment = "") {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string folder;
  if (platform::MakePrivateTemporaryFolder("cookie-child-", folder)) return -1;
  const std::string output = folder + "/output";
  const std::string command = "env " + environment + " QAL_COOKIE_CHILD='" + action + "' '" + self +
                              "' --gtest_filter='" + filter + "' > '" + output + "' 2>&1";
  const int status = std::system(command.c_str());
  if (status != 0) std::system(("tail -n 40 '" + output + "' >&2").c_str());
  std::filesystem::remove_all(folder);
  return status;
}

// A store without cookies whose cache load runs again, and no cache file.
class CookieStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QALSysCookieMaster::ResetForTest();
    std::filesystem::remove(ZYLSysPrivateCookieCache::FilePath());
  }
  void TearDown() override { QALSysCookieMaster::ResetForTest(); }

  static std::string Get(const char* url, unsigned flags = kQALSysCookieRequestForm | kQALSysCookieNoImport,
                         const char* name = nullptr) {
    std::string text;
    QALSysGetCookie(url, name, &text, flags);
    return text;
  }
};

}  // namespace cookie_testing
