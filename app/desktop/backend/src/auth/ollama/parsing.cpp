/*
 * Turns raw Ollama text into plain text: clean_command_output takes what a command printed,
 * html_text takes page markup. Neither keeps state between calls, and both build a new string from
 * the view they are given. The first works line by line and caps its result last; the second walks
 * character by character and leaves the joining of white space to collapse_white_space.
 */
#include "tamsu/desktop/auth/ollama/parsing.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/local_server/flow.hpp"

namespace tamsu::desktop::auth::ollama::parsing {

namespace text = core::text;

namespace {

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
  std::string filtered = local_server::filter_output_characters(in, local_server::EscapeRule::ToLetter);
  std::string joined;
  std::size_t pos = 0;
  // The bound includes the size itself, so an empty input or an empty last line still gets its
  // pass; pos then becomes end + 1, beyond the size, which ends the loop.
  while (pos <= filtered.size()) {
    std::size_t end = filtered.find('\n', pos);
    if (end == std::string::npos) end = filtered.size();
    // Lines keep their leading white space.
    std::string_view line = text::trim_end(std::string_view(filtered).substr(pos, end - pos));
    std::string_view bare = text::trim(line);
    if (!bare.empty() && !local_server::ends_with_spinner_frame(bare)) {
      if (!joined.empty()) joined.push_back('\n');
      joined.append(line);
    }
    pos = end + 1;
  }
  return local_server::capped_output(std::string(text::trim(joined)));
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
      // A tag leaves spaces behind so that the words of neighbouring elements do not run together;
      // the surplus is collapsed at the end.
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
        // The decoded character goes straight to the output and is not read again, so "&amp;lt;"
        // gives the text "&lt;" and not "<".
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
