/*
 * Drives the strongbox through its public functions and judges it by return values, by what is
 * left on disk and by the text of the log. The strongbox and the launcher core keep process-wide
 * state, so the fixture resets both before and after a test, and a test calls Initialize before it
 * relies on the strongbox. Whatever the start-up must find, such as launcher.conf, a file in the
 * folder's place or the hold variable, is put there before that call. Sources are made under
 * sources_, apart from the strongbox, so that a copy and its source can be checked separately.
 */
#include "launcher/foundation/strongbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "launcher/core/core_test_support.h"
#include "launcher/core/launcher_core.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/web/rosette_request_info.h"
#include "platform/process.h"
#include "platform/private_tmpfs_test_support.h"

namespace {

namespace fs = std::filesystem;
using core_testing::ReadFile;
using core_testing::WriteFile;

// A bound no source of these tests reaches.
constexpr std::uint64_t kAnySize = 1ull << 30;

// Adds the strongbox's own resets and a folder of sources to the core fixture, from which it takes
// root_, base_ and moduleDir_.
class StrongboxTest : public core_testing::CoreTest {
 protected:
  // The base set-up comes first, because the steps after it use the inherited root_ and base_.
  // Without the strongbox reset, a test would go on with the path, SOFT mode and hold delay that
  // an earlier test left in the process.
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    LauncherCore::ResetForTests();
    ToolBox::Security::ResetStrongBoxForTests();
    PointTo(base_);
    sources_ = root_ + "/sources";
    fs::create_directories(sources_);
  }
  void TearDown() override {
    // An empty value removes the variable. HoldDelay leaves its last case set, and any later test
    // of the same process would otherwise read it when the strongbox initialises.
    ToolBox::SetEnv("TVX_LAUNCHER_SECU_HOLD", "");
    ToolBox::Security::ResetStrongBoxForTests();
    LauncherCore::ResetForTests();
    core_testing::CoreTest::TearDown();
  }

  // The assertion ends only this helper when it fails, not the test that called it: the failure is
  // recorded and the test runs on.
  void Initialize(int context = FileAndFoldersManager::kContextService) {
    ASSERT_TRUE(LauncherCore::Initialize(context, "strongbox_test", "", ""));
  }
  std::string Strongbox() const { return moduleDir_ + "/DataSafe"; }
  // `relative` may name folders, which are created on the way: "one/setup.zip" and "two/setup.zip"
  // give two sources with one file name.
  std::string Source(const std::string& relative, const std::string& content) {
    std::string path = sources_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, content);
    return path;
  }
  // Returns the whole log, so a search also finds what earlier steps of the same test wrote. A
  // check repeated in a loop needs something of its own in the text it looks for, such as the
  // source's path.
  std::string LogText() { return ReadFile(Logger::GetFilePath()); }

  RosetteRequestInfo request_{"rosette-1"};
  std::string sources_;
};

TEST_F(StrongboxTest, TheStrongboxLivesBesideTheExecutable) {
  Initialize();
  // This call has to come first: without initialise the path is only reported, and once the next
  // line has initialised the strongbox it is no longer empty.
  EXPECT_EQ(ToolBox::Security::GetStrongBoxPath(false), "");
  EXPECT_EQ(ToolBox::Security::GetStrongBoxPath(true), Strongbox());
  EXPECT_TRUE(fs::is_directory(Strongbox()));
}

TEST_F(StrongboxTest, AFileInPlaceOfTheFolderIsReplaced) {
  // Written before anything initialises the strongbox, so that the name is already taken by a
  // regular file when the folder is to be created.
  WriteFile(Strongbox(), "not a folder");
  Initialize();
  EXPECT_TRUE(ToolBox::Security::InitStrongboxRepoDirPath());
  EXPECT_TRUE(fs::is_directory(Strongbox()));
}

