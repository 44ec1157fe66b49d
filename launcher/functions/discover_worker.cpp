/*
 * Turns up to four optional text filters into one registry search and the installations found into
 * a JSON array. The answer is replaced only at the end, and the code is 0 whether or not something
 * matched.
 */
#include "launcher/functions/discover_worker.h"

#include <vector>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/install/registry.h"

namespace FunctionalCore {

int DiscoverAllInstall(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result) {
  const std::string tag = "[DiscoverAllInstall-(" + request.GetDaemonVersion().ToString() + ")] ";
  auto installs = JSON::MakeArray();

  // A filter member that is missing or not a String stays empty, which
  // accepts every installation.
  std::string level, installationType, installPath, id;
  // Null params are allowed and leave the four filters empty, just as an empty object does.
  if (params) {
    ToolBox::GetJSONValue(params, "level", level);
    ToolBox::GetJSONValue(params, "instType", installationType);
    ToolBox::GetJSONValue(params, "installPath", installPath);
    ToolBox::GetJSONValue(params, "instID", id);
  }

  std::vector<CygnetInstall> found;
  Registry::FindInstall(found, level, installationType, installPath, id);
  Logger::Debug(tag + "Valid Cygnetinstall found counter: [" + std::to_string(found.size()) + "]");

  for (const CygnetInstall& install : found) {
    const JSON::ValuePtr object = install.ToJSON();
    // A record without an object form is skipped, so the array can be shorter than the count
    // logged above.
    if (!object || !object->IsObject()) continue;
    Logger::Deep(tag + "Adding a new Cygnetinstall as JSON string: \"" + object->ToString() + "\"");
    installs->Append(object);
  }
  Logger::Internal(tag + "Final JSON array: " + installs->ToString());
  // With no match this is an empty array, not a null pointer.
  result = installs;
  return 0;
}

}  // namespace FunctionalCore
