// The operation "run": small pieces of work the daemon has done as the
// logged-on user, one action object per request ("args" is an Array whose
// first element is {"action": String, ...}). The actions and their replies:
//
//   "DownloadMedia" {"dest", "mi", "proglow", "proghigh"}  -> {"rc", "output"}
//   "mkdir"         {"path"}                               -> True/False
//   "Unzip"         {"target", "output"}                   -> {"rc", "output"}
//   "CallWS"        {"url", "arg", "auth"}                 -> String
//   "Execute"       a launch object (execution.cpp)        -> {"pid", "rc"}
//   "mkshortcut"    {"cmd", "scName", "scDesc", "iconPath", "iconIndex"}
//                                                          -> Number
//   "checkFile"     {"path", "kind", "access"}             -> True/False
//   "processFile"   {"type", "src", "dest"}                -> True/False
//
// Everything runs with the helper's rights, that is the user's. Every path
// the daemon sends passes Backbone::CheckUsersPath first, so the user's
// rights never follow a link or a folder that another account planted; a
// refused path fails the action as the action's own failure does (False,
// "rc" 2, 169, or the TEMP fallback of a download). A Number member (or
// "cmd" of "mkshortcut") that is absent or of another type refuses the
// action with 15 before anything is done.
//
// A started program's end: an "Execute" with "report": true (and no "wait")
// is answered at once and its program's end is reported on the same
// connection afterwards (launcher/process/process_end_report.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "launcher/install/media_data.h"
#include "launcher/web/rosette_request_info.h"

namespace RunActions {

// Return codes of the operation "run".
constexpr int kBadArguments = 15;
constexpr int kUnknownAction = 149;
constexpr int kNoDestination = 150;
constexpr int kNoDownloadFolder = 151;
constexpr int kCallFailed = 154;
constexpr int kUnzipNoArchive = 169;
constexpr int kUnzipFailed = 170;
constexpr int kUnzipEmptyPath = 171;
constexpr int kShortcutFailed = 173;

// The helper's unpacking: 0 unpacked, 1 no archive path, 2 the archive is
// not there (or its path, or the output's, is refused) or the existing
// output cannot be removed, 3 the unpacking itself failed. An existing
// output is removed first only when it is the user's own, without following
// a link; the archive is untrusted (platform/zip_archive.h).
int UnzipAsUser(const std::string& archive, const std::string& output);

// The utilities of the download, web-service and shortcut actions: by
// default Utils::DownloadMedia, Utils::CallWebService and
// Utils::MakeShortcut; tests set stand-ins.
struct Utilities {
  std::function<int(const RosetteRequestInfo& request, const std::string& output, const MediaInfo& media,
                    int progressLow, int progressHigh)>
      downloadMedia;
  std::function<bool(const RosetteRequestInfo& request, const std::string& url, const std::string& argument,
                     std::string& reply, bool authenticated)>
      callWebService;
  std::function<int(const std::vector<std::string>& command, const std::string& name, const std::string& description,
                    const std::string& iconPath, int iconIndex)>
      makeShortcut;
};
// Replaces the utilities; an empty member keeps the default.
void SetUtilities(Utilities utilities);
Utilities GetUtilities();

}  // namespace RunActions
