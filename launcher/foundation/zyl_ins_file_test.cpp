/*
 * Checks ZYLInsFile and its directory iterator against real files, folders, links and pipes. Tests
 * that need disk entries build their own under a TestFolder, run the call, then look at the disk
 * through std::filesystem rather than through the code under test alone. Failures go through
 * ThrownText and are mostly compared as whole messages, so wording, the path as the caller wrote
 * it and the final newline are all part of what is tested. After a refused copy or rename the
 * tests also check what must not have changed or appeared.
 */
#include "launcher/foundation/zyl_ins_file.h"

#include <filesystem>
#include <functional>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/foundation/toolbox_test_support.h"
#include "platform/file_system.h"

namespace {

namespace fs = std::filesystem;
using toolbox_test::ReadFile;
using toolbox_test::TestFolder;
using toolbox_test::WriteFile;

// Refusals on the reading side ("Cannot copy ...") and on the writing side ("Cannot write into
// ...") both end in this text.
const std::string NotRegular = ": it is not a regular file (a link, folder, pipe or device).\n";

// Turns an exception into a string that EXPECT_EQ can compare. A call that wrongly succeeds gives
// the marker text, which matches no expected message, so the test fails readably. Only exceptions
// derived from std::exception are caught.
std::string ThrownText(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& exception) {
    return exception.what();
  }
  return "<nothing thrown>";
}

TEST(ZYLInsFile, CopyFileKeepsContentTimesAndMode) {
  TestFolder folder;
  const std::string source = folder / "src.bin";
  std::string content(200000, '\0');
  // Since 7 is odd, the pattern passes through all 256 byte values before it repeats, so NUL and
  // bytes above 127 are copied too; content[37] is 259 cut to 3.
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 7);
  }
  WriteFile(source, content);
  // The owner's execute bit is the one looked for at the end; a newly created data file would not
  // normally have it.
  fs::permissions(source, fs::perms::owner_all | fs::perms::group_read);
  // Two days back, so a copy that merely received the current time cannot pass the comparison.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(source, old);

  // Neither "deep" nor "deep/er" exists yet, so CopyFile has to create the parent folders itself.
  const std::string destination = folder / "deep/er/dst.bin";
  ZYLInsFile::CopyFile(source, destination);
  EXPECT_EQ(ReadFile(destination), content);
  EXPECT_EQ(ZYLInsFile::GetTime(destination).lastModification, ZYLInsFile::GetTime(source).lastModification);
  EXPECT_TRUE((fs::status(destination).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST(ZYLInsFile, CopyOntoItselfIsRefused) {
  TestFolder folder;
  const std::string file = folder / "f.txt";
  WriteFile(file, "keep");
  // The same file under another spelling: comparing the raw path strings would miss it.
  const std::string otherForm = folder.Path() + "/./f.txt";
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::Copy(otherForm, file); }),
            "Cannot copy " + otherForm + " to itself.\n");
  // A hard link is a second name for the same file, so no clean-up of the path text can reveal it;
  // the files' identity has to be compared. The message still names the source as it was passed
  // in.
  fs::create_hard_link(file, folder / "link.txt");
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::Copy(folder / "link.txt", file); }),
            "Cannot copy " + (folder / "link.txt") + " to itself.\n");
  // Opening the destination for writing before the identity check would have emptied the file.
  EXPECT_EQ(ReadFile(file), "keep");
}

TEST(ZYLInsFile, CopyErrors) {
  TestFolder folder;
  const std::string missing = folder / "missing";
  // The prefix is that of GetType: the source's type is looked up first, and a missing source
  // fails before the destination is made.
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::Copy(missing, folder / "x"); }),
            "GetType - " + missing + " - No such file or directory\n");
  EXPECT_FALSE(fs::exists(folder / "x"));
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::Copy("", "x"); }), "Copy - empty source path\n");
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::Copy("x", ""); }), "Copy - empty destination path\n");
  fs::create_directory(folder / "dir");
  // CopyFile refuses a folder, while Copy accepts one and copies the whole tree.
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::CopyFile(folder / "dir", folder / "copy"); }),
            "Cannot copy " + (folder / "dir") + NotRegular);
  EXPECT_FALSE(fs::exists(folder / "copy"));
}

