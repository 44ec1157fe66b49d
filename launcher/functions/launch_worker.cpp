#include "launcher/functions/launch_worker.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <vector>

#include "launcher/core/core_text.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/functions/environment_files.h"
#include "launcher/functions/executable_check.h"
#include "launcher/functions/file_arguments.h"
#include "launcher/functions/lock_table.h"
#include "launcher/functions/request_files.h"
#include "launcher/functions/shortcut_icon.h"
#include "launcher/functions/user_path_variables.h"
#include "launcher/install/registry.h"
#include "launcher/process/executor.h"
#include "launcher/process/user_extension.h"
#include "launcher/process/systray_coms.h"
#include "launcher/web/operations_as_user.h"
#include "launcher/web/operations_local.h"
#include "platform/command_line.h"
#include "platform/file_as_user.h"
#include "platform/file_system.h"
#include "platform/private_file.h"

namespace FunctionalCore {
namespace {

using core_text::Quoted;
using LogLimits::Excerpt;

// Result codes of the worker (the others come from the functions it calls).
constexpr int kNoParams = 92;
constexpr int kInstallationLocked = 109;
constexpr int kNoInstallation = 120;
constexpr int kSeveralInstallations = 121;
constexpr int kQalEnvCopyUnreadable = 122;
constexpr int kUnsupportedLauncher = 124;
constexpr int kExecutableNotFound = 125;
constexpr int kNativeLauncherMissing = 126;
constexpr int kLaunchFailed = 127;
constexpr int kShortcutFailed = 128;
constexpr int kQalEnvFolderFailed = 130;
constexpr int kQalEnvFileUnusable = 141;
constexpr int kInstallationMismatch = 143;

// The members of "params" the worker reads.
struct LaunchParameters {
  std::string installPath, osds, installationType, level, exeName;
  JSON::ValuePtr envString;
  std::string dirEnv, qalEnvFileName, argString, nativeLauncherName;
  bool createShortcut = false;
  std::string scName, iconRelPath, scDesc, instID;
  JSON::ValuePtr fileArgStrings;
};

LaunchParameters ReadParameters(const JSON::ValuePtr& params, bool withFileArgs) {
  LaunchParameters p;
  ToolBox::GetJSONValue(params, "installPath", p.installPath);
  ToolBox::GetJSONValue(params, "osds", p.osds);
  ToolBox::GetJSONValue(params, "installationType", p.installationType);
  ToolBox::GetJSONValue(params, "level", p.level);
  ToolBox::GetJSONValue(params, "exeName", p.exeName);
  ToolBox::GetJSONValue(params, "envString", p.envString);
  ToolBox::GetJSONValue(params, "dirEnv", p.dirEnv);
  ToolBox::GetJSONValue(params, "qalEnvFileName", p.qalEnvFileName);
  ToolBox::GetJSONValue(params, "argString", p.argString);
  ToolBox::GetJSONValue(params, "nativeLauncherName", p.nativeLauncherName);
  ToolBox::GetJSONValue(params, "createShortcut", p.createShortcut);
  ToolBox::GetJSONValue(params, "scName", p.scName);
  ToolBox::GetJSONValue(params, "iconRelPath", p.iconRelPath);
  ToolBox::GetJSONValue(params, "scDesc", p.scDesc);
  ToolBox::GetJSONValue(params, "instID", p.instID);
  if (withFileArgs) ToolBox::GetJSONValue(params, "fileArgStrings", p.fileArgStrings);
  return p;
}

std::string JsonOrNull(const JSON::ValuePtr& value) { return value ? Excerpt(value->ToString()) : "null"; }

void LogParameters(const std::string& tag, const LaunchParameters& p, bool withFileArgs) {
  std::string line = tag + "Trying to start an application with these parameters:" + "\n\t-installId: [" +
                     Excerpt(p.instID) + "]\n\t-targetPath: [" + Excerpt(p.installPath) +
                     "]\n\t-Installation type: [" + Excerpt(p.installationType) + "]\n\t-Exe Name: [" +
                     Excerpt(p.exeName) + "]\n\t-Level: [" + Excerpt(p.level) + "]\n\t-osds: [" + Excerpt(p.osds) +
                     "]\n\t-Environment string: [" + JsonOrNull(p.envString) + "]\n\t-dirEnv: [" +
                     Excerpt(p.dirEnv) + "]\n\t-QALEnv file name: [" + Excerpt(p.qalEnvFileName) +
                     "]\n\t-Object argument string: [" + Excerpt(p.argString) + "]\n\t-Native Launcher name: [" +
                     Excerpt(p.nativeLauncherName) + "]\n\t-Shortcut mode: [" +
                     (p.createShortcut ? "true" : "false") + "]\n\t-Shortcut name: [" + Excerpt(p.scName) +
                     "]\n\t-Shortcut icon relative path: [" + Excerpt(p.iconRelPath) +
                     "]\n\t-Shortcut displayed description: [" + Excerpt(p.scDesc) + "]";
  if (withFileArgs) line += "\n\t-FileArgs string: [" + JsonOrNull(p.fileArgStrings) + "]";
  Logger::Debug(line, true);
}

// The text a variable of "envString" is set to, by the value's JSON type.
std::string VariableText(const JSON::ValuePtr& value) {
  if (!value) return "";
  if (value->IsNumber()) {
    // Read as a 32-bit integer, as the number is written ("1.5" gives 1); a
    // number beyond that range keeps its written form.
    try {
      return std::to_string(value->GetInt());
    } catch (const std::exception&) {
      return value->GetString();
    }
  }
  if (value->IsString()) return value->GetString();
  if (value->IsBool()) return value->IsTrue() ? "true" : "false";
  return value->ToString();
}

// The most an environment file may hold.
constexpr std::size_t kMaxEnvironmentFileBytes = 1u << 20;

// The reference file's content read as the request's user. A path that a
// page names, or that lies in an installation the user may own, never
// reaches the creator, which runs as root: what the user can read is copied
// into a file of the daemon's own, readable by the daemon alone, and that
// file is the creator's reference. Empty `privateCopy` when the user cannot
// read the reference (missing, not theirs to read, no regular file, too
// large); false only when the private file cannot be written.
bool CopyReferenceAsUser(const std::string& tag, const RosetteRequestInfo& request, const std::string& referenceFile,
                         const std::string& dirEnv, const std::string& qalEnvFileName, std::string& privateCopy) {
  privateCopy.clear();
  UserSession session;
  const auto account = UserExtension::GetSessionOfRosetteId(request.rosetteId, session) ? session.GetAccount()
                                                                                       : std::optional<platform::UserAccount>();
  std::string content;
  const platform::Error error = account ? platform::ReadFileAsUser(*account, referenceFile, kMaxEnvironmentFileBytes, content)
                                        : platform::Error{platform::kAccessDenied, EPERM};
  if (error) {
    Logger::Warn(tag + "The reference QALEnv " + Quoted(Excerpt(referenceFile)) + " cannot be read as the user " +
                 (account ? Quoted(account->name) : std::string("of the request")) + " (" +
                 ToolBox::GetWinErrorMsg(error) + ")");
    return true;
  }
  privateCopy = dirEnv + "/" + qalEnvFileName + ".reference";
  if (const platform::Error written = platform::ReplacePrivateFile(privateCopy, content)) {
    Logger::Error(tag + "Failed to write the reference QALEnv's copy " + Quoted(privateCopy) + " (" +
                  ToolBox::GetWinErrorMsg(written) + ")");
    privateCopy.clear();
    return false;
  }
  return true;
}

// Makes the private environment copy and sets the page's variables in it.
// dirEnv and qalEnvFileName name the copy afterwards. A reference that the
// page named (`given`) must be readable by the user: otherwise 141.
int PrepareEnvironmentCopy(const std::string& tag, const RosetteRequestInfo& request, const JSON::ValuePtr& variables,
                           const std::string& installPath, const std::string& osds, const std::string& osdsRoot,
                           std::string referenceFile, std::string& dirEnv, std::string& qalEnvFileName,
                           const platform::UserAccount* owner) {
  const bool given = !referenceFile.empty();
  if (referenceFile.empty()) {
    referenceFile = installPath + "/QALEnv/Env.txt";
    Logger::Info(tag + "QALEnv and/or DirEnv not given. Using the default QALEnv \"Env.txt\" within the default "
                       "targeted install DirEnv " + Quoted(referenceFile));
  }
  // The daemon's own folder, made by the daemon itself (as for the file
  // arguments' repository): the copy is written there by the daemon's tools.
  if (!FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_DEFAULT_QALENV_PATH, dirEnv, true)) {
    Logger::Error(tag + "Failed to compute FOLDER_INTERNAL_DATA_DEFAULT_QALENV_PATH!");
    return kQalEnvFolderFailed;
  }
  // The copy's own folder, the request's user's once the copy is made.
  if (const int code = MakeQalEnvCopyFolder(std::string(dirEnv), dirEnv)) return code;
  qalEnvFileName = NewQalEnvFileName(dirEnv);
  if (qalEnvFileName.empty()) {
    Logger::Error(tag + "No free name for a new QALEnv in " + Quoted(dirEnv));
    return kQalEnvCreationFailed;
  }
  std::string privateReference;
  if (!CopyReferenceAsUser(tag, request, referenceFile, dirEnv, qalEnvFileName, privateReference)) {
    return kQalEnvCreationFailed;
  }
  if (given && privateReference.empty()) {
    Logger::Error(tag + "The given QALEnv file does not exist or is not accessible! " + Quoted(Excerpt(referenceFile)));
    return kQalEnvFileUnusable;
  }
  const int created = CreateQalEnv(installPath, osds, dirEnv, qalEnvFileName, privateReference);
  if (!privateReference.empty()) platform::RemoveFile(privateReference);
  if (created != 0) return created;

