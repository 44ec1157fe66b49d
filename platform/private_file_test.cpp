#include "platform/private_file.h"

#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/user.h"
#include "platform/user_test_support.h"


namespace platform {
namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  if (pipe != nullptr) ::pclose(pipe);
  return output;
}

// The output of `command` run by the account uid/gid alone (no other group).
std::string ShellAs(std::uint32_t uid, std::uint32_t gid, const std::string& command) {
  return Shell("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) + " --clear-groups " +
               command);
}

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "privfileXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string root_;
};

TEST_F(PrivateFileTest, MakesAPrivateFolderAndAcceptsItAgain) {
  const std::string folder = root_ + "/mine";
  EXPECT_FALSE(MakePrivateFolder(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(MakePrivateFolder(folder));
}

TEST_F(PrivateFileTest, RefusesFoldersOthersCouldControl) {
  const std::string writable = root_ + "/writable";
  fs::create_directory(writable);
  ::chmod(writable.c_str(), 0777);
  const std::string link = root_ + "/link";
  fs::create_directory_symlink(root_, link);
  const std::string file = root_ + "/file";
  std::ofstream(file) << "x";

  EXPECT_EQ(MakePrivateFolder(writable).code, kAccessDenied);
  EXPECT_EQ(MakePrivateFolder(link).code, kAccessDenied);
  EXPECT_EQ(MakePrivateFolder(file).code, kAccessDenied);
  if (::geteuid() == 0) {
    const std::string foreign = root_ + "/foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(MakePrivateFolder(foreign).code, kAccessDenied);
  }
  EXPECT_TRUE(MakePrivateFolder(root_ + "/missing/child"));
}

TEST_F(PrivateFileTest, ReplacesWholeFilesKeepingTheirMode) {
  const std::string path = root_ + "/save";
  ASSERT_FALSE(ReplaceFileAtomically(path, "first\n", 0644));
  EXPECT_EQ(Read(path), "first\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(ReplaceFileAtomically(path, "second", 0644));
  EXPECT_EQ(Read(path), "second");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Nothing but the file itself is left in the folder.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(root_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(PrivateFileTest, FailureLeavesNothingBehind) {
  EXPECT_EQ(ReplaceFileAtomically(root_ + "/no/such/folder/save", "x", 0644).code, kFileNotFound);
  EXPECT_TRUE(ReplaceFileAtomically("", "x", 0644));
}

TEST_F(PrivateFileTest, ReadsOnlyFilesNobodyElseCanChange) {
  const std::string good = root_ + "/good.conf";
  std::ofstream(good) << "A=1\n";
  ASSERT_EQ(::chmod(good.c_str(), 0644), 0);
  std::string content;
  EXPECT_FALSE(ReadTrustedFile(good, 100, content));
  EXPECT_EQ(content, "A=1\n");
  EXPECT_EQ(ReadTrustedFile(good, 3, content).errnoValue, EFBIG);
  EXPECT_TRUE(content.empty());
  EXPECT_EQ(ReadTrustedFile(root_ + "/missing", 100, content).code, kFileNotFound);

  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> refused = {
      {"world-writable", [](const std::string& p) { std::ofstream(p) << "x"; ::chmod(p.c_str(), 0666); }},
      {"group-writable", [](const std::string& p) { std::ofstream(p) << "x"; ::chmod(p.c_str(), 0620); }},
      {"link", [&good](const std::string& p) { fs::create_symlink(good, p); }},
      {"folder", [](const std::string& p) { fs::create_directory(p); }},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
  };
  for (const auto& c : refused) {
    const std::string path = root_ + "/" + c.name;
    c.make(path);
    const Error error = ReadTrustedFile(path, 100, content);
    EXPECT_EQ(error.code, kAccessDenied) << c.name;
    EXPECT_EQ(error.errnoValue, 0) << c.name;
    EXPECT_TRUE(content.empty()) << c.name;
  }
}

TEST_F(PrivateFileTest, ReadsOnlyFilesOfRootOrTheRunningAccount) {
  testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  const std::string path = root_ + "/theirs.conf";
  std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(std::system(("chown " + user.Name() + " " + path).c_str()), 0);
  std::string content;
  EXPECT_EQ(ReadTrustedFile(path, 100, content).code, kAccessDenied);
  ASSERT_EQ(std::system(("chown root " + path).c_str()), 0);
  EXPECT_FALSE(ReadTrustedFile(path, 100, content));
  EXPECT_EQ(content, "x");
}

TEST_F(PrivateFileTest, AFileOwnedByAnotherAccountIsReadableByThatAccountAlone) {
  testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  const auto account = FindUserByName(user.Name());
  ASSERT_TRUE(account);
  // The folder lets every account reach the file; only its mode decides.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string path = root_ + "/for_user.json";
  // A file already there with another owner and wider mode is replaced
  // whole by one of the account's, mode 0600.
  std::ofstream(path) << "old";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(ReplaceFileOwnedBy(path, "[\"for the user\"]\n", account->uid, account->gid));
  EXPECT_EQ(Shell("stat -c '%U %G %a' " + path), user.Name() + " " + user.Name() + " 600\n");
  struct Reader {
    std::uint32_t uid;
    std::uint32_t gid;
    bool reads;
  };
  // The account itself, and nobody (65534) with the account's own group.
  const Reader readers[] = {{account->uid, account->gid, true}, {65534, account->gid, false}};
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.uid);
    const std::string read = ShellAs(r.uid, r.gid, "cat " + path + " && echo read");
    EXPECT_EQ(read == "[\"for the user\"]\nread\n", r.reads) << read;
  }
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// A folder made by root for another account: that account alone may write in
// it; a name already taken (a link planted there, a folder) is refused and
// left as it was.
TEST_F(PrivateFileTest, AFolderMadeForAnotherAccountIsThatAccountsAlone) {
  testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  const auto account = FindUserByName(user.Name());
  ASSERT_TRUE(account);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string folder = root_ + "/for_user";
  ASSERT_FALSE(MakeFolderOwnedBy(folder, account->uid, account->gid));
  EXPECT_EQ(Shell("stat -c '%U %G %a %F' " + folder), user.Name() + " " + user.Name() + " 700 directory\n");
  struct Writer {
    std::uint32_t uid;
    std::uint32_t gid;
    bool writes;
  };
  const Writer writers[] = {{account->uid, account->gid, true}, {65534, account->gid, false}};
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.uid);
    const std::string file = folder + "/by" + std::to_string(w.uid);
    EXPECT_EQ(ShellAs(w.uid, w.gid, "sh -c ': > " + file + " && echo written'") == "written\n", w.writes);
  }

  const std::string target = root_ + "/target";
  ASSERT_TRUE(fs::create_directory(target));
  fs::permissions(target, fs::perms(0700));
  const std::string link = root_ + "/link";
  fs::create_directory_symlink(target, link);
  for (const std::string& taken : {link, folder, target}) {
    SCOPED_TRACE(taken);
    const Error error = MakeFolderOwnedBy(taken, account->uid, account->gid);
    EXPECT_EQ(error.code, kAlreadyExists);
  }
  EXPECT_EQ(Shell("stat -c '%U %a' " + target), "root 700\n");
  EXPECT_TRUE(fs::is_symlink(link));
  // A parent reached through a link is not used either.
  EXPECT_TRUE(MakeFolderOwnedBy(link + "/inner", account->uid, account->gid));
  EXPECT_FALSE(fs::exists(target + "/inner"));
}


TEST_F(PrivateFileTest, AnOutputFileIsPrivateAndNeverALinksTarget) {
  const std::string path = root_ + "/out";
  UniqueFd fd;
  ASSERT_FALSE(OpenPrivateOutputFile(path, fd));
  struct stat st {};
  ASSERT_EQ(::fstat(fd.Get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fd.Reset();
  // An existing file of ours is emptied and closed to others.
  std::ofstream(path) << "old content";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(OpenPrivateOutputFile(path, fd));
  ASSERT_EQ(::fstat(fd.Get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  fd.Reset();
  // A link (also a dangling one) and a FIFO are refused and left alone.
  std::ofstream(root_ + "/target") << "keep";
  fs::create_symlink(root_ + "/target", root_ + "/link");
  fs::create_symlink(root_ + "/nowhere", root_ + "/dangling");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  for (const char* name : {"/link", "/dangling", "/fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(OpenPrivateOutputFile(root_ + name, fd));
    EXPECT_FALSE(fd.IsValid());
  }
  EXPECT_EQ(Read(root_ + "/target"), "keep");
  EXPECT_FALSE(fs::exists(root_ + "/nowhere"));
}

// An append of whole lines begins on a line of its own: a last line the
// file holds without its end (torn, however long) is cut off first; whole
// lines and an empty file are kept as they are.
TEST_F(PrivateFileTest, AnAppendOfLinesCutsATornLastLine) {
  const std::string path = root_ + "/lines";
  const std::string longTorn(10000, 't');
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"", "new\r\n"},
      {"a\r\n", "a\r\nnew\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\nnew\r\n"},
      {"a\r\nto", "a\r\nnew\r\n"},
      {"a\r\nb\r", "a\r\nnew\r\n"},
      {"torn", "new\r\n"},
      {"a\r\n" + longTorn, "a\r\nnew\r\n"},
      {longTorn, "new\r\n"},
      {longTorn + "\n" + longTorn, longTorn + "\nnew\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 20));
    fs::remove(path);
    if (!c.before.empty()) ASSERT_FALSE(AppendToPrivateFile(path, c.before, 10000));
    ASSERT_FALSE(AppendLinesToPrivateFile(path, "new\r\n", 10000));
    EXPECT_EQ(Read(path), c.after);
  }
  // The plain append keeps what it finds.
  fs::remove(path);
  ASSERT_FALSE(AppendToPrivateFile(path, "to", 10000));
  ASSERT_FALSE(AppendToPrivateFile(path, "rn\n", 10000));
  EXPECT_EQ(Read(path), "torn\n");
}

// A rewrite reads and replaces the file under the append lock: an append
// started while it runs lands in the new file, never in the replaced one.
TEST_F(PrivateFileTest, AnUpdateKeepsAnAppendMadeWhileItRuns) {
  const std::string path = root_ + "/cache";
  ASSERT_FALSE(AppendToPrivateFile(path, "old.", 10000));
  std::thread appender;
  std::string content;
  ASSERT_FALSE(UpdatePrivateFileLocked(
      path, 1 << 20, 10000, [&](std::string_view piece) { content += piece; },
      [&] {
        appender = std::thread([&path] { EXPECT_FALSE(AppendToPrivateFile(path, "appended.", 10000)); });
        return content + "updated.";
      }));
  appender.join();
  EXPECT_EQ(Read(path), "old.updated.appended.");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The whole file is read, in pieces of the size asked for, in order,
  // whatever its length; a link in its place is refused and left alone.
  std::vector<std::string> pieces;
  ASSERT_FALSE(UpdatePrivateFileLocked(
      path, 3, 10000, [&pieces](std::string_view piece) { pieces.emplace_back(piece); },
      [] { return std::string("new"); }));
  ASSERT_FALSE(pieces.empty());
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_LE(piece.size(), 3u);
    joined += piece;
  }
  EXPECT_EQ(joined, "old.updated.appended.");
  EXPECT_EQ(Read(path), "new");
  std::ofstream(root_ + "/target") << "keep";
  fs::create_symlink(root_ + "/target", root_ + "/link");
  EXPECT_TRUE(UpdatePrivateFileLocked(
      root_ + "/link", 100, 10000, [](std::string_view) {}, [] { return std::string("x"); }));
  EXPECT_TRUE(AppendToPrivateFile(root_ + "/link", "x", 10000));
  EXPECT_EQ(Read(root_ + "/target"), "keep");
}

}  // namespace
}  // namespace platform
