/*
 * Holds one request's session data and moves it between forms: text arguments or a JSON object
 * come in, a JSON object and a masked log line go out. The six-argument constructor and Build both
 * end in Init, which cuts the URL fragments, logs the record and only then sets the valid flag.
 * They differ on a version text that does not parse: the constructor warns and carries on, while
 * Build refuses.
 */
#include "launcher/web/rosette_request_info.h"

#include <utility>

#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/foundation/toolbox_text.h"

namespace ToolBox {

std::string StripAfterHash(const std::string& text, bool cutAtHash, bool cutAtQuery) {
  std::string result = text;
  // Without a "#", find gives npos and substr keeps the whole text, so no branch is needed.
  if (cutAtHash) result = result.substr(0, result.find('#'));
  if (cutAtQuery) result = result.substr(0, result.find('?'));
  return result;
}

}  // namespace ToolBox

RosetteRequestInfo::RosetteRequestInfo(std::string id) : rosetteId(std::move(id)) {}

RosetteRequestInfo::RosetteRequestInfo(std::string id, std::string ticket, std::string encryptionUrl,
                                       std::string pageUrl, const std::string& versionText,
                                       std::string transientUrl)
    : rosetteId(std::move(id)),
      casTgc(std::move(ticket)),
      casTransientUrl(std::move(transientUrl)),
      encryptionWsUrl(std::move(encryptionUrl)),
      rosetteUrl(std::move(pageUrl)) {
  // A failed parse does not stop the construction: "three" leaves a record that is valid but whose
  // version prints as "N/A".
  if (!DaemonVersion::Parse(versionText, protocolVersion)) {
    Logger::Warn("[RosetteRequestInfo::RosetteRequestInfo] The given DaemonVersion string is invalid: [" + versionText +
                 "]");
  }
  Init();
}

void RosetteRequestInfo::Init() {
  casTransientUrl = ToolBox::StripAfterHash(casTransientUrl, true, false);
  encryptionWsUrl = ToolBox::StripAfterHash(encryptionWsUrl, true, false);
  Logger::Internal("[RosetteRequestInfo::Init] Init request info: " + ToString());
  // The flag says that Init ran, not that the fields are filled; HasCasTgc and HasCasTransientUrl
  // stay false until it is set.
  valid = true;
}

std::string RosetteRequestInfo::ToString() const {
  // The ticket pattern alone would let a ticket of another shape through, so
  // the ticket field itself is never printed.
  const std::string ticket = casTgc.empty() ? std::string() : std::string("*");
  // The mask runs over the joined text, so it also covers a ticket carried inside one of the URLs.
  return ToolBox::MaskTickets("RosetteRequestInfo [rosetteId='" + rosetteId + "', casTgc='" + ticket +
                              "', encryptionWsUrl='" + encryptionWsUrl + "', casTransientUrl='" + casTransientUrl +
                              "', rosetteUrl='" + rosetteUrl + "', protocolVersion='" + protocolVersion.ToString() +
                              "']");
}

JSON::ValuePtr RosetteRequestInfo::ToJSON() const {
  auto object = JSON::MakeObject();
  // The true flag makes an empty id come out as null, whereas the other members come out as "".
  object->Set("cId", JSON::MakeString(rosetteId, true));
  // The ticket is written in full here, unlike in ToString, so the text of this object does not
  // belong in a log.
  object->Set("cCas", JSON::MakeString(casTgc, false));
  object->Set("cEncryptWsUrl", JSON::MakeString(encryptionWsUrl, false));
  object->Set("cCasUrl", JSON::MakeString(casTransientUrl, false));
  object->Set("cRosetteUrl", JSON::MakeString(rosetteUrl, false));
  object->Set("pVersion", JSON::MakeString(protocolVersion.ToString(), false));
  return object;
}

bool RosetteRequestInfo::Build(const JSON::ValuePtr& cinfo, RosetteRequestInfo& out) {
  if (!cinfo) {
    Logger::Debug("[RosetteRequestInfo::Build] Invalid RosetteInfo Object: NULL JSON value!");
    return false;
  }
  if (!cinfo->IsObject()) {
    Logger::Debug("[RosetteRequestInfo::Build] Invalid RosetteInfo Object: Incorrect JSON value type!");
    return false;
  }
  const auto read = [&cinfo](const char* name, std::string& text, bool logMissing) {
    const bool found = ToolBox::GetJSONValue(cinfo, name, text);
    if (!found && logMissing) {
      Logger::Internal(std::string("[RosetteRequestInfo::Build] Invalid RosetteInfo Object: missing attribute [") +
                       name + "]");
    }
    return found;
  };
  std::string id, encryptionUrl, pageUrl, versionText, ticket, transientUrl;
  read("cId", id, true);
  read("cEncryptWsUrl", encryptionUrl, true);
  read("cRosetteUrl", pageUrl, true);
  read("pVersion", versionText, true);
  // Either of these two is enough, so a single absence goes unlogged; even with both absent the
  // record is still built.
  const bool hasTicket = read("cCas", ticket, false);
  const bool hasTransientUrl = read("cCasUrl", transientUrl, false);
  if (!hasTicket && !hasTransientUrl) {
    Logger::Internal(
        "[RosetteRequestInfo::Build] Invalid RosetteInfo Object! At least one of the following must be present: "
        "[cCas, cCasUrl]");
  }
  DaemonVersion version;
  // An absent "pVersion" leaves the text empty, which fails here too. The excerpt bounds how much
  // caller-supplied text reaches the log.
  if (!DaemonVersion::Parse(versionText, version)) {
    Logger::Debug("[RosetteRequestInfo::Build] Invalid DaemonVersion definition string  [" +
                  LogLimits::Excerpt(versionText, 64) + "]!");
    return false;
  }
  RosetteRequestInfo built;
  built.rosetteId = std::move(id);
  built.casTgc = std::move(ticket);
  built.casTransientUrl = std::move(transientUrl);
  built.encryptionWsUrl = std::move(encryptionUrl);
  built.rosetteUrl = std::move(pageUrl);
  built.protocolVersion = version;
  // Init runs on the local record, so `out` receives the trimmed URLs and the flag in a single
  // move.
  built.Init();
  out = std::move(built);
  return true;
}
