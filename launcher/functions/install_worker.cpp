// The install workers: a request's blocks become installation contexts, one
// per medium, grouped by medium, merged, consolidated, downloaded, unpacked
// and installed, sequentially or by one installer run for all media.
#include "launcher/functions/install_worker.h"

#include <map>
#include <vector>

#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/strongbox.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/functions/request_files.h"
#include "launcher/functions/user_path_variables.h"
#include "launcher/install/installation_context.h"
#include "launcher/install/installer_command.h"
#include "launcher/install/request_path.h"
#include "launcher/process/systray_coms.h"
#include "launcher/process/user_extension.h"
#include "launcher/web/operations_as_user.h"

namespace FunctionalCore {

namespace {

using ToolBox::Quoted;

// Gates fields by protocol version: a 2.5 request passes (2, 1) and (2, 5) but not (2, 7).
bool AtLeast(const RosetteRequestInfo& request, int major, int minor) {
  return request.GetDaemonVersion().Compare(major, minor) >= 0;
}

// The request texts that become folders of the download: each one must be
// a single safe folder name.
bool HasSafeFolderNames(const InstallationContext& context) {
  // The release stands in for an empty code level, so the check covers whichever of the two is in
  // use.
  const std::string& level = context.codeLevel.empty() ? context.release : context.codeLevel;
  return RequestPath::IsSafeSegment(level) && RequestPath::IsSafeSegment(context.osdsToUse) &&
         RequestPath::IsSafeSegment(context.typeToUse);
}

// End of every run that got past the reading of its blocks: the strongbox is
// emptied and every hot-fix hold of the final list released.
class RunEnd {
 public:
  // Keeps a reference, not a copy, so contexts added to the list after construction are released
  // too.
  explicit RunEnd(std::vector<InstallationContext>& contexts) : contexts_(contexts) {}
  ~RunEnd() {
    ToolBox::Security::CleanupStrongBox();
    // Runs over the whole list, also after a run that stopped before some contexts reached
    // LockAndLog, so the release must tolerate a context that holds nothing.
    for (auto& context : contexts_) context.ReleaseBaseInstallHold();
  }
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;

