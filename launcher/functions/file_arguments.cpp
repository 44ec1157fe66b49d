/*
 * Turns a page's array of option names and texts into files in the daemon's repository, and
 * appends one option and path pair per file to the caller's argument string. WriteFileArguments
 * prepares the repository first, then handles the elements in order: skip what is incomplete,
 * refuse a bad name, check the folder, write, append. The folder check must come before the first
 * write, because it decides whether the daemon may create files there at all. Pairs go straight
 * into the caller's string, so after a failure it still holds those of the elements already
 * written.
 */
#include "launcher/functions/file_arguments.h"

#include "launcher/core/core_text.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/functions/request_files.h"
#include "launcher/web/operations_local.h"
#include "platform/file_system.h"
#include "platform/session.h"
#include "platform/user.h"

namespace FunctionalCore {
namespace {

using core_text::Quoted;

constexpr int kKeptFiles = 20;
constexpr double kFileLifetimeSeconds = 86400.0;

// The repository is a real folder of the daemon's own account that no other
// account may write.
bool IsDaemonsOwnFolder(const std::string& folder) {
  // Unknown ownership or a failed lookup counts as not owned. The mask 022 picks the write bits of
  // group and others: 0755 passes, while 0775 leaves 020 and is refused.
  const auto owner = platform::OwnerOfFolder(folder);
  platform::FileInfo info;
  return owner && *owner == platform::CurrentUserId() && !platform::GetFileInfo(folder, info, false) &&
         info.isDirectory && (info.permissions & 022) == 0;
}

}  // namespace

bool IsAcceptedFileArgumentName(const std::string& name) { return ToolBox::File::IsValidFileName(name); }

int WriteFileArguments(const JSON::ValuePtr& fileArgs, const std::string& tag, std::string& argString,
                       const platform::UserAccount* owner) {
  if (!fileArgs || !fileArgs->IsArray()) {
    Logger::Error(tag + "FileArgs object given is not a JSON::Array: " +
                  LogLimits::Excerpt(fileArgs ? fileArgs->ToString() : "null"));
    return kFileArgsNotArray;
  }
  // The daemon makes its own folder itself, never as the user: a folder the
  // user made is one the user can write.
  std::string repository;
  if (!FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TEMP_PATH, repository, true)) {
    Logger::Error(tag + "Failed to retrieve FOLDER_INTERNAL_DATA_TEMP_PATH!");
    return kFileArgsNotWritten;
  }
  repository += std::string("/") + kFileArgsRepository;
  // A failure here only warns, since the ownership check before the first write decides whether
  // the call can go on.
  if (!Operations::Local::MakeFolder(repository)) {
    Logger::Warn(tag + "Failed to create FileArg's repository folder: " + Quoted(repository));
  } else {
    ToolBox::File::CleanOldFilesInFolder(repository, kKeptFiles, kFileLifetimeSeconds);
  }

  const auto& elements = fileArgs->GetArrayValues();
  bool repositoryChecked = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const JSON::ValuePtr& element = elements[i];
    if (!element || !element->IsObject()) continue;
    const std::string printed = LogLimits::Excerpt(element->ToString());
    Logger::Internal(tag + "Handle filearg: " + printed);
    std::string name, content;
    ToolBox::GetJSONValue(element, "name", name);
    ToolBox::GetJSONValue(element, "content", content);
    // An element whose content is an empty string counts as incomplete too, so it yields neither a
    // file nor an option.
    if (name.empty() || content.empty()) {
      Logger::Warn(tag + "Incomplete object [" + std::to_string(i + 1) + "] into the FileArg array: " + printed);
      continue;
    }
    // The name becomes part of a path the daemon writes.
    if (!IsAcceptedFileArgumentName(name)) {
      Logger::Error(tag + "The FileArg name [" + LogLimits::Excerpt(name) +
                    "] is refused: it must be a valid file name, without any path separator.");
      return kFileArgsNotWritten;
    }
    // Checked once, and only when a complete element is about to be written: an array without one
    // returns 0 whatever the folder's state.
    if (!repositoryChecked) {
      if (!IsDaemonsOwnFolder(repository)) {
        Logger::Error(tag + "The FileArg's repository folder " + Quoted(repository) +
                      " is not a folder that only the launcher may change. No FileArg is written there.");
        return kFileArgsNotWritten;
      }
      repositoryChecked = true;
    }
    // The index keeps two elements with the same name apart when their time text is equal. Name
    // "-in" at index 0 gives "fargs_file-in_0_<time>.txt".
    const std::string file = repository + "/fargs_file" + name + "_" + std::to_string(i) + "_" +
                             ToolBox::FormatTime(std::nullopt, true, true, "%Y_%m_%d-%H%M%S") + ".txt";
    if (WriteRequestFile(file, content + "\n", owner)) {
      Logger::Error(tag + "Failed to write the file's content here: " + Quoted(file));
      return kFileArgsNotWritten;
    }
    // The space is added only after existing text: "-v" and name "-in" become "-v -in <path>".
    if (!argString.empty()) argString += " ";
    argString += name + " " + ToolBox::File::HandlePathForCommandLine(file, '"');
  }
  return 0;
}

}  // namespace FunctionalCore
