/*
 * Exercises the file layer on real files inside a TestFolder, and its name checks and command-line
 * quoting on tables of cases. Expected results come from independent sources where one exists:
 * std::filesystem for what is left on disk, the md5sum program for digests, and
 * platform::SplitCommandLine for quoting. Tests that need files build their own folder, so they
 * share no state and can run in any order. The clean-up tests set modification times back before
 * the call, since ages decide what is deleted. The hash tests need a shell that can find md5sum.
 */
#include "launcher/foundation/toolbox_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "launcher/foundation/toolbox_test_support.h"
#include "platform/command_line.h"

namespace {

namespace fs = std::filesystem;
using toolbox_test::ReadFile;
using toolbox_test::TestFolder;
using toolbox_test::WriteFile;

// Counts back from the file clock's own now, so a larger number means an older entry. This
// overload of last_write_time throws on failure, so the entry must already exist.
void SetModificationTime(const std::string& path, std::int64_t secondsAgo) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

// A directory iterator promises no order, so the names are sorted before tests compare them with
// fixed lists. Only the folder's own level is read; subfolders and links count as entries.
std::vector<std::string> SortedNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ToolBoxFile, ValidFileNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The table marks the edges of the device-name rule. One extension does not free a reserved name
  // (nul.tar), but two do (con.a.b); a longer word is fine (CONSOLE), and so is the digit 0
  // (COM0). The literal "a\x01" "b" is split because b is a hexadecimal digit and would otherwise
  // join the escape.
  const Case cases[] = {
      {"report.txt", true},  {"CON", false},      {"con.txt", false},   {"LPT1", false},
      {"nul.tar", false},    {"Com9", false},     {"CONSOLE", true},    {"con.a.b", true},
      {"COM0", true},        {"name.", false},    {"name ", false},     {"a:b", false},
      {"a\\b", false},       {"a/b", false},      {"a\x01" "b", false}, {"", false},
      {std::string(259, 'a'), true},              {std::string(260, 'a'), false},
      {"\xC3\xA9t\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToolBox::File::IsValidFileName(c.name), c.valid) << c.name;
  }
}

TEST(ToolBoxFile, StatusTests) {
  TestFolder folder;
  WriteFile(folder / "f", "x");
  EXPECT_TRUE(ToolBox::File::IsFile(folder / "f"));
  EXPECT_FALSE(ToolBox::File::IsDirectory(folder / "f"));
  EXPECT_TRUE(ToolBox::File::IsDirectory(folder.Path()));
  EXPECT_TRUE(ToolBox::File::IsExisting(folder / "f"));
  EXPECT_FALSE(ToolBox::File::IsExisting(folder / "missing"));
  // Here the parent is a regular file, so the path fails in a different way from a plainly missing
  // name; the answer must still be false.
  EXPECT_FALSE(ToolBox::File::IsFile(folder / "f/below"));
  EXPECT_EQ(ToolBox::File::GetSize(folder / "f"), 1u);
  EXPECT_EQ(ToolBox::File::GetSize(folder / "missing"), 0u);
  EXPECT_EQ(ToolBox::File::GetLastWriteTime(folder / "missing"), 0);
  EXPECT_GT(ToolBox::File::GetLastWriteTime(folder / "f"), 0);
  EXPECT_EQ(ToolBox::File::GetParentPath(""), "");
  // The trailing slash is ignored. std::filesystem's parent_path alone would give "/a/b" for this
  // input.
  EXPECT_EQ(ToolBox::File::GetParentPath("/a/b/"), "/a");
  EXPECT_EQ(ToolBox::File::GetParentPath("name"), "");
}

TEST(ToolBoxFile, ListAndListFileTree) {
  TestFolder folder;
  fs::create_directories(folder / "a_sub/deeper");
  fs::create_directories(folder / "b_sub");
  WriteFile(folder / "top.txt", "");
  WriteFile(folder / "a_sub/setup.exe", "");
  WriteFile(folder / "a_sub/SETUP.EXE", "");
  WriteFile(folder / "a_sub/deeper/lib.dll", "");
  WriteFile(folder / "b_sub/pkg.msi", "");

  // The first element shows that List appends to the vector instead of clearing it. The expected
  // names are compared without sorting here, so List itself has to deliver them in name order.
  std::vector<std::string> names{"kept"};
  EXPECT_TRUE(ToolBox::File::List(folder.Path(), names));
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "a_sub", "b_sub", "top.txt"}));
  names.clear();
  // A path that is a file, or that does not exist, is a success with no names; only the empty path
  // is answered false. ListFileTree differs there: it answers true for an empty path.
  EXPECT_TRUE(ToolBox::File::List(folder / "top.txt", names));
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(ToolBox::File::List(folder / "missing", names));
  EXPECT_FALSE(ToolBox::File::List("", names));

  const std::string pattern = ".+\\.(dll|exe|msi)$";
  std::vector<std::string> paths;
  EXPECT_TRUE(ToolBox::File::ListFileTree(folder.Path(), paths, pattern));
  // The order shows the walk: a folder's own matches come first, then its subfolders one after the
  // other, each in full. So setup.exe precedes deeper/lib.dll, and that precedes b_sub/pkg.msi
  // although it lies deeper. SETUP.EXE is absent because matching is case-sensitive.
  EXPECT_EQ(paths, (std::vector<std::string>{folder / "a_sub/setup.exe", folder / "a_sub/deeper/lib.dll",
                                             folder / "b_sub/pkg.msi"}));
  paths.clear();
  EXPECT_TRUE(ToolBox::File::ListFileTree(folder.Path(), paths, pattern, false, true));
  EXPECT_EQ(paths, (std::vector<std::string>{folder / "a_sub/setup.exe"}));
  paths.clear();
  // The pattern sees names only, never the folder part of a path.
  EXPECT_FALSE(ToolBox::File::ListFileTree(folder.Path(), paths, std::string("a_sub.*")));
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(ToolBox::File::ListFileTree(folder.Path(), paths, std::string("a_sub"), true));
  EXPECT_EQ(paths, (std::vector<std::string>{folder / "a_sub"}));
  paths.clear();
  EXPECT_TRUE(ToolBox::File::ListFileTree(folder / "b_sub", paths));
  EXPECT_EQ(paths, (std::vector<std::string>{folder / "b_sub/pkg.msi"}));
  // An unclosed group is not a valid regular expression; the error must come back as false and not
  // as an exception.
  EXPECT_FALSE(ToolBox::File::ListFileTree(folder.Path(), paths, std::string("(")));
  EXPECT_TRUE(ToolBox::File::ListFileTree(folder / "missing", paths));
  EXPECT_TRUE(ToolBox::File::ListFileTree("", paths));
}

