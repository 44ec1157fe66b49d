/*
 * Resolves a program name to a runnable file, turns the caller's arguments and flags into a token
 * list, and starts that file, optionally waiting for its exit status. QALStartProcessEx drives it
 * all: the lookup comes first, because the resolved path can itself become a token, then the
 * quoting, the length check and the start. Two token lists run in parallel, the real one for the
 * program and a masked one for the trace. The state kept between calls is the tracer, the trace
 * sink with its mutex, and the spawn mode read from the environment.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_process.h"

#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace {

// Guards TraceSink(): each read, call or replacement of the sink in this code happens with this
// mutex held.
std::mutex& TraceMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(const std::string&)>& TraceSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

// The "SysProc" tracer, made once per process; null when the trace
// configuration does not list it.
ZYLSysTracer* SysProcTracer() {
  // The result is kept even when it is null, so a tracer that was not listed at the first call is
  // not asked for again.
  static ZYLSysTracer* const tracer = [] {
    ZYLSysTracer* made = nullptr;
    ZYLSysTrace::CreateTracer(&made, "SysProc");
    return made;
  }();
  return tracer;
}

// Lets callers skip masking and building trace text that nobody would receive. The answer is only
// a snapshot, since the sink may change right after; Trace therefore tests the sink again.
bool Tracing() {
  if (SysProcTracer() != nullptr) return true;
  std::lock_guard<std::mutex> lock(TraceMutex());
  return static_cast<bool>(TraceSink());
}

// The `error` flag changes only how the tracer is called; the sink gets the same plain line either
// way.
void Trace(const std::string& line, bool error = false) {
  if (ZYLSysTracer* tracer = SysProcTracer()) {
    if (error) {
      tracer->ReportError(__FILE__, __LINE__, "%s", line.c_str());
    } else {
      // The line goes through "%s" because it holds program names and arguments, whose percent
      // signs must not be read as format directives.
      tracer->Print("%s", line.c_str());
    }
  }
  std::lock_guard<std::mutex> lock(TraceMutex());
  // The sink runs with the mutex held, and the mutex is not recursive: a sink must not start a
  // program through this code or replace itself, or it would deadlock.
  if (TraceSink()) TraceSink()(line);
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

// A regular file this process may run.
bool IsRunnable(const std::string& path) {
  platform::FileInfo info;
  if (platform::GetFileInfo(path, info)) return false;
  return info.isRegular && !platform::CheckAccess(path, false, false, true);
}

// The UTF-16 length of UTF-8 text: every byte that starts a character counts
// one unit, a four-byte character two.
std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Bytes of the form 10xxxxxx continue a character and add nothing: C3 A9 counts 1, F0 9F 98 80
    // counts 2.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// How to spawn, read once per process: 1 forces the create form, 2 the
// shell-execute form, anything else follows the flag.
unsigned long CreationMode() {
  static const unsigned long mode = [] {
    std::string value;
    // strtoul gives 0 for text that does not start with a number, so such a value follows the flag
    // just as an unset variable does.
    return QALGetEnvU("QALStartProcessCreationMode", &value) ? std::strtoul(value.c_str(), nullptr, 10) : 0ul;
  }();
  return mode;
}

}  // namespace

void QALStartProcessSetTraceSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(TraceMutex());
  TraceSink() = std::move(sink);
}

// Backslashes are counted, not written, until the next character shows whether they must be
// doubled.
std::string QALStartProcessQuoteArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The held run is doubled and one more backslash escapes the quote: with one backslash held,
      // 2 * 1 + 1 = 3 are written before it.
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string QALStartProcessCommandLine(const std::vector<std::string>& tokens, std::uint32_t flags) {
  std::string line;
  for (const std::string& token : tokens) {
    // The address test covers an empty first token copied unquoted: `line` is still empty at the
    // second token, yet the separator is due, so {"", "a"} gives " a".
    if (!line.empty() || &token != &tokens.front()) line.push_back(' ');
    // Copying as is wins when the legacy flag is set too. QALLibProcessArgEscape is not tested
    // here, so it gives the same quoting as no flag.
    if (flags & QALLibProcessArgEscapeNone) {
      line += token;
    } else if (flags & QALStartProcessArgQuoteLegacy) {
      line += (flags & QALLibMuteBoth) ? "\"" + token + "\"" : token;
    } else {
      line += QALStartProcessQuoteArgument(token);
    }
  }
  return line;
}

std::string QALStartProcessFlagNames(std::uint32_t flags) {
  // Names come out in table order, not bit order. QALLibMuteBoth has no entry, so alone it yields
  // "None"; QALStartProcessEx adds the two single mute flags before it asks for names.
  static const std::pair<std::uint32_t, const char*> kNames[] = {
      {QALLibWaitProcess, "QALLibWaitProcess"},
      {QALLibProcessMuteOutput, "QALLibProcessMuteOutput"},
      {QALLibProcessMuteUI, "QALLibProcessMuteUI"},
      {QALStartProcessUseShellExecute, "QALStartProcessUseShellExecute"},
      {QALLibConsoleProcess, "QALLibConsoleProcess"},
      {QALLibProcessArgEscapeNone, "QALLibProcessArgEscapeNone"},
      {QALLibProcessArgEscape, "QALLibProcessArgEscape"},
      {QALStartProcessFirstArgIsProgName, "QALStartProcessFirstArgIsProgName"},
      {QALStartProcessArgQuoteLegacy, "QALStartProcessArgQuoteLegacy"},
  };
  std::vector<std::string> names;
  for (const auto& [flag, name] : kNames) {
    if (flags & flag) names.emplace_back(name);
  }
  return names.empty() ? std::string("None") : Join(names, " | ");
}

std::vector<std::string> QALStartProcessMaskedArguments(const std::vector<std::string>& arguments) {
  return ZYLSysArgsMaskedForTrace(arguments);
}

std::vector<std::string> QALStartProcessEnvironment(const std::vector<std::string>& custom,
                                                    const std::vector<std::string>& base) {
  std::vector<std::string> environment;
  std::set<std::string> names;
  for (const std::string& entry : custom) {
    if (entry.empty()) break;
    environment.push_back(entry);
    // An entry without "=" counts as a name in full, since substr then takes the whole text. Names
    // compare by case, so "Path" does not replace "PATH".
    names.insert(entry.substr(0, entry.find('=')));
  }
  for (const std::string& entry : base) {
    if (names.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
  }
  return environment;
}

int QALWhenceInPath(std::string& found, std::string_view program, std::string_view searchPath) {
  // Blanks at the end and double quotes around the name are dropped.
  std::string candidate(program);
  while (!candidate.empty() && candidate.back() == ' ') candidate.pop_back();
  // The length test keeps a lone double quote from being taken as both the opening and the closing
  // one.
  if (candidate.size() >= 2 && candidate.front() == '"' && candidate.back() == '"') {
    candidate = candidate.substr(1, candidate.size() - 2);
  }
  while (!candidate.empty() && candidate.back() == ' ') candidate.pop_back();
  if (candidate.empty()) return -2;
  // A name with a folder is that file; a bare name is looked for in PATH
  // only, never in the current folder.
  if (candidate.find('/') != std::string::npos) {
    if (!IsRunnable(candidate)) return -2;
    found = candidate;
    return 0;
  }
  if (searchPath.empty()) {
    // This is the name as passed in, with any quotes and trailing blanks still on it. The -2
    // results leave `found` untouched.
    found = std::string(program);
    return -1;
  }
  std::size_t begin = 0;
  while (begin <= searchPath.size()) {
    // Without a further colon, `end` is the text's length, and the next `begin` lies past it and
    // ends the loop. For "/a:/b" the entries are 0 to 2 and 3 to 5, then `begin` is 6.
    const std::size_t end = std::min(searchPath.find(':', begin), searchPath.size());
    // Empty and relative entries ("." or "bin") would find the name in or
    // below the current folder: they are passed over.
    if (end > begin && searchPath[begin] == '/') {
      std::string path(searchPath.substr(begin, end - begin));
      if (path.back() != '/') path.push_back('/');
      path += candidate;
      if (IsRunnable(path)) {
        found = path;
        return 0;
      }
    }
    begin = end + 1;
  }
  return -2;
}

int QALWhence(std::string& found, std::string_view program) {
  std::string path;
  QALGetEnvU("PATH", &path);
  const int result = QALWhenceInPath(found, program, path);
  // Goes to stderr whether or not tracing is on; -1 arises only for a bare name.
  if (result == -1) std::fputs("QALWhence -> QALGetEnvU() | PATH incorrect \n", stderr);
  return result;
}

int QALStartProcessEx(std::string_view program, const std::vector<std::string>& arguments, std::uint32_t flags,
                      std::uint32_t* processId, int* exitStatus, const std::vector<std::string>* customEnvironment,
                      platform::ProcessHandle* handle) {
  if (processId != nullptr) *processId = 0;
  if (exitStatus != nullptr) *exitStatus = 0;
  // The pair of single flags and the combined flag are made to imply each other, because later
  // steps test different ones: legacy quoting looks at QALLibMuteBoth, output muting at
  // QALLibProcessMuteOutput. For example, 0xc02 becomes 0xc03.
  if (flags & QALLibMuteBoth) flags |= QALLibProcessMuteOutput | QALLibProcessMuteUI;
  if ((flags & (QALLibProcessMuteOutput | QALLibProcessMuteUI)) == (QALLibProcessMuteOutput | QALLibProcessMuteUI)) {
    flags |= QALLibMuteBoth;
  }
  const bool tracing = Tracing();
  // Must keep one entry per argument in the same order, as the token loop below reads both lists
  // with one index.
  const std::vector<std::string> shownArguments = tracing ? QALStartProcessMaskedArguments(arguments) : arguments;
  if (tracing) {
    char head[128];
    std::snprintf(head, sizeof head, "Flags(0x%08x)=(", flags);
    Trace("QALStartProcessEx PRE | ExePath=(" + std::string(program) + "), " + head + QALStartProcessFlagNames(flags) +
          "), CustomEnv=" + TrueFalse(customEnvironment != nullptr) + ", ArgNum=" + std::to_string(arguments.size()) +
          ", Args=(" + Join(shownArguments, ", ") + ")");
  }

  std::string path;
  const int whence = QALWhence(path, program);
  // Without PATH a bare name has nowhere to be found: the current folder is
  // never searched.
  if (whence == -2 || (whence == -1 && path.find('/') == std::string::npos)) {
    // Only a failed lookup sets this status; the later failures return -1 and leave it at 0.
    if (exitStatus != nullptr) *exitStatus = kQALStartProcessNotFound;
    Trace("QALStartProcessEx POST | exitStatus=" + std::to_string(kQALStartProcessNotFound), true);
    return -1;
  }

  const unsigned long mode = CreationMode();
  // The environment's mode beats the flag in both directions: 1 ignores the flag, 2 acts as if it
  // were set.
  const bool shellExecute = mode == 2 || (mode != 1 && (flags & QALStartProcessUseShellExecute) != 0);
  const bool firstIsName = (flags & QALStartProcessFirstArgIsProgName) != 0;
  // In the create form the first token is the name the program sees: the path, or the caller's
  // first argument when the flag says so. In the shell-execute form tokens are parameters only, so
  // a leading name is dropped.
  const bool skipFirst = shellExecute && firstIsName;
  const bool addPath = !shellExecute && !firstIsName;
  std::vector<std::string> tokens;
  std::vector<std::string> shownTokens;
  if (addPath) {
    tokens.push_back(path);
    shownTokens.push_back(path);
  }
  for (std::size_t i = skipFirst ? 1 : 0; i < arguments.size(); ++i) {
    tokens.push_back(arguments[i]);
    shownTokens.push_back(shownArguments[i]);
  }
  const std::string commandLine = QALStartProcessCommandLine(tokens, flags);
  // The shell-execute form ignores the mute flags for output.
  const bool muteOutput = !shellExecute && (flags & QALLibProcessMuteOutput) != 0;
  if (tracing) {
    Trace("QALStartProcessEx | Final command line: " + QALStartProcessCommandLine(shownTokens, flags));
    Trace(std::string("QALStartProcessEx | Spawn method: ") + (shellExecute ? "ShellExecuteEx" : "CreateProcess"));
    Trace(std::string("QALStartProcessEx | Skip First Arg: ") + TrueFalse(skipFirst));
    Trace(std::string("QALStartProcessEx | Add Program Path: ") + TrueFalse(addPath));
    Trace(std::string("QALStartProcessEx | Mute Console Output allowed: ") + TrueFalse(muteOutput));
  }
  // Each exit below goes through this, so that a PRE line gets its POST line and the result maps
  // to 0 or -1.
  const auto post = [&](bool success, std::uint32_t pid, int status) {
    if (tracing) {
      Trace(std::string("QALStartProcessEx POST | retval=") + (success ? "QALLibSuccess" : "QALLibError") +
            ", pid=" + std::to_string(pid) + ", exitStatus=" + std::to_string(status));
    }
    return success ? 0 : -1;
  };
  // The real line is measured, not the masked one, so quoting counts too. "/bin/true" with one
  // argument of 40000 letters makes 9 + 1 + 40000 = 40010 units and is refused; the trace gets
  // only the number.
  if (Utf16Length(commandLine) > kQALStartProcessMaxCommandLine) {
    Trace("QALStartProcessEx | Command line too long: " + std::to_string(Utf16Length(commandLine)));
    return post(false, 0, 0);
  }

  // The program gets the tokens themselves as its arguments: the command
  // line above is only what the trace shows. Re-splitting it would let a
  // token copied unquoted (a program path or an argument holding a double
  // quote or a blank) change or add arguments. In the shell-execute form the
  // tokens are only the parameters, so the program path goes before them.
  platform::StartRequest request;
  if (shellExecute) request.argv.push_back(path);
  request.argv.insert(request.argv.end(), tokens.begin(), tokens.end());
  // Reached in the create form when the first argument should be the name but no arguments were
  // given; the program still gets a name.
  if (request.argv.empty()) request.argv.push_back(path);
  // The file to run is set apart from argv[0], which may be a name of the caller's choosing.
  request.program = path;
  if (customEnvironment != nullptr) {
    request.environment = QALStartProcessEnvironment(*customEnvironment, platform::CurrentEnvironment());
  }
  request.inheritStandardInput = true;
  request.discardOutput = muteOutput;
  platform::StartedProcess started;
  if (const platform::Error error = platform::StartProcess(request, started)) {
    Trace("QALStartProcessEx | start failed: " + platform::ErrorText(error));
    return post(false, 0, 0);
  }
  // Read before the handle may be moved out to the caller below.
  const std::uint32_t pid = started.handle.Pid();
  if (processId != nullptr) *processId = pid;
  int status = 0;
  // Waiting takes precedence over handing out the handle: with this flag set, `handle` is left as
  // it was.
  if (flags & QALLibWaitProcess) {
    std::optional<std::uint32_t> code;
    // A failed wait returns -1 although the program was started; `processId` keeps its id.
    if (started.handle.Wait(code)) return post(false, pid, 0);
    // A wait that succeeds without delivering a code is reported as status 0.
    status = static_cast<int>(code.value_or(0));
    if (exitStatus != nullptr) *exitStatus = status;
  } else if (handle != nullptr) {
    *handle = std::move(started.handle);
  }
  return post(true, pid, status);
}
