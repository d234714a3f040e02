#include "tamsu/desktop/auth/lm_studio/parsing.hpp"

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::auth::lm_studio::parsing {

namespace {

// Builds a new text rather than replacing in place (g++ 12 warns falsely on
// std::string::replace here).
std::string replace_all(std::string_view in, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = in.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(in.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(in.substr(pos));
  return out;
}

}  // namespace

std::string html_text(std::string_view fragment) {
  // Entities first: a decoded "<" then ends a piece like a real tag does.
  std::string decoded = replace_all(fragment, "&amp;", "&");
  decoded = replace_all(decoded, "&quot;", "\"");
  decoded = replace_all(decoded, "&#x27;", "'");
  decoded = replace_all(decoded, "&lt;", "<");
  decoded = replace_all(decoded, "&gt;", ">");
  std::string joined;
  std::size_t pos = 0;
  while (pos <= decoded.size()) {
    std::size_t end = decoded.find('<', pos);
    if (end == std::string::npos) end = decoded.size();
    std::string_view piece = std::string_view(decoded).substr(pos, end - pos);
    auto close = piece.rfind('>');
    if (close != std::string_view::npos) piece = piece.substr(close + 1);
    if (pos != 0) joined.push_back(' ');
    joined.append(piece);
    pos = end + 1;
  }
  std::string out;
  for (auto word : core::text::split_white_space(joined)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

}  // namespace tamsu::desktop::auth::lm_studio::parsing
