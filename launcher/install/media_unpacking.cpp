// Download of a medium by the user's helper, and its unpacking: the daemon's
// own copy in the strongbox, its hash, the safe extraction, the signatures of
// the programs inside, the media check in this process and the content list.
#include <set>
#include <sstream>

#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/file_signature.h"
#include "launcher/foundation/strongbox.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/foundation/xml_reader.h"
#include "launcher/install/installation_context.h"
#include "launcher/install/medium_programs.h"
#include "launcher/install/toolbox_join.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/web/operations_as_user.h"
#include "launcher/web/operations_local.h"
#include "platform/file_system.h"

using ToolBox::Quoted;

bool InstallationContext::ListVolumes(const std::string& mediaRoot, std::vector<std::string>& volumes,
                                      std::string& fault) {
  volumes.clear();
  std::vector<std::string> entries;
  if (mediaRoot.empty() || !ToolBox::File::List(mediaRoot, entries)) {
    fault = "the folder cannot be listed";
    return false;
  }
  // Every entry named by digits alone is a volume; the others (files beside
  // the volumes, an assembly's "0data") are none of the installer's.
  std::set<unsigned long> numbers;
  for (const auto& name : entries) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name.size() > 4 || name[0] == '0' || !ToolBox::File::IsDirectory(mediaRoot + "/" + name)) {
      fault = "the entry " + Quoted(name) + " is no volume folder";
      return false;
    }
    numbers.insert(std::stoul(name));
  }
  for (const unsigned long n : numbers) {
    if (n != volumes.size() + 1) {
      fault = "the volume " + std::to_string(n) + " follows a gap";
      return false;
    }
    volumes.push_back(mediaRoot + "/" + std::to_string(n));
  }
  if (volumes.empty()) {
    fault = "there is no volume";
    return false;
  }
  return true;
}

int InstallationContext::Download(const std::string& mediaRepositoryFolder, int progressLow, int progressHigh) {
  const std::string prefix = "[InstallationContext::Download]{" + mediaInfo.GetHash();
  downloadFolder = mediaRepositoryFolder + "/" + (mediaInfo.GetCodeLevel().empty() ? release : mediaInfo.GetCodeLevel()) +
                   "/" + osdsToUse + "/" + typeToUse;
  const std::string displayName = ToolBox::Replace(mediaInfo.GetFileName(), ".zip", "", false);
  Logger::Info(prefix + "} Installing the media belonging to this archive: " + Quoted(displayName));
  bool created = false;
  if (Operations::AsUser::MakeFolder(requestInfo, downloadFolder, created) != 0 || !created) {
    Logger::Error(prefix + "} Failed to download the media's archive. Cannot create the folder " +
                  Quoted(downloadFolder));
    return 153;
  }
  std::string archive = downloadFolder + "/" + mediaInfo.GetFileName();
  if (dataSink) {
    dataSink->Log("daemon-media_to_download_name", displayName);
    dataSink->LogDatetime("daemon-media_download_start_time");
  }
  // A helper answer without a status is a failed download, never a success.
  std::int32_t status = 2;
  const std::int32_t result =
      Operations::AsUser::DownloadMedia(requestInfo, archive, mediaInfo, status, progressLow, progressHigh);
  if (dataSink) {
    dataSink->LogDatetime("daemon-media_download_end_time");
    dataSink->Push();
  }
  if (result != 0) {
    Logger::Error(prefix + "} Failed to start the download of the media's archive (status: " + std::to_string(result) +
                  ").");
    return 5;
  }
  if (status == 2) {
    Logger::Error(prefix + "} Failed to download the media's archive.");
    return 154;
  }
  if (status == 3) {
    Logger::Error(prefix + "} Failed to download the media's archive. There is not enough space in the folder " +
                  Quoted(archive) + ". Archive size: [" + std::to_string(mediaInfo.GetSize()) + "]");
    return 161;
  }
  archivePath = archive;
  return 0;
}

