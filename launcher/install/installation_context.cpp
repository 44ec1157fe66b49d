// Construction of installation contexts from a request and its blocks, and
// their printable dumps.
#include "launcher/install/installation_context.h"

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/zyl_ins_uuid.h"
#include "launcher/functions/lock_table.h"
#include "launcher/install/toolbox_join.h"
#include "launcher/web/product_info.h"

namespace {

// The helper functions below log under this prefix too, so their lines read as part of
// ParseArgument's own trace.
constexpr const char* kParsePrefix = "[InstallationContext::ParseArgument] ";

// A String member that is not empty (the JSON reader reads "" as null; an
// empty String counts as absent all the same).
bool ReadText(const JSON::ValuePtr& json, const char* key, std::string& out) {
  std::string value;
  if (!ToolBox::GetJSONValue(json, key, value) || value.empty()) return false;
  out = value;
  return true;
}

// The general rule of a text member: present, else the base's, else empty;
// then its log line. Returns whether the value came from the base.
bool ReadTextMember(const JSON::ValuePtr& json, const char* key, std::string& member, const std::string* baseValue,
                    const char* label) {
  bool inherited = false;
  if (!ReadText(json, key, member) && baseValue != nullptr) {
    member = *baseValue;
    inherited = true;
  }
  Logger::Internal(std::string(kParsePrefix) + label + member + "]");
  return inherited;
}

}  // namespace

// The lock is taken on id_, not on the parameter, which has already been moved from. taken_
// remembers whether the lock was obtained, so a hold that failed to get it will not release an
// entry that belongs to another holder.
BaseInstallHold::BaseInstallHold(std::string id) : id_(std::move(id)) { taken_ = FunctionalCore::Lock(id_, ""); }

BaseInstallHold::~BaseInstallHold() { Release(); }

// Clearing taken_ makes a second call do nothing. An owner may therefore release early, and the
// destructor's call will not free a lock that someone else has taken on the same id in the
// meantime.
void BaseInstallHold::Release() {
  if (taken_) FunctionalCore::Release(id_);
  taken_ = false;
}

// The context of the whole request: with no base there is nothing to inherit, so absent members
// stay empty or get their defaults. The installation id is generated here, once per request.
InstallationContext::InstallationContext(const RosetteRequestInfo& info, const DaemonVersion& version,
                                         const JSON::ValuePtr& json)
    : requestInfo(info), protocolVersion(version) {
  ParseArgument(json, nullptr);
  multimediaInstallationId = ZYLInsUuid::Generate(true);
}

// The context of one block within a request. It is parsed against the request's context, which
// supplies the missing members, and it takes over the same installation id, so blocks built from
// one base share that id.
InstallationContext::InstallationContext(const JSON::ValuePtr& block, const InstallationContext& base)
    : requestInfo(base.requestInfo), protocolVersion(base.protocolVersion) {
  ParseArgument(block, &base);
  multimediaInstallationId = base.multimediaInstallationId;
}

// Gates the members by protocol version: with protocol 2.4, AtLeast(2, 3) holds and AtLeast(2, 7)
// does not.
bool InstallationContext::AtLeast(int major, int minor) const { return protocolVersion.Compare(major, minor) >= 0; }

