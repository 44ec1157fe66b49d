#include "platform/file_system.h"
#include "platform/private_tmpfs_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class FileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "platform_fs_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string At(const std::string& name) const { return folder_ + "/" + name; }
  static void Write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string folder_;
};

TEST_F(FileSystem, RenameNeverReplaces) {
  Write(At("a"), "a");
  Write(At("b"), "b");
  const platform::Error clash = platform::RenameNoReplace(At("a"), At("b"));
  EXPECT_EQ(clash.code, platform::kAlreadyExists);
  EXPECT_EQ(clash.errnoValue, EEXIST);
  EXPECT_EQ(platform::GetLastError().code, platform::kAlreadyExists);
  EXPECT_EQ(Read(At("b")), "b");
  EXPECT_FALSE(platform::RenameNoReplace(At("a"), At("c")));
  EXPECT_EQ(Read(At("c")), "a");
  EXPECT_EQ(platform::RenameNoReplace(At("missing"), At("d")).code, platform::kFileNotFound);
}

TEST_F(FileSystem, CopyFileDataReportsTheFailingStep) {
  std::string content(300000, 'z');
  Write(At("src"), content);
  fs::permissions(At("src"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  ASSERT_FALSE(platform::SetFileTimes(At("src"), 1000, 5, 2000, 7));
  platform::CopyStep failed = platform::CopyStep::kTimes;
  EXPECT_FALSE(platform::CopyFileData(At("src"), At("dst"), false, failed));
  EXPECT_EQ(Read(At("dst")), content);
  EXPECT_TRUE((fs::status(At("dst")).permissions() & fs::perms::owner_exec) != fs::perms::none);
  platform::FileInfo info;
  ASSERT_FALSE(platform::GetFileInfo(At("dst"), info));
  EXPECT_EQ(info.modifyTime, 2000);
  EXPECT_EQ(info.modifyNanoseconds, 7);
  // An existing regular file is replaced, unless the copy is exclusive.
  Write(At("old"), std::string(400000, 'o'));
  EXPECT_FALSE(platform::CopyFileData(At("src"), At("old"), false, failed));
  EXPECT_EQ(Read(At("old")), content);
  EXPECT_EQ(platform::CopyFileData(At("src"), At("old"), true, failed).errnoValue, EEXIST);
  EXPECT_EQ(failed, platform::CopyStep::kDestination);

  EXPECT_EQ(platform::CopyFileData(At("missing"), At("x"), false, failed).code, platform::kFileNotFound);
  EXPECT_EQ(failed, platform::CopyStep::kSource);
  EXPECT_EQ(platform::CopyFileData(At("src"), At("no/dir/x"), false, failed).code, platform::kFileNotFound);
  EXPECT_EQ(failed, platform::CopyStep::kDestination);
  fs::create_directory(At("dir"));
  EXPECT_TRUE(platform::CopyFileData(At("dir"), At("y"), false, failed));
  EXPECT_EQ(failed, platform::CopyStep::kSourceNotRegular);
  EXPECT_FALSE(fs::exists(At("y")));
  EXPECT_TRUE(platform::CopyFileData(At("src"), At("src"), false, failed));
  EXPECT_EQ(failed, platform::CopyStep::kSameFile);
  EXPECT_EQ(Read(At("src")), content);
}

// What a root copy must never do: block on a FIFO, read a device without end,
// read through a link or write through one.
TEST_F(FileSystem, CopyFileDataCopiesOnlyRegularFilesAndNoLinks) {
  Write(At("src"), "source");
  Write(At("target"), "target");
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  fs::create_symlink(At("target"), At("link"));
  platform::CopyStep failed = platform::CopyStep::kTimes;
  struct Case {
    std::string source;
    std::string destination;
    platform::CopyStep step;
  };
  const std::vector<Case> cases = {
      {At("fifo"), At("out1"), platform::CopyStep::kSourceNotRegular},
      {"/dev/zero", At("out2"), platform::CopyStep::kSourceNotRegular},
      {At("link"), At("out3"), platform::CopyStep::kSourceNotRegular},
      {At("src"), At("link"), platform::CopyStep::kDestinationNotRegular},
      {At("src"), At("fifo"), platform::CopyStep::kDestination},  // no reader: refused at once (ENXIO)
      {At("src"), "/dev/null", platform::CopyStep::kDestinationNotRegular},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(platform::CopyFileData(c.source, c.destination, false, failed)) << c.source << " " << c.destination;
    EXPECT_EQ(failed, c.step) << c.source << " " << c.destination;
  }
  EXPECT_FALSE(fs::exists(At("out1")));
  EXPECT_FALSE(fs::exists(At("out2")));
  EXPECT_FALSE(fs::exists(At("out3")));
  EXPECT_EQ(Read(At("target")), "target");
  EXPECT_TRUE(fs::is_symlink(At("link")));
}

// A root copy walks every element of both paths without following a link,
// and writes into no file of another account.
TEST_F(FileSystem, CopyFileDataFollowsNoLinkOnTheWayAndWritesNoOtherAccountsFile) {
  Write(At("src"), "source");
  fs::create_directory(At("real"));
  Write(At("real/file"), "real");
  fs::create_directory_symlink(At("real"), At("via"));
  platform::CopyStep failed = platform::CopyStep::kTimes;
  EXPECT_TRUE(platform::CopyFileData(At("via/file"), At("out"), false, failed));
  EXPECT_EQ(failed, platform::CopyStep::kSource);
  EXPECT_FALSE(fs::exists(At("out")));
  EXPECT_TRUE(platform::CopyFileData(At("src"), At("via/new"), false, failed));
  EXPECT_EQ(failed, platform::CopyStep::kDestination);
  EXPECT_TRUE(platform::CopyFileData(At("src"), At("via/file"), false, failed));
  EXPECT_FALSE(fs::exists(At("real/new")));
  EXPECT_EQ(Read(At("real/file")), "real");
  // Relative paths walk from the working folder the same way.
  const fs::path here = fs::current_path();
  fs::current_path(folder_);
  EXPECT_TRUE(platform::CopyFileData("via/file", "out", false, failed));
  EXPECT_FALSE(platform::CopyFileData("real/file", "out", false, failed));
  fs::current_path(here);
  EXPECT_EQ(Read(At("out")), "real");
  if (::geteuid() != 0) return;
  // Root's copy over an existing file of another account is refused.
  Write(At("theirs"), "theirs");
  ASSERT_EQ(::chown(At("theirs").c_str(), 65534, 65534), 0);
  EXPECT_EQ(platform::CopyFileData(At("src"), At("theirs"), false, failed).code, platform::kAccessDenied);
  EXPECT_EQ(failed, platform::CopyStep::kDestinationNotOwn);
  EXPECT_EQ(Read(At("theirs")), "theirs");
}

// A root copy from a file another account can write: the copy takes no more
// than the size measured when the source was opened, and a source longer at
// its end than that (grown meanwhile, for nothing, by a sparse truncate) is
// refused, never copied to its new end. The bytes handed to `observe` are
// exactly those copied.
TEST_F(FileSystem, CopyFileDataTakesNoMoreThanTheSizeMeasuredAtOpen) {
  const std::string content(200000, 'm');
  constexpr std::uint64_t kGrown = 8ull << 30;
  struct Case {
    const char* name;
    std::uint64_t maxBytes;  // what the caller measured before the copy
    bool growWhileCopying;   // the source grows after its first block
    bool refused;
  };
  const Case cases[] = {
      {"whole", content.size(), false, false},
      {"unbounded", UINT64_MAX, false, false},
      {"grown while copied", content.size(), true, true},
      {"grown while copied, unbounded", UINT64_MAX, true, true},
      {"longer than measured before", content.size() - 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(At("src"), content);
    fs::remove(At("dst"));
    std::uint64_t observed = 0;
    bool grown = false;
    const auto observe = [&](const char*, std::size_t size) {
      observed += size;
      if (c.growWhileCopying && !grown) {
        grown = true;
        ASSERT_EQ(::truncate(At("src").c_str(), static_cast<off_t>(kGrown)), 0);
      }
    };
    platform::CopyStep failed = platform::CopyStep::kTimes;
    const platform::Error error = platform::CopyFileData(At("src"), At("dst"), false, failed, observe, c.maxBytes);
    if (!c.refused) {
      EXPECT_FALSE(error);
      EXPECT_EQ(Read(At("dst")), content);
      EXPECT_EQ(observed, content.size());
      continue;
    }
    EXPECT_TRUE(error);
    EXPECT_EQ(failed, platform::CopyStep::kSourceGrew);
    EXPECT_LE(observed, content.size());
    EXPECT_LE(fs::exists(At("dst")) ? fs::file_size(At("dst")) : 0, content.size());
  }
}

// The same against a real race on a small file system: the source's owner
// grows it to 8 GiB the moment the copy opens it (an inotify watch for
// IN_OPEN), while the copy runs on a 16 MiB tmpfs in a private mount
// namespace. The copy is refused and the file system is never filled.
TEST_F(FileSystem, CopyFileDataFromASourceGrownAtItsOpenNeverFillsTheFileSystem) {
  if (!platform::testing::CanMountPrivateTmpfs()) {
    GTEST_SKIP() << "needs the right to mount a tmpfs in a private mount namespace";
  }
  constexpr std::size_t kSourceBytes = 4u << 20;
  Write(At("src"), std::string(kSourceBytes, 's'));
  fs::create_directory(At("small"));
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, At("src").c_str(), IN_OPEN), 0);
  const pid_t grower = ::fork();
  ASSERT_GE(grower, 0);
  if (grower == 0) {
    ::alarm(60);
    alignas(inotify_event) char events[4096];
    const bool opened = ::read(watch, events, sizeof events) > 0;
    ::_exit(opened && ::truncate(At("src").c_str(), static_cast<off_t>(8ull << 30)) == 0 ? 0 : 1);
  }
  ::close(watch);
  // The copying child reports: 0 refused as grown with the file system far
  // from full, 1 copied, 2 another failure, 3 the file system filled, 4 no
  // private tmpfs.
  const pid_t copier = ::fork();
  ASSERT_GE(copier, 0);
  if (copier == 0) {
    ::alarm(120);
    if (!platform::testing::MountPrivateTmpfs(At("small"), "size=16m")) {
      ::_exit(4);
    }
    struct stat measured {};
    if (::lstat(At("src").c_str(), &measured) != 0) ::_exit(2);
    // A slow disk: the copy of its 64 blocks takes a third of a second or
    // more, time enough for the owner to act on a busy machine.
    const auto slow = [](const char*, std::size_t) { ::usleep(5000); };
    platform::CopyStep failed = platform::CopyStep::kTimes;
    const platform::Error error = platform::CopyFileData(At("src"), At("small/copy"), false, failed, slow,
                                                         static_cast<std::uint64_t>(measured.st_size));
    struct statvfs space {};
    if (::statvfs(At("small").c_str(), &space) != 0) ::_exit(2);
    if (space.f_bavail * space.f_frsize < (8u << 20)) ::_exit(3);
    ::_exit(!error ? 1 : failed == platform::CopyStep::kSourceGrew ? 0 : 2);
  }
  int copied = 0;
  ASSERT_EQ(::waitpid(copier, &copied, 0), copier);
  int grown = 0;
  ASSERT_EQ(::waitpid(grower, &grown, 0), grower);
  EXPECT_TRUE(WIFEXITED(grown) && WEXITSTATUS(grown) == 0) << grown;
  ASSERT_TRUE(WIFEXITED(copied)) << copied;
  EXPECT_EQ(WEXITSTATUS(copied), 0) << "1 copied, 2 another failure, 3 the file system filled, 4 no tmpfs";
  EXPECT_EQ(fs::file_size(At("src")), 8ull << 30);
}

TEST_F(FileSystem, ListDirectoryCanRefuseALink) {
  fs::create_directory(At("d"));
  Write(At("d/f"), "x");
  fs::create_directory_symlink(At("d"), At("dl"));
  std::vector<std::string> names;
  ASSERT_FALSE(platform::ListDirectory(At("dl"), names));
  EXPECT_EQ(names, std::vector<std::string>{"f"});
  EXPECT_EQ(platform::ListDirectory(At("dl"), names, false).errnoValue, ENOTDIR);
  EXPECT_TRUE(names.empty());
  ASSERT_FALSE(platform::ListDirectory(At("d"), names, false));
  EXPECT_EQ(names, std::vector<std::string>{"f"});
}

TEST_F(FileSystem, InfoTimesAndListing) {
  Write(At("f"), "12345");
  ASSERT_FALSE(platform::SetFileTimes(At("f"), 1000, 5, 2000, 7));
  platform::FileInfo info;
  ASSERT_FALSE(platform::GetFileInfo(At("f"), info));
  EXPECT_TRUE(info.isRegular);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.accessTime, 1000);
  EXPECT_EQ(info.modifyTime, 2000);
  EXPECT_EQ(info.modifyNanoseconds, 7);
  fs::create_symlink(At("f"), At("link"));
  ASSERT_FALSE(platform::GetFileInfo(At("link"), info, false));
  EXPECT_TRUE(info.isSymlink);
  EXPECT_TRUE(platform::PathExists(At("link")));
  EXPECT_FALSE(platform::PathExists(At("none")));

  std::vector<std::string> names;
  ASSERT_FALSE(platform::ListDirectory(folder_, names));
  EXPECT_EQ(names, (std::vector<std::string>{"f", "link"}));
  EXPECT_EQ(platform::ListDirectory(At("none"), names).code, platform::kFileNotFound);
  EXPECT_FALSE(platform::MakeDirectory(At("d")));
  EXPECT_EQ(platform::MakeDirectory(At("d")).code, platform::kAlreadyExists);
  EXPECT_FALSE(platform::RemoveDirectory(At("d")));
  EXPECT_FALSE(platform::RemoveFile(At("link")));
  EXPECT_TRUE(fs::exists(At("f")));
  EXPECT_FALSE(platform::CheckAccess(At("f"), true, true, false));
}

