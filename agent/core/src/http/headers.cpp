/*
 * Stores HTTP header fields as an ordered list of name/value pairs in which a name may repeat,
 * matches names by linear scan ignoring ASCII case, and checks names and values character by
 * character.
 */
#include "tamsu/core/http/headers.hpp"
#include "tamsu/core/text/utf8.hpp"

#include <algorithm>

namespace tamsu::core::http {

bool header_name_equals(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  // Must follow the removal, since the move may leave `name` empty.
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return header_name_equals(f.first, name); });
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // The first match wins; the view points into the stored field, so changing the headers can
    // invalidate it.
    if (header_name_equals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (header_name_equals(n, name)) out.emplace_back(v);
  }
  return out;
}

bool is_valid_header_name(std::string_view name) {
  // `all_of` is true for an empty range, so emptiness needs its own test.
  if (name.empty()) return false;
  static constexpr std::string_view kTokenSpecials = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenSpecials.find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the `< 0x20` test.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace tamsu::core::http
