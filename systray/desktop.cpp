#include "systray/desktop.h"

#include <cstdio>

#include "platform/process.h"

namespace systray {

void OpenWithDesktop(const std::string& target) {
  // The handle reaps the opener when it ends.
  platform::StartRequest request;
  request.argv = {"xdg-open", target};
  request.discardOutput = false;
  platform::StartedProcess started;
  if (const platform::Error error = platform::StartProcess(request, started)) {
    std::fprintf(stderr, "Lumivane: xdg-open could not be started (error %u)\n", error.code);
  }
}

}  // namespace systray
