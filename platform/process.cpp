#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <systemd/sd-login.h>

#include "platform/environment.h"
#include "platform/pipe.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
constexpr const char* kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The pidfd calls through syscall(): the C library's declarations lack C
// linkage in some releases.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

Error ErrorOf(int errnoValue) { return Error{ErrorFromErrno(errnoValue), errnoValue}; }

bool IsSignallableId(std::uint32_t pid) { return pid > 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

std::uint32_t ExitCodeOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status) & 0xFF;
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

// The ended state of a child, without reaping it: waitid with WNOWAIT leaves
// it to be read again, as long as a handle to it is open.
// Returns 1 ended, 0 running, -1 not our child (ECHILD), -2 other error.
int PeekChild(int fd, bool block, siginfo_t& info) {
  for (;;) {
    info = siginfo_t{};
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, flags) == 0) {
      return info.si_pid != 0 ? 1 : 0;
    }
    if (errno == EINTR) continue;
    return errno == ECHILD ? -1 : -2;
  }
}

// A pidfd becomes readable when its process ends; this works for processes
// that are not our children too.
int PollEnded(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int rc = poll(&entry, 1, timeoutMs);
    if (rc >= 0) return rc > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

// Reaps a child we started once it ends, so a program whose record was
// dropped while it ran does not stay a zombie. Takes over the descriptor.
void ReapWhenEnded(int fd) {
  siginfo_t info{};
  const int rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
  if (rc != 0 || info.si_pid != 0) {
    // Reaped now, or not ours to reap (already reaped elsewhere).
    close(fd);
    return;
  }
  std::thread([fd] {
    siginfo_t ended{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &ended, WEXITED) != 0 && errno == EINTR) {
    }
    close(fd);
  }).detach();
}

std::mutex elevatorMutex;
std::optional<std::vector<std::string>> elevatorOverride;  // guarded by elevatorMutex

std::string ValueOf(const std::vector<std::string>& environment, const std::string& name) {
  const std::string prefix = name + "=";
  for (const auto& entry : environment) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return {};
}

// The files execve tries for `program`, in order.
std::vector<std::string> Candidates(const std::string& program, const std::string& searchPath) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> result;
  std::stringstream folders(searchPath.empty() ? std::string(kDefaultPath) : searchPath);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    result.push_back((folder.empty() ? std::string(".") : folder) + "/" + program);
  }
  return result;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls may run (other threads may hold the allocator's
// locks).
struct ChildPlan {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::vector<std::string> candidates;
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
  bool keepStandardInput = false;
  bool discardOutput = false;
  int output = -1;  // the output file's descriptor, or -1
  pid_t endsWith = 0;  // the starting process, when the program ends with it
};

[[noreturn]] void RunChild(const ChildPlan& plan, char* const* argv, char* const* envp, int devNull, int report) {
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &defaultAction, nullptr);
  }
  setsid();
  if (!plan.keepStandardInput) dup2(devNull, STDIN_FILENO);
  // A program of another account gets nothing of ours, not even our output
  // (the journal's stream under systemd): it writes to /dev/null.
  if (plan.switchUser || plan.discardOutput) {
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
  }
  if (plan.output >= 0) {
    dup2(plan.output, STDOUT_FILENO);
    dup2(plan.output, STDERR_FILENO);
  }
  // Whatever the starting process left open stays out of the program.
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  int failure = 0;
  if (plan.switchUser) {
    if (setgroups(plan.groups.size(), plan.groups.data()) != 0 || setresgid(plan.gid, plan.gid, plan.gid) != 0 ||
        setresuid(plan.uid, plan.uid, plan.uid) != 0) {
      failure = errno;
    } else if (plan.home.empty() || chdir(plan.home.c_str()) != 0) {
      if (chdir("/") != 0) failure = errno;
    }
  }
  // After the identity switch, which clears the parent-death signal. A
  // starter that ended before this point is seen through getppid.
  if (failure == 0 && plan.endsWith != 0 &&
      (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan.endsWith)) {
    failure = errno != 0 ? errno : ESRCH;
  }
  if (failure == 0) {
    failure = ENOENT;
    bool denied = false;
    for (const auto& candidate : plan.candidates) {
      execve(candidate.c_str(), argv, envp);
      if (errno == EACCES) {
        denied = true;
      } else if (errno != ENOENT && errno != ENOTDIR) {
        failure = errno;
        break;
      }
    }
    if (failure == ENOENT && denied) failure = EACCES;
  }
  ssize_t ignored = write(report, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

}  // namespace