// A source that grows while it is copied (its owner's sparse truncate) is
// refused: the copy and what it hands to `observe` end at the size measured
// when the copy began.
TEST(ZYLInsFile, ASourceThatGrowsWhileCopiedIsRefused) {
  TestFolder folder;
  const std::string source = folder / "grows.zip";
  WriteFile(source, std::string(200000, 'g'));
  std::uint64_t observed = 0;
  // The first block handed over triggers the growth, when the size has already been measured.
  // resize_file extends the file to 8 GiB without writing data, so on a file system with sparse
  // files it takes hardly any space. Later calls only add up the sizes.
  const auto grow = [&](const char*, std::size_t size) {
    if (observed == 0) fs::resize_file(source, 8ull << 30);
    observed += size;
  };
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::CopyFile(source, folder / "copy", grow); }),
            "Cannot copy " + source + ": it grew beyond the 200000 bytes measured when its copy began.\n");
  // Exactly the measured bytes reach the observer: none is lost, and none of the zeros added by
  // the growth is passed on.
  EXPECT_EQ(observed, 200000u);
  // file_size throws for a missing file, so this also expects the partial copy to be still there
  // after the error.
  EXPECT_LE(fs::file_size(folder / "copy"), 200000u);
}

// A copy that root runs on paths a user can influence: it never blocks on a
// FIFO, never copies a device, never reads through a link and never writes
// through a link planted at the destination; each is a clear error.
TEST(ZYLInsFile, CopyTakesOnlyRegularFilesAndFollowsNoLink) {
  TestFolder folder;
  WriteFile(folder / "secret", "secret");
  WriteFile(folder / "victim", "victim");
  fs::create_directories(folder / "withfifo");
  // An ordinary file beside the pipe, so the folder holds something that can be copied as well as
  // something that must be refused.
  WriteFile(folder / "withfifo/a.txt", "a");
  // The quotes keep the path one shell word. ASSERT ends the test on failure, because the first
  // case depends on the pipe.
  ASSERT_EQ(std::system(("mkfifo '" + (folder / "withfifo/pipe") + "'").c_str()), 0);
  fs::create_directories(folder / "withlink");
  fs::create_symlink(folder / "secret", folder / "withlink/l.txt");
  fs::create_directories(folder / "src");
  WriteFile(folder / "src/f.txt", "new");
  fs::create_directories(folder / "planted");
  fs::create_symlink(folder / "victim", folder / "planted/f.txt");
  struct Case {
    std::string source;
    std::string destination;
    std::string error;
  };
  // When a folder is passed, the error names the offending entry inside it, as with
  // "withfifo/pipe". Reading /dev/zero would never reach an end, and a plain open of a pipe
  // without a writer would wait forever, so a missing check shows up as a hang. The last two cases
  // hit the same planted link, once through a tree and once directly.
  const std::vector<Case> cases = {
      {folder / "withfifo", folder / "out1", "Cannot copy " + (folder / "withfifo/pipe") + NotRegular},
      {"/dev/zero", folder / "out2", "Cannot copy /dev/zero" + NotRegular},
      {folder / "withlink", folder / "out3", "Cannot copy " + (folder / "withlink/l.txt") + NotRegular},
      {folder / "withlink/l.txt", folder / "out4", "Cannot copy " + (folder / "withlink/l.txt") + NotRegular},
      {folder / "src", folder / "planted", "Cannot write into " + (folder / "planted/f.txt") + NotRegular},
      {folder / "src/f.txt", folder / "planted/f.txt", "Cannot write into " + (folder / "planted/f.txt") + NotRegular},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThrownText([&] { ZYLInsFile::Copy(c.source, c.destination); }), c.error);
  }
  EXPECT_EQ(ReadFile(folder / "victim"), "victim");
  // The link has to survive as well: the refusal neither writes through it nor replaces it with a
  // regular file.
  EXPECT_TRUE(fs::is_symlink(folder / "planted/f.txt"));
  EXPECT_FALSE(fs::exists(folder / "out2"));
  // Only the entry is checked here, not "out3" itself, which is a plain folder that a tree copy
  // may create before it meets the link.
  EXPECT_FALSE(fs::exists(folder / "out3/l.txt"));
  EXPECT_FALSE(fs::exists(folder / "out4"));
}