TEST_F(StrongboxTest, EntryCopiesTheSourceAndDeletesItsCopy) {
  Initialize();
  std::string source = Source("media/archive.zip", "archive content");
  std::string copy;
  {
    // The entry's scope ends before the last checks, so those see the disk after its destructor
    // ran. The path is kept in `copy` because the entry is gone by then.
    ToolBox::Security::StrongBoxEntry entry(request_, source, true, kAnySize);
    ASSERT_TRUE(entry.valid);
    EXPECT_TRUE(entry.isFile);
    EXPECT_EQ(entry.sourcePath, source);
    copy = entry.strongboxPath;
    EXPECT_EQ(fs::path(copy).filename(), "archive.zip");
    // The copy is DataSafe/<sub-folder>/archive.zip, so two steps up lead back to the strongbox.
    EXPECT_EQ(fs::path(copy).parent_path().parent_path(), fs::path(Strongbox()));
    EXPECT_EQ(ReadFile(copy), "archive content");
    EXPECT_EQ(std::system(("cmp -s '" + source + "' '" + copy + "'").c_str()), 0);
  }
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path()));  // its own folder went too
  EXPECT_TRUE(fs::exists(source));
}

TEST_F(StrongboxTest, SourcesOfTheSameNameKeepSeparateCopies) {
  Initialize();
  std::string first = Source("one/setup.zip", "first");
  std::string second = Source("two/setup.zip", "second");
  ToolBox::Security::StrongBoxEntry a(request_, first, true, kAnySize);
  // Held by pointer so that it can be destroyed while `a` still lives: deleting one copy must
  // leave the other of the same file name untouched.
  auto b = std::make_unique<ToolBox::Security::StrongBoxEntry>(request_, second, true, kAnySize);
  ASSERT_TRUE(a.valid);
  ASSERT_TRUE(b->valid);
  EXPECT_NE(a.strongboxPath, b->strongboxPath);
  EXPECT_EQ(ReadFile(a.strongboxPath), "first");
  EXPECT_EQ(ReadFile(b->strongboxPath), "second");
  b.reset();
  EXPECT_EQ(ReadFile(a.strongboxPath), "first");
}

TEST_F(StrongboxTest, SourceNamesThatCouldLeaveTheirFolderAreRefused) {
  Initialize();
  // A neighbour of the strongbox: it would be lost if a source ending in ".." led a copy or its
  // deletion one folder up.
  WriteFile(moduleDir_ + "/keep", "x");
  // These names break the rules of File::IsValidFileName: empty, ending in a dot or a space,
  // holding a '|', or a device name with one extension (aux.zip). Several of them are never
  // created, so the missing result alone would not tell a refused name from a missing file; the
  // log check at the end does that for "/..".
  const std::string refused[] = {"", ".", "..", sources_ + "/.", sources_ + "/..", sources_ + "/a|b",
                                 sources_ + "/aux.zip", sources_ + "/name.", sources_ + "/name "};
  for (const std::string& source : refused) {
    EXPECT_FALSE(ToolBox::Security::PutInStrongBox(request_, source, kAnySize).has_value()) << "[" << source << "]";
    ToolBox::Security::StrongBoxEntry entry(request_, source, true, kAnySize);
    EXPECT_FALSE(entry.valid) << source;
  }
  EXPECT_TRUE(fs::is_directory(Strongbox()));
  EXPECT_TRUE(fs::is_empty(Strongbox()));
  EXPECT_TRUE(fs::exists(moduleDir_ + "/keep"));
  EXPECT_TRUE(fs::exists(sources_));
  EXPECT_NE(LogText().find("[ToolBox::Security::PutInStrongBox] Refused the source \"" + sources_ +
                           "/..\": its file name is not a valid file name."),
            std::string::npos);
}

TEST_F(StrongboxTest, AFailedCopyLeavesNothingBehind) {
  Initialize();
  // The name is valid but there is no such file. The empty strongbox shows that no sub-folder made
  // for the copy stays either.
  EXPECT_FALSE(ToolBox::Security::PutInStrongBox(request_, sources_ + "/missing.zip", kAnySize).has_value());
  EXPECT_TRUE(fs::is_empty(Strongbox()));
}

