// One installation of the daemon, from the request a platform page sent to the
// installer's result: the base context of a request (defaults for every
// block), one context per installation block, and one per further medium of
// a block. A plain value copied freely; the copies share the monitoring sink,
// the owner of the extraction folder and the hold on a hot fix's base
// installation.
//
// The steps of the pipeline are members, each in its own file:
//   installation_context.cpp   construction, ParseArgument, the dumps
//   media_resolution.cpp       ResolveMediaData, DuplicateForMedia, Merge,
//                              LockAndLog, ChoosePrincipal
//   media_unpacking.cpp        Download, Unzip
//   installer_command.cpp      the installer's run (class InstallerCommand)
//   installer_command_line.cpp BuildCommandLine and its parts
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/foundation/json_value.h"
#include "launcher/foundation/strongbox.h"
#include "launcher/install/data_sink.h"
#include "launcher/install/media_content_list.h"
#include "launcher/install/media_data.h"
#include "launcher/web/daemon_version.h"
#include "launcher/web/rosette_request_info.h"

class InstallerCommand;

// The hold on a hot fix's base installation in the lock table, shared by the
// copies of the context that took it. Only a hold that was granted is ever
// released, so a refused context never frees another operation's lock.
class BaseInstallHold {
 public:
  explicit BaseInstallHold(std::string id);
  ~BaseInstallHold();
  BaseInstallHold(const BaseInstallHold&) = delete;
  BaseInstallHold& operator=(const BaseInstallHold&) = delete;
  bool Taken() const { return taken_; }
  // Releases now (once).
  void Release();

 private:
  std::string id_;
  bool taken_ = false;
};

class InstallationContext {
 public:
  // Empty values, no sink, protocol -1.-1.
  InstallationContext() = default;
  // The base context of a request: ParseArgument without a base, then a new
  // multimedia installation id.
  InstallationContext(const RosetteRequestInfo& requestInfo, const DaemonVersion& version, const JSON::ValuePtr& json);
  // A block context: the base's web session and protocol, the block's own
  // members with the base's as defaults, the base's installation id.
  InstallationContext(const JSON::ValuePtr& block, const InstallationContext& base);

  // Reads the members of one request or block object; never fails.
  void ParseArgument(const JSON::ValuePtr& json, const InstallationContext* base);
  std::string ToString() const;
  std::string DumpBlock() const;

  // Media resolution and consolidation.
  int ResolveMediaData(std::vector<InstallationContext>& further);
  InstallationContext& DuplicateForMedia(InstallationContext& target, const MediaInfo& media) const;
  bool Merge(const InstallationContext& external);
  int LockAndLog(bool sequential);
  // Releases the hot-fix base hold this context (or a copy) took, if any.
  void ReleaseBaseInstallHold();
  // The index of the context whose medium carries the latest code level
  // (the first of equal ones; 0 without a candidate). Log lines begin with
  // `tag`.
  static std::size_t ChoosePrincipal(const std::vector<InstallationContext>& contexts, const std::string& tag);
  // The code level "YYYYMMDDTHHMMSSZ" in seconds since 1970 (UTC); -1 when
  // it does not match the pattern, 0 when its year is 1970 or earlier.
  static long long CodeLevelSeconds(const std::string& codeLevel);

  // Download and unpacking of the medium. The download folder is
  // <repository>/<code level or release>/<osdsToUse>/<typeToUse>; the install
  // function has checked those request texts (RequestPath::IsSafeSegment).
  int Download(const std::string& mediaRepositoryFolder, int progressLow, int progressHigh);
  int Unzip();
  // The volume folders of an unpacked medium, "<mediaRoot>/1" to
  // "<mediaRoot>/N": the entries named by digits alone must be exactly the
  // folders 1 to N (no gap, no other number); other entries are no volumes.
  // False with the fault described otherwise. The one list the media check
  // and the installer's aggregation file both take.
  static bool ListVolumes(const std::string& mediaRoot, std::vector<std::string>& volumes, std::string& fault);

  // The installer's command line.
  int BuildCommandLine(int executionMode, const std::string& cafRepository, std::vector<InstallationContext>& contexts,
                       InstallerCommand& command);
  int BuildSingleCommandLine(int executionMode, const std::string& cafRepository, InstallerCommand& command);
  int BuildJSONFragment(const std::string& cafRepository, bool silent, JSON::ValuePtr& fragment);
  void ComputeVariables(const std::string& cafRepository, bool silent, std::map<std::string, std::string>& vars,
                        std::map<std::string, std::string>& env);

  // Members, in the order the pipeline fills them.
  std::string multimediaInstallationId;
  std::string oiid;
  std::vector<std::string> processList;
  std::map<std::string, std::vector<std::string>> oiidProcesses;
  std::string release;
  std::string osds;
  std::string type;
  std::string webServiceURL;
  std::string codeType;
  std::string levelType;
  std::string codeLevel;
  std::string clusterID;
  std::string baseInstallIdForHF;
  std::string baseInstallPathForHF;
  std::string defaultTargetPath;
  bool installCnt = false;
  std::map<std::string, std::string> instVarData;
  DataSinkPtr dataSink;
  std::map<std::string, JSON::ValuePtr> extLogData;
  std::string loggingWebServiceURL;
  std::string loggingCurrentId;
  RosetteRequestInfo requestInfo;
  DaemonVersion protocolVersion;
  std::string osdsToUse;
  std::string typeToUse;
  MediaInfo mediaInfo;
  MediaContent mediaContent;
  std::string archivePath;
  // The folder Download asked the helper to use; Unzip takes the archive only
  // from there.
  std::string downloadFolder;
  std::shared_ptr<ToolBox::Security::StrongBoxEntry> unzipFolderEntry;
  std::string unzipFolder;
  std::shared_ptr<BaseInstallHold> baseInstallHold;

 private:
  // Whether the request's protocol is at least major.minor.
  bool AtLeast(int major, int minor) const;
};