int InstallationContext::Unzip() {
  const std::string prefix = "[InstallationContext::Unzip]{" + mediaInfo.GetHash();
  // The daemon takes only a regular file (not a link) of the download folder
  // it asked for, whatever path the helper answered.
  platform::FileInfo info;
  if (ToolBox::File::GetParentPath(archivePath) != downloadFolder || platform::GetFileInfo(archivePath, info, false) ||
      !info.isRegular) {
    Logger::Error(prefix + "} The downloaded archive " + Quoted(archivePath) +
                  " is not a regular file of the download folder " + Quoted(downloadFolder));
    return 156;
  }
  // The copy is refused before it is written when the strongbox's file
  // system cannot hold it (the unpack checks its own space the same way);
  // a space that cannot be measured counts as too little.
  const std::string& strongbox = ToolBox::Security::GetStrongBoxPath(true);
  if (!strongbox.empty() &&
      !ToolBox::File::EnsureFreeSpaceKB(strongbox, info.size + ToolBox::Security::kFreeSpaceMargin)) {
    Logger::Error(prefix + "} There is not enough space in the strongbox " + Quoted(strongbox) +
                  " for the copy of the media's archive. Archive size: [" + std::to_string(info.size) + "]");
    return 161;
  }
  // The archive is hashed while it is copied: the daemon's copy is read
  // once, and the hash is that of exactly the bytes it holds.
  const ToolBox::Security::StrongBoxEntry copy(requestInfo, archivePath, true,
                                               ToolBox::Security::StrongBoxEntry::WithMd5{},
                                               mediaInfo.GetDownloadBound());
  if (!copy.valid) {
    Logger::Error(prefix + "} Failed to copy media's archive in local directory!");
    return 156;
  }
  if (copy.md5 != mediaInfo.GetHash()) {
    Logger::Error(prefix + "} Failed to copy media's archive in local directory!");
    return 156;
  }

  unzipFolderEntry = std::make_shared<ToolBox::Security::StrongBoxEntry>();
  if (unzipFolderEntry->valid) {
    unzipFolder = unzipFolderEntry->strongboxPath;
    const int unzipped = Operations::Local::Unzip(copy.strongboxPath, unzipFolder);
    if (unzipped == Operations::Local::kUnzipNoSpace) {
      Logger::Error(prefix + "} Failed to unzip the media's archive. There is not enough space in the folder " +
                    Quoted(ToolBox::File::GetParentPath(unzipFolder)) + " for what the archive declares.");
      return 161;
    }
    if (unzipped != Operations::Local::kUnzipDone) {
      Logger::Error(prefix + "} Failed to unzip the media's archive.");
      return 156;
    }
  }
  std::vector<std::string> entries;
  if (unzipFolder.empty() || !ToolBox::File::List(unzipFolder, entries)) {
    Logger::Error(prefix + "} Failed to list the content of this folder: " + Quoted(unzipFolder));
    return 156;
  }
  if (entries.size() != 1) {
    Logger::Error(prefix + "} Failed to find the media's sub-folder within the zip directory: " + Quoted(unzipFolder));
    return 166;
  }
  const std::string folderName = entries.front();
  const std::string mediaRoot = unzipFolder + "/" + folderName;
  // One list of volumes, from here to the installer: the check sees every
  // volume the installer will be given.
  std::vector<std::string> volumes;
  std::string fault;
  if (!ListVolumes(mediaRoot, volumes, fault)) {
    Logger::Error(prefix + "} The volumes of the media folder " + Quoted(mediaRoot) +
                  " are not numbered from 1 without a gap: " + fault + ".");
    return 172;
  }

  const std::vector<std::string> programs = MediumPrograms::List(mediaRoot);
  Logger::Internal(prefix + "} list of files to check: " + ToolBox::JoinStrings(programs, ", "));
  std::vector<std::string> untrusted;
  for (const auto& program : programs) {
    if (!ToolBox::Security::CheckFileCertificate(program)) untrusted.push_back(program);
  }
  if (!untrusted.empty()) {
    Logger::Error(prefix + "} the unzipped media[" + folderName +
                  "] cannot be used due to the fact that some critial file(s) are not trusted:\n" +
                  ToolBox::JoinStrings(untrusted, "\n"));
    return 175;
  }

  if (Config::IsActivated(Config::BYPASS_MEDIACHECK)) {
    Logger::Error(prefix + "} BYPASSED media check on the media folder[" + mediaRoot + "]...");
  } else {
    std::string reports;
    if (!FileAndFoldersManager::GetFolder(FOLDER_MEDIACHECK_LOGS_PATH, reports, true, &requestInfo)) {
      Logger::Error(prefix + "} Failed to get the folder of the media checker's reports: the medium cannot be checked.");
      return 156;
    }
    ToolBox::File::CleanOldFilesInFolder(reports, 20, 0);
    const std::string report =
        reports + "/" + folderName + "_" + osdsToUse + "_checker_" + std::to_string(ToolBox::GetTimestamp()) + ".xml";
    // Every volume the installer will be given is checked, not only the
    // first.
    std::string numbers;
    for (std::size_t n = 1; n <= volumes.size(); ++n) numbers += (n == 1 ? "" : ",") + std::to_string(n);
    const std::vector<std::string> arguments = {"",        "-xml",         report, "-CD1Path", volumes.front(),
                                                "-nogui", "-noUserInput", "-cds", numbers};
    Logger::Internal(prefix + "} media checker command[" + ToolBox::JoinStrings(arguments, ", ") + "]...");
    ZYLInsMediaChecker checker;
    checker.Execute(arguments);
    const int rc = checker.GetReturnVal();
    if (rc != 0) {
      Logger::Error(prefix + "} the unzipped media[" + folderName +
                    "] cannot be used due to the fact it does not pass the MediaChecker validation.(returncode=" +
                    std::to_string(rc) + ")");
      if (!ToolBox::File::IsExisting(report)) {
        Logger::Error(prefix + "} No MediaChecker's error report to parse ! it should be here: " + Quoted(report));
        return 175;
      }
      try {
        std::string text;
        if (const platform::Error error = platform::ReadRegularFile(report, 16u << 20, text)) {
          throw std::runtime_error("cannot read the report (" + std::to_string(error.code) + ")");
        }
        std::istringstream input(text);
        XML::Reader reader(input);
        const auto document = reader.Parse();
        if (!document) {
          Logger::Warn(prefix + "} MediaChecker errors: no Document\n");
        } else if (!document->root) {
          Logger::Warn(prefix + "} MediaChecker XML logs: no Root\n");
        } else {
          std::vector<std::string> values;
          for (const auto& child : document->root->GetChildElements()) {
            for (const auto& grandChild : child->GetChildElements()) {
              const std::string value = grandChild->GetAttribute("Value", "");
              if (!value.empty()) values.push_back(value);
            }
          }
          Logger::Error(prefix + "} MediaChecker errors:\n" + ToolBox::JoinStrings(values, "\n"));
        }
      } catch (const std::exception& exception) {
        Logger::Error(prefix + "} Failed to parse MediaChecker's error report file " + Quoted(report) + " due to: (" +
                      exception.what() + ")");
      }
      return 175;
    }
  }

  // The content list names the medium's products, which the installer is
  // told to install: a medium without a readable list cannot be installed as
  // the request asks, so it is refused here rather than later under another
  // name.
  MediaContent content(folderName, mediaRoot);
  if (!content.Parse()) {
    Logger::Error(prefix + "} cafs.data parsing failed! The content list of the media folder " + Quoted(mediaRoot) +
                  " cannot be read: " + Quoted(mediaRoot + "/1/inst/cafs.data"));
    return 166;
  }
  mediaContent = content;
  return 0;
}