ProcessHandle::~ProcessHandle() { Release(); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(other.fd_), pid_(other.pid_), ownChild_(other.ownChild_) {
  other.fd_ = -1;
  other.pid_ = 0;
  other.ownChild_ = false;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    pid_ = other.pid_;
    ownChild_ = other.ownChild_;
    other.fd_ = -1;
    other.pid_ = 0;
    other.ownChild_ = false;
  }
  return *this;
}

void ProcessHandle::Release() {
  if (fd_ >= 0) {
    if (ownChild_) {
      ReapWhenEnded(fd_);
    } else {
      close(fd_);
    }
  }
  fd_ = -1;
  pid_ = 0;
  ownChild_ = false;
}

ProcessHandle ProcessHandle::Open(std::uint32_t pid, Error& error) {
  error = {};
  if (!IsSignallableId(pid)) {
    error = Error{kInvalidParameter, EINVAL};
    return {};
  }
  const int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) {
    error = LastErrno();
    return {};
  }
  return ProcessHandle(fd, pid, false);
}

ProcessHandle ProcessHandle::Duplicate(Error& error) const {
  error = {};
  if (fd_ < 0) {
    error = Error{kInvalidHandle, EBADF};
    return {};
  }
  const int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    error = LastErrno();
    return {};
  }
  return ProcessHandle(fd, pid_, false);
}

ProcessStatus ProcessHandle::Status() const {
  ProcessStatus status;
  if (fd_ < 0) {
    status.error = Error{kInvalidHandle, EBADF};
    return status;
  }
  siginfo_t info{};
  switch (PeekChild(fd_, false, info)) {
    case 1:
      status.state = ProcessState::kEnded;
      status.exitCode = ExitCodeOf(info);
      return status;
    case 0:
      status.state = ProcessState::kRunning;
      return status;
    case -1:
      break;
    default:
      status.error = LastErrno();
      return status;
  }
  const int ended = PollEnded(fd_, 0);
  if (ended < 0) {
    status.error = LastErrno();
  } else {
    status.state = ended ? ProcessState::kEnded : ProcessState::kRunning;
  }
  return status;
}

Error ProcessHandle::Wait(std::optional<std::uint32_t>& exitCode) const {
  exitCode.reset();
  if (fd_ < 0) return Error{kInvalidHandle, EBADF};
  siginfo_t info{};
  switch (PeekChild(fd_, true, info)) {
    case 1:
      exitCode = ExitCodeOf(info);
      return {};
    case -1:
      return PollEnded(fd_, -1) < 0 ? LastErrno() : Error{};
    default:
      return LastErrno();
  }
}