// Reads the members in an order that matters: webServiceURL comes before the logging URL that
// defaults to it, and the logging URL and token come before the monitoring sink built from them. A
// member newer than the request's protocol is neither read nor inherited and keeps its initial
// value. `base` is null for the request itself.
void InstallationContext::ParseArgument(const JSON::ValuePtr& json, const InstallationContext* base) {
  Logger::Debug(std::string(kParsePrefix) + "Parsing JSON: " + (json ? json->ToString() : "nullptr"), true);
  // Turns a member pointer into the address of the base's value, or null without a base, which
  // tells ReadTextMember that there is nothing to inherit.
  const auto from = [&](const std::string InstallationContext::*member) -> const std::string* {
    return base != nullptr ? &(base->*member) : nullptr;
  };

  ReadTextMember(json, "oiid", oiid, from(&InstallationContext::oiid), "oiid: [");

  // "process": an Array of Strings; anything else is not inherited.
  const JSON::ValuePtr process = JSON::GetMember(json, "process");
  // An array that is present replaces the base's list completely, even when it is empty.
  if (process && process->IsArray()) {
    // Counts the rejected entries, not array positions: ["A", 5, "B", null] keeps A and B and
    // warns about <0> and <1>.
    int skipped = 0;
    for (const auto& element : process->GetArrayValues()) {
      if (element && element->IsString()) {
        processList.push_back(element->GetString());
      } else {
        Logger::Warn(std::string(kParsePrefix) + "Invalid entry <" + std::to_string(skipped++) +
                     "> in the field [process]! Either not a string or null.");
      }
    }
  } else if (process) {
    Logger::Warn(std::string(kParsePrefix) + "Invalid field [process] type! Expecting JSON array type.");
  } else if (base != nullptr) {
    processList = base->processList;
  }
  Logger::Internal(std::string(kParsePrefix) + "process: [" + ToolBox::JoinStrings(processList, ", ") + "]");

  ReadTextMember(json, "osds", osds, from(&InstallationContext::osds), "osds: [");
  ReadTextMember(json, "type", type, from(&InstallationContext::type), "type: [");
  ReadTextMember(json, "release", release, from(&InstallationContext::release), "release: [");
  ReadTextMember(json, "webServiceURL", webServiceURL, from(&InstallationContext::webServiceURL), "webServiceURL: [");
  if (webServiceURL.empty()) {
    webServiceURL = Operations::kDefaultMediaWebServiceUrl;
    Logger::Internal(std::string(kParsePrefix) + "webServiceURL defaulted to: [" + webServiceURL + "]");
  }
  ReadTextMember(json, "LoggingWebServiceURL", loggingWebServiceURL, from(&InstallationContext::loggingWebServiceURL),
                 "LoggingWebServiceURL: [");
  // The default applies only if neither the block nor the base gave a logging URL. If a request
  // sets just webServiceURL "A", its logging URL becomes "A"; a block that then sets webServiceURL
  // "B" still logs to "A", because it inherits the request's resolved value.
  if (loggingWebServiceURL.empty()) {
    loggingWebServiceURL = webServiceURL;
    Logger::Internal(std::string(kParsePrefix) + "LoggingWebServiceURL defaulted to: [" + loggingWebServiceURL + "]");
  }
  ReadTextMember(json, "codeType", codeType, from(&InstallationContext::codeType), "codeType: [");
  ReadTextMember(json, "levelType", levelType, from(&InstallationContext::levelType), "levelType: [");
  ReadTextMember(json, "codeLevel", codeLevel, from(&InstallationContext::codeLevel), "codeLevel: [");
  ReadTextMember(json, "baseInstallIdForHF", baseInstallIdForHF, from(&InstallationContext::baseInstallIdForHF),
                 "baseInstallIdForHF: [");
  ReadTextMember(json, "baseInstallPathForHF", baseInstallPathForHF, from(&InstallationContext::baseInstallPathForHF),
                 "baseInstallPathForHF: [");
  ReadTextMember(json, "clusterID", clusterID, from(&InstallationContext::clusterID), "clusterID: [");
  ReadTextMember(json, "defaultTargetPath", defaultTargetPath, from(&InstallationContext::defaultTargetPath),
                 "defaultTargetPath: [");
  if (AtLeast(2, 1)) {
    // Written after "defaultTargetPath": a block without it takes the base's
    // value even when it gave "defaultTargetPath".
    std::string silentTarget;
    // Without a base, a missing "targetPathForSilent" leaves the "defaultTargetPath" read above in
    // force.
    if (ReadText(json, "targetPathForSilent", silentTarget)) {
      defaultTargetPath = silentTarget;
    } else if (base != nullptr) {
      defaultTargetPath = base->defaultTargetPath;
    }
    Logger::Internal(std::string(kParsePrefix) + "targetPathForSilent: [" + defaultTargetPath + "]");
  }
  if (AtLeast(2, 3)) {
    const JSON::ValuePtr vars = JSON::GetMember(json, "instVarData");
    if (vars && vars->IsObject()) {
      int skipped = 0;
      for (const auto& [key, value] : vars->GetObjectValues()) {
        // Values that are not strings are dropped with a warning, and the remaining keys are still
        // taken.
        if (value && value->IsString()) {
          instVarData.insert_or_assign(key, value->GetString());
        } else {
          Logger::Warn(std::string(kParsePrefix) + "Invalid value <" + std::to_string(skipped++) +
                       "> in the field [instVarData] under the key [" + key + "]! Either not a string or null.");
        }
      }
    } else if (vars) {
      Logger::Warn(std::string(kParsePrefix) + "Invalid field [instVarData] type! Expecting JSON object type.");
    }
    // The base is merged last and overwrites equal keys, the reverse of the text members, where
    // the block's value wins. A block with X=1 under a base with X=2 and Y=3 ends up with X=2 and
    // Y=3.
    if (base != nullptr) {
      for (const auto& [key, value] : base->instVarData) instVarData.insert_or_assign(key, value);
    }
    Logger::Internal(std::string(kParsePrefix) + "instVarData: [" + ToolBox::JoinKeyValues(instVarData, ", ") + "]",
                     true);
  }
  if (AtLeast(2, 4)) {
    bool flag = false;
    // An explicit false counts as present, so a block can switch off a flag that its base has on.
    if (ToolBox::GetJSONValue(json, "installCnt", flag)) {
      installCnt = flag;
    } else if (base != nullptr) {
      installCnt = base->installCnt;
    }
    Logger::Internal(std::string(kParsePrefix) + "installCnt: [" + ToolBox::ToString(installCnt) + "]");
  }
  bool tokenInherited = false;
  // Inheriting an empty token does not count as inheriting, hence the extra test. Below protocol
  // 2.7 the token stays empty and tokenInherited false.
  if (AtLeast(2, 7)) {
    tokenInherited = ReadTextMember(json, "LoggingCurrentId", loggingCurrentId,
                                    from(&InstallationContext::loggingCurrentId), "LoggingCurrentId: [") &&
                     !loggingCurrentId.empty();
  }
  if (AtLeast(3, 0)) {
    const JSON::ValuePtr ext = JSON::GetMember(json, "extLogData");
    if (ext && ext->IsObject()) {
      // Unlike instVarData, the values are kept as JSON of whatever type, without a check.
      for (const auto& [key, value] : ext->GetObjectValues()) extLogData.insert_or_assign(key, value);
    } else if (ext) {
      Logger::Warn(std::string(kParsePrefix) + "Invalid field [extLogData] type! Expecting JSON object type.");
    }
    // As with instVarData, the base's entries replace the block's under equal keys.
    if (base != nullptr) {
      for (const auto& [key, value] : base->extLogData) extLogData.insert_or_assign(key, value);
    }
    Logger::Internal(std::string(kParsePrefix) + "extLogData: [" + ToolBox::JoinMap(extLogData, ", ") + "]");
  }

  // The monitoring sink: a block that inherits the request's token reports
  // into the request's transaction; others get their own.
  if (base == nullptr && loggingCurrentId.empty()) {
    dataSink = nullptr;
  } else if (base != nullptr && tokenInherited && base->dataSink) {
    dataSink = base->dataSink;
  } else {
    dataSink = std::make_shared<DataSink>(requestInfo, loggingWebServiceURL, 0, loggingCurrentId);
  }

  // The effective values are kept apart from osds and type, which stay as given or inherited;
  // blocks inherit those raw values and work out their own effective ones.
  osdsToUse = osds.empty() ? ToolBox::GetOsCode() : osds;
  typeToUse = type.empty() ? "CODE" : type;
  // A context without processes adds no entry, so its oiid does not appear in the dumps below.
  if (!processList.empty()) oiidProcesses[oiid] = processList;
}

