#include "tamsu/desktop/link_preview/metadata.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/remote_image/url_rules.hpp"

namespace tamsu::desktop::link_preview {

namespace {

namespace text = core::text;

constexpr std::size_t kTitleChars = 200;
constexpr std::size_t kDescriptionChars = 320;
constexpr std::size_t kSiteNameChars = 80;
// "&", the name and ";" together are at most this long.
constexpr std::size_t kMaxReferenceBytes = 13;

constexpr std::array<std::string_view, 8> kAcceptedKeys = {
    "og:title",      "og:description",      "og:image",      "og:site_name",
    "twitter:title", "twitter:description", "twitter:image", "description",
};

// The scanner's white space, as HTML defines it.
bool html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.empty() || name[0] != '#') return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    int digit;
    if (text::is_ascii_digit(c)) {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    if (value > 0xffffffffu) return std::nullopt;
  }
  if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<std::string> named_reference(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos" || name == "#39") return "'";
  if (name == "nbsp") return " ";
  if (auto code = numeric_reference(name)) {
    std::string out;
    text::append_utf8(out, *code);
    return out;
  }
  return std::nullopt;
}

std::string without_markup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_markup = false;
  for (char c : s) {
    if (in_markup) {
      in_markup = c != '>';
    } else if (c == '<') {
      in_markup = true;
    } else if (c != '>') {
      out.push_back(c);
    }
  }
  return out;
}

using Attributes = std::map<std::string, std::string>;

// The attributes of one tag, `s` running from after the tag name up to its ">".
Attributes parse_attributes(std::string_view s) {
  Attributes attributes;
  std::size_t i = 0;
  auto at_end = [&] { return i >= s.size(); };
  while (true) {
    while (!at_end() && (html_space(s[i]) || s[i] == '/')) ++i;
    if (at_end()) break;
    std::size_t name_start = i;
    while (!at_end() && !html_space(s[i]) && s[i] != '/' && s[i] != '=' && s[i] != '>') ++i;
    if (i == name_start) {
      ++i;
      continue;
    }
    std::string name = text::ascii_lower(s.substr(name_start, i - name_start));
    while (!at_end() && html_space(s[i])) ++i;
    if (at_end() || s[i] != '=') {
      attributes.try_emplace(std::move(name));
      continue;
    }
    ++i;
    while (!at_end() && html_space(s[i])) ++i;
    if (at_end()) break;
    std::string_view value;
    if (s[i] == '"' || s[i] == '\'') {
      char quote = s[i++];
      std::size_t close = s.find(quote, i);
      if (close == std::string_view::npos) close = s.size();
      value = s.substr(i, close - i);
      i = close + 1;
    } else {
      std::size_t start = i;
      while (!at_end() && !html_space(s[i]) && s[i] != '/' && s[i] != '>') ++i;
      value = s.substr(start, i - start);
    }
    attributes[std::move(name)] = decode_html_entities(value);
  }
  return attributes;
}

bool accepted_key(std::string_view key) {
  for (auto k : kAcceptedKeys) {
    if (k == key) return true;
  }
  return false;
}

std::map<std::string, std::string> scan_meta_tags(std::string_view html, const std::string& lower) {
  std::map<std::string, std::string> found;
  std::size_t from = 0;
  while (true) {
    std::size_t at = lower.find("<meta", from);
    if (at == std::string::npos) break;
    std::size_t p = at + 5;
    if (p >= lower.size()) break;
    if (!html_space(lower[p]) && lower[p] != '/' && lower[p] != '>') {
      from = p;
      continue;
    }
    std::size_t close = lower.find('>', p);
    if (close == std::string::npos) break;
    Attributes attributes = parse_attributes(html.substr(p, close - p));
    auto key = attributes.find("property");
    if (key == attributes.end()) key = attributes.find("name");
    auto content = attributes.find("content");
    if (key != attributes.end() && content != attributes.end()) {
      std::string name = text::ascii_lower(key->second);
      if (accepted_key(name)) found.try_emplace(std::move(name), content->second);
    }
    from = close + 1;
  }
  return found;
}

