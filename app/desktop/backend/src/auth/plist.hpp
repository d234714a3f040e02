#pragma once
// The raw <string> of a key in an application's property list, read as text
// (no property-list parser: the file is only searched for one key).

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::auth::detail {

inline std::optional<std::string_view> plist_string_raw(std::string_view plist, std::string_view key) {
  std::string marker = "<key>" + std::string(key) + "</key>";
  auto at = plist.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = plist.substr(at + marker.size());
  auto open = rest.find("<string>");
  if (open == std::string_view::npos) return std::nullopt;
  rest = rest.substr(open + 8);
  auto close = rest.find("</string>");
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, close);
}

// The raw value through the server's own page-text reader; none when empty.
template <class HtmlText>
std::optional<std::string> plist_string_value(std::string_view plist, std::string_view key, HtmlText html_text) {
  auto raw = plist_string_raw(plist, key);
  if (!raw) return std::nullopt;
  std::string value = html_text(*raw);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace tamsu::desktop::auth::detail
