/*
 * Checks the lookup on one text that mixes both quote styles, escapes, a carriage return, a
 * comment, an empty value and a repeated key.
 */
#include "platform/os_release.h"

#include <gtest/gtest.h>

namespace {

TEST(OsRelease, ValuesAreReadAsTheShellReadsThem) {
  const std::string content =
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID='12'\r\n"
      "ID=debian\n"
      "QUOTED=\"say \\\"hi\\\" \\$x\"\n"
      "# NAME=comment\n"
      "ID_LIKE=\n"
      "ID=last";
  EXPECT_EQ(platform::OsReleaseValue(content, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(platform::OsReleaseValue(content, "VERSION_ID"), "12");
  EXPECT_EQ(platform::OsReleaseValue(content, "ID"), "last");
  EXPECT_EQ(platform::OsReleaseValue(content, "QUOTED"), "say \"hi\" $x");
  EXPECT_EQ(platform::OsReleaseValue(content, "ID_LIKE"), "");
  EXPECT_EQ(platform::OsReleaseValue(content, "VERSION"), "");
  // Reads the real system, so the machine running the test needs an os-release file.
  EXPECT_FALSE(platform::ReadOsRelease().empty());
}

}  // namespace
