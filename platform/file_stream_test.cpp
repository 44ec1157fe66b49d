/*
 * Checks the translation of run-time modes from a table, then opens real streams in a temporary
 * folder. The second test follows one folder through its steps: a plain file stays,
 * delete-on-close and anonymous files leave no name, and refused calls report their error codes.
 */
#include "platform/file_stream.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(PlatformFileStream, RuntimeModesBecomeGlibcModes) {
  struct Case {
    std::string mode;
    bool valid;
    std::string translated;
    bool deleteOnClose;
  } cases[] = {
      {"r", true, "re", false},           {"rb", true, "re", false},          {"w+bD", true, "w+e", true},
      {"a+t", true, "a+e", false},        {"wx", true, "wxe", false},         {"rx", true, "re", false},
      {"rt, ccs=UTF-8", true, "re", false}, {"wbcnNSRT", true, "we", false},  {"", false, "", false},
      {"q", false, "", false},            {"+r", false, "", false},
  };
  for (const auto& c : cases) {
    std::string translated;
    // Starts true so that each expected false must have been written by the function, for rejected
    // modes too.
    bool deleteOnClose = true;
    EXPECT_EQ(platform::TranslateStreamMode(c.mode, translated, deleteOnClose), c.valid) << c.mode;
    EXPECT_EQ(translated, c.translated) << c.mode;
    EXPECT_EQ(deleteOnClose, c.deleteOnClose) << c.mode;
  }
}

TEST(PlatformFileStream, FilesOpenAndDeleteOnCloseFilesLeaveNoName) {
  std::string root;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("stream", root));
  std::FILE* stream = nullptr;
  ASSERT_FALSE(platform::OpenFileStream(root + "/plain", "wb", stream));
  std::fputs("text", stream);
  // Closing flushes the buffered text; the read below could otherwise find an empty file.
  std::fclose(stream);
  std::ifstream in(root + "/plain");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "text");

  ASSERT_FALSE(platform::OpenFileStream(root + "/gone", "w+D", stream));
  // The stream is still open here, so the name goes at opening and not at closing.
  EXPECT_FALSE(fs::exists(root + "/gone"));
  std::fclose(stream);

  ASSERT_FALSE(platform::OpenAnonymousTemporaryStream(root, "HTP", stream));
  // Only "plain" has a name in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
  std::fclose(stream);

  EXPECT_EQ(platform::OpenFileStream(root + "/missing/x", "r", stream).code, platform::kFileNotFound);
  // stream still held the pointer closed above, so null here shows that a failed open resets it.
  EXPECT_EQ(stream, nullptr);
  // The file exists, so the error can come only from the mode, which is refused before fopen is
  // reached.
  EXPECT_EQ(platform::OpenFileStream(root + "/plain", "z", stream).code, platform::kInvalidParameter);
  // Descriptor 0 is standard input; only 1 and 2 are accepted, and it is refused before any
  // duplicate is made.
  EXPECT_EQ(platform::OpenStandardStreamCopy(0, stream).code, platform::kInvalidParameter);
  fs::remove_all(root);
}

}  // namespace
