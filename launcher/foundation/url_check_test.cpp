#include "launcher/foundation/url_check.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

const std::string kDomain = "\\.example\\.com";

TEST(CheckUrl, AcceptsOnlyUrlsInsideTheBaseDomain) {
  struct Case {
    const char* url;
    bool requireHttps;
    bool accepted;
  } cases[] = {
      {"https://www.example.com", true, true},
      {"https://www.example.com/", true, true},
      {"https://www.example.com:8443/media/get?id=1#top", true, true},
      {"https://a.b-c_d.example.com?q=1", true, true},
      {"https://www.example.com#fragment", true, true},
      {"https://WWW.EXAMPLE.COM/Path", true, true},
      {"https://user1:pass2@www.example.com/", true, true},
      {"https://us.er:pw@www.example.com/", true, false},
      {"https://us-er:pw@www.example.com/", true, false},
      {"https://user@www.example.com/", true, false},
      {"https://example.com/", true, false},
      {"https://www.example.com.evil.org/", true, false},
      {"https://www.example.comx/", true, false},
      {"https://www.example.com@evil.org/", true, false},
      {"https://www.example.com:abc/", true, false},
      {"https://www.example.com:/", true, false},
      {"https://www.example.com\\evil", true, false},
      {"https://www.evil.org/?www.example.com", true, false},
      {"https://www.example.com/a\nb", true, false},
      {"https://www.example.com?a\r", true, false},
      {"https://www.example.com#\n", true, false},
      {"https://www.example.com\n/", true, false},
      {"https://www.example.com#", true, true},
      {"https://www.example.com/#?//", true, true},
      {"HTTPS://www.example.com/", true, false},
      {"http://www.example.com/", true, false},
      {" https://www.example.com/", true, false},
      {"", true, false},
      {"http://www.example.com/", false, true},
      {"HTTP://www.example.com/", false, true},
      {"https://www.example.com/", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToolBox::Security::CheckUrl(c.url, kDomain, c.requireHttps), c.accepted)
        << c.url << " https:" << c.requireHttps;
  }
}

TEST(CheckUrl, PlainHttpIsReportedWhenHttpsIsRequired) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ToolBox::Security::CheckUrl("http://www.example.com/", kDomain, true));
  std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find("[ToolBox::Security::CheckUrl] The given URL [http://www.example.com/] does not use HTTPS!"),
            std::string::npos)
      << shown;
}

TEST(CheckUrl, TheBaseDomainIsAnExpressionFragment) {
  EXPECT_THROW(ToolBox::Security::CheckUrl("https://www.example.com/", "(", true), std::regex_error);
  // An unescaped dot matches any character.
  EXPECT_TRUE(ToolBox::Security::CheckUrl("https://wwwXexample.com/", ".example.com", true));
  EXPECT_FALSE(ToolBox::Security::CheckUrl("https://wwwXexample.com/", kDomain, true));
}

TEST(CheckUrl, LongUrlsAreCappedBeforeMatching) {
  std::string atCap = "https://www.example.com/";
  atCap += std::string(ToolBox::Security::kMaxCheckedUrlLength - atCap.size(), 'a');
  EXPECT_TRUE(ToolBox::Security::CheckUrl(atCap, kDomain, true));
  EXPECT_FALSE(ToolBox::Security::CheckUrl(atCap + "a", kDomain, true));

  std::string huge = "https://" + std::string(1 << 20, 'a') + ".example.com/";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ToolBox::Security::CheckUrl(huge, kDomain, true));
  std::string hugePath = "https://www.example.com/" + std::string(1 << 20, '/');
  EXPECT_FALSE(ToolBox::Security::CheckUrl(hugePath, kDomain, true));
  std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find("[ToolBox::Security::CheckUrl] The given URL is too long (1048597 bytes, at most 8192)!"),
            std::string::npos)
      << shown.substr(0, 500);
}

}  // namespace
