// Media resolution and consolidation: which media a block installs, the
// folding of contexts that install one medium, the principal medium, and the
// monitoring records and hot-fix hold taken before any download.
#include <algorithm>
#include <ctime>
#include <optional>
#include <regex>

#include "launcher/core/logger.h"
#include "launcher/foundation/installer_version.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/install/installation_context.h"
#include "launcher/install/registry.h"
#include "launcher/install/toolbox_join.h"
#include "launcher/web/product_info.h"

namespace {

// The offsets in CodeLevelSeconds rely on this shape, and ChoosePrincipal quotes it in its error
// text.
constexpr const char* kCodeLevelPattern = "\\d{8}T\\d{6}Z";

}  // namespace

// Puts the first medium into this context and appends a copy of the context to further for each
// later valid one; further is not cleared first. Returns 164 for a refused URL, 151 for other
// look-up failures, 150 for an empty answer and 174 for an invalid medium.
int InstallationContext::ResolveMediaData(std::vector<InstallationContext>& further) {
  const std::string prefix = "[InstallationContext::ResolveMediaData] ";
  Logger::Debug(prefix + "OID [" + oiid + "] Process: [" + ToolBox::JoinStrings(processList, ", ") + "]");
  std::vector<MediaInfo> media;
  const int found = Operations::GetProductInfo(requestInfo, release, webServiceURL, osds, type, codeLevel, codeType,
                                               levelType, oiid, "", clusterID, processList, media);
  if (found == Operations::kProductInfoUrlRefused) return 164;
  if (found != Operations::kProductInfoOk) {
    Logger::Error(prefix + "Cannot retrieve info for this OID/components pair [" + oiid + "] [" +
                  ToolBox::JoinStrings(processList, ", ") + "] due to GetProductInfo operation error: [" +
                  std::to_string(found) + "]");
    return 151;
  }
  if (media.empty()) {
    Logger::Info(prefix + "Nothing to install for this block!");
    return 150;
  }
  // Leaves before mediaInfo is written, so a bad first medium fails the whole block, while a bad
  // later one is only skipped.
  if (!media.front().IsValid()) {
    Logger::Error(prefix + "Invalid Main Media info found: [" + media.front().ToString() + "]");
    return 174;
  }
  mediaInfo = media.front();
  int result = 0;
  for (std::size_t i = 1; i < media.size(); ++i) {
    if (!media[i].IsValid()) {
      Logger::Warn(prefix + "Invalid Media info found: [" + media[i].ToString() + "]");
      // The code is kept while the loop goes on: valid, invalid, valid gives 174 with one entry in
      // further.
      result = 174;
      continue;
    }
    InstallationContext copy;
    further.push_back(std::move(DuplicateForMedia(copy, media[i])));
  }
  return result;
}

InstallationContext& InstallationContext::DuplicateForMedia(InstallationContext& target, const MediaInfo& media) const {
  // The whole copy must come first, or it would overwrite the medium set on the next line.
  target = *this;
  target.mediaInfo = media;
  Logger::Internal("[InstallationContext::DuplicateForMedia] duplicated this[" + ToString() + "]\nto that[" +
                   target.ToString() + "]");
  return target;
}