TEST(ZYLInsFile, CopyNeverDescendsIntoAFolderLink) {
  TestFolder folder;
  fs::create_directories(folder / "outside");
  WriteFile(folder / "outside/private.txt", "private");
  // A link given as the source itself; the second half of the test places one inside a tree, where
  // the walk has to notice it.
  fs::create_directory_symlink(folder / "outside", folder / "dirlink");
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::Copy(folder / "dirlink", folder / "copy"); }),
            "Cannot copy " + (folder / "dirlink") + NotRegular);
  fs::create_directories(folder / "tree");
  fs::create_directory_symlink(folder / "outside", folder / "tree/inner");
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::Copy(folder / "tree", folder / "copy2"); }),
            "Cannot copy " + (folder / "tree/inner") + NotRegular);
  EXPECT_FALSE(fs::exists(folder / "copy"));
  // Following the inner link would have brought the outside file here under the copied tree.
  EXPECT_FALSE(fs::exists(folder / "copy2/inner/private.txt"));
}

TEST(ZYLInsFile, CopyTrees) {
  TestFolder folder;
  // A folder without entries must still appear at the destination. The same holds for "a/b" below,
  // which no file would cause to be created.
  fs::create_directories(folder / "empty");
  ZYLInsFile::Copy(folder / "empty", folder / "empty_copy");
  EXPECT_TRUE(fs::is_directory(folder / "empty_copy"));

  fs::create_directories(folder / "tree/a/b");
  fs::create_directories(folder / "tree/c");
  WriteFile(folder / "tree/c/f.txt", "f");
  ZYLInsFile::Copy(folder / "tree", folder / "tree_copy");
  EXPECT_TRUE(fs::is_directory(folder / "tree_copy/a/b"));
  EXPECT_EQ(ReadFile(folder / "tree_copy/c/f.txt"), "f");
}

TEST(ZYLInsFile, CreateDir) {
  TestFolder folder;
  ZYLInsFile::CreateDir(folder / "x/y/z");
  EXPECT_TRUE(fs::is_directory(folder / "x/y/z"));
  ZYLInsFile::CreateDir(folder / "x/y/z");  // an existing folder is no error
  WriteFile(folder / "file", "");
  // Two failures with different prefixes: here the path itself exists as a file, while in the next
  // check a parent is a file and the system's own error text is reported.
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::CreateDir(folder / "file"); }),
            "CreateDir - " + (folder / "file") + " is not a directory.\n");
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::CreateDir(folder / "file/sub"); }),
            "CreateDirectory - " + (folder / "file/sub") + " - Not a directory\n");
  // The final "." adds no folder of its own; "p" is what gets created.
  ZYLInsFile::CreateDir(folder / "p/.");
  EXPECT_TRUE(fs::is_directory(folder / "p"));
  // The text is a pair of single quotes with nothing between them. The path rules strip the pair,
  // so this counts as an empty path.
  EXPECT_EQ(ThrownText([] { ZYLInsFile::CreateDir("''"); }), "CreateDir - empty path\n");
  // A single relative name has no parent: nothing is created.
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked.
  fs::current_path(folder.Path());
  ZYLInsFile::CreateDir("single");
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(folder / "single"));
}