  Logger::Debug(tag + "Extracting variables from the previously created QALEnv...");
  const std::string copy = dirEnv + "/" + qalEnvFileName;
  std::vector<std::string> lines;
  if (!ToolBox::File::ReadLines(copy, lines)) {
    Logger::Error(tag + "Failed to read the initial QALEnv file: " + Quoted(copy));
    return kQalEnvCopyUnreadable;
  }
  Logger::Deep(tag + "Initial QALEnv file " + Quoted(copy) + " content: [" + core_text::Join(lines, ", ") + "]");
  std::vector<std::string> defined;
  for (const std::string& line : lines) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) defined.push_back(line.substr(0, equals));
  }
  Logger::Deep(tag + "Initial var set: [" + core_text::Join(defined, ", ") + "]");

  int firstFailure = 0;
  for (const auto& [name, value] : variables->GetObjectValues()) {
    const std::string text = VariableText(value);
    Logger::Deep(tag + "JSON key-pair: [" + Excerpt(name) + "=" + JsonOrNull(value) + "]");
    Logger::Deep(tag + "Key final value [" + Excerpt(text) + "]");
    const bool isNew = std::find(defined.begin(), defined.end(), name) == defined.end();
    if (const int code = ChangeQALEnv(name, text, osdsRoot, dirEnv, qalEnvFileName, isNew)) {
      Logger::Error(tag + "Failed to set this variable [" + Excerpt(name) + "] to [" + Excerpt(text) + "]");
      if (firstFailure == 0) firstFailure = code;
    }
  }
  if (firstFailure != 0) {
    // The application would run with an environment the page did not ask
    // for: the call fails with the first change's code.
    Logger::Error(tag + "Some QALEnv modifications have failed! The current QALEnv is unstable, some unexpected "
                        "behaviors could happen.");
    return firstFailure;
  }
  return GiveQalEnvCopy(dirEnv, qalEnvFileName, owner);
}