// Compares every field before it writes any, so a refusal leaves this context unchanged.
bool InstallationContext::Merge(const InstallationContext& external) {
  std::vector<std::string> differences;
  const auto compare = [&](const std::string& name, const std::string& own, const std::string& other) {
    if (own != other) differences.push_back(name + "[own:" + own + "/external:" + other + "]");
  };
  compare("BaseInstallIdForHF", baseInstallIdForHF, external.baseInstallIdForHF);
  compare("BaseInstallPathForHF", baseInstallPathForHF, external.baseInstallPathForHF);
  compare("DefaultTargetPath", defaultTargetPath, external.defaultTargetPath);
  compare("InstallCnt", ToolBox::ToString(installCnt), ToolBox::ToString(external.installCnt));
  if (instVarData != external.instVarData) {
    differences.push_back("InstVarData[own:" + ToolBox::JoinKeyValues(instVarData, ", ") +
                          "/external:" + ToolBox::JoinKeyValues(external.instVarData, ", ") + "]");
  }
  compare("OsdsToUse", osdsToUse, external.osdsToUse);
  compare("TypeToUse", typeToUse, external.typeToUse);
  if (!differences.empty()) {
    std::string text;
    for (const auto& difference : differences) text += (text.empty() ? "" : "\n") + difference;
    Logger::Warn("[InstallationContext::Merge] Cannot merge base context[" + ToolBox::JoinStrings(processList, ", ") +
                     "] with context[" + ToolBox::JoinStrings(external.processList, ", ") +
                     "], some fields mismatch:\n" + text,
                 true);
    return false;
  }
  for (const auto& [id, processes] : external.oiidProcesses) {
    auto own = oiidProcesses.find(id);
    if (own == oiidProcesses.end()) {
      oiidProcesses.emplace(id, processes);
      continue;
    }
    // The filter looks at the list as it was before the merge, so repeats inside external survive:
    // own {A} with external {A, B, B} becomes {A, B, B}.
    const std::vector<std::string> before = own->second;
    for (const auto& process : processes) {
      if (std::find(before.begin(), before.end(), process) == before.end()) own->second.push_back(process);
    }
  }
  // emplace skips a key that is already there, so this context's value wins a clash.
  for (const auto& [key, value] : external.extLogData) extLogData.emplace(key, value);
  Logger::Internal("[InstallationContext::Merge] Merging done ! new stat: [" + ToString() + "]");
  return true;
}

// Gives -1 for a wrong shape, 0 for a year up to and including 1970, and otherwise the seconds
// since the start of 1970: 20240131T101500Z gives 1706696100.
long long InstallationContext::CodeLevelSeconds(const std::string& level) {
  static const std::regex pattern(kCodeLevelPattern, std::regex::icase);
  if (!std::regex_match(level, pattern)) return -1;
  std::tm fields{};
  // The match above guarantees digits at each offset read here, so stoi has a number to parse. The
  // T sits at offset 8, which is why the hour starts at 9.
  const auto number = [&](std::size_t at, std::size_t length) { return std::stoi(level.substr(at, length)); };
  fields.tm_year = number(0, 4) - 1900;
  fields.tm_mon = number(4, 2) - 1;
  fields.tm_mday = number(6, 2);
  fields.tm_hour = number(9, 2);
  fields.tm_min = number(11, 2);
  fields.tm_sec = number(13, 2);
  if (fields.tm_year <= 70) return 0;
  // The final "Z" says UTC: the same code level means the same moment on
  // every machine, whatever its time zone.
  return static_cast<long long>(timegm(&fields));
}

// Returns the index of the latest usable code level. The result is 0 both when no level is usable
// and when the vector is empty, so a caller must rule out an empty vector before indexing with it.
std::size_t InstallationContext::ChoosePrincipal(const std::vector<InstallationContext>& contexts,
                                                 const std::string& tag) {
  std::optional<std::size_t> principal;
  long long best = 0;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const MediaInfo& media = contexts[i].mediaInfo;
    const std::string& level = media.GetCodeLevel();
    const long long seconds = CodeLevelSeconds(level);
    if (seconds < 0) {
      Logger::Error(tag + "The CodeLevel [" + level + "] of the media [" + media.ToString() +
                    "] does not match our timestamp pattern: [" + kCodeLevelPattern + "]");
      continue;
    }
    if (seconds == 0) {
      Logger::Error(tag + "The CodeLevel [" + level + "] of the media [" + media.ToString() +
                    "] is too old! (before 1970)");
      continue;
    }
    // The strict comparison leaves equal levels to the earlier index. The factor does not change
    // the order, and a four-digit year keeps the product below 2.6e18, within 64 bits.
    if (seconds * 10000000LL > best) {
      best = seconds * 10000000LL;
      principal = i;
    }
  }
  if (principal) {
    Logger::Internal(tag + "Selected principal media: [" + ToolBox::ToString(&contexts[*principal]) + "]");
    return *principal;
  }
  if (!contexts.empty()) {
    Logger::Internal(tag + "No media selected as principal! Taking the first one: [" +
                     ToolBox::ToString(&contexts.front()) + "]");
  }
  return 0;
}

