/*
 * Turns the desktop's proxy settings into proxy environment variables for this process, letting
 * variables that are already set take precedence. install_native_proxy_environment reads the
 * settings and hands them to apply_proxy_environment, which writes the variables and returns
 * notice lines that then go to stderr. On the way, bypass entries are translated to NO_PROXY form
 * and stripped of duplicates. The result is shared through the environment alone, so code that
 * reads these variables sees it only after this has run.
 */
#include "tamsu/desktop/platform/system_proxy.hpp"

#include <cstdio>
#include <map>

#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::platform {

namespace {

// A decimal number with at most one leading "+", no larger than `max`.
std::optional<unsigned> decimal_up_to(std::string_view text, unsigned max) {
  // Only one sign is dropped, so "+8" gives 8 while "++8" fails at its second "+".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value from overflowing however long the text is. Leading
    // zeros pass: "010" gives 10.
    if (value > max) return std::nullopt;
  }
  return static_cast<unsigned>(value);
}

// "10/8" as "10.0.0.0/8"; anything that is not such a short IPv4 network stays as it is.
std::string complete_network(std::string_view entry) {
  // The entry must contain a slash, which translate_proxy_exception checks before calling. An IPv6
  // network is returned untouched.
  std::size_t slash = entry.find('/');
  std::string_view address = entry.substr(0, slash);
  std::string_view prefix_text = entry.substr(slash + 1);
  if (address.find(':') != std::string_view::npos) return std::string(entry);
  auto prefix = decimal_up_to(prefix_text, 32);
  if (!prefix) return std::string(entry);
  std::vector<unsigned> pieces;
  for (;;) {
    std::size_t dot = address.find('.');
    auto piece = decimal_up_to(address.substr(0, dot), 255);
    // Testing the count before the push lets four pieces through and turns away a fifth. An empty
    // piece, as in "10./8", fails to parse and also leaves the entry unchanged.
    if (!piece || pieces.size() == 4) return std::string(entry);
    pieces.push_back(*piece);
    if (dot == std::string_view::npos) break;
    address.remove_prefix(dot + 1);
  }
  pieces.resize(4, 0);
  return std::to_string(pieces[0]) + "." + std::to_string(pieces[1]) + "." + std::to_string(pieces[2]) + "." +
         std::to_string(pieces[3]) + "/" + std::to_string(*prefix);
}

struct Variable {
  const char* name;
  std::optional<std::string> value;
};

}  // namespace

// Returns nothing both for a disabled proxy and for a blank host or a port outside 1 to 65535, so
// a caller that must tell these apart has to look at `enabled` itself.
std::optional<std::string> proxy_url(bool enabled, std::string_view host, long long port, std::string_view scheme) {
  if (!enabled) return std::nullopt;
  std::string_view trimmed = core::text::trim(host);
  if (trimmed.empty() || port < 1 || port > 65535) return std::nullopt;
  std::string h(trimmed);
  if (h.find(':') != std::string::npos && !(h.starts_with('[') && h.ends_with(']'))) h = "[" + h + "]";
  return std::string(scheme) + "://" + h + ":" + std::to_string(port);
}

// Nothing comes back for an entry that is blank or uses "*" in a way not handled here, such as
// "10.0.*".
std::optional<std::string> translate_proxy_exception(std::string_view exception) {
  std::string_view entry = core::text::trim(exception);
  if (entry.empty()) return std::nullopt;
  if (entry == "*") return std::string("*");
  if (core::text::ascii_iequals(entry, "<local>")) return std::string("localhost");
  // This has to come before the general "*" test, which would refuse these entries.
  // "*.example.com" becomes ".example.com", while "*.a.*" is refused for its second star.
  if (entry.starts_with("*.")) {
    std::string_view rest = entry.substr(2);
    if (rest.empty() || rest.find('*') != std::string_view::npos) return std::nullopt;
    return "." + std::string(rest);
  }
  if (entry.find('*') != std::string_view::npos) return std::nullopt;
  if (entry.find('/') != std::string_view::npos) return complete_network(entry);
  return std::string(entry);
}

