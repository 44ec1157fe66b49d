/*
 * Checks how a folder entry becomes a path and how it goes to and from its JSON form. The path
 * cases have no parent and need no folder table; the JSON cases bring the table up first, because
 * a parent is written and read by its table name.
 */
#include "launcher/core/folder_entry.h"

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"
#include "launcher/foundation/json_driver.h"

namespace {

using FolderEntryTest = core_testing::CoreTest;

JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  EXPECT_TRUE(driver.Parse(text)) << text;
  return driver.GetRoot();
}

// With baseItem 0 the walk up the parents never starts, so no fixture is needed. "/a/b/" loses its
// trailing slash, while "/" keeps it because only paths longer than one character are trimmed.
TEST(FolderEntryPath, JoinsAndNormalises) {
  const struct {
    FolderEntry entry;
    std::string path;
  } cases[] = {
      {FolderEntry("", "/a/b", 0), "/a/b"},
      {FolderEntry("", "/a/b/", 0), "/a/b"},
      {FolderEntry("c", "/a/b/", 0), "/a/b/c"},
      {FolderEntry("x//y/./z", "/a", 0), "/a/x/y/z"},
      {FolderEntry("../c", "/a/b", 0), "/a/c"},
      {FolderEntry("", "/", 0), "/"},
      {FolderEntry("rel", "", 0), "rel"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.entry.GetPath(), c.path) << c.entry.baseString << " + " << c.entry.relative;
}

TEST_F(FolderEntryTest, JsonForms) {
  PointTo(base_);
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  EXPECT_EQ(FolderEntry("Media", "", FOLDER_USER_DATA_PATH).ToJson()->ToString(),
            R"({"baseItem": "USER_DATA", "baseString": null, "relative": "Media"})");
  EXPECT_EQ(FolderEntry("", "/store", 0).ToJson()->ToString(),
            R"({"baseItem": null, "baseString": "/store", "relative": null})");
  // A parent without a table name is written as null.
  EXPECT_EQ(FolderEntry("x", "", FOLDER_BASE_INSTALL_PATH).ToJson()->ToString(),
            R"({"baseItem": null, "baseString": null, "relative": "x"})");

  // "NOPE" and the lower-case "log" match no table name and give baseItem 0. The array is refused
  // before the entry is reset, so "untouched" survives.
  const struct {
    std::string json;
    bool ok;
    FolderEntry entry;
  } cases[] = {
      {R"({"baseItem": "LOG", "baseString": null, "relative": "r"})", true, FolderEntry("r", "", FOLDER_MAIN_LOG_PATH)},
      {R"({"baseString": "/s"})", true, FolderEntry("", "/s", 0)},
      {R"({"baseItem": "NOPE", "relative": 3, "baseString": ["x"]})", true, FolderEntry()},
      {R"({"baseItem": "log"})", true, FolderEntry()},
      {R"(["LOG"])", false, FolderEntry("untouched", "", 0)},
  };
  for (const auto& c : cases) {
    // Starts with relative filled, so a field that FromJson failed to clear would show in the
    // comparison.
    FolderEntry entry("untouched", "", 0);
    EXPECT_EQ(FolderEntry::FromJson(Parse(c.json), entry), c.ok) << c.json;
    EXPECT_EQ(entry, c.entry) << c.json;
  }
  FolderEntry entry;
  EXPECT_FALSE(FolderEntry::FromJson(nullptr, entry));
}

}  // namespace
