/*
 * Prepares and alters copies of an environment file by running the installation's own two tools. A
 * new copy starts with a fresh folder, is written there by the creator, may then be changed one
 * variable per run, and is finally handed to the user. Both tool runs go through RunAwaited, which
 * reduces the outcome to 0 or the caller's failure code after logging the reason. A missing tool
 * is detected beforehand and has its own code, so callers can tell it from a tool that failed.
 */
#include "launcher/functions/environment_files.h"

#include "launcher/core/core_text.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/functions/request_files.h"
#include "launcher/functions/timestamped_name.h"
#include "launcher/process/executor.h"
#include "platform/private_file.h"

namespace FunctionalCore {
namespace {

using core_text::Quoted;

constexpr int kKeptCopies = 20;
// 24 hours of 3600 seconds.
constexpr double kCopyLifetimeSeconds = 86400.0;
// Values come from web pages: log lines show at most this much of one.
constexpr std::size_t kLoggedValueBytes = 512;

// One argument of the command line, quoted when it holds a blank.

std::string Bounded(const std::string& text) {
  // A value of 600 bytes is logged as its first 512 followed by "...", while one of exactly 512 is
  // shown whole.
  return text.size() <= kLoggedValueBytes ? text : text.substr(0, kLoggedValueBytes) + "...";
}

// Runs a tool as the daemon itself and waits for its end. 0 when it ran and
// ended with 0; otherwise `failure`, after the error line: `notRun` + the
// record's text + ")" when it could not be run, `failed` + its exit code +
// ")" when it failed.
int RunAwaited(const std::vector<std::string>& command, const std::string& notRun, const std::string& failed,
               int failure) {
  const auto record = Process::Executor::NewExecution().SetAwaitCompletion().Run(command);
  // The launch is judged before the exit code, since a tool that never ran has no exit code of its
  // own. A file without execute permission ends here; a tool that exits with 3 reaches the second
  // test and is logged as "rc: 3".
  if (record->GetAurc() != 0) {
    Logger::Error(notRun + record->ToString() + ")");
    return failure;
  }
  if (record->GetRc() != 0) {
    Logger::Error(failed + std::to_string(record->GetRc()) + ")");
    return failure;
  }
  return 0;
}

// The ranges are written out so that the result does not depend on the locale. Bytes above 0x7F
// fall outside them whether char is signed or not.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

// Takes the target path and the platform folder separately, whereas QalEnvChangerPath expects them
// already joined: "/opt/p" and "linux_x64" here correspond to "/opt/p/linux_x64" there.
std::string QalEnvCreatorPath(const std::string& targetPath, const std::string& osds) {
  return targetPath + "/" + osds + "/code/bin/setqalenv" + ToolBox::kExecutableSuffix;
}

std::string QalEnvChangerPath(const std::string& osdsRoot) {
  return osdsRoot + "/code/bin/chqalenv" + ToolBox::kExecutableSuffix;
}

std::string NewQalEnvFileName(const std::string& folder) {
  return NewTimestampedName(folder, std::string(kQalEnvCopyPrefix) + ".", ".txt");
}

int MakeQalEnvCopyFolder(const std::string& qalEnvFolder, std::string& folder) {
  // Pruning comes before the new folder is made, so the new one is not among the candidates for
  // removal.
  ToolBox::File::CleanOldFilesInFolder(qalEnvFolder, kKeptCopies, kCopyLifetimeSeconds);
  if (const platform::Error error = platform::MakeFolderIn(qalEnvFolder, "qalenv_", folder)) {
    Logger::Error("[CreateQalEnv] Cannot make a folder for a new QALEnv in " + Quoted(qalEnvFolder) + " (" +
                  platform::ErrorText(error) + ")");
    return kQalEnvCreationFailed;
  }
  return 0;
}

int GiveQalEnvCopy(const std::string& folder, const std::string& fileName, const platform::UserAccount* owner) {
  const std::string copy = folder + "/" + fileName;
  platform::Error error = GiveRequestFile(copy, owner);
  // The copy changes hands first, while its folder still belongs to the daemon and no other
  // account can replace what lies under that name. The folder follows only when that worked, so a
  // failure at the copy leaves the folder as it was.
  if (!error) error = GiveRequestFolder(folder, owner);
  if (error) {
    Logger::Error("[CreateQalEnv] Cannot give the QALEnv " + Quoted(copy) + " to its user (" +
                  platform::ErrorText(error) + ")");
    return kQalEnvCreationFailed;
  }
  return 0;
}

bool IsAcceptedQalEnvVariable(const std::string& name, const std::string& value) {
  // The test for an empty name must come first, because front() on an empty string is undefined.
  if (name.empty() || !IsNameStart(name.front())) return false;
  for (const char c : name) {
    if (!IsNameStart(c) && !(c >= '0' && c <= '9')) return false;
  }
  for (const char c : value) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
    // character. As unsigned it is 195, so UTF-8 text is accepted in values.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  // An empty value gets here too, and so does one that contains '=', such as "x=y=z".
  return true;
}

int CreateQalEnv(const std::string& targetPath, const std::string& osds, const std::string& folder,
                 const std::string& fileName, const std::string& referenceFile) {
  Logger::Debug("[CreateQalEnv] Trying to create QALEnv with these parameters:\n\t-targetPath: " + Quoted(targetPath) +
                "\n\t-osds: [" + osds + "]\n\t-dirEnv: " + Quoted(folder) + "\n\t-QALEnv file name: " +
                Quoted(fileName) + "\n\t-reference QALEnv: " + Quoted(referenceFile));
  const std::string creator = QalEnvCreatorPath(targetPath, osds);
  // Checked before pruning, so a missing creator leaves the folder's content untouched.
  if (!ToolBox::File::IsExisting(creator)) {
    Logger::Error("[CreateQalEnv] The executable " + Quoted(creator) +
                  " does not exist. The creation of the QALEnv is impossible.");
    return kQalEnvCreatorMissing;
  }
  if (ToolBox::File::IsDirectory(folder)) {
    ToolBox::File::CleanOldFilesInFolder(folder, kKeptCopies, kCopyLifetimeSeconds);
  }

  // Each element reaches the tool as one argument, so blanks in the paths need no quoting.
  std::vector<std::string> command = {creator, "-e", fileName, "-d", folder, "-p", targetPath};
  // A reference that does not exist is no error: the command simply goes without "-cf", and the
  // warning appears only when a name was given.
  if (ToolBox::File::IsExisting(referenceFile)) {
    command.push_back("-cf");
    command.push_back(referenceFile);
    Logger::Info("[CreateQalEnv] Using the QALEnv " + Quoted(referenceFile) + " as reference file.");
  } else if (!referenceFile.empty()) {
    Logger::Warn("[CreateQalEnv] The reference QALEnv has been specified but this file does not exist: " +
                 Quoted(referenceFile));
  }
  for (const char* item : {"-icon", "no", "-menu", "no"}) command.push_back(item);
  // The joined text is for the log only. Blanks inside a path look the same there as blanks
  // between arguments, so it must not be used to run the tool.
  Logger::Info("[CreateQalEnv] Command to create alternative QALEnv: " + Quoted(core_text::Join(command, " ")));

  if (const int result = RunAwaited(command, "[CreateQalEnv] Failed to run the QALEnv creation command (",
                                    "[CreateQalEnv] Creating QALEnv failed (rc: ", kQalEnvCreationFailed)) {
    return result;
  }
  Logger::Debug("[CreateQalEnv] New QALEnv file successfully created.");
  return 0;
}

int ChangeQALEnv(const std::string& name, const std::string& value, const std::string& osdsRoot,
                 const std::string& folder, const std::string& fileName, bool isNew) {
  Logger::Debug("[ChangeQALEnv] Trying to create QALEnv with these parameters:\n\t-targetPath with Osds: " +
                Quoted(osdsRoot) + "\n\t-dirEnv: " + Quoted(folder) + "\n\t-variable name: [" + Bounded(name) +
                "]\n\t-variable value: [" + Bounded(value) + "]\n\t-QALEnv file name: " + Quoted(fileName) +
                "\n\t-isNew: [" + ToolBox::ToString(isNew) + "]");
  // Page text becomes one argument of the changer and one line of the file:
  // it may neither break out of the NAME=value form nor add lines.
  if (!IsAcceptedQalEnvVariable(name, value)) {
    Logger::Error("[ChangeQALEnv] The variable [" + Bounded(name) +
                  "] is refused: a name is made of letters, digits and '_' and does not begin with a digit, a value "
                  "holds no control character.");
    return kQalEnvChangeFailed;
  }
  const std::string changer = QalEnvChangerPath(osdsRoot);
  if (!ToolBox::File::IsExisting(changer)) {
    Logger::Error("[ChangeQALEnv] The executable '" + changer +
                  "' does not exist. The modification of the QALEnv is impossible.");
    return kQalEnvChangerMissing;
  }

  // The name cannot contain '=', so the first '=' in this argument ends the name: "_new1" with
  // "x=y=z" gives "_new1=x=y=z".
  std::vector<std::string> command = {changer, "-e", fileName, "-d", folder, "-var", name + "=" + value};
  if (isNew) command.push_back("-new");
  // Any non-zero result counts as true here and is passed on; success falls through to the log
  // line below.
  if (const int result = RunAwaited(command, "[ChangeQALEnv] Failed to run the chqalenv command (",
                                    "[ChangeQALEnv] QALEnv alteration by chqalenv failed (rc: ", kQalEnvChangeFailed)) {
    return result;
  }
  Logger::Debug("[ChangeQALEnv] Successfully run chqalenv command.");
  return 0;
}

}  // namespace FunctionalCore
