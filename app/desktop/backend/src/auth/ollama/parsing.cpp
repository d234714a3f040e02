#include "tamsu/desktop/auth/ollama/parsing.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::auth::ollama::parsing {

namespace text = core::text;

namespace {

constexpr std::size_t kCleanLimit = 12000;
constexpr std::array<char32_t, 10> kSpinnerFrames{U'\u280B', U'\u2819', U'\u2839', U'\u2838', U'\u283C',
                                                  U'\u2834', U'\u2826', U'\u2827', U'\u2807', U'\u280F'};

bool ends_with_spinner(std::string_view line) {
  for (char32_t frame : kSpinnerFrames) {
    std::string encoded;
    text::append_utf8(encoded, frame);
    if (line.ends_with(encoded)) return true;
  }
  return false;
}

std::string collapse_white_space(std::string_view in) {
  std::string out;
  for (auto word : text::split_white_space(in)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

}  // namespace

std::string clean_command_output(std::string_view in) {
  std::string filtered;
  filtered.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t start = i;
    char32_t c = text::next_char(in, i);
    if (c == U'\x1b') {
      // To the first ASCII letter after it, or the end.
      while (i < in.size() && !text::is_ascii_alpha(in[i])) text::next_char(in, i);
      if (i < in.size()) ++i;
      continue;
    }
    if (c == U'\r') {
      filtered.push_back('\n');
    } else if (c == U'\t' || c == U'\n' || (c >= 0x20 && !(c >= 0x7F && c <= 0x9F))) {
      filtered.append(in.substr(start, i - start));
    }
  }
  std::string joined;
  std::size_t pos = 0;
  while (pos <= filtered.size()) {
    std::size_t end = filtered.find('\n', pos);
    if (end == std::string::npos) end = filtered.size();
    std::string_view line = text::trim_end(std::string_view(filtered).substr(pos, end - pos));
    std::string_view bare = text::trim(line);
    if (!bare.empty() && !ends_with_spinner(bare)) {
      if (!joined.empty()) joined.push_back('\n');
      joined.append(line);
    }
    pos = end + 1;
  }
  std::string out(text::trim(joined));
  if (out.size() > kCleanLimit) {
    out = std::string(text::take_bytes(out, kCleanLimit)) + "\n\u2026 output truncated \u2026";
  }
  return out;
}

std::string html_text(std::string_view in) {
  std::string out;
  bool in_tag = false, in_entity = false;
  std::string entity;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t start = i;
    char32_t c = text::next_char(in, i);
    if (in_tag) {
      if (c == U'>') {
        in_tag = false;
        out.push_back(' ');
      }
      continue;
    }
    if (c == U'<') {
      out.push_back(' ');
      in_tag = true;
      continue;
    }
    if (!in_entity) {
      if (c == U'&') {
        in_entity = true;
        entity.clear();
      } else {
        out.append(in.substr(start, i - start));
      }
      continue;
    }
    if (c == U';') {
      in_entity = false;
      if (entity == "lt") {
        out.push_back('<');
      } else if (entity == "gt") {
        out.push_back('>');
      } else if (entity == "amp") {
        out.push_back('&');
      } else if (entity == "#39" || entity == "apos") {
        out.push_back('\'');
      } else if (entity == "quot") {
        out.push_back('"');
      } else {
        out.push_back(' ');
      }
    } else if (entity.size() < 12) {
      entity.append(in.substr(start, i - start));
    } else {
      in_entity = false;
    }
  }
  return collapse_white_space(out);
}

}  // namespace tamsu::desktop::auth::ollama::parsing