std::string TrimmedLower(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  std::string result = text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
  std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
  return result;
}

// The command vector of the native launcher mode.
int BuildCommand(const std::string& tag, const LaunchParameters& p, const std::string& osdsRoot,
                 const std::string& executablePath, std::vector<std::string>& command) {
  const std::string mode = TrimmedLower(p.nativeLauncherName);
  if (mode == "none") {
    Logger::Debug(tag + "Execution mode: None");
    // The page gives the program's arguments as one command-line text: its
    // words, split once here by the command line's rules.
    command = {executablePath};
    if (!p.argString.empty()) {
      const std::vector<std::string> words = platform::SplitCommandLine(p.argString);
      command.insert(command.end(), words.begin(), words.end());
    }
    Logger::Internal(tag + "Final cmd vector: [" + Excerpt(core_text::Join(command, "|")) + "]");
    return 0;
  }
  if (!mode.empty() && mode != "qalstart") {
    Logger::Error(tag + "Unsupported Native Launch name: [" + Excerpt(p.nativeLauncherName) + "]");
    return kUnsupportedLauncher;
  }
  Logger::Debug(tag + "Execution mode: Qalstart");
  const std::string launcher = osdsRoot + "/code/bin/QALSTART" + ToolBox::kExecutableSuffix;
  if (!ToolBox::File::IsExisting(launcher)) {
    Logger::Error(tag + "The executable " + Quoted(launcher) +
                  " does not exist. Cannot launch the application with this installation: " + Quoted(p.installPath));
    return kNativeLauncherMissing;
  }
  // An argument vector, each item one argument as it is: the helper starts
  // it, and a shortcut's entry quotes each item, as they are.
  command = {launcher, "-run", p.exeName};
  if (!p.qalEnvFileName.empty()) command.insert(command.end(), {"-env", p.qalEnvFileName});
  if (!p.dirEnv.empty()) command.insert(command.end(), {"-direnv", p.dirEnv});
  if (!p.argString.empty()) command.insert(command.end(), {"-object", p.argString});
  command.push_back("-nowindow");
  return 0;
}

