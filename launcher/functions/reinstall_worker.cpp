// The reinstall worker: the installation named by its folder or its id is
// uninstalled, then the new media are installed into the same folder.
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/functions/install_worker.h"
#include "launcher/functions/uninstall_worker.h"
#include "launcher/install/registry.h"

namespace FunctionalCore {

// Returns 230, with `result` untouched, when no target folder can be determined; otherwise the
// code of the uninstall, or of the install once the uninstall has returned 0. A non-empty
// installTargetPath wins, and installId is then not even read.
int ReinstallInt2(const RosetteRequestInfo& request, const JSON::ValuePtr& params, JSON::ValuePtr& result) {
  const std::string tag = "[ReinstallInt2-(" + request.GetDaemonVersion().ToString() + ")] ";
  std::string target;
  ToolBox::GetJSONValue(params, "installTargetPath", target);
  if (target.empty()) {
    std::string id;
    ToolBox::GetJSONValue(params, "installId", id);
    if (id.empty()) {
      Logger::Error(tag +
                    "No target Install to reinstall! One of these parameters is required: [installId / "
                    "installTargetPath]");
    } else {
      std::vector<CygnetInstall> found;
      if (!Registry::ResolveInstallIdFromTargetPath(id, found)) {
        Logger::Error(tag + "Failed to resolve installation for this Id [" + id + "]");
      } else if (found.empty()) {
        Logger::Error(tag + "No installation found with the given Id [" + id + "]!");
      } else if (found.size() > 1) {
        // An id that matches several installations is refused rather than resolved to the first,
        // because the chosen folder is about to be uninstalled.
        Logger::Error(tag + "{CRITICAL} Too many installations found with the given Id [" + id + "]!");
      } else {
        Logger::Internal(tag + "Resolved InstallCygnet object: [" + found.front().ToString() + "]");
        target = found.front().GetTargetPath();
      }
    }
    // Every failed lookup above ends here, and so does a single match whose own target path is
    // empty.
    if (target.empty()) return 230;
  }
  // The changes below go into a clone, so the caller's params keep their values. Either branch
  // yields an object, which the static_cast relies on.
  const JSON::ValuePtr copy = params && params->IsObject() ? params->Clone() : JSON::MakeObject();
  auto* object = static_cast<JSON::Object*>(copy.get());
  // Both keys get the resolved folder, so the uninstall and the install work on the same place
  // even if the request named only an id or carried another defaultTargetPath.
  object->Set("installTargetPath", JSON::MakeString(target, false));
  object->Set("defaultTargetPath", JSON::MakeString(target, false));
  Logger::Debug(tag + "******************* Uninstalling target: \"" + target + "\" *******************");
  int code = UninstallInt2(request, copy);
  // Stays null when the uninstall fails, and the answer is then an empty object without
  // "install_result".
  JSON::ValuePtr installed;
  if (code != 0) {
    Logger::Debug(tag + "******************* Uninstallation failed [" + std::to_string(code) + "] *******************");
  } else {
    Logger::Debug(tag + "******************* Uninstallation successful *******************");
    Logger::Debug(tag + "******************* Installing new media at: \"" + target + "\" *******************");
    code = InstallAsMultiMedia(request, copy, installed);
    Logger::Debug(tag + (code != 0 ? "******************* Installation failed [" + std::to_string(code) + "] " +
                                         "*******************"
                                   : "******************* Installation successful *******************"));
  }
  auto answer = JSON::MakeObject();
  if (installed) answer->Set("install_result", installed);
  result = answer;
  return code;
}

}  // namespace FunctionalCore
