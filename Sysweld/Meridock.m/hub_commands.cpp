#include "Sysweld/Meridock.m/hub_commands.h"

#include <cstring>
#include <string>

#include "Sysweld/KX0MT.m/qal_sys_http_request.h"
#include "Sysweld/Meridock.m/hub_program.h"

int HubRequestCallback(QALSysHTTPRequest* message, QALSockets* socket, int* status, int* stop, void* userData) {
  if (message == nullptr || socket == nullptr || status == nullptr || stop == nullptr) return kQALSysFail;
  *status = 0;
  *stop = 0;
  if (userData == nullptr) {
    *stop = -1;
    return kQALSysFail;
  }
  std::size_t length = 0;
  message->GetURI(nullptr, 0, &length, kQALSysUriWithQuery);
  if (length == 0) return kQALSysFail;
  std::string target(length + 1, '\0');
  if (const int result = message->GetURI(target.data(), target.size(), &length, kQALSysUriWithQuery)) return result;
  target.resize(std::strlen(target.c_str()));
  if (target == "/VqHub/Exit") {
    HubTrace("server: Command </VqHub/Exit>");
    *stop = -1;
    return kQALSysFail;
  }
  // Forwarding and the other commands are not served yet.
  *status = 1;
  return kQALSysFail;
}