// Compares without regard to ASCII case but keeps the first spelling and the original order, so
// {"LocalHost", "::1", "localhost"} gives {"LocalHost", "::1"}.
std::vector<std::string> deduplicate_no_proxy(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& entry : entries) {
    std::string key = core::text::ascii_lower(entry);
    bool duplicate = false;
    for (const auto& s : seen) duplicate = duplicate || s == key;
    if (duplicate) continue;
    seen.push_back(std::move(key));
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> apply_proxy_environment(const std::optional<SystemProxySettings>& system) {
  auto read = [](const char* name) -> std::optional<std::string> {
    auto value = core::env::get(name);
    if (!value) return std::nullopt;
    return tools::utf8_lossy(*value);
  };
  // Both spellings are read before anything is written, so the decisions below rest on what the
  // process was started with or had set earlier.
  auto http_proxy_upper = read("HTTP_PROXY"), http_proxy = read("http_proxy");
  auto https_proxy_upper = read("HTTPS_PROXY"), https_proxy = read("https_proxy");
  auto all_proxy_upper = read("ALL_PROXY"), all_proxy = read("all_proxy");
  auto no_proxy_upper = read("NO_PROXY"), no_proxy = read("no_proxy");
  // ALL_PROXY counts for both schemes, so setting it alone keeps the system's values out entirely.
  bool all_set = all_proxy_upper || all_proxy;
  bool http_from_env = http_proxy_upper || http_proxy || all_set;
  bool https_from_env = https_proxy_upper || https_proxy || all_set;
  bool env_proxy = http_from_env || https_from_env;

  std::map<std::string, std::string> updates;
  bool applied = false;
  if (system) {
    // Each scheme is decided separately. With only HTTPS_PROXY set, the system's HTTP address is
    // still filled in, leaving `applied` and `env_proxy` both true.
    if (!http_from_env && system->http_url) {
      updates["HTTP_PROXY"] = updates["http_proxy"] = *system->http_url;
      applied = true;
    }
    if (!https_from_env && system->https_url) {
      updates["HTTPS_PROXY"] = updates["https_proxy"] = *system->https_url;
      applied = true;
    }
  }

  std::vector<std::string> bypass;
  // Existing entries go in first, upper-case variable before lower-case, so their spelling and
  // position win when duplicates are dropped.
  for (const auto& value : {no_proxy_upper, no_proxy}) {
    if (!value) continue;
    std::string_view rest = *value;
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view piece = core::text::trim(rest.substr(0, comma));
      if (!piece.empty()) bypass.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Added even when no proxy is in use, so `joined` is never empty and local connections stay
  // direct.
  for (const char* loopback : {"localhost", "127.0.0.1", "::1"}) bypass.emplace_back(loopback);
  bool untranslatable = false;
  // The system's exceptions belong to its proxy, so they are left out when none of its addresses
  // was taken.
  if (system && applied) {
    for (const auto& exception : system->exceptions) {
      if (auto entry = translate_proxy_exception(exception)) {
        bypass.push_back(std::move(*entry));
      } else {
        untranslatable = true;
      }
    }
    if (system->exclude_simple_hostnames) bypass.emplace_back(".local");
  }
  std::string joined;
  for (const auto& entry : deduplicate_no_proxy(bypass)) {
    if (!joined.empty()) joined.push_back(',');
    joined += entry;
  }
  updates["NO_PROXY"] = updates["no_proxy"] = joined;
  // Overwrites both NO_PROXY spellings with the merged list, even if they differed before.
  for (const auto& [name, value] : updates) core::env::set(name, value);

  std::vector<std::string> lines;
  // Explicit variables win the wording when both sources contributed, and they silence the notices
  // below about automatic, SOCKS-only and invalid settings.
  if (env_proxy) {
    lines.emplace_back(
        "[tamsu] Native network traffic is using explicit proxy environment settings; loopback remains direct.");
  } else if (applied) {
    lines.emplace_back("[tamsu] Native network traffic is using system proxy settings; loopback remains direct.");
  }
  if (system && (system->auto_config || system->auto_discovery) && !env_proxy) {
    lines.emplace_back(
        applied ? "[tamsu] System automatic proxy rules are also enabled; native traffic is using the static Web "
                  "Proxy/Secure Web Proxy values as a consistent fallback. Launch Tamsu with HTTPS_PROXY if PAC-only "
                  "routing is required."
                : "[tamsu] System automatic proxy configuration is enabled but cannot be represented by the native "
                  "HTTP stack; native traffic continues directly so an unreachable PAC cannot stall the app. "
                  "Configure a static Web Proxy/Secure Web Proxy or launch Tamsu with HTTPS_PROXY to route through a "
                  "proxy.");
  }
  if (system && system->socks_url && !system->http_url && !system->https_url && !env_proxy) {
    lines.emplace_back(
        "[tamsu] A SOCKS-only system proxy cannot be used consistently by all native Tamsu services. Configure a Web "
        "Proxy/Secure Web Proxy or launch Tamsu with HTTPS_PROXY.");
  }
  if (system && system->invalid && !env_proxy) {
    lines.emplace_back(
        "[tamsu] An enabled system proxy has an invalid host or port. Correct it in the desktop settings or launch "
        "Tamsu with HTTPS_PROXY.");
  }
  // Not tied to `env_proxy`, since exceptions may have been translated for one scheme while the
  // other came from the environment.
  if (untranslatable) {
    lines.emplace_back(
        "[tamsu] Some system proxy exclusions could not be translated. Add those hosts to NO_PROXY before launching "
        "Tamsu.");
  }
  return lines;
}

// Settings that are absent still lead to a call, which then only adds the loopback entries to
// NO_PROXY.
void install_native_proxy_environment() {
  for (const auto& line : apply_proxy_environment(read_system_proxy_settings())) {
    std::fputs((line + "\n").c_str(), stderr);
  }
}

}  // namespace tamsu::desktop::platform
