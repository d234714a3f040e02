/*
 * Writes a line and flushes it at once, passing the text through show_controls only when the
 * stream is a terminal.
 */
#include "tamsu/cli/program/terminal_line.hpp"

#include <unistd.h>

#include <string>

#include "tamsu/core/text/controls.hpp"

namespace tamsu::cli::program {

void print_line(std::FILE* stream, std::string_view text) {
  std::string line = ::isatty(::fileno(stream)) == 1 ? core::text::show_controls(text) : std::string(text);
  line += '\n';
  std::fputs(line.c_str(), stream);
  std::fflush(stream);
}

}  // namespace tamsu::cli::program
