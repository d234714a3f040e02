#pragma once
// The desktop's HTTP clients and the programs it starts take their proxy
// from the standard variables, not from the desktop settings. At start-up
// the static system proxies (GSettings org.gnome.system.proxy) are copied
// into HTTP_PROXY/http_proxy and HTTPS_PROXY/https_proxy unless the user set
// such variables, and NO_PROXY/no_proxy always keep loopback direct.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::desktop::platform {

struct SystemProxySettings {
  std::vector<std::string> exceptions;
  std::optional<std::string> http_url;
  std::optional<std::string> https_url;
  std::optional<std::string> socks_url;
  bool exclude_simple_hostnames = false;
  bool auto_config = false;
  bool auto_discovery = false;
  // An enabled proxy gave no URL (empty host, port outside 1..65535).
  bool invalid = false;
};

// "scheme://host:port" for an enabled proxy with a host and a port in
// 1..65535; an IPv6 host is put in brackets.
std::optional<std::string> proxy_url(bool enabled, std::string_view host, long long port, std::string_view scheme);

// One exception of the system's list as a NO_PROXY entry, or nothing when it cannot be expressed.
std::optional<std::string> translate_proxy_exception(std::string_view exception);

// First occurrence of each entry kept, entries equal in ASCII lower case being one.
std::vector<std::string> deduplicate_no_proxy(const std::vector<std::string>& entries);

// Applies the variables for `system` (nothing: no system settings) to the
// environment through core::env; returns the lines to show the user.
std::vector<std::string> apply_proxy_environment(const std::optional<SystemProxySettings>& system);

// The settings of org.gnome.system.proxy, or nothing when that schema is not installed.
std::optional<SystemProxySettings> read_system_proxy_settings();

// Reads, applies and writes the lines to standard error. Called once, before
// any other thread exists.
void install_native_proxy_environment();

}  // namespace tamsu::desktop::platform
