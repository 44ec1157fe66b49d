/*
 * Fills one parameter record from the page's values, lays the web service's answer over it and
 * then judges the result. The takeover has to come before the checks, so that a URL, hash or size
 * from either source meets the same conditions. Refusals are logged after the caller's tag and
 * returned as nonzero codes.
 */
#include "launcher/functions/self_update_parameters.h"

#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/web/product_info.h"
#include "launcher/foundation/toolbox_text.h"

namespace FunctionalCore {

namespace {

using ToolBox::Quoted;

// Reads the members that both the page and the web service may give; each
// present with its kind replaces the current value.
void ReadPackageMembers(const JSON::ValuePtr& object, SelfUpdateParameters& parameters) {
  ToolBox::GetJSONValue(object, "url", parameters.url);
  ToolBox::GetJSONValue(object, "hash", parameters.hash);
  // Read into a local first, so that a failed read leaves the current size alone: a page's 9
  // survives an answer without a usable "size".
  int size = -1;
  if (ToolBox::GetJSONValue(object, "size", size)) parameters.size = size;
}

}  // namespace

SelfUpdateParameters ReadSelfUpdateParameters(const JSON::ValuePtr& params) {
  SelfUpdateParameters parameters;
  // Read here and not in the shared helper, so a service's answer can never change "ws"; the check
  // below relies on that to tell the sources apart.
  ToolBox::GetJSONValue(params, "ws", parameters.ws);
  ReadPackageMembers(params, parameters);
  ToolBox::GetJSONValue(params, "dataStoragePath", parameters.dataStoragePath);
  return parameters;
}

std::string DescribeSelfUpdateParameters(const SelfUpdateParameters& parameters) {
  return "Trying to update the Launcher with these parameters:\n\t-ws: " + Quoted(parameters.ws) + "\n\t-URL: " +
         Quoted(parameters.url) + "\n\t-custom user data: " + Quoted(parameters.dataStoragePath) + "\n\t-hash: [" +
         parameters.hash + "]\n\t-size: [" + std::to_string(parameters.size) + "]";
}

int TakeOverServiceAnswer(const std::string& answer, const std::string& tag, SelfUpdateParameters& parameters) {
  // The answer comes from outside: only a bounded excerpt of it is logged.
  const std::string ending = "\"\nresult: [" + LogLimits::Excerpt(answer) + "]";
  JSON::Driver driver;
  // A failed parse becomes a null root, so broken text and a root of another kind share one
  // refusal.
  const JSON::ValuePtr root = driver.ParseUntrusted(answer) ? driver.GetRoot() : nullptr;
  if (!root || !root->IsObject()) {
    Logger::Error(tag + "Invalid JSON Object was returned by the Web service \"" + parameters.ws + ending);
    return 205;
  }
  const JSON::ValuePtr result = root->GetMember("result");
  if (!result || !result->IsArray()) {
    Logger::Error(tag + "Invalid JSON field 'result' (expecting JSONArray) was returned by the Web service \"" +
                  parameters.ws + ending);
    return 205;
  }
  // An empty Array ends in the refusal below too, through the null check.
  const JSON::ValuePtr first = result->GetElement(0);
  if (!first || !first->IsObject()) {
    Logger::Error(tag + "Invalid JSON inside the 'result' field was returned by the Web service \"" + parameters.ws +
                  ending);
    return 205;
  }
  // Nothing is written before this point, which is why every 205 above leaves the parameters as
  // they were.
  ReadPackageMembers(first, parameters);
  // An empty path from the service must not erase the page's, hence the detour through a local.
  std::string dataStoragePath;
  if (ToolBox::GetJSONValue(first, "dataStoragePath", dataStoragePath) && !dataStoragePath.empty()) {
    parameters.dataStoragePath = dataStoragePath;
  }
  return 0;
}

int CheckSelfUpdateParameters(const SelfUpdateParameters& parameters, const std::string& tag) {
  // With a web service named, a missing value is put down to its answer (205), otherwise to the
  // page (203).
  const int missing = parameters.ws.empty() ? 203 : 205;
  if (parameters.url.empty()) {
    Logger::Error(tag + "Invalid parameter! The URL must be present.");
    return missing;
  }
  // The refusal text is handed over to be logged there, so this branch only returns the code.
  if (!Operations::AcceptServiceUrl(parameters.url, tag + "Cannot use the given installer's download url! it's not "
                                                          "under a trusted domain (or protocol).")) {
    return 211;
  }
  if (parameters.hash.empty()) {
    Logger::Error(tag + "Invalid parameter! The Installer hash must be present.");
    return missing;
  }
  // Only -1 stands for "absent"; any other negative size is no size either.
  if (parameters.size < 0) {
    Logger::Error(tag + "Invalid parameter! The Installer size must be present.");
    return missing;
  }
  // A size of 0 gets here: only negative sizes count as missing.
  return 0;
}

}  // namespace FunctionalCore
