/*
 * Collects proxy settings from GNOME's configuration or from environment variables into the same
 * ProxySettings form, and looks up a host in the resulting bypass list. The two readers are
 * independent: a caller can turn to the environment when the desktop reader returns false. True
 * means that the settings could be read, not that a proxy is set.
 */
#include "platform/proxy_settings.h"

#include <gio/gio.h>

#include <memory>

#include "platform/environment.h"

namespace platform {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, ObjectDeleter>;

// GIO hands over a newly allocated string, so it is copied and then freed here.
std::string StringKey(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

std::string FirstVariable(const char* lower, const char* upper) {
  std::string value;
  // A lower-case variable that is set but empty does not hide the upper-case one.
  if (GetEnvironmentVariable(lower, value) && !value.empty()) return value;
  if (GetEnvironmentVariable(upper, value)) return value;
  return {};
}

}  // namespace

bool ReadDesktopProxySettings(ProxySettings& out) {
  out = {};
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  // This lookup must come before g_settings_new, which aborts the process when the schema is not
  // installed. The schema itself is not needed further, so its reference is dropped at once.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kProxySchema, TRUE);
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);

  Settings settings(g_settings_new(kProxySchema));
  const std::string mode = StringKey(settings.get(), "mode");
  if (mode == "auto") {
    out.scriptUrl = StringKey(settings.get(), "autoconfig-url");
    out.automatic = !out.scriptUrl.empty();
  } else if (mode == "manual") {
    Settings https(g_settings_get_child(settings.get(), "https"));
    const std::string host = StringKey(https.get(), "host");
    // Manual mode without an https host leaves `manual` false, though the ignored hosts are still
    // collected.
    if (!host.empty()) {
      out.manual = true;
      out.server = host + ":" + std::to_string(g_settings_get_int(https.get(), "port"));
    }
    gchar** ignored = g_settings_get_strv(settings.get(), "ignore-hosts");
    for (gchar** entry = ignored; entry != nullptr && *entry != nullptr; ++entry) {
      if (!out.bypass.empty()) out.bypass += ";";
      out.bypass += *entry;
    }
    g_strfreev(ignored);
  }
  return true;
}

ProxySettings EnvironmentProxySettings() {
  ProxySettings out;
  out.server = FirstVariable("https_proxy", "HTTPS_PROXY");
  out.manual = !out.server.empty();
  out.bypass = FirstVariable("no_proxy", "NO_PROXY");
  return out;
}

bool BypassListNames(const std::string& bypass, const std::string& host) {
  if (host.empty()) return false;
  std::size_t start = 0;
  // In "a.lan, b.lan" the comma and the space each end a piece, so an empty piece lies between
  // them; it cannot match, as the host is not empty. After a trailing separator start equals the
  // size, which compare still accepts.
  while (start <= bypass.size()) {
    const std::size_t end = bypass.find_first_of(";, \t", start);
    const std::size_t stop = end == std::string::npos ? bypass.size() : end;
    if (bypass.compare(start, stop - start, host) == 0 && stop - start == host.size()) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace platform
