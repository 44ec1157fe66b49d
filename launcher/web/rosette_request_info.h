// The web session behind one request of a platform page: the calling
// navigation-app instance, its single-sign-on ticket and URLs, and the
// protocol version it speaks. Plain value, copied freely.
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"
#include "launcher/web/daemon_version.h"

class RosetteRequestInfo {
 public:
  // An empty record, not valid.
  RosetteRequestInfo() = default;
  // A record that holds only the id, not valid.
  explicit RosetteRequestInfo(std::string rosetteId);
  // The record of a request: the texts as given (the version text is
  // parsed; one that does not parse leaves the version unset), then Init.
  RosetteRequestInfo(std::string rosetteId, std::string casTgc, std::string encryptionWsUrl, std::string rosetteUrl,
                     const std::string& versionText, std::string casTransientUrl);

  // Drops the "#" fragment of both URLs and marks the record valid.
  void Init();

  DaemonVersion GetDaemonVersion() const { return protocolVersion; }
  const std::string& GetCasTgc() const { return casTgc; }
  const std::string& GetCasTransientUrl() const { return casTransientUrl; }
  // A valid record with a ticket / with a transient authentication URL.
  bool HasCasTgc() const { return valid && !casTgc.empty(); }
  bool HasCasTransientUrl() const { return valid && !casTransientUrl.empty(); }

  // Reads the "cinfo" object of a helper request (the form ToJSON writes)
  // into `out`. False, with `out` untouched, when `cinfo` is null, not an
  // Object, or its "pVersion" does not parse; missing texts are logged and
  // left empty. Never throws for bad input.
  static bool Build(const JSON::ValuePtr& cinfo, RosetteRequestInfo& out);

  // The log form. The ticket is never shown: a non-empty one prints as
  // "*", and any other ticket in the text is masked as well.
  std::string ToString() const;
  // The "cinfo" object sent with every operation to a user's helper.
  JSON::ValuePtr ToJSON() const;

  bool valid = false;
  std::string rosetteId;
  std::string casTgc;
  std::string casTransientUrl;
  std::string encryptionWsUrl;
  std::string rosetteUrl;
  // The protocol version the page requests.
  DaemonVersion protocolVersion;
};

namespace ToolBox {

// A copy of `text`; with `cutAtHash` everything from the first "#" on is
// removed, then with `cutAtQuery` everything from the first "?" on.
std::string StripAfterHash(const std::string& text, bool cutAtHash, bool cutAtQuery);

}  // namespace ToolBox
