/*
 * Checks which data folder is found for different states of the pointer file, by writing real
 * files into a private temporary folder and resolving them through the lookup functions.
 */
#include "launcher/core/data_pointer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/temp_dir.h"

namespace {

TEST(DataPointerTest, TheDaemonsDataFolderAsAProgramBesideItFindsIt) {
  std::string folder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("pointer", folder));
  const std::string pointer = folder + "/data.dir";
  struct Case {
    const char* content;  // nullptr: no pointer file
    unsigned mode;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, 0644, "/var/lib/Quorvane/Orvalon"},
      {"/srv/base\n", 0644, "/srv/base/Quorvane/Orvalon"},
      {"/srv/base\r\n", 0644, "/srv/base/Quorvane/Orvalon"},
      {"relative", 0644, folder + "/relative/Quorvane/Orvalon"},
      {"\n", 0644, "/var/lib/Quorvane/Orvalon"},
      {"/a\n/b\n", 0644, "/var/lib/Quorvane/Orvalon"},
      // A file others may change is not followed.
      {"/srv/base\n", 0666, "/var/lib/Quorvane/Orvalon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    // Each case starts without a pointer file, so the nullptr case finds none and no mode carries
    // over from the case before.
    std::filesystem::remove(pointer);
    if (c.content) {
      std::ofstream(pointer) << c.content;
      // The mode is set explicitly because the umask can strip bits at creation, such as the write
      // bits that the 0666 case needs.
      ASSERT_EQ(chmod(pointer.c_str(), c.mode), 0);
    }
    EXPECT_EQ(DaemonMainDataFolder(folder), c.expected);
  }
  // A link in its place is not followed either.
  std::filesystem::remove(pointer);
  // The same line is followed in a regular file above, so here the link makes the difference.
  std::ofstream(folder + "/elsewhere") << "/srv/base\n";
  std::filesystem::create_symlink(folder + "/elsewhere", pointer);
  std::vector<std::string> lines;
  std::string base;
  EXPECT_EQ(ReadDataPointer(folder, lines, base), DataPointer::kUntrusted);
  EXPECT_EQ(DaemonMainDataFolder(folder), "/var/lib/Quorvane/Orvalon");
  std::filesystem::remove_all(folder);
}

}  // namespace
