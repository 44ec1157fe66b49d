// The proxy settings of the user's desktop, for the diagnostics: GNOME's
// "org.gnome.system.proxy" settings (through GIO) where that schema is
// installed, else the https_proxy and no_proxy variables of the process.
#pragma once

#include <string>

namespace platform {

struct ProxySettings {
  bool automatic = false;  // a proxy configuration script is set
  std::string scriptUrl;
  bool manual = false;     // a proxy server is set for https
  std::string server;      // "host:port" or the variable's text
  std::string bypass;      // host names, ";" or "," separated
};

// GNOME's settings: mode "auto" with its script URL, mode "manual" with the
// https host and port and the ignored hosts. False when the schema is not
// installed (or GIO has no settings backend to read).
bool ReadDesktopProxySettings(ProxySettings& out);

// https_proxy (or HTTPS_PROXY) as the server, no_proxy (or NO_PROXY) as the
// bypass list.
ProxySettings EnvironmentProxySettings();

// Whether `host` is one of the bypass list's entries, compared whole and
// case-sensitively; an empty host is never found.
bool BypassListNames(const std::string& bypass, const std::string& host);

}  // namespace platform
