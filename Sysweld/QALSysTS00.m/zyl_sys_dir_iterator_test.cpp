/*
 * Checks folder walking against real files made in a temporary folder. Most tests build a
 * ZYLSysPath, open an iterator on it and step until it equals the folder's end iterator, then
 * compare the paths, result codes, state and count with what was created. Two tests also ask a
 * Python child process to read the same folder, which gives an answer that does not depend on the
 * code under test. The last test calls ZYLSysNtDirEnum directly, the layer that turns a folder
 * text into a path and reads raw names.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_dir_iterator.h"

#include <algorithm>
#include <clocale>
#include <locale.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/zyl_sys_path_impl.h"
#include "platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so no test sees another's files. The static helpers
// use EXPECT rather than ASSERT because ASSERT needs a function returning void.
class ZYLSysDirIteratorTest : public ::testing::Test {
 protected:
  // The returned error tests true on failure, so ASSERT_FALSE stops the test before anything is
  // created under an unset root_.
  void SetUp() override { ASSERT_FALSE(platform::MakePrivateTemporaryFolder("zyldir", root_)); }
  // The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string At(const std::string& relative) const { return root_ + "/" + relative; }
  // The temporary stream is destroyed at the end of the statement, so the file is closed and
  // exists on disk when this returns.
  static void Touch(const std::string& path) { std::ofstream(path, std::ios::binary) << "x"; }
  static ZYLSysPath Path(const std::string& text) {
    ZYLSysPath path;
    EXPECT_EQ(path.BuildFromUTF8(text), S_OK) << text;
    return path;
  }
  // Walks the folder and gives the entry paths in the order delivered.
  static std::vector<std::string> Walk(ZYLSysPath& folder, const std::string& pattern,
                                       const ZYLSysDirIteratorOptions* options, ZYLSysResult* opened = nullptr) {
    std::vector<std::string> entries;
    int error = 0;
    auto it = folder.OpenDirIterator(pattern, options, &error);
    if (opened != nullptr) *opened = error;
    const auto end = folder.DirEnd();
    // The guard bounds the loop should the iterator never reach its end; it lies well above the
    // 10000 entries of the largest folder walked here.
    for (int guard = 0; !ZYLSysDirIterator::Equals(it.get(), end.get()) && guard < 100000; ++guard) {
      ZYLSysPath entry;
      EXPECT_EQ(ZYLSysDirIterator::Get(it.get(), entry), S_OK);
      entries.push_back(entry.ToUTF8());
      // The result can be dropped: both the end (state 1) and a read error (state -1) compare
      // equal to the end iterator and stop the loop.
      ZYLSysDirIterator::Next(it.get());
    }
    ZYLSysDirIterator::Release(it);
    EXPECT_EQ(it, nullptr);
    return entries;
  }
  // Gives the command's standard output, or an empty string when the pipe cannot be opened; the
  // exit status is not looked at, so callers judge by the text.
  static std::string Run(const std::string& command) {
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t got = 0;
      while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
      ::pclose(pipe);
    }
    return output;
  }

  std::string root_;
};

// With nothing but "." and ".." to read, the first Advance runs straight to the end, so Open turns
// the no-more-files code into S_FALSE and the count stays 0.
TEST_F(ZYLSysDirIteratorTest, AnEmptyFolderEndsAtOnce) {
  fs::create_directory(At("empty"));
  ZYLSysPath folder = Path(At("empty"));
  int error = 0;
  auto it = folder.DirBegin(&error);
  EXPECT_EQ(error, S_FALSE);
  EXPECT_EQ(it->State(), 1);
  EXPECT_EQ(it->Count(), 0);
  EXPECT_TRUE(ZYLSysDirIterator::Equals(it.get(), folder.DirEnd().get()));
  // The end stays the end.
  EXPECT_EQ(ZYLSysDirIterator::Next(it.get()), ZYLSysPathNoMoreFiles);
  EXPECT_EQ(it->State(), 1);
}

TEST_F(ZYLSysDirIteratorTest, PatternsSelectTheNamesFnmatchSelects) {
  fs::create_directory(At("cards"));
  // On Linux "?", ":" and "[" are legal in file names, so "a?b" here is a real name; the pattern
  // "a?b" must find both it and "a:b".
  const std::vector<std::string> names = {
      "appcard.1.2", "AppCard.3.4", "APPCARD.x",  "appcard",   "other.txt", "UPPER.TXT", "[x]y",
      "xy",          "a?b",         "a:b",        ".hidden",   "\xC3\xBC.txt", "b",      "sub.d",
  };
  for (const auto& name : names) Touch(At("cards/" + name));
  fs::create_directory(At("cards/appcard.folder"));
  const std::vector<std::string> patterns = {"", "*", "appcard.*", "*.txt", "a?b", "[x]*", "*card*", "?", "a:b", "none*"};

  // Python's own walk and matching: case-insensitively, and with the exact
  // check on top ("[" is a plain character in these patterns).
  std::ofstream(At("expect.py")) << R"(import os, sys, fnmatch
folder = sys.argv[1]
for pattern in sys.argv[2:]:
    p = pattern.replace('[', '[[]')
    for entry in os.scandir(folder):
        n = entry.name
        if pattern == '' or fnmatch.fnmatchcase(n.lower(), p.lower()):
            print('0', pattern, n, sep='\t')
            if pattern == '' or fnmatch.fnmatchcase(n, p):
                print('1', pattern, n, sep='\t')
)";
  // The single quotes keep the shell from expanding "*", "?" and "[" and let the empty pattern
  // arrive as an argument of its own; no pattern may therefore contain a single quote.
  std::string command = "python3 " + At("expect.py") + " '" + At("cards") + "'";
  for (const auto& pattern : patterns) command += " '" + pattern + "'";
  std::istringstream pythonOutput(Run(command));
  // A multiset ignores the order of entries but still shows one delivered twice. Each line is the
  // matchCase value, the pattern and the name, separated by tabs.
  std::multiset<std::string> expected;
  for (std::string line; std::getline(pythonOutput, line);) expected.insert(line);
  // Without this, a Python that failed to start would show up only as a confusing mismatch further
  // down.
  ASSERT_FALSE(expected.empty());

  std::multiset<std::string> walked;
  ZYLSysPath folder = Path(At("cards"));
  for (const std::uint8_t matchCase : {0, 1}) {
    ZYLSysDirIteratorOptions options;
    options.matchCase = matchCase;
    for (const auto& pattern : patterns) {
      for (const auto& entry : Walk(folder, pattern, &options)) {
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix before it is cut off.
        ASSERT_EQ(entry.rfind(At("cards/"), 0), 0u) << entry;
        walked.insert(std::to_string(matchCase) + "\t" + pattern + "\t" + entry.substr(At("cards/").size()));
      }
    }
  }
  EXPECT_EQ(walked, expected);
  // The Linux case folding in the walk: appcard.* finds the three spellings and the folder.
  ZYLSysDirIteratorOptions defaults;
  // The four are appcard.1.2, AppCard.3.4, APPCARD.x and appcard.folder; plain "appcard" lacks the
  // dot.
  EXPECT_EQ(Walk(folder, "appcard.*", &defaults).size(), 4u);
}

// A pattern selects the same names before and after the language set-up:
// "?" is one character of UTF-8 and case folding covers letters beyond
// ASCII, whatever locale the process or the thread has at the time.
TEST_F(ZYLSysDirIteratorTest, PatternsMatchTheSameWhateverTheLocale) {
  fs::create_directory(At("names"));
  // The bytes C3 A9 are a small e with acute and C3 89 its capital. "cafxy.txt" has two characters
  // after "caf", so "caf?.txt" would wrongly accept it if "?" could take two.
  for (const char* name : {"caf\xc3\xa9.txt", "CAF\xc3\x89.TXT", "cafe.txt", "\xc3\x89T\xc3\x89.log", "cafxy.txt"}) {
    Touch(At("names/") + name);
  }
  ZYLSysPath folder = Path(At("names"));
  const auto walk = [&](const std::string& pattern, std::uint8_t matchCase) {
    ZYLSysDirIteratorOptions options;
    options.matchCase = matchCase;
    std::set<std::string> found;
    for (const auto& entry : Walk(folder, pattern, &options)) found.insert(entry.substr(At("names/").size()));
    return found;
  };
  const auto all = [&] {
    return std::vector<std::set<std::string>>{walk("caf?.txt", 0), walk("caf?.txt", 1), walk("?t?.LOG", 0),
                                              walk("*\xc3\xa9*", 0)};
  };
  // In the order of the calls in all(): matchCase 1 drops only the capital spelling, and the last
  // two sets need folding of the accented letter or of "LOG".
  const std::vector<std::set<std::string>> expected = {
      {"caf\xc3\xa9.txt", "CAF\xc3\x89.TXT", "cafe.txt"},
      {"caf\xc3\xa9.txt", "cafe.txt"},
      {"\xc3\x89T\xc3\x89.log"},
      {"caf\xc3\xa9.txt", "CAF\xc3\x89.TXT", "\xc3\x89T\xc3\x89.log"},
  };
  // The process as it starts: the "C" locale, no thread locale.
  const locale_t threadLocale = uselocale(LC_GLOBAL_LOCALE);
  // Copied into a string because a later setlocale call may overwrite the buffer it returns.
  const std::string global = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  const auto underC = all();
  std::setlocale(LC_ALL, "C.UTF-8");
  const auto underUtf8 = all();
  // Both locales are restored before the comparisons, so later tests in this process start from
  // the settings found here.
  std::setlocale(LC_ALL, global.c_str());
  uselocale(threadLocale);
  EXPECT_EQ(underC, expected);
  EXPECT_EQ(underUtf8, expected);
}

// A folder that fails IsDirectory gives E_FAIL before the pattern is looked at, while a refused
// pattern on a real folder gives E_INVALIDARG from the enumerator. A colon is allowed, so "a:*"
// merely matches nothing and gives S_FALSE.
TEST_F(ZYLSysDirIteratorTest, RefusedPatternsAndFoldersThatAreNone) {
  fs::create_directory(At("folder"));
  Touch(At("folder/a"));
  Touch(At("file"));
  struct Case {
    std::string folder;
    std::string pattern;
    ZYLSysResult result;
  } cases[] = {
      {At("folder"), "a\\b", E_INVALIDARG}, {At("folder"), "x/*", E_INVALIDARG}, {At("folder"), "a|b", E_INVALIDARG},
      {At("folder"), "<*", E_INVALIDARG},   {At("folder"), "*>", E_INVALIDARG},  {At("folder"), "\"a", E_INVALIDARG},
      {At("folder"), "\x01", E_INVALIDARG}, {At("folder"), "\x7F", E_INVALIDARG}, {At("folder"), "a:*", S_FALSE},
      {At("folder"), "a", S_OK},            {At("file"), "*", E_FAIL},           {At("missing"), "*", E_FAIL},
      {"http://example.invalid/x", "*", E_FAIL}, {std::string("\x01\x02\\x", 4), "*", E_FAIL},
  };
  for (const auto& c : cases) {
    // Path expects S_OK even for the URL and the marker text: such a path can be built, and only
    // opening the walk refuses it.
    ZYLSysPath folder = Path(c.folder);
    ZYLSysResult opened = 0;
    const auto entries = Walk(folder, c.pattern, nullptr, &opened);
    EXPECT_EQ(opened, c.result) << c.folder << " " << c.pattern;
    EXPECT_EQ(entries.size(), c.result == S_OK ? 1u : 0u) << c.folder << " " << c.pattern;
  }
}

TEST_F(ZYLSysDirIteratorTest, TenThousandEntriesAreWalkedCompletely) {
  fs::create_directory(At("many"));
  std::set<std::string> made;
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "entry-" + std::to_string(i);
    Touch(At("many/" + name));
    made.insert(At("many/" + name));
  }
  ZYLSysPath folder = Path(At("many"));
  const auto entries = Walk(folder, "", nullptr);
  // The size catches an entry delivered twice, which the set comparison below would hide; the set
  // catches a missing or foreign one.
  EXPECT_EQ(entries.size(), 10000u);
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), made);
  EXPECT_EQ(Run("python3 -c 'import os,sys; print(sum(1 for _ in os.scandir(sys.argv[1])))' " + At("many")), "10000\n");
}

TEST_F(ZYLSysDirIteratorTest, EntriesAddedAndRemovedDuringTheWalkDoNotDisturbIt) {
  fs::create_directory(At("busy"));
  for (int i = 0; i < 500; ++i) Touch(At("busy/old-" + std::to_string(i)));
  ZYLSysPath folder = Path(At("busy"));
  auto it = folder.DirBegin();
  const auto end = folder.DirEnd();
  std::set<std::string> seen;
  int added = 0;
  for (int guard = 0; !ZYLSysDirIterator::Equals(it.get(), end.get()) && guard < 100000; ++guard) {
    ZYLSysPath entry;
    if (ZYLSysDirIterator::Get(it.get(), entry) == S_OK) {
      EXPECT_TRUE(seen.insert(entry.ToUTF8()).second) << entry.ToUTF8();
    }
    if (added < 500) Touch(At("busy/new-" + std::to_string(added++)));
    // Removal runs from the top down: step 0 removes old-499 and step 499 removes old-0. From step
    // 500 the names repeat, and removing a missing file just returns false.
    fs::remove(At("busy/old-" + std::to_string(499 - guard % 500)));
    ZYLSysDirIterator::Next(it.get());
  }
  // State 1 shows that the walk ran out of entries; a read error would also have ended the loop,
  // but with state -1.
  EXPECT_EQ(it->State(), 1);
  // Whether readdir reports a file added or removed meanwhile is left open, so only bounds hold:
  // at most 500 old and 500 new names.
  EXPECT_GE(seen.size(), 1u);
  EXPECT_LE(seen.size(), 1000u);
}

TEST_F(ZYLSysDirIteratorTest, ARelativeFolderIsWalkedFromTheCurrentFolder) {
  fs::create_directories(At("rel/inner"));
  Touch(At("rel/inner/one"));
  const fs::path saved = fs::current_path();
  fs::current_path(root_);
  ZYLSysPath folder = Path("rel/inner");
  const auto entries = Walk(folder, "", nullptr);
  // The current folder belongs to the whole process and must stay changed until the walk is over,
  // since the relative text is resolved when the folder is opened.
  fs::current_path(saved);
  EXPECT_EQ(entries, std::vector<std::string>{"rel/inner/one"});
}

// Advance keeps the failure to build a path in entryResult_ and still counts the entry, so Get
// reports the error while Next carries on.
TEST_F(ZYLSysDirIteratorTest, AnEntryWhoseNameIsNotUtf8IsReportedAndTheWalkGoesOn) {
  fs::create_directory(At("mixed"));
  Touch(At("mixed/good"));
  Touch(At("mixed/bad\xFF"));
  ZYLSysPath folder = Path(At("mixed"));
  auto it = folder.DirBegin();
  const auto end = folder.DirEnd();
  std::vector<ZYLSysResult> results;
  for (; !ZYLSysDirIterator::Equals(it.get(), end.get()); ZYLSysDirIterator::Next(it.get())) {
    ZYLSysPath entry;
    results.push_back(ZYLSysDirIterator::Get(it.get(), entry));
  }
  // The file system decides which file comes first; sorting puts the negative E_INVALIDARG before
  // S_OK.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<ZYLSysResult>{E_INVALIDARG, S_OK}));
  EXPECT_EQ(it->Count(), 2);
}

TEST_F(ZYLSysDirIteratorTest, IteratorsCompareByFolderStateOptionsPatternAndCount) {
  fs::create_directory(At("f"));
  fs::create_directory(At("g"));
  Touch(At("f/1"));
  Touch(At("f/2"));
  Touch(At("g/1"));
  ZYLSysPath f = Path(At("f"));
  ZYLSysPath g = Path(At("g"));
  auto a = f.DirBegin();
  auto b = f.DirBegin();
  auto other = g.DirBegin();
  ZYLSysDirIteratorOptions exact;
  exact.matchCase = 1;
  auto withOptions = f.OpenDirIterator("", &exact);
  // "*" selects the same entries as the empty pattern, but Equals compares the pattern texts, so
  // the two walks differ.
  auto withPattern = f.OpenDirIterator("*", nullptr);
  EXPECT_TRUE(ZYLSysDirIterator::Equals(a.get(), b.get()));
  EXPECT_FALSE(ZYLSysDirIterator::Equals(a.get(), other.get()));
  EXPECT_FALSE(ZYLSysDirIterator::Equals(a.get(), withOptions.get()));
  EXPECT_FALSE(ZYLSysDirIterator::Equals(a.get(), withPattern.get()));
  // The folder holds two files, so b is still walking afterwards and differs from a only by its
  // count, 2 against 1.
  ZYLSysDirIterator::Next(b.get());
  EXPECT_FALSE(ZYLSysDirIterator::Equals(a.get(), b.get()));
  // Opening again on the first entry of the same walk changes nothing.
  EXPECT_EQ(a->Open(f.Impl(), "", nullptr), S_OK);
  EXPECT_EQ(a->Count(), 1);
  // A not-opened iterator, a failed one, the end and a null one count as ended.
  int error = E_FAIL;
  // A failure already stored in error keeps the walk from being opened: the value stays and the
  // iterator remains at state -1.
  auto notOpened = f.OpenDirIterator("", nullptr, &error);
  EXPECT_EQ(error, E_FAIL);
  EXPECT_EQ(notOpened->State(), -1);
  EXPECT_TRUE(ZYLSysDirIterator::Equals(notOpened.get(), f.DirEnd().get()));
  // Both count as ended, but Equals compares the folders first.
  EXPECT_FALSE(ZYLSysDirIterator::Equals(notOpened.get(), g.DirEnd().get()));
  ZYLSysPath entry;
  // Get looks at entryResult_ before the state, so the initial E_UNEXPECTED comes out rather than
  // E_FAIL.
  EXPECT_EQ(ZYLSysDirIterator::Get(notOpened.get(), entry), E_UNEXPECTED);
  EXPECT_EQ(ZYLSysDirIterator::Next(notOpened.get()), E_FAIL);
  EXPECT_TRUE(ZYLSysDirIterator::Equals(nullptr, f.DirEnd().get()));
  EXPECT_FALSE(ZYLSysDirIterator::Equals(nullptr, a.get()));
}

TEST(ZYLSysNtDirEnum, FolderTextsBecomePathsOrAreRefused) {
  struct Case {
    std::string text;
    ZYLSysResult result;
  } cases[] = {
      {"/tmp", S_OK},
      {"relative/x", S_OK},
      {"http://example.invalid/x", E_NOTIMPL},
      {"https://example.invalid/x", E_NOTIMPL},
      {std::string("\x01\x02\\x", 4), E_INVALIDARG},  // no real-path resolver here
      {"QALDLN://x/y", E_INVALIDARG},
      {"", E_INVALIDARG},
  };
  for (const auto& c : cases) {
    ZYLSysPathImpl implementation;
    EXPECT_EQ(ZYLSysNtDirEnum::EntryToPath(c.text, implementation), c.result) << c.text;
  }
  std::unique_ptr<ZYLSysNtDirEnum> enumerator;
  EXPECT_EQ(ZYLSysNtDirEnum::Open(enumerator, "", "", {}), E_INVALIDARG);
  // The expected value is system error 2, no such file or folder, wrapped with facility 7 by
  // FromError.
  EXPECT_EQ(ZYLSysNtDirEnum::Open(enumerator, "/proc/self/no-such-folder", "", {}),
            static_cast<ZYLSysResult>(0x80070002u));
  EXPECT_EQ(enumerator, nullptr);
  ASSERT_EQ(ZYLSysNtDirEnum::Open(enumerator, "/", "", {}), S_OK);
  std::string name;
  EXPECT_EQ(ZYLSysNtDirEnum::GetName(enumerator.get(), name), S_OK);
  // This layer does not skip "." and "..", so the first name may be either; only its presence can
  // be checked.
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(ZYLSysNtDirEnum::Delete(enumerator), S_OK);
  // The first Delete emptied the pointer, so a second one is harmless and gives S_FALSE.
  EXPECT_EQ(ZYLSysNtDirEnum::Delete(enumerator), S_FALSE);
  EXPECT_EQ(ZYLSysNtDirEnum::Next(nullptr), E_INVALIDARG);
  EXPECT_EQ(ZYLSysNtDirEnum::GetName(nullptr, name), E_INVALIDARG);
}

}  // namespace
