/*
 * Turns the JSON text of the desktop configuration into a checked Config and answers permission
 * questions from one. parse walks the document section by section through small typed readers,
 * which throw ConfigError with the dotted path of the offending key, so a Config that parse
 * returns has passed its checks. desktop_config parses the built-in text on first use and hands
 * out that same object afterwards. check_grant and check_http_scope decide from a Config alone;
 * both return an empty optional for permission and a refusal text otherwise.
 */
#include "tamsu/desktop/app_config/app_config.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/http/url.hpp"

namespace tamsu::desktop::app_config {

// The text of desktop.json, written by the build.
extern const std::string_view kDesktopConfigText;

namespace {

using nlohmann::json;

// The reference points into `object`, so the caller must keep that JSON alive while using it. A
// section of the wrong kind, such as a list where an object belongs, is reported as a missing key.
// The root is read with an empty path, so an absent version gives ".version is missing".
const json& member(const json& object, std::string_view path, const char* key) {
  if (!object.is_object() || !object.contains(key)) throw ConfigError(std::string(path) + "." + key + " is missing");
  return object.at(key);
}

std::string text(const json& object, std::string_view path, const char* key) {
  const json& v = member(object, path, key);
  if (!v.is_string()) throw ConfigError(std::string(path) + "." + key + " must be a text");
  return v.get<std::string>();
}

// One item that is not a text rejects the whole list. An empty list is accepted and gives an empty
// vector.
std::vector<std::string> texts(const json& object, std::string_view path, const char* key) {
  const json& v = member(object, path, key);
  std::vector<std::string> out;
  if (!v.is_array()) throw ConfigError(std::string(path) + "." + key + " must be a list of texts");
  for (const auto& item : v) {
    if (!item.is_string()) throw ConfigError(std::string(path) + "." + key + " must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

int number(const json& object, std::string_view path, const char* key) {
  const json& v = member(object, path, key);
  // The range is tested on the 64-bit value before it is narrowed to int, so 4294967297 is refused
  // instead of turning into 1. Both ends, 0 and 100000, are accepted.
  if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 100000)
    throw ConfigError(std::string(path) + "." + key + " must be a size in points");
  return v.get<int>();
}

bool flag(const json& object, std::string_view path, const char* key) {
  const json& v = member(object, path, key);
  if (!v.is_boolean()) throw ConfigError(std::string(path) + "." + key + " must be true or false");
  return v.get<bool>();
}

WindowSettings read_window(const json& w) {
  WindowSettings s;
  // The label is dumped as raw JSON because it has not been checked yet: it may be a number, or
  // absent, and the path is still needed for the error. A text label keeps its quotes, as in
  // windows["main"].
  const std::string path = "windows[" + (w.contains("label") ? w["label"].dump() : std::string("?")) + "]";
  s.label = text(w, path, "label");
  s.url = text(w, path, "url");
  s.title = text(w, path, "title");
  s.width = number(w, path, "width");
  s.height = number(w, path, "height");
  s.min_width = number(w, path, "minWidth");
  s.min_height = number(w, path, "minHeight");
  // Equal sizes pass: a width of 800 with a minimum of 800 is accepted, a minimum of 801 is not.
  if (s.min_width > s.width || s.min_height > s.height) throw ConfigError(path + " is smaller than its minimum");
  s.hidden_title = flag(w, path, "hiddenTitle");
  const json& buttons = member(w, path, "windowButtonsPosition");
  s.buttons_x = number(buttons, path + ".windowButtonsPosition", "x");
  s.buttons_y = number(buttons, path + ".windowButtonsPosition", "y");
  const json& bg = member(w, path, "backgroundColor");
  if (!bg.is_array() || bg.size() != 4) throw ConfigError(path + ".backgroundColor must be four channels");
  for (std::size_t i = 0; i < 4; ++i) {
    // The check must come before the cast to eight bits below, where 256 would become 0.
    if (!bg[i].is_number_integer() || bg[i].get<int>() < 0 || bg[i].get<int>() > 255)
      throw ConfigError(path + ".backgroundColor must be four channels");
    s.background[i] = static_cast<std::uint8_t>(bg[i].get<int>());
  }
  s.transparent = flag(w, path, "transparent");
  s.decorations = flag(w, path, "decorations");
  s.resizable = flag(w, path, "resizable");
  s.visible = flag(w, path, "visible");
  s.focus = flag(w, path, "focus");
  s.drop_files = flag(w, path, "dragDropEnabled");
  const std::string throttling = text(w, path, "backgroundThrottling");
  // Only the two exact words are accepted, so a misspelt value stops the parse instead of counting
  // as disabled in the comparison below.
  if (throttling != "disabled" && throttling != "enabled")
    throw ConfigError(path + ".backgroundThrottling must be disabled or enabled");
  s.background_throttling = throttling == "enabled";
  return s;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || pattern == "/") return true;
  if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return path == pattern;
}

struct Origin {
  std::string scheme, host, port, path;
};

// Gives nothing when the text does not parse as a URL. Asking for the default port lets an https
// URL without a port compare equal to one that spells out 443. An absent path becomes "/", which
// as a pattern covers the whole host.
std::optional<Origin> origin_of(std::string_view url) {
  auto handle = core::http::UrlHandle::parse(url);
  if (!handle) return std::nullopt;
  Origin o;
  o.scheme = handle->get(core::http::UrlPart::Scheme).value_or("");
  o.host = handle->get(core::http::UrlPart::Host).value_or("");
  o.port = handle->get(core::http::UrlPart::Port, {.default_port = true}).value_or("");
  o.path = handle->get(core::http::UrlPart::Path).value_or("/");
  return o;
}

}  // namespace

// The first failed check ends the parse, so the caller gets a complete Config or an exception. The
// section references below point into `root`, which must stay unchanged until the return.
Config parse(std::string_view source) {
  json root;
  try {
    root = json::parse(source);
  } catch (const json::exception& e) {
    throw ConfigError(std::string("the configuration is not JSON: ") + e.what());
  }
  Config c;
  c.product_name = text(root, "", "productName");
  c.version = text(root, "", "version");
  c.identifier = text(root, "", "identifier");
  // The dot is part of the test, so an identifier ending in "mycloud" is refused.
  if (!c.identifier.ends_with(".cloud")) throw ConfigError(".identifier must end with the label cloud");
  const json& package = member(root, "", "package");
  c.package_name = text(package, ".package", "name");
  c.description = text(package, ".package", "description");
  c.authors = text(package, ".package", "authors");
  const json& build = member(root, "", "build");
  c.dev_url = text(build, ".build", "devUrl");
  if (!origin_of(c.dev_url)) throw ConfigError(".build.devUrl is not a URL");
  c.frontend_dist = text(build, ".build", "frontendDist");
  const json& windows = member(root, "", "windows");
  if (!windows.is_array() || windows.empty()) throw ConfigError(".windows must list the main window");
  for (const auto& w : windows) c.windows.push_back(read_window(w));
  const json& bundle = member(root, "", "bundle");
  c.icons = texts(bundle, ".bundle", "icon");
  c.external_binaries = texts(bundle, ".bundle", "externalBin");
  const json& plugins = member(root, "", "plugins");
  c.deep_link_schemes = texts(member(member(plugins, ".plugins", "deep-link"), ".plugins.deep-link", "desktop"),
                              ".plugins.deep-link.desktop", "schemes");
  const json& updater = member(plugins, ".plugins", "updater");
  c.update_endpoints = texts(updater, ".plugins.updater", "endpoints");
  c.update_public_key = text(updater, ".plugins.updater", "pubkey");
  if (c.update_public_key.size() != 152) throw ConfigError(".plugins.updater.pubkey must be 152 characters");
  const json& security = member(root, "", "security");
  c.asset_protocol = flag(member(security, ".security", "assetProtocol"), ".security.assetProtocol", "enable");
  const json& grant = member(security, ".security", "windowGrant");
  c.granted_labels = texts(grant, ".security.windowGrant", "windows");
  // The key must be present although only false is accepted; leaving it out fails as a missing key
  // and is not read as false.
  if (flag(grant, ".security.windowGrant", "remote")) throw ConfigError(".security.windowGrant takes no remote pages");
  const json& operations = member(grant, ".security.windowGrant", "operations");
  if (!operations.is_object()) throw ConfigError(".security.windowGrant.operations must map facilities to lists");
  for (const auto& [facility, ops] : operations.items()) {
    // The list is looked up again by its name so that a wrong item is reported under its facility.
    // An empty list still creates the facility's entry, which then grants nothing.
    auto list = texts(operations, ".security.windowGrant.operations", facility.c_str());
    c.operations[facility].insert(list.begin(), list.end());
  }
  c.http_scope = texts(grant, ".security.windowGrant", "httpScope");
  for (const auto& pattern : c.http_scope) {
    // Patterns are tested here because check_http_scope skips one that does not parse; without
    // this a mistyped pattern would go unnoticed until requests were refused.
    if (!origin_of(pattern)) throw ConfigError(".security.windowGrant.httpScope holds a pattern that is no URL");
  }
  return c;
}

// The local static is initialised once, even when several threads call at the same time. If parse
// throws, the static stays unset, and the next call parses again and throws again.
const Config& desktop_config() {
  static const Config config = parse(kDesktopConfigText);
  return config;
}

// The pointer leads into config.windows and is valid only while that vector lives unchanged. With
// duplicate labels the first window wins; an unknown label gives null.
const WindowSettings* window_settings(const Config& config, std::string_view label) {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::size_t granted_operation_count(const Config& config) {
  std::size_t n = 0;
  for (const auto& [facility, ops] : config.operations) n += ops.size();
  return n;
}

// For "plugin:window|close" the rest is "window|close", the facility "window" and the operation
// "close"; both must be listed, and the label must equal a granted one exactly. The refusal text
// is the same for every cause, so it does not tell which rule failed.
std::optional<std::string> check_grant(const Config& config, std::string_view label, std::string_view operation) {
  auto refused = [&] { return std::string(operation) + " not allowed by ACL"; };
  bool granted_label = false;
  for (const auto& l : config.granted_labels) granted_label = granted_label || l == label;
  if (!granted_label || !operation.starts_with("plugin:")) return refused();
  // Seven is the length of "plugin:", which the test above has established.
  const std::string_view rest = operation.substr(7);
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return refused();
  const auto facility = config.operations.find(rest.substr(0, bar));
  if (facility == config.operations.end() || !facility->second.contains(rest.substr(bar + 1))) return refused();
  return std::nullopt;
}

// Scheme, host and port must be equal; only the path may match by pattern. The first pattern that
// fits permits the URL. A URL that does not parse, or an empty scope, ends in the refusal.
std::optional<std::string> check_http_scope(const Config& config, std::string_view url) {
  const auto target = origin_of(url);
  if (target) {
    for (const auto& pattern : config.http_scope) {
      const auto allowed = origin_of(pattern);
      if (!allowed) continue;
      if (allowed->scheme == target->scheme && allowed->host == target->host && allowed->port == target->port &&
          path_matches(allowed->path, target->path)) {
        return std::nullopt;
      }
    }
  }
  return "url not allowed on the configured scope: " + std::string(url);
}

}  // namespace tamsu::desktop::app_config
