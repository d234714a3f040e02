#pragma once
// The application's fixed configuration (app/desktop/web/config/desktop.json,
// compiled in): identity, the main window, the bundle, the deep-link and
// update settings, and the window grant: which framework operations
// ("plugin:<facility>|<operation>") the interface's windows may call and
// which origins its HTTP facility may reach.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::desktop::app_config {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WindowSettings {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool hidden_title = false;
  int buttons_x = 0;
  int buttons_y = 0;
  std::uint8_t background[4] = {0, 0, 0, 0};
  bool transparent = false;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool drop_files = true;
  bool background_throttling = false;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string authors;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<WindowSettings> windows;
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> update_endpoints;
  std::string update_public_key;
  bool asset_protocol = false;
  std::vector<std::string> granted_labels;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> operations;
  std::vector<std::string> http_scope;
};

// Reads a configuration text; throws ConfigError naming the first fault.
Config parse(std::string_view text);

// The compiled-in configuration, read on first use (a fault throws
// ConfigError; start-up then ends with status 101).
const Config& desktop_config();

// The window the configuration describes with `label`.
const WindowSettings* window_settings(const Config& config, std::string_view label);

std::size_t granted_operation_count(const Config& config);

// Nothing when a window labelled `label` may call `operation`
// ("plugin:window|set_size"); else "<operation> not allowed by ACL".
std::optional<std::string> check_grant(const Config& config, std::string_view label, std::string_view operation);

// Nothing when `url` matches a pattern of the HTTP scope (scheme, host and
// port exactly: "localhost" is not 127.0.0.1; a pattern without a path, or
// "/", takes every path); else "url not allowed on the configured scope: " + url.
std::optional<std::string> check_http_scope(const Config& config, std::string_view url);

}  // namespace tamsu::desktop::app_config
