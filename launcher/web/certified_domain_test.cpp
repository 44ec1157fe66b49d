#include "launcher/web/certified_domain.h"

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/web/origin_rule.h"
#include "launcher/web/product_info.h"

namespace {

class CertifiedDomainTest : public core_testing::CoreTest {
 protected:
  // The restricted file beside the program holds `lines`.
  void Configure(const std::string& lines) {
    // The configuration is read once per process: start afresh.
    core_testing::ResetCore();
    FileAndFoldersManager::SetModuleDirectoryOverride(moduleDir_);
    FileAndFoldersManager::SetSystemDataFolderOverride(root_ + "/system");
    core_testing::WriteFile(moduleDir_ + "/launcher.conf", lines);
    InitFoldersAndConfig();
    Logger::ResetForTests();
  }
};

TEST_F(CertifiedDomainTest, SettingDefaultAndRefusedValues) {
  const std::string refusedLine = "[CertifiedDomain] The configured certified domain [";
  struct Case {
    std::string setting;  // "" leaves the variable unset
    std::string domain;
    std::string pattern;
    bool refused;
  };
  const Case cases[] = {
      {"", "quorvane.com", "\\.quorvane\\.com", false},
      {"CERTIFIED_DOMAIN=Platform.Example.ORG", "platform.example.org", "\\.platform\\.example\\.org", false},
      {"CERTIFIED_DOMAIN=my-corp.example", "my-corp.example", "\\.my-corp\\.example", false},
      // A single label would make every host of a top-level domain the
      // platform's; the others are no host names at all.
      {"CERTIFIED_DOMAIN=com", "quorvane.com", "\\.quorvane\\.com", true},
      {"CERTIFIED_DOMAIN=.quorvane.com", "quorvane.com", "\\.quorvane\\.com", true},
      {"CERTIFIED_DOMAIN=quorvane.com.", "quorvane.com", "\\.quorvane\\.com", true},
      {"CERTIFIED_DOMAIN=a..example", "quorvane.com", "\\.quorvane\\.com", true},
      {"CERTIFIED_DOMAIN=*.example.org", "quorvane.com", "\\.quorvane\\.com", true},
      {"CERTIFIED_DOMAIN=example.org/x", "quorvane.com", "\\.quorvane\\.com", true},
      {"CERTIFIED_DOMAIN=example.org:443", "quorvane.com", "\\.quorvane\\.com", true},
      {"CERTIFIED_DOMAIN=ex ample.org", "quorvane.com", "\\.quorvane\\.com", true},
      {"CERTIFIED_DOMAIN=.*", "quorvane.com", "\\.quorvane\\.com", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Configure(c.setting + "\n");
    EXPECT_EQ(CertifiedDomain(), c.domain);
    EXPECT_EQ(CertifiedDomainPattern(), c.pattern);
    EXPECT_EQ(BacklogHas(refusedLine), c.refused);
  }
}

// The media and monitoring services and the web pages allowed to call the
// daemon follow the one setting.
TEST_F(CertifiedDomainTest, ServiceUrlsAndOriginsFollowTheSetting) {
  struct Case {
    std::string setting;
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"", "https://media.quorvane.com/ws", true},
      {"", "https://media.example.org/ws", false},
      {"CERTIFIED_DOMAIN=example.org", "https://media.example.org/ws", true},
      {"CERTIFIED_DOMAIN=example.org", "https://media.quorvane.com/ws", false},
      {"CERTIFIED_DOMAIN=example.org", "https://media.exampleXorg/ws", false},
      {"CERTIFIED_DOMAIN=example.org", "https://media.example.org.evil.test/ws", false},
      {"CERTIFIED_DOMAIN=example.org", "http://media.example.org/ws", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.url);
    Configure(c.setting + "\n");
    EXPECT_EQ(Operations::AcceptServiceUrl(c.url, "refused"), c.accepted);
    // The same host as a page's origin.
    const std::string origin = c.url.substr(0, c.url.find('/', 8));
    EXPECT_EQ(IsAllowedOrigin(origin, {}, CertifiedDomain()), c.accepted);
  }
}

}  // namespace