Error ProcessHandle::WaitEnd(const StopEvent* stop, int timeoutMs, bool& ended,
                             std::optional<std::uint32_t>& exitCode) const {
  ended = false;
  exitCode.reset();
  if (fd_ < 0) return Error{kInvalidHandle, EBADF};
  pollfd entries[2] = {{fd_, POLLIN, 0}, {stop != nullptr ? stop->NativeValue() : -1, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int rc = poll(entries, stop != nullptr ? 2 : 1, timeoutMs);
    if (rc >= 0) break;
    if (errno != EINTR) return LastErrno();
    if (timeoutMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
  if ((entries[0].revents & POLLIN) == 0) return {};
  const ProcessStatus status = Status();
  if (status.error) return status.error;
  ended = status.state == ProcessState::kEnded;
  exitCode = status.exitCode;
  return {};
}

Error ProcessHandle::Kill() const {
  if (fd_ < 0) return Error{kInvalidHandle, EBADF};
  if (PidfdSendSignal(fd_, SIGKILL) != 0) return LastErrno();
  return {};
}

Error ProcessHandle::Identity(ProcessIds& identity) const {
  if (fd_ < 0) return Error{kInvalidHandle, EBADF};
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  if (!status) return Error{kInvalidParameter, ESRCH};
  std::string line;
  bool haveUid = false;
  bool haveParent = false;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:") {
      haveUid = static_cast<bool>(fields >> identity.realUid >> identity.effectiveUid);
    } else if (key == "PPid:") {
      haveParent = static_cast<bool>(fields >> identity.parentPid);
    }
  }
  if (!haveUid || !haveParent) return Error{kInvalidData, 0};
  // Read while the handle's process still ran: the id was still its own.
  if (PollEnded(fd_, 0) != 0) return Error{kInvalidParameter, ESRCH};
  return {};
}

void SetElevatorCommand(std::optional<std::vector<std::string>> command) {
  std::lock_guard<std::mutex> lock(elevatorMutex);
  elevatorOverride = std::move(command);
}

std::vector<std::string> ElevatorCommand() {
  {
    std::lock_guard<std::mutex> lock(elevatorMutex);
    if (elevatorOverride) return *elevatorOverride;
  }
  if (geteuid() == 0) return {};
  return {"pkexec"};
}

std::optional<Error> ElevationFailure(std::uint32_t exitCode) {
  if (exitCode == 126) return Error{kCancelled, ECANCELED};
  if (exitCode == 127) return Error{kAccessDenied, EACCES};
  return std::nullopt;
}

std::vector<std::string> CurrentEnvironment() {
  // A snapshot under the environment's lock, so no entry is read while
  // another thread replaces it.
  const auto lock = LockEnvironment();
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) result.emplace_back(*entry);
  return result;
}