TEST(ToolBoxFile, ListFileTreeWalksNoFolderLink) {
  // Two links to "." and one to a folder outside: without the rule the walk
  // would go on for ever (2^depth paths).
  TestFolder folder;
  fs::create_directories(folder / "tree/sub");
  fs::create_directories(folder / "outside");
  WriteFile(folder / "tree/sub/a.exe", "");
  WriteFile(folder / "outside/b.exe", "");
  // A relative link target is resolved from the link's own folder, so both loops name tree/sub
  // itself.
  fs::create_directory_symlink(".", folder / "tree/sub/loop1");
  fs::create_directory_symlink(".", folder / "tree/sub/loop2");
  fs::create_directory_symlink(folder / "outside", folder / "tree/away");
  std::vector<std::string> paths;
  EXPECT_TRUE(ToolBox::File::ListFileTree(folder / "tree", paths, std::string(".+\\.exe$")));
  EXPECT_EQ(paths, std::vector<std::string>{folder / "tree/sub/a.exe"});
  // With folders included, the links are listed as the folders they name.
  paths.clear();
  EXPECT_TRUE(ToolBox::File::ListFileTree(folder / "tree", paths, std::nullopt, true));
  EXPECT_EQ(paths, (std::vector<std::string>{folder / "tree/away", folder / "tree/sub", folder / "tree/sub/a.exe",
                                             folder / "tree/sub/loop1", folder / "tree/sub/loop2"}));
}

