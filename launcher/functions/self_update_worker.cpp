// The self-update worker: learns where the launcher's new package is, has
// the user's helper download it with its signature, checks the daemon's own
// copy of both, closes the tray, copies the helper and tray programs into a
// fresh folder of the strongbox and starts that copy of the helper with
// "update", without waiting for it.
#include "launcher/functions/self_update_worker.h"

#include <cstdint>
#include <optional>

#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/file_signature.h"
#include "launcher/foundation/strongbox.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/functions/lock_table.h"
#include "launcher/functions/request_files.h"
#include "launcher/functions/self_update_command.h"
#include "launcher/functions/self_update_package.h"
#include "launcher/functions/self_update_parameters.h"
#include "launcher/functions/timestamped_name.h"
#include "launcher/functions/user_path_variables.h"
#include "launcher/install/media_data.h"
#include "launcher/process/executor.h"
#include "launcher/process/package_version.h"
#include "launcher/process/systray_coms.h"
#include "launcher/process/user_extension.h"
#include "launcher/web/operations_as_user.h"
#include "platform/private_file.h"

namespace FunctionalCore {

namespace {

// The update log folder keeps the newest logs, whatever their age.
constexpr int kKeptUpdateLogs = 20;

using ToolBox::Quoted;

// The user's data storage path with its %NAME% references expanded in the
// user's environment; none when that fails or the result is no absolute
// path (a relative one would lie wherever the daemon happens to run).
std::optional<std::string> ExpandDataStoragePath(const RosetteRequestInfo& request, const std::string& path) {
  std::string expanded;
  if (!resolveEnvVarInPath(request, path, expanded) || expanded.empty() || expanded.front() != '/') return std::nullopt;
  return expanded;
}

// The folder the package is downloaded to, as the user, or empty.
//
// With a data storage path, the download folder is the download folder's own
// name below that path, made as the user. The process-wide folder table is
// not redefined for it: another request resolving the user data folder at
// the same moment would otherwise see this user's path.
std::string DownloadFolder(const RosetteRequestInfo& request, const std::string& dataStoragePath,
                           const std::string& tag) {
  const std::string noFolder = tag + "Failed to retrieve Installer download repository temp folder.";
  std::string folder;
  if (dataStoragePath.empty()) {
    if (!FileAndFoldersManager::GetFolder(FOLDER_INST_DDL_PATH, folder, true, &request)) {
      Logger::Warn(noFolder);
      return {};
    }
    // The daemon makes the folders of its own data folder itself, and the
    // user's helper downloads as the user: into a folder of that user's own
    // inside the daemon's.
    if (const std::optional<platform::UserAccount> user = RequestUser(request); user && user->uid != 0) {
      std::string reason;
      folder = UsersOwnFolder(folder, *user, reason);
      if (folder.empty()) {
        Logger::Warn(noFolder + " The user's own folder: " + reason);
        return {};
      }
    }
    return folder;
  }
  const std::optional<std::string> expanded = ExpandDataStoragePath(request, dataStoragePath);
  if (!expanded) {
    Logger::Error(tag + "Failed to resolve environment variables inside the dataStorage path: " +
                  Quoted(dataStoragePath));
    return {};
  }
  FolderEntry entry;
  if (!FileAndFoldersManager::FindEntry(FOLDER_INST_DDL_PATH, entry) || entry.baseItem != FOLDER_USER_DATA_PATH) {
    Logger::Warn(noFolder);
    return {};
  }
  folder = FolderEntry(entry.relative, *expanded, 0).GetPath();
  bool created = ToolBox::File::IsDirectory(folder);
  if (!created && (Operations::AsUser::MakeFolder(request, folder, created) != 0 || !created)) {
    Logger::Warn(noFolder);
    return {};
  }
  return folder;
}

// Clears the way for the download: a file the user cannot read and write is
// deleted first. The path lies in a folder of the user's, so the user's
// helper deletes it, as the user: the daemon never deletes there itself.
void ClearDownloadPath(const RosetteRequestInfo& request, const std::string& path) {
  bool usable = false;
  if (Operations::AsUser::CheckFile(request, path, 0, 6, usable) == 0 && usable) return;
  bool deleted = false;
  Operations::AsUser::ProcessFile(request, Operations::AsUser::kProcessDelete, path, "", deleted);
}

// Downloads the package's signature beside the package, as the user; its
// path, or none when it could not be had (the signature check then refuses
// the package). The helper checks no hash for a record without one.
std::optional<std::string> DownloadSignature(const RosetteRequestInfo& request, const std::string& folder,
                                             const std::string& fileName, const std::string& url,
                                             const std::string& tag) {
  std::string path = folder + "/" + fileName + kSignatureSuffix;
  ClearDownloadPath(request, path);
  const MediaInfo media(SignatureUrl(url), fileName + kSignatureSuffix, "", kMaxSignatureBytes, "MD5", "N/A",
                        "SIGNATURE", false, "");
  std::int32_t downloadRc = 0;
  const std::int32_t result = Operations::AsUser::DownloadMedia(request, path, media, downloadRc, 0, 100);
  if (result != 0 || downloadRc == 2 || downloadRc == 3) {
    Logger::Error(tag + "Failed to download the signature of the Launcher's Installer (status: " +
                  std::to_string(result) + "/" + std::to_string(downloadRc) + ")");
    return std::nullopt;
  }
  return path;
}

// Puts the downloaded signature beside the package's strongbox copy, as
// "<copy>.p7s". False when it cannot be copied: the strongbox takes one
// regular file of no more than a signature's bound.
bool PutSignatureBesideCopy(const RosetteRequestInfo& request, const std::string& signature,
                            const std::string& copy, const std::string& tag) {
  const std::optional<std::string> signatureCopy =
      ToolBox::Security::PutInStrongBox(request, signature, kMaxSignatureBytes);
  if (!signatureCopy) {
    Logger::Error(tag + "The signature of the Installer could not be copied: " + Quoted(signature));
    return false;
  }
  const bool placed = ToolBox::File::Move(*signatureCopy, copy + kSignatureSuffix);
  // Removes the copy, or the folder it was moved out of.
  ToolBox::Security::DeleteFromStrongBox(*signatureCopy);
  return placed;
}

// Deletes the package's copy and its signature from the strongbox.
void DeleteCopy(const std::string& copy) {
  ToolBox::Security::DeleteFromStrongBox(copy + kSignatureSuffix);
  ToolBox::Security::DeleteFromStrongBox(copy);
}

// Copies the helper program, the tray program and "data.dir" from the
// launcher folder into the safe folder, each attempted; true when every one
// of them that the launcher folder holds was copied, and the helper program
// (the update program itself) among them. An installed launcher has no
// "data.dir" (its data is in the system's state folder), and a package need
// not ship the tray program: what the installed layout lacks is not copied.
bool SecureUpdateFiles(const std::string& launcherFolder, const std::string& safeFolder, const std::string& tag) {
  const std::string suffix = ToolBox::kExecutableSuffix;
  const std::string helper = SystrayComs::kHelperProgram + suffix;
  bool copied = true;
  for (const std::string& name : {helper, SystrayComs::kTrayProgram + suffix, std::string("data.dir")}) {
    const std::string source = launcherFolder + "/" + name;
    if (name != helper && !ToolBox::File::IsExisting(source)) {
      Logger::Debug(tag + "The launcher folder holds no " + Quoted(name) + ": the update goes without it.");
      continue;
    }
    copied = ToolBox::File::Copy(source, safeFolder + "/" + name) && copied;
  }
  // The update program reads its restricted configuration beside itself: a
  // daemon in its test mode tells it so there, and its update then never
  // runs the machine's dpkg.
  if (Config::IsConsoleTestMode() &&
      platform::ReplacePrivateFile(safeFolder + "/launcher.conf",
                                   std::string("TEST_MODE=") + Config::kConsoleTestMode + "\n")) {
    Logger::Error(tag + "Failed to tell the update program the daemon's test mode.");
    copied = false;
  }
  return copied;
}

}  // namespace

int SelfUpdateInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params) {
  const std::string tag = "[SelfUpdateInt2-(" + request.GetDaemonVersion().ToString() + ")] ";
  if (!params || !params->IsObject()) {
    Logger::Error(tag + "No JSON Object argument was given!");
    return 203;
  }
  SelfUpdateParameters parameters = ReadSelfUpdateParameters(params);
  Logger::Debug(tag + DescribeSelfUpdateParameters(parameters));

  if (!parameters.ws.empty()) {
    std::string answer;
    if (Operations::AsUser::CallWebService(request, parameters.ws, "", answer, false) != 0) {
      Logger::Error(tag + "Failed to access Web service behind this URL: " + Quoted(parameters.ws));
      return 206;
    }
    if (const int code = TakeOverServiceAnswer(answer, tag, parameters)) return code;
  }
  if (const int code = CheckSelfUpdateParameters(parameters, tag)) return code;

  const std::optional<std::string> fileName = PackageFileName(parameters.url);
  if (!fileName) {
    Logger::Error(tag + "Invalid parameter! The URL " + Quoted(parameters.url) + " does not end in a file name.");
    return parameters.ws.empty() ? 203 : 205;
  }

  const std::string downloadFolder = DownloadFolder(request, parameters.dataStoragePath, tag);
  if (downloadFolder.empty()) {
    Logger::Error(tag + "Failed to retrieve temp folder where to download the installer.");
    return 204;
  }
  std::string downloadPath = downloadFolder + "/" + *fileName;
  ClearDownloadPath(request, downloadPath);

  // The helper checks the hash in the lower case it computes.
  const MediaInfo media(parameters.url, *fileName, ToolBox::ToLower(parameters.hash), parameters.size, "MD5", "N/A",
                        "INSTALLER", false, "");
  std::int32_t downloadRc = 0;
  const std::int32_t started = Operations::AsUser::DownloadMedia(request, downloadPath, media, downloadRc, 0, 100);
  if (started != 0) {
    Logger::Error(tag + "Failed to start the download of the Launcher's Installer (status: " + std::to_string(started) +
                  ")");
    return 201;
  }
  if (downloadRc == 2) {
    Logger::Error(tag + "Failed to download the Launcher's Installer.");
    return 202;
  }
  if (downloadRc == 3) {
    Logger::Error(tag + "Failed to download the Launcher's Installer. There is not enough space in the folder " +
                  Quoted(downloadPath) + ". Archive size: [" + std::to_string(parameters.size) + "]");
    return 209;
  }
  const std::optional<std::string> signature =
      DownloadSignature(request, downloadFolder, *fileName, parameters.url, tag);

  // The copy is hashed while it is made (one read of the package).
  std::string hash;
  const std::optional<std::string> copied =
      ToolBox::Security::PutInStrongBox(request, downloadPath, hash, media.GetDownloadBound());
  if (!copied) {
    Logger::Error(tag + "Failed to make safe copy of the Installer!");
    return 200;
  }
  const std::string installer = *copied;
  if (signature) PutSignatureBesideCopy(request, *signature, installer, tag);

  if (!PackageHashMatches(hash, parameters.hash)) {
    Logger::Error(tag + "The given Installer [" + installer + "] is not the good one!");
    DeleteCopy(installer);
    return 202;
  }
  if (!ToolBox::Security::CheckFileCertificate(installer)) {
    Logger::Error(tag + "The given Installer [" + installer + "] is not trusted!");
    DeleteCopy(installer);
    return 212;
  }
  // An older launcher is never put back: the page's package must not be
  // older than the installed one (the update program checks it again).
  if (const std::string why = PackageVersion::WhyNotInstallable(installer, PackageVersion::DpkgRoot());
      !why.empty()) {
    Logger::Error(tag + "The given Installer [" + installer + "] cannot be installed: " + why + ".");
    DeleteCopy(installer);
    return parameters.ws.empty() ? 203 : 205;
  }

  std::string launcherFolder;
  const bool haveLauncherFolder = FileAndFoldersManager::GetFolder(FOLDER_BASE_INSTALL_PATH, launcherFolder, true,
                                                                   &request);
  if (!haveLauncherFolder) Logger::Error(tag + "Failed to retrieve Launcher base install folder.");
  const std::string safeFolder = ToolBox::Security::BuildNewTempFolderPath();
  SystrayComs(request).ShutdownSystray();
  const bool secured = haveLauncherFolder && !safeFolder.empty() && SecureUpdateFiles(launcherFolder, safeFolder, tag);
  if (!secured) {
    Logger::Error(tag + "Failed to secure files from self-update!");
    return 200;
  }

  // The update log folder is the daemon's own: it is made by the daemon, not
  // as the user.
  std::string logFolder;
  if (!FileAndFoldersManager::GetFolder(FOLDER_SELFUPDATE_LOGS_PATH, logFolder, true)) {
    Logger::Error(tag + "Failed to retrieve base update log folder.");
    return 204;
  }
  ToolBox::File::CleanOldFilesInFolder(logFolder, kKeptUpdateLogs, 0);

  UserSession session;
  if (!UserExtension::GetSessionOfRosetteId(request.rosetteId, session)) {
    Logger::Error(tag + "Failed to retrieve the session associated to the rosetteID <" + request.rosetteId + ">!");
    return 106;
  }
  const std::string logName = NewTimestampedName(logFolder, "", ".txt");
  if (logName.empty()) {
    Logger::Error(tag + "Failed to retrieve base update log folder.");
    return 204;
  }
  const std::string logFile = logFolder + "/" + logName;
  const std::vector<std::string> arguments =
      BuildUpdateArguments(safeFolder + "/" + SystrayComs::kHelperProgram + ToolBox::kExecutableSuffix, installer,
                           logFile, launcherFolder, session.ToJSONString());
  const std::string command = JoinUpdateArguments(arguments);

  // The update program replaces the daemon: it is not awaited.
  Process::ExecutionInfoPtr record;
  try {
    record = Process::Executor::NewExecution().Run(arguments);
  } catch (const Process::Exception& exception) {
    Logger::Error(tag + exception.what());
  }
  if (!record || record->GetAurc() != 0) {
    Logger::Error(tag + "Failed to run command: " + command);
    return 207;
  }
  if (record->GetRc() != 0) {
    Logger::Error(tag + "Update failed with return code: [" + std::to_string(record->GetRc()) + "]");
    return 208;
  }
  gUpdateStarted = true;
  // The package copy and the update program's folder belong to the update
  // program from now on: no cleanup removes them while it runs, and no
  // installation starts meanwhile.
  NoteUpdateProgram(record->GetPid());
  ToolBox::Security::HandOver(installer, record->GetHandle(), ToolBox::Security::OwnerKind::kUpdateProgram);
  ToolBox::Security::HandOver(safeFolder, record->GetHandle(), ToolBox::Security::OwnerKind::kUpdateProgram);
  Logger::Info(tag + "(0) Successfully ran command: " + command);
  return 0;
}

}  // namespace FunctionalCore