TEST_F(FileSystem, RegularFilesOnlyAndNeverThroughALink) {
  Write(At("plain"), "content");
  fs::create_symlink("/dev/zero", At("zero"));
  fs::create_symlink(At("plain"), At("link"));
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  fs::create_directory(At("folder"));
  // A FIFO with a reader would accept the writer: it must still be refused.
  const int fifoReader = ::open(At("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifoReader, 0);
  for (const char* name : {"zero", "link", "fifo", "folder", "missing"}) {
    SCOPED_TRACE(name);
    platform::RegularFile file;
    EXPECT_EQ(platform::RegularFile::OpenForReading(At(name), file).code, platform::kFileNotFound);
    EXPECT_FALSE(file.IsOpen());
    if (std::string(name) != "missing") {
      EXPECT_NE(platform::RegularFile::OpenForWriting(At(name), file).code, platform::kSuccess);
      EXPECT_FALSE(file.IsOpen());
    }
  }
  ::close(fifoReader);
  EXPECT_EQ(Read(At("plain")), "content");  // the link's target was not emptied

  platform::RegularFile file;
  ASSERT_FALSE(platform::RegularFile::OpenForReading(At("plain"), file));
  platform::FileInfo info;
  ASSERT_FALSE(platform::GetFileInfo(At("plain"), info, false));
  EXPECT_EQ(file.Info().inode, info.inode);
  EXPECT_EQ(file.Info().device, info.device);
  EXPECT_EQ(file.Info().size, 7u);
  char buffer[16];
  std::size_t got = 0;
  ASSERT_FALSE(file.Read(buffer, sizeof buffer, got));
  EXPECT_EQ(std::string(buffer, got), "content");
  ASSERT_FALSE(file.Read(buffer, sizeof buffer, got));
  EXPECT_EQ(got, 0u);

  // Writing empties an existing file and creates a missing one.
  platform::RegularFile out;
  ASSERT_FALSE(platform::RegularFile::OpenForWriting(At("plain"), out));
  ASSERT_FALSE(out.WriteAll("new", 3));
  ASSERT_FALSE(out.Close());
  EXPECT_EQ(Read(At("plain")), "new");
  ASSERT_FALSE(platform::RegularFile::OpenForWriting(At("created"), out));
  EXPECT_FALSE(out.Close());
  EXPECT_TRUE(fs::is_regular_file(At("created")));
}

TEST_F(FileSystem, WholeFilesAreReadUpToABound) {
  Write(At("small"), "12345");
  std::string content;
  ASSERT_FALSE(platform::ReadRegularFile(At("small"), 5, content));
  EXPECT_EQ(content, "12345");
  EXPECT_EQ(platform::ReadRegularFile(At("small"), 4, content).code, platform::kInsufficientBuffer);
  EXPECT_EQ(content, "");
  EXPECT_EQ(platform::ReadRegularFile(At("none"), 4, content).code, platform::kFileNotFound);
}

}  // namespace

// A tree that another account may have filled: links inside it, and a link in
// its own place, go as links; what they point at stays.
TEST_F(FileSystem, RemoveTreeNeverFollowsALink) {
  const std::string outside = At("outside");
  fs::create_directories(outside + "/keep");
  Write(outside + "/keep/file", "kept");
  const std::string tree = At("tree");
  fs::create_directories(tree + "/a/b/c");
  Write(tree + "/a/b/c/deep", "x");
  Write(tree + "/top", "y");
  ASSERT_EQ(::mkfifo((tree + "/a/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(outside, tree + "/a/link-to-folder");
  fs::create_symlink(outside + "/keep/file", tree + "/link-to-file");
  fs::create_symlink(At("missing"), tree + "/a/b/dangling");

  EXPECT_FALSE(platform::RemoveTree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(Read(outside + "/keep/file"), "kept");

  // A link in the tree's own place is removed as a link.
  fs::create_directory_symlink(outside, At("tree-link"));
  EXPECT_FALSE(platform::RemoveTree(At("tree-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("tree-link"))));
  EXPECT_EQ(Read(outside + "/keep/file"), "kept");

  // A missing path is nothing to remove; a plain file goes.
  EXPECT_FALSE(platform::RemoveTree(At("never-was")));
  Write(At("plain"), "z");
  EXPECT_FALSE(platform::RemoveTree(At("plain")));
  EXPECT_FALSE(fs::exists(At("plain")));
}

// Only the files and links directly in the folder go, names as bytes; its
// sub-folders stay whole, and a link in the folder's own place is refused.
TEST_F(FileSystem, RemoveFilesInLeavesSubFoldersAndNeverFollowsALink) {
  const std::string outside = At("outside");
  fs::create_directories(outside);
  Write(outside + "/file", "kept");
  const std::string folder = At("folder");
  fs::create_directories(folder + "/sub");
  Write(folder + "/sub/inner", "stays");
  Write(folder + "/a\xff", "x");
  Write(folder + "/b", "y");
  fs::create_directory_symlink(outside, folder + "/link-to-folder");
  fs::create_symlink(outside + "/file", folder + "/link-to-file");

  EXPECT_FALSE(platform::RemoveFilesIn(folder));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"sub"});
  EXPECT_EQ(Read(folder + "/sub/inner"), "stays");
  EXPECT_EQ(Read(outside + "/file"), "kept");

  fs::create_directory_symlink(outside, At("folder-link"));
  EXPECT_TRUE(platform::RemoveFilesIn(At("folder-link")));
  EXPECT_EQ(Read(outside + "/file"), "kept");
}

// Depth has no cap: a tree of 1000 nested folders goes whole, even with far
// fewer descriptors allowed than it has levels.
TEST_F(FileSystem, RemoveTreeRemovesAnyDepth) {
  const std::string deep = At("deep");
  fs::create_directory(deep);
  int folder = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(::mkdirat(folder, "d", 0700), 0);
    Write("/proc/self/fd/" + std::to_string(folder) + "/f", "x");
    const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    ASSERT_GE(next, 0);
    folder = next;
  }
  ::close(folder);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  few.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  const platform::Error error = platform::RemoveTree(deep);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(error) << error.errnoValue;
  EXPECT_FALSE(fs::exists(fs::symlink_status(deep)));
}

// Mounts folders inside the test's tree (root only) and takes them away in
// its teardown, whatever the test did.
class FileSystemWithMounts : public FileSystem {
 protected:
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    FileSystem::TearDown();
  }
  bool Mount(const char* source, const std::string& target, const char* type, unsigned long flags) {
    if (::mount(source, target.c_str(), type, flags, nullptr) != 0) return false;
    mounts_.push_back(target);
    return true;
  }
  std::vector<std::string> mounts_;
};

// A file system mounted inside the tree, a bind mount of a folder of the same
// file system too, is never entered: what it shows stays, the folder it is
// mounted on stays with the way to it, and the removal says it was stopped.
TEST_F(FileSystemWithMounts, RemoveTreeNeverEntersAnotherMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const std::string outside = At("outside");
  fs::create_directories(outside + "/sub");
  Write(outside + "/sub/file", "kept");
  const std::string tree = At("tree");
  fs::create_directories(tree + "/a/bound");
  fs::create_directories(tree + "/b/tmp");
  Write(tree + "/a/file", "x");
  Write(tree + "/top", "y");
  ASSERT_TRUE(Mount(outside.c_str(), tree + "/a/bound", nullptr, MS_BIND)) << errno;
  ASSERT_TRUE(Mount("tmpfs", tree + "/b/tmp", "tmpfs", 0)) << errno;
  Write(tree + "/b/tmp/inside", "on tmpfs");

  EXPECT_EQ(platform::RemoveTree(tree).code, platform::kBusy);
  EXPECT_EQ(Read(outside + "/sub/file"), "kept");
  EXPECT_EQ(Read(tree + "/a/bound/sub/file"), "kept");
  EXPECT_EQ(Read(tree + "/b/tmp/inside"), "on tmpfs");
  EXPECT_FALSE(fs::exists(tree + "/a/file"));
  EXPECT_FALSE(fs::exists(tree + "/top"));
}