TEST(ToolBoxFile, CopyMoveDelete) {
  TestFolder folder;
  WriteFile(folder / "a", "a");
  WriteFile(folder / "b", "b");
  EXPECT_TRUE(ToolBox::File::Copy(folder / "a", folder / "sub/c"));
  EXPECT_EQ(ReadFile(folder / "sub/c"), "a");
  EXPECT_FALSE(ToolBox::File::Copy(folder / "missing", folder / "d"));
  // The refused move must leave both files alone: b keeps its content, and the next move succeeds
  // only because a is still there.
  EXPECT_FALSE(ToolBox::File::Move(folder / "a", folder / "b"));
  EXPECT_EQ(ReadFile(folder / "b"), "b");
  EXPECT_TRUE(ToolBox::File::Move(folder / "a", folder / "e"));
  EXPECT_TRUE(ToolBox::File::Delete(folder / "sub"));
  EXPECT_FALSE(fs::exists(folder / "sub"));
  EXPECT_TRUE(ToolBox::File::Delete(folder / "missing"));
}

TEST(ToolBoxFile, ReadAndWriteLines) {
  TestFolder folder;
  const std::string file = folder / "lines.txt";
  EXPECT_TRUE(ToolBox::File::WriteLines(file, {"one", "two"}, false));
  EXPECT_EQ(ReadFile(file), "one\ntwo\n");
  EXPECT_TRUE(ToolBox::File::WriteLines(file, {"three"}, true));
  // The stale element must vanish: a successful ReadLines replaces the vector's content, unlike
  // List, which appends.
  std::vector<std::string> lines{"stale"};
  EXPECT_TRUE(ToolBox::File::ReadLines(file, lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(ToolBox::File::WriteLines(file, {}, false));
  EXPECT_EQ(ReadFile(file), "");
  // An empty path is accepted and answered true, while a path whose folder is missing fails:
  // WriteLines does not create parents, though Copy does.
  EXPECT_TRUE(ToolBox::File::WriteLines("", {"x"}, false));
  EXPECT_FALSE(ToolBox::File::WriteLines(folder / "no/such/folder/f", {"x"}, false));

  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  // A newline ends a line and does not open another, so "a\n" gives one line and an empty file
  // none. A blank line in the middle is kept, and the \r of a Windows line end is dropped.
  const Case cases[] = {
      {"a\r\nb", {"a", "b"}}, {"a\n", {"a"}}, {"", {}}, {"a\n\nb\n", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    WriteFile(file, c.content);
    EXPECT_TRUE(ToolBox::File::ReadLines(file, lines));
    EXPECT_EQ(lines, c.lines) << c.content;
  }
  lines = {"untouched"};
  EXPECT_FALSE(ToolBox::File::ReadLines(folder / "missing", lines));
  EXPECT_EQ(lines, std::vector<std::string>{"untouched"});
}

// md5sum's digest of the file (an independent peer), or empty.
std::string Md5sum(const std::string& path) {
  std::string digest(32, '\0');
  FILE* pipe = ::popen(("md5sum '" + path + "'").c_str(), "r");
  // md5sum prints the 32 digits first, so a fixed read is enough. A shorter read, as when the
  // program or the file is missing, gives an empty digest that matches no real hash. The path
  // stands between single quotes in the shell command and must not contain one.
  if (pipe == nullptr || std::fread(digest.data(), 1, 32, pipe) != 32u) digest.clear();
  if (pipe != nullptr) ::pclose(pipe);
  return digest;
}

// The files "data" (`lines` numbered lines) and "empty" in the folder.
void WriteHashSamples(const TestFolder& folder, int lines, int factor) {
  std::string content;
  for (int i = 0; i < lines; ++i) {
    // The product must fit an int. The largest use here is 99999 * 7919 = 791892081, which does,
    // and makes a file of just under one million bytes.
    content += std::to_string(i * factor) + "\n";
  }
  WriteFile(folder / "data", content);
  WriteFile(folder / "empty", "");
}

TEST(ToolBoxFile, ComputeHashMatchesMd5sum) {
  TestFolder folder;
  WriteHashSamples(folder, 10000, 31);
  for (const std::string name : {"data", "empty"}) {
    std::string hash;
    ASSERT_TRUE(ToolBox::File::ComputeHash(folder / name, 1, hash));
    EXPECT_EQ(hash, Md5sum(folder / name)) << name;
  }
  std::string hash;
  EXPECT_FALSE(ToolBox::File::ComputeHash(folder / "missing", 1, hash));
  EXPECT_FALSE(ToolBox::File::ComputeHash(folder.Path(), 1, hash));
}

// The copy's digest is made from the one read of the copy: it is md5sum's
// digest of the source and of the copy, over several copy blocks and none.
TEST(ToolBoxFile, CopyAndHashGivesMd5sumOfTheCopy) {
  TestFolder folder;
  WriteHashSamples(folder, 100000, 7919);
  for (const std::string name : {"data", "empty"}) {
    std::string hash;
    ASSERT_TRUE(ToolBox::File::CopyAndHash(folder / name, folder / (name + ".copy"), hash)) << name;
    EXPECT_EQ(hash, Md5sum(folder / name)) << name;
    EXPECT_EQ(hash, Md5sum(folder / (name + ".copy"))) << name;
  }
  // No copy, no hash: a missing source, a folder, a link.
  ASSERT_EQ(::symlink((folder / "data").c_str(), (folder / "link").c_str()), 0);
  // The link leads to the readable file "data", so its refusal depends on the source being a link,
  // not on what it names.
  for (const std::string& source : {folder / "missing", folder.Path(), folder / "link"}) {
    std::string hash = "untouched";
    EXPECT_FALSE(ToolBox::File::CopyAndHash(source, folder / "out", hash)) << source;
    EXPECT_EQ(hash, "untouched") << source;
  }
}

TEST(ToolBoxFile, CommandLineQuotingRoundTrips) {
  const std::vector<std::string> items = {
      "plain",
      "C:\\Program Files\\a",
      "with space",
      "",
      "tab\there",
      "\"quoted\"",
      " \"a\" ",
      "a\\\"b",
      "a\\\\\"b",
      "a\\\\\\\"b",
      "trailing\\",
      "trailing two\\\\",
      "space and trailing\\ ",
      "x\\y\\z",
      "\\\\server\\share",
      "\"",
      "\\",
      "\\\"",
      "{\"json\": \"va\\\"lue\"}",
  };
  std::string commandLine = "program";
  for (const std::string& item : items) {
    commandLine += " " + ToolBox::File::HandlePathForCommandLine(item, '"');
  }
  const std::vector<std::string> argv = platform::SplitCommandLine(commandLine);
  // This has to be an ASSERT: the loop below indexes argv by the item count. An empty item left
  // unquoted would vanish from the line and shift all later ones; the extra one is the leading
  // "program".
  ASSERT_EQ(argv.size(), items.size() + 1) << commandLine;
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(argv[i + 1], items[i]) << commandLine;
  }
}

TEST(ToolBoxFile, CommandLineQuotingForms) {
  struct Case {
    std::string item;
    std::string handled;
  };
  // In a\\"b two backslashes precede the quote, so 2*2+1 = 5 are written before it. The backslash
  // ending "dir with space\" is doubled, or it would escape the closing quote. Those in C:\x\y
  // stand before no quote and stay single.
  const Case cases[] = {
      {"C:\\Program Files\\a", "\"C:\\Program Files\\a\""},
      {"C:\\x\\y", "C:\\x\\y"},
      {" \"a\" ", "\" \\\"a\\\" \""},
      {"", "\"\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"dir with space\\", "\"dir with space\\\\\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToolBox::File::HandlePathForCommandLine(c.item, '"'), c.handled) << c.item;
  }
  // Without enclosing quotes a trailing backslash needs no doubling; that step belongs to
  // HandlePathForCommandLine.
  EXPECT_EQ(ToolBox::File::ProcessPathForCommandLine("no quote\\", '"'), "no quote\\");
  EXPECT_EQ(ToolBox::File::ProcessPathForCommandLine("a\\\"b", '"'), "a\\\\\\\"b");
  EXPECT_EQ(ToolBox::File::ProcessPathForCommandLine("\"", '"'), "\\\"");
}

// Files f0 to f4 in `folder`, f0 the oldest (5000 s), each next one 1000 s
// younger.
void WriteFilesOfAges(TestFolder& folder) {
  for (int i = 0; i < 5; ++i) {
    const std::string name = folder / ("f" + std::to_string(i));
    WriteFile(name, "x");
    // The time is set after the write, because writing would make the file new again.
    SetModificationTime(name, 1000 * (5 - i));
  }
}

TEST(ToolBoxFile, CleanOldFilesByCount) {
  TestFolder folder;
  WriteFilesOfAges(folder);
  ToolBox::File::CleanOldFilesInFolder(folder.Path(), 3, 0.0);
  EXPECT_EQ(SortedNames(folder.Path()), (std::vector<std::string>{"f2", "f3", "f4"}));
}

// The log's clean-up names the file being written: it stays, counted as the
// newest, even when its time is the oldest of all (files moved aside within
// its second, or a clock set back).
TEST(ToolBoxFile, CleanOldFilesKeepsTheNamedEntry) {
  TestFolder folder;
  WriteFilesOfAges(folder);
  // With f0 counted as newest, the order from the oldest is f1, f2, f3, f4, f0, and the two beyond
  // three are f1 and f2. The second call has only an age limit: f3 at 2000 s exceeds 1500 and
  // goes, f4 at 1000 s stays, and f0 at 5000 s is spared by name.
  ToolBox::File::CleanOldFilesInFolder(folder.Path(), 3, 0.0, "f0");
  EXPECT_EQ(SortedNames(folder.Path()), (std::vector<std::string>{"f0", "f3", "f4"}));
  ToolBox::File::CleanOldFilesInFolder(folder.Path(), 0, 1500.0, "f0");
  EXPECT_EQ(SortedNames(folder.Path()), (std::vector<std::string>{"f0", "f4"}));
}

TEST(ToolBoxFile, CleanOldFilesSharingATime) {
  TestFolder folder;
  for (const std::string name : {"a", "b", "c", "d"}) {
    WriteFile(folder / name, "x");
    SetModificationTime(folder / name, 500);
  }
  SetModificationTime(folder / "d", 10);
  ToolBox::File::CleanOldFilesInFolder(folder.Path(), 2, 0.0);
  // Exactly two entries go, both among the equally old ones; the newest stays.
  const auto left = SortedNames(folder.Path());
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(std::find(left.begin(), left.end(), "d") != left.end());
}

TEST(ToolBoxFile, CleanOldFilesSkipsEntriesWhoseTimesCannotBeRead) {
  TestFolder folder;
  // A dangling link stands for an entry that vanished after the listing.
  fs::create_symlink(folder / "gone", folder / "a_dangling");
  for (int i = 0; i < 3; ++i) {
    WriteFile(folder / ("f" + std::to_string(i)), "x");
    SetModificationTime(folder / ("f" + std::to_string(i)), 100 * (3 - i));
  }
  // The dangling link is neither deleted nor counted. Of the three files, aged 300, 200 and 100 s,
  // the limit of one leaves f2.
  ToolBox::File::CleanOldFilesInFolder(folder.Path(), 1, 0.0);
  EXPECT_EQ(SortedNames(folder.Path()), (std::vector<std::string>{"a_dangling", "f2"}));
}

TEST(ToolBoxFile, CleanOldFilesByAgeAndNothingToClear) {
  TestFolder folder;
  WriteFile(folder / "old", "x");
  SetModificationTime(folder / "old", 2 * 86400);
  fs::create_directories(folder / "old_dir/inner");
  // The folder's time is set after inner is created, since adding an entry updates it. Its own age
  // decides: the whole tree goes even though inner is new.
  SetModificationTime(folder / "old_dir", 3 * 86400);
  WriteFile(folder / "new", "x");
  ToolBox::File::CleanOldFilesInFolder(folder.Path(), 0, 0.0);
  EXPECT_EQ(SortedNames(folder.Path()).size(), 3u);
  ToolBox::File::CleanOldFilesInFolder(folder.Path(), 0, 86400.0);
  EXPECT_EQ(SortedNames(folder.Path()), std::vector<std::string>{"new"});
  EXPECT_TRUE(fs::is_directory(folder.Path()));
  // Nothing is returned to check; the test fails here only if an exception escapes for the missing
  // folder.
  ToolBox::File::CleanOldFilesInFolder(folder / "missing", 2, 10.0);
}

}  // namespace