const std::string* first_present(const std::map<std::string, std::string>& found,
                                 std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto it = found.find(std::string(key));
    if (it != found.end()) return &it->second;
  }
  return nullptr;
}

std::optional<std::string> title_element(std::string_view html, const std::string& lower) {
  std::size_t open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  std::size_t start = lower.find('>', open);
  if (start == std::string::npos) return std::nullopt;
  std::size_t end = lower.find("</title>", start + 1);
  if (end == std::string::npos) return std::nullopt;
  return metadata_text(html.substr(start + 1, end - start - 1), kTitleChars);
}

std::optional<std::string> image_url(const std::string& value, const tools::web::Url& page_url) {
  auto joined = page_url.join(text::trim_ascii(value));
  if (!joined) return std::nullopt;
  auto checked = remote_image::validated_remote_image_url(joined->text());
  if (auto* url = std::get_if<tools::web::Url>(&checked)) return url->text();
  return std::nullopt;
}

}  // namespace

bool supported_html_media_type(std::string_view value) {
  std::string type = text::ascii_lower(text::trim(value.substr(0, value.find(';'))));
  return type == "text/html" || type == "application/xhtml+xml";
}

std::string decode_html_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    std::size_t semi = s.find(';', amp + 1);
    if (semi == std::string_view::npos || semi - amp + 1 > kMaxReferenceBytes) {
      out.push_back('&');
      i = amp + 1;
      continue;
    }
    std::string_view name = s.substr(amp + 1, semi - amp - 1);
    if (auto replacement = named_reference(name)) {
      out.append(*replacement);
    } else {
      out.append(s.substr(amp, semi - amp + 1));
    }
    i = semi + 1;
  }
  return out;
}

std::optional<std::string> metadata_text(std::string_view s, std::size_t maximum) {
  std::string plain = without_markup(decode_html_entities(s));
  std::string joined;
  for (auto word : text::split_white_space(plain)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  if (joined.empty()) return std::nullopt;
  return std::string(text::take_chars(joined, maximum));
}

DesktopLinkPreviewMetadata link_preview_metadata(std::string_view html, const tools::web::Url& page_url) {
  std::string lower = text::ascii_lower(html);
  auto found = scan_meta_tags(html, lower);
  DesktopLinkPreviewMetadata metadata;
  if (auto* title = first_present(found, {"og:title", "twitter:title"})) {
    metadata.title = metadata_text(*title, kTitleChars);
  }
  if (!metadata.title) metadata.title = title_element(html, lower);
  if (auto* description = first_present(found, {"og:description", "twitter:description", "description"})) {
    metadata.description = metadata_text(*description, kDescriptionChars);
  }
  if (auto* image = first_present(found, {"og:image", "twitter:image"})) {
    metadata.image_url = image_url(*image, page_url);
  }
  if (auto* site = first_present(found, {"og:site_name"})) metadata.site_name = metadata_text(*site, kSiteNameChars);
  return metadata;
}

std::string to_json_text(const DesktopLinkPreviewMetadata& m) {
  nlohmann::ordered_json doc;
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    doc[key] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  put("title", m.title);
  put("description", m.description);
  put("imageUrl", m.image_url);
  put("imageDataUrl", m.image_data_url);
  put("siteName", m.site_name);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<DesktopLinkPreviewMetadata> read_link_preview_metadata(std::string_view s) {
  namespace json = core::json;
  try {
    json::Value value = json::parse(s);
    DesktopLinkPreviewMetadata m;
    auto field = [](std::optional<std::string>& out) {
      return [&out](const json::Value& v) { out = json::read_optional(v, json::read_string); };
    };
    json::read_struct(value, "DesktopLinkPreviewMetadata",
                      {
                          {"title", json::Optional, field(m.title)},
                          {"description", json::Optional, field(m.description)},
                          {"imageUrl", json::Optional, field(m.image_url)},
                          {"imageDataUrl", json::Optional, field(m.image_data_url)},
                          {"siteName", json::Optional, field(m.site_name)},
                      });
    return m;
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

}  // namespace tamsu::desktop::link_preview