// Compares a given (non-empty) parameter with the installation's value.
bool Matches(const std::string& tag, const char* what, const std::string& given, const std::string& actual) {
  if (given.empty() || given == actual) return true;
  Logger::Error(tag + "The given " + what + " [" + Excerpt(given) + "] is incompatible with the installation's one [" +
                actual + "]!");
  return false;
}

// Finds the one installation the parameters name and takes its values: osds,
// installPath and instID become the installation's.
int FindInstallation(const std::string& tag, LaunchParameters& p, bool& trusted) {
  std::vector<CygnetInstall> installs;
  if (p.instID.empty()) {
    Registry::FindInstall(installs, p.level, p.installationType, p.installPath, "");
  } else {
    Registry::FindInstall(installs, "", "", "", p.instID);
  }
  if (installs.empty()) {
    Logger::Info(tag + "No valid installation found on this computer.");
    return kNoInstallation;
  }
  if (installs.size() > 1) {
    Logger::Error(tag + "[" + std::to_string(installs.size()) +
                  "] installations found. This case is not supported. Aborting client launch...");
    return kSeveralInstallations;
  }
  const CygnetInstall& install = installs.front();
  if (!Matches(tag, "osds", p.osds, install.GetOsds()) ||
      !Matches(tag, "TARGET_PATH", p.installPath, install.GetTargetPath()) ||
      !Matches(tag, "id", p.instID, install.GetId())) {
    return kInstallationMismatch;
  }
  p.osds = install.GetOsds();
  p.installPath = install.GetTargetPath();
  p.instID = install.GetId();
  trusted = install.IsTrusted();
  return 0;
}

// With both dirEnv and qalEnvFileName, the file they name is the reference of
// an environment copy, and the user must be able to read it.
int CheckGivenEnvironmentFile(const std::string& tag, const RosetteRequestInfo& request, const LaunchParameters& p,
                              std::string& referenceFile) {
  if (p.qalEnvFileName.empty() || p.dirEnv.empty()) return 0;
  referenceFile = p.dirEnv + "/" + p.qalEnvFileName;
  bool readable = false;
  const std::string given =
      "DirEnv: " + Quoted(Excerpt(p.dirEnv)) + " // fileName: " + Quoted(Excerpt(p.qalEnvFileName));
  if (Operations::AsUser::CheckFile(request, referenceFile, Operations::Local::kCheckIsFile,
                                    Operations::Local::kAccessRead, readable) != 0) {
    Logger::Error(tag + "Cannot check QALEnv file. " + given + "!");
    return kQalEnvFileUnusable;
  }
  if (!readable) {
    Logger::Error(tag + "The given QALEnv file does not exist or is not accessible! " + given);
    return kQalEnvFileUnusable;
  }
  return 0;
}

int MakeShortcut(const std::string& tag, const RosetteRequestInfo& request, const LaunchParameters& p,
                 const std::string& osdsRoot, const std::string& executablePath,
                 const std::vector<std::string>& command) {
  Logger::Info(tag + "Creating shortcut for this command line: [" + Excerpt(core_text::Join(command, " ")) + "]",
               true);
  std::string iconPath;
  int iconIndex = 0;
  const auto user = RequestUser(request);
  if (const int code = ChooseShortcutIcon(p.iconRelPath, osdsRoot, p.installPath, executablePath, tag, iconPath,
                                          iconIndex, user ? &*user : nullptr)) {
    return code;
  }
  const int code = Operations::AsUser::MakeShortcut(request, command, p.scName, p.scDesc, iconPath, iconIndex);
  if (code != 0) {
    Logger::Error(tag + "Shortcut creation failed with aurc: [" + std::to_string(code) + "]");
    return kShortcutFailed;
  }
  Logger::Debug(tag + "Shortcut successfully created");
  return 0;
}