std::vector<std::string> UserEnvironment(const UserAccount& account, std::optional<std::uint32_t> sessionId) {
  std::vector<std::string> result = {
      "HOME=" + account.home,
      "USER=" + account.name,
      "LOGNAME=" + account.name,
      "SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell),
      std::string("PATH=") + (account.uid == 0 ? kRootPath : kUserPath),
  };
  const std::string runtime = "/run/user/" + std::to_string(account.uid);
  struct stat info {};
  if (stat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == account.uid) {
    result.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (stat((runtime + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      result.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
  }
  if (sessionId) {
    const std::string session = std::to_string(*sessionId);
    // The session's programs find their own session by it (a program the
    // daemon starts sits in the daemon's control group, outside it).
    if (*sessionId != 0) result.push_back("XDG_SESSION_ID=" + session);
    char* display = nullptr;
    if (sd_session_get_display(session.c_str(), &display) >= 0 && display != nullptr) {
      result.push_back(std::string("DISPLAY=") + display);
    }
    free(display);
    char* type = nullptr;
    if (sd_session_get_type(session.c_str(), &type) >= 0 && type != nullptr && std::string(type) == "wayland" &&
        stat((runtime + "/wayland-0").c_str(), &info) == 0) {
      result.push_back("WAYLAND_DISPLAY=wayland-0");
    }
    free(type);
  }
  return result;
}

namespace {

// The one thread that forks the programs that end with this process: the
// parent-death signal belongs to the forking thread, and the daemon starts
// programs from request threads that end long before the programs do. It
// lives as long as the process (never joined; it ends with it).
class Starter {
 public:
  static Starter& Instance() {
    static Starter* starter = new Starter();
    return *starter;
  }
  void Run(const std::function<void()>& work) {
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    done.get();
  }

 private:
  Starter() {
    std::thread([this] {
      for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        std::packaged_task<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
  }
  std::mutex mutex_;  // guards tasks_
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> tasks_;
};

// The start itself; the new program's pidfd and id come back in `fd` and `pid`.
Error StartOnThisThread(const StartRequest& request, StartedProcess& started, int& fd, pid_t& pid);

}  // namespace

Error StartProcess(const StartRequest& request, StartedProcess& started) {
  int fd = -1;
  pid_t pid = 0;
  Error error;
  if (request.endsWithStarter) {
    Starter::Instance().Run([&] { error = StartOnThisThread(request, started, fd, pid); });
  } else {
    error = StartOnThisThread(request, started, fd, pid);
  }
  if (!error) started.handle = ProcessHandle(fd, static_cast<std::uint32_t>(pid), true);
  return error;
}

namespace {

Error StartOnThisThread(const StartRequest& request, StartedProcess& started, int& startedFd, pid_t& startedPid) {
  started = StartedProcess{};
  if (request.argv.empty()) return Error{kInvalidParameter, EINVAL};
  if ((request.program ? *request.program : request.argv.front()).empty()) return Error{kFileNotFound, ENOENT};

  ChildPlan plan;
  plan.argv = request.argv;
  if (request.elevated) {
    const auto elevator = ElevatorCommand();
    if (!elevator.empty()) {
      plan.argv.insert(plan.argv.begin(), elevator.begin(), elevator.end());
      started.throughElevator = true;
    }
  }
  plan.environment = request.environment ? *request.environment : CurrentEnvironment();
  const std::string& program = request.program && !started.throughElevator ? *request.program : plan.argv.front();
  plan.candidates = Candidates(program, ValueOf(plan.environment, "PATH"));
  plan.discardOutput = request.discardOutput;
  if (request.user && (geteuid() == 0 || request.user->uid != geteuid())) {
    plan.switchUser = true;
    plan.uid = request.user->uid;
    plan.gid = request.user->gid;
    for (std::uint32_t group : GroupsOfUser(*request.user)) plan.groups.push_back(group);
    plan.home = request.user->home;
  }
  // Standard input is passed on only when the caller has one open.
  plan.keepStandardInput = request.inheritStandardInput && fcntl(STDIN_FILENO, F_GETFD) != -1;
  if (request.endsWithStarter) plan.endsWith = getpid();
  UniqueFd output;
  if (request.outputFile) {
    output.Reset(open(request.outputFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0640));
    if (!output.IsValid()) return errno == ELOOP ? Error{kAccessDenied, ELOOP} : LastErrno();
    struct stat st {};
    if (fstat(output.Get(), &st) != 0) return LastErrno();
    if (!S_ISREG(st.st_mode)) return Error{kAccessDenied, 0};
    plan.output = output.Get();
  }
  std::vector<char*> argv = PointersTo(plan.argv);
  std::vector<char*> envp = PointersTo(plan.environment);

  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return LastErrno();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    const Error error = LastErrno();
    close(devNull);
    return error;
  }
  const pid_t child = fork();
  if (child == 0) RunChild(plan, argv.data(), envp.data(), devNull, report[1]);
  const Error forkError = child < 0 ? LastErrno() : Error{};
  close(report[1]);
  close(devNull);
  if (child < 0) {
    close(report[0]);
    return forkError;
  }
  // Our own unreaped child cannot lose its id, so the pidfd is sure to name it.
  const int fd = PidfdOpen(child);
  const Error openError = fd < 0 ? LastErrno() : Error{};
  int childErrno = 0;
  ssize_t got;
  do {
    got = read(report[0], &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childErrno) || fd < 0) {
    if (fd < 0) kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (fd >= 0) close(fd);
    return fd < 0 ? openError : ErrorOf(childErrno);
  }
  startedFd = fd;
  startedPid = child;
  return {};
}

}  // namespace

}  // namespace platform
