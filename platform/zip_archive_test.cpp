#include "platform/zip_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/disk_space.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A zip of empty files named `names`, written by libarchive.
void WriteZip(const std::string& path, const std::vector<std::string>& names) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& name : names) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, 0);
    archive_write_header(writer, entry);
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

// The work an archive's names make is bounded before anything is written:
// the central directory, the names' bytes, the folders and the folder
// look-ups (depth of every entry, summed); an archive within them unpacks.
TEST(ZipArchive, TheNamesWorkIsBounded) {
  std::string folder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("zip_limits_", folder));
  // 8 entries "m/<i>/a/b/f": 25 folders, 40 look-ups, 72 name bytes.
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("m/" + std::to_string(i) + "/a/b/f");
  const std::string archive = folder + "/names.zip";
  WriteZip(archive, names);
  struct Case {
    const char* what;
    platform::ZipLimits limits;
    const char* reason;  // empty: unpacked
  };
  platform::ZipLimits folders;
  folders.maxFolders = 20;
  platform::ZipLimits depth;
  depth.maxTotalDepth = 39;
  platform::ZipLimits bytes;
  bytes.maxTotalNameBytes = 60;
  platform::ZipLimits directory;
  directory.maxDirectoryBytes = 100;
  platform::ZipLimits enough;
  enough.maxFolders = 26;
  enough.maxTotalDepth = 40;
  const Case cases[] = {
      {"folders", folders, "more than 20 folders"},
      {"depth", depth, "entry names deeper than 39 folders in all"},
      {"name bytes", bytes, "entry names above 60 bytes in all"},
      {"directory", directory, "a central directory above 100 bytes"},
      {"within", enough, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = folder + "/target";
    platform::ZipReport report;
    const platform::Error error = platform::ExtractZipArchive(archive, target, c.limits, report);
    EXPECT_EQ(static_cast<bool>(error), *c.reason != 0) << report.reason;
    EXPECT_EQ(report.reason, c.reason);
    EXPECT_EQ(fs::exists(target + "/m/7/a/b/f"), *c.reason == 0);
    // Nothing is left beside the target either.
    if (*c.reason != 0) {
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
    fs::remove_all(target);
  }
  fs::remove_all(folder);
}

// A medium of more than 65 536 files in as many folders is ordinary: the
// default caps take it. The whole check runs over all its entries before
// anything is written; a last entry with a ".." makes it stop there, so the
// 70 000 files and folders need not be written to show it.
TEST(ZipArchive, MoreThan65536EntriesAndFoldersAreAdmitted) {
  std::string folder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("zip_many_", folder));
  std::vector<std::string> names;
  for (int i = 0; i < 70000; ++i) names.push_back("Medium/1/" + std::to_string(i) + "/f");
  names.push_back("Medium/../escape");
  const std::string archive = folder + "/many.zip";
  WriteZip(archive, names);
  const std::string target = folder + "/target";
  platform::ZipReport report;
  EXPECT_TRUE(platform::ExtractZipArchive(archive, target, platform::ZipLimits{}, report));
  EXPECT_EQ(report.reason, "a \"..\" in an entry name: \"Medium/../escape\"");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  fs::remove_all(folder);
}

// A zip of one deflated file "m/zeros" of `bytes` zero bytes: a small
// archive that declares a large unpacked size.
void WriteZipOfZeros(const std::string& path, std::size_t bytes) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "m/zeros");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes));
  archive_write_header(writer, entry);
  const std::string zeros(bytes, '\0');
  archive_write_data(writer, zeros.data(), zeros.size());
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
}

// The free space of the target's file system is checked before anything is
// written: an archive whose declared size does not fit is refused with
// kDiskFull and leaves nothing; one that fits unpacks there.
TEST(ZipArchive, TooLittleFreeSpaceIsRefusedBeforeWriting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  std::string folder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("zip_space_", folder));
  const std::string small = folder + "/small";
  fs::create_directories(small);
  const std::string big = folder + "/big.zip";
  const std::string fits = folder + "/fits.zip";
  WriteZipOfZeros(big, 2u << 20);
  WriteZipOfZeros(fits, 256u << 10);
  ASSERT_LT(fs::file_size(big), 64u << 10);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << errno;

  platform::ZipReport report;
  platform::Error error = platform::ExtractZipArchive(big, small + "/target", platform::ZipLimits{}, report);
  EXPECT_EQ(error.code, platform::kDiskFull) << report.reason;
  EXPECT_EQ(report.reason.rfind("not enough free space in \"" + small + "\": ", 0), 0u) << report.reason;
  EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 0);
  std::uint64_t available = 0;
  EXPECT_FALSE(platform::AvailableBytes(small, available));
  EXPECT_EQ(available, 1u << 20);  // not a byte was written

  error = platform::ExtractZipArchive(fits, small + "/target", platform::ZipLimits{}, report);
  EXPECT_FALSE(error) << report.reason;
  EXPECT_EQ(fs::file_size(small + "/target/m/zeros"), 256u << 10);
  ::umount2(small.c_str(), MNT_DETACH);
  fs::remove_all(folder);
}

TEST(ZipArchive, PartialUnpackNames) {
  EXPECT_TRUE(platform::IsPartialUnpackName(".1765000000.partial-Ab3dE9"));
  EXPECT_TRUE(platform::IsPartialUnpackName(".0123abcd.partial-XXXXXX"));
  EXPECT_FALSE(platform::IsPartialUnpackName("1765000000"));
  EXPECT_FALSE(platform::IsPartialUnpackName(".x.partial-short"));
  EXPECT_FALSE(platform::IsPartialUnpackName("x.partial-Ab3dE9"));
  EXPECT_FALSE(platform::IsPartialUnpackName(".partial-Ab3dE9"));
}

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
