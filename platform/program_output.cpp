/*
 * Spawns a program with its standard output on a pipe, reads the pipe to its end, then reaps the
 * child for its exit code. The results are reset before anything can fail, so exitCode is still -1
 * after a failed run.
 */
#include "platform/program_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/spawned_child.h"
#include "platform/unique_fd.h"

namespace platform {

Error RunForOutput(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   std::size_t limit, std::chrono::steady_clock::time_point deadline, std::string& output,
                   int& exitCode) {
  output.clear();
  exitCode = -1;
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') return Error{kInvalidParameter, EINVAL};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return FailedCall();
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  SpawnFileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, writeEnd.Get(), 1);
  posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
  SpawnAttributes attributes;
  attributes.ResetSignals();
  std::vector<char*> args;
  // The arrays borrow the callers' strings, which must stay unchanged until the spawn returns; the
  // casts just fit posix_spawn's parameter type.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, argv.front().c_str(), &files.actions, &attributes.attributes, args.data(), envp.data());
  // posix_spawn returns its error number instead of reporting it through errno.
  if (spawned != 0) return Error{ErrorFromErrno(spawned), spawned};
  SpawnedChild child(pid);
  // While the parent held its own write end, the pipe would never reach its end, and the read
  // would last until the deadline.
  writeEnd.Reset();
  if (const Error read = ReadAllUntil(readEnd.Get(), output, limit, deadline)) return read;
  const int status = child.Reap();
  if (status < 0) return FailedCall();
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return {};
}

}  // namespace platform
