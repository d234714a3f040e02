#pragma once
// Text read out of Ollama's program output, pages and property lists.

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::auth::ollama::parsing {

// Carriage returns as line feeds; escape sequences, control characters,
// blank and spinner lines dropped; trimmed; at most 12000 bytes, a cut one marked.
std::string clean_command_output(std::string_view text);

// Tags dropped, six entities decoded (any other name becomes a space, an
// unfinished one of over 12 bytes is dropped), white space collapsed.
std::string html_text(std::string_view fragment);

}  // namespace tamsu::desktop::auth::ollama::parsing
