#include "launcher/web/rosette_request_info.h"

#include "launcher/foundation/toolbox_text.h"

RosetteRequestInfo::RosetteRequestInfo(std::string id) : rosetteId(std::move(id)) {}

std::string RosetteRequestInfo::ProtocolVersionText() const {
  if (protocolMajor == -1 || protocolMinor == -1) return "N/A";
  return std::to_string(protocolMajor) + "." + std::to_string(protocolMinor);
}

std::string RosetteRequestInfo::ToString() const {
  return ToolBox::MaskTickets("RosetteRequestInfo [rosetteId='" + rosetteId + "', casTgc='" + casTgc +
                              "', encryptionWsUrl='" + encryptionWsUrl + "', casTransientUrl='" + casTransientUrl +
                              "', rosetteUrl='" + rosetteUrl + "', protocolVersion='" + ProtocolVersionText() + "']");
}

JSON::ValuePtr RosetteRequestInfo::ToJSON() const {
  auto object = JSON::MakeObject();
  object->Set("cId", JSON::MakeString(rosetteId, true));
  object->Set("cCas", JSON::MakeString(casTgc, false));
  object->Set("cEncryptWsUrl", JSON::MakeString(encryptionWsUrl, false));
  object->Set("cCasUrl", JSON::MakeString(casTransientUrl, false));
  object->Set("cRosetteUrl", JSON::MakeString(rosetteUrl, false));
  object->Set("pVersion", JSON::MakeString(ProtocolVersionText(), false));
  return object;
}
