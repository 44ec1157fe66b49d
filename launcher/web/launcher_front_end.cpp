#include "launcher/web/launcher_front_end.h"

// Until the routes are built every request is answered as an unknown path.
FrontEndResponse LauncherFrontEnd::HandleRequest(const std::string& urlPath, const std::string& /*urlOption*/,
                                                 const std::string& /*body*/, const std::string& /*verb*/) {
  (void)urlPath;
  return {"application/json",
          "{\"returnCode\":90,\"commentary\":\"The given service's name is unknown.\",\"content\":null}"};
}
