/*
 * Checks the parsing of cafs.data lists against real files in a temporary media folder. The
 * fixture writes the bytes of a list and hands out a fresh MediaContent over it, and small helpers
 * flatten the resulting tables into one string for comparison. One table-driven test covers the
 * line format, and the others cover the paths, the error lines, the size limit and the tracing.
 * The log checks search the backlog for text that the constructor or Parse should have written.
 */
#include "launcher/install/media_content_list.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/core/core_test_support.h"

namespace {

// Gives each test a medium with its first volume's inst folder already in place, so that a test
// only has to write the list itself.
class MediaContentTest : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because root_ is used right after it to build the media path.
    core_testing::CoreTest::SetUp();
    media_ = root_ + "/media_x";
    std::filesystem::create_directories(media_ + "/1/inst");
  }
  // A fresh record over a list with these bytes.
  MediaContent Over(const std::string& bytes) {
    // The file must be written before the record is built, since the constructor looks for it and
    // keeps an empty path when it is missing.
    core_testing::WriteFile(media_ + "/1/inst/cafs.data", bytes);
    return MediaContent("media_x", media_);
  }
  std::string media_;
};

std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}

// The map iterates in key order, so the expected text is sorted by key and doesn't depend on the
// order of the lines.
std::string Hashes(const MediaContent& content) {
  std::string joined;
  for (const auto& [key, hash] : content.GetCafHashes()) joined += (joined.empty() ? "" : ",") + key + "=" + hash;
  return joined;
}

std::string Sizes(const MediaContent& content) {
  std::string joined;
  for (const auto& [key, size] : content.GetCafSizes()) {
    joined += (joined.empty() ? "" : ",") + key + "=" + std::to_string(size);
  }
  return joined;
}

