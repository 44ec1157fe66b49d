/*
 * Drives Read through one file whose content, mode, owner and kind change step by step. The steps
 * depend on their order: each puts back what the one before it changed, so that a refusal has a
 * single cause. Everything after the missing-file case needs root.
 */
#include "backbone/test_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "launcher/core/core_test_support.h"

namespace fs = std::filesystem;

namespace {

// The file beside the program, in the fixture's program folder.
class TestEnvironmentFile : public core_testing::CoreTest {
 protected:
  std::string path_;
  void SetUp() override {
    CoreTest::SetUp();
    path_ = moduleDir_ + "/Tessmire.env";
  }
};

TEST_F(TestEnvironmentFile, OnlyTheHttpSeamsOfRootsOwnFileCount) {
  using Settings = std::vector<std::pair<std::string, std::string>>;
  Settings settings;
  std::string refused;
  // No file: nothing to set, nothing refused.
  EXPECT_TRUE(BackboneTestEnvironment::Read(path_, settings, refused));
  EXPECT_TRUE(settings.empty());
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and give away the file";
  // LD_PRELOAD and PATH are well-formed lines with names that are not permitted, and "noequals"
  // has no separator; none of the three may appear in the result.
  core_testing::WriteFile(path_,
                          "# seams\n\nZYLLD_HTTP_CA_FILE=/opt/t/ca.pem\nLD_PRELOAD=/tmp/x.so\nPATH=/tmp\n"
                          "ZYLLD_HTTP_CONNECT_TO=a.test:443:127.0.0.1:8443,b.test:443:127.0.0.1:9443\nnoequals\n");
  fs::permissions(path_, fs::perms(0644));
  EXPECT_TRUE(BackboneTestEnvironment::Read(path_, settings, refused)) << refused;
  EXPECT_EQ(settings, (Settings{{"ZYLLD_HTTP_CA_FILE", "/opt/t/ca.pem"},
                                {"ZYLLD_HTTP_CONNECT_TO", "a.test:443:127.0.0.1:8443,b.test:443:127.0.0.1:9443"}}));
  // Writable by others, another account's, or a link: not used at all.
  fs::permissions(path_, fs::perms(0666));
  EXPECT_FALSE(BackboneTestEnvironment::Read(path_, settings, refused));
  // The list still held two entries from the accepted read, so this shows that a refusal empties
  // it.
  EXPECT_TRUE(settings.empty());
  // With the mode restored, the owner alone causes the next refusal.
  fs::permissions(path_, fs::perms(0644));
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(BackboneTestEnvironment::Read(path_, settings, refused));
  EXPECT_NE(refused.find("not root's own"), std::string::npos) << refused;
  // The link's target is root's again with mode 0644, so only the link itself can be refused
  // below.
  ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);
  fs::rename(path_, moduleDir_ + "/real.env");
  fs::create_symlink(moduleDir_ + "/real.env", path_);
  EXPECT_FALSE(BackboneTestEnvironment::Read(path_, settings, refused));
  EXPECT_TRUE(settings.empty());
}

}  // namespace
