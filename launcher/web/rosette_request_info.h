// The web session behind one request of a platform page: the calling
// navigation-app instance, its single-sign-on ticket and URLs, and the
// protocol version it speaks. Plain value, copied freely.
//
// This holds the record, its text form and its "cinfo" JSON form; building
// it from a request and the protocol-version type come with the front end.
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"

class RosetteRequestInfo {
 public:
  // An empty record, not valid.
  RosetteRequestInfo() = default;
  // A record that holds only the id, not valid.
  explicit RosetteRequestInfo(std::string rosetteId);

  // The log form; single-sign-on tickets in it are masked.
  std::string ToString() const;
  // The "cinfo" object sent with every operation to a user's helper.
  JSON::ValuePtr ToJSON() const;

  // "major.minor" when both are set, else "N/A".
  std::string ProtocolVersionText() const;

  bool valid = false;
  std::string rosetteId;
  std::string casTgc;
  std::string casTransientUrl;
  std::string encryptionWsUrl;
  std::string rosetteUrl;
  // The protocol version the page requests; -1 when unset.
  int protocolMajor = -1;
  int protocolMinor = -1;
};