// The version tests mirror those in ParseArgument, so members the protocol does not know are left
// out. Masking runs once over the finished text; a line added here must go in before the return to
// be covered.
std::string InstallationContext::ToString() const {
  std::string out;
  for (const auto& [id, processes] : oiidProcesses) {
    out += "\n\t-oiid[" + id + "] = Process[" + ToolBox::JoinStrings(processes, ", ") + "]";
  }
  out += "\n\t-level: [" + release + "]";
  out += "\n\t-typeToUse: [" + typeToUse + "]";
  out += "\n\t-webServiceUrl: \"" + webServiceURL + "\"";
  out += "\n\t-loggingWebServiceUrl: \"" + loggingWebServiceURL + "\"";
  if (AtLeast(2, 7)) out += "\n\t-loggingExternalId: [" + loggingCurrentId + "]";
  out += "\n\t-osdsToUse: [" + osdsToUse + "]";
  out += "\n\t-codeType : [" + codeType + "]";
  out += "\n\t-levelType: [" + levelType + "]";
  out += "\n\t-codeLevel: [" + codeLevel + "]";
  out += "\n\t-baseInstall: [path:" + baseInstallPathForHF + "][id:" + baseInstallIdForHF + "]";
  out += "\n\t-clusterID  : [" + clusterID + "]";
  out += "\n\t-defaultTargetPath: [" + defaultTargetPath + "]";
  if (AtLeast(2, 3)) out += "\n\t-instVarList: <" + ToolBox::JoinKeyValues(instVarData, ", ") + ">";
  if (AtLeast(2, 4)) out += "\n\t-installCnt: [" + ToolBox::ToString(installCnt) + "]";
  if (AtLeast(3, 0)) out += "\n\t-external log data: <" + ToolBox::JoinMap(extLogData, ", ") + ">";
  return ToolBox::MaskTickets(out);
}

// Parsing does not fill mediaInfo, so this dump shows media details only once they have been set
// on the context. The result is masked like that of ToString.
std::string InstallationContext::DumpBlock() const {
  std::string out = "Installation Block [";
  for (const auto& [id, processes] : oiidProcesses)
    out += "[" + id + "][" + ToolBox::JoinStrings(processes, ", ") + "]";
  out += "] media(s) details:\n-Media to install:" + mediaInfo.ToString();
  return ToolBox::MaskTickets(out);
}