// Hands the command to the user's helper, which starts it in the user's
// session; the daemon does not wait for the application.
int StartApplication(const std::string& tag, const RosetteRequestInfo& request,
                     const std::vector<std::string>& command) {
  Logger::Info(tag + "Launching this command line: [" + Excerpt(core_text::Join(command, " ")) + "]", true);
  SystrayComs(request).LaunchingApplication();
  const Process::ExecutionInfoPtr record = Process::Executor::NewIndirectExecution(request).Run(command);
  if (record->GetAurc() != 0) {
    Logger::Error(tag + "Application launch failed with rc [" + std::to_string(record->GetAurc()) + "]");
    return kLaunchFailed;
  }
  if (record->GetRc() != 0) {
    Logger::Error(tag + "Application failed with rc [" + std::to_string(record->GetRc()) + "]");
    return kLaunchFailed;
  }
  return 0;
}

int Launch(const std::string& tag, const RosetteRequestInfo& request, LaunchParameters& p, bool withFileArgs) {
  // Expansion failures are only logged: the value stays as written.
  if (!ResolveDataStoragePath(request, p.dirEnv)) {
    Logger::Error(tag + "Failed to resolve env var in the QALEnv folder path: " + Quoted(Excerpt(p.dirEnv)));
  }
  if (!ResolveDataStoragePath(request, p.qalEnvFileName)) {
    Logger::Error(tag + "Failed to resolve env var in the QALEnv filename: " + Quoted(Excerpt(p.qalEnvFileName)));
  }

  bool trusted = false;
  if (const int code = FindInstallation(tag, p, trusted)) return code;
  const std::string osdsRoot = p.installPath + "/" + p.osds;

  // A start holds the installation until the helper has the command, so a
  // second start or an uninstall of it waits its turn; a shortcut does not.
  std::optional<ScopedLock> lock;
  if (!p.createShortcut) {
    lock.emplace(p.instID);
    if (!lock->Taken()) {
      Logger::Error(tag + "The installation [" + p.instID + "] is already being launched or uninstalled.");
      return kInstallationLocked;
    }
  }

  std::string referenceFile;
  if (const int code = CheckGivenEnvironmentFile(tag, request, p, referenceFile)) return code;
  if (p.envString) {
    if (!p.envString->IsObject()) {
      Logger::Warn(tag + "The given environment data <" + JsonOrNull(p.envString) +
                   "> is invalid ! We were expecting a JSON object.");
    } else {
      const auto user = RequestUser(request);
      if (const int code = PrepareEnvironmentCopy(tag, request, p.envString, p.installPath, p.osds, osdsRoot,
                                                  referenceFile, p.dirEnv, p.qalEnvFileName, user ? &*user : nullptr)) {
        return code;
      }
    }
  }
  if (withFileArgs && p.fileArgStrings) {
    const auto user = RequestUser(request);
    if (const int code = WriteFileArguments(p.fileArgStrings, tag, p.argString, user ? &*user : nullptr)) return code;
  }

  std::string executablePath;
  if (const int code = IsValidExe(p.exeName, osdsRoot, executablePath, trusted)) return code;
  if (executablePath.empty()) {
    Logger::Error(tag + "Cannot find at least one occurrence of this executable " + Quoted(Excerpt(p.exeName)) +
                  " in this installation folder: " + Quoted(p.installPath));
    return kExecutableNotFound;
  }
  std::vector<std::string> command;
  if (const int code = BuildCommand(tag, p, osdsRoot, executablePath, command)) return code;
  return p.createShortcut ? MakeShortcut(tag, request, p, osdsRoot, executablePath, command)
                          : StartApplication(tag, request, command);
}

}  // namespace

int ExecInternalInt(const RosetteRequestInfo& request, const JSON::ValuePtr& params) {
  const std::string tag = "[ExecInternalInt-(" + request.GetDaemonVersion().ToString() + ")] ";
  if (!params || !params->IsObject()) {
    Logger::Error(tag + "No JSON Object argument was given!");
    return kNoParams;
  }
  const bool withFileArgs = request.GetDaemonVersion().Compare(1, 0) >= 0;
  LaunchParameters parameters = ReadParameters(params, withFileArgs);
  LogParameters(tag, parameters, withFileArgs);
  return Launch(tag, request, parameters, withFileArgs);
}

}  // namespace FunctionalCore