TEST(ZYLInsFile, DeleteAndTypes) {
  TestFolder folder;
  // Deleting what is not there is no error, whereas an empty path is.
  ZYLInsFile::Delete(folder / "missing");
  EXPECT_EQ(ThrownText([] { ZYLInsFile::Delete(""); }), "Delete - empty path\n");

  fs::create_directories(folder / "target/inner");
  WriteFile(folder / "target/inner/f", "x");
  fs::create_directory_symlink(folder / "target", folder / "dirlink");
  fs::create_symlink(folder / "target/inner/f", folder / "filelink");
  fs::create_symlink(folder / "nowhere", folder / "dangling");
  // A folder gives 1 and a file 2; a link adds 4, so a link to a folder gives 5 and a link to a
  // file 6. A dangling link has no target to look at and is reported as 6, not as missing.
  EXPECT_EQ(ZYLInsFile::GetType(folder / "target"), 1);
  EXPECT_EQ(ZYLInsFile::GetType(folder / "target/inner/f"), 2);
  EXPECT_EQ(ZYLInsFile::GetType(folder / "dirlink"), 5);
  EXPECT_EQ(ZYLInsFile::GetType(folder / "filelink"), 6);
  EXPECT_EQ(ZYLInsFile::GetType(folder / "dangling"), 6);
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::GetType(folder / "missing"); }),
            "GetType - " + (folder / "missing") + " - No such file or directory\n");
  EXPECT_EQ(ThrownText([] { ZYLInsFile::GetType(""); }), "GetType - empty path\n");

  // A folder link goes, its target's content stays.
  ZYLInsFile::Delete(folder / "dirlink");
  // symlink_status looks at the link itself, where a plain exists would follow it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "dirlink")));
  EXPECT_TRUE(fs::exists(folder / "target/inner/f"));
  // The folder still holds "inner/f", so Delete has to remove the content as well.
  ZYLInsFile::Delete(folder / "target");
  EXPECT_FALSE(fs::exists(folder / "target"));
}

TEST(ZYLInsFile, SizesAndExistence) {
  TestFolder folder;
  WriteFile(folder / "f", "12345");
  EXPECT_EQ(ZYLInsFile::GetFileSize(folder / "f"), 5u);
  EXPECT_TRUE(ZYLInsFile::Exists(folder / "f"));
  // Exists answers false for an empty path, where GetType and Delete throw.
  EXPECT_FALSE(ZYLInsFile::Exists(""));
  EXPECT_FALSE(ZYLInsFile::Exists(folder / "g"));
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::GetFileSize(folder / "g"); }),
            "GetFileSize - " + (folder / "g") + " does not exist.\n");
  // A folder gets its own message, apart from the one for a missing path.
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::GetFileSize(folder.Path()); }),
            "GetFileSize - " + folder.Path() + " is not a file.\n");
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::GetTime(folder / "g"); }),
            "GetTime - " + (folder / "g") + " - No such file or directory\n");
  EXPECT_TRUE(ZYLInsFile::IsDirectory(folder.Path()));
}

TEST(ZYLInsFile, RenameNeverReplaces) {
  TestFolder folder;
  WriteFile(folder / "a", "a");
  WriteFile(folder / "b", "b");
  // A plain POSIX rename would silently replace "b"; Rename must report the clash and leave both
  // files alone.
  EXPECT_EQ(ThrownText([&] { ZYLInsFile::Rename(folder / "a", folder / "b"); }),
            "MoveFile - " + (folder / "a") + " to " + (folder / "b") + " - File exists\n");
  EXPECT_EQ(ReadFile(folder / "b"), "b");
  ZYLInsFile::Rename(folder / "a", folder / "c");
  EXPECT_EQ(ReadFile(folder / "c"), "a");
  EXPECT_FALSE(fs::exists(folder / "a"));
  fs::create_directories(folder / "d1/sub");
  fs::create_directories(folder / "d2");
  // "d2" is empty, and POSIX rename allows an empty folder to be replaced, so this case needs the
  // same refusal.
  EXPECT_THROW(ZYLInsFile::Rename(folder / "d1", folder / "d2"), ZYLInsException);
  ZYLInsFile::Rename(folder / "d1", folder / "d3");
  EXPECT_TRUE(fs::is_directory(folder / "d3/sub"));
  EXPECT_EQ(ThrownText([] { ZYLInsFile::Rename("", "x"); }), "Rename - empty source path\n");
  EXPECT_EQ(ThrownText([] { ZYLInsFile::Rename("x", ""); }), "Rename - empty destination path\n");
}

