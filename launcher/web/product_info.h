// The look-up of the media that make up the products a web page asked for:
// one JSON-RPC request to the platform's media web service, sent by the
// requesting user's helper within the user's web session, and its answer read
// into one MediaInfo per medium.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/install/media_data.h"
#include "launcher/web/rosette_request_info.h"

namespace Operations {

// The media web service used when an install request names none.
inline constexpr const char* kDefaultMediaWebServiceUrl = "https://software.quorvane.com/webservices/jsonrpc/";

// The one rule for the platform services the daemon reaches through a user's
// helper (the media look-up and the installation monitoring): true when `url`
// is an HTTPS URL whose host ends in the certified domain (certified_domain.h).
// Otherwise `refusal` is logged at error level, and the answer is true only
// when the restricted option NO_DP_DOMAIN_CHECK is set.
bool AcceptServiceUrl(const std::string& url, const std::string& refusal);

// Results of GetProductInfo.
inline constexpr int kProductInfoOk = 0;
inline constexpr int kProductInfoUrlRefused = 1;
inline constexpr int kProductInfoCallFailed = 2;  // also: an argument is missing
inline constexpr int kProductInfoBadAnswer = 3;

// Asks the media web service `url` which media make up `processes` and
// appends one MediaInfo per Object of the answer's "result" Array to `media`.
// The request is {"id": local time "%Y_%m_%d-%H%M%S" with its zone mark,
// "method": "MediaBorel::find" when `os` is not empty, else
// "MediaAstrel::find", "params": {"clusterID" (when not empty), "type" (when
// it and clusterID are not empty), "os" (when not empty), "release",
// "codeLevel", "codeType", "levelType" (null when empty), "processTrigrams"}}.
// onlineInstanceId and siteId are only checked: one must be given.
// 0: success; 1: url refused (see AcceptServiceUrl); 2: an argument missing
// or the call through the helper failed; 3: the answer is no JSON Object,
// carries an "error" text, has no "result" Array, or names a medium that
// cannot be used (a "size" that is no number or does not fit 64 bits in
// bytes, a file name that is "." or ".." or holds a backslash). `media` is
// changed only on 0. Nothing is thrown.
int GetProductInfo(const RosetteRequestInfo& info, const std::string& release, const std::string& url,
                   const std::string& os, const std::string& type, const std::string& codeLevel,
                   const std::string& codeType, const std::string& levelType, const std::string& onlineInstanceId,
                   const std::string& siteId, const std::string& clusterId, const std::vector<std::string>& processes,
                   std::vector<MediaInfo>& media);

// The reading of the service's answer text in GetProductInfo: its result
// for that answer (0 or 3), with the records appended to `media` only on 0.
// Nothing is thrown, whatever the text.
int ReadProductInfoAnswer(const std::string& answer, const std::vector<std::string>& processes,
                          const std::string& codeLevel, std::vector<MediaInfo>& media);

}  // namespace Operations
