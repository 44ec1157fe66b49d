// The installer's command line: the program by execution mode, its check as
// the user, the aggregation file describing every medium, the report path,
// the argument lists of the installer and of the pipe server.
#include <optional>
#include <set>

#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/foundation/zyl_ins_uuid.h"
#include "launcher/install/installation_context.h"
#include "launcher/install/installer_command.h"
#include "launcher/install/toolbox_join.h"
#include "launcher/process/user_extension.h"
#include "launcher/web/operations_as_user.h"
#include "launcher/web/operations_local.h"
#include "platform/private_file.h"
#include "platform/user.h"

namespace {

using ToolBox::Quoted;

// Turns an unpacked medium and an execution mode into an InstallerCommand, without starting the
// installer. BuildCommandLine checks the first volume and the program, then has each context
// describe its medium through BuildJSONFragment, which takes its variables from ComputeVariables.
// The fragments go into one aggregation file, and the paths of that file and of the report go into
// the installer's argument list. These checks and fragments come before the aggregation file is
// written, so a refused medium leaves none behind. The caller's command is assigned only at the
// very end and stays as it was when a step fails.
std::string Program(const char* name) { return std::string(name) + ToolBox::kExecutableSuffix; }

// The account of the request's session user, whose helper starts the
// installer in modes 0 and 1; none (logged) when the session has no account.
std::optional<platform::UserAccount> InstallerAccount(const RosetteRequestInfo& request, const std::string& prefix) {
  UserSession session;
  // A failed session lookup and a session without an account both end as an empty result, so
  // callers have one case to test.
  const std::optional<platform::UserAccount> account =
      UserExtension::GetSessionOfRosetteId(request.rosetteId, session) ? session.GetAccount() : std::nullopt;
  if (!account) {
    Logger::Error(prefix + "} The user who runs the installer is not known: no account for the session [" +
                  session.ToString() + "].");
  }
  return account;
}

// Writes the aggregation file, which holds installer variables (they may
// carry a ticket), readable by the account that runs the installer alone: in
// silent mode the daemon's own; otherwise the user of the request's session,
// whose helper starts the installer, so the file is given to that user (mode
// 0600) or a root daemon's installer could not read it.
platform::Error WriteAggregationFile(const std::string& path, const std::string& content, bool silent,
                                     const RosetteRequestInfo& request, const std::string& prefix) {
  if (silent) return platform::ReplacePrivateFile(path, content);
  const std::optional<platform::UserAccount> account = InstallerAccount(request, prefix);
  // Reports the missing account as an ordinary error; BuildCommandLine answers 171 for it, as it
  // does for a failed write.
  if (!account) return platform::Error{platform::kInvalidParameter, 0};
  return platform::ReplaceFileOwnedBy(path, content, account->uid, account->gid);
}

// The folder the installer writes its XML report into. The daemon runs the
// silent installer itself: its own log folder. Otherwise the installer runs as
// the session's user, who may not write in the daemon's folder: a new folder
// inside it, made for that user alone (mode 0700, a fresh random name, never a
// link), so the daemon's folders stay closed. When it cannot be made the
// daemon's folder is used and the report may be missing (the installation
// itself does not need it).
std::string ReportFolder(const std::string& reports, bool silent, const RosetteRequestInfo& request,
                         const std::string& prefix) {
  if (silent) return reports;
  const std::optional<platform::UserAccount> account = InstallerAccount(request, prefix);
  if (!account) return reports;
  const std::string folder = reports + "/report_" + ZYLInsUuid::Generate(false);
  // An Error converts to true when the call failed, so this block is the failure path.
  if (const platform::Error error = platform::MakeFolderOwnedBy(folder, account->uid, account->gid)) {
    Logger::Warn(prefix + "} Failed to make the installer's report folder " + Quoted(folder) + " (" +
                 std::to_string(error.code) + "): the installer may not be able to write its report.");
    return reports;
  }
  return folder;
}

// The `true` given to MakeString makes an empty value a JSON null: SelectProduct, set to "", is
// written as null, while "1" stays the string "1".
JSON::ObjectPtr ToObject(const std::map<std::string, std::string>& values) {
  auto object = JSON::MakeObject();
  for (const auto& [key, value] : values) object->Set(key, JSON::MakeString(value, true));
  return object;
}

}  // namespace

// Passes an empty list, which makes BuildCommandLine describe this context alone. The command is
// then given that empty list too, not a list of one.
int InstallationContext::BuildSingleCommandLine(int executionMode, const std::string& cafRepository,
                                                InstallerCommand& command) {
  std::vector<InstallationContext> none;
  return BuildCommandLine(executionMode, cafRepository, none, command);
}

