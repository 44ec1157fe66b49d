#include "platform/program_output.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace platform {

namespace {

struct SpawnFiles {
  posix_spawn_file_actions_t actions;
  SpawnFiles() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFiles() { posix_spawn_file_actions_destroy(&actions); }
  SpawnFiles(const SpawnFiles&) = delete;
  SpawnFiles& operator=(const SpawnFiles&) = delete;
};

struct SpawnSignals {
  posix_spawnattr_t attributes;
  SpawnSignals() {
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSignals() { posix_spawnattr_destroy(&attributes); }
  SpawnSignals(const SpawnSignals&) = delete;
  SpawnSignals& operator=(const SpawnSignals&) = delete;
};

// The started program, reaped whatever happens.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The wait status, or -1.
  int Reap() {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return got < 0 ? -1 : status;
  }

 private:
  pid_t pid_;
};

}  // namespace

Error RunForOutput(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   std::size_t limit, std::string& output, int& exitCode) {
  output.clear();
  exitCode = -1;
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') return Error{kInvalidParameter, EINVAL};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return FailedCall();
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  SpawnFiles files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, writeEnd.Get(), 1);
  posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
  SpawnSignals signals;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, argv.front().c_str(), &files.actions, &signals.attributes, args.data(), envp.data());
  if (spawned != 0) return Error{ErrorFromErrno(spawned), spawned};
  Child child(pid);
  writeEnd.Reset();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(readEnd.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FailedCall();
    if (got == 0) break;
    if (output.size() + static_cast<std::size_t>(got) > limit) return Error{kMoreData, EMSGSIZE};
    output.append(buffer, static_cast<std::size_t>(got));
  }
  const int status = child.Reap();
  if (status < 0) return FailedCall();
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {};
}

}  // namespace platform
