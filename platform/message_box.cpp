#include "platform/message_box.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "platform/module.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/spawned_child.h"
#include "platform/unique_fd.h"
#include "platform/user.h"
#include "platform/user_environment.h"

namespace platform {
namespace {

// The answer is a short number; more than this is no answer.
constexpr std::size_t kMaxAnswerBytes = 64;

// The variables that say where a desktop is and how to reach it.
constexpr std::string_view kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                                  "DBUS_SESSION_BUS_ADDRESS"};

std::string_view NameOf(std::string_view entry) {
  const auto equals = entry.find('=');
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

bool IsDisplayVariable(std::string_view name) {
  for (const std::string_view variable : kDisplayVariables) {
    if (name == variable) return true;
  }
  return false;
}

// True when the environment names a display (a non-empty DISPLAY or
// WAYLAND_DISPLAY).
bool NamesDisplay(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    const std::string_view name = NameOf(entry);
    if ((name == "DISPLAY" || name == "WAYLAND_DISPLAY") && entry.size() > name.size() + 1) return true;
  }
  return false;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

// Writes all of `data` to the pipe, giving up at the deadline (a program
// that does not read its request is not waited for beyond it).
Error WriteAllUntil(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return LastErrno();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error{kWaitTimeout};
    pollfd waitFor{fd, POLLOUT, 0};
    if (::poll(&waitFor, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return LastErrno();
  }
  return {};
}

// "42\n" gives 42; anything else is no answer.
std::optional<int> ParseAnswer(const std::string& text) {
  if (text.size() < 2 || text.back() != '\n') return std::nullopt;
  int value = 0;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    i = 1;
  }
  if (i + 1 >= text.size()) return std::nullopt;
  for (; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || value > 100000) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

std::string DefaultProgram() {
  std::string self;
  if (ExecutablePath(self)) return "";
  const auto slash = self.rfind('/');
  if (slash == std::string::npos) return "";
  return self.substr(0, slash + 1) + kPromptProgramName;
}

}  // namespace

std::string MessageBoxRequestText(const MessageBoxRequest& request) {
  std::string out = "{\"caption\": ";
  AppendJsonString(out, request.caption);
  out += ", \"text\": ";
  AppendJsonString(out, request.text);
  out += ", \"buttons\": [";
  for (std::size_t i = 0; i < request.buttons.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"label\": ";
    AppendJsonString(out, request.buttons[i].label);
    out += ", \"answer\": " + std::to_string(request.buttons[i].answer) + "}";
  }
  out += "], \"defaultAnswer\": " + std::to_string(request.defaultAnswer);
  out += ", \"cancelAnswer\": " + std::to_string(request.cancelAnswer);
  out += ", \"icon\": " + std::to_string(request.icon) + "}";
  return out;
}

std::optional<std::vector<std::string>> PromptEnvironment() {
  std::vector<std::string> own = CurrentEnvironment();
  if (NamesDisplay(own)) return own;
  const auto account = FindUserById(CurrentUserId());
  if (!account) return std::nullopt;
  const auto provider = CurrentSessionProvider();
  std::optional<std::uint32_t> session = provider ? SessionOfThisProcess(*provider) : std::nullopt;
  if (session && *session == 0) session.reset();
  const std::vector<std::string> desktop = SessionUserEnvironment(*account, session);
  if (!NamesDisplay(desktop)) return std::nullopt;
  std::vector<std::string> environment;
  for (std::string& entry : own) {
    if (!IsDisplayVariable(NameOf(entry))) environment.push_back(std::move(entry));
  }
  for (const std::string& entry : desktop) {
    if (IsDisplayVariable(NameOf(entry))) environment.push_back(entry);
  }
  return environment;
}

Error ShowMessageBox(const MessageBoxRequest& request, const std::string& program,
                     const std::vector<std::string>& environment, std::chrono::steady_clock::time_point deadline,
                     int& answer) {
  if (request.buttons.empty() || request.buttons.size() > kMaxMessageBoxButtons) return Error{kInvalidParameter};
  const std::string path = program.empty() ? DefaultProgram() : program;
  if (path.empty()) return Error{kFileNotFound};

  // Looked at before any descriptor is made: without an error output, the
  // pipes below may take its number.
  const bool hasErrorOutput = ::fcntl(2, F_GETFD) != -1;
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return LastErrno();
  UniqueFd requestRead(toChild[0]);
  UniqueFd requestWrite(toChild[1]);
  if (::pipe2(fromChild, O_CLOEXEC) != 0) return LastErrno();
  UniqueFd answerRead(fromChild[0]);
  UniqueFd answerWrite(fromChild[1]);

  SpawnFileActions files;
  posix_spawn_file_actions_adddup2(&files.actions, requestRead.Get(), 0);
  posix_spawn_file_actions_adddup2(&files.actions, answerWrite.Get(), 1);
  // The program says on its standard error why it could not ask (no
  // display, an unusable request, a sanitizer's report): that goes to the
  // asker's own error output, so a question that failed is explained in the
  // asker's log. Without one, nothing is written.
  if (hasErrorOutput) {
    posix_spawn_file_actions_adddup2(&files.actions, 2, 2);
  } else {
    posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  // The asker may block signals for its own reasons (the helper reads its
  // stop signals on a descriptor): the prompt starts with none blocked and
  // every signal at its default.
  SpawnAttributes attributes;
  attributes.ResetSignals();

  std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &files.actions, &attributes.attributes, argv.data(),
                                    envp.data());
  if (spawned != 0) return spawned == ENOENT || spawned == EACCES ? Error{kFileNotFound} : Error{ErrorFromErrno(spawned), spawned};
  SpawnedChild child(pid);
  requestRead.Reset();
  answerWrite.Reset();

  // A program that ends before reading its request must not end the asker
  // by SIGPIPE: the signal is blocked for this thread's write, and one that
  // came is taken before the mask is restored.
  ::fcntl(requestWrite.Get(), F_SETFL, O_NONBLOCK);
  ::fcntl(answerRead.Get(), F_SETFL, O_NONBLOCK);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const Error written = WriteAllUntil(requestWrite.Get(), MessageBoxRequestText(request), deadline);
  // A pending SIGPIPE of this thread's write is taken before unblocking.
  const timespec zero{0, 0};
  while (::sigtimedwait(&pipeSignal, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  requestWrite.Reset();
  if (written && written.code == kWaitTimeout) return written;

  std::string text;
  if (const Error read = ReadAllUntil(answerRead.Get(), text, kMaxAnswerBytes, deadline)) {
    return read.code == kMoreData ? Error{kInvalidData} : read;
  }
  const int status = child.Reap();
  const std::optional<int> parsed = ParseAnswer(text);
  if (!parsed || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error{kInvalidData};
  answer = *parsed;
  return {};
}

}  // namespace platform
