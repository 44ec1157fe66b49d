#include "platform/zip_archive.h"

#include <gtest/gtest.h>

namespace {

TEST(ZipArchive, EntryNames) {
  struct Case {
    std::string name;
    std::vector<std::string> components;  // empty: refused
  };
  const Case cases[] = {
      {"a", {"a"}},
      {"a/b/c.txt", {"a", "b", "c.txt"}},
      {"a\\b\\c.txt", {"a", "b", "c.txt"}},
      {"dir/", {"dir"}},
      {"./a//b/./c", {"a", "b", "c"}},
      {"caf\xc3\xa9/men\xc3\xbc", {"caf\xc3\xa9", "men\xc3\xbc"}},
      {"ab:c", {"ab:c"}},
      {"a:b", {}},
      {"..a/b..", {"..a", "b.."}},
      {"", {}},
      {"/etc/passwd", {}},
      {"\\x", {}},
      {"C:\\x", {}},
      {"c:x", {}},
      {"..", {}},
      {"../x", {}},
      {"a/../../x", {}},
      {"a\\..\\x", {}},
      {"a/..", {}},
      {"./", {}},
      {"a\nb", {}},
      {"a\tb", {}},
      {std::string("a\0b", 3), {}},
      {"a\x7f", {}},
      {"bad\xff", {}},
      {"over\xc0\xaflong", {}},
      {"surrogate\xed\xa0\x80", {}},
      {std::string(256, 'n'), {}},
      {std::string(255, 'n'), {std::string(255, 'n')}},
  };
  const platform::ZipLimits limits;
  for (const auto& c : cases) {
    std::vector<std::string> components;
    std::string reason;
    const bool accepted = platform::SplitZipEntryName(c.name, limits, components, reason);
    EXPECT_EQ(accepted, !c.components.empty()) << c.name << ": " << reason;
    if (accepted) {
      EXPECT_EQ(components, c.components) << c.name;
    } else {
      EXPECT_FALSE(reason.empty()) << c.name;
    }
  }
}

TEST(ZipArchive, NameLengthAndDepthCaps) {
  const platform::ZipLimits limits;
  std::vector<std::string> components;
  std::string reason;
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "d/";
  EXPECT_FALSE(platform::SplitZipEntryName(deep + "f", limits, components, reason));
  EXPECT_TRUE(platform::SplitZipEntryName(deep.substr(2) + "f", limits, components, reason)) << reason;
  EXPECT_EQ(components.size(), 64u);
  std::string longName;
  for (int i = 0; i < 5; ++i) longName += std::string(250, 'n') + "/";
  EXPECT_FALSE(platform::SplitZipEntryName(longName + "f", limits, components, reason));
}

}  // namespace