// Runs each list through a fresh record and compares all the results, for refused lists too: those
// rows state what was stored before the failure.
TEST_F(MediaContentTest, FieldRules) {
  struct Case {
    const char* name;
    std::string bytes;
    bool parsed;
    std::string hashes;
    std::string sizes;
    std::uint64_t total;
    std::string deltas;
    std::string tops;
  };
  // Two rows show how blanks shift fields. "a  123 DELTA" splits into a, an empty hash, 123 and
  // DELTA, so the digits become the size. "a" with five blanks gives a and empty fields, so the
  // hash is stored empty and the empty size is refused. In the row of 100000 blanks, the first
  // ends the fifth field and the other 99999 stay together as the sixth.
  const Case cases[] = {
      {"five fields", "a b 10 DELTA TOP_PRODUCT\n", true, "a=b", "a=10", 10, "a", "a"},
      {"two fields fill the hash only", "a b\n", true, "a=b", "", 0, "", ""},
      {"one field and empty lines contribute nothing", "lonely\n\na b 1\n\n", true, "a=b", "a=1", 1, "", ""},
      {"12MB reads as 12", "a b 12MB\n", true, "a=b", "a=12", 12, "", ""},
      {"CR-LF lines", "a b 1 DELTA\r\nc d 2 FULL TOP_PRODUCT\r\n", true, "a=b,c=d", "a=1,c=2", 3, "a", "c"},
      {"repeated key keeps the later hash, counts both sizes",
       "a h1 5 DELTA\na h2 7 DELTA\n", true, "a=h2", "a=7", 12, "a,a", ""},
      {"markers are case-sensitive and only traced otherwise", "a b 1 delta top_product\n", true, "a=b", "a=1", 1, "",
       ""},
      {"tabs are ordinary characters", "a\tx b 3\n", true, "a\tx=b", "a\tx=3", 3, "", ""},
      {"later fields ignored", "a b 1 DELTA TOP_PRODUCT extra more\n", true, "a=b", "a=1", 1, "a", "a"},
      {"a line of many blanks", "a b 1 DELTA TOP_PRODUCT" + std::string(100000, ' ') + "\n", true, "a=b", "a=1", 1,
       "a", "a"},
      {"five blanks in a row: an empty size", "a     \n", false, "a=", "", 0, "", ""},
      {"last line without a line end", "a b 1\nc d 2", true, "a=b,c=d", "a=1,c=2", 3, "", ""},
      {"double blank shifts a digit hash into the size", "a  123 DELTA\n", true, "a=", "a=123", 123, "a", ""},
      {"double blank shifts a hash that is no number: refused", "a  deadbeef 10\n", false, "a=", "", 0, "", ""},
      {"empty size field refused", "a b  DELTA\n", false, "a=b", "", 0, "", ""},
      {"size beyond 64 bits refused", "a b 99999999999999999999\n", false, "a=b", "", 0, "", ""},
      {"empty file refused", "", false, "", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    // A new record per row is required, because Parse adds to the tables and the total without
    // resetting them.
    MediaContent content = Over(c.bytes);
    EXPECT_EQ(content.Parse(), c.parsed) << c.name;
    EXPECT_EQ(content.IsParsed(), c.parsed) << c.name;
    EXPECT_EQ(Hashes(content), c.hashes) << c.name;
    EXPECT_EQ(Sizes(content), c.sizes) << c.name;
    EXPECT_EQ(content.GetTotalCafSize(), c.total) << c.name;
    EXPECT_EQ(Join(content.GetDeltaCafs()), c.deltas) << c.name;
    EXPECT_EQ(Join(content.GetTopProducts()), c.tops) << c.name;
  }
}

// The path is already known after construction, while IsParsed stays false until Parse has
// succeeded.
TEST_F(MediaContentTest, RootAndPath) {
  MediaContent content = Over("a b 1\n");
  EXPECT_EQ(content.GetMediaFolder(), media_);
  EXPECT_EQ(content.GetMediaName(), "media_x");
  EXPECT_EQ(content.GetCafsDataPath(), media_ + "/1/inst/cafs.data");
  EXPECT_FALSE(content.IsParsed());
}

// The constructor reports the missing list but doesn't throw. The empty path it leaves then makes
// Parse fail with a second line, which quotes an empty name.
TEST_F(MediaContentTest, MissingListIsReportedTwice) {
  MediaContent content("gone", root_ + "/gone");
  EXPECT_EQ(content.GetCafsDataPath(), "");
  EXPECT_TRUE(BacklogHas("[MediaContent::MediaContent] Invalid media folder \"" + root_ +
                         "/gone\"! cafs.data not found here: \"" + root_ + "/gone/1/inst/cafs.data\""));
  EXPECT_FALSE(content.Parse());
  EXPECT_TRUE(BacklogHas("[MediaContent::Parse] Failed to parse this cafs.data file: \"\""));
}

// Covers two different messages: a size without leading digits names the field and its key, while
// a file of no bytes is reported as empty rather than as unparsable.
TEST_F(MediaContentTest, UnparsableListIsAnErrorLine) {
  MediaContent content = Over("a b x12\n");
  EXPECT_FALSE(content.Parse());
  // The expected text stops before the exception's own wording, which depends on the standard
  // library.
  EXPECT_TRUE(BacklogHas("[MediaContent::Parse] Failed to parse this cafs.data file: \"" + media_ +
                         "/1/inst/cafs.data\" (size [x12] of the CAF [a] is not a number"));
  core_testing::WriteFile(media_ + "/1/inst/cafs.data", "");
  EXPECT_FALSE(MediaContent("media_x", media_).Parse());
  EXPECT_TRUE(BacklogHas("[MediaContent::Parse] The following cafs.data file is empty: \"" + media_ +
                         "/1/inst/cafs.data\""));
}

TEST_F(MediaContentTest, OversizedListIsRefusedUnread) {
  core_testing::WriteFile(media_ + "/1/inst/cafs.data", "a b 1\n");
  // Growing the file to one byte past the limit keeps the valid first line, so the refusal can
  // only come from the size and not from the content before the added bytes.
  std::filesystem::resize_file(media_ + "/1/inst/cafs.data", MediaContent::kMaxFileBytes + 1);
  EXPECT_FALSE(MediaContent("media_x", media_).Parse());
}

// Parses the same list under two configurations, first without and then with SUPER_LOGGER, and
// expects trace lines only from the second run.
TEST_F(MediaContentTest, TraceOnlyWithSuperLogger) {
  core_testing::WriteFile(moduleDir_ + "/launcher.conf", "");
  InitFoldersAndConfig();
  EXPECT_TRUE(Over("a b 10 DELTA TOP_PRODUCT\n").Parse());
  // This check has to come before the second parse, which writes the very line that must be absent
  // here.
  EXPECT_FALSE(BacklogHas("[MediaContent::Parse] Current line:"));
  std::filesystem::create_directories(MainData());
  core_testing::WriteFile(MainData() + "/launcher.conf", "SUPER_LOGGER\n");
  // The first configuration is dropped before the file that now names SUPER_LOGGER is read. Parse
  // asks for the setting on each call, so the next record sees the change.
  Config::ResetForTests();
  ASSERT_TRUE(Config::Init(MainData() + "/launcher.conf"));
  EXPECT_TRUE(Over("a b 10 DELTA TOP_PRODUCT\n").Parse());
  for (const char* line : {"[MediaContent::Parse] Current line: [a b 10 DELTA TOP_PRODUCT]",
                           "[MediaContent::Parse] Current split: [a, b, 10, DELTA, TOP_PRODUCT]",
                           "[MediaContent::Parse] CAF hash: [a=b]", "[MediaContent::Parse] CAF size: [a=10]<10>",
                           "[MediaContent::Parse] CAF type: [a=DELTA]", "[MediaContent::Parse] SelectPrd: [TOP_PRODUCT]<a>"}) {
    EXPECT_TRUE(BacklogHas(line)) << line;
  }
}

}  // namespace
