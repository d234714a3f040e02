#pragma once
// One line of text from outside (a model's answer, a provider's error, a
// plugin's output) written to standard output or standard error.

#include <cstdio>
#include <string_view>

namespace tamsu::cli::program {

// On a terminal the text shows its control characters, so it cannot move the
// cursor, retitle the window or write the clipboard; into a pipe or a file its
// bytes go as they are. A line feed ends it, and the stream is flushed.
void print_line(std::FILE* stream, std::string_view text);

}  // namespace tamsu::cli::program
