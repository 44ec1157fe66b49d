/*
 * Checks the ways a reinstall ends before anything is installed: no target, an unknown id, and an
 * uninstall that fails. Each case calls ReinstallInt2 directly with parsed JSON and looks at both
 * the return code and whether an answer was made. The fixture gives every test a registry store of
 * its own.
 */
#include <gtest/gtest.h>

#include <memory>

#include "launcher/core/core_test_support.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/functions/install_worker.h"
#include "launcher/install/registry.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/registry_test_support.h"

namespace {

// The registry is reset before the scoped store is made and again before it goes, so state from
// one test's store does not carry over to the next.
class ReinstallWorkerTest : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    InitFoldersAndConfig();
    Registry::ResetForTests();
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();
  }
  void TearDown() override {
    Registry::ResetForTests();
    store_.reset();
    core_testing::CoreTest::TearDown();
  }
  static JSON::ValuePtr Params(const std::string& text) {
    JSON::Driver driver;
    EXPECT_TRUE(driver.Parse(text));
    return driver.GetRoot();
  }
  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
};

// Without an installation to replace nothing is uninstalled: 230, whose
// answer has no commentary; an uninstall that fails ends the reinstall with
// its own code, and nothing is installed.
TEST_F(ReinstallWorkerTest, TheInstallationToReplaceMustBeFoundAndUninstalled) {
  const RosetteRequestInfo request = process_test::ValidRequest("reinstall-1");
  struct Case {
    const char* params;
    bool answered;  // the content slot was filled
  };
  const Case cases[] = {{R"({})", false}, {R"({"installId": "999"})", false}};
  for (const Case& c : cases) {
    JSON::ValuePtr result;
    EXPECT_EQ(FunctionalCore::ReinstallInt2(request, Params(c.params), result), 230) << c.params;
    EXPECT_EQ(result != nullptr, c.answered);
  }
  // A given path skips the id lookup, so this call gets past the 230 checks and the code comes
  // from the uninstall. "{}" shows that an answer was made but holds no "install_result".
  JSON::ValuePtr result;
  const int code = FunctionalCore::ReinstallInt2(
      request, Params(R"({"installTargetPath": "/nowhere", "processToInstallForOid": [{"process": ["A"]}]})"), result);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, 230);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ToString(), "{}");
}

}  // namespace