// Answers 0, or 172 without a first volume, 20 for an unknown mode, 170 when the program is
// unusable or a medium has no volumes, and 171 when a folder or the aggregation file cannot be
// had. When `list` is not empty, only its entries are described: this context supplies the program
// and the names, but has to be in the list itself to have its medium in the aggregation.
int InstallationContext::BuildCommandLine(int executionMode, const std::string& cafRepository,
                                          std::vector<InstallationContext>& list, InstallerCommand& command) {
  const std::string& hash = mediaInfo.GetHash();
  const std::string prefix = "[InstallationContext::BuildCommandLine]{" + hash;
  Logger::Internal("[InstallationContext::BuildCommandLine] Build command-line for media [" + hash + "] with: [" +
                   cafRepository + "//" + std::to_string(list.size()) + "//mode:" + std::to_string(executionMode) +
                   "]");
  const std::string mediaRoot = mediaContent.GetMediaFolder();
  const std::string firstVolume = mediaRoot + "/1";
  if (!ToolBox::File::IsDirectory(firstVolume)) {
    std::vector<std::string> content;
    // With an empty root the path checked above was "/1"; there is no media folder to list for the
    // log then.
    if (!mediaRoot.empty()) ToolBox::File::ListFileTree(mediaRoot, content);
    Logger::Error(prefix + "} The current media [" + mediaRoot + "] is invalid! The first volume " +
                  Quoted(firstVolume) + " folder is not found, current media content: [\n" +
                  ToolBox::JoinStrings(content, "\n") + "]");
    return 172;
  }
  std::string executable;
  switch (executionMode) {
    case 0:
      executable = Program("setup");
      Logger::Info(prefix + "} Split mode forcefully deactivated!");
      break;
    case 1:
      executable = Program("setup_noUAC");
      Logger::Info(prefix + "} Using installer's Split Mode.");
      break;
    case 2:
      executable = Program("Kestrun");
      Logger::Info(prefix + "} Silent Installation Mode activated! Split mode cannot be used.");
      break;
    default:
      Logger::Error(prefix + "}{CRITICAL} unknown ExecutionMode value: [" + std::to_string(executionMode) + "]");
      return 20;
  }
  const std::string executablePath = firstVolume + "/" + executable;
  Logger::Internal(prefix + "} The executable that will be used for GUI is " + Quoted(executablePath) + ".");
  bool usable = false;
  // Asked in the name of the request's user in mode 2 as well. A check that could not be made and
  // a check answered with "no" both end in 170.
  if (Operations::AsUser::CheckFile(requestInfo, executablePath, Operations::Local::kCheckIsFile,
                                    Operations::Local::kAccessReadExecute, usable) != 0 ||
      !usable) {
    Logger::Error(prefix + "} The expected executable " + Quoted(executablePath) +
                  " does not exist or does not have the correct permission setup.");
    return 170;
  }

  std::vector<InstallationContext> self;
  // `working` refers either to the caller's list or to `self`, which receives a copy of this
  // context; `list` itself stays empty in the second case, and the command built below gets it
  // that way.
  std::vector<InstallationContext>& working = list.empty() ? self : list;
  if (list.empty()) self.push_back(*this);
  auto aggregation = JSON::MakeArray();
  for (auto& entry : working) {
    JSON::ValuePtr fragment;
    // The first medium that fails ends the whole build with its own code; no aggregation file is
    // written for the remaining ones.
    const int code = entry.BuildJSONFragment(cafRepository, executionMode == 2, fragment);
    if (code != 0) {
      Logger::Error(prefix + "} Failed to build JSON object for the block: [" + entry.ToString() + "]");
      return code;
    }
    aggregation->Append(fragment);
  }

  std::string inputs;
  if (!FileAndFoldersManager::GetFolder(FOLDER_INSTALLER_INPUT_PATH, inputs, true, &requestInfo)) {
    Logger::Error(prefix + "} Failed to get the folder of the installer's input files.");
    return 171;
  }
  // Cleaning comes before the new file is written, so the file this run needs cannot be among
  // those removed.
  ToolBox::File::CleanOldFilesInFolder(inputs, 50, 0);
  // The fresh identifier keeps two builds of the same medium from sharing a file, since the hash
  // alone would be equal.
  const std::string aggregationPath = inputs + "/" + hash + "_" + ZYLInsUuid::Generate(false) + ".json";
  if (WriteAggregationFile(aggregationPath, aggregation->ToString() + "\n", executionMode == 2, requestInfo, prefix)) {
    // The installer would start without its description of the media.
    Logger::Error(prefix + "} Failed to save the aggregation JSON of the medias into the file [" + aggregationPath +
                  "].");
    return 171;
  }

  std::string reports;
  if (!FileAndFoldersManager::GetFolder(FOLDER_INSTALLER_LOGS_PATH, reports, true, &requestInfo)) {
    Logger::Error(prefix + "} Failed to get the folder of the installer's reports.");
    return 171;
  }
  ToolBox::File::CleanOldFilesInFolder(reports, 20, 0);
  // For the media name "My Media" and the platform "linux_x64" the file is called, for example,
  // "My Media_linux_x64_install_xml_report_2024_03_05-140709.xml". ReportFolder falls back to
  // `reports` on failure, so this step cannot stop the build.
  const std::string reportPath = ReportFolder(reports, executionMode == 2, requestInfo, prefix) + "/" +
                                 mediaContent.GetMediaName() + "_" + osdsToUse +
                                 "_install_xml_report_" +
                                 ToolBox::FormatTime(std::nullopt, true, false, "%Y_%m_%d-%H%M%S") + ".xml";

  // These are separate arguments, not a shell line: a path with a blank stays one item and must
  // not be quoted. Mode 2 gives program, --silentMode, --multi, aggregation file, --xmlreport,
  // report, -wait.
  std::vector<std::string> installer = {executablePath};
  if (executionMode == 2) installer.push_back("--silentMode");
  installer.push_back("--multi");
  installer.push_back(aggregationPath);
  std::vector<std::string> pipeServer;
  if (executionMode == 1) {
    // A name nobody can guess ahead, so no other program can take it first.
    const std::string pipe = "VqInstallerAdminPipe_" + ZYLInsUuid::Generate(false);
    // The same pipe name goes to the installer here and to the pipe server below; if the two
    // differed, they could not meet.
    installer.insert(installer.end(),
                     {"-env", "ZYLInstallerPipeName=" + pipe, "-env", "ZYLAdmInstAllowNotAdminUser=1"});
    pipeServer = {firstVolume + "/" + Program("Kestrun"), "--pipeserver", "-env",
                  "ZYLInstallerPipeName=" + pipe};
  }
  installer.insert(installer.end(), {"--xmlreport", reportPath, "-wait"});
  // The type of the last argument picks the constructor: a list gives the split form, a bool the
  // single form, where it is true for mode 2 and false for mode 0.
  if (executionMode == 1) {
    command = InstallerCommand(*this, list, reportPath, installer, pipeServer);
  } else {
    command = InstallerCommand(*this, list, reportPath, installer, executionMode == 2);
  }
  return 0;
}

