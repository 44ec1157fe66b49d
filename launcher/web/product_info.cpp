/*
 * Turns a list of products into media records by way of a web service call made through the user's
 * helper. GetProductInfo checks its arguments, then the URL, and sends the text from BuildRequest
 * only when both pass. The answer text goes to ReadProductInfoAnswer, which needs no network and
 * can be called alone. ReadMedium throws on a medium it can't use, and its caller turns that into
 * a result code. Records collect in a local list that is appended to the caller's at the very end,
 * so a failure leaves the caller's list as it was.
 */
#include "launcher/web/product_info.h"

#include <limits>
#include <stdexcept>

#include "launcher/core/log_limits.h"
#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/foundation/url_check.h"
#include "launcher/web/certified_domain.h"
#include "launcher/web/operations_as_user.h"

namespace Operations {
namespace {

constexpr const char* kPrefix = "[Operations::GetProductInfo] ";
// A megabyte here is 1024 * 1024 bytes, so a size of "12" becomes 12582912.
constexpr std::int64_t kBytesPerMegabyte = 1048576;

using ToolBox::Quoted;

using ToolBox::Join;

// Members appear in the text in the order they are set here, and the tests compare that text
// exactly, so moving a Set call changes the request.
std::string BuildRequest(const std::string& release, const std::string& os, const std::string& type,
                         const std::string& codeLevel, const std::string& codeType, const std::string& levelType,
                         const std::string& clusterId, const std::vector<std::string>& processes) {
  auto params = JSON::MakeObject();
  // The type travels only together with a cluster: with type "CODE" and an empty clusterId,
  // neither member is sent and the type is silently dropped.
  if (!clusterId.empty()) {
    params->Set("clusterID", JSON::MakeString(clusterId, true));
    if (!type.empty()) params->Set("type", JSON::MakeString(type, true));
  }
  if (!os.empty()) params->Set("os", JSON::MakeString(os, true));
  // The true flag makes an empty text a JSON null. These four members are therefore present in
  // each request: an empty levelType gives "levelType": null.
  params->Set("release", JSON::MakeString(release, true));
  params->Set("codeLevel", JSON::MakeString(codeLevel, true));
  params->Set("codeType", JSON::MakeString(codeType, true));
  params->Set("levelType", JSON::MakeString(levelType, true));
  auto trigrams = JSON::MakeArray();
  // Caller order is kept and nothing is filtered out: {"ABC", ""} becomes ["ABC", null].
  for (const std::string& process : processes) trigrams->Append(JSON::MakeString(process, true));
  params->Set("processTrigrams", trigrams);

  auto request = JSON::MakeObject();
  // The id has a resolution of one second, so two look-ups within the same second carry the same
  // id. Reading the answer does not depend on it.
  request->Set("id", JSON::MakeString(ToolBox::FormatTime(std::nullopt, true, false, "%Y_%m_%d-%H%M%S"), true));
  request->Set("method", JSON::MakeString(os.empty() ? "MediaAstrel::find" : "MediaBorel::find", false));
  request->Set("params", params);
  return request->ToString();
}

// Takes what follows the last slash, up to the last question mark after that slash.
// "dl/pkg_A.zip?token=1" gives "pkg_A.zip". In "a?b/c.zip" the question mark is at 1 and the name
// starts at 4, so it cuts nothing and "c.zip" remains. A link that is empty or ends in a slash
// gives an empty name.
std::string FileNameOfLink(const std::string& link) {
  const std::size_t slash = link.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t question = link.rfind('?');
  if (question != std::string::npos && question >= start) return link.substr(start, question - start);
  return link.substr(start);
}

// The text of a String member; empty when it is absent or of another kind.
std::string TextMember(const JSON::ValuePtr& object, const char* key) {
  const JSON::ValuePtr member = object->GetMember(key);
  return member && member->IsString() ? member->GetString() : std::string();
}

// One medium of the answer. Throws std::invalid_argument or
// std::out_of_range for a medium that cannot be used.
MediaInfo ReadMedium(const JSON::ValuePtr& object, const std::string& codeLevel) {
  // A missing url is no failure: link and file name are both empty, pass the check below, and
  // still make a record.
  const std::string link = TextMember(object, "url");
  const std::string fileName = FileNameOfLink(link);
  // The name becomes a file in the download folder: it must stay there.
  if (fileName == "." || fileName == ".." || fileName.find('\\') != std::string::npos ||
      fileName.find('\0') != std::string::npos) {
    // The name comes from the answer, so only its first 256 bytes go into the message.
    throw std::invalid_argument("the file name [" + fileName.substr(0, 256) + "] is not a plain file name");
  }
  // Stays -1 when the size is absent or is a JSON number instead of a String; the record then
  // holds -1048576 bytes.
  std::int64_t megabytes = -1;
  const JSON::ValuePtr size = object->GetMember("size");
  // Throws by itself for text such as "MB12" and for values beyond 64 bits; both reach the caller
  // as an unusable medium.
  if (size && size->IsString()) megabytes = std::stoll(size->GetString());
  // Compared before multiplying, because signed overflow is undefined behaviour. The upper limit
  // is 8796093022207 MB; one more would be exactly 2^63 bytes.
  if (megabytes > std::numeric_limits<std::int64_t>::max() / kBytesPerMegabyte ||
      megabytes < std::numeric_limits<std::int64_t>::min() / kBytesPerMegabyte) {
    throw std::out_of_range("the size [" + std::to_string(megabytes) + "] MB does not fit 64 bits in bytes");
  }
  // The code level is the one the caller asked for; a "codeLevel" inside the medium is not read.
  // The hash is lowercased so that its spelling is uniform.
  return MediaInfo(link, fileName, ToolBox::ToLower(TextMember(object, "md5")), megabytes * kBytesPerMegabyte, "MD5",
                   TextMember(object, "CAFPath"), TextMember(object, "description"), false, codeLevel);
}

}  // namespace

// The refusal is logged before the option is looked at, so a URL let through by the option still
// leaves its error line.
bool AcceptServiceUrl(const std::string& url, const std::string& refusal) {
  if (ToolBox::Security::CheckUrl(url, CertifiedDomainPattern(), true)) return true;
  Logger::Error(refusal);
  return Config::IsActivated(Config::NO_DP_DOMAIN_CHECK);
}

int GetProductInfo(const RosetteRequestInfo& info, const std::string& release, const std::string& url,
                   const std::string& os, const std::string& type, const std::string& codeLevel,
                   const std::string& codeType, const std::string& levelType, const std::string& onlineInstanceId,
                   const std::string& siteId, const std::string& clusterId, const std::vector<std::string>& processes,
                   std::vector<MediaInfo>& media) {
  const std::string prefix = kPrefix;
  // Problems are gathered instead of returning at the first, so one log entry names everything
  // that is missing.
  std::vector<std::string> errors;
  if (url.empty()) errors.push_back("The targeted Web service's URL must be specified!");
  if (processes.empty()) errors.push_back("The products list must be specified!");
  if (release.empty()) errors.push_back("The release level must be specified!");
  if (siteId.empty() && onlineInstanceId.empty()) {
    errors.push_back("At least one of 'siteID' or 'onlineInstanceID' must be specified!");
  }
  if (!errors.empty()) {
    Logger::Error(prefix + "Invalid argument to call the Web service " + Quoted(url) + " due to the following errors:\n" +
                  Join(errors, "\n"));
    return kProductInfoCallFailed;
  }
  // Placed after the argument checks, so an empty URL counts as a missing argument (2) and not as
  // a refused one (1).
  if (!AcceptServiceUrl(url, prefix + "The given Download Platform URL " + Quoted(url) +
                                 " is not valid! It's not part of our certified domains or does not use HTTPS "
                                 "protocol.")) {
    return kProductInfoUrlRefused;
  }

  const std::string request = BuildRequest(release, os, type, codeLevel, codeType, levelType, clusterId, processes);
  std::string answer;
  // The specific status appears only in the log; the caller sees kProductInfoCallFailed for each
  // non-zero value.
  const std::int32_t code = AsUser::CallWebService(info, url, request, answer, false);
  if (code != 0) {
    Logger::Error(prefix + "Failed to access Web service behind " + Quoted(url) + "! (Status code: " +
                  std::to_string(code) + ")");
    return kProductInfoCallFailed;
  }

  return ReadProductInfoAnswer(answer, processes, codeLevel, media);
}

// The processes serve only to word the log messages; the media are not matched against them.
int ReadProductInfoAnswer(const std::string& answer, const std::vector<std::string>& processes,
                          const std::string& codeLevel, std::vector<MediaInfo>& media) {
  const std::string prefix = kPrefix;
  Logger::Debug(prefix + "Raw JSON string: " + LogLimits::Excerpt(answer));
  JSON::Driver driver;
  // A parse failure becomes a null root, so the next check handles it together with answers such
  // as an Array.
  const JSON::ValuePtr root = driver.ParseUntrusted(answer) ? driver.GetRoot() : nullptr;
  if (!root || !root->IsObject()) {
    Logger::Error(prefix + "Invalid JSON string! Cannot build JSON Object with this string: " + LogLimits::Excerpt(answer));
    return kProductInfoBadAnswer;
  }
  Logger::Debug(prefix + "Response JSON object: " + root->ToString());

  const std::string products = prefix + "Failed to retrieve information for the products [" + Join(processes, ", ");
  const JSON::ValuePtr error = root->GetMember("error");
  // Tested before "result", so an error text wins even when media come with it. An "error" of
  // another kind, such as an Object, is passed over.
  if (error && error->IsString()) {
    Logger::Error(products + "]! Critical error has occurred while using the Web service. Error:\n(" +
                  error->GetString() + ")");
    return kProductInfoBadAnswer;
  }
  const JSON::ValuePtr result = root->GetMember("result");
  if (!result || !result->IsArray()) {
    // Only a String result is reported with its type; an Object or a Number gets the same
    // "missing" message as an absent member.
    if (result && result->IsString()) {
      Logger::Error(products +
                    "]! An error has occurred while using the Web service. (Invalid JSON item type in 'result' field. "
                    "Type id: " +
                    result->GetTypeName() + ")");
    } else {
      Logger::Error(products + "]! An error has occurred while using the Web service. (JSON field 'result' is missing!)");
    }
    return kProductInfoBadAnswer;
  }

  std::vector<MediaInfo> found;
  const JSON::ElementList& elements = result->GetArrayValues();
  for (std::size_t index = 0; index < elements.size(); ++index) {
    // An element that is no Object is logged and skipped, unlike an Object with bad contents,
    // which fails the whole answer: [7, {}] gives one record.
    if (!elements[index]->IsObject()) {
      Logger::Error(prefix + "No JSON Object at [" + std::to_string(index) + "] or it's not a JSON Object.");
      continue;
    }
    try {
      found.push_back(ReadMedium(elements[index], codeLevel));
    } catch (const std::exception& failure) {
      // The answer is unusable as a whole: installing only part of the media
      // would give a broken product.
      Logger::Error(prefix + "Invalid medium at [" + std::to_string(index) + "] for the products [" +
                    Join(processes, ", ") + "]: " + failure.what());
      return kProductInfoBadAnswer;
    }
  }
  std::string listing = prefix + "Media returned by the Web service: ";
  for (const MediaInfo& medium : found) listing += "\n\t-" + medium.ToString();
  Logger::Debug(listing);
  // Reached only once each Object has been read, which is what keeps the list unchanged on
  // failure.
  media.insert(media.end(), found.begin(), found.end());
  return kProductInfoOk;
}

}  // namespace Operations
