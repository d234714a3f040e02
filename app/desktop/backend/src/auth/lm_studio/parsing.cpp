#include "tamsu/desktop/auth/lm_studio/parsing.hpp"

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::auth::lm_studio::parsing {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string html_text(std::string_view fragment) {
  std::string decoded(fragment);
  // Entities first: a decoded "<" then ends a piece like a real tag does.
  replace_all(decoded, "&amp;", "&");
  replace_all(decoded, "&quot;", "\"");
  replace_all(decoded, "&#x27;", "'");
  replace_all(decoded, "&lt;", "<");
  replace_all(decoded, "&gt;", ">");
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