// Describes one medium as {"mode": "install", "data": {"volumes": [...], "vars": {...}, "env":
// {...}}}. `fragment` is set only on success; a folder without volumes gives 170.
int InstallationContext::BuildJSONFragment(const std::string& cafRepository, bool silent, JSON::ValuePtr& fragment) {
  const std::string mediaRoot = mediaContent.GetMediaFolder();
  std::vector<std::string> found;
  std::string fault;
  if (!ListVolumes(mediaRoot, found, fault)) {
    Logger::Error("[InstallationContext::BuildJSONFragment] Invalid Media! No volume detected in the media folder " +
                  Quoted(mediaRoot) + " (" + fault + ")");
    return 170;
  }
  auto volumes = JSON::MakeArray();
  for (const auto& volume : found) volumes->Append(JSON::MakeString(volume, false));
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> env;
  ComputeVariables(cafRepository, silent, vars, env);
  auto data = JSON::MakeObject();
  data->Set("volumes", volumes);
  data->Set("vars", ToObject(vars));
  data->Set("env", ToObject(env));
  auto object = JSON::MakeObject();
  object->Set("mode", JSON::MakeString("install", false));
  object->Set("data", data);
  Logger::Debug("[InstallationContext::BuildJSONFragment] JSON data for the media [" + mediaInfo.GetHash() + "]: <" +
                object->ToString() + ">");
  fragment = object->Clone();
  return 0;
}

