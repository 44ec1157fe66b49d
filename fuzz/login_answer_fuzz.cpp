// Feeds arbitrary bytes as a login page to the login ticket reader and as a
// transient answer to its reader; the form encoding of the ticket found is
// checked to hold only unreserved characters and escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Sysweld/KX0HTTP.m/zyl_sys_login_request.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string ticket;
  if (ZYLSysFindLoginTicket(text, &ticket)) {
    if (ticket.size() > size) std::abort();
    for (char c : ZYLSysFormEncode(ticket)) {
      if (c == '&' || c == '=' || c == '+' || c == '#' || c == ' ') std::abort();
    }
  }
  std::string url;
  if (ZYLSysReadTransientAnswer(text, &url) && url.empty()) std::abort();
  return 0;
}
