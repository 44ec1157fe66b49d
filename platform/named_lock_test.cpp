/*
 * Checks the holder and the probe of the named locks against other processes, because a record
 * lock does not show itself to the process that owns it. Each test works in a scratch folder of
 * its own, whose "rt" subfolder does not exist until a test or Acquire makes it. Where a foreign
 * holder is needed, a Python child takes the lock and reports through a pipe before the test goes
 * on, so python3 must be on the PATH.
 */
#include "platform/named_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A scratch runtime folder named by ZYLLD_RUNTIME_DIR for each test.
class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/named_lock_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ::setenv("ZYLLD_RUNTIME_DIR", (folder_ + "/rt").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZYLLD_RUNTIME_DIR");
    std::filesystem::remove_all(folder_);
  }

  std::string folder_;
};

// Python holds an fcntl lock on `path` (the same record locks boost uses)
// until its standard input closes; returns its pid and the write end.
struct PythonHolder {
  pid_t pid = -1;
  // Write end of the child's standard input; -1 means that no lock is held.
  int input = -1;

  // Comes back only when the child has the lock or has failed. The child prints after lockf
  // succeeds, and the loop below waits for that line; without the wait a test could probe before
  // the lock exists.
  explicit PythonHolder(const std::string& path) {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      const char* script =
          "import fcntl,sys\n"
          "f=open(sys.argv[1],'a')\n"
          "fcntl.lockf(f,fcntl.LOCK_EX)\n"
          "print('locked',flush=True)\n"
          "sys.stdin.read()\n";
      ::execlp("python3", "python3", "-c", script, path.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input = toChild[1];
    // The whole line "locked", however the pipe hands it over.
    std::string line;
    char c = 0;
    for (;;) {
      ssize_t n = ::read(fromChild[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    ::close(fromChild[0]);
    // If python3 cannot be started, the child exits with 127, the read meets end of file and the
    // line stays empty. Release then leaves input at -1, so Holding answers false.
    if (line != "locked") {
      Release();
    }
  }
  bool Holding() const { return input >= 0; }
  // Closing the pipe ends the child's sys.stdin.read(), and the lock goes with the process.
  // waitpid makes sure that this has happened before the caller probes again. Both fields are
  // reset so that the destructor may repeat the call.
  void Release() {
    if (input >= 0) ::close(input);
    input = -1;
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
  }
  ~PythonHolder() { Release(); }
};

TEST_F(NamedLockTest, RuntimeFolderFollowsOverrideThenUser) {
  EXPECT_EQ(platform::RuntimeDirectory(), folder_ + "/rt");
  ::unsetenv("ZYLLD_RUNTIME_DIR");
  // Without the override the folder depends on the effective user; an ordinary user without
  // XDG_RUNTIME_DIR has nothing checked here.
  if (::geteuid() == 0) {
    EXPECT_EQ(platform::RuntimeDirectory(), "/run/Quorvane");
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) {
    EXPECT_EQ(platform::RuntimeDirectory(), std::string(xdg) + "/Quorvane");
  }
}

TEST_F(NamedLockTest, NamesThatLeaveTheFolderAreRefused) {
  // An empty path stands for a refused name, and the probe has to answer "not held" for it.
  for (const char* name : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_EQ(platform::NamedObjectPath(name), "") << name;
    EXPECT_FALSE(platform::IsNamedObjectHeld(name)) << name;
  }
  EXPECT_EQ(platform::NamedObjectPath("Orvalon_UPDATE_MUTEX"), folder_ + "/rt/Orvalon_UPDATE_MUTEX");
}

TEST_F(NamedLockTest, HeldOnlyWhileAnotherProcessLocksIt) {
  EXPECT_FALSE(platform::IsNamedObjectHeld("Orvalon_UPDATE_MUTEX"));  // no file
  std::filesystem::create_directories(folder_ + "/rt");
  std::string path = folder_ + "/rt/Orvalon_UPDATE_MUTEX";
  std::ofstream(path).put('\n');
  EXPECT_FALSE(platform::IsNamedObjectHeld("Orvalon_UPDATE_MUTEX"));  // file, no holder
  {
    // The inner scope ends the child, and waits for it, before the last probe.
    PythonHolder holder(path);
    ASSERT_TRUE(holder.Holding());
    EXPECT_TRUE(platform::IsNamedObjectHeld("Orvalon_UPDATE_MUTEX"));
  }
  EXPECT_FALSE(platform::IsNamedObjectHeld("Orvalon_UPDATE_MUTEX"));  // holder gone
}

TEST_F(NamedLockTest, HolderIsSeenByOtherProcessesAndRefusesASecondHolder) {
  platform::Error error;
  auto holder = platform::NamedObjectHolder::Acquire("Orvalon_UPDATE_MUTEX", error);
  ASSERT_NE(holder, nullptr) << error.code;
  std::string path = folder_ + "/rt/Orvalon_UPDATE_MUTEX";
  // Python cannot take the lock while we hold it.
  std::string probe = "python3 -c 'import fcntl,sys\nf=open(sys.argv[1],\"a\")\ntry:\n fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB)\nexcept OSError:\n sys.exit(3)' " + path;
  // The probe exits with 3 when its non-blocking lock is refused and with 0 when it gets the lock.
  EXPECT_EQ(WEXITSTATUS(std::system(probe.c_str())), 3);
  holder.reset();
  EXPECT_EQ(WEXITSTATUS(std::system(probe.c_str())), 0);

  PythonHolder other(path);
  ASSERT_TRUE(other.Holding());
  EXPECT_EQ(platform::NamedObjectHolder::Acquire("Orvalon_UPDATE_MUTEX", error), nullptr);
  EXPECT_EQ(error.code, platform::kAlreadyExists);
}

TEST_F(NamedLockTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  std::filesystem::create_directories(folder_ + "/rt");
  // The target is a real, lockable file, so only the link itself can be the cause of the refusal.
  std::string target = folder_ + "/elsewhere";
  std::ofstream(target).put('\n');
  std::filesystem::create_symlink(target, folder_ + "/rt/Orvalon_UPDATE_MUTEX");
  platform::Error error;
  EXPECT_EQ(platform::NamedObjectHolder::Acquire("Orvalon_UPDATE_MUTEX", error), nullptr);
  EXPECT_FALSE(platform::IsNamedObjectHeld("Orvalon_UPDATE_MUTEX"));
}

TEST_F(NamedLockTest, AHolderRemovesItsFileAndOnlyItsOwn) {
  const std::string path = folder_ + "/rt/Orvalon_UPDATE_MUTEX";
  platform::Error error;
  auto holder = platform::NamedObjectHolder::Acquire("Orvalon_UPDATE_MUTEX", error);
  ASSERT_NE(holder, nullptr) << error.code;
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  holder.reset();
  EXPECT_FALSE(std::filesystem::exists(path));

  // A file someone put in place of the holder's stays when the holder goes.
  holder = platform::NamedObjectHolder::Acquire("Orvalon_UPDATE_MUTEX", error);
  ASSERT_NE(holder, nullptr) << error.code;
  // Unlinking does not end the holder's lock on the old file. The path then names a different
  // file, which the holder has to tell from its own.
  std::filesystem::remove(path);
  std::ofstream(path).put('\n');
  holder.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  // A leftover nobody holds is taken over, and removed by its new holder.
  holder = platform::NamedObjectHolder::Acquire("Orvalon_UPDATE_MUTEX", error);
  ASSERT_NE(holder, nullptr) << error.code;
  holder.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