 private:
  std::vector<InstallationContext>& contexts_;
};

}  // namespace

// Splits 0 to 100 into one range per download, rounding the borders up. Three downloads give 0-34,
// 34-67 and 67-100: the end of one range is computed like the start of the next, so there is no
// gap, and the last one ends at exactly 100. count must not be zero.
std::pair<int, int> DownloadProgressRange(std::size_t index, std::size_t count) {
  const auto ceiling = [count](std::size_t k) { return static_cast<int>((k * 100 + count - 1) / count); };
  return {ceiling(index), ceiling(index + 1)};
}

// Turns the older single-install request into the multi-media form by changing the caller's params
// object in place. Params that are null or not an object pass through unchanged; null then gets 92
// from InstallMultiMediaInt.
int InstallAsMultiMedia(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result) {
  if (params && params->IsObject()) {
    auto* object = static_cast<JSON::Object*>(params.get());
    // Without this member, an "InstallationBlock" already in the params stays in force.
    if (const JSON::ValuePtr blocks = params->GetMember("processToInstallForOid")) {
      object->Set("InstallationBlock", blocks);
    }
    object->Set("sequential", JSON::MakeTrue());
  }
  return InstallMultiMediaInt(request, params, result);
}

// Runs the stages strictly in turn: read and resolve blocks, merge, consolidate, choose folders,
// download, unzip, build commands, execute. The first stage that fails ends the run with its code,
// so no installer starts unless everything before it succeeded for all contexts.
int InstallMultiMediaInt(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result) {
  const std::string tag = "[InstallMultiMediaInt-(" + request.GetDaemonVersion().ToString() + ")] ";
  if (!params) {
    Logger::Error(tag + "No argument JSON Object was given!");
    return 92;
  }
  bool sequential = false;
  std::string dataStoragePath;
  bool silent = false;
  bool requireUAC = false;
  bool async = false;
  ToolBox::GetJSONValue(params, "sequential", sequential);
  ToolBox::GetJSONValue(params, "dataStoragePath", dataStoragePath);
  // A field sent by a client older than the version that knows it is ignored: a 2.4 request can
  // set silent, but requireUAC and async keep their false.
  if (AtLeast(request, 2, 1)) ToolBox::GetJSONValue(params, "silent", silent);
  if (AtLeast(request, 2, 5)) ToolBox::GetJSONValue(params, "requireUAC", requireUAC);
  if (AtLeast(request, 2, 7)) ToolBox::GetJSONValue(params, "async", async);
  const JSON::ValuePtr blocks = params->GetMember("InstallationBlock");

  InstallationContext base(request, request.GetDaemonVersion(), params);
  std::string dump = tag + "Trying to install components with these BASE parameters: " + base.ToString() +
                     "\n\t-installation block(s): <" + (blocks ? blocks->ToString() : "N/A") + ">" +
                     "\n\t-sequential: [" + ToolBox::ToString(sequential) + "]";
  if (AtLeast(request, 2, 7)) dump += "\n\t-async: [" + ToolBox::ToString(async) + "]";
  dump += "\n\t-dataStoragePath: " + Quoted(dataStoragePath);
  if (AtLeast(request, 2, 1)) dump += "\n\t-isSilentMode: [" + ToolBox::ToString(silent) + "]";
  if (AtLeast(request, 2, 5)) dump += "\n\t-requireUAC: [" + ToolBox::ToString(requireUAC) + "]";
  Logger::Debug(dump, true);

  // A missing or empty list is logged as information and answers 150; any other value that is not
  // an array, even an empty object, goes on to the 96 below.
  if (!blocks || (blocks->IsArray() && blocks->Size() == 0)) {
    Logger::Info(tag + "List of components to install is empty!");
    return 150;
  }
  if (!blocks->IsArray()) {
    Logger::Error(tag + "The installation blocks are not a JSON array!");
    return 96;
  }

  std::vector<InstallationContext> finalList;
  // Declared after finalList so that it is destroyed first, while the contexts still exist. It
  // covers every return from here on; the returns above have no contexts to release.
  const RunEnd end(finalList);

  // Blocks, resolved into one context per medium, grouped by medium.
  std::vector<std::string> keyOrder;
  // The map iterates in the order of the hashes, so keyOrder remembers the order in which the
  // media first appeared, and the installation list follows the request.
  std::map<std::string, std::vector<InstallationContext>> byMedium;
  for (const auto& element : blocks->GetArrayValues()) {
    InstallationContext block(element, base);
    // Comes before the media are resolved, so an unusable folder name stops the request before any
    // step builds a path from it.
    if (!HasSafeFolderNames(block)) {
      Logger::Error(tag + "The block names a code level, release, platform or type that cannot be a folder name: " +
                    element->ToString());
      return 15;
    }
    std::vector<InstallationContext> list;
    const int code = block.ResolveMediaData(list);
    // One block without media ends the whole request, even if other blocks did resolve.
    if (code == 150) {
      Logger::Error(tag + "The given block did not resolve to any media to install: " + element->ToString());
      return 150;
    }
    if (code != 0) {
      Logger::Error(tag + "Failed to resolve media(s) data for the block" + element->ToString() + ". (" +
                    std::to_string(code) + ")");
      return code;
    }
    // The block is itself a context to install and goes ahead of the further ones resolved from
    // it. It has been moved from after this line and must not be used again.
    list.insert(list.begin(), std::move(block));
    for (auto& context : list) {
      const std::string key = context.mediaInfo.GetHash();
      // Must be asked before byMedium[key], which creates the entry and would make every key look
      // known.
      if (!byMedium.count(key)) keyOrder.push_back(key);
      byMedium[key].push_back(std::move(context));
    }
  }
  for (const auto& key : keyOrder) {
    std::vector<InstallationContext>& group = byMedium[key];
    // The group is never empty, as a key is noted only together with its first context. The copy
    // collects the others one by one.
    InstallationContext merged = group.front();
    for (std::size_t i = 1; i < group.size(); ++i) {
      // A context that cannot be merged is fatal for a single installer run (173), but in
      // sequential mode it becomes an entry of its own. With A, B and C where only B refuses, the
      // list receives B and then A merged with C.
      if (merged.Merge(group[i])) continue;
      if (!sequential) {
        Logger::Error(tag + "Failed to merge InstallationContext that use the same media[" + key + "]!");
        return 173;
      }
      finalList.push_back(group[i]);
    }
    finalList.push_back(std::move(merged));
  }
  // Asynchronous mode is limited to one installer run: either a single context, or several
  // contexts handled by one command in the non-sequential mode.
  if (async && sequential && finalList.size() > 1) {
    Logger::Error(tag + "Too many things to install in sequential asynchronous mode!");
    return 163;
  }
  // Changes the path for the rest of the run: the consolidation is told about sequential mode, and
  // the command is built by BuildSingleCommandLine without choosing a principal.
  if (finalList.size() == 1 && !sequential) {
    sequential = true;
    Logger::Info(tag + "Only one block to process, assuming sequential mode!");
  }
  for (auto& context : finalList) {
    // Holds taken for earlier contexts are given back by RunEnd when a later one fails here.
    const int code = context.LockAndLog(sequential);
    if (code != 0) {
      Logger::Error(tag + "The consolidation of the following installation context failed[" + std::to_string(code) +
                    "]: [" + context.ToString() + "]");
      return code;
    }
  }
  std::string blockList = tag + "Final installation blocks list:\n";
  for (const auto& context : finalList) blockList += "\t<>" + context.DumpBlock() + "\n";
  Logger::Info(blockList);

  // The data-storage folder of this request is handed to its own steps; the
  // daemon's well-known folders stay as they are for every other request.
  std::string mediaRepository;
  std::string cafRepository;
  std::string resolved;
  if (!dataStoragePath.empty()) {
    // Variables are expanded before the path is checked, because their values could themselves
    // make it relative or unnormalised. A failed expansion answers 162, an unacceptable result 15.
    if (!resolveEnvVarInPath(request, dataStoragePath, resolved)) {
      Logger::Error(tag + "Failed to resolve environment variables inside the dataStorage path: " +
                    Quoted(dataStoragePath));
      return 162;
    }
    if (!RequestPath::IsSafeAbsolutePath(resolved)) {
      Logger::Error(tag + "The dataStorage path is not an absolute, normalised path: " + Quoted(resolved));
      return 15;
    }
  }
  // An empty path means that the request named no storage folder, and the daemon's own folders are
  // used instead. Otherwise the folder is made through the user's operations, and both a zero code
  // and the created flag are required.
  if (!resolved.empty()) {
    bool created = false;
    if (Operations::AsUser::MakeFolder(request, resolved, created) != 0 || !created) {
      Logger::Error(tag + "Failed to create the Data storage folder: " + Quoted(resolved));
      return 152;
    }
    Logger::Info(tag + "Using custom local path to store and retrieve data: " + Quoted(resolved));
    // Only the relative parts of the daemon's entries are taken, so the custom folder gets the
    // same layout beneath it.
    FolderEntry media;
    FolderEntry cafs;
    FileAndFoldersManager::FindEntry(FOLDER_MEDIA_DDL_PATH, media);
    FileAndFoldersManager::FindEntry(FOLDER_CAF_DDL_PATH, cafs);
    mediaRepository = resolved + "/" + media.relative;
    cafRepository = resolved + "/" + cafs.relative;
    bool mediaMade = false;
    bool cafsMade = false;
    // The order matters: an empty relative part is caught before any folder is made, since the
    // path would then be the storage folder itself.
    const bool made = !media.relative.empty() && !cafs.relative.empty() &&
                      Operations::AsUser::MakeFolder(request, mediaRepository, mediaMade) == 0 && mediaMade &&
                      Operations::AsUser::MakeFolder(request, cafRepository, cafsMade) == 0 && cafsMade;
    Logger::Debug(tag + "Media repository folder: " + Quoted(mediaRepository));
    Logger::Debug(tag + "CAF repository folder: " + Quoted(cafRepository));
    if (!made) {
      Logger::Error(tag + "Failed to create the download folder: " + Quoted(mediaRepository));
      return 165;
    }
  } else {
    std::string userData;
    if (!FileAndFoldersManager::GetFolder(FOLDER_USER_DATA_PATH, userData, true, &request)) {
      Logger::Error(tag + "Failed to retrieve Data storage folder: " + Quoted(userData));
      return 152;
    }
    if (!FileAndFoldersManager::GetFolder(FOLDER_MEDIA_DDL_PATH, mediaRepository, true, &request)) {
      Logger::Error(tag + "Failed to create the download folder: " + Quoted(mediaRepository));
      return 152;
    }
    Logger::Debug(tag + "Media repository folder: " + Quoted(mediaRepository));
    if (!FileAndFoldersManager::GetFolder(FOLDER_CAF_DDL_PATH, cafRepository, true, &request)) {
      Logger::Error(tag + "Failed to create the CAF repository: " + Quoted(cafRepository));
      return 152;
    }
    Logger::Debug(tag + "CAF repository folder: " + Quoted(cafRepository));
    // The user's helper downloads as the user: into folders of that user's
    // own inside the daemon's.
    if (const std::optional<platform::UserAccount> user = FunctionalCore::RequestUser(request);
        user && user->uid != 0) {
      // Reached only for a known user other than root; for the rest the daemon's folders stay in
      // use. The CAF folder is tried only if the media folder succeeded, so reason still describes
      // the first failure.
      std::string reason;
      mediaRepository = FunctionalCore::UsersOwnFolder(mediaRepository, *user, reason);
      if (!mediaRepository.empty()) cafRepository = FunctionalCore::UsersOwnFolder(cafRepository, *user, reason);
      if (mediaRepository.empty() || cafRepository.empty()) {
        Logger::Error(tag + "Failed to create the user's download folder: " + reason);
        return 152;
      }
      Logger::Debug(tag + "The user's media and CAF folders: " + Quoted(mediaRepository) + ", " +
                    Quoted(cafRepository));
    }
  }

  // Every download finishes before the first unzip, so a failed download leaves nothing unpacked
  // by this run. With two contexts the progress runs 0-50, then 50-100.
  for (std::size_t k = 0; k < finalList.size(); ++k) {
    const auto [from, to] = DownloadProgressRange(k, finalList.size());
    const int code = finalList[k].Download(mediaRepository, from, to);
    if (code != 0) {
      Logger::Error(tag + "Failed to download media(s) of the block: [" +
                    ToolBox::JoinMultiMap(finalList[k].oiidProcesses, ", ") + "]");
      return code;
    }
  }
  SystrayComs(request).Unzipping();
  for (auto& context : finalList) {
    const int code = context.Unzip();
    if (code != 0) {
      Logger::Error(tag + "Failed to unzip media(s) of the block: [" + ToolBox::JoinMultiMap(context.oiidProcesses, ", ") +
                    "]");
      return code;
    }
  }

  // silent wins over requireUAC: both set gives 2, requireUAC alone 0, neither 1. Requests below
  // 2.1 can set neither and always get 1.
  const int mode = silent ? 2 : (requireUAC ? 0 : 1);
  if (sequential) {
    // All commands are built before the first one is executed, so a failure in the last block
    // cannot leave the earlier ones already installed.
    std::vector<InstallerCommand> commands(finalList.size());
    for (std::size_t i = 0; i < finalList.size(); ++i) {
      const int code = finalList[i].BuildSingleCommandLine(mode, cafRepository, commands[i]);
      if (code != 0) {
        Logger::Error(tag + "Failed to build command-lines for the block: [" +
                      ToolBox::JoinMultiMap(finalList[i].oiidProcesses, ", ") + "]");
        return code;
      }
    }
    for (auto& command : commands) {
      const int code = command.Execute(async, result);
      // Stops at the first failure; installations completed by earlier commands are not undone
      // here.
      if (code != 0) return code;
    }
    return 0;
  }
  // At least two contexts are left here, since a single one was switched to sequential mode above.
  // The principal's command line receives the whole list, so one installer run covers all media.
  const std::size_t principal = InstallationContext::ChoosePrincipal(finalList, tag);
  InstallerCommand command;
  const int code = finalList[principal].BuildCommandLine(mode, cafRepository, finalList, command);
  if (code != 0) {
    Logger::Error(tag + "Failed to build command-lines for the block: [" +
                  ToolBox::JoinMultiMap(finalList[principal].oiidProcesses, ", ") + "]");
    return code;
  }
  return command.Execute(async, result);
}

}  // namespace FunctionalCore