TEST(ZYLInsFile, RenameAcrossFileSystemsCopiesAndDeletes) {
  TestFolder folder;
  std::error_code error;
  // /dev/shm is usually a separate memory file system. Reusing the test folder's name keeps the
  // two folders recognisable as a pair.
  const fs::path other = fs::path("/dev/shm") / fs::path(folder.Path()).filename();
  if (!fs::create_directory(other, error)) {
    GTEST_SKIP() << "no /dev/shm";
  }
  // Runs on each way out of the test, including the skip below and a failed ASSERT. The error_code
  // overload keeps remove_all from throwing file-system errors out of the destructor.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{other};
  platform::FileInfo here;
  platform::FileInfo there;
  // GetFileInfo returns an error object, so a false result means success.
  ASSERT_FALSE(platform::GetFileInfo(folder.Path(), here));
  ASSERT_FALSE(platform::GetFileInfo(other.string(), there));
  // On one device a direct rename would succeed and the copy-and-delete route would go untested.
  if (here.device == there.device) {
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  WriteFile(folder / "moved", "content");
  fs::create_directories(folder / "tree/sub");
  WriteFile(folder / "tree/sub/f", "f");
  WriteFile(other / "clash", "old");

  ZYLInsFile::Rename(folder / "moved", (other / "moved").string());
  EXPECT_EQ(ReadFile((other / "moved").string()), "content");
  EXPECT_FALSE(fs::exists(folder / "moved"));
  ZYLInsFile::Rename(folder / "tree", (other / "tree").string());
  EXPECT_EQ(ReadFile((other / "tree/sub/f").string()), "f");
  EXPECT_FALSE(fs::exists(folder / "tree"));
  WriteFile(folder / "new", "new");
  // The name is taken on the other file system. The source may be deleted only after its copy has
  // succeeded, so "new" must still exist and "clash" must keep its old content.
  EXPECT_THROW(ZYLInsFile::Rename(folder / "new", (other / "clash").string()), ZYLInsException);
  EXPECT_EQ(ReadFile((other / "clash").string()), "old");
  EXPECT_TRUE(fs::exists(folder / "new"));
}

TEST(ZYLInsFile, DirectoryIterator) {
  TestFolder folder;
  fs::create_directories(folder / "b_dir");
  WriteFile(folder / "a_file", "");
  WriteFile(folder / "c_file", "");
  std::vector<std::string> seen;
  // The doubled trailing slash must not show up in GetPath, and the kFile filter has to pass over
  // "b_dir".
  for (auto it = ZYLInsDirIterator::Open(folder.Path() + "//", ZYLInsFile::kFile); !it->AtEnd(); it->Next()) {
    seen.push_back(it->GetName() + "=" + it->GetPath());
    EXPECT_TRUE(it->IsFile());
  }
  // The vectors are compared in order, so "a_file" has to come before "c_file".
  EXPECT_EQ(seen, (std::vector<std::string>{"a_file=" + (folder / "a_file"), "c_file=" + (folder / "c_file")}));
  auto dirs = ZYLInsDirIterator::Open(folder.Path(), ZYLInsFile::kDirectory);
  ASSERT_FALSE(dirs->AtEnd());
  EXPECT_EQ(dirs->GetName(), "b_dir");
  EXPECT_TRUE(dirs->IsDirectory());
  // A missing folder gives an iterator that is already at its end; only an empty path throws.
  EXPECT_TRUE(ZYLInsDirIterator::Open(folder / "missing", 3)->AtEnd());
  EXPECT_EQ(ThrownText([] { ZYLInsDirIterator::Open("", 3); }), "FindFirstFile - Path is empty\n");
}

TEST(ZYLInsFile, StreamsAndLines) {
  TestFolder folder;
  std::ofstream out;
  ZYLInsFile::OpenOut(out, ZYLInsPath(folder / "lines.txt"));
  ASSERT_TRUE(out.is_open());
  // Three endings: CR LF, a lone LF, and a CR at the very end of the file with no LF after it.
  out << "one\r\ntwo\nthree\r";
  out.close();
  std::ifstream in;
  // Folder "x" does not exist, so the system could not resolve "x/.."; the open works only if ".."
  // is removed from the text first.
  ZYLInsFile::OpenIn(in, folder.Path() + "/x/../lines.txt");
  ASSERT_TRUE(in.is_open());
  std::vector<std::string> lines;
  std::string line;
  while (ZYLInsFile::GetLine(in, line)) {
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  std::ifstream missing;
  // A file that cannot be opened leaves the stream closed instead of throwing, so callers have to
  // test is_open.
  ZYLInsFile::OpenIn(missing, folder / "none");
  EXPECT_FALSE(missing.is_open());
}

TEST(ZYLInsFile, Split) {
  using V = std::vector<std::string>;
  // Each input runs with keepEmpty off and on to show which fields it governs: those between two
  // adjacent delimiters and the one after a final delimiter.
  EXPECT_EQ(ZYLInsFile::Split("a,b,,c", ",", false), (V{"a", "b", "c"}));
  EXPECT_EQ(ZYLInsFile::Split("a,b,,c", ",", true), (V{"a", "b", "", "c"}));
  EXPECT_EQ(ZYLInsFile::Split("a,", ",", false), (V{"a"}));
  EXPECT_EQ(ZYLInsFile::Split("a,", ",", true), (V{"a", ""}));
  EXPECT_EQ(ZYLInsFile::Split("a::b", "::", false), (V{"a", "b"}));
  // Empty text has no fields at all, even with keepEmpty, and an empty delimiter leaves the text
  // whole.
  EXPECT_EQ(ZYLInsFile::Split("", ",", true), V{});
  EXPECT_EQ(ZYLInsFile::Split("abc", "", true), (V{"abc"}));
}

TEST(ZYLInsFile, EnvironmentAndModule) {
  ZYLInsFile::SetEnv("ZYL_TOOLBOX_TEST_VAR", "value");
  EXPECT_EQ(ZYLInsFile::GetEnv("ZYL_TOOLBOX_TEST_VAR"), "value");
  ZYLInsFile::SetEnv("ZYL_TOOLBOX_TEST_VAR", "");
  // Reading gives the empty string here and for an empty name, so the result alone does not tell
  // why there is no value.
  EXPECT_EQ(ZYLInsFile::GetEnv("ZYL_TOOLBOX_TEST_VAR"), "");
  EXPECT_EQ(ZYLInsFile::GetEnv(""), "");
  // /proc/self/exe is Linux's link to the running program, which gives an independent value to
  // compare with.
  EXPECT_EQ(ZYLInsFile::GetModulePath(), fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(ZYLInsFile::GetModuleDir(), fs::canonical("/proc/self/exe").parent_path().string());
  // Code 0 stands for no error and has no text; 2 is ENOENT on Linux.
  EXPECT_EQ(ZYLInsFile::GetSystemErrorText(0), "");
  EXPECT_EQ(ZYLInsFile::GetSystemErrorText(2), "No such file or directory");
}

}  // namespace
