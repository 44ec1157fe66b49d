#include "launcher/foundation/win_registry.h"

#include <functional>

#include <gtest/gtest.h>

#include "launcher/foundation/zyl_ins_exception.h"
#include "platform/registry_test_support.h"

namespace {

using platform::RegistryHive;
using platform::RegistryView;

std::string ThrownText(const std::function<void()>& call) {
  try {
    call();
  } catch (const ZYLInsException& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(WinRegistry, ViewNames) {
  EXPECT_EQ("DoNotForceRegView", WinRegistry::RegViewToString(0));
  EXPECT_EQ("Force32RegView", WinRegistry::RegViewToString(1));
  EXPECT_EQ("Force64RegView", WinRegistry::RegViewToString(2));
  EXPECT_EQ("DoNotForceRegView", WinRegistry::RegViewToString(7));
}

TEST(WinRegistry, ReadsKeysValuesAndBothViews) {
  platform::testing::ScopedRegistryStore store;
  store.Hklm("SOFTWARE\\Vendor", "Bits", "64");
  store.String(RegistryHive::kLocalMachine, "SOFTWARE\\Vendor", "Bits", "32", RegistryView::kForce32);
  store.Hklm("SOFTWARE\\Vendor\\Sub2", "b", "");
  store.Hklm("SOFTWARE\\Vendor\\Sub1", "a", "");
  store.File(RegistryHive::kLocalMachine, "SOFTWARE\\Vendor", "Nul.regval", std::string("[STR]\nab\0cd\n", 12));

  struct Case {
    int view;
    const char* expected;
  };
  for (const Case& c : {Case{0, "64"}, Case{1, "32"}, Case{2, "64"}}) {
    std::string bits;
    WinRegistry::GetValue(WinRegistry::kLocalMachine, "SOFTWARE\\Vendor", "Bits", bits, c.view);
    EXPECT_EQ(c.expected, bits) << c.view;
  }

  WinRegistry::KeyHolder key = WinRegistry::OpenKey(2, "software\\vendor", WinRegistry::kReadOnly, 2);
  ASSERT_TRUE(key.IsOpen());
  std::vector<std::string> names{"stale"};
  EXPECT_EQ(2u, WinRegistry::GetSubkeys(key, names));
  EXPECT_EQ((std::vector<std::string>{"Sub1", "Sub2"}), names);
  EXPECT_EQ(2u, WinRegistry::GetValues(key, names));
  EXPECT_EQ((std::vector<std::string>{"Bits", "Nul"}), names);
  std::string text;
  WinRegistry::GetValue(key, "Nul", text, 2);
  EXPECT_EQ("ab", text);  // up to the first NUL

  WinRegistry::KeyHolder sub = WinRegistry::OpenKey(key, "Sub1", WinRegistry::kReadOnly, 2);
  EXPECT_EQ(1u, WinRegistry::GetValues(sub, names));
  WinRegistry::CloseKey(sub);
  EXPECT_FALSE(sub.IsOpen());
  WinRegistry::CloseKey(sub);  // closing again does nothing
}

TEST(WinRegistry, FailuresThrowTheirTexts) {
  platform::testing::ScopedRegistryStore store;
  store.Hklm("SOFTWARE\\Vendor", "Good", "x");
  store.File(RegistryHive::kLocalMachine, "SOFTWARE\\Vendor", "Bad.regval", "[BIN]\n00\n");
  const std::string notFound = platform::ErrnoText(ENOENT);

  EXPECT_EQ("OpenKey - SOFTWARE\\Missing, ReadOnly, Force32RegView - " + notFound + "\n", ThrownText([] {
              WinRegistry::OpenKey(WinRegistry::kLocalMachine, "SOFTWARE\\Missing", WinRegistry::kReadOnly, 1);
            }));
  EXPECT_EQ("OpenKey - SOFTWARE\\Vendor, ReadWrite, DoNotForceRegView - " + notFound + "\n", ThrownText([] {
              WinRegistry::OpenKey(WinRegistry::kCurrentUser, "SOFTWARE\\Vendor", WinRegistry::kReadWrite, 0);
            }));
  EXPECT_EQ("GetValue - Absent - " + notFound + "\n", ThrownText([] {
              std::string value = "unchanged";
              WinRegistry::GetValue(WinRegistry::kLocalMachine, "SOFTWARE\\Vendor", "Absent", value, 0);
            }));
  EXPECT_EQ("GetValue - Bad, Force64RegView - " + platform::ErrorText({platform::kInvalidData, 0}) + "\n",
            ThrownText([] {
              std::string value;
              WinRegistry::GetValue(WinRegistry::kLocalMachine, "SOFTWARE\\Vendor", "Bad", value, 2);
            }));
  // A value in the 32-bit view only is missing from the 64-bit one.
  store.String(RegistryHive::kLocalMachine, "SOFTWARE\\Only32", "v", "1", RegistryView::kForce32);
  EXPECT_EQ(0u, ThrownText([] {
                  std::string value;
                  WinRegistry::GetValue(WinRegistry::kLocalMachine, "SOFTWARE\\Only32", "v", value, 2);
                }).rfind("OpenKey - SOFTWARE\\Only32, ReadOnly, Force64RegView - ", 0));
}

}  // namespace