// The strongbox takes one regular file of no more than the size its caller
// expects: a folder (of sparse files), a link, a FIFO without a writer and a
// file one byte larger than expected are refused before a byte is written.
TEST_F(StrongboxTest, OnlyOneRegularFileOfTheExpectedSizeIsCopied) {
  Initialize();
  const std::string folder = sources_ + "/folder.p7s";
  fs::create_directories(folder);
  // Growing an empty file this way makes it sparse: it measures 1 GiB but takes almost no disk
  // space.
  fs::resize_file(Source("folder.p7s/part", ""), 1u << 30);
  const std::string link = sources_ + "/link.p7s";
  // The target is normally a regular file, so only a check that looks at the link itself, not
  // through it, gives the refusal expected here.
  fs::create_symlink("/etc/shadow", link);
  const std::string fifo = sources_ + "/fifo.p7s";
  // Opening a FIFO to read blocks until a writer comes. A copy that opened its source before
  // checking the type would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the 1000 allowed in the loop. The same file is copied at the end with a bound of
  // 1001, which shows that the bound itself is still accepted.
  const std::string larger = Source("larger.p7s", std::string(1001, 'l'));
  struct Case {
    std::string source;
    const char* logged;
  } cases[] = {{folder, "\": it is not a regular file."},
               {link, "\": it is not a regular file."},
               {fifo, "\": it is not a regular file."},
               {larger, "\": its 1001 bytes exceed the 1000 bytes expected."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string md5;
    EXPECT_FALSE(ToolBox::Security::PutInStrongBox(request_, c.source, 1000).has_value());
    // Both overloads must refuse alike, since callers use either.
    EXPECT_FALSE(ToolBox::Security::PutInStrongBox(request_, c.source, md5, 1000).has_value());
    EXPECT_NE(LogText().find("[ToolBox::Security::PutInStrongBox] Refused the source \"" + c.source + c.logged),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(Strongbox()));
  }
  const std::optional<std::string> copy = ToolBox::Security::PutInStrongBox(request_, larger, 1001);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(ReadFile(*copy), std::string(1001, 'l'));
}

// The strongbox lies on a small file system (a 1 MiB tmpfs, in a private
// mount namespace of a child process): a file larger than its free space is
// refused before a byte of it is copied, and nothing is left; a file that
// fits is copied, hashed as md5sum hashes it.
TEST_F(StrongboxTest, AFileLargerThanTheFreeSpaceIsRefusedBeforeItsCopy) {
  if (!platform::testing::CanMountPrivateTmpfs()) {
    GTEST_SKIP() << "needs the right to mount a tmpfs in a private mount namespace";
  }
  Initialize();
  // The folder must exist before the fork, because the child mounts its tmpfs on it.
  ASSERT_TRUE(ToolBox::Security::InitStrongboxRepoDirPath());
  // 2 MiB cannot fit in the 1 MiB file system. The small file can: its 100000 bytes and the 65536
  // of kFreeSpaceMargin make 165536 of 1048576. Both are passed with kAnySize, so the caller's
  // bound is never the reason for a refusal.
  const std::string big = Source("big.zip", std::string(2u << 20, 'b'));
  const std::string small = Source("small.zip", std::string(100000, 's'));
  // md5sum prints 32 digits and then the file name, so reading 32 bytes takes the digest alone. If
  // it cannot run, `expected` matches no digest and the child answers 4 instead of passing
  // unchecked.
  std::string expected(32, '?');
  if (FILE* md5sum = ::popen(("md5sum '" + small + "'").c_str(), "r")) {
    expected.resize(std::fread(expected.data(), 1, expected.size(), md5sum));
    ::pclose(md5sum);
  }
  // The child answers: 0 as expected, 1 the large file was copied, 2 not
  // refused for the space, 3 something left, 4 the small file not copied
  // whole, 5 no private tmpfs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The mount must not reach the parent, and test assertions made in the child would not either,
  // so the child reports by its exit code alone. It leaves with _exit, which skips the exit
  // handlers and buffered output it shares with the parent. The alarm kills a child that hangs, so
  // the parent's wait ends.
  if (child == 0) {
    ::alarm(60);
    if (!platform::testing::MountPrivateTmpfs(Strongbox(), "size=1m,mode=0755")) {
      ::_exit(5);
    }
    std::string md5;
    if (ToolBox::Security::PutInStrongBox(request_, big, md5, kAnySize)) ::_exit(1);
    if (LogText().find("[ToolBox::Security::PutInStrongBox] There is not enough space in the strongbox") ==
        std::string::npos) {
      ::_exit(2);
    }
    std::error_code error;
    // The overload with an error code does not throw, so a folder that cannot be read is answered
    // as 3 as well.
    if (!fs::is_empty(Strongbox(), error) || error) ::_exit(3);
    const std::optional<std::string> copy = ToolBox::Security::PutInStrongBox(request_, small, md5, kAnySize);
    ::_exit(copy && md5 == expected && ReadFile(*copy) == std::string(100000, 's') ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False when a signal ended the child, the alarm included; the exit code means nothing in that
  // case.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 copied, 2 not refused for the space, 3 left, 4 small not copied, 5 no tmpfs";
}

TEST_F(StrongboxTest, DeleteAcceptsOnlyPathsInsideTheStrongbox) {
  Initialize();
  fs::create_directories(Strongbox() + "/7");
  WriteFile(Strongbox() + "/7/a..b", "x");
  WriteFile(Strongbox() + "/7/plain", "x");
  WriteFile(moduleDir_ + "/beside", "x");
  // A 0 means refused, as opposed to -1 for a deletion that failed. "/../beside" begins with the
  // strongbox's path yet leads out of it. "a..b" is an ordinary name inside, and the test pins
  // that it is refused too.
  struct Case {
    std::string path;
    int result;
  } cases[] = {
      {moduleDir_ + "/beside", 0},
      {Strongbox() + "/../beside", 0},
      {"/etc/passwd", 0},
      {Strongbox() + "/7/a..b", 0},
      {Strongbox() + "/7/plain", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToolBox::Security::DeleteFromStrongBox(c.path), c.result) << c.path;
  }
  // Checked before the strongbox as a whole is deleted below, which takes 7/a..b with it.
  EXPECT_TRUE(fs::exists(moduleDir_ + "/beside"));
  EXPECT_TRUE(fs::exists(Strongbox() + "/7/a..b"));
  EXPECT_FALSE(fs::exists(Strongbox() + "/7/plain"));
  // The strongbox itself is inside (its relative path is ".").
  EXPECT_EQ(ToolBox::Security::DeleteFromStrongBox(Strongbox()), 1);
  EXPECT_FALSE(fs::exists(Strongbox()));
}

TEST_F(StrongboxTest, CleanupEmptiesTheStrongboxButKeepsIt) {
  Initialize();
  // Planted directly on disk: this process did not make these entries through the strongbox and no
  // owner record names them, so nothing entitles them to stay.
  fs::create_directories(Strongbox() + "/1/tree");
  WriteFile(Strongbox() + "/1/tree/file", "x");
  WriteFile(Strongbox() + "/loose", "x");
  EXPECT_TRUE(ToolBox::Security::CleanupStrongBox());
  EXPECT_TRUE(fs::is_directory(Strongbox()));
  EXPECT_TRUE(fs::is_empty(Strongbox()));
}

TEST_F(StrongboxTest, SoftModeNeverDeletes) {
  // Has to be on disk before Initialize, so that SOFT mode is known when the strongbox is first
  // used.
  WriteFile(moduleDir_ + "/launcher.conf", "BYPASS_SANDBOX\n");
  Initialize();
  std::string source = Source("a.zip", "a");
  std::string copy;
  {
    ToolBox::Security::StrongBoxEntry entry(request_, source, true, kAnySize);
    copy = entry.strongboxPath;
  }
  // The entry was made with deleteOnDestroy and is already destroyed, yet its copy stays. The
  // cleanup also reports success, since in SOFT mode there is nothing it meant to delete.
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(ToolBox::Security::CleanupStrongBox());
  EXPECT_TRUE(fs::exists(copy));
}

// An owner record keeps its entry while the process it names runs; the
// update program's record says what it is, so a daemon that knows nothing
// else (one restarted while the update runs) finds it from the strongbox.
TEST_F(StrongboxTest, OwnerRecordsKeepEntriesAndNameTheRunningInstallerAndUpdateProgram) {
  Initialize();
  platform::StartRequest start;
  // Sleeps far longer than the test needs, so the owner runs until it is killed below.
  start.argv = {"/bin/sleep", "60"};
  platform::StartedProcess owner;
  ASSERT_FALSE(platform::StartProcess(start, owner));
  const std::uint32_t pid = owner.handle.Pid();
  const std::string medium = ToolBox::Security::BuildNewTempFolderPath();
  const std::string program = ToolBox::Security::BuildNewTempFolderPath();
  // Both folders exist by now but have no owner record, and a folder alone names no installer.
  EXPECT_FALSE(ToolBox::Security::RunningInstaller().has_value());
  // HandOver ends this process's own claim on the folder. From here only the owner record keeps
  // it, which is what the cleanup below has to respect.
  ASSERT_TRUE(ToolBox::Security::HandOver(medium, owner.handle, ToolBox::Security::OwnerKind::kInstaller));
  EXPECT_FALSE(ToolBox::Security::RunningUpdateProgram().has_value());
  ASSERT_TRUE(ToolBox::Security::RunningInstaller().has_value());
  EXPECT_EQ(ToolBox::Security::RunningInstaller()->pid, pid);
  ASSERT_TRUE(ToolBox::Security::HandOver(program, owner.handle, ToolBox::Security::OwnerKind::kUpdateProgram));
  const auto running = ToolBox::Security::RunningUpdateProgram();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->pid, pid);
  // No "Medium" exists in the folder: what counts is the entry that would hold the path, not the
  // path itself.
  EXPECT_TRUE(ToolBox::Security::HasRunningOwner(medium + "/Medium"));
  EXPECT_FALSE(ToolBox::Security::HasRunningOwner(Strongbox() + "/no-entry"));
  EXPECT_TRUE(ToolBox::Security::CleanupStrongBox());
  EXPECT_TRUE(fs::is_directory(medium));
  EXPECT_TRUE(fs::is_directory(program));

  // The records name the account the process runs as. One planted for the
  // same running process under another account, or without an account (a
  // process the boot starts has the same start time at every boot), names
  // nothing that runs.
  const std::string record = ReadFile(medium + ".owner");
  // The record reads "pid ticks account". For "4242 123456 1000" the first space is at 4 and the
  // last at 11, so the ticks are the 6 characters from position 5.
  const std::size_t first = record.find(' ');
  const std::size_t last = record.rfind(' ');
  ASSERT_EQ(record.substr(0, first), std::to_string(pid)) << record;
  EXPECT_EQ(record.substr(last), " " + std::to_string(::geteuid()) + "\n");
  const std::string ticks = record.substr(first + 1, last - first - 1);
  // Process number and ticks stay the true ones, so only the account, a different one or none, can
  // be what makes a record void. The update program's record carries "update" on a second line.
  for (const std::string& planted : {std::to_string(pid) + " " + ticks + " 65534\n", std::to_string(pid) + " " + ticks + "\n"}) {
    SCOPED_TRACE(planted);
    WriteFile(medium + ".owner", planted);
    WriteFile(program + ".owner", planted + "update\n");
    EXPECT_FALSE(ToolBox::Security::RunningInstaller().has_value());
    EXPECT_FALSE(ToolBox::Security::RunningUpdateProgram().has_value());
    EXPECT_FALSE(ToolBox::Security::HasRunningOwner(medium));
  }
  // With the true record back, the owner counts again, so the refusals above came from the
  // record's text and not from a change in the process.
  WriteFile(medium + ".owner", record);
  EXPECT_TRUE(ToolBox::Security::HasRunningOwner(medium));

  ASSERT_FALSE(owner.handle.Kill());
  std::optional<std::uint32_t> exitCode;
  // A killed child keeps its process number until it is waited for, so the wait comes before the
  // checks that it no longer runs.
  ASSERT_FALSE(owner.handle.Wait(exitCode));
  EXPECT_FALSE(ToolBox::Security::RunningUpdateProgram().has_value());
  EXPECT_FALSE(ToolBox::Security::RunningInstaller().has_value());
  EXPECT_FALSE(ToolBox::Security::HasRunningOwner(medium));
  EXPECT_TRUE(ToolBox::Security::CleanupStrongBox());
  // The ".owner" records lie beside the folders, so an empty strongbox means that the cleanup
  // removed them as well.
  EXPECT_TRUE(fs::is_empty(Strongbox()));
}

TEST_F(StrongboxTest, TemporaryFoldersAreNewFolders) {
  Initialize();
  std::string first = ToolBox::Security::BuildNewTempFolderPath();
  std::string second = ToolBox::Security::BuildNewTempFolderPath();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(fs::is_directory(first));
  EXPECT_TRUE(fs::is_directory(second));
  // Named by seconds since 1970: a second folder in the same second takes
  // the next number.
  EXPECT_GT(std::stoll(fs::path(second).filename().string()), std::stoll(fs::path(first).filename().string()));
  {
    // An entry made without a source holds a new folder and deletes it at the end of its scope,
    // although the member's default for deleteOnDestroy is false.
    ToolBox::Security::StrongBoxEntry folder;
    EXPECT_TRUE(folder.valid);
    EXPECT_TRUE(fs::is_directory(folder.strongboxPath));
    first = folder.strongboxPath;
  }
  EXPECT_FALSE(fs::exists(first));
}

TEST_F(StrongboxTest, TheHelperContextCannotUseTheStrongbox) {
  Initialize(FileAndFoldersManager::kContextUser);
  // Each function reports the refused context in its own way: an empty path, no value or false.
  // The source does exist, so its absence cannot be the reason.
  EXPECT_EQ(ToolBox::Security::GetStrongBoxPath(true), "");
  EXPECT_FALSE(ToolBox::Security::PutInStrongBox(request_, Source("a.zip", "a"), kAnySize).has_value());
  EXPECT_FALSE(ToolBox::Security::CleanupStrongBox());
  EXPECT_EQ(ToolBox::Security::BuildNewTempFolderPath(), "");
  EXPECT_NE(LogText().find("[ToolBox::Security::InitStrongboxRepoDirPath] ToolBox::Security cannot be used outside Admin context."),
            std::string::npos);
}

TEST_F(StrongboxTest, HoldDelay) {
  // A plain number and one with a leading space and a unit are taken. Text without a number and a
  // number beyond 32 bits are ignored, with a log line that quotes the value as it was given.
  struct Case {
    const char* value;
    bool holds;
    bool ignored;
  } cases[] = {{"1", true, false}, {" 2ms", true, false}, {"abc", false, true}, {"99999999999", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The delay is read when the strongbox initialises, so each case starts over. The old logs
    // must go too: the "Sleeping for" of the first case would otherwise fail the third, which
    // expects none.
    LauncherCore::ResetForTests();
    ToolBox::Security::ResetStrongBoxForTests();
    core_testing::ResetCore();
    fs::remove_all(MainData() + "/logs");
    ToolBox::SetEnv("TVX_LAUNCHER_SECU_HOLD", c.value);
    WriteFile(moduleDir_ + "/launcher.conf", "LOGLEVEL=debug\n");
    Initialize();
    ToolBox::Security::StrongBoxEntry entry(request_, Source("h.zip", "h"), true, kAnySize);
    EXPECT_TRUE(entry.valid);
    std::string log = LogText();
    // This message carries the prefix "FunctionalCore::Security", unlike the others, and the
    // search depends on that exact text.
    EXPECT_EQ(log.find("[FunctionalCore::Security::PutInStrongBox] TVX_LAUNCHER_SECU_HOLD > Sleeping for ") !=
                  std::string::npos,
              c.holds);
    EXPECT_EQ(log.find(std::string("[ToolBox::Security::InitStrongboxRepoDirPath] Ignoring the value [") + c.value +
                       "] of TVX_LAUNCHER_SECU_HOLD") != std::string::npos,
              c.ignored)
        << log;
  }
}

}  // namespace
