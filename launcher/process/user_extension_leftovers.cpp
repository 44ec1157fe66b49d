/*
 * Keeps one small file per started helper, so that a later run can find and kill the helpers that
 * outlived the daemon. Record writes the file and Forget removes it. KillAll walks the folder,
 * parses each file, and hands the process id to KillIfOurHelper, which kills only after
 * IsHelperProcess has confirmed account and program. The files are the only state and carry over
 * from one run to the next, so their two-line format must stay readable to a later daemon.
 */
#include "launcher/process/user_extension_leftovers.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/process/process_helpers.h"
#include "platform/file_system.h"
#include "platform/private_file.h"
#include "platform/session.h"
#include "platform/user.h"

namespace UserExtensionLeftovers {
namespace {

const std::string kInitialize = "[UserExtension::Initialize] ";

// Record and Forget must build the same name, "ue_4242" for pid 4242. KillAll does not look at
// names and takes every listed file as a record.
std::string RecordName(std::uint32_t pid) { return "ue_" + std::to_string(pid); }

// The folder TOKEN when it is the daemon's alone: owned by this process's
// account and writable by no other. Empty otherwise.
std::string PrivateTokenFolder(bool create) {
  std::string folder;
  if (!FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TOKEN_PATH, folder, create)) return {};
  platform::FileInfo info;
  const auto owner = platform::OwnerOfFolder(folder);
  // A true result from GetFileInfo means failure, so `info` is read only once it has been filled.
  // The mask 022 picks the write bits of group and others: 0755 gives 0 and passes, 0775 gives 020
  // and is refused.
  if (!owner || *owner != platform::CurrentUserId() || platform::GetFileInfo(folder, info, false) ||
      (info.permissions & 022) != 0) {
    Logger::Warn("[UserExtension] The folder [" + folder +
                 "] may be written by another account than the daemon's; its helper records are not used.");
    return {};
  }
  return folder;
}

// The path a program is known by, links resolved, so that it compares with
// what the system reports for a running process.
std::string Resolved(const std::string& path) {
  std::error_code ignored;
  // On an error the result is empty and the path is used as given, so the comparison still has a
  // value to work with.
  const auto canonical = std::filesystem::weakly_canonical(path, ignored);
  return canonical.empty() ? path : canonical.string();
}

// The account of a record: its second line as a number.
std::optional<std::uint32_t> RecordedAccount(const std::vector<std::string>& lines) {
  if (lines.size() < 2) return std::nullopt;
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(lines[1], &used);
    // The whole line has to be the number: "1000x" stops after 4 of 5 characters and is refused.
    // The upper bound matters where unsigned long has 64 bits, as the cast would otherwise cut a
    // larger value down to some other account's id.
    if (used != lines[1].size() || value > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? ", " : "") + lines[i];
  return text;
}

// Step d of the clean-up, for one record's process.
void KillIfOurHelper(std::int32_t pid, const std::vector<std::string>& lines, const std::string& program) {
  const std::string pidText = std::to_string(pid);
  platform::Error error;
  // The check and the kill go through this one handle instead of looking the id up again in
  // between. A pid of 0 or below opens no process and ends in the "left alone" branch, as does a
  // record without a usable account line.
  const platform::ProcessHandle process =
      pid > 0 ? platform::ProcessHandle::Open(static_cast<std::uint32_t>(pid), error) : platform::ProcessHandle();
  const auto uid = RecordedAccount(lines);
  if (!process.IsValid() || !uid || !IsHelperProcess(process, *uid, program)) {
    Logger::Debug(kInitialize + "The leftover [" + pidText +
                  "] is no longer a helper of ours running as its recorded user; it is left alone.");
    return;
  }
  if (Process::HardKill(process)) {
    Logger::Debug(kInitialize + "Killed leftover [" + pidText + "] !");
  } else {
    Logger::Debug(kInitialize + "Failed to kill the leftover [" + pidText + "] !");
  }
}

}  // namespace

void Record(std::uint32_t pid, std::uint32_t uid) {
  const std::string folder = PrivateTokenFolder(true);
  if (folder.empty()) return;
  const std::string file = folder + "/" + RecordName(pid);
  // A true result means the write failed. That is only logged: the helper keeps running, but a
  // later KillAll has no record to find it by. For pid 4242 and account 1000 the content is
  // "4242\n1000\n".
  if (platform::ReplacePrivateFile(file, std::to_string(pid) + "\n" + std::to_string(uid) + "\n")) {
    Logger::Warn("[UserExtension] Failed to record the helper [" + std::to_string(pid) + "] in [" + file + "]");
  }
}

void Forget(std::uint32_t pid) {
  std::string folder;
  if (pid == 0 || !FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TOKEN_PATH, folder, false)) return;
  const std::string file = folder + "/" + RecordName(pid);
  if (ToolBox::File::IsFile(file)) ToolBox::File::Delete(file);
}

bool IsHelperProcess(const platform::ProcessHandle& process, std::uint32_t uid, const std::string& program) {
  platform::ProcessIds identity;
  // Both ids must match, so a process that runs with another account's effective rights does not
  // pass for a helper of `uid`.
  if (!process.IsValid() || process.Identity(identity) || identity.realUid != uid || identity.effectiveUid != uid) {
    return false;
  }
  const auto executable = platform::ExecutableOfProcess(process.Pid());
  // The link was read by id: it is this process's only while it still runs.
  if (!executable || process.Status().state != platform::ProcessState::kRunning) return false;
  return *executable == Resolved(program);
}

// Must run before this run records helpers of its own, because it cannot tell their records from
// old ones and would kill them too.
void KillAll(const std::string& program) {
  std::string folder;
  if (!FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TOKEN_PATH, folder, false)) {
    Logger::Warn(kInitialize + "Cannot access to the Folder's [FOLDER_INTERNAL_DATA_TOKEN_PATH] value");
    return;
  }
  if (!ToolBox::File::IsDirectory(folder)) {
    Logger::Internal(kInitialize + "No leftover");
    return;
  }
  // A folder that fails the ownership check ends the clean-up here, with nothing killed and no
  // file deleted.
  if (PrivateTokenFolder(false).empty()) return;
  std::vector<std::string> names;
  if (!ToolBox::File::List(folder, names)) {
    Logger::Warn(kInitialize + "Failed to read the leftover folder: [" + folder + "]");
    return;
  }
  if (names.empty()) Logger::Internal(kInitialize + "No leftover");
  for (const auto& name : names) {
    const std::string file = folder + "/" + name;
    std::vector<std::string> lines;
    if (!ToolBox::File::ReadLines(file, lines)) {
      Logger::Warn(kInitialize + "Cannot access to the leftover data file: [" + file + "]");
      continue;
    }
    if (lines.empty()) {
      Logger::Warn(kInitialize + "Empty leftover data file: [" + file + "]");
      ToolBox::File::Delete(file);
      continue;
    }
    std::int32_t pid = 0;
    try {
      // stoi throws both for text that does not start with a number and for one beyond int, such
      // as 3000000000; either way the record is dropped and the loop goes on with the next file.
      pid = std::stoi(lines.front());
    } catch (const std::exception& exception) {
      Logger::Warn(kInitialize + "The file \"" + file + "\" does not contain a valid pid! (" + exception.what() +
                   ")\nfile content:[" + JoinLines(lines) + "]");
      ToolBox::File::Delete(file);
      continue;
    }
    KillIfOurHelper(pid, lines, program);
    // The record goes whatever the outcome was, killed, left alone or failed to die, so the next
    // run does not meet the same id again.
    ToolBox::File::Delete(file);
  }
}

}  // namespace UserExtensionLeftovers
