/*
 * Runs tables of inputs through PlatformUrlOfUser and IsOpenableUrl, with no file or daemon
 * needed.
 */
#include "systray/platform_page.h"

#include <gtest/gtest.h>

namespace systray {
namespace {

// A miss has to give an empty string. The "Alice" row holds the lookup to exact case, and the
// first row covers a line end of "\r\n".
TEST(PlatformPageTest, TheUsersMemberOfTheFirstLine) {
  const struct {
    std::string file;
    std::string user;
    std::string expected;
  } cases[] = {
      {R"({"alice": "https://p.example/a", "bob": "https://p.example/b"})" "\r\n", "bob", "https://p.example/b"},
      {R"({"alice": "https://p.example/a"})", "Alice", ""},
      {R"({"alice": 12})", "alice", ""},
      {R"({"alice": null})", "alice", ""},
      {R"(["alice"])", "alice", ""},
      {"not json", "alice", ""},
      {"", "alice", ""},
      // Only the first line counts, as for the daemon.
      {"{}\n{\"alice\": \"https://p.example/a\"}", "alice", ""},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, since the rows share one check.
    SCOPED_TRACE(c.file);
    EXPECT_EQ(PlatformUrlOfUser(c.file, c.user), c.expected);
  }
}

TEST(PlatformPageTest, OnlyAbsoluteWebUrlsAreOpened) {
  const struct {
    const char* url;
    bool openable;
  } cases[] = {
      {"https://p.example/x", true},
      {"http://127.0.0.1:8080/a?b=c#d", true},
      {"HTTPS://p.example", true},
      {"file:///etc/passwd", false},
      {"-x", false},
      {"--help https://p.example", false},
      {"https:///path", false},
      {"https://", false},
      {"https://p.example/a b", false},
      {"https://p.example/\n", false},
      {"javascript://p.example/%0aalert(1)", false},
      {"p.example/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsOpenableUrl(c.url), c.openable);
  }
}

}  // namespace
}  // namespace systray