// Has two independent halves. Trouble with the data sink is only logged and never changes the
// return code; the search for the base installation and the hold on it decide that code: 0, 101
// for several matches, 159 for none, 109 when the hold is not obtained.
int InstallationContext::LockAndLog(bool sequential) {
  const std::string prefix = "[InstallationContext::LockAndLog] ";
  // Copies of a context share its sink, so the first to open it sends the records and the others
  // end up here.
  if (dataSink && dataSink->IsOpened()) {
    Logger::Warn(prefix + "The data sink[" + loggingWebServiceURL + "] is already opened, nothings to do.");
  } else if (!dataSink || !dataSink->Open()) {
    Logger::Warn(prefix + "Failed to open data sink[" + loggingWebServiceURL + "]...");
  } else {
    dataSink->Log("daemon-current_version", ToolBox::GetLauncherInstallerVersion().version);
    dataSink->Log("OS", ToolBox::GetOsCode());
    dataSink->Log("Architecture", ToolBox::GetOsArchitectureCached());
    dataSink->Log("Distribution", ToolBox::GetOsDistributionCached());
    for (const auto& [key, value] : extLogData) dataSink->Log(key, value);
    dataSink->Log("daemon-install_level_type", levelType);
    dataSink->Log("Stack", codeType);
    dataSink->Log("ClientID", codeLevel);
    auto list = JSON::MakeArray();
    for (const auto& [id, processes] : oiidProcesses) {
      auto entry = JSON::MakeObject();
      entry->Set("oiid", JSON::MakeString(id, true));
      auto names = JSON::MakeArray();
      for (const auto& process : processes) names->Append(JSON::MakeString(process, true));
      entry->Set("process", names);
      list->Append(entry);
    }
    dataSink->Log("daemon-input_oiid.process_list", list->ToString());
    if (AtLeast(2, 7)) {
      dataSink->Log("daemon-clusterID", clusterID);
      if (loggingCurrentId.empty()) dataSink->Log("requestedFrom", "Web");
    }
    if (AtLeast(3, 1) && !sequential) dataSink->Log("daemon-multimedia_installation_id", multimediaInstallationId);
    dataSink->Push();
  }

  if (baseInstallIdForHF.empty() && baseInstallPathForHF.empty()) {
    Logger::Internal(prefix + "No base installation data.");
    return 0;
  }
  // The id wins when both are given; the path then plays no part in the search and is replaced by
  // the found one below.
  const bool byId = !baseInstallIdForHF.empty();
  const std::string value = byId ? baseInstallIdForHF : baseInstallPathForHF;
  Logger::Debug(prefix + "We have a base install data[" + value + "], we need to find the associted installation...");
  std::vector<CygnetInstall> found;
  Registry::FindInstall(found, "", "", byId ? "" : value, byId ? value : "");
  if (found.size() > 1) {
    Logger::Error(prefix + "{CRITICAL} There is more than one installation with the same id/installPath [" + value +
                  "]!");
    return 101;
  }
  if (found.empty()) {
    Logger::Error(prefix + "No installation found with this id/installPath: [" + value + "]");
    return 159;
  }
  // Whichever of the two the request gave, both now come from the registry entry, and the target
  // becomes the base's own folder. This happens before the hold is tried, so the values stay
  // changed even on 109.
  baseInstallIdForHF = found.front().GetId();
  baseInstallPathForHF = found.front().GetTargetPath();
  defaultTargetPath = baseInstallPathForHF;
  auto hold = std::make_shared<BaseInstallHold>(baseInstallIdForHF);
  // On failure the member stays unset, so a later ReleaseBaseInstallHold has nothing to release
  // and cannot touch a lock held by someone else.
  if (!hold->Taken()) return 109;
  baseInstallHold = std::move(hold);
  return 0;
}

// Does nothing without a hold. Copies made after LockAndLog share the same hold object, so a
// release through one of them counts for them all.
void InstallationContext::ReleaseBaseInstallHold() {
  if (baseInstallHold) baseInstallHold->Release();
}
