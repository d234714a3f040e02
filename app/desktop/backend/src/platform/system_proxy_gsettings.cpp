// The desktop's proxy settings through GSettings; GIO's headers stay here.
#include <gio/gio.h>

#include <string>

#include "tamsu/desktop/platform/system_proxy.hpp"

namespace tamsu::desktop::platform {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// g_settings_new ends the process when a schema is missing, so this must be asked first. TRUE
// extends the lookup to parent sources.
bool schema_installed(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

// Copies the text so that GLib's buffer can be freed here. The key must exist in the schema, as
// GLib treats an unknown one as a fatal error.
std::string string_key(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string out = value != nullptr ? value : "";
  g_free(value);
  return out;
}

// A manual proxy counts as enabled once its host is filled in; its port then decides.
std::optional<std::string> manual_proxy(GSettings* root, bool manual, const char* child, const char* scheme,
                                        bool& invalid) {
  GSettings* settings = g_settings_get_child(root, child);
  std::string host = string_key(settings, "host");
  long long port = g_settings_get_int(settings, "port");
  g_object_unref(settings);
  bool enabled = manual && host.find_first_not_of(" \t\r\n") != std::string::npos;
  auto url = proxy_url(enabled, host, port, scheme);
  // Only ever raised, never cleared, so one flag can gather the result of several calls. Host
  // "proxy" with port 0 sets it; a blank host does not.
  if (enabled && !url) invalid = true;
  return url;
}

}  // namespace

std::optional<SystemProxySettings> read_system_proxy_settings() {
  if (!schema_installed(kSchema)) return std::nullopt;
  GSettings* root = g_settings_new(kSchema);
  SystemProxySettings out;
  std::string mode = string_key(root, "mode");
  bool manual = mode == "manual";
  out.http_url = manual_proxy(root, manual, "http", "http", out.invalid);
  // The scheme says how to talk to the proxy, not which traffic it carries, so the proxy for https
  // links is also reached over plain http.
  out.https_url = manual_proxy(root, manual, "https", "http", out.invalid);
  out.socks_url = manual_proxy(root, manual, "socks", "socks5h", out.invalid);
  // Automatic mode with an address means a configuration script; without one it means discovery,
  // so exactly one of the two is set.
  if (mode == "auto") {
    bool has_url = !string_key(root, "autoconfig-url").empty();
    out.auto_config = has_url;
    out.auto_discovery = !has_url;
  }
  gchar** hosts = g_settings_get_strv(root, "ignore-hosts");
  for (gchar** h = hosts; h != nullptr && *h != nullptr; ++h) out.exceptions.emplace_back(*h);
  g_strfreev(hosts);
  g_object_unref(root);
  return out;
}

}  // namespace tamsu::desktop::platform