// Fills the two maps with emplace, which keeps a value already present, so the order of the steps
// is the order of precedence: the first writer of a key wins. The maps should come in empty, as
// BuildJSONFragment passes them, because older entries would win over the computed ones.
void InstallationContext::ComputeVariables(const std::string& cafRepository, bool silent,
                                           std::map<std::string, std::string>& vars,
                                           std::map<std::string, std::string>& env) {
  const std::string prefix = "[InstallationContext::ComputeVariables] ";
  const std::string mediaRoot = mediaContent.GetMediaFolder();
  Logger::Internal(prefix + "Building varaibles for [" + mediaRoot + "] with: [" + cafRepository + "//" +
                   ToolBox::ToString(silent) + "]");
  env.emplace("ZYLAdmInstAllowNonCommittedInstall", "1");
  // The sink is optional and may be closed; its token and address are handed on only while it is
  // open, in silent mode too.
  const bool sinkOpen = dataSink && dataSink->IsOpened();
  if (silent) {
    env.emplace("ZYLAdmTUINoStdIn", "1");
  } else {
    std::string platformLink = mediaInfo.GetCafDownloadLink();
    // When the request named no type, the type and platform segments are cut from the link: with
    // "CODE" and "linux_x64", "x/CODE/linux_x64/y" becomes "x/y".
    if (type.empty()) platformLink = ToolBox::Replace(platformLink, typeToUse + "/" + osdsToUse + "/", "", false);
    env.emplace("ZYL_Online_Installation_DownloadPlatform", platformLink);
    env.emplace("ZYL_Online_Installation_Caf_Repositiory", cafRepository + "/" + release);
    // Pushed after the cut, so the record shows the same link the installer receives.
    if (sinkOpen) dataSink->LogAndPush("CAFPathurl", platformLink);
  }
  if (sinkOpen) {
    env.emplace("ZYL_Online_Installation_External_Logging_Install_ID", dataSink->GetToken());
    env.emplace("ZYL_Online_Installation_External_Logging_Ws_Url", dataSink->GetWebServiceUrl());
  }
  // An empty path leaves the key free, and a TARGET_PATH among the request's own variables can
  // then take effect at the end.
  if (!defaultTargetPath.empty()) vars.emplace("TARGET_PATH", defaultTargetPath);
  UserSession session;
  if (UserExtension::GetSessionOfRosetteId(requestInfo.rosetteId, session)) {
    env.emplace("ZYL_Online_Installation_User", session.GetUserName());
  } else {
    Logger::Warn(prefix + "Failed to retrieve current active session username");
  }
  // The product selection is touched only for a medium that is not an HF and whose content list
  // was parsed, since the top products are read from that content.
  if (!mediaInfo.IsHF() && mediaContent.IsParsed()) {
    Logger::Debug(prefix + "Trying to lock the SelectProduct to install required components...");
    std::vector<std::string> toSelect;
    for (const auto& [id, processes] : oiidProcesses) {
      // The platform "linux_x64" and the process "ABC" give "linux_x64\ABC", the middle part of a
      // product's name.
      for (const auto& process : processes) toSelect.push_back(osdsToUse + "\\" + process);
    }
    if (toSelect.empty()) {
      Logger::Error(prefix + "No list of components to select for this media: [" + mediaInfo.ToString() + "]");
    } else {
      const std::vector<std::string>& top = mediaContent.GetTopProducts();
      Logger::Debug(prefix + "processToSelect: " + ToolBox::JoinStrings(toSelect, ", "));
      Logger::Debug(prefix + "selectProductList: " + ToolBox::JoinStrings(top, ", "));
      std::set<std::string> locked;
      for (const auto& product : top) {
        for (const auto& selected : toSelect) {
          // Matches only at the start of the name, and the closing dot ends the process name:
          // "CODE\linux_x64\ABC." fits "CODE\linux_x64\ABC.Core" but not
          // "CODE\linux_x64\ABCD.Core".
          if (product.rfind(typeToUse + "\\" + selected + ".", 0) == 0) locked.insert(product);
        }
      }
      // Without a match nothing is written; the loop below would otherwise set every top product
      // to "false".
      if (locked.empty()) {
        Logger::Warn(prefix + "No component selected. Do not lock the SelectProduct!");
      } else {
        Logger::Debug(prefix + "Current lock list: " + ToolBox::JoinSet(locked, ", "));
        // Each top product gets an explicit answer: with ABC selected, ABC.Core is "true" and
        // XYZ.Core "false".
        for (const auto& product : top) vars.emplace("SelectProduct?" + product, locked.count(product) ? "true" : "false");
        vars.emplace("SelectProduct", "");
      }
    }
  }
  // Does not depend on the product lock above and applies even when that was skipped.
  if (installCnt) {
    vars.emplace("SelectExtraProduct?*", "true");
    vars.emplace("SelectExtraProduct", "");
  }
  // Must stay last: the request's variables only fill keys still free. With a default target of
  // "/opt/target", a requested TARGET_PATH of "/ignored" is dropped, while a new key such as MINE
  // is added.
  for (const auto& [key, value] : instVarData) vars.emplace(key, value);
  Logger::Internal(prefix + "Building variables for [" + mediaRoot + "] finished with:\ninstVar [" +
                       ToolBox::JoinKeyValues(vars, "\n") + "]\nEnvVar [" + ToolBox::JoinKeyValues(env, "\n") + "]",
                   true);
}
